"""Deployment faults end to end: the programs folder (and, where said, the configuration
folder) is a small tmpfs in a mount namespace of the agent's own. A bundle that does not fit
is refused before anything is unpacked, a download stops before it eats into the reserve
(an endless body too), a refusal is logged at error with its figures, nothing of it is left behind, the log positions, the
configuration and the program already there stay intact, and the agent goes on serving
commands. A configuration folder that is full does not end the agent at the device-name
rewrite; the next deployment writes the name."""
import contextlib
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time
import zipfile

import pytest

import world
from agent_process import AGENT_BIN, Agent, make_workdir, needs, remove_workdir, write_config
from cloud_client import CloudDouble
from test_deploy import (ACCEPTED, BUNDLE_FAILED, COMPLETED, CONNECTED, FAILED, FETCHING, PROGRAMS_DIR, Scenario,
                         deploy_world, make_bundle, unique)  # noqa: F401 (fixtures)
from test_deploy_failures import still_serving

DOWNLOAD_PREFIX = ".bundle\\download-"
STAGING_PREFIX = ".bundle\\staging-"
MIB = 1 << 20


def can_isolate():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        f"mount -t tmpfs -o size=8m none {PROGRAMS_DIR}"], capture_output=True, timeout=10)
    return r.returncode == 0


pytestmark = needs(can_isolate(), "needs root and mount namespaces")

POSITIONS = json.dumps({"last_position": {"other": {"timestamp": "2026-01-02T03:04:05.000000006Z"}},
                        "refresh_tailing": False})


@contextlib.contextmanager
def isolated_agent(tmp_path, programs_size, full_config=False, leftovers=()):
    """An agent whose programs folder is a tmpfs of `programs_size` holding one positions
    file, the folder of a program deployed before and `leftovers` (names of downloads and
    staging folders of an earlier run, as they start); with `full_config`, its configuration
    folder is a tmpfs filled to the last byte. Yields the Scenario, with `programs` (the
    agent's view of its programs folder) and `config` (of its configuration file)."""
    kept = unique("kept")
    seed = tmp_path / "seed"
    seed.mkdir()
    (seed / "other.json").write_text(POSITIONS)
    (seed / "leftovers").mkdir()
    for name in leftovers:
        if name.startswith(STAGING_PREFIX):
            (seed / "leftovers" / name / "sub").mkdir(parents=True)
            (seed / "leftovers" / name / "sub" / "init.py").write_text("half")
        else:
            (seed / "leftovers" / name).write_bytes(b"PK\3\4 partial")
    cloud = CloudDouble().start(tmp_path)
    workdir = make_workdir()
    script = (f'mount -t tmpfs -o size={programs_size} none "{PROGRAMS_DIR}" && '
              f'mkdir "{PROGRAMS_DIR}/log_positions" "{PROGRAMS_DIR}/{kept}" && '
              f'cp "{seed}/other.json" "{PROGRAMS_DIR}/log_positions/" && '
              f'echo "print(1)" > "{PROGRAMS_DIR}/{kept}/init.py" && '
              f'cp -a "{seed}/leftovers/." "{PROGRAMS_DIR}/" && ')
    if full_config:
        script += (f'cp config/default.yml "{seed}/default.yml" && mount -t tmpfs -o size=64k none config && '
                   f'cp "{seed}/default.yml" config/ && '
                   '{ dd if=/dev/zero of=config/fill bs=4k 2>/dev/null || true; } && ')
    script += f'exec "{os.path.abspath(AGENT_BIN)}" start'
    try:
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Before\n")
        agent = Agent(workdir, env=cloud.agent_env(),
                      command=("unshare", "-m", "--propagation", "private", "sh", "-c", script)).start()
    except BaseException:
        cloud.stop()
        remove_workdir(workdir)
        raise
    s = Scenario(agent, cloud, workdir)
    deployed = []  # containers made for programs of this agent, and their folders on the host
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        # The agent's own view of its folders (unshare and sh exec into the agent).
        root = f"/proc/{agent.proc.pid}/root"
        s.programs = f"{root}{PROGRAMS_DIR}"
        s.config = f"{root}{workdir}/config/default.yml"
        s.deployed = deployed
        s.kept = kept
        yield s
    finally:
        try:
            s.agent.stop()
        finally:
            s.cloud.stop()
            s.program_ids.clear()  # their folders were on the tmpfs, gone with the namespace
            world.remove_containers(deployed)
            for pid in deployed:  # the engine mounts the host's folder, which it made itself
                shutil.rmtree(PROGRAMS_DIR / pid, ignore_errors=True)
            remove_workdir(workdir)


def check_nothing_changed(s, what):
    left = os.listdir(s.programs)
    assert not [n for n in left if n.startswith((DOWNLOAD_PREFIX, STAGING_PREFIX))], (what, left)
    assert sorted(os.listdir(f"{s.programs}/log_positions")) == ["other.json"], what
    with open(f"{s.programs}/log_positions/other.json") as f:
        assert f.read() == POSITIONS, what
    assert os.listdir(f"{s.programs}/{s.kept}") == ["init.py"], what
    with open(s.config) as f:
        config = f.read()
    assert "agent_id: agent-1" in config and "agent_secret: secret-1" in config, config
    still_serving(s)


def test_a_full_disk_fails_the_build_and_the_agent_goes_on(deploy_world, tmp_path):
    with isolated_agent(tmp_path, "8m") as s:
        bundles = {
            # 12 MiB that does not compress: the download stops before the disk is full.
            "download": (make_bundle({"init.py": "print(1)\n", "blob.bin": os.urandom(12 << 20)}),
                         r"not enough free space for the bundle: the download stopped at "),
            # A few KiB that unpack to 16 MiB: refused before anything is unpacked.
            "extraction": (make_bundle({"init.py": "print(1)\n", "zeros.bin": b"\0" * (16 << 20)}),
                           r"not enough free space for the bundle: it unpacks to 16\.0 MiB"),
        }
        for step, (bundle, why) in bundles.items():
            pid = s.program_id("full-" + step)
            m = s.manifest(pid, s.upload(bundle), device_name="After " + step)
            s.deploy(m, timeout=120)
            assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", BUNDLE_FAILED)], step
            assert s.statuses(m["buildId"]) == [FAILED], step
            assert not os.path.exists(f"{s.programs}/{pid}"), step
            assert s.agent.count(why) == 1, step
            with open(s.config) as f:
                assert f"After {step}" in f.read(), step
            check_nothing_changed(s, step)


def fill_to(path, free_bytes):
    """Writes a filler file into the folder so that `free_bytes` are left free (as root sees it)."""
    vfs = os.statvfs(path)
    extra = vfs.f_bfree * vfs.f_frsize - free_bytes
    assert extra > 0, (vfs.f_bfree * vfs.f_frsize, free_bytes)
    with open(os.path.join(path, "filler"), "wb") as f:
        f.write(b"\0" * extra)


def free_bytes(path):
    vfs = os.statvfs(path)
    return vfs.f_bfree * vfs.f_frsize


REFUSED = BUNDLE_FAILED + " not enough free space for the bundle: "


def test_room_is_counted_as_root_sees_it_with_a_small_reserve(deploy_world, tmp_path):
    """On a 64 MiB disk with 30 MB free (0.64 MiB kept in reserve) a 10 MB stored bundle
    (archive and files: 20 MB) deploys, and a 40 MB one is refused with the figures at error
    level: its download stops short of the reserve. Nothing of it stays behind."""
    with isolated_agent(tmp_path, "64m") as s:
        fill_to(s.programs, 30 * 1000 * 1000)
        big = s.manifest(s.kept, s.upload(make_bundle({"init.py": "print(1)\n", "blob.bin": os.urandom(40 * 1000 * 1000)},
                                                     zipfile.ZIP_STORED)))
        s.deployed.append(s.kept)  # in case it is deployed after all
        before = free_bytes(s.programs)
        s.deploy(big, timeout=120)
        assert s.build_lines(big["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", BUNDLE_FAILED)]
        assert s.statuses(big["buildId"]) == [FAILED]
        line = s.agent.wait_for(r"^" + re.escape(REFUSED) + r"the download stopped at ([0-9.]+) MiB, with ([0-9.]+) MiB "
                                r"free and 0\.6 MiB of it kept in reserve$", level="ERROR", timeout=5)
        assert 20 < float(line.group(1)) < 30 and float(line.group(2)) >= 0.6, line.group(0)
        assert abs(free_bytes(s.programs) - before) < MIB
        check_nothing_changed(s, "40 MB bundle")

        pid = unique("fits")
        s.deployed.append(pid)
        m = s.manifest(pid, s.upload(make_bundle({"init.py": "print(1)\n", "data.bin": os.urandom(10 * 1000 * 1000)},
                                                 zipfile.ZIP_STORED)))
        s.deploy(m, timeout=120)
        assert s.statuses(m["buildId"]) == [COMPLETED]
        assert sorted(os.listdir(f"{s.programs}/{pid}")) == ["data.bin", "init.py"]

        # A few KiB that unpack past what is left: refused before anything is unpacked.
        zeros = s.manifest(s.kept, s.upload(make_bundle({"init.py": "print(1)\n", "zeros.bin": b"\0" * (24 * MIB)})))
        s.deploy(zeros, timeout=120)
        assert s.statuses(zeros["buildId"]) == [FAILED]
        s.agent.wait_for(r"^" + re.escape(REFUSED) + r"it unpacks to 24\.0 MiB, [0-9.]+ MiB is free and 0\.6 MiB of it "
                         r"is kept in reserve$", level="ERROR", timeout=5)
        assert sorted(os.listdir(f"{s.programs}/{pid}")) == ["data.bin", "init.py"]


class EndlessBundle(http.server.BaseHTTPRequestHandler):
    """Answers every GET with a body that never ends (until 120 s or 1 GiB have passed)."""
    sent = 0

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.end_headers()
        chunk = os.urandom(64 * 1024)
        deadline = time.monotonic() + 120
        try:
            while time.monotonic() < deadline and EndlessBundle.sent < (1 << 30):
                self.wfile.write(chunk)
                EndlessBundle.sent += len(chunk)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def test_an_endless_bundle_body_stops_at_the_reserve(deploy_world, tmp_path):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EndlessBundle)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with isolated_agent(tmp_path, "64m") as s:
            pid = unique("endless")
            m = s.manifest(pid, f"http://127.0.0.1:{server.server_address[1]}/bundle.zip")
            s.deploy(m, timeout=120)
            assert s.statuses(m["buildId"]) == [FAILED]
            s.agent.wait_for(r"^" + re.escape(REFUSED) + r"the download stopped at [0-9.]+ MiB, with [0-9.]+ MiB free "
                             r"and 0\.6 MiB of it kept in reserve$", level="ERROR", timeout=5)
            assert EndlessBundle.sent < 80 * MIB  # it was not read on to its end
            assert not os.path.exists(f"{s.programs}/{pid}")
            check_nothing_changed(s, "endless body")
    finally:
        server.shutdown()
        server.server_close()


def test_a_full_configuration_folder_does_not_end_the_agent(deploy_world, tmp_path):
    """The device-name rewrite of a deployment meets a full disk: it is logged, the file is
    as it was, the deployment goes on; once there is room, the next deployment writes it."""
    with isolated_agent(tmp_path, "96m", full_config=True) as s:
        pid = unique("fullconfig")
        s.deployed.append(pid)
        m = s.manifest(pid, s.upload(make_bundle({"init.py": "print(1)\n"})), device_name="After")
        s.deploy(m, timeout=120)
        s.agent.wait_for(r"^CVN-E10007 - Failed to write updated config to file\. No space left on device$",
                         level="ERROR", timeout=5)
        assert s.agent.alive()
        assert s.statuses(m["buildId"]) == [COMPLETED]
        with open(s.config) as f:
            assert f.read() == "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Before\n"
        assert sorted(os.listdir(os.path.dirname(s.config))) == ["default.yml", "fill"]
        check_nothing_changed(s, "full configuration folder")

        os.unlink(os.path.join(os.path.dirname(s.config), "fill"))
        again = s.manifest(pid, s.upload(make_bundle({"init.py": "print(2)\n"})), device_name="After room")
        s.deploy(again, timeout=120)
        assert s.statuses(again["buildId"]) == [COMPLETED]
        with open(s.config) as f:
            assert "After room" in f.read()
        assert s.agent.count(r"^CVN-E10007 - Failed to write updated config to file") == 1


def test_leftovers_of_an_earlier_run_are_swept_at_start_up(deploy_world, tmp_path):
    """A power cut or a kill in the middle of a deployment leaves its download and its
    staging folder (or the previous folder on its way out); the next start removes them
    and nothing else."""
    names = [DOWNLOAD_PREFIX + "a1B2c3", STAGING_PREFIX + "d4E5f6", STAGING_PREFIX + "d4E5f6-previous"]
    with isolated_agent(tmp_path, "8m", leftovers=names) as s:
        s.agent.wait_for(r"^Agent version ", timeout=10)
        assert sorted(os.listdir(s.programs)) == sorted(["log_positions", s.kept])
        removed = [m for m in s.agent.messages("INFO") if m.startswith("Removed the leftover ")]
        assert len(removed) == 3, removed
        for tail in ("download-a1B2c3", "staging-d4E5f6", "staging-d4E5f6-previous"):
            assert [m for m in removed if m.endswith(tail)], (tail, removed)
        check_nothing_changed(s, "swept")
