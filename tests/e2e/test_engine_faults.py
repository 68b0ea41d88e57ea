"""Fault scenarios with the Docker Engine: the engine restarted while programs are tailed,
and the engine killed in the middle of a deployment. Each test runs its own private engine
(tests/world/private_dockerd.py), so the shared engine and the tests using it are never
disturbed; the agent is pointed at it with DOCKER_HOST."""
import contextlib
import os
import re
import shutil
import socket
import threading
import time

import pytest

import world
from agent_process import Agent, make_workdir, remove_workdir, write_config
from cloud_client import CloudDouble
from private_dockerd import PrivateDockerd
from test_deploy import (ACCEPTED, COMPLETED, CONNECTED, FAILED, FETCHING, IMAGE, IMAGE_FAILED, POSITIONS_DIR,
                         PROGRAMS_DIR, STOPPING, Scenario, sleeper_bundle, unique)

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Faults\n"
AUTHENTICATE = "/agent/authenticate"

# A program that numbers its lines within one run of its container and says when it
# printed each one (whole seconds); on SIGTERM (the engine stopping its containers) it
# prints one last line and ends.
NUMBERED = ("run=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \\n'); "
            "trap 'echo \"$run stopping $(date +%s)\"; exit 0' TERM; "
            "i=0; while true; do i=$((i+1)); echo \"$run $i $(date +%s)\"; sleep 0.05; done")
LINE_RE = re.compile(r"^([0-9a-f]{8}) (\d+|stopping) (\d+)\n$")


@pytest.fixture(scope="module", autouse=True)
def test_world():
    world.ensure_test_image()
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)


@contextlib.contextmanager
def agent_with(cloud, engine):
    workdir = make_workdir()
    try:
        write_config(workdir, CONFIG)
        agent = Agent(workdir, env={**cloud.agent_env(), **engine.env()}).start()
        try:
            yield agent
        finally:
            agent.stop()
    finally:
        remove_workdir(workdir)


def forget_programs(pids):
    for pid in pids:
        (POSITIONS_DIR / f"{pid}.json").unlink(missing_ok=True)
        if pid and "/" not in pid:
            shutil.rmtree(PROGRAMS_DIR / pid, ignore_errors=True)


def still_serving(cloud, agent, timeout=30):
    """The agent authenticates again and acknowledges a command."""
    mark = cloud.mark()
    cloud.wait_for(lambda: cloud.requests(path=AUTHENTICATE, since=mark), timeout=timeout,
                   message="an authentication after the fault")
    sent = cloud.push("request:program-overview")
    cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), timeout=timeout,
                   message="an acknowledgement after the fault")
    assert agent.alive()


# ---------------------------------------------------------------------------------------
# The engine restarted while programs are tailed


def bodies(cloud, pid):
    return [m["body"] for m in cloud.channel_messages(f"program-log-channel-{pid}")]


def engine_lines(engine, pid):
    """Every line the engine holds for the program's container, as the channel would carry it."""
    out = engine.docker("logs", pid, timeout=60).stdout
    return [line + "\n" for line in out.splitlines()]


def printed_at_or_after(lines, when):
    out = []
    for body in lines:
        m = LINE_RE.match(body)
        if m and int(m.group(3)) >= when:
            out.append(body)
    return out


@pytest.mark.parametrize("how", ["stopped", "live-restore", "killed"])
def test_engine_restart_loses_no_line(tmp_path, how):
    """Whatever the program printed before, while and after its engine went away and came
    back reaches the channel at least once. Repeats are allowed: a reopened log resumes a
    minute before the stored position. "stopped": the engine stops the container as it
    goes down (the program's last line is printed then) and starts it again when it is
    back. "live-restore": the program runs on while the engine is away, and the engine
    takes the lines printed meanwhile when it comes back. "killed": SIGKILL, the log
    streams are cut without an end."""
    pids = [unique("faults-logs"), unique("faults-logs")]
    with contextlib.ExitStack() as stack:
        stack.callback(forget_programs, pids)
        engine = stack.enter_context(PrivateDockerd(live_restore=how == "live-restore"))
        engine.login_and_pull(world.runner_image())
        cloud = stack.enter_context(CloudDouble().start(tmp_path))
        cloud.set_programs([{"id": pid, "name": pid, "hardRealtime": False} for pid in pids])
        cloud.set_grants([cloud.program_grant(pid) for pid in pids])
        for pid in pids:
            engine.docker("run", "-d", "--name", pid, "--restart", "always", "--privileged", "--network", "host",
                          world.runner_image(), "sh", "-c", NUMBERED)
        agent = stack.enter_context(agent_with(cloud, engine))

        cloud.wait_for(lambda: all(len(bodies(cloud, pid)) >= 20 for pid in pids), timeout=60,
                       message="lines of both programs before the restart")
        went_down = int(time.time())
        if how == "killed":
            engine.kill()
            time.sleep(3)
            engine.start()
        else:
            engine.restart(down_for=3)
        came_back = int(time.time()) + 1
        cloud.wait_for(lambda: all(len(printed_at_or_after(bodies(cloud, pid), came_back)) >= 20 for pid in pids),
                       timeout=90, message="lines printed after the restart on both channels")

        for pid in pids:
            held = engine_lines(engine, pid)
            runs = {LINE_RE.match(b).group(1) for b in held}
            if how == "live-restore":
                # One run throughout, and the engine holds lines it took while it was away.
                assert len(runs) == 1, runs
                during = [b for b in held if went_down < int(LINE_RE.match(b).group(3)) < came_back - 1]
                assert during, "no line printed while the engine was away"
            elif how == "stopped":
                assert len(runs) == 2, runs
                assert any(" stopping " in b for b in held), "the last line before the engine went down"
            missing = lambda: [b for b in held if b not in set(bodies(cloud, pid))]  # noqa: E731
            try:
                cloud.wait_for(lambda: not missing(), timeout=30, message=f"every line of {pid} on its channel")
            except TimeoutError:
                lost = missing()
                pytest.fail(f"{len(lost)} of {len(held)} lines of {pid} never reached the channel, "
                            f"first ones: {lost[:5]}")
        still_serving(cloud, agent)


# ---------------------------------------------------------------------------------------
# The engine killed during a deployment


class StallingRegistryProxy:
    """A TCP relay to the test registry that holds the first layer download for ever
    (until closed) and says when one was asked for. An image pull through it is then
    surely in progress when the test acts. Image pulls send only requests without a body,
    so each request ends at its blank line."""

    def __init__(self, upstream=("127.0.0.1", 5000)):
        self.upstream = upstream
        self.blob_requested = threading.Event()
        self._stop = threading.Event()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(16)
        self._server.settimeout(0.2)
        self._sockets = []
        self._lock = threading.Lock()
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def host(self):
        return f"127.0.0.1:{self.port}/"

    def _track(self, s):
        with self._lock:
            self._sockets.append(s)
        return s

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(self._track(client),), daemon=True).start()

    def _serve(self, client):
        try:
            upstream = self._track(socket.create_connection(self.upstream, timeout=10))
        except OSError:
            client.close()
            return
        upstream.settimeout(None)
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
        pending = b""
        try:
            while not self._stop.is_set():
                data = client.recv(65536)
                if not data:
                    break
                pending += data
                while b"\r\n\r\n" in pending:
                    request, pending = pending.split(b"\r\n\r\n", 1)
                    line = request.split(b"\r\n", 1)[0]
                    if re.match(rb"GET /v2/.+/blobs/sha256:", line):
                        self.blob_requested.set()
                        self._stop.wait()  # held: nothing more goes upstream
                        return
                    upstream.sendall(request + b"\r\n\r\n")
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        with contextlib.suppress(OSError):
            dst.shutdown(socket.SHUT_WR)

    def close(self):
        self._stop.set()
        with contextlib.suppress(OSError):
            self._server.close()
        with self._lock:
            for s in self._sockets:
                with contextlib.suppress(OSError):
                    s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def test_engine_killed_during_a_deployment(tmp_path):
    """SIGKILL to the engine while the deployment's image pull is in progress: the build
    is reported failed at the image step, the agent goes on authenticating and
    acknowledging, and once the engine is back the same program deploys."""
    with contextlib.ExitStack() as stack:
        engine = stack.enter_context(PrivateDockerd())
        proxy = stack.enter_context(StallingRegistryProxy())
        cloud = stack.enter_context(CloudDouble().start(tmp_path))
        workdir = make_workdir()
        stack.callback(remove_workdir, workdir)
        write_config(workdir, CONFIG)
        agent = stack.enter_context(Agent(workdir, env={**cloud.agent_env(), **engine.env()}))
        s = Scenario(agent, cloud, workdir)
        pid = s.program_id("faults-deploy")
        stack.callback(forget_programs, [pid])
        agent.wait_for(CONNECTED, timeout=30)

        first = s.manifest(pid, s.upload(sleeper_bundle("one")), host=proxy.host)
        sent = cloud.push("deploy:advise", first)
        assert proxy.blob_requested.wait(60), "the image pull never asked for a layer"
        engine.kill()
        cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), timeout=60,
                       message="the failed deployment acknowledged")
        assert s.build_lines(first["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", IMAGE_FAILED)]
        assert s.statuses(first["buildId"]) == [FAILED]
        assert agent.count(rf"^Unexpected error while pulling image {re.escape(IMAGE)}: ", level="ERROR") == 1
        still_serving(cloud, agent)

        engine.start()
        second = s.manifest(pid, s.upload(sleeper_bundle("two")))
        s.deploy(second, timeout=120)
        assert s.statuses(second["buildId"]) == [COMPLETED]
        container = engine.inspect(pid)
        assert container is not None and container["State"]["Running"]
        cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "ran.txt").exists(), timeout=20, message="the program ran")
        assert (PROGRAMS_DIR / pid / "ran.txt").read_text() == "two\n"
        still_serving(cloud, agent)


def test_engine_killed_while_the_old_container_is_replaced(tmp_path):
    """SIGKILL to the engine while a redeployment waits to remove the running container:
    removal and creation fail, the build keeps its lines without a final status (as for
    any failed creation), the agent goes on, the engine brings the old container back by
    its restart policy, and a later deployment replaces it."""
    with contextlib.ExitStack() as stack:
        engine = stack.enter_context(PrivateDockerd())
        cloud = stack.enter_context(CloudDouble().start(tmp_path))
        workdir = make_workdir()
        stack.callback(remove_workdir, workdir)
        write_config(workdir, CONFIG)
        agent = stack.enter_context(Agent(workdir, env={**cloud.agent_env(), **engine.env()}))
        s = Scenario(agent, cloud, workdir)
        pid = s.program_id("faults-replace")
        stack.callback(forget_programs, [pid])
        agent.wait_for(CONNECTED, timeout=30)

        first = s.manifest(pid, s.upload(sleeper_bundle("one")))
        s.deploy(first, timeout=120)
        assert s.statuses(first["buildId"]) == [COMPLETED]
        old_id = engine.inspect(pid)["Id"]

        second = s.manifest(pid, s.upload(sleeper_bundle("two")))
        sent = cloud.push("deploy:advise", second)
        agent.wait_for(r"^Mandatory sleep of 8 seconds$", timeout=60)
        engine.kill()
        cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), timeout=60,
                       message="the broken deployment acknowledged")
        assert s.build_lines(second["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("info", STOPPING)]
        assert s.statuses(second["buildId"]) == []
        assert agent.count(rf"^Failed to remove container {re.escape(pid)}\.$", level="ERROR") == 1
        assert agent.count(r"^Failed to create container: ", level="ERROR") == 1
        still_serving(cloud, agent)

        engine.start()
        cloud.wait_for(lambda: (engine.inspect(pid) or {}).get("State", {}).get("Running"), timeout=30,
                       message="the old container running again")
        assert engine.inspect(pid)["Id"] == old_id
        third = s.manifest(pid, s.upload(sleeper_bundle("three")))
        s.deploy(third, timeout=120)
        assert s.statuses(third["buildId"]) == [COMPLETED]
        container = engine.inspect(pid)
        assert container["Id"] != old_id and container["State"]["Running"]
        cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "ran.txt").exists()
                       and (PROGRAMS_DIR / pid / "ran.txt").read_text() == "three\n", timeout=20,
                       message="the third bundle's program ran")
        still_serving(cloud, agent)


def test_engine_stuck_during_a_deployment(tmp_path):
    """The engine stops answering (SIGSTOP) while the deployment's image pull is in
    progress: after the Docker request limit (120 s) without a byte of progress the pull
    fails and the build with it, instead of holding command handling for ever; once the
    engine answers again the same program deploys."""
    with contextlib.ExitStack() as stack:
        engine = stack.enter_context(PrivateDockerd())
        proxy = stack.enter_context(StallingRegistryProxy())
        cloud = stack.enter_context(CloudDouble().start(tmp_path))
        workdir = make_workdir()
        stack.callback(remove_workdir, workdir)
        write_config(workdir, CONFIG)
        agent = stack.enter_context(Agent(workdir, env={**cloud.agent_env(), **engine.env()}))
        s = Scenario(agent, cloud, workdir)
        pid = s.program_id("faults-stuck")
        stack.callback(forget_programs, [pid])
        stack.callback(engine.thaw)
        agent.wait_for(CONNECTED, timeout=30)

        first = s.manifest(pid, s.upload(sleeper_bundle("one")), host=proxy.host)
        sent = cloud.push("deploy:advise", first)
        assert proxy.blob_requested.wait(60), "the image pull never asked for a layer"
        engine.freeze()
        cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), timeout=200,
                       message="the stuck deployment given up and acknowledged")
        assert s.build_lines(first["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", IMAGE_FAILED)]
        assert s.statuses(first["buildId"]) == [FAILED]
        agent.wait_for(rf"^Unexpected error while pulling image {re.escape(IMAGE)}: .*timed out", level="ERROR",
                       timeout=5)
        # Commands that ask the engine wait for it (each request up to the limit): thawed first.
        # The engine's own download of the held layer ends with the relay, or the next pull of
        # the same layer would wait for it.
        engine.thaw()
        proxy.close()
        still_serving(cloud, agent)

        second = s.manifest(pid, s.upload(sleeper_bundle("two")))
        s.deploy(second, timeout=120)
        assert s.statuses(second["buildId"]) == [COMPLETED]
        assert engine.inspect(pid)["State"]["Running"]
        still_serving(cloud, agent)
