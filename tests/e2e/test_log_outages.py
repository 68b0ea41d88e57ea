"""Log lines across channel outages, end to end: a real container printing numbered lines,
the real agent, the cloud double's channel resetting, refusing, going silent or losing its
grant. Lines may arrive twice; none may be missing once the channel is back and the cloud
has answered on it.

The reset-and-refusal scenario takes two outages, both longer than the 60 s the stored
position steps back: 90 s and, by default, 90 s again. CORVANE_LONG_OUTAGE_SECONDS=240
makes the second one 4 minutes (run by hand; too long for every ./test.sh).
"""
import os
import re
import time

import pytest

import programs
import world
from agent_process import Agent, write_config
from programs import POSITIONS, fresh_program

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n"
GRANTS = "/agent/authenticated/web-socket-channels"
STARTED = r"^Starting fetching and sending program logs for any active program channels\.$"
EVERY_100_MS = "i=0; while true; do i=$((i+1)); echo \"line $i\"; usleep 100000; done"
OUTAGE = 90
LONG_OUTAGE = float(os.environ.get("CORVANE_LONG_OUTAGE_SECONDS", "90"))


@pytest.fixture(scope="module", autouse=True)
def docker_world():
    world.ensure_test_image()


@pytest.fixture
def program():
    yield from fresh_program("e2e-out")


def run_container(name, command=EVERY_100_MS):
    programs.run_container(name, command)


def start_agent(workdir, cloud):
    write_config(workdir, CONFIG)
    return Agent(workdir, env=cloud.agent_env()).start()


def received(cloud, channel):
    out = []
    for m in cloud.channel_messages(channel=channel):
        hit = re.fullmatch(r"line (\d+)\n", m["body"])
        if hit:
            out.append(int(hit.group(1)))
    return out


def printed_so_far(pid):
    last = world.docker("logs", "--tail", "1", pid).stdout.split()
    return int(last[-1]) if last else 0


def assert_every_number_arrives(cloud, channel, pid, timeout=120):
    """Every number printed up to now reaches the channel within `timeout` seconds."""
    upto = printed_so_far(pid)
    assert upto > 0
    missing = set()

    def complete():
        nonlocal missing
        missing = set(range(1, upto + 1)) - set(received(cloud, channel))
        return not missing

    try:
        cloud.wait_for(complete, timeout=timeout, interval=1)
    except Exception:
        pass
    assert not missing, f"{len(missing)} of {upto} lines never arrived, e.g. {sorted(missing)[:10]}"


def stored_position(pid):
    try:
        with open(f"{POSITIONS}/{pid}.json") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    hit = re.search(r'"timestamp":"(-?\d+)"', text)
    return int(hit.group(1)) if hit else None


def refuse_channel(cloud, channel):
    cloud.script("GET", f"/channels/{channel}", status=503)


def test_lines_survive_a_reset_channel_refused_for_longer_than_the_step_back(workdir, cloud, program):
    channel = f"program-log-channel-{program}"
    cloud.set_programs([{"id": program, "name": program, "hardRealtime": False}])
    cloud.set_grants([cloud.program_grant(program)])
    cloud.set_channel_ack(True, channel)  # the cloud answers every log message
    run_container(program)
    agent = start_agent(workdir, cloud)
    try:
        cloud.wait_for(lambda: len(received(cloud, channel)) >= 20, timeout=60)
        for seconds in (OUTAGE, LONG_OUTAGE):
            refuse_channel(cloud, channel)
            cloud.close_channel(channel, abrupt=True)
            time.sleep(seconds)
            cloud.clear_scripts()
            # A refused grant is tried again after a back-off that doubles up to 60 s.
            cloud.wait_for(lambda: [c for c in cloud.channel_connections(channel=channel) if c["open"]], timeout=150)
            assert_every_number_arrives(cloud, channel, program)
        assert agent.alive()
    finally:
        agent.stop()


def test_lines_survive_unanswered_pings_and_the_position_moves_again_after(workdir, cloud, program):
    """The cloud stops reading and answering the channel: the agent drops it after three
    pings and re-admits it; the new connections get no pongs either for 90 s. Once pongs
    come back (the cloud answers, without any text), every line is there and the stored
    position moves on again instead of staying at the outage."""
    channel = f"program-log-channel-{program}"
    cloud.set_programs([{"id": program, "name": program, "hardRealtime": False}])
    cloud.set_grants([cloud.program_grant(program)])
    run_container(program)
    agent = start_agent(workdir, cloud)
    try:
        cloud.wait_for(lambda: len(received(cloud, channel)) >= 20, timeout=60)
        cloud.set_channel_pongs(False, channel)
        cloud.stall_channel(channel)
        agent.wait_for(rf"^Channel '{re.escape(channel)}' failed to respond after 3 pings\. Removing it\.$",
                       level="DEBUG", timeout=30)
        time.sleep(OUTAGE)
        held = stored_position(program)
        cloud.set_channel_pongs(True, channel)
        assert_every_number_arrives(cloud, channel, program)
        cloud.wait_for(lambda: (stored_position(program) or 0) > (held or 0) + 30_000_000, timeout=30, interval=1)
        assert agent.alive()
    finally:
        agent.stop()


def test_lines_survive_grants_missing_at_start_up_and_a_grant_withdrawn(workdir, cloud, program):
    """Grants unavailable when the agent starts: the refresh admits the channel once they
    come, and the lines printed before reach it. Later the grant is withdrawn while the
    channel resets, for 90 s: when it is granted again, every line is there."""
    channel = f"program-log-channel-{program}"
    cloud.set_programs([{"id": program, "name": program, "hardRealtime": False}])
    cloud.set_grants([cloud.program_grant(program)])
    cloud.script("GET", GRANTS, status=503)
    run_container(program)
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(r'^Failed to initialize channel manager: NoGrants\("No channel grants found\."\)$',
                       level="ERROR", timeout=30)
        agent.wait_for(STARTED, timeout=30)
        time.sleep(10)
        cloud.clear_scripts()
        assert_every_number_arrives(cloud, channel, program, timeout=60)

        cloud.set_grants([])
        cloud.close_channel(channel, abrupt=True)
        time.sleep(OUTAGE)
        cloud.set_grants([cloud.program_grant(program)])
        assert_every_number_arrives(cloud, channel, program)
        assert agent.alive()
    finally:
        agent.stop()


def test_a_program_listed_twice_gets_one_tailer(workdir, cloud, program):
    channel = f"program-log-channel-{program}"
    entry = {"id": program, "name": program, "hardRealtime": False}
    cloud.set_programs([entry, dict(entry, name="again")])
    cloud.set_grants([cloud.program_grant(program)])
    run_container(program, "i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo \"line $i\"; done; sleep 1000")
    agent = start_agent(workdir, cloud)
    try:
        cloud.wait_for(lambda: set(received(cloud, channel)) >= set(range(1, 31)), timeout=60)
        time.sleep(3)  # a second tailer would have shipped its copy by now
        got = received(cloud, channel)
        assert sorted(got) == list(range(1, 31)), f"{len(got)} lines for 30"
    finally:
        agent.stop()


def test_a_peer_flooding_frames_causes_no_positions_write_per_frame(workdir, cloud, program):
    """The positions file is rewritten only when its record changes: tiny text frames from
    the cloud, which only confirm what is already confirmed, leave it alone."""
    channel = f"program-log-channel-{program}"
    cloud.set_programs([{"id": program, "name": program, "hardRealtime": False}])
    cloud.set_grants([cloud.program_grant(program)])
    run_container(program, "echo \"line 1\"; sleep 1000")
    agent = start_agent(workdir, cloud)
    path = f"{POSITIONS}/{program}.json"
    try:
        cloud.wait_for(lambda: received(cloud, channel) == [1], timeout=60)
        cloud.wait_for(lambda: stored_position(program) is not None, timeout=10)
        time.sleep(2)
        before = os.stat(path).st_ino
        for _ in range(200):
            cloud.send_channel(channel, "ok")
        time.sleep(3)
        assert os.stat(path).st_ino == before, "the positions file was rewritten for the frames"
        assert agent.alive()
    finally:
        agent.stop()


@pytest.fixture
def second_program():
    yield from fresh_program("e2e-out")


def test_shipping_starts_again_by_itself_after_the_program_list_failed(workdir, cloud, program, second_program):
    ids = [program, second_program]
    channels = {p: f"program-log-channel-{p}" for p in ids}
    cloud.set_programs([{"id": p, "name": p, "hardRealtime": False} for p in ids])
    cloud.set_grants([cloud.program_grant(p) for p in ids])
    for p in ids:
        cloud.set_channel_ack(True, channels[p])
        run_container(p)
    agent = start_agent(workdir, cloud)
    try:
        for p in ids:
            cloud.wait_for(lambda: len(received(cloud, channels[p])) >= 10, timeout=60)
        # Log shipping restarts (a start of a running program) while the cloud refuses the
        # program list; it answers again as soon as the restart has failed.
        # Shipping starts while the command link may still be connecting: the command must
        # reach a consumer.
        agent.wait_for(r"^Websocket connection created successfully$", timeout=30)
        cloud.script("GET", "/agent/authenticated/programs", status=503)
        cloud.push("request:start-program", {"programId": program}, hold=True)
        agent.wait_for(r"^Could not get remote state, so didn't start program logging\.$", timeout=30, level="ERROR")
        cloud.clear_scripts()
        marks = {p: printed_so_far(p) for p in ids}
        # Nothing else happens: no deployment, no admission, no passage through autonomous.
        for p in ids:
            cloud.wait_for(lambda: any(n > marks[p] for n in received(cloud, channels[p])), timeout=60, interval=1,
                           message=f"new lines of {p}")
        assert agent.count(r"^Transitioning from online mode to autonomous mode\.$") == 0
        assert agent.alive()
    finally:
        agent.stop()
