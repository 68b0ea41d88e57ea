"""One channel's trouble stays with it: a channel whose cloud end reads slowly holds up no
other program's lines and no command, a grant whose URL never answers holds up no part of
the start-up, and a malformed grant costs only itself."""
import socket
import time
import urllib.request
import uuid

import pytest

import world
from agent_process import Agent, ran_in_own_netns, write_config
from programs import fresh_program, run_container

CONNECTED = r"^Websocket connection created successfully$"
AUTHENTICATE = "/agent/authenticate"


def start_agent(workdir, cloud, level="debug"):
    write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Channel Owners\n")
    return Agent(workdir, env={**cloud.agent_env(), "LOG_FILTER_LEVEL": level}).start()


def acknowledged(cloud, message_id, timeout=10):
    cloud.wait_for(lambda: {"ack": True, "messageId": message_id} in cloud.acks(), timeout=timeout,
                   message=f"acknowledgement of {message_id}")


@pytest.fixture
def two_programs():
    """Program A prints a 40 KiB line every 50 ms; program B prints a numbered line every 200 ms."""
    world.ensure_test_image()
    line = "a" * 40960
    for a in fresh_program("e2e-slow"):
        for b in fresh_program("e2e-fine"):
            run_container(a, f"while true; do echo {line}; sleep 0.05; done")
            run_container(b, 'i=0; while true; do echo "b $i"; i=$((i+1)); sleep 0.2; done')
            yield a, b


def test_a_slowly_read_channel_holds_up_no_other_program_and_no_command(workdir, cloud, two_programs):
    a, b = two_programs
    slow, fine = f"program-log-channel-{a}", f"program-log-channel-{b}"
    cloud.set_programs([{"id": p, "name": p, "hardRealtime": False} for p in (a, b)])
    cloud.set_grants([cloud.program_grant(a), cloud.program_grant(b)])
    agent = start_agent(workdir, cloud, level="info")
    try:
        agent.wait_for(CONNECTED, timeout=30)
        for name in (slow, fine):
            cloud.wait_for(lambda: len(cloud.channel_frames(name)) >= 5, timeout=60, message=f"lines on {name}")
        # A's cloud end now reads 1 KiB every 20 s: A's writes back up within seconds.
        assert cloud.throttle_channel(slow, size=1024, every=20) == 1
        mark, throttled_at = cloud.mark(), time.time()
        started = time.monotonic()
        commands = 0
        while time.monotonic() - started < 50:
            acknowledged(cloud, cloud.push("request:program-overview")["messageId"])
            commands += 1
            time.sleep(3)
        assert commands >= 10
        # B's lines kept coming the whole time: no gap of 10 s from the throttling to the end.
        times = [throttled_at] + sorted(f["time"] for f in cloud.channel_frames(fine, since=mark)) + [time.time()]
        gap = max(later - earlier for earlier, later in zip(times, times[1:]))
        assert gap < 10, f"B's lines stopped for {gap:.1f} s"
        assert agent.count(r"^Transitioning from online mode to autonomous mode\.$") == 0
        assert agent.alive()
    finally:
        agent.stop()


def test_a_malformed_grant_costs_only_itself(workdir, cloud):
    good = f"e2e-good-{uuid.uuid4().hex[:8]}"
    bad = cloud.program_grant("no-program")
    del bad["channelType"]["programId"]
    cloud.set_grants([bad, cloud.program_grant(good)])
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
        agent.wait_for(r"^Skipping channel grant 0: ", level="DEBUG", timeout=5)
        cloud.wait_for(lambda: [c for c in cloud.channel_connections(channel=f"program-log-channel-{good}") if c["open"]],
                       timeout=10, message="the well-formed grant's channel")
        assert agent.alive()
    finally:
        agent.stop()


def local_page_answers(path="/state"):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:80{path}", timeout=2) as answer:
            return answer.status == 200
    except OSError:
        return False


def test_start_up_does_not_wait_for_a_dead_grant(workdir, cloud):
    """A grant whose URL accepts the connection and never answers (the agent gives the opening
    30 s): the local page, the first authentication and the command link come all the same."""
    if ran_in_own_netns(__file__, "test_start_up_does_not_wait_for_a_dead_grant", timeout=300):
        return
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)  # connections complete in the backlog; nothing is ever read or said
        dead = cloud.program_grant("dead")
        dead["url"] = f"wss://localhost:{silent.getsockname()[1]}/channels/dead"
        cloud.set_grants([dead])
        started = time.monotonic()
        agent = start_agent(workdir, cloud)
        try:
            cloud.wait_for(local_page_answers, timeout=10, message="the local page")
            cloud.wait_for(lambda: [r for r in cloud.requests(path=AUTHENTICATE) if r["status"] == 200], timeout=10,
                           message="the first authentication")
            agent.wait_for(CONNECTED, timeout=max(1, 10 - (time.monotonic() - started)))
            assert time.monotonic() - started < 10
            acknowledged(cloud, cloud.push("request:program-overview")["messageId"])
            # The admission goes on beside it, and ends at the opening limit.
            agent.wait_for(r"^Failed to initialize channel manager: WebSocketConnErr\(", level="ERROR", timeout=45)
            assert agent.alive()
        finally:
            agent.stop()
