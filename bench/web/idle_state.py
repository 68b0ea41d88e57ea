#!/usr/bin/env python3
"""/state latency of the local web server while idle connections are held, for two
builds side by side in one run (e.g. this branch and main). Prints figures only.

    bench/web/idle_state.py NAME=PATH/TO/web_test_server [NAME=PATH ...]
        [--idle 1000] [--samples 200] [--nofile 1024]

Each server runs alone on 127.0.0.1 (web_test_server) under the same descriptor limit
(the usual default of 1024). First the latency of /state with nothing else going on,
then with --idle connections opened and held (they send nothing), one new connection
per /state request. A request that gets no answer within 5 s counts as failed.
"""
import argparse
import os
import resource
import socket
import statistics
import subprocess
import tempfile
import time


def start(binary, nofile, workdir):
    cfg = os.path.join(workdir, "config")
    os.makedirs(cfg, exist_ok=True)
    with open(os.path.join(cfg, "default.yml"), "w") as f:
        f.write('agent_id: "bench"\nagent_secret: "bench"\ndevice_name: "Bench"\n')
    env = dict(os.environ, LOG_FILTER_LEVEL="error")
    proc = subprocess.Popen(["prlimit", f"--nofile={nofile}:{nofile}", "--", binary, "--port", "0",
                             "--config", "config/default.yml", "--until", "killed"],
                            cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit(f"{binary} did not start")
    return proc, int(line.split()[-1])


def one_state(port, timeout=5.0):
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.05, timeout - (time.perf_counter() - t0)))
            s.sendall(b"GET /state HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200") and data.endswith(b'{"state":"offline"}')
    except OSError:
        ok = False
    return ok, (time.perf_counter() - t0) * 1000.0


def measure(port, samples):
    lat, failed = [], 0
    for _ in range(samples):
        ok, ms = one_state(port)
        if ok:
            lat.append(ms)
        else:
            failed += 1
    lat.sort()
    if not lat:
        return {"p50": float("nan"), "p99": float("nan"), "max": float("nan"), "failed": failed}
    return {"p50": statistics.median(lat), "p99": lat[min(len(lat) - 1, int(len(lat) * 0.99))],
            "max": lat[-1], "failed": failed}


def hold(port, count):
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        held.append(s)
    return held


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("servers", nargs="+", help="NAME=PATH to a web_test_server")
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--nofile", type=int, default=1024)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, a.idle + 1024)), hard))

    print(f"/state latency, {a.samples} requests (new connection each), server descriptor limit {a.nofile}, "
          f"{os.cpu_count()} cores")
    print(f"{'build':<10} {'held idle':>9} {'p50 ms':>9} {'p99 ms':>9} {'max ms':>9} {'failed':>7}")
    for entry in a.servers:
        name, _, path = entry.partition("=")
        path = os.path.abspath(path)
        with tempfile.TemporaryDirectory(prefix="corvane-web-idle-") as tmp:
            proc, port = start(path, a.nofile, tmp)
            try:
                for idle in (0, a.idle):
                    held = hold(port, idle)
                    time.sleep(1.0)
                    r = measure(port, a.samples)
                    alive = proc.poll() is None
                    print(f"{name:<10} {idle:>9} {r['p50']:>9.2f} {r['p99']:>9.2f} {r['max']:>9.2f} {r['failed']:>7}"
                          + ("" if alive else "  (server ended)"))
                    for s in held:
                        s.close()
            finally:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
