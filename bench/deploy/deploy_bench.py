"""Deployment benchmarks with the real agent, the real Docker Engine, the test registry and
the cloud double (all on this machine).

    deploy_bench.py --agent BIN --archive BIG.zip [--runs 10]

1. Agent-side deployment time: the same program is deployed RUNS times (after one warm-up
   deployment). For each, the time from pushing "deploy:advise" to the cloud receiving the
   completed status, minus the specified waits (3 s after the start, 10 s before removing
   the old container) and minus the image pull, timed by a recording proxy in front of the
   Docker Engine's socket. Median, min and max are printed.
2. Peak resident memory of a fresh agent process (VmHWM) across one deployment of the
   200 MB bundle ARCHIVE, next to its peak before that deployment.
"""
import argparse
import asyncio
import io
import os
import statistics
import sys
import tempfile
import threading
import time
import uuid
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "cloud"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "world"))

import world  # noqa: E402
from agent_process import Agent, write_config  # noqa: E402
from cloud_client import CloudDouble  # noqa: E402

PROGRAMS_DIR = Path("/opt/corvane/programs")
COMPLETED = "/agent/authenticated/builds/set-status/completed"


class DockerProxy:
    """A Unix-socket proxy to the engine that times every request (one per connection)."""

    def __init__(self, upstream, path):
        self.upstream, self.path = upstream, path
        self.records = []  # {"line", "start", "end"}
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        if not self._ready.wait(10):
            raise RuntimeError("docker proxy did not start")

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(asyncio.start_unix_server(self._handle, path=self.path))
        self._ready.set()
        self._loop.run_forever()

    async def _handle(self, reader, writer):
        rec = {"line": "", "start": None, "end": None}
        with self._lock:
            self.records.append(rec)
        try:
            up_reader, up_writer = await asyncio.open_unix_connection(self.upstream)
        except OSError:
            writer.close()
            return

        async def pump(src, dst, first):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    now = time.time()
                    if first:
                        if rec["start"] is None:
                            rec["start"] = now
                            rec["line"] = data.split(b"\r\n", 1)[0].decode("latin-1")
                    else:
                        rec["end"] = now
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    dst.write_eof()
                except (OSError, RuntimeError):
                    pass

        await asyncio.gather(pump(reader, up_writer, True), pump(up_reader, writer, False))
        writer.close()
        up_writer.close()

    def since(self, t):
        with self._lock:
            return [r for r in self.records if r["start"] is not None and r["start"] >= t]


def bundle():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("init.py", "exec sleep 3600\n")
        z.writestr("data.txt", "x" * 100_000)
    return buf.getvalue()


def manifest(program_id, url, build_id):
    user, password = world.registry_credentials()
    return {"deviceName": "Bench Device", "buildId": build_id,
            "registry": {"host": world.registry_address() + "/", "username": user, "password": password},
            "program": {"id": program_id, "name": "Bench", "bundleUrl": url, "imageName": "corvane/runner:latest"},
            "accessibility": {"isVisibleOnDeviceAppScreen": True}}


def start_agent(cloud, workdir, proxy_path):
    write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Bench\n")
    env = {**cloud.agent_env(), "DOCKER_HOST": f"unix://{proxy_path}", "LOG_FILTER_LEVEL": "info"}
    agent = Agent(workdir, env=env).start()
    agent.wait_for(r"^Websocket connection created successfully$", timeout=60)
    return agent


def deploy(cloud, m, timeout=600):
    t0 = time.time()
    sent = cloud.push("deploy:advise", m)
    cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), timeout=timeout,
                   interval=0.02, message="deployment")
    done = [r for r in cloud.requests(path=COMPLETED) if r["json"] and r["json"].get("buildId") == m["buildId"]]
    if not done:
        raise RuntimeError(f"build {m['buildId']} did not complete")
    return t0, done[0]["time"]


def vm_hwm_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--archive", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    os.environ["CORVANE_AGENT_BIN"] = args.agent
    import agent_process
    agent_process.AGENT_BIN = args.agent

    world.ensure_test_image()
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="deploy-bench-"))
    proxy = DockerProxy(world.docker_socket(), str(tmp / "docker.sock"))
    program_id = f"bench-{uuid.uuid4().hex[:8]}"
    big_id = f"bench-big-{uuid.uuid4().hex[:8]}"
    try:
        # ---- 1. deployment time, median of RUNS
        with CloudDouble().start(tmp / "c1") as cloud:
            workdir = tmp / "agent1"
            agent = start_agent(cloud, workdir, proxy.path)
            try:
                url = cloud.upload_bundle("bench.zip", bundle())
                deploy(cloud, manifest(program_id, url, "warm-up"))
                rows = []
                for i in range(args.runs):
                    m = manifest(program_id, url, f"bench-{i}")
                    t0, t_done = deploy(cloud, m)
                    reqs = proxy.since(t0)
                    pulls = [r for r in reqs if r["line"].startswith("POST") and "/images/create" in r["line"]]
                    removed = any(r["line"].startswith("DELETE") and "/containers/" in r["line"] for r in reqs)
                    pull = sum((r["end"] or r["start"]) - r["start"] for r in pulls)
                    waits = 3.0 + (10.0 if removed else 0.0)
                    total = t_done - t0
                    rows.append((total - waits - pull, total, pull, removed))
                    print(f"  run {i + 1:2d}: total {total:6.3f} s, waits {waits:4.1f} s, pull {pull:6.3f} s"
                          f" -> agent-side {total - waits - pull:6.3f} s", flush=True)
            finally:
                agent.stop()
        side = [r[0] for r in rows]
        print(f"agent-side deployment time (excluding the 3 s and 10 s waits and the image pull), "
              f"{len(side)} runs: median {statistics.median(side) * 1000:.0f} ms "
              f"(min {min(side) * 1000:.0f} ms, max {max(side) * 1000:.0f} ms); "
              f"median pull {statistics.median(r[2] for r in rows) * 1000:.0f} ms", flush=True)

        # ---- 2. peak resident memory across a 200 MB bundle deployment (fresh agent)
        archive = Path(args.archive).read_bytes()
        with CloudDouble().start(tmp / "c2") as cloud:
            workdir = tmp / "agent2"
            agent = start_agent(cloud, workdir, proxy.path)
            try:
                url = cloud.upload_bundle("big.zip", archive)
                del archive
                time.sleep(1)
                before = vm_hwm_kib(agent.proc.pid)
                rss_before = int([l for l in Path(f"/proc/{agent.proc.pid}/status").read_text().splitlines()
                                  if l.startswith("VmRSS:")][0].split()[1])
                t0, t_done = deploy(cloud, manifest(big_id, url, "bench-big"))
                after = vm_hwm_kib(agent.proc.pid)
            finally:
                agent.stop()
        size_mb = Path(args.archive).stat().st_size / 1e6
        print(f"peak resident memory of the agent across a {size_mb:.0f} MB bundle deployment: "
              f"{after / 1024:.0f} MiB (before the deployment: peak {before / 1024:.0f} MiB, "
              f"resident {rss_before / 1024:.0f} MiB); deployment took {t_done - t0:.1f} s", flush=True)
    finally:
        world.remove_containers([program_id, big_id])
        import shutil
        for pid in (program_id, big_id):
            shutil.rmtree(PROGRAMS_DIR / pid, ignore_errors=True)
            (PROGRAMS_DIR / "log_positions" / f"{pid}.json").unlink(missing_ok=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
