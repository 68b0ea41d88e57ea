"""Deployment faults end to end: the programs folder is a small tmpfs (in a mount namespace of
the agent's own) that fills up while a bundle is downloaded or extracted. The build is failed
with the usual bundle failure, nothing of the download is left behind, the log positions and
the configuration stay intact, and the agent goes on serving commands."""
import json
import os
import shutil
import subprocess

import pytest

from agent_process import AGENT_BIN, Agent, make_workdir, needs, remove_workdir, write_config
from cloud_client import CloudDouble
from test_deploy import (ACCEPTED, BUNDLE_FAILED, CONNECTED, FAILED, FETCHING, PROGRAMS_DIR, Scenario,
                         deploy_world, make_bundle, unique)  # noqa: F401 (fixtures)
from test_deploy_failures import still_serving

TMPFS_SIZE = "8m"
DOWNLOAD_PREFIX = ".bundle\\download-"


def can_isolate():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    PROGRAMS_DIR.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        f"mount -t tmpfs -o size={TMPFS_SIZE} none {PROGRAMS_DIR}"], capture_output=True, timeout=10)
    return r.returncode == 0


pytestmark = needs(can_isolate(), "needs root and mount namespaces")


@pytest.fixture
def small_disk(deploy_world, tmp_path):
    """An agent whose programs folder is an 8 MiB tmpfs holding one log positions file."""
    seed = tmp_path / "seed"
    seed.mkdir()
    positions = json.dumps({"last_position": {"other": {"timestamp": "2026-01-02T03:04:05.000000006Z"}},
                            "refresh_tailing": False})
    (seed / "other.json").write_text(positions)
    cloud = CloudDouble().start(tmp_path)
    workdir = make_workdir()
    script = (f'mount -t tmpfs -o size={TMPFS_SIZE} none "{PROGRAMS_DIR}" && '
              f'mkdir "{PROGRAMS_DIR}/log_positions" && cp "{seed}/other.json" "{PROGRAMS_DIR}/log_positions/" && '
              f'exec "{os.path.abspath(AGENT_BIN)}" start')
    try:
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Before\n")
        agent = Agent(workdir, env=cloud.agent_env(),
                      command=("unshare", "-m", "--propagation", "private", "sh", "-c", script)).start()
    except BaseException:
        cloud.stop()
        remove_workdir(workdir)
        raise
    s = Scenario(agent, cloud, workdir)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        # The agent's own view of its programs folder (unshare and sh exec into the agent).
        s.programs = f"/proc/{agent.proc.pid}/root{PROGRAMS_DIR}"
        s.positions = positions
        yield s
    finally:
        try:
            s.agent.stop()
        finally:
            s.cloud.stop()
            s.program_ids.clear()  # their folders were on the tmpfs, gone with the namespace
            remove_workdir(workdir)


def test_a_full_disk_fails_the_build_and_the_agent_goes_on(small_disk):
    s = small_disk
    bundles = {
        # 12 MiB that does not compress: the download itself runs out of space.
        "download": make_bundle({"init.py": "print(1)\n", "blob.bin": os.urandom(12 << 20)}),
        # A few KiB that unpack to 16 MiB: the extraction runs out of space.
        "extraction": make_bundle({"init.py": "print(1)\n", "zeros.bin": b"\0" * (16 << 20)}),
    }
    for step, bundle in bundles.items():
        pid = s.program_id("full-" + step)
        m = s.manifest(pid, s.upload(bundle), device_name="After " + step)
        s.deploy(m, timeout=120)
        assert s.build_lines(m["buildId"]) == [("info", ACCEPTED), ("info", FETCHING), ("error", BUNDLE_FAILED)], step
        assert s.statuses(m["buildId"]) == [FAILED], step
        left = os.listdir(s.programs)
        assert not [n for n in left if n.startswith(DOWNLOAD_PREFIX)], (step, left)
        assert sorted(os.listdir(f"{s.programs}/log_positions")) == ["other.json"], step
        with open(f"{s.programs}/log_positions/other.json") as f:
            assert f.read() == s.positions, step
        config = (s.workdir / "config" / "default.yml").read_text()
        assert "agent_id: agent-1" in config and "agent_secret: secret-1" in config, config
        assert f"After {step}" in config, config
        still_serving(s)
    assert s.agent.count(r"No space left on device") >= 2
