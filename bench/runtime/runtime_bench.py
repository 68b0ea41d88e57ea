#!/usr/bin/python3
"""Runtime figures of one or two agent binaries, measured in one run and printed as a table.
Prints figures only; nothing here passes or fails on a number.

    bench/runtime/runtime_bench.py --binary NEW [--baseline OLD] [--also LABEL=PATH ...]
                                   [--label new] [--baseline-label baseline] [--only idle,logs,state]
                                   [--idle-seconds 60] [--programs 20] [--commands 100]
                                   [--throughput-seconds 30] [--bundle-mb 200] [--rounds 1]

Figures (each measured for every binary, the binaries back to back, their order swapped on
each round so a trend on the machine does not favour one of them):
  idle      online with PROGRAMS idle programs whose log channels are open: agent CPU (% of
            one core), wake-ups/s (voluntary + involuntary context switches summed over the
            agent's threads, from /proc/PID/task/*/status), resident memory; then the command
            round trip push -> acknowledgement of "request:program-overview" in that state
            (median, p90, max; includes the admin call and the double's 2 ms polling).
  logs      one program printing as fast as it can: agent CPU per 1 000 shipped lines, lines/s;
            first the agent's CPU over QUIET_SECONDS while the same program is online and
            silent, so the figure is also given net of that background work.
  state     GET http://127.0.0.1/state every ~10 ms while a ~BUNDLE_MB bundle is extracted
            (from the agent's "Bundle downloaded successfully" line to its "File extraction
            complete" line): p50, p99 and max latency, and how many requests failed.

The agent's web server takes port 80, which other agents on the machine may hold. So the
script runs itself inside a private network namespace (unshare --net, loopback up): the cloud
double, the agent and port 80 are then this run's own. The Docker Engine is reached through
its Unix socket, and it pulls from the registry in its own namespace. --no-netns skips that.
Needs root, the Docker Engine and the test world (tests/world).
"""
import argparse
import gzip
import http.client
import json
import os
import re
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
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
from log_bench import AgentRun, cleanup, cpu_prefix, shipped  # noqa: E402

PROGRAMS_DIR = Path("/opt/corvane/programs")
NETNS_MARK = "CORVANE_RUNTIME_BENCH_NETNS"
STATE_TIMEOUT = 60  # seconds one /state request may take before it counts as failed


# ---------------------------------------------------------------- process counters

def wakeups(pid, kinds=("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
    """Context switches (voluntary + involuntary) summed over the process's live threads."""
    total = 0
    for status in Path(f"/proc/{pid}/task").glob("*/status"):
        try:
            text = status.read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        for line in text.splitlines():
            if line.startswith(kinds):
                total += int(line.split()[1])
    return total


def voluntary_wakeups(pid):
    """The voluntary part alone: the agent's own waits ending. Preemptions (the involuntary
    part) grow with the machine's load."""
    return wakeups(pid, ("voluntary_ctxt_switches:",))


def rss_split_kib(pid):
    """Resident memory split into anonymous (heap, stacks, ...) and file-backed (code, data of
    the binary and its libraries) parts, in KiB."""
    status = Path(f"/proc/{pid}/status").read_text()
    field = lambda name: int(re.search(rf"{name}:\s+(\d+)", status).group(1))  # noqa: E731
    return field("RssAnon"), field("RssFile") + field("RssShmem")


def save_smaps(pid, binary, folder):
    """Keeps the agent's smaps and its where-is-it breakdown (bench/runtime/smaps_breakdown.py)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    stem = folder / f"{Path(binary).name}-{uuid.uuid4().hex[:6]}"
    stem.with_suffix(".smaps").write_text(Path(f"/proc/{pid}/smaps").read_text())
    with open(stem.with_suffix(".txt"), "w") as out:
        subprocess.run([sys.executable, str(REPO / "bench" / "runtime" / "smaps_breakdown.py"), str(pid), "--malloc"],
                       stdout=out, stderr=subprocess.STDOUT, timeout=120, check=False)
    print(f"smaps of {binary}: {stem}.txt", flush=True)


def threads(pid):
    return len(list(Path(f"/proc/{pid}/task").iterdir()))


def agent_prefix(args):
    """What every agent runs under: pinned to --cpus CPUs, and, as on a device, with a kernel
    configuration at /boot/config-RELEASE (this machine has none), in a mount namespace of its
    own with a tmpfs on /boot."""
    prefix = cpu_prefix(args.cpus)
    if args.kernel_config:
        script = ("mount -t tmpfs -o mode=755 none /boot && "
                  f'cp {shlex.quote(args.kernel_config)} "/boot/config-$(uname -r)" && exec "$0" "$@"')
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, *prefix]
    return prefix


def kernel_config_fixture(choice, tmp):
    """The kernel configuration the agents find: `none`, a file, or by default this machine's
    running kernel's (/proc/config.gz), about 100 KB."""
    if choice == "none":
        return None
    if choice:
        return os.path.abspath(choice)
    source = Path("/proc/config.gz")
    if not source.exists():
        return None
    target = tmp / "kernel-config"
    target.write_bytes(gzip.decompress(source.read_bytes()))
    return str(target)


def engine_container_list_kb():
    """Size of the Docker Engine's list of all containers, which the agent's program-state
    report reads and parses every 5 s: on a shared engine other people's containers (labels
    carry icons) weigh on the agent's figures."""
    conn = http.client.HTTPConnection("localhost", timeout=30)
    conn.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.sock.settimeout(30)
    try:
        conn.sock.connect("/var/run/docker.sock")
        conn.request("GET", "/containers/json?all=1")
        return len(conn.getresponse().read()) / 1024
    except OSError:
        return float("nan")
    finally:
        conn.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


# ---------------------------------------------------------------- idle + round trip

def idle_and_round_trip(binary, tmp, args, ids):
    """The idle figures and the command round trip of one binary, the programs already running."""
    with CloudDouble().start(tmp / f"idle-{uuid.uuid4().hex[:6]}") as cloud:
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        if args.system_roots:
            trust_system_roots(cloud, tmp)
        agent = AgentRun(binary, cloud, prefix=agent_prefix(args))
        try:
            agent.wait_for(r" Websocket connection created successfully$", 60)
            # Every program's channel has carried its first line: the channels are open.
            cloud.wait_for(lambda: all(shipped(cloud, f"program-log-channel-{i}") >= 1 for i in ids),
                           timeout=180, interval=0.5)
            time.sleep(args.settle_seconds)
            pid = agent.proc.pid
            c0, w0, t0 = agent.cpu_seconds(), wakeups(pid), time.monotonic()
            k0, m0, v0 = agent.children_cpu_seconds(), cloud.mark(), voluntary_wakeups(pid)
            time.sleep(args.idle_seconds)
            c1, w1, t1 = agent.cpu_seconds(), wakeups(pid), time.monotonic()
            v1 = voluntary_wakeups(pid)
            k1 = agent.children_cpu_seconds()
            auths = len(cloud.requests(path="/agent/authenticate", since=m0))
            rss, hwm = agent.memory_kib()
            anon, file_backed = rss_split_kib(pid)
            n_threads = threads(pid)
            if args.smaps_dir:
                save_smaps(pid, binary, args.smaps_dir)

            latencies = []
            for _ in range(args.commands):
                start = time.monotonic()
                mid = cloud.push("request:program-overview")["messageId"]
                cloud.wait_for(lambda: any(a["messageId"] == mid for a in cloud.acks(since=0)),
                               timeout=10, interval=0.002)
                latencies.append((time.monotonic() - start) * 1000)
        finally:
            agent.stop()
    latencies.sort()
    return {
        "idle_cpu_pct": 100 * (c1 - c0) / (t1 - t0),
        "idle_children_cpu_pct": 100 * (k1 - k0) / (t1 - t0),
        "wakeups_per_s": (w1 - w0) / (t1 - t0),
        "voluntary_wakeups_per_s": (v1 - v0) / (t1 - t0),
        "auth_per_min": 60 * auths / (t1 - t0),
        "idle_rss_mib": rss / 1024,
        "idle_hwm_mib": hwm / 1024,
        "idle_rss_anon_mib": anon / 1024,
        "idle_rss_file_mib": file_backed / 1024,
        "threads": n_threads,
        "rtt_median_ms": statistics.median(latencies) if latencies else float("nan"),
        "rtt_p90_ms": percentile(latencies, 90),
        "rtt_max_ms": latencies[-1] if latencies else float("nan"),
    }


def idle_instructions(binary, tmp, args, ids):
    """Instructions the agent executes in the idle state over IDLE_SECONDS, counted by callgrind:
    a figure that does not move with the machine's load as CPU time does. Under valgrind the
    agent runs some 50 times slower and its threads one at a time, so this is a run of its own,
    not the run of the CPU figures. The counters are zeroed when the channels are open and
    dumped at the end of the stretch (callgrind_control); --callgrind-dir keeps each dump and
    its inclusive profile."""
    folder = Path(args.callgrind_dir) if args.callgrind_dir else tmp / "callgrind"
    folder.mkdir(parents=True, exist_ok=True)
    stem = folder / f"{Path(binary).name}-{uuid.uuid4().hex[:6]}"
    valgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={stem}.out", "--dump-instr=no"]
    with CloudDouble().start(tmp / f"instr-{uuid.uuid4().hex[:6]}") as cloud:
        cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
        cloud.set_grants([cloud.program_grant(i) for i in ids])
        agent = AgentRun(binary, cloud, prefix=[*agent_prefix(args), *valgrind])
        try:
            agent.wait_for(r" Websocket connection created successfully$", 300)
            cloud.wait_for(lambda: all(shipped(cloud, f"program-log-channel-{i}") >= 1 for i in ids),
                           timeout=600, interval=1)
            time.sleep(args.settle_seconds * 2)
            pid = str(agent.proc.pid)
            control = lambda *a: subprocess.run(["callgrind_control", *a, pid], capture_output=True,  # noqa: E731
                                                text=True, timeout=120, check=True)
            control("--zero")
            m0, t0, list0 = cloud.mark(), time.monotonic(), engine_container_list_kb()
            time.sleep(args.idle_seconds)
            control("--dump=idle")
            t1, list1 = time.monotonic(), engine_container_list_kb()
            auths = len(cloud.requests(path="/agent/authenticate", since=m0))
        finally:
            agent.stop()
    # The dump asked for at the end of the stretch (the one at the agent's exit never comes:
    # it is killed).
    dumps = sorted(folder.glob(f"{stem.name}.out*"), key=lambda p: p.stat().st_mtime)
    if not dumps:
        raise RuntimeError(f"callgrind left no dump in {folder}")
    dump = dumps[-1]
    text = dump.read_text(errors="replace")
    total = int(re.search(r"(?m)^(?:summary|totals):\s+(\d+)", text).group(1))
    # The inclusive profile, for the part spent on the engine's container list.
    profile = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100", str(dump)],
                             capture_output=True, text=True, timeout=300, check=False).stdout
    listing = re.search(r"(?m)^\s*([\d,]+) \(.*decode_container_list", profile)
    listing = int(listing.group(1).replace(",", "")) if listing else 0
    if args.callgrind_dir:
        Path(f"{stem}.txt").write_text(profile)
        print(f"callgrind profile of {binary}: {stem}.txt", flush=True)
    minutes = (t1 - t0) / 60
    return {
        "instr_per_min": total / minutes,
        "instr_per_auth": total / max(auths, 1),
        "instr_list_per_min": listing / minutes,
        "instr_rest_per_min": (total - listing) / minutes,
        "instr_auth_per_min": auths / minutes,
        "engine_list_kb": max(list0, list1),
    }


SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")


def trust_system_roots(cloud, tmp):
    """The agent trusts the system's roots and the double's CA, as a device trusts the system's
    roots: SSL_CERT_FILE names a bundle of both instead of the double's CA alone."""
    bundle = tmp / f"roots-{uuid.uuid4().hex[:6]}.pem"
    bundle.write_text(SYSTEM_BUNDLE.read_text() + "\n" + Path(cloud.ca_file).read_text())
    env = cloud.agent_env()
    cloud.agent_env = lambda: {**env, "SSL_CERT_FILE": str(bundle)}


def start_idle_programs(n):
    ids = [f"bench-idle-{uuid.uuid4().hex[:8]}" for _ in range(n)]
    for i in ids:
        world.docker("run", "-d", "--name", i, world.runner_image(), "sh", "-c", "echo started; sleep 100000")
    return ids


# ---------------------------------------------------------------- log shipping at full speed

def full_speed(binary, tmp, args):
    pid = f"bench-fast-{uuid.uuid4().hex[:8]}"
    channel = f"program-log-channel-{pid}"
    quiet = args.quiet_seconds
    with CloudDouble().start(tmp / f"fast-{uuid.uuid4().hex[:6]}") as cloud:
        cloud.set_programs([{"id": pid, "name": "fast", "hardRealtime": False}])
        cloud.set_grants([cloud.program_grant(pid)])
        # One line, a quiet spell (the agent's CPU with this program online but silent: its
        # background work), then lines as fast as the shell can print them.
        world.docker("run", "-d", "--name", pid, world.runner_image(), "sh", "-c",
                     f"echo ready; sleep {quiet + 10:.0f}; i=0; while true; do i=$((i+1)); echo \"line $i\"; done")
        agent = AgentRun(binary, cloud, prefix=agent_prefix(args))
        try:
            cloud.wait_for(lambda: shipped(cloud, channel) >= 1, timeout=90, interval=0.5)
            time.sleep(2)
            q0, qt0 = agent.cpu_seconds(), time.monotonic()
            time.sleep(quiet)
            q1, qt1 = agent.cpu_seconds(), time.monotonic()
            cloud.wait_for(lambda: shipped(cloud, channel) >= 200, timeout=90, interval=0.5)
            n0, c0, t0, w0 = shipped(cloud, channel), agent.cpu_seconds(), time.monotonic(), time.time()
            time.sleep(args.throughput_seconds)
            n1, c1, t1, w1 = shipped(cloud, channel), agent.cpu_seconds(), time.monotonic(), time.time()
            arrivals = [f["time"] for f in cloud.channel_frames(channel=channel)]
        finally:
            agent.stop()
            cleanup([pid])
    lines = n1 - n0
    quiet_rate = (q1 - q0) / (qt1 - qt0)
    return {
        "lines_per_s_cycles": rate_over_whole_cycles(arrivals, w0, w1),
        "cpu_per_1000_lines_ms": 1000 * (c1 - c0) / max(lines, 1) * 1000,
        "cpu_per_1000_lines_net_ms": 1000 * max(0.0, (c1 - c0) - quiet_rate * (t1 - t0)) / max(lines, 1) * 1000,
        "lines_per_s": lines / (t1 - t0),
        "logs_cpu_pct": 100 * (c1 - c0) / (t1 - t0),
        "quiet_cpu_pct": 100 * quiet_rate,
    }


def rate_over_whole_cycles(arrivals, w0, w1, gap=0.25):
    """Lines/s over the whole shipping cycles (a batch, then the pause) that began in [w0, w1]:
    from the first batch's arrival to the last one's, the lines of the batches in between.
    Counting lines in a fixed window is off by up to a batch (100 lines) at its two ends."""
    starts = []  # (arrival of a batch's first line, index of that line)
    for i, t in enumerate(arrivals):
        if i == 0 or t - arrivals[i - 1] > gap:
            starts.append((t, i))
    inside = [(t, i) for t, i in starts if w0 <= t <= w1]
    if len(inside) < 2:
        return float("nan")
    (first_t, first_i), (last_t, last_i) = inside[0], inside[-1]
    return (last_i - first_i) / (last_t - first_t)


# ---------------------------------------------------------------- /state during extraction

def make_bundle(path, megabytes):
    """Random (incompressible) 4 MiB blobs for ~90 % of the size, plus log-like text, deflated."""
    line = b"".join(b"%08d sensor=%d value=%d.%03d status=ok\n" % (n, n % 17, n % 997, n % 1000)
                    for n in range(200000))  # ~10 MB, compresses well
    blobs = max(1, int(megabytes * 0.9 * 1e6) // (4 << 20))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(blobs):
            z.writestr(f"blob-{i:03d}.bin", os.urandom(4 << 20))
        text = max(1, int(megabytes * 0.1 * 1e6) // len(line) + 1)
        for i in range(text):
            z.writestr(f"log-{i:02d}.txt", line)
        z.writestr("init.py", "exec sleep 3600\n")
    return os.path.getsize(path), blobs * (4 << 20) + text * len(line)


def manifest(program_id, url):
    user, password = world.registry_credentials()
    return {"deviceName": "Bench Device", "buildId": f"build-{program_id}",
            "registry": {"host": world.registry_address() + "/", "username": user, "password": password},
            "program": {"id": program_id, "name": "Bench", "bundleUrl": url, "imageName": "corvane/runner:latest"},
            "accessibility": {"isVisibleOnDeviceAppScreen": True}}


class StatePoller(threading.Thread):
    """GET /state on 127.0.0.1:80 every `period` seconds over one kept-alive connection
    (a new one after a failure); records (monotonic start, latency s or None)."""

    def __init__(self, period):
        super().__init__(daemon=True)
        self.period = period
        self.samples = []
        self.stopping = threading.Event()
        self.conn = None
        self.pending_since = None  # start of the request in flight

    def finish(self, timeout):
        """Stops polling; a request still unanswered after `timeout` s is recorded as pending."""
        self.stopping.set()
        self.join(timeout)
        since = self.pending_since
        if self.is_alive() and since is not None:
            self.samples.append((since, time.monotonic() - since, "still unanswered"))

    def get(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=STATE_TIMEOUT)
        self.conn.request("GET", "/state")
        resp = self.conn.getresponse()
        body = resp.read()
        if resp.status != 200 or b"state" not in body:
            raise RuntimeError(f"answer {resp.status}")

    def one(self):
        """(start, seconds taken, error text or None); a failed request counts with its time too."""
        start = self.pending_since = time.monotonic()
        for attempt in (1, 2):  # a kept-alive connection the server closed meanwhile: once more, anew
            reused = self.conn is not None
            try:
                self.get()
                return start, time.monotonic() - start, None
            except Exception as e:
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
                if not reused or attempt == 2 or isinstance(e, TimeoutError):
                    return start, time.monotonic() - start, f"{type(e).__name__}: {e}"

    def run(self):
        next_at = time.monotonic()
        while not self.stopping.is_set():
            sample = self.one()
            self.pending_since = None
            self.samples.append(sample)
            next_at += self.period
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()


def port_80_is_ours(pid):
    """True when the process listening on port 80 is `pid` (or one of its threads)."""
    out = subprocess.run(["ss", "-Hltnp", "sport = :80"], capture_output=True, text=True).stdout
    return f"pid={pid}," in out


def state_during_extraction(binary, tmp, args, archive):
    pid_name = f"bench-state-{uuid.uuid4().hex[:8]}"
    with CloudDouble().start(tmp / f"state-{uuid.uuid4().hex[:6]}") as cloud:
        agent = AgentRun(binary, cloud, prefix=agent_prefix(args))
        poller = StatePoller(args.state_period_ms / 1000)
        try:
            agent.wait_for(r" Websocket connection created successfully$", 60)
            deadline = time.monotonic() + 20
            while not port_80_is_ours(agent.proc.pid):
                if time.monotonic() > deadline:
                    return {"state_note": "port 80 is held by another process"}
                time.sleep(0.1)
            url = cloud.upload_bundle(f"{pid_name}.zip", archive)
            poller.start()
            time.sleep(1)  # a few quiet samples first
            pushed = time.monotonic()
            cloud.push("deploy:advise", manifest(pid_name, url))
            downloaded = agent.wait_for(r" Bundle downloaded successfully$", 300)
            extracted = agent.wait_for(r" File extraction complete$", 600)
            poller.finish(STATE_TIMEOUT + 5)  # the request in flight during a stall is the figure
        finally:
            poller.stopping.set()
            agent.stop()
            world.remove_containers([pid_name])
            shutil.rmtree(PROGRAMS_DIR / pid_name, ignore_errors=True)
            (PROGRAMS_DIR / "log_positions" / f"{pid_name}.json").unlink(missing_ok=True)
    figures = {"extract_s": extracted - downloaded}
    figures.update(window_figures(poller.samples, downloaded, extracted, "state"))
    figures.update(window_figures(poller.samples, pushed, extracted, "deploy_state"))
    slowest = max((sample for sample in poller.samples if sample[0] <= extracted), key=lambda x: x[1], default=None)
    if slowest is not None:  # where the longest stall sat: its start after the push, its end
        figures["slowest_state_from_push_s"] = slowest[0] - pushed  # against the download line
        figures["slowest_state_end_after_download_s"] = slowest[0] + slowest[1] - downloaded
    return figures


def window_figures(samples, begin, end, prefix):
    """Latency figures of every request that was pending at some moment of [begin, end]; a
    failed request counts with the time it took."""
    window = [(start, took, err) for start, took, err in samples if start <= end and start + took >= begin]
    took = sorted(1000 * t for _, t, _ in window)
    errors = sorted({err for _, _, err in window if err})
    return {
        f"{prefix}_requests": len(window),
        f"{prefix}_failed": sum(1 for _, _, err in window if err),
        f"{prefix}_p50_ms": percentile(took, 50),
        f"{prefix}_p99_ms": percentile(took, 99),
        f"{prefix}_max_ms": took[-1] if took else float("nan"),
        **({f"{prefix}_errors": "; ".join(errors)[:300]} if errors else {}),
    }


# ---------------------------------------------------------------- table

ROWS = [
    ("idle_cpu_pct", "idle CPU, online, {programs} idle programs, channels open", "{:.2f} %"),
    ("idle_children_cpu_pct", "  besides: its child processes (the uname runs)", "{:.2f} %"),
    ("wakeups_per_s", "wake-ups/s in that state (context switches)", "{:.0f}"),
    ("voluntary_wakeups_per_s", "  of which voluntary (not preempted)", "{:.0f}"),
    ("auth_per_min", "  authentications per minute in that state", "{:.1f}"),
    ("instr_per_min", "instructions per minute in that state (callgrind)", "{:,.0f}"),
    ("instr_per_auth", "  per authentication cycle", "{:,.0f}"),
    ("instr_list_per_min", "  of which the engine's container list (decode)", "{:,.0f}"),
    ("instr_rest_per_min", "  all but that, per minute", "{:,.0f}"),
    ("instr_auth_per_min", "  authentications per minute under callgrind", "{:.1f}"),
    ("engine_list_kb", "  the engine's container list then (parsed every 5 s)", "{:.0f} KiB"),
    ("idle_rss_mib", "idle resident memory in that state", "{:.1f} MiB"),
    ("idle_rss_anon_mib", "  of which anonymous (heap, stacks)", "{:.1f} MiB"),
    ("idle_rss_file_mib", "  of which file-backed (code, libraries)", "{:.1f} MiB"),
    ("threads", "threads in that state", "{:.0f}"),
    ("cpu_per_1000_lines_ms", "CPU per 1 000 shipped lines, one program at full speed", "{:.0f} ms"),
    ("cpu_per_1000_lines_net_ms", "  of which above the agent's CPU while that program is silent", "{:.0f} ms"),
    ("quiet_cpu_pct", "  (agent CPU with that program online and silent)", "{:.2f} %"),
    ("lines_per_s", "lines/s of that program (cap 200)", "{:.1f}"),
    ("lines_per_s_cycles", "  the same over whole shipping cycles (batch + pause)", "{:.1f}"),
    ("state_p50_ms", "/state p50 latency while a {bundle} MB bundle is extracted", "{:.1f} ms"),
    ("state_p99_ms", "/state p99 latency in that window", "{:.1f} ms"),
    ("state_max_ms", "/state max latency in that window", "{:.1f} ms"),
    ("state_failed", "/state requests failed / sent in that window", None),
    ("extract_s", "extraction time of that bundle", "{:.1f} s"),
    ("deploy_state_p99_ms", "/state p99 latency, whole deployment (push -> extracted)", "{:.1f} ms"),
    ("deploy_state_max_ms", "/state max latency, whole deployment", "{:.1f} ms"),
    ("slowest_state_from_push_s", "slowest /state request: sent, s after the push", "{:.1f} s"),
    ("slowest_state_end_after_download_s", "slowest /state request: answered, s after download", "{:+.1f} s"),
    ("rtt_median_ms", "command round trip (push -> ack), median", "{:.1f} ms"),
    ("rtt_p90_ms", "command round trip, p90", "{:.1f} ms"),
]


def cell(results, key, fmt):
    values = [r[key] for r in results if key in r]
    if not values:
        return "-"
    if key.endswith("_failed"):
        requests = key[: -len("failed")] + "requests"
        return " ".join(f"{r[key]}/{r[requests]}" for r in results if key in r)
    return " ".join(fmt.format(v) for v in values)


def print_table(labels, results, args, file=sys.stdout):
    width = max(len(t.format(programs=args.programs, bundle=args.bundle_mb)) for _, t, _ in ROWS) + 2
    shown = [[cell(results[label], key, fmt) for key, _, fmt in ROWS] for label in labels]
    cols = [max(22, len(label) + 2, *(len(c) + 2 for c in cells)) for label, cells in zip(labels, shown)]
    print("", file=file)
    print("Figure".ljust(width) + "".join(label.ljust(c) for label, c in zip(labels, cols)), file=file)
    for key, title, fmt in ROWS:
        if not any(key in r for res in results.values() for r in res):
            continue
        print(title.format(programs=args.programs, bundle=args.bundle_mb).ljust(width)
              + "".join(cell(results[label], key, fmt).ljust(c) for label, c in zip(labels, cols)), file=file)
    for label in labels:
        for key in ("state_note", "state_errors", "deploy_state_errors"):
            for note in sorted({r[key] for r in results[label] if key in r}):
                print(f"note ({label}, {key}): {note}", file=file)
    if args.rounds > 1:
        print("(one value per round, in round order)", file=file)
    kconf = f"{args.kernel_config_bytes / 1000:.0f} KB" if args.kernel_config else "none"
    print(f"agents pinned to {args.cpus or 'all'} CPUs, kernel configuration {kconf}; load average at the end: "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", file=file)


# ---------------------------------------------------------------- main

def reexec_in_netns():
    env = dict(os.environ, **{NETNS_MARK: "1"})
    cmd = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
           sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("unshare", cmd, env)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the agent to measure")
    ap.add_argument("--baseline", help="a second agent, measured in the same run")
    ap.add_argument("--label", default="new")
    ap.add_argument("--baseline-label", default="baseline")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                    help="one more agent to measure in the same run (may be repeated)")
    ap.add_argument("--only", default="idle,instr,logs,state", help="comma list of idle, instr, logs, state")
    ap.add_argument("--cpus", type=int, default=4,
                    help="pin each agent to this many CPUs (taskset), as on a 4-core device; 0: all")
    ap.add_argument("--kernel-config", default="",
                    help="kernel configuration the agents find at /boot/config-RELEASE: a file, `none`, "
                         "default this machine's running kernel's (/proc/config.gz)")
    ap.add_argument("--callgrind-dir", help="keep each agent's callgrind dump and inclusive profile (instr) here")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--programs", type=int, default=20)
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--settle-seconds", type=float, default=5)
    ap.add_argument("--commands", type=int, default=100)
    ap.add_argument("--throughput-seconds", type=float, default=30)
    ap.add_argument("--quiet-seconds", type=float, default=20)
    ap.add_argument("--bundle-mb", type=int, default=200)
    ap.add_argument("--state-period-ms", type=float, default=10)
    ap.add_argument("--json", help="also write the figures here")
    ap.add_argument("--system-roots", action="store_true",
                    help="idle: the agent trusts the system's roots besides the double's CA, as on a device")
    ap.add_argument("--smaps-dir", help="keep each agent's smaps and memory breakdown (idle state) here")
    ap.add_argument("--no-netns", action="store_true", help="stay in this network namespace")
    args = ap.parse_args()

    if not args.no_netns and os.environ.get(NETNS_MARK) != "1":
        world.ensure_test_image()  # needs the registry on this namespace's loopback
        sys.stdout.flush()
        reexec_in_netns()

    binaries = [(args.label, os.path.abspath(args.binary))]
    if args.baseline:
        binaries.append((args.baseline_label, os.path.abspath(args.baseline)))
    for extra in args.also:
        label, sep, path = extra.partition("=")
        if not sep or not label or any(label == known for known, _ in binaries):
            sys.exit(f"--also wants a new LABEL=PATH: {extra}")
        binaries.append((label, os.path.abspath(path)))
    for _, b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit(f"not an executable: {b}")
    parts = set(args.only.split(","))
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    results = {label: [{} for _ in range(args.rounds)] for label, _ in binaries}
    tmp = Path(tempfile.mkdtemp(prefix="runtime-bench-"))
    args.kernel_config = kernel_config_fixture(args.kernel_config, tmp)
    args.kernel_config_bytes = os.path.getsize(args.kernel_config) if args.kernel_config else 0
    idle_ids = []
    try:
        archive = None
        if "state" in parts:
            size, raw = make_bundle(tmp / "bundle.zip", args.bundle_mb)
            print(f"bundle: {size / 1e6:.0f} MB archive, {raw / 1e6:.0f} MB extracted", flush=True)
            archive = (tmp / "bundle.zip").read_bytes()
        if parts & {"idle", "instr"}:
            idle_ids = start_idle_programs(args.programs)
        for rnd in range(args.rounds):
            order = binaries if rnd % 2 == 0 else list(reversed(binaries))
            steps = [("idle", lambda b: idle_and_round_trip(b, tmp, args, idle_ids)),
                     ("instr", lambda b: idle_instructions(b, tmp, args, idle_ids)),
                     ("logs", lambda b: full_speed(b, tmp, args)),
                     ("state", lambda b: state_during_extraction(b, tmp, args, archive))]
            for name, step in steps:
                if name not in parts:
                    continue
                for label, binary in order:
                    t = time.monotonic()
                    try:
                        figures = step(binary)
                    except Exception as e:  # a figure that cannot be taken is printed as missing
                        figures = {}
                        print(f"round {rnd + 1} {name} {label}: failed: {e}", flush=True)
                    results[label][rnd].update(figures)
                    shown = ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                                      for k, v in figures.items())
                    print(f"round {rnd + 1} {name:5s} {label}: {shown}  [{time.monotonic() - t:.0f} s]", flush=True)
    finally:
        if idle_ids:
            cleanup(idle_ids)
        shutil.rmtree(tmp, ignore_errors=True)
    print_table([label for label, _ in binaries], results, args)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
