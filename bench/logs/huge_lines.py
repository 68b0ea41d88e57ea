"""Peak memory of the agent while one program prints lines of 1 MiB flat out. Prints figures
only; nothing passes or fails on a number.

    bench/logs/huge_lines.py AGENT_BINARY [BASELINE_BINARY]     # PRINT_SECONDS (30), ONLY (a case name)

Cases: letters or control characters (which JSON escaping makes six times longer), from a
plain container (the engine hands a long line on in 16 KiB pieces) or a terminal container
(the agent joins the pieces up to its 1 MiB item limit). For each case and binary: the
agent's resident memory with the program's channel open and the program waiting, then the
peak (VmHWM, reset through /proc/PID/clear_refs) while the program prints for PRINT_SECONDS; the
figure is the peak over the resting memory. The cloud double here takes channel messages
up to 64 MiB, so an agent that sends larger messages than a channel takes is measured with
its batches delivered; the largest message seen is printed beside.

Needs root (Docker Engine, /proc/PID/clear_refs, /opt/corvane/programs) and the test world.
"""
import os
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from log_bench import AgentRun, cleanup, world, CloudDouble  # noqa: E402

SECONDS = float(os.environ.get("PRINT_SECONDS", "30"))
CASES = {
    "letters, plain": ("x", False),
    "control characters, plain": ("\\001", False),
    "letters, terminal": ("x", True),
    "control characters, terminal": ("\\001", True),
}


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key}")


def measure(binary, tmp, fill, tty):
    pid = f"bench-huge-{uuid.uuid4().hex[:8]}"
    channel = f"program-log-channel-{pid}"
    script = (f"head -c 1048575 /dev/zero | tr '\\0' '{fill}' > /tmp/line; echo >> /tmp/line; echo ready; "
              "while [ ! -e /tmp/go ]; do sleep 0.1; done; while true; do cat /tmp/line; done")
    double = CloudDouble(extra_args=("--max-records", "40", "--channel-max-message", str(64 * 1024 * 1024)))
    with double.start(tmp) as cloud:
        cloud.set_programs([{"id": pid, "name": "huge", "hardRealtime": False}])
        cloud.set_grants([cloud.program_grant(pid)])
        world.docker("run", "-d", "--name", pid, *(["-t"] if tty else []), world.runner_image(), "sh", "-c", script)
        agent = AgentRun(binary, cloud)
        try:
            cloud.wait_for(lambda: any(m["body"].startswith("ready") for m in cloud.channel_messages(channel)),
                           timeout=60, message="the program's first line")
            time.sleep(3)
            rest = status_kib(agent.proc.pid, "VmRSS")
            Path(f"/proc/{agent.proc.pid}/clear_refs").write_text("5")  # VmHWM := VmRSS
            c0 = agent.cpu_seconds()
            world.docker("exec", pid, "touch", "/tmp/go")
            time.sleep(SECONDS)
            peak = status_kib(agent.proc.pid, "VmHWM")
            now = status_kib(agent.proc.pid, "VmRSS")
            cpu = agent.cpu_seconds() - c0
            frames = cloud.channel_frames(channel)
            largest = max((len(f["text"] or "") for f in frames), default=0)
            closed = [c for c in cloud.channel_connections(channel) if c.get("closed_at")]
            alive = agent.proc.poll() is None
        finally:
            agent.stop()
            cleanup([pid])
    return {"rest": rest, "peak": peak, "now": now, "cpu": cpu, "largest": largest, "closed": len(closed),
            "alive": alive}


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binaries = [os.path.abspath(b) for b in sys.argv[1:]]
    labels = ["this build", "baseline"][: len(binaries)]
    only = os.environ.get("ONLY")
    world.ensure_test_image()
    print(f"one program printing 1 MiB lines flat out for {SECONDS:.0f} s; memory in MiB")
    print(f"{'case':30} {'binary':10} {'resting':>8} {'peak':>8} {'peak-rest':>10} {'after':>8}"
          f" {'CPU s':>6} {'largest msg':>12} {'closed':>6}")
    with tempfile.TemporaryDirectory(prefix="huge-lines-bench-") as d:
        for name, (fill, tty) in CASES.items():
            if only and only != name:
                continue
            for n, (binary, label) in enumerate(zip(binaries, labels)):
                r = measure(binary, Path(d) / f"{len(name)}-{n}-{uuid.uuid4().hex[:4]}", fill, tty)
                print(f"{name:30} {label:10} {r['rest'] / 1024:8.1f} {r['peak'] / 1024:8.1f}"
                      f" {(r['peak'] - r['rest']) / 1024:10.1f} {r['now'] / 1024:8.1f} {r['cpu']:6.1f}"
                      f" {r['largest']:12d} {r['closed']:6d}{'' if r['alive'] else '  (agent died)'}", flush=True)


if __name__ == "__main__":
    main()
