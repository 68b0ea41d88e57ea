"""What the agent keeps on disk outside the programs folder: a configuration behind a
symbolic link, a device name too long to keep, and the temporary files of rewrites a kill
interrupted (they hold the agent secret and the WireGuard key)."""
import os
import shutil
import subprocess

import world
from agent_process import AGENT_BIN, Agent, make_workdir, needs, remove_workdir, write_config
from cloud_client import CloudDouble
from test_deploy import (COMPLETED, CONNECTED, Scenario, deploy_world, sleeper_bundle, stop_scenario,  # noqa: F401
                         unique)
from test_deploy_failures import still_serving

CONFIG = "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Before\n"
UNDECODABLE = r"^Got an advisory to start deployment but could not deserialize the request\.$"


def start(tmp_path, workdir, cloud=None, **agent_args):
    cloud = cloud or CloudDouble().start(tmp_path)
    agent = Agent(workdir, env=cloud.agent_env(), **agent_args).start()
    return Scenario(agent, cloud, workdir)


def test_a_linked_configuration_is_read_and_its_target_rewritten(deploy_world, tmp_path):
    workdir = make_workdir()
    (workdir / "data").mkdir()
    (workdir / "data" / "identity.yml").write_text(CONFIG)
    os.chmod(workdir / "data" / "identity.yml", 0o600)
    write_config(workdir, None)
    os.symlink("../data/identity.yml", workdir / "config" / "default.yml")  # relative, as images ship it
    s = start(tmp_path, workdir)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        pid = s.program_id("linked")
        m = s.manifest(pid, s.upload(sleeper_bundle()), device_name="Linked Device")
        s.deploy(m)
        assert s.statuses(m["buildId"]) == [COMPLETED]
        link = workdir / "config" / "default.yml"
        assert os.path.islink(link) and os.readlink(link) == "../data/identity.yml"
        target = (workdir / "data" / "identity.yml").read_text()
        assert "Linked Device" in target and "secret-1" in target and "Before" not in target
        assert (workdir / "data" / "identity.yml").stat().st_mode & 0o777 == 0o600
        assert sorted(os.listdir(workdir / "data")) == ["identity.yml"]  # no temporary file left
        assert s.agent.alive()
    finally:
        stop_scenario(s)


def test_a_device_name_too_long_to_keep_fails_the_manifest_only(deploy_world, tmp_path):
    """A name of 1.1 MB would make a configuration over the size the agent reads back: the
    manifest is refused like a malformed one, the file is untouched, and a restart is clean."""
    workdir = make_workdir()
    write_config(workdir, CONFIG)
    s = start(tmp_path, workdir)
    try:
        s.agent.wait_for(CONNECTED, timeout=30)
        pid = s.program_id("longname")
        m = s.manifest(pid, s.upload(sleeper_bundle()), device_name="n" * 1_100_000)
        s.deploy(m)
        s.agent.wait_for(UNDECODABLE, level="ERROR", timeout=10)
        assert (workdir / "config" / "default.yml").read_text() == CONFIG
        assert s.build_requests(m["buildId"]) == []
        still_serving(s)

        s.agent.stop()
        s.agent = Agent(workdir, env=s.cloud.agent_env()).start()
        s.agent.wait_for(CONNECTED, timeout=30)
        assert s.agent.alive()
        # The longest name kept still goes in, and the agent starts with it too.
        m = s.manifest(pid, s.upload(sleeper_bundle()), device_name="k" * 1024)
        s.deploy(m)
        assert s.statuses(m["buildId"]) == [COMPLETED]
        assert "k" * 1024 in (workdir / "config" / "default.yml").read_text()
        s.agent.stop()
        s.agent = Agent(workdir, env=s.cloud.agent_env()).start()
        s.agent.wait_for(CONNECTED, timeout=30)
    finally:
        stop_scenario(s)


def can_isolate():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /etc/wireguard"],
                       capture_output=True, timeout=10)
    return r.returncode == 0


@needs(can_isolate(), "needs root and mount namespaces")
def test_rewrite_leftovers_holding_secrets_are_removed_at_start_up(tmp_path):
    workdir = make_workdir()
    write_config(workdir, CONFIG)
    leftover = ".default.yml.0123456789abcdef.tmp"
    (workdir / "config" / leftover).write_text(CONFIG)
    (workdir / "config" / "keep.yml").write_text("other")
    wg_leftover = ".corvane0.conf.fedcba9876543210.tmp"
    script = ('mount -t tmpfs -o mode=700 none /etc/wireguard && '
              f'echo "PrivateKey = x" > /etc/wireguard/{wg_leftover} && echo keep > /etc/wireguard/keep && '
              f'exec "{os.path.abspath(AGENT_BIN)}" start')
    s = start(tmp_path, workdir, command=("unshare", "-m", "--propagation", "private", "sh", "-c", script),
              private_wireguard=False)
    try:
        s.agent.wait_for(r"^Agent version ", timeout=30)
        assert sorted(os.listdir(workdir / "config")) == ["default.yml", "keep.yml"]
        assert sorted(os.listdir(f"/proc/{s.agent.proc.pid}/root/etc/wireguard")) == ["keep"]
        removed = [m for m in s.agent.messages("INFO") if m.startswith("Removed the leftover ")]
        assert len(removed) == 2 and removed[0].endswith(leftover) and removed[1].endswith(wg_leftover), removed
    finally:
        stop_scenario(s)
