#!/usr/bin/python3
"""Soak run: the agent online for a long stretch with programs logging steadily while the
cloud keeps misbehaving, sampled for memory, descriptors and threads; at the end every
program's log is checked line by line against what reached its channel.

    bench/soak/soak.py [--binary PATH] [--baseline PATH] [--minutes 10] [--programs 5] [--cpus 4]

Each agent is pinned to the first 4 of this machine's CPUs (`--cpus`, or `CPUS` in the
environment; 0 for all), as on a 4-core device.

With --baseline, a second agent (e.g. the build of main) runs at the same time beside the
first, with a cloud double and programs of its own and the same disturbances, and both are
reported side by side.

Disturbances, one every 30 s, in turn: a program channel reset (dropped abruptly); the
command queue dropped abruptly; channel pongs withheld for 12 s (the agent drops and
re-admits the channels); authentication answering 503 for 10 s (autonomous, then online
again); a program channel reset and its re-admission refused for 20 s; every channel reset
and refused for 10 s; a program channel read at 1 KiB per 20 s for 60 s, then dropped; the name
server silent for 60 s (the agent, in a mount namespace of its own, reaches the cloud at
"localhost" through a hosts file of its own, and its resolv.conf names a server that never
answers: the disturbance takes the name out of that hosts file). A "request:program-overview"
command is pushed every 5 s. After the
last minute, which is quiet, the programs stop and the drain waits until no channel has
grown for 30 s (at most 10 minutes).

Figures only (nothing passes or fails on a number): resident memory over time and its
growth, descriptors, threads, CPU, commands acknowledged; log lines lost (missing below the
newest line that arrived), undelivered when the drain ended (missing above it), the
delivery lag when the programs stopped (the time since the newest line up to which
everything had arrived), how long the drain took, and lines shipped twice.

Needs root (Docker Engine, /opt/corvane/programs) and the test world (tests/world).
"""
import argparse
import itertools
import os
import re
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "cloud"))
sys.path.insert(0, str(ROOT / "tests" / "world"))
sys.path.insert(0, str(ROOT / "bench" / "logs"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import world  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402
from log_bench import AgentRun, cleanup, cpu_prefix  # noqa: E402
from name_server import SilentNameServer, resolver_files  # noqa: E402

LINE = re.compile(r"^seq (\d+)\n?$")
DRAIN_QUIET = 30       # seconds without a new frame on any channel
DRAIN_LIMIT = 600      # seconds at most


def sample(agent):
    pid = agent.proc.pid
    status = Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads, agent.cpu_seconds()


def disturb(step, cloud, ids, hosts):
    kind = step % 8
    victim = ids[step // 8 % len(ids)]
    channel = f"program-log-channel-{victim}"
    if kind == 0:
        cloud.close_channel(channel, abrupt=True)
        return f"channel of {victim} reset"
    if kind == 1:
        cloud.close_queue(abrupt=True)
        return "command queue dropped"
    if kind == 2:
        cloud.set_channel_pongs(False)
        time.sleep(12)
        cloud.set_channel_pongs(True)
        return "channel pongs withheld 12 s"
    if kind == 3:
        cloud.script("POST", "/agent/authenticate", status=503)
        time.sleep(10)
        cloud.clear_scripts()
        return "authentication 503 for 10 s"
    if kind == 4:
        cloud.script("GET", f"/channels/{channel}", status=503)
        cloud.close_channel(channel, abrupt=True)
        time.sleep(20)
        cloud.clear_scripts()
        return f"channel of {victim} reset and refused 20 s"
    if kind == 5:
        cloud.script("GET", "/channels/*", status=503)
        for i in ids:
            cloud.close_channel(f"program-log-channel-{i}", abrupt=True)
        time.sleep(10)
        cloud.clear_scripts()
        return "every channel reset and refused 10 s"
    if kind == 6:
        cloud.throttle_channel(channel, size=1024, every=20, seconds=60)
        return f"channel of {victim} read at 1 KiB per 20 s for 60 s, then dropped"
    # Rewritten in place: the agent's view of the file is a bind mount of this one.
    text = hosts.read_text()
    hosts.write_text("".join(line for line in text.splitlines(keepends=True) if "localhost" not in line))
    time.sleep(60)
    hosts.write_text(text)
    return "name server silent 60 s"


class Delivered:
    """What reached the channels, read incrementally: per program every number seen (with
    repeats) and each number's line time (createdAt)."""

    def __init__(self, cloud, ids):
        self.cloud, self.ids, self.cursor = cloud, ids, 0
        self.seen = {i: [] for i in ids}
        self.created = {i: {} for i in ids}
        self.frames = 0

    def poll(self):
        frames = self.cloud.channel_frames(since=self.cursor)
        for f in frames:
            self.cursor = max(self.cursor, f["seq"])
            self.frames += 1
            pid = f.get("channel", "")[len("program-log-channel-"):]
            m = f.get("message")
            if pid not in self.seen or not isinstance(m, dict):
                continue
            match = LINE.match(m.get("body", ""))
            if match:
                n = int(match.group(1))
                self.seen[pid].append(n)
                self.created[pid][n] = m.get("createdAt")
        return len(frames)

    def lag_seconds(self, now):
        """Per program: now minus the time of the newest line up to which all arrived."""
        out = []
        for i in self.ids:
            unique = set(self.seen[i])
            k = 0
            while k + 1 in unique:
                k += 1
            created = self.created[i].get(k)
            out.append(now - created / 1e9 if created else float("nan"))
        return out

    def check(self):
        lost = undelivered = twice = total = 0
        for i in self.ids:
            printed = world.docker("logs", i).stdout.splitlines()
            last = int(printed[-1].split()[-1]) if printed else 0
            unique = set(self.seen[i])
            newest = max(unique) if unique else 0
            missing = set(range(1, last + 1)) - unique
            lost += sum(1 for n in missing if n < newest)
            undelivered += sum(1 for n in missing if n > newest)
            twice += len(self.seen[i]) - len(unique)
            total += last
        return total, lost, undelivered, twice


def soak(label, binary, minutes, programs, tmp, out, cpus=4):
    ids = [f"soak-{uuid.uuid4().hex[:8]}" for _ in range(programs)]
    log = lambda text: print(f"[{label}] {text}", flush=True)  # noqa: E731
    with CloudDouble().start(tmp) as cloud, SilentNameServer() as dns:
        files = resolver_files(Path(tmp) / "etc", dns)
        hosts = files["/etc/hosts"]
        if "localhost" not in hosts.read_text():
            hosts.write_text(hosts.read_text() + "\n127.0.0.1 localhost\n")
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        for i in ids:
            world.docker("run", "-d", "--name", i, world.runner_image(), "sh", "-c",
                         "i=0; while true; do i=$((i+1)); echo \"seq $i\"; usleep 50000; done")
        agent = AgentRun(binary, cloud, prefix=cpu_prefix(cpus), private_files=files)
        delivered = Delivered(cloud, ids)
        try:
            agent.wait_for(r"Starting fetching and sending program logs", 60)
            start = time.monotonic()
            end = start + minutes * 60
            samples = [(0.0, *sample(agent))]
            log(f"{'min':>5} {'RSS MiB':>8} {'fds':>5} {'threads':>7}  disturbance")
            log(f"{0.0:5.1f} {samples[0][1] / 1024:8.1f} {samples[0][2]:5d} {samples[0][3]:7d}")
            pushed = 0
            next_push = next_disturb = next_sample = start
            steps = itertools.count()
            note = ""
            # Quiet for the last minute, so every channel is back before the programs stop.
            while time.monotonic() < end:
                now = time.monotonic()
                if now >= next_push:
                    cloud.push("request:program-overview")
                    pushed += 1
                    next_push += 5
                if now >= next_disturb and now < end - 60:
                    note = disturb(next(steps), cloud, ids, hosts)
                    next_disturb += 30
                if now >= next_sample:
                    s = sample(agent)
                    samples.append((now - start, *s))
                    delivered.poll()
                    if len(samples) % 6 == 0:
                        log(f"{(now - start) / 60:5.1f} {s[0] / 1024:8.1f} {s[1]:5d} {s[2]:7d}  {note}")
                    next_sample += 10
                time.sleep(0.2)
            delivered.poll()
            lags = delivered.lag_seconds(time.time())
            for i in ids:
                world.docker("stop", "-t", "1", i)
            # Let the last lines travel: until no channel grows for 30 s (at most 10 min).
            drain_start = time.monotonic()
            quiet_since = drain_start
            while time.monotonic() - quiet_since < DRAIN_QUIET and time.monotonic() - drain_start < DRAIN_LIMIT:
                if delivered.poll():
                    quiet_since = time.monotonic()
                time.sleep(1)
            drained = quiet_since - drain_start
            total, lost, undelivered, twice = delivered.check()
            acked = len(cloud.acks())
            final = sample(agent)
            alive = agent.proc.poll() is None
        finally:
            agent.stop()
            cleanup(ids)
    half = len(samples) // 2
    first = sum(s[1] for s in samples[1:half]) / max(1, half - 1)
    second = sum(s[1] for s in samples[half:]) / max(1, len(samples) - half)
    cpu = (samples[-1][4] - samples[0][4]) / max(samples[-1][0], 1)
    out[label] = [
        ("agent still running", "yes" if alive else "NO"),
        ("resident memory start / end / peak MiB",
         f"{samples[0][1] / 1024:.1f} / {final[0] / 1024:.1f} / {max(s[1] for s in samples) / 1024:.1f}"),
        ("growth, second half over first MiB", f"{(second - first) / 1024:+.2f}"),
        ("descriptors start / end / max", f"{samples[0][2]} / {final[1]} / {max(s[2] for s in samples)}"),
        ("threads start / end", f"{samples[0][3]} / {final[2]}"),
        ("CPU, % of one core", f"{100 * cpu:.1f}"),
        ("commands acknowledged", f"{acked} of {pushed}"),
        ("log lines printed", f"{total}"),
        ("lines lost", f"{lost}"),
        ("lines undelivered at drain end", f"{undelivered}"),
        ("delivery lag at the end, s (max / mean)",
         f"{max(lags):.1f} / {sum(lags) / len(lags):.1f}"),
        ("drain: last frame after, s", f"{drained:.0f}"),
        ("lines shipped twice", f"{twice} ({100 * twice / max(total, 1):.1f} % of printed)"),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("CORVANE_AGENT_BIN", str(ROOT / "build" / "corvane-agent")))
    ap.add_argument("--baseline", help="a second agent binary run beside the first")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--programs", type=int, default=5)
    ap.add_argument("--cpus", type=int, default=int(os.environ.get("CPUS", "4")),
                    help="pin each agent to this many CPUs (taskset); 0: all")
    args = ap.parse_args()
    runs = [("agent", os.path.abspath(args.binary))]
    if args.baseline:
        runs.append(("baseline", os.path.abspath(args.baseline)))
    world.ensure_test_image()
    out = {}
    with tempfile.TemporaryDirectory(prefix="soak-") as d:
        threads = [threading.Thread(target=soak, args=(label, binary, args.minutes, args.programs,
                                                       Path(d) / label, out, args.cpus))
                   for label, binary in runs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    print(f"soak of {args.minutes:.1f} min, {args.programs} programs at 20 lines/s each:")
    for label, binary in runs:
        print(f"  {label}: {binary}")
    labels = [label for label, _ in runs]
    if not all(label in out for label in labels):
        print("  a run failed; see its error above")
    keys = [k for k, _ in out.get(labels[0], out.get(labels[-1], []))]
    print(f"  {'':42} " + " ".join(f"{label:>22}" for label in labels))
    for n, key in enumerate(keys):
        print(f"  {key:42} " + " ".join(f"{(out[label][n][1] if label in out else '-'):>22}" for label in labels))


if __name__ == "__main__":
    main()
