"""Every failure row of a deployment: which lines reach the cloud, which status, what is
left behind, and that the agent keeps serving commands afterwards."""
import fcntl
import os
import re
import subprocess
import tempfile
from pathlib import Path

import pytest

import world
from test_deploy import (ACCEPTED, BUNDLE_FAILED, COMPLETED, CONNECTED, FAILED, FETCHING, IMAGE_FAILED,
                         PROGRAMS_DIR, STOPPING, deploy_world, inspect, sleeper_bundle, start_scenario,
                         scenario, stop_scenario, unique)  # noqa: F401 (fixtures)

WORLD_DIR = Path(__file__).resolve().parents[1] / "world"
STAGING_PREFIX = ".bundle\\staging-"
DOWNLOAD_PREFIX = ".bundle\\download-"


def still_serving(s):
    sent = s.cloud.push("request:program-overview")
    s.cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in s.cloud.acks(), timeout=20,
                     message="acknowledgement after the failure")
    assert s.agent.alive()


def image_without_python():
    """127.0.0.1:5000/corvane/no-python:latest in the registry: it pulls, but nothing can start in it."""
    image = f"{world.registry_address()}/corvane/no-python:latest"
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "marker"), "w") as f:
            f.write("no interpreter here\n")
        subprocess.run(["tar", "-C", d, "-cf", os.path.join(d, "root.tar"), "marker"], check=True, timeout=30)
        world.docker("import", "--change", "WORKDIR /usr/src/app", os.path.join(d, "root.tar"), image, timeout=60)
        user, password = world.registry_credentials()
        cfg = os.path.join(d, "docker-config")
        env = {**os.environ, "DOCKER_CONFIG": cfg}
        subprocess.run(["docker", "login", "--username", user, "--password-stdin", world.registry_address()],
                       input=password, text=True, env=env, check=True, capture_output=True, timeout=60)
        subprocess.run(["docker", "push", image], env=env, check=True, capture_output=True, timeout=120)
    return "corvane/no-python:latest"


def test_undecodable_manifest_is_logged_and_acknowledged(scenario):
    s = scenario
    for data in ("a string", None, {"deviceName": "x"}, [1, 2]):
        sent = s.cloud.push("deploy:advise", data)
        s.cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in s.cloud.acks(), timeout=20)
    assert s.agent.count(r"^Got an advisory to start deployment but could not deserialize the request\.$",
                         level="ERROR") == 4
    assert not [r for r in s.cloud.requests() if r["path"].startswith("/agent/authenticated/builds/")]


def test_program_list_unavailable_ends_without_a_report(scenario):
    s = scenario
    s.cloud.script("GET", "/agent/authenticated/programs", status=500, text="down")
    pid = s.program_id("nolist")
    m = s.manifest(pid, s.upload(sleeper_bundle()), device_name="Never Written")
    s.deploy(m)
    s.agent.wait_for(r"^Could not get device programs\.$", level="ERROR", timeout=5)
    assert s.build_requests(m["buildId"]) == []
    assert "Never Written" not in (s.workdir / "config" / "default.yml").read_text()
    assert not (PROGRAMS_DIR / pid).exists() and inspect(pid) is None


def dead_leftovers(before):
    """Downloads and staging folders that appeared since `before` and that no live
    deployment holds (each holds a lock on its own while it is in use)."""
    out = []
    for name in os.listdir(PROGRAMS_DIR):
        if not name.startswith((STAGING_PREFIX, DOWNLOAD_PREFIX)) or name in before:
            continue
        try:
            fd = os.open(PROGRAMS_DIR / name, os.O_RDONLY)
        except FileNotFoundError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            out.append(name)
        except BlockingIOError:
            pass
        finally:
            os.close(fd)
    return out


def folder_state(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


def broken_image():
    """corvane/broken:latest: its pull starts and fails in the middle of the progress stream."""
    subprocess.run([str(WORLD_DIR / "make_broken_image.sh")], check=True, capture_output=True, timeout=300)
    return "corvane/broken:latest"


def test_a_failed_redeployment_leaves_the_running_program_as_it_was(scenario):
    """A 404 page, a truncated archive, a refused or a broken image pull: the build fails with
    its usual line, and the running program keeps its container and every file of its folder;
    nothing of the attempt stays behind. A program that never deployed gets no folder."""
    s = scenario
    pid = s.program_id("keep")
    first = s.manifest(pid, s.upload(sleeper_bundle("one")))
    s.deploy(first)
    assert s.statuses(first["buildId"]) == [COMPLETED]
    s.cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "ran.txt").exists(), timeout=20, message="first run")
    container = inspect(pid)
    before = folder_state(PROGRAMS_DIR / pid)
    assert sorted(before) == ["data.txt", "init.py", "ran.txt"]

    s.cloud.script("GET", "/bundles/error-page.zip", status=404, text="<html><body>Not Found</body></html>",
                   content_type="text/html")
    good = sleeper_bundle("two")
    cases = [
        ("404 page", dict(bundle_url=s.cloud.api_url + "/bundles/error-page.zip"), BUNDLE_FAILED),
        ("truncated archive", dict(bundle_url=s.upload(good[:len(good) // 2])), BUNDLE_FAILED),
        ("refused image pull", dict(bundle_url=s.upload(good), password="wrong-password"), IMAGE_FAILED),
        ("broken image pull", dict(bundle_url=s.upload(good), image=broken_image()), IMAGE_FAILED),
    ]
    for what, args, failure in cases:
        leftovers_before = set(os.listdir(PROGRAMS_DIR))
        m = s.manifest(pid, args.pop("bundle_url"), **args)
        s.deploy(m)
        assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", failure)], what
        assert s.statuses(m["buildId"]) == [FAILED], what
        assert folder_state(PROGRAMS_DIR / pid) == before, what
        now = inspect(pid)
        assert now["Id"] == container["Id"] and now["State"]["Running"], what
        assert now["State"]["StartedAt"] == container["State"]["StartedAt"], what
        assert not dead_leftovers(leftovers_before), what
    assert s.agent.count(r"^Failed to pull image: corvane/runner:latest\. Server responded with status code \d+: ",
                         level="ERROR") == 1
    assert "wrong-password" not in "\n".join(s.agent.lines)

    fresh = s.program_id("neverran")
    m = s.manifest(fresh, s.cloud.api_url + "/bundles/error-page.zip")
    s.deploy(m)
    assert s.statuses(m["buildId"]) == [FAILED]
    assert not (PROGRAMS_DIR / fresh).exists()
    s.agent.wait_for(r"^Informed cloud of build deployment failure\.$", timeout=5)
    still_serving(s)


def test_unknown_image_and_unreachable_registry(scenario):
    s = scenario
    for image, host in (("corvane/does-not-exist:1", None), ("corvane/runner:latest", "127.0.0.1:1/")):
        pid = s.program_id("noimage")
        m = s.manifest(pid, s.upload(sleeper_bundle()), image=image, host=host)
        s.deploy(m)
        assert s.build_lines(m["buildId"])[-1] == ("error", IMAGE_FAILED)
        assert s.statuses(m["buildId"]) == [FAILED]
    assert s.agent.count(r"^Failed to pull image: corvane/does-not-exist:1\. Server responded with status code 404: ") == 1


def test_when_both_fetches_fail_only_the_bundle_line_is_sent(scenario):
    s = scenario
    pid = s.program_id("bothfail")
    m = s.manifest(pid, s.cloud.api_url + "/bundles/no-such-bundle.zip", password="wrong")
    s.deploy(m)
    assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", BUNDLE_FAILED)]
    assert s.statuses(m["buildId"]) == [FAILED]


def deploy_missing_bundle_refused_at(s, path, status, text, name):
    """A deployment whose bundle is missing, with the cloud refusing `path`; its manifest."""
    s.cloud.script("POST", path, status=status, text=text)
    m = s.manifest(s.program_id(name), s.cloud.api_url + f"/bundles/{name}-missing.zip")
    s.deploy(m)
    return m


def test_refused_failure_line_leaves_the_build_without_a_status(scenario):
    s = scenario
    m = deploy_missing_bundle_refused_at(s, "/agent/authenticated/builds/add-log", 500, "cloud says no", "refused")
    assert s.statuses(m["buildId"]) == []
    assert s.agent.count(r"^Could not inform cloud of build log message; 500, cloud says no: "
                         + BUNDLE_FAILED.replace(".", r"\.") + "$", level="ERROR") == 1


def test_refused_failed_status_is_logged_and_the_agent_goes_on(scenario):
    s = scenario
    m = deploy_missing_bundle_refused_at(s, "/agent/authenticated/builds/set-status/failed", 503, "busy",
                                         "refusedstatus")
    assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", BUNDLE_FAILED)]
    s.agent.wait_for(r"^Could not inform cloud of build deployment failure; 503, busy\.$", timeout=10, level="ERROR")
    assert s.agent.count(r"^Informed cloud of build deployment failure\.$") == 0
    still_serving(s)


def test_accepted_only_with_status_200(scenario):
    s = scenario
    s.cloud.script("POST", "/agent/authenticated/builds/add-log", status=201, json={})
    s.cloud.script("POST", "/agent/authenticated/builds/set-status/completed", status=204)
    pid = s.program_id("twohundred")
    m = s.manifest(pid, s.upload(sleeper_bundle()))
    s.deploy(m)
    a = s.agent
    assert a.count(r"^Could not inform cloud of build log message; 201, \{\}: Done\.$", level="ERROR") == 1
    assert a.count(r"^Could not inform cloud of build deployment completion; 204, \.$", level="ERROR") == 1
    assert a.count(r"^Informed cloud of build log message") == 0


def test_bad_program_ids_touch_nothing(scenario):
    s = scenario
    before = sorted(os.listdir(PROGRAMS_DIR.parent))
    for pid in ("../escape-" + unique(), "a/b"):
        m = s.manifest(pid, s.upload(sleeper_bundle()))
        s.deploy(m)
        assert s.build_lines(m["buildId"])[-1] == ("error", BUNDLE_FAILED)
    assert sorted(os.listdir(PROGRAMS_DIR.parent)) == before
    assert not (PROGRAMS_DIR / "a").exists()
    # No bundle request was made for them.
    assert not [r for r in s.cloud.requests() if r["path"].startswith("/bundles/")]


def test_container_creation_failure_stops_without_a_status(scenario):
    s = scenario
    pid = s.program_id("bad name")  # not a valid container name
    m = s.manifest(pid, s.upload(sleeper_bundle()))
    s.deploy(m)
    assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("info", STOPPING)]
    assert s.statuses(m["buildId"]) == []
    s.agent.wait_for(r"^Failed to create container: Docker responded with status code 400: ", level="ERROR", timeout=5)
    still_serving(s)


def test_a_hidden_program_id_follows_the_deployment_to_the_engine(scenario):
    # A name starting with "." is a plain folder name: the bundle is unpacked for it, and
    # only the engine refuses it as a container name (no final status, as for any such name);
    # with no container made, the unpacked bundle is not put in place.
    s = scenario
    pid = s.program_id(".hidden")
    m = s.manifest(pid, s.upload(sleeper_bundle()))
    s.deploy(m)
    assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("info", STOPPING)]
    assert s.statuses(m["buildId"]) == []
    s.agent.wait_for(r"^Failed to create container: Docker responded with status code 400: ", level="ERROR", timeout=5)
    for name in ("init.py", "data.txt"):
        assert s.agent.count("^Extracting file " + re.escape(f"{PROGRAMS_DIR}/{pid}/{name}") + "$") == 1, name
    assert not (PROGRAMS_DIR / pid).exists()
    still_serving(s)


def test_start_failure_stops_without_a_status(scenario):
    s = scenario
    image = image_without_python()
    pid = s.program_id("nostart")
    m = s.manifest(pid, s.upload(sleeper_bundle()), image=image)
    s.deploy(m)
    lines = s.build_lines(m["buildId"])
    assert lines[:3] == [("info", ACCEPTED), ("info", FETCHING), ("info", STOPPING)]
    assert len(lines) == 4 and lines[3][1].startswith("Starting container ")
    assert s.statuses(m["buildId"]) == []
    s.agent.wait_for(r"^Failed to start container: ", level="ERROR", timeout=5)
    # Only this deployment's lines: the start-up sweep may have started another suite's
    # half-deployed container on the shared engine before it.
    since = s.agent.messages_from(f"Attempting to remove container {pid}.")
    assert since is not None
    assert "Container started successfully." not in since
    assert inspect(pid)["State"]["Running"] is False


def test_engine_down_during_a_deployment(deploy_world, tmp_path):
    s = start_scenario(tmp_path, env={"DOCKER_HOST": "unix:///nonexistent/docker.sock"})
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        pid = s.program_id("noengine")
        m = s.manifest(pid, s.upload(sleeper_bundle()))
        s.deploy(m)
        assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", IMAGE_FAILED)]
        s.agent.wait_for(r"^Unexpected error while pulling image corvane/runner:latest: ", level="ERROR", timeout=5)
        still_serving(s)
    finally:
        stop_scenario(s)

