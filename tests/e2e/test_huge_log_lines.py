"""Programs printing lines of about a megabyte flat out, some of control characters that
JSON escaping makes six times longer: every byte reaches the cloud, and no log message
reaches the channel's limit (the cloud double closes a channel with 1009 on a message of
1 MiB or more)."""
import os
import re
import uuid

import pytest

import world
from agent_process import Agent, write_config

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n"
POSITIONS = "/opt/corvane/programs/log_positions"
LIMIT = 1024 * 1024
LINE = 1024 * 1024  # bytes a line holds before its "\n"
CONTROL_LINE = 300_000
LINES = 8
# The engine stamps every 16 KiB piece of a long line; a terminal container's log gives the
# pieces one after the other, each behind its stamp, so the later stamps sit inside the text
# (and a line of 1 MiB with them passes the Docker client's item limit: the client's later
# piece starts with the line's stamp, as the engine's own).
STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{1,9})?Z ")


@pytest.fixture(scope="module", autouse=True)
def docker_world():
    world.ensure_test_image()


@pytest.fixture
def programs():
    ids = [f"e2e-huge-{kind}-{uuid.uuid4().hex[:8]}" for kind in ("plain", "tty")]
    yield ids
    world.remove_containers(ids)
    for pid in ids:
        try:
            os.remove(f"{POSITIONS}/{pid}.json")
        except FileNotFoundError:
            pass


def printed(eol="\n"):
    """What the program prints: numbered lines, the middle one of control characters."""
    out = []
    for k in range(1, LINES + 1):
        head = f"L{k} "
        if k == LINES // 2:
            out.append(head + "\x01" * (CONTROL_LINE - len(head)) + eol)
        else:
            out.append(head + "x" * (LINE - len(head)) + eol)
    return out


SCRIPT = (
    f"k=0; while [ $k -lt {LINES} ]; do k=$((k+1)); printf 'L%d ' $k; "
    f"if [ $k -eq {LINES // 2} ]; then head -c $(({CONTROL_LINE} - ${{#k}} - 2)) /dev/zero | tr '\\0' '\\001'; "
    f"else head -c $(({LINE} - ${{#k}} - 2)) /dev/zero | tr '\\0' x; fi; echo; done; sleep 100000"
)


def test_huge_lines_arrive_whole_in_messages_below_the_limit(workdir, cloud, programs):
    plain, tty = programs
    cloud.set_programs([{"id": p, "name": p, "hardRealtime": False} for p in programs])
    cloud.set_grants([cloud.program_grant(p) for p in programs])
    world.docker("run", "-d", "--name", plain, world.runner_image(), "sh", "-c", SCRIPT)
    world.docker("run", "-d", "-t", "--name", tty, world.runner_image(), "sh", "-c", SCRIPT)
    lines = {plain: printed(), tty: printed("\r\n")}
    want = {p: "".join(lines[p]) for p in programs}
    write_config(workdir, CONFIG)
    agent = Agent(workdir, env=cloud.agent_env()).start()
    got = {}

    def arrived():
        for p in programs:
            bodies = "".join(m["body"] for m in cloud.channel_messages(f"program-log-channel-{p}"))
            got[p] = STAMP.sub("", bodies) if p == tty else bodies
        return all(len(got[p]) >= len(want[p]) for p in programs)

    try:
        agent.wait_for(r"^Channel manager initialized successfully\.$", timeout=20)
        arrived_in_time = True
        try:
            cloud.wait_for(arrived, timeout=90, interval=1.0, message="every line on both channels")
        except TimeoutError:  # the checks below say what is missing
            arrived_in_time = False
        closed_too_long = [c for c in cloud.channel_connections() if c.get("close_code") == 1009]
        sizes = {p: [len(f["text"]) for f in cloud.channel_frames(f"program-log-channel-{p}") if f.get("text")]
                 for p in programs}
        assert agent.alive()
    finally:
        agent.stop()
    assert not closed_too_long, closed_too_long
    for p in programs:
        assert sizes[p] and max(sizes[p]) < LIMIT, (p, max(sizes[p], default=0))
        # Every line whole (a restart of shipping may send some again); by number, not by
        # content: megabytes in a failure message help nobody.
        missing = [n for n, line in enumerate(lines[p], 1) if line not in got[p]]
        assert not missing, (p, missing, len(got[p]), len(want[p]))
    assert arrived_in_time
