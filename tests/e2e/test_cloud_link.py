"""Authentication, online/autonomous supervision and the queue link, against the cloud double."""
import json
import re
import time
from urllib.parse import parse_qsl

from agent_process import AGENT_VERSION, Agent, write_config

ONLINE = r"^Transitioning from autonomous mode to online mode\.$"
AUTONOMOUS = r"^Transitioning from online mode to autonomous mode\.$"
CONNECTED = r"^Websocket connection created successfully$"


def test_authentication_body_headers_and_first_connection(online_agent, cloud):
    agent = online_agent
    agent.wait_for(ONLINE, timeout=15)
    agent.wait_for(CONNECTED, timeout=15)
    auth = cloud.requests(path="/agent/authenticate")[0]
    assert auth["method"] == "POST"
    assert auth["headers"]["content-type"] == "application/json"
    assert auth["headers"]["accept"] == "application/json"
    body = auth["body"]
    keys = list(json.loads(body).keys())
    assert keys == sorted(keys) == ["agentId", "agentSecret", "agentVersion", "architecture", "deviceInfo",
                                    "kernelConfig", "machineId", "operatingSystem"]
    sent = json.loads(body)
    assert json.dumps(sent, separators=(",", ":"), ensure_ascii=False) == body  # compact
    assert sent["agentId"] == "agent-1" and sent["agentSecret"] == "secret-1"
    assert sent["agentVersion"] == AGENT_VERSION and sent["architecture"] == "arm64"
    assert sent["operatingSystem"] == "linux"
    assert re.fullmatch(r"[0-9a-f]{64}", sent["machineId"])
    assert sent["deviceInfo"].endswith("\n")  # uname -a output kept untrimmed

    conn = cloud.queue_connections()[0]
    assert conn["channel"] == "persistent/corvane/agent-agent-1"
    query, subscription = conn["query_string"], conn["subscription"]
    assert re.fullmatch(r"[A-Za-z0-9]{10}", subscription)
    names = [k for k, _ in parse_qsl(query, keep_blank_values=True)]
    assert names == ["subscriptionType", "receiverQueueSize", "token"]
    assert query.startswith("subscriptionType=Key_Shared&receiverQueueSize=50&token=")
    raw_token = query.split("token=", 1)[1]
    assert "+" not in raw_token.replace("%2B", "") and "/" not in raw_token and "=" not in raw_token
    assert "%2B" in raw_token and "%2F" in raw_token and "%3D" in raw_token

    # Stable machine identifier across authentications.
    ids = {json.loads(r["body"])["machineId"] for r in cloud.requests(path="/agent/authenticate")}
    assert len(ids) == 1
    assert agent.count(ONLINE) == 1


def test_pings_and_drop_at_fourth_unanswered(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=15)
    first = cloud.queue_connections()[0]
    cloud.wait_for(lambda: len(cloud.queue_pings(connection=first["id"])) >= 2, timeout=10)
    assert agent.count(r"^Maximum pings") == 0
    cloud.set_queue_pongs(False)
    agent.wait_for(r"^Maximum pings of 3 lost$", timeout=20)
    cloud.wait_for(lambda: agent.count(r"^Reconnecting$") >= 2, timeout=10)
    cloud.wait_for(lambda: len(cloud.queue_connections()) >= 2, timeout=15)
    assert agent.alive()
    second = cloud.queue_connections()[1]
    assert second["subscription"] != first["subscription"]
    assert second["token"] != first["token"]


def test_while_autonomous_the_open_socket_is_left_alone_and_used_again_online(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=15)
    cloud.script("POST", "/agent/authenticate", status=503, text="down")
    agent.wait_for(AUTONOMOUS, timeout=15)
    time.sleep(0.5)  # a ping already under way when the mode changed has landed
    mark = cloud.mark()
    pushed = cloud.push("request:program-overview")
    assert pushed["delivered"] == 1
    time.sleep(4)  # two ping periods
    # The command was not taken: no handler ran (it would ask for the program list), no
    # acknowledgement; no pings on the socket kept in the cell.
    assert cloud.requests(path="/agent/authenticated/programs", since=mark) == []
    assert [f for f in cloud.queue_frames(since=mark) if f.get("type") == "text"] == []
    assert cloud.queue_pings(since=mark) == []
    cloud.clear_scripts()
    cloud.wait_for(lambda: any(a["messageId"] == pushed["messageId"] for a in cloud.acks(since=mark)), timeout=20)
    assert agent.count(ONLINE) == 2
    assert len(cloud.queue_connections()) == 1  # the same socket, taken up again


def test_refused_credentials_and_recovery_without_restart(workdir, cloud):
    write_config(workdir, "agent_id: agent-1\nagent_secret: wrong\n")
    with Agent(workdir, env=cloud.agent_env()) as agent:
        agent.wait_for(r"^Error: Invalid agent credentials$", timeout=15, level="DEBUG")
        time.sleep(1)
        assert agent.count(ONLINE) == 0 and agent.count(r"Websocket connection") == 0
        assert cloud.queue_connections() == []
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\n")
        agent.wait_for(ONLINE, timeout=15)
        agent.wait_for(CONNECTED, timeout=15)


def test_unexpected_status_and_flapping(online_agent, cloud):
    agent = online_agent
    agent.wait_for(ONLINE, timeout=15)
    # The command link authenticates too, while it connects: only once it is up do both
    # scripted answers go to the online-state check.
    agent.wait_for(CONNECTED, timeout=15)
    cloud.script("POST", "/agent/authenticate", status=503, text="down", count=2)
    agent.wait_for(AUTONOMOUS, timeout=15)
    base = cloud.api_url
    agent.wait_for(re.escape(f"Error: 503, CVN-E10002 - Unhandled/unknown authentication error.. Dest: {base}") + "$",
                   timeout=5, level="DEBUG")
    deadline = time.monotonic() + 20
    while agent.count(ONLINE) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert agent.count(ONLINE) == 2
    assert agent.count(AUTONOMOUS) == 1


def test_undecodable_answers_never_end_the_agent(online_agent, cloud):
    agent = online_agent
    agent.wait_for(ONLINE, timeout=15)
    cloud.script("POST", "/agent/authenticate", status=200, text="x" * (10 * 1024 * 1024))
    agent.wait_for(AUTONOMOUS, timeout=30)
    cloud.clear_scripts()
    cloud.script("POST", "/agent/authenticate", status=401, text="<html>not json</html>", count=1)
    cloud.script("POST", "/agent/authenticate", status=200, json=["not", "an", "object"], count=1)
    time.sleep(9)
    assert agent.alive()
    agent.wait_for(ONLINE + "", timeout=15)


def test_missing_secret_is_fatal_at_first_authentication(workdir, cloud):
    write_config(workdir, "agent_id: agent-1\n")
    with Agent(workdir, env=cloud.agent_env()) as agent:
        assert agent.wait_exit(timeout=20) == 1
        errors = agent.messages("ERROR")
        assert errors[-1] == "Error: CVN-E10009 - The configuration YAML file is missing the Agent secret key."


def test_link_survives_server_closing_and_silent_queue(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=15)
    cloud.close_queue(abrupt=True)
    # The dead link is found by the pings and replaced.
    cloud.wait_for(lambda: len(cloud.queue_connections()) >= 2, timeout=30)
    cloud.close_queue(abrupt=False)
    cloud.wait_for(lambda: len(cloud.queue_connections()) >= 3, timeout=30)
    assert agent.alive()


def _authentications(cloud, at_least, timeout):
    return cloud.wait_for(lambda: (lambda r: r if len(r) >= at_least else None)(
        cloud.requests(path="/agent/authenticate")), timeout=timeout, message=f"{at_least} authentications")


def test_authentications_resume_the_tls_session(online_agent, cloud):
    auths = _authentications(cloud, 5, timeout=40)
    # The agent's first handshake has no session to offer. (Which call makes it is not fixed:
    # the channel grants are asked for beside the first authentication.)
    assert any(r["tls_resumed"] is False for r in cloud.requests())
    # Each call has its own connection and handshake; the handshake resumes the session of
    # an earlier call (a call now and then may find no ticket left and do a full one).
    resumed = [r["tls_resumed"] for r in auths[1:]]
    assert resumed.count(True) >= 3, resumed


def test_a_cloud_that_never_resumes_sessions_still_authenticates(workdir, tmp_path):
    from cloud_client import CloudDouble

    with CloudDouble(extra_args=("--no-tls-resumption",)).start(tmp_path) as cloud:
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n")
        with Agent(workdir, env=cloud.agent_env()) as agent:
            agent.wait_for(ONLINE, timeout=15)
            auths = _authentications(cloud, 3, timeout=30)
            assert [r["tls_resumed"] for r in auths] == [False] * len(auths)
            assert all(r["status"] == 200 for r in auths)
            assert agent.count(AUTONOMOUS) == 0
