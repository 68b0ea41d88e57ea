"""Runs the real corvane-agent binary for end-to-end scenarios."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
AGENT_BIN = os.path.abspath(os.environ.get("CORVANE_AGENT_BIN", str(REPO / "build" / "corvane-agent")))
# The version the binary reports, from its one definition (project(VERSION) in CMakeLists.txt).
AGENT_VERSION = re.search(r"^project\(corvane_agent VERSION ([0-9.]+)[ )]",
                          (REPO / "CMakeLists.txt").read_text(), re.M).group(1)

LINE_RE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[Corvane Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): (.*)$")


def write_config(workdir: Path, text: str | None) -> None:
    cfg = workdir / "config"
    cfg.mkdir(parents=True, exist_ok=True)
    if text is not None:
        (cfg / "default.yml").write_text(text)


def _private_wireguard_prefix(binds=()) -> list[str]:
    """A command prefix giving the agent an empty, private /etc/wireguard of its own.

    Agents that come online write the cloud's WireGuard configuration there; in a mount
    namespace with a tmpfs on that folder, nothing is left on the machine running the tests.
    `binds` are (file, replacement) pairs mounted over files of the agent's view (for example
    its /etc/resolv.conf and /etc/hosts); a test may rewrite a replacement in place while the
    agent runs. Without root or mount namespaces the agent runs as it is (and `binds` fail)."""
    if not _isolation_works():
        if binds:
            raise RuntimeError("files of the agent's own need root, unshare and mount namespaces")
        if os.environ.get("CI") == "true":
            raise RuntimeError("CI=true: the agent must run in a mount namespace of its own "
                               "(needs root, unshare and tmpfs mounts)")
        return []
    mounts = ["mount -t tmpfs -o mode=700 none /etc/wireguard"]
    mounts += [f"mount --bind {shlex.quote(str(source))} {shlex.quote(str(target))}" for target, source in binds]
    # unshare and sh exec in turn, so the process started is the agent itself.
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", " && ".join(mounts) + ' && exec "$0" "$@"']


def _isolation_works() -> bool:
    global _ISOLATION
    # Agents may start from several threads at once (the benchmarks run two side by side):
    # the probe runs once, and nobody reads its answer before it is there.
    with _ISOLATION_LOCK:
        if _ISOLATION is None:
            isolated = False
            if os.geteuid() == 0 and shutil.which("unshare"):
                os.makedirs("/etc/wireguard", exist_ok=True)
                probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                        "mount -t tmpfs none /etc/wireguard"], capture_output=True, timeout=10)
                isolated = probe.returncode == 0
            _ISOLATION = isolated
    return _ISOLATION


_ISOLATION = None
_ISOLATION_LOCK = threading.Lock()

def needs(ok: bool, why: str):
    """The mark of scenarios that need what this machine may lack (root, unshare, namespaces,
    docker): skipped where `ok` is false, but failed under CI=true, where they must run."""
    import pytest
    if ok:
        return pytest.mark.usefixtures()
    if os.environ.get("CI") == "true":
        return pytest.mark.cannot_run(why)
    return pytest.mark.skip(reason=why)


# Set inside the network namespace that ran_in_own_netns made for a test.
_NETNS_MARK = "CORVANE_E2E_OWN_NETNS"


def ran_in_own_netns(test_file: str, name: str, timeout: float = 600) -> bool:
    """For scenarios that need port 80 (and the loopback) to themselves: runs the test
    `name` of `test_file` again with pytest in a new network namespace, and checks it passed.
    True when the caller is to return (it ran there); False inside that namespace, where the
    caller goes on with the test itself. Without root, unshare or ip the test is skipped, and
    fails under CI=true, where it must run."""
    import sys

    import pytest
    if os.environ.get(_NETNS_MARK) == "1":
        return False
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        why = "needs root, unshare and ip for a private network namespace"
        if os.environ.get("CI") == "true":
            pytest.fail(why)
        pytest.skip(why)
    r = subprocess.run(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" -m pytest -q -p no:cacheprovider "$1"',
         sys.executable, f"{test_file}::{name}"],
        env={**os.environ, _NETNS_MARK: "1"}, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-3000:]
    return True

# A `sudo` that refuses, first on the PATH of every agent whose caller sets no PATH of its own:
# those agents share the test machine's network, where `wg-quick up` and `sysctl` must not run
# for real (the WireGuard scenarios set a PATH: with stand-ins, or in namespaces of their own).
NO_SUDO = Path(__file__).resolve().parent / "stubs" / "no-sudo"

# Every agent started since the current test began; a failing test's report shows their
# last log lines (see conftest.py).
STARTED: list["Agent"] = []


class Agent:
    """One agent process with its own working directory; stderr lines are collected."""

    def __init__(self, workdir: Path, env: dict | None = None, args=("start",), command=None,
                 private_wireguard=True, private_files: dict | None = None):
        self.workdir = Path(workdir)
        self.env = dict(os.environ)
        self.env.setdefault("LOG_FILTER_LEVEL", "debug")
        # No cloud unless a test points at one: a closed local port answers at once.
        self.env.setdefault("CORVANE_API_URL", "https://127.0.0.1:9")
        self.env.setdefault("CORVANE_QUEUE_URL", "wss://127.0.0.1:9/queue")
        if env:
            self.env.update(env)
        if not env or "PATH" not in env:
            self.env["PATH"] = f"{NO_SUDO}:{self.env.get('PATH', os.defpath)}"
        self.args = list(args)
        # A full command line to run instead of the binary (e.g. inside a mount namespace).
        self.command = list(command) if command else None
        # Whatever the command, the agent gets an /etc/wireguard of its own unless the test
        # gives it one itself (a device namespace of the real tunnel): an agent coming online
        # writes its WireGuard file there, and the machine's file must stay as it is.
        self.private_wireguard = private_wireguard
        # {file: replacement} mounted over files of the agent's view (with the private
        # /etc/wireguard), e.g. {"/etc/resolv.conf": path}: see _private_wireguard_prefix.
        self.private_files = dict(private_files or {})
        self.lines: list[str] = []
        self._cv = threading.Condition()
        self.proc = None

    def start(self):
        argv = [*(_private_wireguard_prefix(tuple(self.private_files.items())) if self.private_wireguard else []),
                *(self.command or [AGENT_BIN, *self.args])]
        self.proc = subprocess.Popen(argv, cwd=self.workdir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        threading.Thread(target=self._pump, daemon=True).start()
        STARTED.append(self)
        return self

    def _pump(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cv:
                self.lines.append(line)
                self._cv.notify_all()

    def messages(self, level=None):
        out = []
        with self._cv:
            for line in self.lines:
                m = LINE_RE.match(line)
                if m and (level is None or m.group(2) == level):
                    out.append(m.group(3))
        return out

    def wait_for(self, pattern, timeout=30.0, level=None):
        """Waits for a log message matching the regex; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    m = LINE_RE.match(line)
                    if m and (level is None or m.group(2) == level):
                        hit = rx.search(m.group(3))
                        if hit:
                            return hit
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = "\n".join(self.lines[-40:])
                    raise AssertionError(f"no log line matching {pattern!r} within {timeout}s; last lines:\n{tail}")
                self._cv.wait(min(left, 0.2))

    # What an idle agent repeats every few seconds (the keep-alive's table, the device
    # description's lookup): left out of a failure report's tail, so it shows what happened.
    QUIET = re.compile(r"^(\+-|\| )|DEBUG: (Pinging program channels\.|Kernel config not found|)$")

    def tail(self, n=int(os.environ.get("CORVANE_E2E_TAIL_LINES", "80"))):
        with self._cv:
            lines = list(self.lines)
        kept = [line for line in lines if not self.QUIET.search(line)]
        text = "\n".join(kept[-n:])
        if len(kept) < len(lines):
            text = f"({len(lines) - len(kept)} keep-alive and device-description lines left out)\n{text}"
        code = self.proc.poll() if self.proc else None
        return text if code is None else f"{text}\n(the agent has exited: {code})"

    def messages_from(self, text, start=0):
        """The messages from the first one equal to `text` at index `start` or later (an index of
        messages()) to the last; None while there is no such message."""
        messages = self.messages()
        for i in range(start, len(messages)):
            if messages[i] == text:
                return messages[i:]
        return None

    def count(self, pattern, level=None):
        rx = re.compile(pattern)
        return sum(1 for m in self.messages(level) if rx.search(m))

    def wait_exit(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def make_workdir(prefix="agent-"):
    return Path(tempfile.mkdtemp(prefix=prefix))


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)
