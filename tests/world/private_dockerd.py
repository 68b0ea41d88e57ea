"""A private Docker Engine for tests that stop, restart or kill their engine: its own
Unix socket, data root, exec root, pid file, configuration file and cgroup parent, all
under one temporary folder, so the shared engine and the tests using it never notice.

    from private_dockerd import PrivateDockerd

    with PrivateDockerd() as engine:           # started, bounded wait; cleaned up at exit
        engine.login_and_pull(world.runner_image())
        env = engine.env()                      # {"DOCKER_HOST": "unix:///tmp/.../docker.sock"}
        engine.docker("ps", "-a")
        engine.restart()                        # SIGTERM, wait, start again on the same folders
        engine.kill()                           # SIGKILL, nothing cleaned up by the engine
        engine.freeze(); engine.thaw()          # SIGSTOP / SIGCONT: a stuck engine

Cleaning up (also after a failed test or a killed engine) removes its containers through
the engine when it can be brought back, then ends what is left of its processes by pid
(the engine's containerd, shims and container processes, found by the folder in their
command line and by the private cgroup parent), unmounts what is mounted under the folder
and deletes it. It never touches the shared engine or anything outside the folder.
Every wait is bounded.
"""
from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import world

SHUTDOWN_TIMEOUT = 10  # seconds the engine gives a container to stop before killing it


class _UnixHTTP:
    """GET on the engine's socket with a time limit; (status, body) or None."""

    @staticmethod
    def get(path: str, target: str, timeout: float = 3.0):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout)
                s.connect(path)
                s.sendall(f"GET {target} HTTP/1.0\r\nHost: docker\r\n\r\n".encode())
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            return None
        head, _, body = data.partition(b"\r\n\r\n")
        try:
            status = int(head.split(b" ", 2)[1])
        except (IndexError, ValueError):
            return None
        return status, body


class PrivateDockerd:
    def __init__(self, live_restore: bool = False, shutdown_timeout: int = SHUTDOWN_TIMEOUT):
        self.dir = Path(tempfile.mkdtemp(prefix="cvn-dockerd-", dir="/tmp"))
        self.socket = self.dir / "docker.sock"
        self.data_root = self.dir / "root"
        self.exec_root = self.dir / "exec"
        self.pidfile = self.dir / "docker.pid"
        self.config_file = self.dir / "daemon.json"
        self.cli_config = self.dir / "cli"
        self.log = self.dir / "dockerd.log"
        self.cgroup_parent = "/" + self.dir.name
        self.live_restore = live_restore
        self.shutdown_timeout = shutdown_timeout
        self.proc: subprocess.Popen | None = None
        self.config_file.write_text("{}\n")
        self.cli_config.mkdir()

    # ---------------------------------------------------------------- life cycle

    @property
    def host(self) -> str:
        return f"unix://{self.socket}"

    def env(self) -> dict:
        return {"DOCKER_HOST": self.host}

    def argv(self) -> list[str]:
        args = ["dockerd", "-H", self.host, "--data-root", str(self.data_root), "--exec-root", str(self.exec_root),
                "--pidfile", str(self.pidfile), "--config-file", str(self.config_file),
                "--cgroup-parent", self.cgroup_parent, "--shutdown-timeout", str(self.shutdown_timeout),
                "--iptables=false", "--bridge=none",
                f"--add-runtime=corvane-runc={world.WRAPPER}", "--default-runtime=corvane-runc"]
        if self.live_restore:
            args.append("--live-restore")
        return args

    def start(self, timeout: float = 60) -> "PrivateDockerd":
        if self.alive():
            return self
        if self.socket.exists():
            self.socket.unlink()  # left by a killed engine; dockerd refuses to start over it
        with open(self.log, "ab") as log:
            log.write(f"--- start {time.strftime('%H:%M:%S')}\n".encode())
            log.flush()
            self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
        deadline = time.monotonic() + timeout
        while not self.ping():
            if self.proc.poll() is not None:
                raise world.WorldError(f"private dockerd exited ({self.proc.returncode}):\n{self.log_tail()}")
            if time.monotonic() > deadline:
                raise world.WorldError(f"private dockerd did not answer within {timeout:.0f} s:\n{self.log_tail()}")
            time.sleep(0.1)
        return self

    def ping(self) -> bool:
        answer = _UnixHTTP.get(str(self.socket), "/_ping")
        return answer is not None and answer[0] == 200

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    @property
    def pid(self) -> int | None:
        return self.proc.pid if self.alive() else None

    def stop(self, timeout: float = 60) -> None:
        """SIGTERM and wait for the engine to end (SIGKILL after `timeout`)."""
        if not self.alive():
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        self._wait_containerd_gone()

    def kill(self) -> None:
        """SIGKILL: the engine ends at once and cleans nothing up."""
        if not self.alive():
            return
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        self._wait_containerd_gone()

    def _wait_containerd_gone(self, timeout: float = 20) -> None:
        """The engine's containerd ends with it, but is reaped only a moment later: an
        engine started while its zombie is still there takes it for running, waits for it
        and gives up."""
        try:
            pid = int((self.exec_root / "containerd" / "containerd.pid").read_text().strip())
        except (OSError, ValueError):
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/stat", "rb") as f:
                    zombie = f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    ours = str(self.dir).encode() in f.read()
            except (OSError, IndexError):
                return  # gone
            if not zombie and not ours:
                return  # the number already belongs to another process
            time.sleep(0.1)

    def freeze(self) -> None:
        """SIGSTOP: the engine keeps its connections open and answers nothing."""
        if self.alive():
            self.proc.send_signal(signal.SIGSTOP)

    def thaw(self) -> None:
        if self.alive():
            self.proc.send_signal(signal.SIGCONT)

    def restart(self, down_for: float = 0.0, timeout: float = 60) -> None:
        self.stop()
        time.sleep(down_for)
        self.start(timeout=timeout)

    def log_tail(self, lines: int = 30) -> str:
        try:
            return "\n".join(self.log.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    # ---------------------------------------------------------------- use

    def docker(self, *args: str, timeout: float = 60, check: bool = True, input: str | None = None):
        """The docker CLI against this engine (its own CLI configuration folder)."""
        env = {**os.environ, "DOCKER_HOST": self.host, "DOCKER_CONFIG": str(self.cli_config)}
        try:
            proc = subprocess.run(["timeout", "-k", "5", str(int(timeout)), "docker", *args], input=input,
                                  capture_output=True, text=True, env=env, timeout=timeout + 10)
        except subprocess.TimeoutExpired as e:
            raise world.WorldError(f"docker {' '.join(args)} did not finish within {timeout:.0f} s") from e
        if check and proc.returncode != 0:
            raise world.WorldError(f"docker {' '.join(args)} failed ({proc.returncode}): {proc.stderr.strip()}")
        return proc

    def login_and_pull(self, image: str, timeout: float = 120) -> None:
        """Pulls `image` from the test registry (with its test credentials) into this engine."""
        user, password = world.registry_credentials()
        self.docker("login", "--username", user, "--password-stdin", world.registry_address(), input=password,
                    timeout=60)
        self.docker("pull", image, timeout=timeout)

    def inspect(self, name: str) -> dict | None:
        answer = _UnixHTTP.get(str(self.socket), f"/containers/{name}/json", timeout=10)
        if answer is None or answer[0] != 200:
            return None
        return json.loads(answer[1])

    def container_ids(self) -> list[str]:
        answer = _UnixHTTP.get(str(self.socket), "/containers/json?all=1", timeout=10)
        if answer is None or answer[0] != 200:
            return []
        return [c["Id"] for c in json.loads(answer[1])]

    # ---------------------------------------------------------------- clean-up

    def cleanup(self) -> None:
        """Removes everything the engine made and the folder; best effort, bounded."""
        try:
            self.thaw()
            if not self.alive():
                try:
                    self.start(timeout=30)
                except world.WorldError:
                    pass
            if self.alive() and self.ping():
                ids = self.container_ids()
                if ids:
                    self.docker("rm", "-f", "-v", *ids, timeout=60, check=False)
            self.stop(timeout=30)
        finally:
            if self.proc is not None and self.proc.poll() is None:
                self.kill()
            self._kill_leftovers()
            self._unmount_all()
            self._remove_cgroups()
            subprocess.run(["rm", "-rf", "--one-file-system", str(self.dir)], capture_output=True, timeout=120)

    def _leftover_pids(self) -> set[int]:
        pids = set()
        marker = str(self.dir).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if marker in f.read():
                        pids.add(int(entry))
            except OSError:
                pass
        for procs in self._cgroup_files("cgroup.procs"):
            try:
                pids.update(int(x) for x in procs.read_text().split())
            except (OSError, ValueError):
                pass
        return pids

    def _kill_leftovers(self) -> None:
        for _ in range(3):
            pids = self._leftover_pids()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.5)

    def _cgroup_dirs(self) -> list[Path]:
        """The private cgroup parent in every cgroup hierarchy, deepest folders first."""
        out = []
        root = Path("/sys/fs/cgroup")
        name = self.cgroup_parent.lstrip("/")
        candidates = [root / name] + [d / name for d in root.iterdir() if d.is_dir()] if root.is_dir() else []
        for top in candidates:
            if top.is_dir():
                out.extend(sorted((p for p in top.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)))
                out.append(top)
        return out

    def _cgroup_files(self, name: str) -> list[Path]:
        return [d / name for d in self._cgroup_dirs() if (d / name).exists()]

    def _remove_cgroups(self) -> None:
        for d in self._cgroup_dirs():
            try:
                d.rmdir()
            except OSError:
                pass

    def _unmount_all(self) -> None:
        prefix = str(self.dir) + "/"
        points = []
        try:
            with open("/proc/self/mountinfo") as f:
                for line in f:
                    point = line.split()[4].replace("\\040", " ")
                    if point.startswith(prefix):
                        points.append(point)
        except OSError:
            return
        for point in sorted(set(points), key=len, reverse=True):
            subprocess.run(["umount", "-l", point], capture_output=True, timeout=30)

    def __enter__(self) -> "PrivateDockerd":
        try:
            return self.start()
        except BaseException:
            self.cleanup()
            raise

    def __exit__(self, *exc) -> None:
        self.cleanup()
