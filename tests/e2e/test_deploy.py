"""Deployments end to end: the real agent, the real Docker Engine, the password-protected
test registry and the cloud double. Success, redeployment and hard real-time here; the
failure rows in test_deploy_failures.py. The helpers below are shared with the other
program scenarios (imported by name)."""
import io
import json
import os
import shutil
import subprocess
import uuid
import zipfile
from pathlib import Path

import pytest

import world
from agent_process import AGENT_VERSION, Agent, make_workdir, remove_workdir, write_config
from cloud_client import CloudDouble

PROGRAMS_DIR = Path("/opt/corvane/programs")
POSITIONS_DIR = PROGRAMS_DIR / "log_positions"
CONNECTED = r"^Websocket connection created successfully$"
ADD_LOG = "/agent/authenticated/builds/add-log"
FAILED = "/agent/authenticated/builds/set-status/failed"
COMPLETED = "/agent/authenticated/builds/set-status/completed"
IMAGE = "corvane/runner:latest"
VERSION = AGENT_VERSION

ACCEPTED = f"Received deployment request. Agent version is {VERSION}."
FETCHING = "Pulling down image from Corvane's servers. This may take some time depending on their size."
BUNDLE_FAILED = "Deployment failed. Could not perform un-bundle step successfully."
IMAGE_FAILED = "Deployment failed. Could not perform image pull step successfully."
STOPPING = "Stopping existing program, if required."


def unique(prefix="e2e"):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def make_bundle(files, method=zipfile.ZIP_DEFLATED):
    """A flat ZIP archive of {name: text or bytes}."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=method) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


def sleeper_bundle(marker="started"):
    """init.py (a shell script in the test image) writes ran.txt into the bundle and stays up."""
    return make_bundle({"init.py": f"echo {marker} > /usr/src/app/ran.txt\necho program-{marker}\nexec sleep 3600\n",
                        "data.txt": "payload\n"})


class Scenario:
    """One agent and its cloud double; remembers what to clean up."""

    def __init__(self, agent, cloud, workdir):
        self.agent, self.cloud, self.workdir = agent, cloud, workdir
        self.program_ids = []

    def program_id(self, prefix="e2e"):
        pid = unique(prefix)
        self.program_ids.append(pid)
        return pid

    def upload(self, data, name=None):
        return self.cloud.upload_bundle(name or unique("bundle") + ".zip", data)

    def manifest(self, program_id, bundle_url, *, image=IMAGE, host=None, password=None, build_id=None,
                 visible=True, app_url=None, app_icon=None, name="E2E Program", device_name="E2E Device"):
        user, real_password = world.registry_credentials()
        access = {"isVisibleOnDeviceAppScreen": visible}
        if app_url is not None:
            access["deviceScreenAppUrl"] = app_url
        if app_icon is not None:
            access["appIcon"] = app_icon
        return {"deviceName": device_name, "buildId": build_id or unique("build"),
                "registry": {"host": host if host is not None else world.registry_address() + "/",
                             "username": user, "password": password if password is not None else real_password},
                "program": {"id": program_id, "name": name, "bundleUrl": bundle_url, "imageName": image},
                "accessibility": access}

    def deploy(self, manifest, timeout=180):
        """Pushes "deploy:advise" and waits for its acknowledgement (sent after the deployment)."""
        sent = self.cloud.push("deploy:advise", manifest)
        self.cloud.wait_for(lambda: {"ack": True, "messageId": sent["messageId"]} in self.cloud.acks(),
                            timeout=timeout, message="deployment acknowledged")
        return sent

    def build_requests(self, build_id, path=None):
        """The build requests of one build, in arrival order."""
        out = []
        for r in self.cloud.requests():
            if r["path"].startswith("/agent/authenticated/builds/") and isinstance(r.get("json"), dict) \
                    and r["json"].get("buildId") == build_id and (path is None or r["path"] == path):
                out.append(r)
        return out

    def build_lines(self, build_id):
        """(buildLogType, message without "[Agent] ") of every add-log request of the build."""
        lines = []
        for r in self.build_requests(build_id, ADD_LOG):
            assert r["json"]["message"].startswith("[Agent] ")
            lines.append((r["json"]["buildLogType"], r["json"]["message"][len("[Agent] "):]))
        return lines

    def statuses(self, build_id):
        return [r["path"] for r in self.build_requests(build_id) if r["path"] != ADD_LOG]

    def cleanup(self):
        world.remove_containers(self.program_ids)
        for pid in self.program_ids:
            if pid and "/" not in pid and pid not in (".", ".."):
                shutil.rmtree(PROGRAMS_DIR / pid, ignore_errors=True)
                (POSITIONS_DIR / f"{pid}.json").unlink(missing_ok=True)


def inspect(name):
    proc = world.docker("inspect", name, check=False)
    return json.loads(proc.stdout)[0] if proc.returncode == 0 else None


@pytest.fixture(scope="module")
def deploy_world():
    world.ensure_test_image()
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)


def start_scenario(tmp_path, env=None, config="agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Before\n"):
    cloud = CloudDouble().start(tmp_path)
    workdir = make_workdir()
    try:
        write_config(workdir, config)
        agent = Agent(workdir, env={**cloud.agent_env(), **(env or {})}).start()
    except BaseException:
        cloud.stop()
        remove_workdir(workdir)
        raise
    return Scenario(agent, cloud, workdir)


def stop_scenario(s):
    try:
        s.agent.stop()
    finally:
        s.cloud.stop()
        s.cleanup()
        remove_workdir(s.workdir)


@pytest.fixture
def scenario(deploy_world, tmp_path):
    s = start_scenario(tmp_path)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        yield s
    finally:
        stop_scenario(s)


# ---------------------------------------------------------------------------------------


def test_deployment_end_to_end(scenario):
    s = scenario
    pid = s.program_id("deploy")
    s.cloud.set_programs([{"id": pid, "name": "E2E Program"}])  # no hardRealtime key: false
    url = s.upload(sleeper_bundle())
    m = s.manifest(pid, url, host=world.registry_address(), app_url="", build_id=unique("build"))
    s.deploy(m)
    build = m["buildId"]

    container = inspect(pid)
    assert container is not None and container["State"]["Running"]
    cid = container["Id"]
    assert s.build_lines(build) == [("info", ACCEPTED), ("info", FETCHING), ("info", STOPPING),
                                    ("info", f"Starting container {cid} on device."), ("info", "Done.")]
    assert s.statuses(build) == [COMPLETED]
    # Exact bodies: compact, keys in order.
    raw = [r["body"] for r in s.build_requests(build)]
    assert raw[0] == json.dumps({"buildId": build, "buildLogType": "info", "message": "[Agent] " + ACCEPTED},
                                separators=(",", ":"))
    assert raw[-1] == json.dumps({"buildId": build}, separators=(",", ":"))

    # The container as the Part asks for it.
    assert container["Config"]["Image"] == world.registry_address() + "/" + IMAGE
    assert container["Config"]["Cmd"] == ["python", "-u", "./init.py"]
    assert container["Config"]["Labels"] == {"cvn.app.isVisible": "true", "cvn.app.appUrl": "",
                                             "cvn.app.appIcon": "none", "cvn.app.appName": "E2E Program"}
    host = container["HostConfig"]
    assert host["Binds"] == [f"/opt/corvane/programs/{pid}:/usr/src/app:rw"]
    assert host["NetworkMode"] == "host"
    assert host["RestartPolicy"] == {"Name": "always", "MaximumRetryCount": 0}
    assert host["Privileged"] is True
    # The bundle is mounted and the program ran from it.
    s.cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "ran.txt").exists(), timeout=20, message="program output")
    assert sorted(os.listdir(PROGRAMS_DIR / pid)) == ["data.txt", "init.py", "ran.txt"]
    umask = os.umask(0)
    os.umask(umask)
    assert (PROGRAMS_DIR / pid / "init.py").stat().st_mode & 0o777 == 0o666 & ~umask

    # The device name went into the configuration; the other keys stayed.
    cfg = (s.workdir / "config" / "default.yml").read_text()
    assert "E2E Device" in cfg and "agent-1" in cfg and "Before" not in cfg

    a = s.agent
    order = ["Parsing manifest as part of advisory to start deployment.", "Accessibility set: true",
             "Fetching new program channels.", "Starting to process deployment manifest",
             f"About to process bundle file for program {pid}", "Attempting to pull image: corvane/runner:latest",
             "Bundle downloaded successfully", "Preparing bundle directory", "File extraction complete",
             "Successfully pulled image: corvane/runner:latest", f"Attempting to remove container {pid}.",
             f"No container with name {pid} found.", f"Setting bind path to /opt/corvane/programs/{pid}:/usr/src/app:rw",
             "Container started successfully.", "Sent ACK for message"]
    messages = a.messages()
    pos = [messages.index(line) for line in order[:10]]
    # From the removal on, each line is looked for after the one before it: the start-up
    # sweep may have started another test's half-deployed container on the shared engine
    # earlier ("Container started successfully." then comes twice).
    for line in order[10:]:
        pos.append(messages.index(line, pos[-1] if len(pos) > 10 else max(pos)))
    # In order, except that the bundle lines (4, 6-8) and the pull lines (5, 9) interleave.
    assert pos[:4] == sorted(pos[:4]) and pos[3] < min(pos[4:10]) and max(pos[4:10]) < pos[10]
    assert pos[4] < pos[6] < pos[7] < pos[8] and pos[5] < pos[9]
    assert pos[10:] == sorted(pos[10:])
    assert a.count(r"^Mandatory sleep") == 0 and a.count(r"^Hard realtime enabled\.$") == 0
    # The finished line comes at least 3 seconds after the start.
    times = {r["json"]["message"]: r["time"] for r in s.build_requests(build, ADD_LOG)}
    assert times["[Agent] Done."] - times[f"[Agent] Starting container {cid} on device."] >= 3.0
    assert world.registry_credentials()[1] not in "\n".join(a.lines)


def test_redeployment_replaces_container_and_bundle(scenario):
    s = scenario
    pid = s.program_id("redeploy")
    first = s.manifest(pid, s.upload(sleeper_bundle("one")))
    s.deploy(first)
    old_id = inspect(pid)["Id"]
    s.cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "ran.txt").exists(), timeout=20, message="first run")

    second = s.manifest(pid, s.upload(make_bundle({"init.py": "echo two > /usr/src/app/ran2.txt\nexec sleep 3600\n"})),
                        visible=False, app_url="http://127.0.0.1:9000/", app_icon="icon.png", name="Renamed")
    s.deploy(second, timeout=240)
    container = inspect(pid)
    assert container["Id"] != old_id and container["State"]["Running"]
    assert container["Config"]["Labels"] == {"cvn.app.isVisible": "false", "cvn.app.appUrl": "http://127.0.0.1:9000/",
                                             "cvn.app.appIcon": "icon.png", "cvn.app.appName": "Renamed"}
    s.cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "ran2.txt").exists(), timeout=20, message="second run")
    assert sorted(os.listdir(PROGRAMS_DIR / pid)) == ["init.py", "ran2.txt"]  # first bundle's files are gone
    a = s.agent
    a.wait_for(rf"^Container with name {pid} exists, starting removal\.$")
    assert a.count(r"^Mandatory sleep of 8 seconds$") == 1
    assert a.count(rf"^Successfully removed container {pid}\.$") == 1
    # The removal waits 10 seconds between the both-fetched line and the new container.
    times = {r["json"]["message"]: r["time"] for r in s.build_requests(second["buildId"], ADD_LOG)}
    created = [t for msg, t in times.items() if msg.startswith("[Agent] Starting container")]
    assert created and created[0] - times["[Agent] " + STOPPING] >= 10.0
    assert s.statuses(second["buildId"]) == [COMPLETED]


def test_hard_realtime_program(scenario):
    s = scenario
    pid = s.program_id("rt")
    other = unique("other")
    s.cloud.set_programs([{"id": other, "name": "Other", "hardRealtime": False},
                          {"id": pid, "name": "RT", "hardRealtime": True}])
    bundle = make_bundle({"init.py": "chrt -p $$ > /usr/src/app/sched.txt\nexec sleep 3600\n"}, zipfile.ZIP_STORED)
    m = s.manifest(pid, s.upload(bundle))
    s.deploy(m)
    container = inspect(pid)
    assert container["Config"]["Cmd"] == ["chrt", "-r", "99", "python", "-u", "./init.py"]
    assert s.agent.count(r"^Hard realtime enabled\.$") == 1
    # A real-time program gets the test world's small real-time budget (10 ms a second): on a
    # loaded machine its start takes a while. What the container said is shown if it never comes.
    try:
        s.cloud.wait_for(lambda: (PROGRAMS_DIR / pid / "sched.txt").exists(), timeout=60,
                         message="scheduling report")
    except TimeoutError as e:
        logs = subprocess.run(["docker", "logs", "--tail", "20", pid], capture_output=True, text=True, timeout=30)
        state = inspect(pid)["State"]
        raise AssertionError(f"{e}; container state {state}; its log:\n{logs.stdout}{logs.stderr}") from e
    sched = (PROGRAMS_DIR / pid / "sched.txt").read_text()
    assert "SCHED_RR" in sched and "99" in sched
    assert s.statuses(m["buildId"]) == [COMPLETED]
