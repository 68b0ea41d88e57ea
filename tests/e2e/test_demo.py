"""The local demo (scripts/demo.sh): one run, stopped with Ctrl-C, leaves the host's network set-up
as it found it, and its summary shows what the agent did for the network link."""
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from agent_process import AGENT_BIN, REPO, needs

DEMO = REPO / "scripts" / "demo.sh"
PROGRAM_ID = "demo-hello"  # fixed in the demo
WG_DIR = Path("/etc/wireguard")
FORWARD = Path("/proc/sys/net/ipv4/ip_forward")


def can_run():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("docker"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, timeout=10)
    return r.returncode == 0


pytestmark = needs(can_run(), "needs root, docker and mount namespaces")


def wg_snapshot():
    """What /etc/wireguard holds: None when absent, else its mode and every entry's mode and bytes."""
    if not WG_DIR.exists() and not WG_DIR.is_symlink():
        return None
    entries = {}
    for p in sorted(WG_DIR.rglob("*")):
        st = p.lstat()
        entries[str(p)] = (st.st_mode, p.read_bytes() if p.is_file() and not p.is_symlink() else None)
    return WG_DIR.lstat().st_mode, entries


def container_exists(name):
    return subprocess.run(["docker", "container", "inspect", name], capture_output=True, timeout=60).returncode == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Output:
    """The demo's terminal output, read on a thread so that every wait has a bound."""

    def __init__(self, proc):
        self.lines = []
        self._cv = threading.Condition()
        self._proc = proc
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self._proc.stdout:
            with self._cv:
                self.lines.append(re.sub(r"\x1b\[[0-9;]*m", "", raw.decode("utf-8", "replace").rstrip("\n")))
                self._cv.notify_all()

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        with self._cv:
            while not any(text in l for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self._proc.poll() is not None:
                    return False
                self._cv.wait(min(left, 1.0))
            return True

    def text(self):
        with self._cv:
            return "\n".join(self.lines)


def test_one_run_leaves_wireguard_and_forwarding_as_they_were(tmp_path):
    if container_exists(PROGRAM_ID):
        pytest.skip(f"a container '{PROGRAM_ID}' exists already (a demo of someone else's?)")
    wg_before, forward_before = wg_snapshot(), FORWARD.read_text()
    demo_dir = tmp_path / "demo"
    env = dict(os.environ, CORVANE_DEMO_DIR=str(demo_dir), CORVANE_DEMO_PORT=str(free_port()),
               CORVANE_AGENT_BIN=str(Path(AGENT_BIN).resolve()), DEMO_WAIT="180")
    proc = subprocess.Popen([str(DEMO)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    out = Output(proc)
    try:
        reached = out.wait_for("Press Ctrl-C", timeout=420)
        # While the agent runs, the host's folder has not received the agent's file.
        wg_during = wg_snapshot()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C on the terminal does
        proc.wait(timeout=60)
        out.wait_for("Demo stopped", timeout=5)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
        if container_exists(PROGRAM_ID):
            subprocess.run(["docker", "rm", "-f", PROGRAM_ID], capture_output=True, timeout=60)
        shutil.rmtree(f"/opt/corvane/programs/{PROGRAM_ID}", ignore_errors=True)
        Path(f"/opt/corvane/programs/log_positions/{PROGRAM_ID}.json").unlink(missing_ok=True)
    text = out.text()
    assert reached, text

    # The host as it was.
    assert wg_snapshot() == wg_before
    assert FORWARD.read_text() == forward_before
    assert wg_during == wg_before

    # The demo worked end to end and says so.
    assert "The sample program runs in container" in text, text
    agent_log = (demo_dir / "agent" / "agent.log").read_text()
    for failure in ("CVN-E10013", "Could not enable kernel packet forwarding",
                    "Could not restart the local Wireguard interface"):
        assert failure not in agent_log

    # The summary names the commands and the file; the file's key stays off the terminal.
    summary = text.split("What the agent did for the network link", 1)[1].split("What the agent reported", 1)[0]
    commands = re.findall(r"^ {8}(\S.*)$", summary.split("file written")[0], re.M)
    assert {"sudo wg-quick up corvane0", "sudo sysctl net.ipv4.ip_forward=1"} <= set(commands), summary
    assert "file written: /etc/wireguard/corvane0.conf" in summary
    private = demo_dir / "net" / "wireguard" / "corvane0.conf"
    assert private.stat().st_mode & 0o777 == 0o600
    key = re.search(r"^PrivateKey\s*=\s*(\S+)", private.read_text(), re.M).group(1)
    assert key not in text
    assert "PrivateKey = (hidden)" in summary
