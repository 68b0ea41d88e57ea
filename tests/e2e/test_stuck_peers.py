"""Stuck peers during a deployment, with the system's own deadlines (each scenario takes a
minute or so): a cloud call that is accepted and never answered ends at its 60 s deadline
and the deployment goes on; a bundle server and a registry that keep sending, but far below
1 KiB/s, fail their step within the 60 s window. After each, the agent goes on handling and
acknowledging commands."""
import os
import socket
import subprocess
import tempfile
import threading
import time

import world
from test_deploy import (ACCEPTED, ADD_LOG, BUNDLE_FAILED, COMPLETED, FAILED, FETCHING, IMAGE_FAILED, STOPPING,
                         deploy_world, scenario, sleeper_bundle, unique)  # noqa: F401 (fixtures)
from test_deploy_failures import still_serving

# The deadline (60 s) or window (60 s) plus the rest of a deployment, well within the bound.
STUCK_DEPLOY_TIMEOUT = 150


def timed_deploy(s, manifest):
    start = time.monotonic()
    s.deploy(manifest, timeout=STUCK_DEPLOY_TIMEOUT)
    return time.monotonic() - start


class Trickler:
    """A TCP server on 127.0.0.1 whose connections get `fast` bytes of `answer(request)` at
    once and then `chunk` bytes every `every` seconds. With `upstream` it is a proxy: the
    client's bytes go there at full speed and the answers come back trickling."""

    def __init__(self, *, answer=None, upstream=None, fast=0, chunk=1, every=1.0):
        self.answer, self.upstream, self.fast, self.chunk, self.every = answer, upstream, fast, chunk, every
        self.stopped = threading.Event()
        self.sent_slowly = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _trickle(self, conn, data, budget):
        """Sends `data`, the first `budget` bytes at once; returns the budget left."""
        now, data = data[:budget], data[budget:]
        if now:
            conn.sendall(now)
        budget -= len(now)
        while data and not self.stopped.is_set():
            if self.stopped.wait(self.every):
                break
            conn.sendall(data[:self.chunk])
            self.sent_slowly += len(data[:self.chunk])
            data = data[self.chunk:]
        return budget

    def _serve(self, conn):
        conn.settimeout(1.0)
        try:
            if self.upstream is None:
                request = b""
                while b"\r\n\r\n" not in request and not self.stopped.is_set():
                    try:
                        request += conn.recv(4096)
                    except socket.timeout:
                        continue
                self._trickle(conn, self.answer(request), self.fast)
                return
            up = socket.create_connection(self.upstream, timeout=10)
            up.settimeout(1.0)

            def forward():
                while not self.stopped.is_set():
                    try:
                        data = conn.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                    if not data:
                        break
                    up.sendall(data)

            threading.Thread(target=forward, daemon=True).start()
            budget = self.fast
            while not self.stopped.is_set():
                try:
                    data = up.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                budget = max(self._trickle(conn, data, budget), 0)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped.set()
        self.listener.close()
        for t in self.threads:
            t.join(timeout=5)


def test_a_cloud_call_that_never_answers_ends_at_its_deadline(scenario):
    s = scenario
    pid = s.program_id("silent-log")
    m = s.manifest(pid, s.upload(sleeper_bundle()))
    # The first build-log line of the deployment is accepted and never answered.
    s.cloud.script("POST", ADD_LOG, hang=True, count=1)
    links_before = len(s.cloud.queue_connections())
    took = timed_deploy(s, m)
    # The command link stayed up all along: the acknowledgement came on the same socket.
    assert len(s.cloud.queue_connections()) == links_before
    assert all(c["closed_at"] is None for c in s.cloud.queue_connections()), s.cloud.queue_connections()
    assert took >= 55, took  # the call was given up at its deadline, not at once
    lines = s.build_lines(m["buildId"])
    assert lines[:3] == [("info", ACCEPTED), ("info", FETCHING), ("info", STOPPING)], lines
    assert ("info", "Done.") in lines, lines
    assert s.statuses(m["buildId"]) == [COMPLETED]
    assert world.container_state(pid) == "running"
    # The line without an answer is not reported as sent, and nothing else is said of it.
    assert s.agent.count(r"Informed cloud of build log message: " + ACCEPTED.replace(".", r"\.")) == 0
    assert s.agent.count(r"Informed cloud of build log message: Done\.") == 1
    still_serving(s)


def test_a_trickling_bundle_server_fails_the_bundle_step(scenario):
    s = scenario
    pid = s.program_id("trickle-bundle")

    def answer(_request):
        # A bundle of 1 MiB announced; its bytes come 20 at a time every 2 s (10 bytes/s).
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 1048576\r\n\r\n" + \
            b"PK" + b"\0" * (1 << 20)

    server = Trickler(answer=answer, fast=100, chunk=20, every=2.0)
    try:
        m = s.manifest(pid, f"http://127.0.0.1:{server.port}/bundle.zip")
        took = timed_deploy(s, m)
    finally:
        server.stop()
    assert server.sent_slowly > 0  # the server kept sending all along
    assert 55 <= took <= 120, took
    assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", BUNDLE_FAILED)]
    assert s.statuses(m["buildId"]) == [FAILED]
    assert s.agent.count(r"the transfer was too slow: less than 1024 bytes/s over 60000 ms") == 1
    assert world.container_state(pid) is None
    still_serving(s)


def fresh_image():
    """corvane/trickle-*:latest in the test registry, with a layer of 400 KB of random bytes
    that the engine does not hold (so a pull has to download it)."""
    name = f"corvane/{unique('trickle')}:latest"
    local = f"{world.registry_address()}/{name}"
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "noise.bin"), "wb") as f:
            f.write(os.urandom(400 * 1024))
        subprocess.run(["tar", "-C", d, "-cf", os.path.join(d, "root.tar"), "noise.bin"], check=True, timeout=30)
        world.docker("import", "--change", "WORKDIR /usr/src/app", os.path.join(d, "root.tar"), local, timeout=60)
        user, password = world.registry_credentials()
        env = {**os.environ, "DOCKER_CONFIG": os.path.join(d, "docker-config")}
        subprocess.run(["docker", "login", "--username", user, "--password-stdin", world.registry_address()],
                       input=password, text=True, env=env, check=True, capture_output=True, timeout=60)
        subprocess.run(["docker", "push", local], env=env, check=True, capture_output=True, timeout=120)
    world.docker("rmi", local, timeout=60)
    return name


def test_a_trickling_registry_fails_the_image_pull(scenario):
    s = scenario
    pid = s.program_id("trickle-image")
    image = fresh_image()
    host, port = world.registry_address().rsplit(":", 1)
    # The registry's answers pass through at 400 bytes/s after the first 16 KiB of each
    # connection (its small answers: the API check, the manifest, the configuration): the
    # engine keeps reporting progress of the layer every few seconds.
    proxy = Trickler(upstream=(host, int(port)), fast=16 * 1024, chunk=400, every=1.0)
    try:
        m = s.manifest(pid, s.upload(sleeper_bundle()), image=image, host=f"127.0.0.1:{proxy.port}/")
        took = timed_deploy(s, m)
    finally:
        proxy.stop()
    assert proxy.sent_slowly > 0
    assert 55 <= took <= 130, took
    assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", IMAGE_FAILED)]
    assert s.statuses(m["buildId"]) == [FAILED]
    assert s.agent.count(r"the image download was too slow: less than 1024 bytes/s over 60000 ms") == 1
    assert world.container_state(pid) is None
    still_serving(s)
    world.docker("rmi", "-f", f"127.0.0.1:{proxy.port}/{image}", check=False)
