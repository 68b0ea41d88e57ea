"""Program control over the queue: stop, start and remove a program's container in the real
Docker Engine, with the handlers' lines, the log-position reset and the acknowledgement rules."""
import json
import time

import pytest

import world
from test_deploy import POSITIONS_DIR, deploy_world, scenario  # noqa: F401 (fixtures)

TARGET_LINES = {
    "stop": "Got an advisory to stop a program but could not deserialize the request.",
    "start": "Got an advisory to start a program but could not deserialize the request.",
    "remove": "Got an advisory to remove a docker program but could not deserialize the request.",
}


def run_container(name, start=True):
    args = ["run", "-d"] if start else ["create"]
    world.docker(*args, "--name", name, "--network", "host", world.runner_image(), "sleep", "3600")


def acked(s, sent):
    return {"ack": True, "messageId": sent["messageId"]} in s.cloud.acks()


def command(s, kind, data, ack=True, timeout=40):
    sent = s.cloud.push(f"request:{kind}-program", data)
    if ack:
        s.cloud.wait_for(lambda: acked(s, sent), timeout=timeout, message=f"{kind} acknowledged")
    return sent


def test_stop_then_start_resets_the_log_position(scenario):
    s = scenario
    pid = s.program_id("ctl")
    run_container(pid)
    run_container(pid + "-suffix")  # a longer name that must never match
    s.program_ids.append(pid + "-suffix")

    command(s, "stop", {"programId": pid, "extra": 1})
    assert world.container_state(pid) == "exited"
    assert s.agent.count(rf"^Attempting to stop program '{pid}'\.$") == 1
    assert s.agent.count(rf"^Container with name {pid} exists, stopping\.$") == 1

    before = int(time.time() * 1_000_000)
    command(s, "start", {"programId": pid})
    after = int(time.time() * 1_000_000)
    assert world.container_state(pid) == "running"
    assert s.agent.count(rf"^Attempting to start program '{pid}'\.$") == 1
    assert s.agent.count(rf"^Container with name {pid} exists, starting\.$") == 1
    stored = json.loads((POSITIONS_DIR / f"{pid}.json").read_text())
    assert list(stored) == ["last_position", "refresh_tailing"]
    assert before <= int(stored["last_position"][pid]["timestamp"]) <= after
    assert world.container_state(pid + "-suffix") == "running"


def test_remove_of_a_running_program_is_forced_and_not_acknowledged(scenario):
    s = scenario
    pid = s.program_id("rm")
    run_container(pid)
    sent = command(s, "remove", {"programId": pid}, ack=False)
    s.agent.wait_for(rf"^Successfully removed container {pid}\.$", timeout=40)
    assert world.container_state(pid) is None
    lines = [m for m in s.agent.messages() if pid in m or m.startswith("Mandatory")]
    assert lines == [f"Attempting to remove container {pid}.", f"Container with name {pid} exists, starting removal.",
                     "Mandatory sleep of 8 seconds", f"Successfully removed container {pid}."]
    # The next command is handled only after the removal; the removal itself gets no ack.
    after = s.cloud.push("request:program-overview")
    s.cloud.wait_for(lambda: acked(s, after), timeout=20)
    assert not acked(s, sent)


def test_commands_for_programs_without_a_container(scenario):
    s = scenario
    pid = "e2e-no-such-program"
    command(s, "stop", {"programId": pid})
    command(s, "start", {"programId": pid})
    command(s, "remove", {"programId": pid}, ack=False)
    s.agent.wait_for(rf"^No container with name {pid} found\.$", timeout=10)
    assert s.agent.count(r"exists, (stopping|starting)") == 0
    assert s.agent.count(r"^Mandatory sleep") == 0
    assert not (POSITIONS_DIR / f"{pid}.json").exists()


def test_undecodable_control_messages(scenario):
    s = scenario
    for kind in ("stop", "start", "remove"):
        for data in ({"programId": 5}, {"id": "x"}, "p1", None):
            command(s, kind, data, ack=kind != "remove")
    last = s.cloud.push("request:program-overview")
    s.cloud.wait_for(lambda: acked(s, last), timeout=20)
    for kind, line in TARGET_LINES.items():
        assert s.agent.count("^" + line.replace(".", r"\.") + "$", level="ERROR") == 4, kind
    assert s.agent.alive()
