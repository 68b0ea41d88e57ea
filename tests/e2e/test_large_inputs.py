"""The largest inputs a real cloud and a real device hand the agent: commands that carry an
app icon (a Base64 picture inside the Base64 envelope) and container lists that carry every
app's labels, icons included. None of them is refused; beyond the bounds, what happens is
what happens to any other failure of the same call.

The scenarios that read the local page run in a network namespace of their own (with their
cloud double), so port 80 is theirs alone; the Docker Engine is reached through its socket."""
import base64
import http.client
import json
import os
import socket
import threading
import time
import urllib.error
import urllib.request

import world
from agent_process import ran_in_own_netns, Agent, write_config
from cloud_client import CloudDouble
from test_deploy import (COMPLETED, CONNECTED, PROGRAMS_DIR, deploy_world, inspect, sleeper_bundle,  # noqa: F401
                         start_scenario, stop_scenario, unique)

REPORT = "/agent/authenticated/programs/report-status"
MiB = 1024 * 1024


def run_in_own_netns(name):
    return ran_in_own_netns(__file__, name, timeout=600)


def local_page(path, timeout=30.0):
    """(status, body) of GET path on the agent's port 80."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:80{path}", timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_for_page(cloud):
    cloud.wait_for(lambda: _answers_state(), timeout=20, message="the local page")


def _answers_state():
    try:
        return local_page("/state", timeout=2)[0] == 200
    except OSError:
        return False


def engine_call(method, path, body=None, timeout=60):
    """One request to the Docker Engine over its socket: (status, parsed JSON or text)."""
    class Conn(http.client.HTTPConnection):
        def connect(self):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(world.docker_socket())
    conn = Conn("docker", timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        answer = conn.getresponse()
        text = answer.read()
        try:
            return answer.status, json.loads(text) if text else None
        except ValueError:
            return answer.status, text.decode(errors="replace")
    finally:
        conn.close()


def run_app_container(name, labels):
    """A running container with the given labels (through the API: the CLI's label files
    cannot carry lines this long)."""
    status, answer = engine_call("POST", f"/containers/create?name={name}",
                                 {"Image": world.runner_image(), "Cmd": ["sleep", "3600"], "Labels": labels,
                                  "HostConfig": {"NetworkMode": "none"}})
    assert status == 201, answer
    status, answer = engine_call("POST", f"/containers/{name}/start")
    assert status in (204, 304), answer


def icon_of(size):
    """A Base64 text of `size` characters, as an app icon travels."""
    return base64.b64encode(os.urandom(size * 3 // 4)).decode()[:size]


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def acked(cloud, message_id):
    return {"ack": True, "messageId": message_id} in cloud.acks()


# ---- commands carrying icons


def test_a_deployment_with_a_large_icon_is_deployed_and_listed(deploy_world, tmp_path):
    if run_in_own_netns("test_a_deployment_with_a_large_icon_is_deployed_and_listed"):
        return
    s = start_scenario(tmp_path)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        pid = s.program_id("icon")
        name = f"Icon App {pid}"  # the engine may run another suite's icon app beside this one
        s.cloud.set_programs([{"id": pid, "name": name}])
        icon = "data:image/png;base64," + icon_of(1_500_000)
        m = s.manifest(pid, s.upload(sleeper_bundle()), app_url="http://device/app", app_icon=icon, name=name)
        sent = s.deploy(m, timeout=180)
        assert len(sent["frame"]) > 1.9e6  # beyond the old 1 MiB limit
        assert s.statuses(m["buildId"]) == [COMPLETED]
        assert inspect(pid)["Config"]["Labels"]["cvn.app.appIcon"] == icon

        wait_for_page(s.cloud)
        status, body = local_page("/apps")
        assert status == 200
        listed = [a for a in json.loads(body)["apps"]["list"] if a["name"] == name]
        assert len(listed) == 1 and listed[0]["appIcon"] == icon and listed[0]["appUrl"] == "http://device/app"
        assert s.agent.count(r"^Unable to decode JSON$") == 0
    finally:
        stop_scenario(s)


def test_commands_up_to_the_limit_are_taken_and_a_longer_one_closes_the_link(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=20)
    # 40 MiB of data: a frame of about 53 MiB, within the 64 MiB limit.
    big = cloud.push("request:program-overview", {"padding": "y" * (40 * MiB)})
    assert 50 * MiB < len(big["frame"]) < 64 * MiB
    cloud.wait_for(lambda: acked(cloud, big["messageId"]), timeout=120, message="the large command acknowledged")
    first = [c["id"] for c in cloud.open_queue_connections()]
    assert len(first) == 1

    # Beyond the limit: not acknowledged, reported once, the connection closed; the next one
    # (new authentication, new subscription) takes the commands that follow.
    huge = cloud.push("request:program-overview", {"padding": "y" * (50 * MiB)})
    assert len(huge["frame"]) > 64 * MiB
    agent.wait_for(r"^Command and control message refused: a message longer than 67108864 bytes arrived; "
                   r"the connection is closed$", timeout=60, level="ERROR")
    cloud.wait_for(lambda: [c for c in cloud.open_queue_connections() if c["id"] not in first], timeout=30,
                   message="a new queue connection")
    last = cloud.push("request:program-overview")
    cloud.wait_for(lambda: acked(cloud, last["messageId"]), timeout=30, message="the next command acknowledged")
    assert not acked(cloud, huge["messageId"])
    assert agent.count(r"^Unable to decode JSON$") == 0
    assert agent.alive()


def test_a_flood_of_large_commands_keeps_memory_bounded(workdir, cloud):
    # An empty engine of its own: each program-overview lists every container of the
    # engine, and the shared one holds other scenarios' apps with large icons at times,
    # which would add their listings to the memory measured here.
    from private_dockerd import PrivateDockerd

    with PrivateDockerd() as engine:
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n")
        agent = Agent(workdir, env={**cloud.agent_env(), **engine.env()}).start()
        try:
            flood_of_large_commands(agent, cloud)
        finally:
            agent.stop()


def flood_of_large_commands(agent, cloud):
    agent.wait_for(CONNECTED, timeout=20)
    warm = cloud.push("request:program-overview")
    cloud.wait_for(lambda: acked(cloud, warm["messageId"]), timeout=30)
    pid = agent.proc.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # peak resident size starts again from the current one
    base = vm_hwm_kib(pid)
    # Sixty 6 MB messages, sent as fast as the double can: handled one at a time.
    ids = [cloud.push("request:program-overview", {"padding": "z" * (4_500_000)})["messageId"] for _ in range(60)]
    cloud.wait_for(lambda: all(acked(cloud, i) for i in ids), timeout=300, message="every large command acknowledged")
    grown_mib = (vm_hwm_kib(pid) - base) / 1024
    print(f"peak resident growth over sixty 6 MB commands: {grown_mib:.0f} MiB")
    assert grown_mib < 200
    assert agent.alive()


# ---- container lists carrying every app's icons


def test_many_apps_with_large_icons_are_listed_and_reported(deploy_world, tmp_path):
    if run_in_own_netns("test_many_apps_with_large_icons_are_listed_and_reported"):
        return
    ids = [unique("icons") for _ in range(30)]
    s = None
    try:
        for i, name in enumerate(ids):
            run_app_container(name, {"cvn.app.isVisible": "true", "cvn.app.appUrl": f"http://device/{i}",
                                     "cvn.app.appIcon": icon_of(600_000), "cvn.app.appName": f"App {name}"})
        s = start_scenario(tmp_path)
        s.cloud.set_programs([{"id": name, "name": name} for name in ids])
        s.agent.wait_for(CONNECTED, timeout=30)
        wait_for_page(s.cloud)
        status, body = local_page("/apps", timeout=60)
        assert status == 200, body[:200]
        names = {a["name"] for a in json.loads(body)["apps"]["list"]}
        assert {f"App {name}" for name in ids} <= names

        # The program-state report keeps coming every 5 s, with every program running.
        mark = s.cloud.mark()
        s.cloud.wait_for(lambda: len(s.cloud.requests(path=REPORT, since=mark)) >= 3, timeout=25,
                         message="three program-state reports")
        last = s.cloud.requests(path=REPORT, since=mark)[-1]["json"]["programs"]
        assert [(p["id"], p["state"]) for p in last] == [(name, "running") for name in ids]
        assert s.agent.count(r"^Failed to list containers") == 0
        assert s.agent.alive()
    finally:
        if s is not None:
            stop_scenario(s)
        world.remove_containers(ids)


# ---- the local page when the engine does not answer


class SilentEngine:
    """A Unix socket that accepts every connection and never answers."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(64)
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.server.close()
        for c in self.held:
            c.close()


def test_apps_with_a_silent_engine_fails_as_the_page_expects(tmp_path, workdir):
    if run_in_own_netns("test_apps_with_a_silent_engine_fails_as_the_page_expects"):
        return
    engine = SilentEngine(str(tmp_path / "silent.sock"))
    try:
        with CloudDouble().start(tmp_path) as cloud:
            write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Silent\n")
            agent = Agent(workdir, env={**cloud.agent_env(), "DOCKER_HOST": f"unix://{engine.path}"}).start()
            try:
                agent.wait_for(CONNECTED, timeout=30)
                wait_for_page(cloud)
                # Two tabs at once: both wait for the engine and both get the page's failure.
                results = [None, None]

                def ask(i):
                    results[i] = local_page("/apps", timeout=40)
                threads = [threading.Thread(target=ask, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=45)
                assert results == [(500, b"Failed to fetch app info")] * 2
                agent.wait_for(r"^Failed to list containers: ", level="ERROR", timeout=5)
                assert local_page("/state", timeout=5) == (200, b'{"state":"online"}')
                assert agent.alive()
            finally:
                agent.stop()
    finally:
        engine.close()
