"""WireGuard runs with recording stubs for `ip`/`sudo`, the file kept in a private mount."""
import base64
import json
import os
import re
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from agent_process import AGENT_BIN, Agent, needs, write_config

STUB = Path(__file__).resolve().parent / "stubs" / "stub.py"
WG_CONF = "[Interface]\nPrivateKey = dGVzdC1rZXktbm90LXJlYWwtMDAwMDAwMDAwMDAwMDA=\nAddress = 10.99.0.2/32\n"


def can_isolate():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    os.makedirs("/etc/wireguard", exist_ok=True)
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs none /etc/wireguard"], capture_output=True, timeout=10)
    return r.returncode == 0


pytestmark = needs(can_isolate(), "needs root and mount namespaces")


class World:
    def __init__(self, tmp_path, cloud):
        self.dir = tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        for name in ("ip", "sudo"):
            os.symlink(STUB, self.bin / name)
        self.wg = tmp_path / "wireguard"
        self.wg.mkdir()
        self.log = tmp_path / "stub.log"
        self.config = tmp_path / "stub.json"
        self.config.write_text("{}")
        self.cloud = cloud

    def script(self, answers):
        self.config.write_text(json.dumps(answers))

    def calls(self):
        if not self.log.exists():
            return []
        return [" ".join(json.loads(l)["argv"]) for l in self.log.read_text().splitlines()]

    def agent(self, workdir, tz=None):
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\n")
        env = dict(self.cloud.agent_env())
        env.update(PATH=f"{self.bin}:{os.environ['PATH']}", CORVANE_STUB_LOG=str(self.log),
                   CORVANE_STUB_CONFIG=str(self.config))
        if tz:
            env["TZ"] = tz
        # The agent sees our folder at /etc/wireguard, in a mount namespace of its own.
        wrapper = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                   f'mount --bind "{self.wg}" /etc/wireguard && exec "{AGENT_BIN}" start')
        return Agent(workdir, env=env, command=wrapper)


@pytest.fixture
def world(tmp_path, cloud):
    return World(tmp_path, cloud)


def wg_requests(cloud):
    return [(r["method"], r["path"]) for r in cloud.requests()
            if r["path"] in ("/agent/authenticated/local-state", "/agent/authenticated/cloud-link/config",
                             "/agent/authenticated/relays/notify-associated-relay-changes-are-completed")]


def test_run_on_coming_online_in_order(world, workdir, cloud):
    world.script({"ip link show corvane0": {"exit": 0}})  # the interface exists
    cloud.set_wireguard_config(WG_CONF)
    with world.agent(workdir) as agent:
        agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", timeout=15)
        agent.wait_for(r"^Informed cloud that the latest relay configuration requests have been met\.$", timeout=30)
        conf = world.wg / "corvane0.conf"
        assert conf.read_text() == WG_CONF
        assert stat.S_IMODE(conf.stat().st_mode) == 0o600
        # Real routing table: `ip --json route list` ran the real ip through the stub.
        report = [r for r in cloud.requests(path="/agent/authenticated/local-state")][0]
        table = json.loads(report["body"])["localRouteTable"]
        assert isinstance(table, list)
        for entry in table:
            assert list(entry.keys()) == ["destination", "gateway", "device"]
        assert wg_requests(cloud) == [
            ("POST", "/agent/authenticated/local-state"),
            ("GET", "/agent/authenticated/cloud-link/config"),
            ("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed")]
        calls = world.calls()
        order = [c for c in calls if c != "ip --json route list"]
        assert order[:4] == ["ip link show corvane0", "sudo wg-quick down corvane0", "sudo wg-quick up corvane0",
                             "sudo sysctl net.ipv4.ip_forward=1"]
        msgs = agent.messages()
        seq = ["Initiating request to get latest Wireguard config.", "Informed cloud of local system state.",
               "Bringing down interface corvane0", "Wireguard interface configuration file updated successfully",
               "Bringing up interface corvane0", "Ensuring packet forwarding is enabled",
               "Kernel packet forwarding enabled", "Wireguard interface restarted successfully",
               "Informed cloud that the latest relay configuration requests have been met."]
        positions = [msgs.index(s) for s in seq]
        assert positions == sorted(positions)


def test_failures_keep_agent_running_and_skip_notice(world, workdir, cloud):
    world.script({
        "ip link show corvane0": {"exit": 1},
        "sudo wg-quick up corvane0": {"exit": 1, "stderr": "wg-quick: `corvane0' already exists\n"},
        "sudo sysctl net.ipv4.ip_forward=1": {"exit": 255},
        "ip --json route list": {"stdout": '[{"dst":"default","gateway":"10.0.0.1","dev":"eth0","flags":[]},'
                                           '{"dst":"10.0.0.0/24","dev":"eth0","scope":"link"},{"dev":"lo"}]'},
    })
    cloud.set_wireguard_config(WG_CONF)
    with world.agent(workdir) as agent:
        agent.wait_for(r"^Could not restart the local Wireguard interface$", timeout=30, level="ERROR")
        assert agent.count(r"^Could not find interface corvane0 to bring down\.$", level="INFO") == 1
        assert agent.count(r"^CVN-E10013 - Could not bring up the Wireguard interface\.\. wg-quick: `corvane0' already exists",
                           level="ERROR") == 1
        assert agent.count(r"^Could not enable kernel packet forwarding \(second layer\)$", level="ERROR") == 1
        report = json.loads(cloud.requests(path="/agent/authenticated/local-state")[0]["body"])
        assert report == {"localRouteTable": [
            {"destination": "default", "gateway": "10.0.0.1", "device": "eth0"},
            {"destination": "10.0.0.0/24", "gateway": None, "device": "eth0"}]}
        time.sleep(1)
        assert not cloud.requests(path="/agent/authenticated/relays/notify-associated-relay-changes-are-completed")
        assert "sudo wg-quick down corvane0" not in world.calls()
        assert agent.alive()


def test_refused_reports_and_failed_bring_down_do_not_stop_the_run(world, workdir, cloud):
    world.script({
        "ip link show corvane0": {"exit": 0},
        "sudo wg-quick down corvane0": {"exit": 1, "stderr": "wg-quick: `corvane0' is not a WireGuard interface\n"},
    })
    cloud.set_wireguard_config(WG_CONF)
    cloud.script("POST", "/agent/authenticated/local-state", status=500)
    cloud.script("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed", status=500)
    with world.agent(workdir) as agent:
        agent.wait_for(r"^Error: CVN-E10002 - ", timeout=30, level="ERROR")
        assert agent.count(r"^CVN-E10011 - Cannot notify the server of the local system state\. Status code of 500\.$",
                           level="ERROR") == 1
        assert agent.count(r"^CVN-E10012 - Could not bring down the Wireguard interface\.\. "
                           r"wg-quick: `corvane0' is not a WireGuard interface", level="ERROR") == 1
        # The run went on past both: file written, interface up, the notice sent (and refused).
        assert (world.wg / "corvane0.conf").read_text() == WG_CONF
        assert agent.count(r"^Wireguard interface restarted successfully$", level="INFO") == 1
        assert not agent.count(r"^Informed cloud that the latest relay configuration requests have been met\.$")
        assert agent.alive()


def test_download_failures_and_unpadded_base64(world, workdir, cloud):
    cloud.script("GET", "/agent/authenticated/cloud-link/config", status=404, text="nope", count=1)
    with world.agent(workdir) as agent:
        agent.wait_for(re.escape("CVN-E10015 - Could not make successful API request to get latest Wireguard config.. "
                                 "Status code of 404.") + "$", timeout=20, level="ERROR")
        assert cloud.requests(path="/agent/authenticated/local-state")  # the report went first
        assert "sudo wg-quick up corvane0" not in world.calls()
        agent.wait_for(r"^Websocket connection created successfully$", timeout=15)
        # Missing "=" padding is refused: nothing written, still brought up, no notice.
        unpadded = base64.b64encode(b"[Interface]\nX").decode().rstrip("=")
        assert len(unpadded) % 4
        cloud.script("GET", "/agent/authenticated/cloud-link/config", status=200,
                     json={"wireguardConfigFile": unpadded}, count=1)
        cloud.push("wireguard:let-latest-config")
        agent.wait_for(r"^Responding to request to get latest Wireguard config\.$", timeout=20)
        agent.wait_for(r"^Could not update local Wireguard interface configuration file$", timeout=20, level="ERROR")
        agent.wait_for(r"^Could not restart the local Wireguard interface$", timeout=20, level="ERROR")
        assert not (world.wg / "corvane0.conf").exists()
        assert "sudo wg-quick up corvane0" in world.calls()
        assert not cloud.requests(path="/agent/authenticated/relays/notify-associated-relay-changes-are-completed")
        # A 200 whose body is not the expected object ends the run with a line, nothing else.
        cloud.script("GET", "/agent/authenticated/cloud-link/config", status=200, json={"other": 1}, count=1)
        cloud.push("wireguard:let-latest-config")
        agent.wait_for(r"^CVN-E10015 - .*The answer could not be decoded", timeout=20, level="ERROR")
        assert agent.alive()


def tz_for_local(hour, minute, second=30):
    """A POSIX TZ string under which the local time now is hour:minute:second."""
    now = time.gmtime()
    utc = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec
    offset = (utc - (hour * 3600 + minute * 60 + second)) % 86400  # local = UTC - offset
    if offset > 12 * 3600:
        offset -= 86400
    sign = "+" if offset >= 0 else "-"
    offset = abs(offset)
    return f"QQQ{sign}{offset // 3600:02d}:{offset // 60 % 60:02d}:{offset % 60:02d}"


def test_quiet_window_does_nothing(world, workdir, cloud):
    with world.agent(workdir, tz=tz_for_local(5, 1)) as agent:
        agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", timeout=15)
        agent.wait_for(r"^Websocket connection created successfully$", timeout=15)
        cloud.push("wireguard:let-latest-config")
        agent.wait_for(r"^Responding to request to get latest Wireguard config\.$", timeout=15)
        time.sleep(2)
        assert agent.count(r"Initiating request to get latest Wireguard config") == 0
        assert wg_requests(cloud) == []
        assert world.calls() == []


def test_close_triggers_take_turns_and_coalesce(world, workdir, cloud):
    cloud.set_wireguard_config(WG_CONF)
    notices = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"
    with world.agent(workdir, tz=tz_for_local(5, 4)) as agent:
        agent.wait_for(r"^Websocket connection created successfully$", timeout=15)
        ack_ids = [cloud.push("wireguard:let-latest-config")["messageId"] for _ in range(2)]
        probe = cloud.push("request:program-overview")["messageId"]
        # No run holds up the command link: all three are acknowledged before the runs
        # (each pausing 5 s) can have finished.
        cloud.wait_for(lambda: {a["messageId"] for a in cloud.acks()} >= {*ack_ids, probe}, timeout=15)
        assert agent.count(r"^Wireguard interface restarted successfully$") < 2
        cloud.wait_for(lambda: len(cloud.requests(path=notices)) >= 2, timeout=60)
        time.sleep(8)  # longer than the 5 s pause of a third run, were there one
        # Coming online started a run; the first command waited for it, the second was
        # merged into the waiting one. The two ran one after the other, never interleaved.
        one_run = ["ip link show corvane0", "sudo wg-quick up corvane0", "sudo sysctl net.ipv4.ip_forward=1"]
        assert [c for c in world.calls() if c != "ip --json route list"] == one_run * 2
        assert len(cloud.requests(path=notices)) == 2
        starts = [i for i, m in enumerate(agent.messages()) if m == "Initiating request to get latest Wireguard config."]
        ends = [i for i, m in enumerate(agent.messages()) if m == "Wireguard interface restarted successfully"]
        assert len(starts) == 2 and len(ends) == 2
        assert starts[0] < ends[0] < starts[1] < ends[1]


def test_a_flapping_link_leaves_at_most_two_runs_after_it_settles(world, workdir, cloud):
    # A run takes longer than the link stays up or down: `wg-quick up` takes 10 s on top
    # of the 5 s pause, and the link comes back every 8 s.
    world.script({"ip link show corvane0": {"exit": 0}, "sudo wg-quick up corvane0": {"sleep": 10}})
    cloud.set_wireguard_config(WG_CONF)
    with world.agent(workdir, tz=tz_for_local(12, 0)) as agent:
        agent.wait_for(r"^Transitioning from autonomous mode to online mode\.$", timeout=15)
        flap_end = time.monotonic() + 60
        while time.monotonic() < flap_end:
            cloud.script("POST", "/agent/authenticate", status=503)
            time.sleep(4)
            cloud.clear_scripts()
            time.sleep(4)
        settled = len(agent.messages())
        returns = agent.count(r"^Transitioning from autonomous mode to online mode\.$")
        assert returns >= 5, f"the link came back only {returns} times"
        # A queue of whole runs would keep starting one every 15 s or so: four or more in
        # this time, where coalesced runs leave at most the one that waited.
        time.sleep(65)
        later = agent.messages()[settled:]
        started = later.count("Initiating request to get latest Wireguard config.")
        assert started <= 2, f"{started} WireGuard runs after the link settled ({returns} returns to online)"
        assert agent.alive()


def stub_processes(world):
    """(pid, grandchild pid) of every hung stub call so far."""
    if not world.log.exists():
        return []
    return [(r["pid"], r["grandchild"]) for r in map(json.loads, world.log.read_text().splitlines())
            if "grandchild" in r]


def process_state(pid):
    """The state letter of a process ('Z' for a zombie), None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2]


def kill_left_over(world):
    for pids in stub_processes(world):
        for pid in pids:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def test_hung_wg_quick_runs_leave_authentication_and_commands_working(world, workdir, cloud):
    # Every `wg-quick up` hangs (DNS that never answers, a PostUp that blocks) and keeps a
    # grandchild on its output. Three triggers: coming online and two commands.
    world.script({"sudo wg-quick up corvane0": {"hang": True}})
    cloud.set_wireguard_config(WG_CONF)
    try:
        with world.agent(workdir, tz=tz_for_local(5, 4)) as agent:
            agent.wait_for(r"^Websocket connection created successfully$", timeout=15)
            wait_until(lambda: stub_processes(world), 30, "the first hung wg-quick")
            ids = [cloud.push("wireguard:let-latest-config")["messageId"] for _ in range(2)]
            ids.append(cloud.push("request:program-overview")["messageId"])
            cloud.wait_for(lambda: {a["messageId"] for a in cloud.acks()} >= set(ids), timeout=15)
            # Authentication (two `uname` runs each, every 4 s) goes on beside the hung runs.
            before = len(cloud.requests(path="/agent/authenticate"))
            cloud.wait_for(lambda: len(cloud.requests(path="/agent/authenticate")) >= before + 3, timeout=25)
            # The runs take turns: the two later ones wait behind the hung one.
            assert len(stub_processes(world)) == 1
            assert agent.count(r"^Initiating request to get latest Wireguard config\.$") == 1
            # A command after all that is still handled and acknowledged.
            late = cloud.push("request:program-overview")["messageId"]
            cloud.wait_for(lambda: late in {a["messageId"] for a in cloud.acks()}, timeout=15)
            assert agent.alive()
    finally:
        kill_left_over(world)


def test_hung_wg_quick_is_killed_with_its_group_at_the_deadline(world, workdir, cloud):
    # Only the first `wg-quick up` hangs; a command sent meanwhile waits for that run.
    world.script({"sudo wg-quick up corvane0": {"hang": True, "times": 1}})
    cloud.set_wireguard_config(WG_CONF)
    notices = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"
    try:
        with world.agent(workdir, tz=tz_for_local(5, 4)) as agent:
            agent.wait_for(r"^Websocket connection created successfully$", timeout=15)
            wait_until(lambda: stub_processes(world), 30, "the hung wg-quick")
            hung_at = time.monotonic()
            (stub, grandchild), = stub_processes(world)
            waiting = cloud.push("wireguard:let-latest-config")["messageId"]
            cloud.wait_for(lambda: waiting in {a["messageId"] for a in cloud.acks()}, timeout=15)
            # The deadline (120 s) ends the run as a failure, logged once.
            agent.wait_for(r"^CVN-E10013 - Could not bring up the Wireguard interface\.\. `sudo wg-quick up corvane0` "
                           r"did not end within 120 s and was killed with its process group$",
                           timeout=150 - (time.monotonic() - hung_at), level="ERROR")
            agent.wait_for(r"^Could not restart the local Wireguard interface$", timeout=5, level="ERROR")
            # The stub (SIGTERM ignored) and the grandchild it left are dead; the stub, the
            # agent's own child, is reaped, not a zombie.
            wait_until(lambda: process_state(stub) is None, 10, f"the stub {stub} to be reaped")
            wait_until(lambda: process_state(grandchild) in (None, "Z"), 10, f"the grandchild {grandchild} to die")
            # Then the waiting run goes: its `wg-quick up` works, and its notice is sent.
            cloud.wait_for(lambda: len(cloud.requests(path=notices)) >= 1, timeout=40)
            msgs = agent.messages()
            starts = [i for i, m in enumerate(msgs) if m == "Initiating request to get latest Wireguard config."]
            failed = msgs.index("Could not restart the local Wireguard interface")
            assert len(starts) == 2 and starts[0] < failed < starts[1]
            assert agent.count(r"did not end within") == 1
            assert [c for c in world.calls() if c.startswith("sudo wg-quick")] == ["sudo wg-quick up corvane0"] * 2
            assert agent.alive()
    finally:
        kill_left_over(world)
