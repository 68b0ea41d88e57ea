#!/usr/bin/python3
"""What log shipping costs the storage and the CPU with many programs logging a little:
PROGRAMS programs (40) printing RATE lines a second each (5), online with their channels,
measured over WINDOW seconds (120) after SETTLE seconds (30). Prints figures only.

    bench/positions/writes.py AGENT_BINARY [BASELINE_BINARY]

Per binary, one after the other (so the device counters see one agent at a time; ROUNDS
repeats the pair):
  - the bytes the agent made the storage write (/proc/PID/io write_bytes, less
    cancelled_write_bytes), per hour and per day;
  - the sectors the device under the positions folder wrote meanwhile (/sys/block/.../stat):
    with LOOP=1 (the default) a fresh ext4 on a loop device mounted on the folder in the
    agent's own mount namespace, so they are the positions files' writes alone (data,
    journal and metadata); with LOOP=0 the device holding /opt/corvane/programs, whose
    counters include the whole machine's writes (dockerd's log files and anything else);
  - the agent's CPU per 1 000 shipped lines, and lines shipped per second;
  - QUIET=1 (the default) also runs the same programs printing nothing (QUIET_WINDOW seconds,
    120): the agent's CPU at rest with them (authentication, state reports, keep-alive), and
    the CPU per 1 000 lines net of it, which is what shipping the lines costs;
  - CALLGRIND_SECONDS=N (0, off) also runs each agent under callgrind with the programs
    logging, counts its instructions over N seconds, and prints them per minute and per line
    shipped, with and without the TLS handshakes (whose cost follows the key-exchange group
    the ends agree on, not the lines);
  - FAST=1 (the default) adds one program printing flat out (bench/logs/log_bench.py) for
    the CPU per 1 000 lines at full speed, the figure the many-programs one compares with;
  - FLOOR=1 (the default) runs bench/positions/read_floor.c over the same programs' streams
    (one thread, one read per readiness event, the frames counted and dropped) for the CPU
    per 1 000 lines that reading them as they come costs at the least, and again with
    FLOOR_GATHER_MS (500) of sleep after each round of reads.

Needs root (Docker Engine, /opt/corvane/programs) and the test world (tests/world).
"""
import contextlib
import os
import shlex
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "cloud"))
sys.path.insert(0, str(ROOT / "tests" / "world"))
sys.path.insert(0, str(ROOT / "bench" / "logs"))

import log_bench  # noqa: E402
import world  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402
from log_bench import AgentRun, cleanup, throughput  # noqa: E402

PROGRAMS = int(os.environ.get("PROGRAMS", "40"))
RATE = float(os.environ.get("RATE", "5"))
WINDOW = float(os.environ.get("WINDOW", "120"))
SETTLE = float(os.environ.get("SETTLE", "30"))
ROUNDS = int(os.environ.get("ROUNDS", "1"))
FAST = os.environ.get("FAST", "1") == "1"
LOOP = os.environ.get("LOOP", "1") == "1"
QUIET = os.environ.get("QUIET", "1") == "1"
QUIET_WINDOW = float(os.environ.get("QUIET_WINDOW", "120"))
CALLGRIND_SECONDS = float(os.environ.get("CALLGRIND_SECONDS", "0"))
FLOOR = os.environ.get("FLOOR", "1") == "1"
FLOOR_GATHER_MS = int(os.environ.get("FLOOR_GATHER_MS", "500"))
POSITIONS = "/opt/corvane/programs/log_positions"


def device_stat_path(path):
    """The /sys stat file of the block device (partition or disk) holding `path`."""
    dev = os.stat(path).st_dev
    return Path(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}/stat")


def sectors_written(stat_path):
    return int(stat_path.read_text().split()[6])  # 512-byte sectors, whatever the device's own size


def io_counters(pid):
    out = {}
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        key, _, value = line.partition(":")
        out[key.strip()] = int(value)
    return out


class LoopPositions:
    """A fresh ext4 file system of its own (4 KiB blocks, default mount options) on a loop
    device, mounted on the positions folder inside the agent's mount namespace only: its
    device counters then count the positions files' writes and nothing else."""

    def __init__(self, tmp):
        tmp.mkdir(parents=True, exist_ok=True)
        self.image = tmp / "positions.img"
        subprocess.run(["truncate", "-s", "256M", str(self.image)], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", str(self.image)], check=True)
        self.device = subprocess.run(["losetup", "-f", "--show", str(self.image)], check=True,
                                     capture_output=True, text=True).stdout.strip()

    def prefix(self, binds=()):
        """Stands in for agent_process._private_wireguard_prefix, `binds` included."""
        mounts = ["mount -t tmpfs -o mode=700 none /etc/wireguard", f"mount {self.device} {POSITIONS}"]
        mounts += [f"mount --bind {shlex.quote(str(source))} {shlex.quote(str(target))}" for target, source in binds]
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", " && ".join(mounts) + ' && exec "$0" "$@"']

    def stat_path(self):
        return Path(f"/sys/block/{os.path.basename(self.device)}/stat")

    def close(self):
        subprocess.run(["losetup", "-d", self.device], check=False)
        self.image.unlink(missing_ok=True)


def logging_command(pause):
    """A program printing a numbered line every `pause` microseconds."""
    return ["sh", "-c", f"i=0; while true; do i=$((i+1)); echo \"line $i\"; usleep {pause}; done"]


@contextlib.contextmanager
def containers(ids, command):
    """One container per id running `command`, removed (with its positions file) after."""
    try:
        for i in ids:
            world.docker("run", "-d", "--name", i, world.runner_image(), *command)
        yield
    finally:
        cleanup(ids)


@contextlib.contextmanager
def online(binary, tmp, ids, command, prefix=(), start_timeout=60):
    """The cloud double and an agent online with one container per id running `command`, each
    granted its channel; yields (cloud, agent) once the agent ships logs, and stops and removes
    everything after."""
    with CloudDouble().start(tmp) as cloud:
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        with containers(ids, command):
            agent = AgentRun(binary, cloud, prefix=prefix)
            try:
                agent.wait_for(r"Starting fetching and sending program logs", start_timeout)
                yield cloud, agent
            finally:
                agent.stop()


def wait_for_shipping(cloud, timeout):
    """Until every program's channel has carried a frame."""
    cloud.wait_for(lambda: len({f["channel"] for f in cloud.channel_frames(since=0)}) >= PROGRAMS,
                   timeout=timeout, interval=1)


def many(binary, tmp):
    ids = [f"bench-many-{uuid.uuid4().hex[:8]}" for _ in range(PROGRAMS)]
    pause = int(1_000_000 / RATE)
    os.makedirs(POSITIONS, exist_ok=True)
    loop = LoopPositions(tmp / "loop") if LOOP else None
    usual_prefix = log_bench._private_wireguard_prefix
    if loop:
        log_bench._private_wireguard_prefix = loop.prefix
    stat_path = loop.stat_path() if loop else device_stat_path(POSITIONS)
    try:
        return measure(binary, tmp, ids, pause, stat_path)
    finally:
        log_bench._private_wireguard_prefix = usual_prefix
        if loop:
            loop.close()


def inclusive(dump, function):
    """The inclusive instruction count of `function` in a callgrind dump (0 when absent)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100", str(dump)],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[-2].endswith(":" + function):
            return int(fields[0].replace(",", ""))
    return 0


def instructions(binary, tmp, pause):
    """Instructions of the agent under callgrind over CALLGRIND_SECONDS with the programs logging."""
    ids = [f"bench-cg-{uuid.uuid4().hex[:8]}" for _ in range(PROGRAMS)]
    dump = tmp / "callgrind.out"
    tmp.mkdir(parents=True, exist_ok=True)
    callgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={dump}", "--dump-instr=no"]
    with online(binary, tmp, ids, logging_command(pause), prefix=callgrind, start_timeout=240) as (cloud, agent):
        wait_for_shipping(cloud, 300)
        time.sleep(SETTLE)
        pid = str(agent.proc.pid)
        subprocess.run(["callgrind_control", "-z", pid], capture_output=True, check=False)
        cursor = max(f["seq"] for f in cloud.channel_frames(since=0))
        time.sleep(CALLGRIND_SECONDS)
        subprocess.run(["callgrind_control", "-d", pid], capture_output=True, check=False)
        lines = len(cloud.channel_frames(since=cursor))
        time.sleep(2)
    parts = sorted(tmp.glob("callgrind.out.*"))
    if not parts:
        raise RuntimeError(f"callgrind left no dump in {tmp}")
    total = inclusive(parts[-1], "start_thread")
    handshakes = inclusive(parts[-1], "SSL_do_handshake")
    per_minute = 60 / CALLGRIND_SECONDS
    return {
        "instructions per minute (callgrind), M": total * per_minute / 1e6,
        "  all but the TLS handshakes, M": (total - handshakes) * per_minute / 1e6,
        "  all but the handshakes, per line shipped": (total - handshakes) / max(lines, 1),
    }


def at_rest(binary, tmp):
    """The agent's CPU with PROGRAMS programs that print nothing, online with their channels."""
    ids = [f"bench-quiet-{uuid.uuid4().hex[:8]}" for _ in range(PROGRAMS)]
    with online(binary, tmp, ids, ["sleep", "1000000"]) as (cloud, agent):
        cloud.wait_for(lambda: len({c["channel"] for c in cloud.channel_connections()}) >= PROGRAMS,
                       timeout=180, interval=1)
        time.sleep(SETTLE)
        c0, t0 = agent.cpu_seconds(), time.monotonic()
        time.sleep(QUIET_WINDOW)
        c1, t1 = agent.cpu_seconds(), time.monotonic()
    return 100 * (c1 - c0) / (t1 - t0)


def build_read_floor(tmp):
    """read_floor.c built into `tmp`; its path."""
    tool = tmp / "read_floor"
    subprocess.run(["cc", "-O2", "-o", str(tool), str(ROOT / "bench" / "positions" / "read_floor.c")], check=True)
    return tool


def read_floor(tool):
    """The CPU per 1 000 lines of read_floor.c over PROGRAMS programs' log streams, reading as
    the lines come and with FLOOR_GATHER_MS of gathering: {label: figures line}."""
    api = world.docker("version", "--format", "{{.Server.APIVersion}}").stdout.strip()
    ids = [f"bench-floor-{uuid.uuid4().hex[:8]}" for _ in range(PROGRAMS)]
    out = {}
    with containers(ids, logging_command(int(1_000_000 / RATE))):
        for gather in (0, FLOOR_GATHER_MS):
            run = subprocess.run([str(tool), world.docker_socket(), api, str(SETTLE), str(WINDOW), str(gather), *ids],
                                 capture_output=True, text=True, check=True, timeout=SETTLE + WINDOW + 60)
            out[f"read floor, {gather} ms gathering"] = run.stdout.strip()
    return out


def measure(binary, tmp, ids, pause, stat_path):
    with online(binary, tmp, ids, logging_command(pause)) as (cloud, agent):
        wait_for_shipping(cloud, 180)
        time.sleep(SETTLE)
        frames = cloud.channel_frames(since=0)
        cursor = max(f["seq"] for f in frames)
        io0, c0, d0, t0 = io_counters(agent.proc.pid), agent.cpu_seconds(), sectors_written(stat_path), time.monotonic()
        time.sleep(WINDOW)
        io1, c1, d1, t1 = io_counters(agent.proc.pid), agent.cpu_seconds(), sectors_written(stat_path), time.monotonic()
        lines = len(cloud.channel_frames(since=cursor))
    seconds = t1 - t0
    written = (io1["write_bytes"] - io0["write_bytes"]) - (io1["cancelled_write_bytes"] - io0["cancelled_write_bytes"])
    return {
        "agent writes, MB per hour": written / seconds * 3600 / 1e6,
        "agent writes, MB per day": written / seconds * 86400 / 1e6,
        "write system calls per second": (io1["syscw"] - io0["syscw"]) / seconds,
        ("device writes, MB per hour" if LOOP else "device writes (whole machine), MB per hour"):
            (d1 - d0) * 512 / seconds * 3600 / 1e6,
        ("device writes, MB per day" if LOOP else "device writes (whole machine), MB per day"):
            (d1 - d0) * 512 / seconds * 86400 / 1e6,
        "lines shipped per second": lines / seconds,
        "agent CPU, % of one core": 100 * (c1 - c0) / seconds,
        "agent CPU per 1 000 lines, ms": 1e6 * (c1 - c0) / max(lines, 1),
    }


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binaries = [os.path.abspath(b) for b in sys.argv[1:]]
    labels = ["agent", "baseline"][: len(binaries)]
    world.ensure_test_image()
    results = {label: [] for label in labels}
    floors = []
    with tempfile.TemporaryDirectory(prefix="positions-bench-") as d:
        floor_tool = build_read_floor(Path(d)) if FLOOR else None
        for r in range(ROUNDS):
            if FLOOR:
                print(f"round {r + 1}: read floor, {PROGRAMS} programs at {RATE:g} lines/s ...", flush=True)
                floors.append(read_floor(floor_tool))
                for key, value in floors[-1].items():
                    print(f"  {key}: {value}", flush=True)
            for n, (binary, label) in enumerate(zip(binaries, labels)):
                print(f"round {r + 1}: {label} ({binary}), {PROGRAMS} programs at {RATE:g} lines/s ...", flush=True)
                figures = many(binary, Path(d) / f"r{r}b{n}")
                if QUIET:
                    rest = at_rest(binary, Path(d) / f"q{r}b{n}")
                    lines = figures["lines shipped per second"]
                    figures["agent CPU at rest with them, % of one core"] = rest
                    figures["agent CPU per 1 000 lines net of rest, ms"] = (
                        10 * (figures["agent CPU, % of one core"] - rest) / max(lines, 1e-9) * 1000)
                if CALLGRIND_SECONDS > 0:
                    figures.update(instructions(binary, Path(d) / f"c{r}b{n}", int(1_000_000 / RATE)))
                results[label].append(figures)
                for key, value in results[label][-1].items():
                    print(f"  {key:46} {value:10.2f}", flush=True)
        if FAST:
            for n, (binary, label) in enumerate(zip(binaries, labels)):
                throughput(binary, Path(d) / f"fast{n}", f"{label}: ")
    print(f"\n{PROGRAMS} programs at {RATE:g} lines/s, {WINDOW:.0f} s window after {SETTLE:.0f} s, {ROUNDS} round(s):")
    for label, binary in zip(labels, binaries):
        print(f"  {label}: {binary}")
    keys = list(results[labels[0]][0].keys())
    print(f"  {'':46} " + " ".join(f"{label:>24}" for label in labels))
    for key in keys:
        cells = [", ".join(f"{run[key]:.2f}" for run in results[label]) for label in labels]
        print(f"  {key:46} " + " ".join(f"{c:>24}" for c in cells))
    for r, floor in enumerate(floors):
        for key, value in floor.items():
            print(f"  round {r + 1}, {key}: {value}")


if __name__ == "__main__":
    main()
