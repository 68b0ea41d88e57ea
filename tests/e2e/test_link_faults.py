"""Misbehaving cloud peers on the real agent: the queue connection dying in the middle of a
command, again and again, and a program channel whose cloud end stops reading while a
program logs. In every case the agent keeps authenticating and acknowledging commands."""
import collections
import json
import time
import urllib.request
import uuid
import warnings

import pytest

import world
from agent_process import Agent, write_config
from programs import fresh_program, run_container

CONNECTED = r"^Websocket connection created successfully$"
PROGRAMS = "/agent/authenticated/programs"
AUTHENTICATE = "/agent/authenticate"


def start_agent(workdir, cloud, device_name="Link Faults", level="debug"):
    write_config(workdir, f"agent_id: agent-1\nagent_secret: secret-1\ndevice_name: {device_name}\n")
    return Agent(workdir, env={**cloud.agent_env(), "LOG_FILTER_LEVEL": level}).start()


def newest_open_queue_connection(cloud, after=0, timeout=20):
    """Waits for an open queue connection newer than ``after``; returns its id."""
    def newer():
        ids = [c["id"] for c in cloud.open_queue_connections() if c["id"] > after]
        return max(ids) if ids else None
    return cloud.wait_for(newer, timeout=timeout, message="a new queue connection")


def acknowledged(cloud, message_id, timeout=15):
    cloud.wait_for(lambda: {"ack": True, "messageId": message_id} in cloud.acks(), timeout=timeout,
                   message=f"acknowledgement of {message_id}")


def authentications_since(cloud, mark):
    return [r for r in cloud.requests(path=AUTHENTICATE, since=mark) if r["status"] == 200]


def test_queue_connection_killed_mid_command_20_times(workdir, cloud):
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(CONNECTED, timeout=30)
        conn = newest_open_queue_connection(cloud)
        start_mark = cloud.mark()
        pushed = []
        for i in range(20):
            if i % 2 == 0:
                # The command's handler is slowed by the cloud; the connection dies while it runs.
                cloud.script("GET", PROGRAMS, delay=1.0)
                mark = cloud.mark()
                sent = cloud.push("request:program-overview")
                assert sent["delivered"] == 1
                cloud.wait_for(lambda: cloud.requests(path=PROGRAMS, since=mark), timeout=10,
                               message="the handler at work")
                assert cloud.close_queue(abrupt=True) == 1
                cloud.clear_scripts()
            else:
                # The connection dies while the command's frame is on its way: after its first
                # byte, inside its header, inside its text, or one byte before its end.
                sent = cloud.push("request:program-overview", cut_after=[1, 2, 9, 60, 10**6][i % 5])
                assert len(sent["cut"]) == 1
            pushed.append(sent["messageId"])
            conn = newest_open_queue_connection(cloud, after=conn)

        # Online at the end: the link is back and a new command is acknowledged, once.
        final = cloud.push("request:program-overview")["messageId"]
        acknowledged(cloud, final)
        time.sleep(1)
        frames = cloud.queue_frames(since=start_mark)
        acks = [f for f in frames if isinstance(f["json"], dict) and f["json"].get("ack") is True]
        counts = collections.Counter(f["json"]["messageId"] for f in acks)
        assert all(n == 1 for n in counts.values()), counts
        assert counts[final] == 1
        # Never an acknowledgement for a message that connection did not carry.
        assert all(f["delivered_here"] for f in acks), acks
        # Cut frames never reached a handler, so they were never acknowledged.
        for i, message_id in enumerate(pushed):
            if i % 2 == 1:
                assert counts[message_id] == 0, message_id
        # Authentication went on the whole time, and the agent never went autonomous.
        assert len(authentications_since(cloud, start_mark)) >= 5
        assert agent.count(r"^Transitioning from online mode to autonomous mode\.$") == 0
        assert agent.count(r"^Unable to decode JSON$") == 0
        assert agent.alive()
    finally:
        agent.stop()


def test_a_message_beyond_the_size_limit_is_undecodable_input_and_the_link_goes_on(workdir, cloud):
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(CONNECTED, timeout=30)
        conn = newest_open_queue_connection(cloud)
        # A few MB of text on the command link: taken as input that is not an envelope.
        assert cloud.send_queue_raw("{" + "x" * (4 << 20)) == 1
        agent.wait_for(r"^Unable to decode JSON$", timeout=20, level="INFO")
        sent = cloud.push("request:program-overview")["messageId"]
        acknowledged(cloud, sent)
        # The same connection carried it: no reconnection was needed.
        assert [c["id"] for c in cloud.open_queue_connections()] == [conn]
        assert agent.count(r"^Unable to decode JSON$") == 1
    finally:
        agent.stop()


# ---- a channel whose cloud end stops reading

@pytest.fixture
def logging_program():
    """A container printing long lines flat out; removed afterwards with its positions file."""
    world.ensure_test_image()
    line = "x" * 12000
    for pid in fresh_program("e2e-stall"):
        run_container(pid, f"while true; do echo {line}; done")
        yield pid


def local_page(path, timeout=5.0):
    with urllib.request.urlopen(f"http://127.0.0.1:80{path}", timeout=timeout) as answer:
        return answer.status, answer.read()


def page_is_ours(device_name):
    """Parallel agents may share port 80: only answers of this agent count."""
    try:
        status, body = local_page("/apps")
        return status == 200 and json.loads(body).get("deviceName") == device_name
    except (OSError, ValueError):
        return False


def test_channel_that_stops_reading_is_dropped_while_the_agent_goes_on(workdir, cloud, logging_program):
    pid = logging_program
    channel = f"program-log-channel-{pid}"
    device_name = f"Stall {uuid.uuid4().hex[:8]}"
    cloud.set_programs([{"id": pid, "name": pid, "hardRealtime": False}])
    cloud.set_grants([cloud.program_grant(pid)])
    agent = start_agent(workdir, cloud, device_name=device_name, level="info")
    try:
        agent.wait_for(CONNECTED, timeout=30)
        cloud.wait_for(lambda: len(cloud.channel_frames(channel)) >= 50, timeout=60,
                       message="the program's lines on its channel")
        first = [c["id"] for c in cloud.channel_connections(channel) if c["open"]]
        assert len(first) == 1
        mark = cloud.mark()
        assert cloud.stall_channel(channel) == 1
        stalled_at = time.monotonic()
        ours = page_is_ours(device_name)

        # Until the stalled socket is given up and the channel admitted anew (write limit
        # 30 s, then the keep-alive pass and the refresh), commands keep being acknowledged
        # and the page keeps answering.
        def readmitted():
            return [c for c in cloud.channel_connections(channel, since=mark) if c["open"]]

        commands = 0
        while not readmitted():
            assert time.monotonic() - stalled_at < 90, "the stalled channel was never given up"
            acknowledged(cloud, cloud.push("request:program-overview")["messageId"], timeout=10)
            commands += 1
            if ours:
                status, body = local_page("/state")
                assert (status, json.loads(body)) == (200, {"state": "online"})
            time.sleep(2)
        dropped_after = time.monotonic() - stalled_at
        assert commands >= 3
        agent.wait_for(rf"^New channel with name {channel} discovered\. Adding to managed list\.$", timeout=10)
        # The new connection carries the program's lines again.
        new_conn = readmitted()[0]["id"]
        cloud.wait_for(lambda: [f for f in cloud.channel_frames(channel, since=mark) if f["connection"] == new_conn],
                       timeout=30, message="lines on the new connection")
        assert len(authentications_since(cloud, mark)) >= int(dropped_after / 4) - 2
        assert agent.count(r"^Transitioning from online mode to autonomous mode\.$") == 0
        assert agent.alive()
        if not ours:
            warnings.warn("another agent held port 80: /state was not checked (everything else was)")
    finally:
        agent.stop()
