"""Bundle benchmarks, two agent binaries side by side in one run (prints, never fails).

    bundle_bench.py --agent NEW [--baseline OLD] [--archive BIG.zip] [--entries 2000,20000]
                    [--baseline-cap 300]

1. Peak resident memory of a fresh agent (VmHWM) across one deployment of the ~200 MB bundle
   ARCHIVE, next to its resident memory when idle just before.
2. Extraction time of bundles of N small entries whose central directory lists them in the
   reverse of their data order: from the agent's "Bundle downloaded successfully" line to its
   "File extraction complete" line. A baseline run longer than --baseline-cap seconds is
   stopped and printed as "> cap".
Real agent, real Docker Engine and registry, the cloud double; needs root.
"""
import argparse
import io
import os
import shutil
import struct
import sys
import tempfile
import time
import uuid
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "cloud"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "world"))

import world  # noqa: E402
from agent_process import Agent, write_config  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402

PROGRAMS_DIR = Path("/opt/corvane/programs")


def reverse_directory_zip(n):
    """n deflated entries; the central directory lists them last to first."""
    local, central, offset = [], [], 0
    for i in range(n):
        name = f"f{i:06d}.txt".encode()
        data = f"entry {i}\n".encode() * 4
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        payload = c.compress(data) + c.flush()
        crc = zlib.crc32(data) & 0xFFFFFFFF
        hdr = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x800, 8, 0, 0x21, crc, len(payload), len(data), len(name), 0)
        local.append(hdr + name + payload)
        central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0x800, 8, 0, 0x21, crc,
                                   len(payload), len(data), len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name)
        offset += len(hdr) + len(name) + len(payload)
    cd = b"".join(reversed(central))
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(cd), offset, 0)
    return b"".join(local) + cd + eocd


def manifest(program_id, url, build_id):
    user, password = world.registry_credentials()
    return {"deviceName": "Bench Device", "buildId": build_id,
            "registry": {"host": world.registry_address() + "/", "username": user, "password": password},
            "program": {"id": program_id, "name": "Bench", "bundleUrl": url, "imageName": "corvane/runner:latest"},
            "accessibility": {"isVisibleOnDeviceAppScreen": True}}


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return -1


class Run:
    """One fresh agent of the given binary with its own cloud double."""

    def __init__(self, binary, tmp, name):
        self.dir = tmp / name
        self.cloud = CloudDouble().start(self.dir / "cloud")
        workdir = self.dir / "agent"
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Bench\n")
        env = {**self.cloud.agent_env(), "LOG_FILTER_LEVEL": "info"}
        self.agent = Agent(workdir, env=env, command=[binary, "start"]).start()
        self.agent.wait_for(r"^Websocket connection created successfully$", timeout=60)
        self.program_ids = []

    def push(self, archive, name):
        pid = f"bench-{name}-{uuid.uuid4().hex[:8]}"
        self.program_ids.append(pid)
        url = self.cloud.upload_bundle(f"{pid}.zip", archive)
        self.cloud.push("deploy:advise", manifest(pid, url, f"build-{pid}"))
        return pid

    def close(self):
        self.agent.stop()
        self.cloud.stop()
        world.remove_containers(self.program_ids)
        for pid in self.program_ids:
            shutil.rmtree(PROGRAMS_DIR / pid, ignore_errors=True)
            (PROGRAMS_DIR / "log_positions" / f"{pid}.json").unlink(missing_ok=True)


def wait_line(agent, pattern, timeout):
    try:
        agent.wait_for(pattern, timeout=timeout)
        return True
    except Exception:
        return False


def peak_memory(binary, archive, tmp, label):
    run = Run(binary, tmp, f"mem-{label}")
    try:
        time.sleep(1)
        idle = status_kib(run.agent.proc.pid, "VmRSS")
        run.push(archive, "big")
        ok = wait_line(run.agent, r"^File extraction complete$", 600)
        peak = status_kib(run.agent.proc.pid, "VmHWM")
        print(f"  {label:8s}: peak {peak / 1024:6.0f} MiB, idle resident {idle / 1024:5.0f} MiB, "
              f"peak - idle {(peak - idle) / 1024:6.0f} MiB{'' if ok else ' (extraction did not complete)'}",
              flush=True)
    finally:
        run.close()


def extraction_time(binary, archive, tmp, label, cap):
    run = Run(binary, tmp, f"ext-{label}-{uuid.uuid4().hex[:4]}")
    try:
        run.push(archive, "many")
        if not wait_line(run.agent, r"^Bundle downloaded successfully$", 120):
            return "download did not complete"
        t0 = time.monotonic()
        if not wait_line(run.agent, r"^File extraction complete$", cap):
            return f"> {cap:.0f} s (stopped)"
        return f"{time.monotonic() - t0:8.2f} s"
    finally:
        run.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--archive", help="the ~200 MB bundle for the memory figure (skipped without it)")
    parser.add_argument("--entries", default="2000,20000")
    parser.add_argument("--baseline-cap", type=float, default=300)
    args = parser.parse_args()
    binaries = [("new", os.path.abspath(args.agent))]
    if args.baseline:
        binaries.append(("baseline", os.path.abspath(args.baseline)))

    world.ensure_test_image()
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="bundle-bench-"))
    try:
        if args.archive:
            size_mb = Path(args.archive).stat().st_size / 1e6
            print(f"== peak resident memory across one {size_mb:.0f} MB bundle deployment (fresh agent)", flush=True)
            archive = Path(args.archive).read_bytes()
            for label, binary in binaries:
                peak_memory(binary, archive, tmp, label)
            del archive
        for n in (int(x) for x in args.entries.split(",")):
            archive = reverse_directory_zip(n)
            print(f"== extraction of {n} entries in reverse central-directory order "
                  f"({len(archive) / 1e6:.1f} MB archive)", flush=True)
            for label, binary in binaries:
                cap = args.baseline_cap if label == "baseline" else 600
                print(f"  {label:8s}: {extraction_time(binary, archive, tmp, label, cap)}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
