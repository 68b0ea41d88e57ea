"""Stored log positions end to end: real containers printing numbered lines, the real agent,
the cloud double's channels. A positions file that cannot be read holds the program's log
shipping instead of sending its whole log again; a position ahead of the clock does not
silence the program; an agent killed at random moments loses no line and re-sends at most
the 60 s step back plus the save interval per kill, and its positions files stay whole."""
import json
import os
import random
import re
import shutil
import time
from calendar import timegm

import pytest

import programs
import world
from agent_process import Agent, write_config
from programs import POSITIONS, fresh_program

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n"
EVERY_100_MS = "i=0; while true; do i=$((i+1)); echo \"line $i\"; usleep 100000; done"
STEP_BACK = 60       # seconds a stored position lies before the newest line shipped
SAVE_SPACING = 6     # seconds per waiting program between two rounds of forward-only saves
STARTED = r"^Starting fetching and sending program logs for any active program channels\.$"
WAITS = r"^Log shipping for program (\S+) waits: its positions file cannot be read: "


@pytest.fixture(scope="module", autouse=True)
def docker_world():
    world.ensure_test_image()


@pytest.fixture
def program():
    yield from fresh_program("e2e-pos")


def fresh_programs(n):
    gens = [fresh_program("e2e-pos") for _ in range(n)]
    ids = [next(g) for g in gens]
    try:
        yield ids
    finally:
        for pid in ids:  # a directory left in place of a positions file
            shutil.rmtree(f"{POSITIONS}/{pid}.json", ignore_errors=True)
        for g in gens:
            g.close()


@pytest.fixture
def two_programs():
    yield from fresh_programs(2)


@pytest.fixture
def five_programs():
    yield from fresh_programs(5)


def grant(cloud, ids):
    cloud.set_programs([{"id": i, "name": i, "hardRealtime": False} for i in ids])
    cloud.set_grants([cloud.program_grant(i) for i in ids])


def start_agent(workdir, cloud):
    write_config(workdir, CONFIG)
    return Agent(workdir, env=cloud.agent_env()).start()


def received(cloud, pid, since=0):
    out = []
    for m in cloud.channel_messages(channel=f"program-log-channel-{pid}", since=since):
        hit = re.fullmatch(r"line (\d+)\n", m["body"])
        if hit:
            out.append(int(hit.group(1)))
    return out


def printed_lines(pid):
    """(number, time in microseconds since the epoch) of every line the program printed."""
    out = []
    for raw in world.docker("logs", "--timestamps", pid).stdout.splitlines():
        stamp, _, text = raw.partition(" ")
        hit = re.fullmatch(r"line (\d+)", text)
        if hit:
            out.append((int(hit.group(1)), micros(stamp)))
    return out


def micros(stamp):
    """An RFC 3339 UTC time stamp with nanoseconds as microseconds since the epoch."""
    whole, _, frac = stamp.rstrip("Z").partition(".")
    return timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) * 1_000_000 + int((frac + "000000")[:6])


def record(pid, position):
    return json.dumps({"last_position": {pid: {"timestamp": str(position)}}, "refresh_tailing": False},
                      separators=(",", ":"))


def wait_printed(pid, n, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = printed_lines(pid)
        if len(lines) >= n:
            return lines
        time.sleep(0.2)
    raise AssertionError(f"{pid} printed fewer than {n} lines in {timeout} s")


def wait_all_after(cloud, pid, after_micros, timeout=90):
    """Waits until every line printed so far and stamped after `after_micros` has arrived;
    returns the numbers received."""
    want = {n for n, t in printed_lines(pid) if t > after_micros}
    missing = want
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        missing = want - set(received(cloud, pid))
        if not missing:
            return received(cloud, pid)
        time.sleep(1)
    raise AssertionError(f"{len(missing)} of {len(want)} lines of {pid} never arrived, e.g. {sorted(missing)[:10]}")


def test_an_unreadable_positions_file_holds_shipping_until_it_can_be_read(workdir, cloud, two_programs):
    """A directory in place of the file, and a file over the 64 KiB read limit: the agent
    waits (one warning each) instead of shipping the whole log again, and once the file can
    be read it resumes from the position in it, losing nothing."""
    directory, oversized = two_programs
    grant(cloud, [directory, oversized])
    for pid in (directory, oversized):
        programs.run_container(pid, EVERY_100_MS)
    positions = {}
    for pid in (directory, oversized):
        lines = wait_printed(pid, 30)
        positions[pid] = lines[19][1]  # line 20's time, in whole microseconds
    os.makedirs(f"{POSITIONS}/{directory}.json", exist_ok=True)
    with open(f"{POSITIONS}/{oversized}.json", "w") as f:
        f.write(record(oversized, positions[oversized]) + " " * (65 * 1024))

    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(STARTED, timeout=60)
        # Beyond the 6 s backtracking wait and two retries: still nothing shipped.
        time.sleep(16)
        for pid in (directory, oversized):
            got = received(cloud, pid)
            assert got == [], f"{pid}: {len(got)} lines shipped from an unreadable positions file, e.g. {got[:5]}"
            assert agent.count(WAITS.replace(r"(\S+)", re.escape(pid)), level="WARN") == 1

        # Mended: the record is readable again.
        shutil.rmtree(f"{POSITIONS}/{directory}.json")
        for pid in (directory, oversized):
            with open(f"{POSITIONS}/{pid}.json", "w") as f:
                f.write(record(pid, positions[pid]))
        for pid in (directory, oversized):
            got = wait_all_after(cloud, pid, positions[pid])
            old = [n for n in got if n < 20]
            assert old == [], f"{pid}: lines at or before the stored position shipped: {old[:10]}"
            assert len(got) == len(set(got)), f"{pid}: lines shipped twice"
            agent.wait_for(rf"^Log shipping for program {re.escape(pid)} goes on", timeout=5)
        assert agent.alive()
    finally:
        agent.stop()


def test_a_position_ahead_of_the_clock_is_moved_back_to_a_minute_before_now(workdir, cloud, program):
    """A clock set back leaves the stored position in the future: the program's lines are
    shipped anyway, from a minute before now, after one warning."""
    grant(cloud, [program])
    programs.run_container(program, EVERY_100_MS)
    wait_printed(program, 5)
    ahead = int(time.time() * 1_000_000) + 3600 * 1_000_000
    with open(f"{POSITIONS}/{program}.json", "w") as f:
        f.write(record(program, ahead))
    agent = start_agent(workdir, cloud)
    try:
        agent.wait_for(STARTED, timeout=60)
        time.sleep(3)
        # The container started seconds ago: every line of it lies within the minute.
        got = wait_all_after(cloud, program, 0, timeout=60)
        assert len(got) == len(set(got)), "lines shipped twice"
        assert agent.count(rf"^Log position of program {re.escape(program)} lies ahead of the clock",
                           level="WARN") == 1
        with open(f"{POSITIONS}/{program}.json") as f:
            stored = int(json.load(f)["last_position"][program]["timestamp"])
        assert stored < int(time.time() * 1_000_000)
    finally:
        agent.stop()


def check_positions_file(pid):
    """The program's positions file, if any, is a whole record; returns its position."""
    path = f"{POSITIONS}/{pid}.json"
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    data = json.loads(text)  # a torn file fails here
    assert isinstance(data["last_position"], dict) and isinstance(data["refresh_tailing"], bool), text
    entry = data["last_position"].get(pid)
    if entry is None:
        return None
    assert re.fullmatch(r"-?\d+", entry["timestamp"]), text
    return int(entry["timestamp"])


def kill_and_restart(workdir, cloud, ids, kills, seed):
    """Kills the agent with SIGKILL `kills` times at random moments (some while it starts up or
    waits to backtrack, most within 8 s after it shipped again),
    restarting it each time; checks the positions files after each kill, then that every
    line arrives. Returns the lines shipped again after each restart, per program."""
    rng = random.Random(seed)
    print(f"random seed {seed}")
    per_kill = {pid: [] for pid in ids}
    seen = {pid: set() for pid in ids}
    cursor = 0
    for k in range(kills + 1):
        agent = start_agent(workdir, cloud)
        try:
            if k == kills:
                # The last run is left alone: everything printed must arrive.
                for pid in ids:
                    wait_all_after(cloud, pid, -1, timeout=120)
            elif rng.random() < 0.3:
                time.sleep(rng.uniform(0.5, 6))  # starting up, or in the backtracking wait
            else:
                # While shipping: a while after this run's first frame.
                cloud.wait_for(lambda: cloud.channel_frames(since=cursor), timeout=60, interval=0.2)
                time.sleep(rng.uniform(0, 8))
        finally:
            agent.stop()
        for pid in ids:
            check_positions_file(pid)
        frames = cloud.channel_frames(since=cursor)
        if frames:
            cursor = max(f["seq"] for f in frames)
        for pid in ids:
            again = 0
            for f in frames:
                if f.get("channel") != f"program-log-channel-{pid}" or not isinstance(f.get("message"), dict):
                    continue
                hit = re.fullmatch(r"line (\d+)\n", f["message"].get("body", ""))
                if not hit:
                    continue
                n = int(hit.group(1))
                if n in seen[pid]:
                    again += 1
                seen[pid].add(n)
            per_kill[pid].append(again)
    return per_kill


def assert_crash_consistent(cloud, ids, per_kill):
    # 10 lines a second: the minute, a program's save interval (the saves of all programs go
    # in rounds, one every SAVE_SPACING times the programs waiting; a spacing more while a
    # backlog is caught up) and a batch cycle, and one batch of 100 written but not yet
    # recorded when the kill came.
    interval = SAVE_SPACING * len(ids)
    bound = 10 * (STEP_BACK + interval + SAVE_SPACING + 2) + 100
    for pid in ids:
        got = received(cloud, pid)
        printed = printed_lines(pid)
        # Only what was printed before the last check counts; the program goes on.
        upto = max(set(got))
        lost = sorted(set(range(1, upto + 1)) - set(got))
        assert not lost, f"{pid}: {len(lost)} lines lost, e.g. {lost[:10]}"
        assert printed and printed[0][0] == 1
        print(f"{pid}: lines shipped again per restart {per_kill[pid]} "
              f"(total {sum(per_kill[pid])}, at most {max(per_kill[pid])}; bound {bound})")
        assert max(per_kill[pid]) <= bound, f"{pid}: {max(per_kill[pid])} lines shipped again after one restart"


def test_an_agent_killed_at_random_moments_loses_no_line(workdir, cloud, program):
    grant(cloud, [program])
    programs.run_container(program, EVERY_100_MS)
    seed = int(os.environ.get("CORVANE_CRASH_SEED", random.randrange(1 << 30)))
    per_kill = kill_and_restart(workdir, cloud, [program], 12, seed)
    assert_crash_consistent(cloud, [program], per_kill)


def test_an_agent_killed_at_random_moments_while_five_programs_log(workdir, cloud, five_programs):
    grant(cloud, five_programs)
    for pid in five_programs:
        programs.run_container(pid, EVERY_100_MS)
    seed = int(os.environ.get("CORVANE_CRASH_SEED", random.randrange(1 << 30)))
    per_kill = kill_and_restart(workdir, cloud, five_programs, 8, seed)
    assert_crash_consistent(cloud, five_programs, per_kill)
