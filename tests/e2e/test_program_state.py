"""The program-state report: every program the cloud assigns, with its container's state
in the real Docker Engine, every 5 seconds while online and on request."""
import json
import time
from datetime import datetime

import pytest

import world
from test_deploy import CONNECTED, deploy_world, scenario, start_scenario, stop_scenario, unique  # noqa: F401

REPORT = "/agent/authenticated/programs/report-status"


def reports(s, since=0):
    return [r for r in s.cloud.requests(path=REPORT, since=since)]


def test_report_lists_programs_in_cloud_order_with_docker_states(scenario):
    s = scenario
    running, stopped, missing, unrelated = (s.program_id(p) for p in ("running", "stopped", "missing", "unrelated"))
    world.docker("run", "-d", "--name", running, "--network", "host", world.runner_image(), "sleep", "3600")
    world.docker("create", "--name", stopped, world.runner_image(), "true")
    world.docker("start", "-a", stopped, timeout=60)
    world.docker("run", "-d", "--name", unrelated, "--network", "host", world.runner_image(), "sleep", "3600")
    created = {n: json.loads(world.docker("inspect", n).stdout)[0]["Created"] for n in (running, stopped)}
    s.cloud.set_programs([{"id": missing, "name": "Missing"}, {"id": running, "name": "Running", "hardRealtime": True},
                          {"id": stopped, "name": "Stopped"}, {"id": running, "name": "Twice"}])
    mark = s.cloud.mark()
    sent = s.cloud.push("request:program-overview")
    s.cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in s.cloud.acks(), timeout=20)
    r = s.cloud.wait_for(lambda: reports(s, mark), timeout=10, message="report")[0]
    body = r["json"]["programs"]
    assert [(p["id"], p["name"], p["state"]) for p in body] == [
        (missing, "Missing", "not-deployed"), (running, "Running", "running"), (stopped, "Stopped", "exited"),
        (running, "Twice", "running")]
    assert body[0]["createdAt"] is None
    assert all(isinstance(p["createdAt"], int) for p in body[1:])
    assert all(list(p) == ["id", "name", "state", "createdAt"] for p in body)
    assert r["body"] == json.dumps(r["json"], separators=(",", ":"))  # compact, in this key order
    for entry, name in ((body[1], running), (body[2], stopped)):
        docker_created = datetime.fromisoformat(created[name][:19] + "+00:00").timestamp()
        assert abs(entry["createdAt"] - docker_created) <= 1
    for h, v in (("content-type", "application/json"), ("accept", "application/json"), ("agent-id", "agent-1"),
                 ("agent-secret", "secret-1")):
        assert r["headers"][h] == v


def test_periodic_reports_while_online_and_refused_reports(scenario):
    s = scenario
    pid = s.program_id("periodic")
    s.cloud.set_programs([{"id": pid, "name": "P"}])
    mark = s.cloud.mark()
    s.cloud.wait_for(lambda: len(reports(s, mark)) >= 3, timeout=20, message="three periodic reports")
    s.cloud.script("POST", REPORT, status=201, text="not quite")
    s.agent.wait_for(r"^CVN-E10011 - Cannot notify the server of the local system state\.\. not quite$",
                     level="ERROR", timeout=15)
    s.cloud.clear_scripts()

    # An empty program list sends nothing.
    s.cloud.set_programs([])
    time.sleep(1)  # a report already under way may still arrive
    mark = s.cloud.mark()
    s.cloud.wait_for(lambda: len(s.cloud.requests(path="/agent/authenticated/programs", since=mark)) >= 2,
                     timeout=20, message="two program-list fetches")
    assert reports(s, mark) == []


def test_no_reports_while_autonomous(deploy_world, tmp_path):
    s = start_scenario(tmp_path)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        s.cloud.set_programs([{"id": unique("auto"), "name": "A"}])
        s.cloud.set_agent("agent-1", "another-secret")  # authentication now fails: autonomous
        s.agent.wait_for(r"^Transitioning from online mode to autonomous mode\.$", timeout=20)
        time.sleep(2)  # a report already under way may still arrive
        mark = s.cloud.mark()
        time.sleep(11)
        assert reports(s, mark) == []
        s.cloud.set_agent("agent-1", "secret-1")
        s.agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", timeout=20)
        s.cloud.wait_for(lambda: reports(s, mark), timeout=15, message="report after returning online")
    finally:
        stop_scenario(s)
