#!/usr/bin/python3
"""The runtime figures of the agent, for one or more agent binaries side by side in one run
(each figure is measured for every binary in turn, so a noisy machine hits them alike):

  - idle, online, 20 idle programs with open channels: CPU (% of one core), wake-ups/s
    (context switches of all the agent's threads), resident memory;
  - one program printing as fast as it can: shipped lines/s (ceiling 200/s from the 500 ms
    pause after each batch of 100) and agent CPU per 1 000 shipped lines;
  - command round trip ("request:program-overview" push -> acknowledgement), median;
  - GET /state latency (p50, p99, max) while a ~200 MB bundle is deployed (download and
    extraction), polled back to back on one keep-alive connection.

    bench/cloud/runtime_figures.py LABEL=BINARY [LABEL=BINARY ...]

Prints figures only; nothing passes or fails on a number. Needs root, the test world
(tests/world) and port 80 to itself: bench/cloud/compare.sh runs it in a private network
namespace. Knobs: IDLE_PROGRAMS (20), IDLE_SECONDS (30), THROUGHPUT_SECONDS (20),
COMMANDS (40), BUNDLE_MB (200).
"""
import http.client
import io
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
import uuid
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "cloud"))
sys.path.insert(0, str(REPO / "tests" / "world"))
sys.path.insert(0, str(REPO / "bench" / "logs"))

import world  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402
from log_bench import AgentRun, cleanup, shipped  # noqa: E402

IDLE_PROGRAMS = int(os.environ.get("IDLE_PROGRAMS", "20"))
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "30"))
THROUGHPUT_SECONDS = float(os.environ.get("THROUGHPUT_SECONDS", "20"))
COMMANDS = int(os.environ.get("COMMANDS", "40"))
BUNDLE_MB = int(os.environ.get("BUNDLE_MB", "200"))
PROGRAMS_DIR = Path("/opt/corvane/programs")
COMPLETED = "/agent/authenticated/builds/set-status/completed"


def context_switches(pid):
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "status").read_text()
        except OSError:
            continue
        for key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
            m = re.search(rf"^{key}:\s+(\d+)", text, re.M)
            if m:
                total += int(m.group(1))
    return total


def idle(binary, tmp):
    ids = [f"rt-idle-{uuid.uuid4().hex[:8]}" for _ in range(IDLE_PROGRAMS)]
    with CloudDouble().start(tmp) as cloud:
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        for i in ids:
            world.docker("run", "-d", "--name", i, world.runner_image(), "sh", "-c", "echo started; sleep 100000")
        agent = AgentRun(binary, cloud)
        try:
            agent.wait_for(r"Starting fetching and sending program logs", 60)
            cloud.wait_for(lambda: all(shipped(cloud, f"program-log-channel-{i}") >= 1 for i in ids), timeout=120)
            time.sleep(3)
            pid = agent.proc.pid
            c0, w0, t0 = agent.cpu_seconds(), context_switches(pid), time.monotonic()
            time.sleep(IDLE_SECONDS)
            c1, w1, t1 = agent.cpu_seconds(), context_switches(pid), time.monotonic()
            rss, _ = agent.memory_kib()

            latencies = []
            for _ in range(COMMANDS):
                start = time.monotonic()
                mid = cloud.push("request:program-overview")["messageId"]
                cloud.wait_for(lambda: any(a["messageId"] == mid for a in cloud.acks(since=0)),
                               timeout=10, interval=0.002)
                latencies.append((time.monotonic() - start) * 1000)
        finally:
            agent.stop()
            cleanup(ids)
    return {"idle CPU (% of a core)": 100 * (c1 - c0) / (t1 - t0),
            "idle wake-ups/s": (w1 - w0) / (t1 - t0),
            "idle resident memory (MiB)": rss / 1024,
            "command round trip median (ms)": statistics.median(latencies)}


def throughput(binary, tmp):
    pid = f"rt-fast-{uuid.uuid4().hex[:8]}"
    channel = f"program-log-channel-{pid}"
    with CloudDouble().start(tmp) as cloud:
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
        finally:
            agent.stop()
            cleanup([pid])
    lines = max(n1 - n0, 1)
    return {"shipped lines/s": lines / (t1 - t0), "CPU per 1 000 lines (ms)": 1000 * (c1 - c0) / lines * 1000}


def big_bundle():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        blobs = max(1, BUNDLE_MB * 7 // 10 // 4)
        for i in range(blobs):  # incompressible 4 MiB pieces
            z.writestr(f"blob-{i:02d}.bin", os.urandom(4 << 20))
        line = b"".join(b"%08d sensor=%d value=%d.%03d status=ok\n" % (n, n % 17, n % 997, n % 1000)
                        for n in range(200000))
        for i in range(max(1, BUNDLE_MB * 3 // 10 // 10)):  # ~10 MB of log-like text each
            z.writestr(f"log-{i:02d}.txt", line)
        z.writestr("init.py", "exec sleep 3600\n")
    return buf.getvalue()


def state_latency(binary, tmp, archive):
    program_id = f"rt-big-{uuid.uuid4().hex[:8]}"
    user, password = world.registry_credentials()
    with CloudDouble().start(tmp) as cloud:
        cloud.set_programs([])
        cloud.set_grants([])
        agent = AgentRun(binary, cloud)
        try:
            agent.wait_for(r"Websocket connection created successfully", 60)
            url = cloud.upload_bundle("big.zip", archive)
            conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=10)
            for _ in range(50):  # warm: the server answers before the deployment starts
                conn.request("GET", "/state")
                conn.getresponse().read()
            manifest = {"deviceName": "Bench", "buildId": "rt-big",
                        "registry": {"host": world.registry_address() + "/", "username": user, "password": password},
                        "program": {"id": program_id, "name": "Big", "bundleUrl": url,
                                    "imageName": "corvane/runner:latest"},
                        "accessibility": {"isVisibleOnDeviceAppScreen": True}}
            sent = cloud.push("deploy:advise", manifest)
            latencies = []
            deadline = time.monotonic() + 600
            stalls = 0
            while time.monotonic() < deadline:
                start = time.monotonic()
                try:
                    conn.request("GET", "/state")
                    conn.getresponse().read()
                except OSError:  # no answer within 10 s: counted as it is, then a new connection
                    stalls += 1
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=10)
                latencies.append((time.monotonic() - start) * 1000)
                if len(latencies) % 20 == 0 and any(r["json"] and r["json"].get("buildId") == "rt-big"
                                                    for r in cloud.requests(path=COMPLETED)):
                    break
            acked = any(a["messageId"] == sent["messageId"] for a in cloud.acks(since=0))
        finally:
            agent.stop()
            world.remove_containers([program_id])
            shutil.rmtree(PROGRAMS_DIR / program_id, ignore_errors=True)
            (PROGRAMS_DIR / "log_positions" / f"{program_id}.json").unlink(missing_ok=True)
    latencies.sort()
    stalls = sum(1 for v in latencies if v >= 10_000)
    return {"/state p50 during deployment (ms)": statistics.median(latencies),
            "/state p99 during deployment (ms)": latencies[max(0, int(0.99 * len(latencies)) - 1)],
            "/state max during deployment (ms)": latencies[-1],
            "/state requests during deployment": float(len(latencies)),
            "/state requests unanswered within 10 s": float(stalls),
            "deployment acknowledged (1 = yes)": 1.0 if acked else 0.0}


def main():
    runs = []
    for arg in sys.argv[1:]:
        label, _, binary = arg.partition("=")
        if not binary:
            sys.exit(__doc__)
        runs.append((label, os.path.abspath(binary)))
    if not runs:
        sys.exit(__doc__)
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    results = {label: {} for label, _ in runs}
    archive = big_bundle()
    print(f"bundle: {len(archive) / 1e6:.0f} MB", flush=True)
    with tempfile.TemporaryDirectory(prefix="runtime-figures-") as d:
        tmp = Path(d)
        for name, step in (("idle", idle), ("throughput", throughput),
                           ("state", lambda b, t: state_latency(b, t, archive))):
            for label, binary in runs:
                figures = step(binary, tmp / f"{name}-{label}")
                results[label].update(figures)
                print(f"  {label:>8} {name}: " + ", ".join(f"{k} {v:.2f}" for k, v in figures.items()), flush=True)
    keys = list(next(iter(results.values())).keys())
    width = max(len(k) for k in keys)
    print()
    print(f"{'figure':<{width}}  " + "  ".join(f"{label:>12}" for label, _ in runs))
    for k in keys:
        print(f"{k:<{width}}  " + "  ".join(f"{results[label].get(k, float('nan')):12.2f}" for label, _ in runs))


if __name__ == "__main__":
    main()
