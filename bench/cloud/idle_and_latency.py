#!/usr/bin/python3
"""Prints the agent's CPU time and resident memory while idle online (no programs) and the
command round-trip latency (push -> acknowledgement) of "request:program-overview".

    bench/cloud/idle_and_latency.py [--idle-seconds 60] [--commands 100]
                                    [--binary PATH] [--baseline PATH] [--emulator qemu-aarch64-static]
With --baseline the second binary is measured right after the first, in the same run.
With --emulator the agent (e.g. the arm64 build) runs under user-mode emulation; its
resident memory then includes the emulator's own. Figures only; nothing here passes or fails.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "cloud"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from agent_process import Agent, write_config  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def measure(args, command, label):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        with CloudDouble().start(tmp) as cloud:
            work = tmp / "agent"
            write_config(work, "agent_id: agent-1\nagent_secret: secret-1\n")
            with Agent(work, env={**cloud.agent_env(), "LOG_FILTER_LEVEL": "info"}, command=command) as agent:
                agent.wait_for(r"^Websocket connection created successfully$", timeout=30)
                pid = agent.proc.pid
                cpu0, t0 = cpu_seconds(pid), time.monotonic()
                time.sleep(args.idle_seconds)
                cpu1, t1 = cpu_seconds(pid), time.monotonic()
                print(f"{label}idle online {t1 - t0:.0f} s: CPU {cpu1 - cpu0:.2f} s "
                      f"({100 * (cpu1 - cpu0) / (t1 - t0):.2f} % of one core), RSS {rss_kib(pid) / 1024:.1f} MiB",
                      flush=True)

                latencies = []
                for _ in range(args.commands):
                    start = time.monotonic()
                    mid = cloud.push("request:program-overview")["messageId"]
                    cloud.wait_for(lambda: any(a["messageId"] == mid for a in cloud.acks(since=0)),
                                   timeout=10, interval=0.002)
                    latencies.append((time.monotonic() - start) * 1000)
                latencies.sort()
                print(f"{label}overview round trip over {len(latencies)} commands: median "
                      f"{statistics.median(latencies):.1f} ms, p90 {latencies[int(0.9 * len(latencies)) - 1]:.1f} ms, "
                      f"max {latencies[-1]:.1f} ms (includes the admin call and polling of the double)", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--commands", type=int, default=100)
    ap.add_argument("--binary", help="agent binary (default: CORVANE_AGENT_BIN or build/corvane-agent)")
    ap.add_argument("--baseline", help="a second agent binary, measured right after the first")
    ap.add_argument("--emulator", help="run the binary under this program, e.g. qemu-aarch64-static")
    args = ap.parse_args()
    runs = []
    if args.binary or args.emulator or args.baseline:
        binary = str(Path(args.binary or os.environ.get("CORVANE_AGENT_BIN", str(REPO / "build" / "corvane-agent"))).resolve())
        runs.append((binary, ""))
        if args.baseline:
            runs.append((str(Path(args.baseline).resolve()), "baseline: "))
    else:
        runs.append((None, ""))
    for binary, label in runs:
        command = None
        if binary:
            command = ([args.emulator] if args.emulator else []) + [binary, "start"]
            if args.emulator:
                label += f"{Path(binary).name} under {Path(args.emulator).name}, "
        measure(args, command, label)


if __name__ == "__main__":
    main()
