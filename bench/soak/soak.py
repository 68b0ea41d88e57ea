#!/usr/bin/python3
"""Soak run: the agent online for a long stretch with programs logging steadily while the
cloud keeps misbehaving, sampled for memory, descriptors and threads; at the end every
program's log is checked line by line against what reached its channel.

    bench/soak/soak.py [--binary PATH] [--minutes 10] [--programs 5]

Disturbances, one every 30 s, in turn: a program channel dropped abruptly; the command
queue dropped abruptly; channel pongs withheld for 12 s (the agent drops and re-admits the
channels); authentication answering 503 for 10 s (autonomous, then online again). A
"request:program-overview" command is pushed every 5 s. Figures only: resident memory
over time and its growth, descriptors, threads, CPU, commands acknowledged, and log lines
lost or shipped twice. Nothing passes or fails on a number.

Needs root (Docker Engine, /opt/corvane/programs) and the test world (tests/world).
"""
import argparse
import itertools
import os
import re
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "cloud"))
sys.path.insert(0, str(ROOT / "tests" / "world"))
sys.path.insert(0, str(ROOT / "bench" / "logs"))

import world  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402
from log_bench import AgentRun, cleanup  # noqa: E402

LINE = re.compile(r"^seq (\d+)\n?$")


def sample(agent):
    pid = agent.proc.pid
    status = Path(f"/proc/{pid}/status").read_text()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads, agent.cpu_seconds()


def disturb(step, cloud, ids):
    kind = step % 4
    if kind == 0:
        victim = ids[step // 4 % len(ids)]
        cloud.close_channel(f"program-log-channel-{victim}", abrupt=True)
        return f"channel of {victim} dropped"
    if kind == 1:
        cloud.close_queue(abrupt=True)
        return "command queue dropped"
    if kind == 2:
        cloud.set_channel_pongs(False)
        time.sleep(12)
        cloud.set_channel_pongs(True)
        return "channel pongs withheld 12 s"
    cloud.script("POST", "/agent/authenticate", status=503)
    time.sleep(10)
    cloud.clear_scripts()
    return "authentication 503 for 10 s"


def check_logs(cloud, ids):
    lost = twice = total = 0
    for i in ids:
        printed = world.docker("logs", i).stdout.splitlines()
        last = int(printed[-1].split()[-1]) if printed else 0
        seen = []
        for m in cloud.channel_messages(channel=f"program-log-channel-{i}"):
            body = m.get("body", "") if isinstance(m, dict) else ""
            match = LINE.match(body)
            if match:
                seen.append(int(match.group(1)))
        unique = set(seen)
        lost += len(set(range(1, last + 1)) - unique)
        twice += len(seen) - len(unique)
        total += last
    return total, lost, twice


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("CORVANE_AGENT_BIN", str(ROOT / "build" / "corvane-agent")))
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--programs", type=int, default=5)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    world.ensure_test_image()
    ids = [f"soak-{uuid.uuid4().hex[:8]}" for _ in range(args.programs)]
    with tempfile.TemporaryDirectory(prefix="soak-") as d, CloudDouble().start(Path(d)) as cloud:
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        for i in ids:
            world.docker("run", "-d", "--name", i, world.runner_image(), "sh", "-c",
                         "i=0; while true; do i=$((i+1)); echo \"seq $i\"; usleep 50000; done")
        agent = AgentRun(binary, cloud)
        try:
            agent.wait_for(r"Starting fetching and sending program logs", 60)
            start = time.monotonic()
            end = start + args.minutes * 60
            samples = [(0.0, *sample(agent))]
            print(f"{'min':>5} {'RSS MiB':>8} {'fds':>5} {'threads':>7}  disturbance")
            print(f"{0.0:5.1f} {samples[0][1] / 1024:8.1f} {samples[0][2]:5d} {samples[0][3]:7d}")
            pushed = 0
            next_push = next_disturb = next_sample = start
            steps = itertools.count()
            note = ""
            # Quiet for the last 30 s, so every channel is back before the check.
            while time.monotonic() < end:
                now = time.monotonic()
                if now >= next_push:
                    cloud.push("request:program-overview")
                    pushed += 1
                    next_push += 5
                if now >= next_disturb and now < end - 30:
                    note = disturb(next(steps), cloud, ids)
                    next_disturb += 30
                if now >= next_sample:
                    s = sample(agent)
                    samples.append((now - start, *s))
                    if len(samples) % 6 == 0:
                        print(f"{(now - start) / 60:5.1f} {s[0] / 1024:8.1f} {s[1]:5d} {s[2]:7d}  {note}", flush=True)
                    next_sample += 10
                time.sleep(0.2)
            for i in ids:
                world.docker("stop", "-t", "1", i)
            # Let the last lines travel: until no channel grows for 5 s (at most 60 s).
            quiet_since, count, limit = time.monotonic(), -1, time.monotonic() + 60
            while time.monotonic() - quiet_since < 5 and time.monotonic() < limit:
                n = len(cloud.channel_frames())
                if n != count:
                    count, quiet_since = n, time.monotonic()
                time.sleep(0.5)
            total, lost, twice = check_logs(cloud, ids)
            acked = len(cloud.acks())
            final = sample(agent)
            alive = agent.proc.poll() is None
        finally:
            agent.stop()
            cleanup(ids)
    minutes = (samples[-1][0]) / 60
    half = len(samples) // 2
    first = sum(s[1] for s in samples[1:half]) / max(1, half - 1)
    second = sum(s[1] for s in samples[half:]) / max(1, len(samples) - half)
    cpu = (samples[-1][4] - samples[0][4]) / max(samples[-1][0], 1)
    print(f"soak of {minutes:.1f} min, {args.programs} programs at 20 lines/s each:")
    print(f"  agent still running      {'yes' if alive else 'NO'}")
    print(f"  resident memory          start {samples[0][1] / 1024:.1f} MiB, end {final[0] / 1024:.1f} MiB, "
          f"peak {max(s[1] for s in samples) / 1024:.1f} MiB")
    print(f"  growth (second half's mean over the first's)  {(second - first) / 1024:+.2f} MiB")
    print(f"  descriptors              start {samples[0][2]}, end {final[1]}, max {max(s[2] for s in samples)}")
    print(f"  threads                  start {samples[0][3]}, end {final[2]}")
    print(f"  CPU                      {100 * cpu:.1f} % of one core on average")
    print(f"  commands acknowledged    {acked} of {pushed}")
    print(f"  log lines printed        {total}; lost {lost}; shipped twice {twice}")


if __name__ == "__main__":
    main()
