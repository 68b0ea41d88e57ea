"""Self-test of the test world: a program container as the agent creates it
(privileged, host network, bundle bind-mounted at /usr/src/app, real-time command)
runs, and the registry refuses a wrong password. Run: /usr/bin/python3 -m pytest tests/world"""
import os
import subprocess
import tempfile

import world


def test_program_container_runs_like_the_agent_starts_it():
    world.ensure_test_image()
    name = f"cvn-world-selftest-{os.getpid()}"
    with tempfile.TemporaryDirectory() as bundle:
        with open(os.path.join(bundle, "init.py"), "w") as f:
            f.write('echo "hello from $(pwd)"\nchrt -p $$\necho err-line >&2\n')
        try:
            world.docker("create", "--name", name, "--privileged", "--network", "host",
                         "-v", f"{bundle}:/usr/src/app", world.runner_image(),
                         "chrt", "-r", "99", "python", "-u", "./init.py")
            world.docker("start", "-a", name, timeout=60)
            logs = world.docker("logs", name)
            assert "hello from /usr/src/app" in logs.stdout
            assert "SCHED_RR" in logs.stdout and "priority: 99" in logs.stdout
            assert "err-line" in logs.stderr
            assert world.container_state(name) == "exited"
        finally:
            world.remove_containers([name])
    assert world.container_state(name) is None


def test_registry_requires_the_password():
    world.ensure_registry()
    user, password = world.registry_credentials()
    url = f"http://{world.registry_address()}/v2/"
    def status(*auth):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", *auth, url],
                             capture_output=True, text=True, timeout=30)
        return out.stdout
    assert status() == "401"
    assert status("-u", f"{user}:wrong-{password}") == "401"
    assert status("-u", f"{user}:{password}") == "200"
