"""Log shipping end to end: real containers on the real Docker Engine, the real agent,
the cloud double's program channels."""
import os
import re
import socket
import time

import pytest

import world
from agent_process import Agent, write_config
from programs import POSITIONS, fresh_program, run_container

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n"
STARTED = r"^Starting fetching and sending program logs for any active program channels\.$"
NUMBERED = "i=0; while true; do i=$((i+1)); echo \"line $i\"; sleep 0.01; done"


@pytest.fixture(scope="module", autouse=True)
def docker_world():
    world.ensure_test_image()


@pytest.fixture
def program():
    """A fresh program id; its container and positions file are removed afterwards."""
    yield from fresh_program("e2e-logs")




def grant_program(cloud, pid):
    cloud.set_programs([{"id": pid, "name": pid, "hardRealtime": False}])
    cloud.set_grants([cloud.program_grant(pid)])


def numbers(messages):
    out = []
    for m in messages:
        hit = re.fullmatch(r"line (\d+)\n", m["body"])
        assert hit, m
        out.append(int(hit.group(1)))
    return out


def batches(frames, gap=0.25):
    """Sizes of the groups of frames that arrived without a pause of more than `gap` s."""
    sizes, last = [], None
    for f in frames:
        if last is None or f["time"] - last > gap:
            sizes.append(0)
        sizes[-1] += 1
        last = f["time"]
    return sizes


def start_agent(workdir, cloud):
    write_config(workdir, CONFIG)
    return Agent(workdir, env=cloud.agent_env()).start()


def test_numbered_lines_arrive_in_order_in_batches(workdir, cloud, program):
    channel = f"program-log-channel-{program}"
    grant_program(cloud, program)
    run_container(program, "i=0; while [ $i -lt 700 ]; do i=$((i+1)); echo \"line $i\"; done; sleep 1000")
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
        cloud.wait_for(lambda: len(cloud.channel_messages(channel)) >= 700, timeout=60,
                       message="700 lines on the channel")
        time.sleep(1.5)
        got = numbers(cloud.channel_messages(channel))
        assert got == list(range(1, 701))
        sizes = batches(cloud.channel_frames(channel))
        assert max(sizes) <= 100 and len(sizes) >= 7, sizes
        assert agent.count(r"^Sent 100 logs for batching\.$") >= 6
        assert agent.alive()
    finally:
        agent.stop()


def test_agent_restart_resumes_without_gap(workdir, cloud, program):
    channel = f"program-log-channel-{program}"
    grant_program(cloud, program)
    run_container(program, NUMBERED)
    agent = start_agent(workdir, cloud)
    try:
        cloud.wait_for(lambda: len(cloud.channel_messages(channel)) >= 150, timeout=60)
    finally:
        agent.stop()  # killed mid-stream, no goodbye
    before = cloud.channel_messages(channel)
    time.sleep(2)

    again = start_agent(workdir, cloud)
    try:
        again.wait_for(r"^Backtracking logs for program_id: " + re.escape(program), timeout=30)
        top = numbers(before)[-1]
        cloud.wait_for(lambda: numbers(cloud.channel_messages(channel))[-1] > top + 300, timeout=60,
                       message="shipping resumed")
    finally:
        again.stop()
    everything = cloud.channel_messages(channel)
    got = numbers(everything)
    # No gap: every number from the first to the last arrived.
    assert set(got) == set(range(1, max(got) + 1))
    # Repeats only within the minute before the last position stored before the kill.
    newest_before = max(m["createdAt"] for m in before)
    seen = set()
    for n, m in zip(got, everything):
        if n in seen:
            assert m["createdAt"] > newest_before - 60 * 10**9 - 10**9, (n, m)
        seen.add(n)
    # Within one run nothing is repeated.
    assert len(set(numbers(before))) == len(before)


def test_new_channel_restarts_shipping(workdir, cloud, program):
    """Admitting a channel clears the program-logs flag, as a deployment does: the
    supervisor restarts the program-logs task and the new program is tailed."""
    other = program + "-b"
    try:
        cloud.set_programs([{"id": program, "name": "a", "hardRealtime": False},
                            {"id": other, "name": "b", "hardRealtime": False}])
        cloud.set_grants([cloud.program_grant(program)])
        run_container(program, NUMBERED)
        run_container(other, NUMBERED)
        agent = start_agent(workdir, cloud)
        try:
            cloud.wait_for(lambda: len(cloud.channel_messages(f"program-log-channel-{program}")) >= 50, timeout=60)
            starts = agent.count(STARTED)
            cloud.set_grants([cloud.program_grant(program), cloud.program_grant(other)])
            agent.wait_for(r"^Sent shutdown signal to program logs task to refresh the logs", timeout=20)
            agent.wait_for(r"^Program logs task stopped gracefully and will be restarted\.$", timeout=5)
            cloud.wait_for(lambda: agent.count(STARTED) > starts, timeout=5)
            cloud.wait_for(lambda: len(cloud.channel_messages(f"program-log-channel-{other}")) >= 50, timeout=60)
            assert numbers(cloud.channel_messages(f"program-log-channel-{other}"))[:50] == list(range(1, 51))
        finally:
            agent.stop()
    finally:
        world.remove_containers([other])
        try:
            os.remove(f"{POSITIONS}/{other}.json")
        except FileNotFoundError:
            pass


def test_autonomous_stops_shipping_and_online_resumes_it(workdir, cloud, program):
    channel = f"program-log-channel-{program}"
    grant_program(cloud, program)
    run_container(program, NUMBERED)
    agent = start_agent(workdir, cloud)
    try:
        cloud.wait_for(lambda: len(cloud.channel_messages(channel)) >= 100, timeout=60)
        # Log shipping starts beside the first admission, which then restarts it: once or twice.
        starts = agent.count(STARTED)
        cloud.set_agent("agent-1", "another-secret")
        agent.wait_for(r"^Transitioning from online mode to autonomous mode\.$", timeout=20)
        agent.wait_for(r"^Sent shutdown signal to program logs task\.$", timeout=5)
        agent.wait_for(r"^Program logs task stopped gracefully\.$", timeout=5)
        time.sleep(1.5)  # a batch in flight may still land
        paused = len(cloud.channel_messages(channel))
        time.sleep(4)
        assert len(cloud.channel_messages(channel)) == paused
        assert agent.count(STARTED) == starts

        cloud.set_agent("agent-1", "secret-1")
        agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", timeout=20)
        cloud.wait_for(lambda: agent.count(STARTED) == starts + 1, timeout=5)
        cloud.wait_for(lambda: len(cloud.channel_messages(channel)) > paused + 300, timeout=60)
        got = numbers(cloud.channel_messages(channel))
        assert set(got) == set(range(1, max(got) + 1))  # lines printed while autonomous arrive too
        assert agent.alive()
    finally:
        agent.stop()


def test_a_grant_url_that_drops_syns_holds_up_no_other_shipping(workdir, cloud, program):
    """A grant whose address never completes a connection (a listening socket whose backlog
    is full drops every SYN) is tried again at every refresh; meanwhile the shipping program's
    lines keep arriving, and a grant listed after the dead one is admitted all the same."""
    channel = f"program-log-channel-{program}"
    late = f"program-log-channel-{program}-late"
    listener = socket.socket()
    filler = socket.socket()
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        filler.connect(listener.getsockname())  # fills the queue: nothing is ever accepted
        dead = cloud.program_grant(program + "-dead", scheme="ws")
        dead["url"] = f"ws://127.0.0.1:{listener.getsockname()[1]}/channels/dead"

        grant_program(cloud, program)
        run_container(program, NUMBERED)
        agent = start_agent(workdir, cloud)
        try:
            cloud.wait_for(lambda: len(cloud.channel_messages(channel)) >= 100, timeout=60)
            cloud.set_grants([dead, cloud.program_grant(program), cloud.program_grant(program + "-late")])
            agent.wait_for(rf"^New channel with name {re.escape(dead['channelName'])} discovered\.", timeout=15)
            cloud.wait_for(lambda: [c for c in cloud.channel_connections(channel=late) if c["open"]], timeout=15,
                           message="the grant after the dead one admitted")
            # Over more than one open limit (30 s) of the dead URL, lines never stop for long.
            since, start = len(cloud.channel_frames(channel)), time.time()
            time.sleep(40)
            end = time.time()
            # The window's edges count: a stall that starts or ends it is a gap as well.
            times = [start] + [f["time"] for f in cloud.channel_frames(channel)[since:]] + [end]
            gaps = [b - a for a, b in zip(times, times[1:])]
            assert max(gaps) < 10, f"shipping stalled for {max(gaps):.1f} s ({len(times) - 2} lines in 40 s)"
            assert agent.count(r"^Failed to update managed channels: WebSocket connection failed: ") >= 1
            assert agent.alive()
        finally:
            agent.stop()
    finally:
        filler.close()
        listener.close()
