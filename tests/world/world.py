"""The test world for end-to-end tests: a real Docker Engine, a registry with a
password, and the test image. Every wait is bounded.

    import world
    world.ensure_test_image()          # also brings up the engine and the registry
    user, password = world.registry_credentials()
    world.docker("ps", "-a")
    world.remove_containers(["prog-1"])
"""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
WRAPPER = HERE / "oci-runtime-wrapper"


class WorldError(RuntimeError):
    pass


def _run_script(name: str, timeout: float, *args: str) -> None:
    try:
        proc = subprocess.run([str(HERE / name), *args], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise WorldError(f"{name} did not finish within {timeout:.0f} s") from e
    if proc.returncode != 0:
        raise WorldError(f"{name} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")


def ensure_dockerd(timeout: float = 120) -> None:
    """A Docker Engine answers on DOCKER_HOST or /var/run/docker.sock (started if needed)."""
    _run_script("ensure_dockerd.sh", timeout)


def ensure_registry(timeout: float = 60) -> None:
    """The password-protected registry answers on 127.0.0.1:5000."""
    _run_script("ensure_registry.sh", timeout)


def ensure_test_image(timeout: float = 300) -> None:
    """The engine, the registry and the test image (local and pushed)."""
    _run_script("ensure_test_image.sh", timeout)


def _registry_env() -> dict[str, str]:
    env = {}
    for line in (HERE / "registry.env").read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, _, value = line.partition("=")
            env[key] = value
    return env


def registry_address() -> str:
    """host:port of the test registry."""
    return _registry_env()["REGISTRY_ADDR"]


def registry_credentials() -> tuple[str, str]:
    """(user, password) of the test registry; test credentials only."""
    env = _registry_env()
    return env["REGISTRY_USER"], env["REGISTRY_PASSWORD"]


def runner_image() -> str:
    """Reference of the test image, e.g. 127.0.0.1:5000/corvane/runner:latest."""
    return f"{registry_address()}/corvane/runner:latest"


def docker_socket() -> str:
    host = os.environ.get("DOCKER_HOST", "")
    if not host:
        return "/var/run/docker.sock"
    if not host.startswith("unix://"):
        raise WorldError(f"DOCKER_HOST must be unix://PATH, got {host!r}")
    return host[len("unix://"):]


def docker(*args: str, timeout: float = 60, check: bool = True) -> subprocess.CompletedProcess:
    """Runs the docker CLI; output captured as text. Raises WorldError on time-out,
    and on a non-zero exit when `check`."""
    try:
        proc = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise WorldError(f"docker {' '.join(args)} did not finish within {timeout:.0f} s") from e
    if check and proc.returncode != 0:
        raise WorldError(f"docker {' '.join(args)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


def remove_containers(names, timeout: float = 60) -> None:
    """Force-removes the named containers; names that do not exist are ignored."""
    names = list(names)
    if names:
        docker("rm", "-f", "-v", *names, timeout=timeout, check=False)


def container_state(name: str, timeout: float = 30) -> str | None:
    """The container's state ("running", "exited", ...), or None when it does not exist."""
    proc = docker("inspect", "--format", "{{.State.Status}}", name, timeout=timeout, check=False)
    return proc.stdout.strip() if proc.returncode == 0 else None
