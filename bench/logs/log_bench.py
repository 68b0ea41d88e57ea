"""Log shipping figures: throughput and CPU per 1 000 lines for one program printing as
fast as it can; restart latency of log shipping; CPU and memory with 20 idle programs.
Prints figures only; nothing passes or fails on a number.

    bench/logs/log_bench.py AGENT_BINARY [BASELINE_BINARY]

With a baseline, each figure is taken for both binaries back to back in one run.

Needs root (Docker Engine, /opt/corvane/programs) and the test world (tests/world).
"""
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "cloud"))
sys.path.insert(0, str(ROOT / "tests" / "world"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import world  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402
from agent_process import _private_wireguard_prefix  # noqa: E402

POSITIONS = "/opt/corvane/programs/log_positions"
CLK_TCK = os.sysconf("SC_CLK_TCK")
THROUGHPUT_SECONDS = float(os.environ.get("THROUGHPUT_SECONDS", "30"))
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
IDLE_PROGRAMS = int(os.environ.get("IDLE_PROGRAMS", "20"))
RESTARTS = int(os.environ.get("RESTARTS", "5"))


class AgentRun:
    """The agent as a child process; stderr lines kept with the time they arrived."""

    def __init__(self, binary, cloud, level="info", prefix=(), private_files=None):
        """`prefix`: a command the agent runs under (taskset, valgrind), after the mount namespace;
        `private_files` ({file: replacement}) are mounted over files of its view there."""
        self.dir = Path(tempfile.mkdtemp(prefix="log-bench-agent-"))
        (self.dir / "config").mkdir()
        (self.dir / "config" / "default.yml").write_text(
            "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Bench\n")
        env = dict(os.environ, LOG_FILTER_LEVEL=level, **cloud.agent_env())
        # The agent shares this machine's network: its WireGuard runs find a refusing sudo.
        no_sudo = Path(__file__).resolve().parents[2] / "tests" / "e2e" / "stubs" / "no-sudo"
        env["PATH"] = f"{no_sudo}:{env.get('PATH', os.defpath)}"
        # and, like the test scenarios' agents, an /etc/wireguard of its own (a mount namespace
        # with a tmpfs there), so it never rewrites the machine's WireGuard file.
        binds = tuple((private_files or {}).items())
        self.proc = subprocess.Popen([*_private_wireguard_prefix(binds), *prefix, binary, "start"], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for when, line in self.lines:
                    if rx.search(line):
                        return when
            time.sleep(0.05)
        raise TimeoutError(f"no line matching {pattern!r} within {timeout} s")

    def times_of(self, pattern):
        rx = re.compile(pattern)
        with self.lock:
            return [when for when, line in self.lines if rx.search(line)]

    def _stat_fields(self):
        """The fields of /proc/PID/stat after the command name (the 3rd field is index 0)."""
        return Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()

    def cpu_seconds(self):
        fields = self._stat_fields()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime

    def children_cpu_seconds(self):
        """CPU of the agent's ended child processes (the `uname` runs at every authentication)."""
        fields = self._stat_fields()
        return (int(fields[13]) + int(fields[14])) / CLK_TCK  # cutime + cstime

    def context_switches(self):
        """Voluntary + involuntary context switches summed over the agent's live threads."""
        total = 0
        for status in Path(f"/proc/{self.proc.pid}/task").glob("*/status"):
            try:
                text = status.read_text()
            except (FileNotFoundError, ProcessLookupError):
                continue  # the thread ended meanwhile
            total += sum(int(v) for v in re.findall(r"(?m)^(?:non)?voluntary_ctxt_switches:\s+(\d+)", text))
        return total

    def memory_kib(self):
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
        return rss, hwm

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        subprocess.run(["rm", "-rf", str(self.dir)], check=False)


def cpu_prefix(cpus):
    """A taskset prefix that gives the agent the first `cpus` of the CPUs this process may use,
    as a device has a few CPUs, not the build machine's many; none for 0 (all of them)."""
    if not cpus:
        return []
    mine = sorted(os.sched_getaffinity(0))
    return ["taskset", "-c", ",".join(str(c) for c in mine[:cpus])]


def cleanup(ids):
    world.remove_containers(ids)
    for pid in ids:
        # The positions file, and the temporary files of saves the agent's kill left behind.
        for path in [f"{POSITIONS}/{pid}.json", *glob.glob(f"{POSITIONS}/.{glob.escape(pid)}.json.*")]:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass


def shipped(cloud, channel):
    return len(cloud.channel_frames(channel=channel))


def throughput(binary, tmp, label=""):
    pid = f"bench-fast-{uuid.uuid4().hex[:8]}"
    channel = f"program-log-channel-{pid}"
    with CloudDouble().start(tmp / "fast") as cloud:
        cloud.set_programs([{"id": pid, "name": "fast", "hardRealtime": False}])
        cloud.set_grants([cloud.program_grant(pid)])
        world.docker("run", "-d", "--name", pid, world.runner_image(), "sh", "-c",
                     "i=0; while true; do i=$((i+1)); echo \"line $i\"; done")
        agent = AgentRun(binary, cloud)
        try:
            cloud.wait_for(lambda: shipped(cloud, channel) >= 200, timeout=60)
            n0, c0, t0 = shipped(cloud, channel), agent.cpu_seconds(), time.monotonic()
            time.sleep(THROUGHPUT_SECONDS)
            n1, c1, t1 = shipped(cloud, channel), agent.cpu_seconds(), time.monotonic()
            printed = int(world.docker("logs", "--tail", "1", pid).stdout.split()[-1])
        finally:
            agent.stop()
            cleanup([pid])
    lines = n1 - n0
    rate = lines / (t1 - t0)
    print(f"{label}one program printing as fast as it can ({THROUGHPUT_SECONDS:.0f} s window):")
    print(f"  shipped            {rate:8.1f} lines/s  ({lines} lines; the program printed about {printed} in all)")
    print(f"  ceiling            {200.0:8.1f} lines/s  (100 lines, then the 500 ms pause)")
    print(f"  share of ceiling   {100 * rate / 200:8.1f} %")
    print(f"  agent CPU          {1000 * (c1 - c0) / max(lines, 1) * 1000:8.1f} ms per 1 000 lines"
          f"  ({100 * (c1 - c0) / (t1 - t0):.1f} % of one core)")


def restart_latency(binary, tmp, label=""):
    ids = [f"bench-rs-{uuid.uuid4().hex[:8]}" for _ in range(RESTARTS + 1)]
    with CloudDouble().start(tmp / "restart") as cloud:
        cloud.set_programs([])
        cloud.set_grants([cloud.program_grant(ids[0])])
        agent = AgentRun(binary, cloud, level="debug")
        try:
            agent.wait_for(r"Starting fetching and sending program logs", 30)
            for n in range(1, RESTARTS + 1):
                cloud.set_grants([cloud.program_grant(i) for i in ids[: n + 1]])
                deadline = time.monotonic() + 20
                while len(agent.times_of(r"Starting fetching and sending program logs")) < n + 1:
                    if time.monotonic() > deadline:
                        raise TimeoutError("no restart")
                    time.sleep(0.05)
            signals = agent.times_of(r"Sent shutdown signal to program logs task to refresh")
            starts = agent.times_of(r"Starting fetching and sending program logs")[1:]
            admitted = agent.times_of(r"New channel with name .* discovered")
        finally:
            agent.stop()
            cleanup(ids)
    gaps = [1000 * (s - a) for a, s in zip(admitted, starts)]
    stop_start = [1000 * (s - g) for g, s in zip(signals, starts)]
    print(f"{label}restart of log shipping after a channel admission clears the flag ({len(gaps)} restarts):")
    print(f"  admission line -> new program-logs task   median {statistics.median(gaps):6.1f} ms, "
          f"max {max(gaps):6.1f} ms  (includes opening the channel's TLS WebSocket)")
    print(f"  shutdown signal -> new program-logs task  median {statistics.median(stop_start):6.1f} ms, "
          f"max {max(stop_start):6.1f} ms")


def idle(binary, tmp, label=""):
    ids = [f"bench-idle-{uuid.uuid4().hex[:8]}" for _ in range(IDLE_PROGRAMS)]
    with CloudDouble().start(tmp / "idle") as cloud:
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        for i in ids:
            world.docker("run", "-d", "--name", i, world.runner_image(), "sh", "-c", "echo started; sleep 100000")
        agent = AgentRun(binary, cloud)
        try:
            agent.wait_for(r"Starting fetching and sending program logs", 60)
            cloud.wait_for(lambda: all(shipped(cloud, f"program-log-channel-{i}") >= 1 for i in ids), timeout=120)
            time.sleep(2)
            c0, w0, t0 = agent.cpu_seconds(), agent.context_switches(), time.monotonic()
            time.sleep(IDLE_SECONDS)
            c1, w1, t1 = agent.cpu_seconds(), agent.context_switches(), time.monotonic()
            rss, hwm = agent.memory_kib()
        finally:
            agent.stop()
            cleanup(ids)
    print(f"{label}{IDLE_PROGRAMS} programs idle, channels open, {IDLE_SECONDS:.0f} s:")
    print(f"  agent CPU          {100 * (c1 - c0) / (t1 - t0):8.2f} % of one core  ({c1 - c0:.2f} s CPU)")
    print(f"  wake-ups           {(w1 - w0) / (t1 - t0):8.0f} /s  (context switches of the agent's threads)")
    print(f"  resident memory    {rss / 1024:8.1f} MiB  (peak {hwm / 1024:.1f} MiB)")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binaries = [os.path.abspath(b) for b in sys.argv[1:]]
    labels = ["", "baseline: "] if len(binaries) == 2 else [""]
    world.ensure_test_image()
    with tempfile.TemporaryDirectory(prefix="log-bench-") as d:
        tmp = Path(d)
        for step in (throughput, restart_latency, idle):
            for n, (binary, label) in enumerate(zip(binaries, labels)):
                step(binary, tmp / f"b{n}", label)


if __name__ == "__main__":
    main()
