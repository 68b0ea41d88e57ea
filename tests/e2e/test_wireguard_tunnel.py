"""The WireGuard link on a real tunnel.

Two network namespaces made here, joined by a veth pair: a *hub* holding the cloud double and
a `wireguard-go` peer that plays the cloud's relay, and the *device* holding the agent. The
agent runs the real `ip`, Debian's `sudo` (as root, under a sudoers file that allows only
`wg-quick` and `sysctl`) and the real `wg-quick`, which falls back to the userspace
`wireguard-go` on a kernel without the WireGuard module. Each namespace has its own mount
namespace with a tmpfs on /run (wireguard-go's control sockets, sudo's state); the device's also
has a tmpfs on /etc/wireguard, so the agent's file never reaches the machine. Nothing is ever
sent outside the two namespaces; the machine's own network and /etc/wireguard are compared
before and after.
"""
import concurrent.futures
import ctypes
import json
import os
import selectors
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import agent_process
from agent_process import AGENT_BIN, Agent, write_config

HUB_VETH, DEV_VETH = "10.203.0.1", "10.203.0.2"  # the veth pair's two ends
HUB_TUN, DEV_TUN = "10.77.0.1", "10.77.0.2"      # the tunnel's two ends
TUN_NET = "10.77.0.0/24"                          # the device's Address network
WG_PORT = 51820
IFACE = "corvane0"
CONF = f"/etc/wireguard/{IFACE}.conf"
NOTICE = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed"
LOCAL_STATE = "/agent/authenticated/local-state"
RUN_END = r"^(Wireguard interface restarted successfully|Could not restart the local Wireguard interface)$"
TOOLS = ("unshare", "nsenter", "ip", "wg", "wg-quick", "wireguard-go", "sudo", "sysctl", "ping")
CLONE_NEWNET = 0x40000000
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


def missing_prerequisites():
    missing = [] if os.geteuid() == 0 else ["root"]
    missing += [t for t in TOOLS if not shutil.which(t)]
    missing += [p for p in ("/dev/net/tun", "/etc/wireguard", "/etc/sudoers") if not os.path.exists(p)]
    if not missing:
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, timeout=10)
        if probe.returncode != 0:
            missing.append("network and mount namespaces (unshare: %s)" % probe.stderr.decode().strip())
    return missing


def run(argv, timeout=15, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited with {r.returncode}: {r.stderr.strip()}")
    return r


# ---------------------------------------------------------------- what must stay as it was


def host_snapshot():
    """The machine's network (links, addresses, routes, rules, forwarding) and /etc/wireguard."""
    def ip(*args):
        return json.loads(run(["ip", "-json", *args]).stdout or "[]")

    def without(entry, *keys):
        return json.dumps({k: v for k, v in entry.items() if k not in keys}, sort_keys=True)

    wg_dir = Path("/etc/wireguard")
    return {
        "links": sorted(without(l, "operstate", "linkmode", "stats", "stats64") for l in ip("link", "show")),
        "addresses": sorted((a["ifname"], i["family"], i["local"], i["prefixlen"])
                            for a in ip("address", "show") for i in a.get("addr_info", [])),
        "routes": sorted(without(r, "expires") for r in ip("route", "show", "table", "all")
                         + ip("-6", "route", "show", "table", "all")),
        "rules": sorted(without(r) for r in ip("rule", "show") + ip("-6", "rule", "show")),
        "forwarding": [Path(p).read_text() for p in ("/proc/sys/net/ipv4/ip_forward",
                                                     "/proc/sys/net/ipv6/conf/all/forwarding")],
        "etc_wireguard": (wg_dir.lstat().st_mode, sorted(
            (str(p), p.lstat().st_mode, p.read_bytes() if p.is_file() else None) for p in wg_dir.rglob("*"))),
        "run": sorted(p for p in ("/run/wireguard", "/run/netns", "/run/sudo") if os.path.lexists(p)),
    }


# ---------------------------------------------------------------- namespaces


def processes_in(netns_id):
    """Live processes in the network namespace `netns_id` (zombies have no namespace left)."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "ns" / "net") == netns_id:
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


class Namespace:
    """A network namespace and a private mount namespace, held open by a sleeping process.

    `setup` is shell text run inside before it is ready (a tmpfs on /run is always made)."""

    def __init__(self, name, setup=""):
        self.name = name
        script = f'mount -t tmpfs -o mode=755 none /run && {setup} ip link set lo up && echo ready && exec sleep 600'
        # unshare and sh exec in turn: the holder's pid is the namespaces' first process.
        self.holder = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            with selectors.DefaultSelector() as sel:
                sel.register(self.holder.stdout, selectors.EVENT_READ)
                ready = self.holder.stdout.readline() if sel.select(15) else b""
            if ready != b"ready\n":
                raise AssertionError(f"namespace {name} did not start: {self.holder.stderr.read().decode()}")
            self.pid = self.holder.pid
            self.netns = os.readlink(f"/proc/{self.pid}/ns/net")
            assert self.netns != os.readlink("/proc/self/ns/net")
            assert os.readlink(f"/proc/{self.pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt")
        except BaseException:
            self.holder.kill()
            self.holder.wait(10)
            raise

    def enter(self, mount=True):
        return ["nsenter", "-t", str(self.pid), "-n", *(["-m"] if mount else [])]

    def run(self, *argv, timeout=15, check=True):
        return run([*self.enter(), *argv], timeout=timeout, check=check)

    def path(self, p):
        """`p` as this namespace's processes see it."""
        return Path(f"/proc/{self.pid}/root{p}")

    def close(self):
        """Ends every process in the namespace (the holder last); the namespace, its links and
        its mounts go with them."""
        for pid in processes_in(self.netns):
            if pid != self.holder.pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:  # a daemon left by wg-quick is re-parented to this process (a subreaper)
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass
        self.holder.kill()
        self.holder.wait(10)


def _enter_netns(pid):
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def hub_cloud(hub, tmpdir):
    """The cloud double in the hub, serving 127.0.0.1 and the hub's veth address; its admin
    calls go out from a thread that lives in the hub's network namespace."""
    from cloud_client import CloudDouble

    class HubCloud(CloudDouble):
        def __init__(self):
            super().__init__(prefix=hub.enter(), extra_args=("--also-listen", HUB_VETH))
            self._hub = concurrent.futures.ThreadPoolExecutor(1, initializer=_enter_netns, initargs=(hub.pid,))

        def call(self, *args, **kwargs):
            return self._hub.submit(super().call, *args, **kwargs).result(timeout=60)

        def stop(self, timeout=10.0):
            super().stop(timeout)
            self._hub.shutdown(wait=False)

    return HubCloud().start(tmpdir)


class Tunnel:
    """The hub, the device, the veth pair, the hub's WireGuard peer, the double and the agent."""

    def __init__(self, tmpdir: Path):
        self.dir = tmpdir
        self.hub = self.device = self.cloud = self.agent = self.hub_wg = None
        try:
            self._make()
        except BaseException:
            self.close()
            raise

    def _make(self):
        tmpdir = self.dir
        self.keys = {name: self._key(name) for name in ("device", "hub1", "hub2", "stranger")}
        sudoers = tmpdir / "sudoers"
        sudoers.write_text(
            "Defaults env_reset\n"
            'Defaults secure_path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n'
            f"root ALL=(root) NOPASSWD: {shutil.which('wg-quick')}, {shutil.which('sysctl')}\n")
        os.chmod(sudoers, 0o440)
        self.hub = Namespace("hub")
        # A new namespace copies the machine's IPv4 forwarding; the device's starts off, so that
        # the agent's sysctl shows.
        self.device = Namespace("device", setup=(
            "mount -t tmpfs -o mode=700 none /etc/wireguard && "
            f'mount --bind "{sudoers}" /etc/sudoers && '
            "sysctl -q -w net.ipv4.ip_forward=0 && "))
        self.hub.run("ip", "link", "add", "vhub", "type", "veth", "peer", "name", "vdev", "netns", str(self.device.pid))
        for ns, dev, addr in ((self.hub, "vhub", HUB_VETH), (self.device, "vdev", DEV_VETH)):
            ns.run("ip", "address", "add", f"{addr}/24", "dev", dev)
            ns.run("ip", "link", "set", dev, "up")
        # The hub's WireGuard peer, in the foreground, owned by the test.
        with open(tmpdir / "hub-wireguard-go.log", "wb") as log:
            self.hub_wg = subprocess.Popen([*self.hub.enter(), "wireguard-go", "-f", "wghub"],
                                           stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: self.hub.path("/run/wireguard/wghub.sock").exists(), 10, "the hub's wireguard-go")
        self.hub_key("hub1")
        self.hub.run("wg", "set", "wghub", "listen-port", str(WG_PORT), "peer", self.keys["device"][1],
                     "allowed-ips", f"{DEV_TUN}/32")
        self.hub.run("ip", "address", "add", f"{HUB_TUN}/24", "dev", "wghub")
        self.hub.run("ip", "link", "set", "wghub", "up")
        self.cloud = hub_cloud(self.hub, tmpdir)

    def _key(self, name):
        private = run(["wg", "genkey"]).stdout.strip()
        public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                                timeout=10, check=True).stdout.strip()
        path = self.dir / f"{name}.key"
        path.write_text(private + "\n")
        os.chmod(path, 0o600)
        return private, public, path

    def hub_key(self, name):
        self.hub.run("wg", "set", "wghub", "private-key", str(self.keys[name][2]))

    def device_conf(self, hub, allowed, broken=False):
        return ("[Interface]\n"
                f"PrivateKey = {self.keys['device'][0]}\n"
                f"Address = {DEV_TUN}/24\n"
                + ("this line is no setting\n" if broken else "")
                + "\n[Peer]\n"
                f"PublicKey = {self.keys[hub][1]}\n"
                f"Endpoint = {HUB_VETH}:{WG_PORT}\n"
                f"AllowedIPs = {allowed}\n")

    def start_agent(self, workdir):
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\n")
        env = {"CORVANE_API_URL": f"https://{HUB_VETH}:{self.cloud.port}",
               "CORVANE_QUEUE_URL": f"wss://{HUB_VETH}:{self.cloud.port}/queue",
               "SSL_CERT_FILE": self.cloud.ca_file,
               # The machine's own tools, sudo included (not the harness's refusing stand-in).
               "PATH": os.environ.get("PATH", os.defpath),
               # No Docker Engine here: the program-state task logs that it cannot list
               # containers and goes on; the link needs none.
               "DOCKER_HOST": f"unix://{self.dir}/no-docker.sock"}
        self.agent = Agent(workdir, env=env,
                           command=[*self.device.enter(), f"--wd={workdir}", AGENT_BIN, "start"],
                           private_wireguard=False).start()
        return self.agent

    # ---- what the device shows

    def routes(self):
        """The device's routing table as the agent reports it, from `ip --json route`."""
        table = json.loads(self.device.run("ip", "--json", "route", "list").stdout)
        return [{"destination": r["dst"], "gateway": r.get("gateway"), "device": r["dev"]}
                for r in table if "dst" in r and "dev" in r]

    def ifindex(self):
        r = self.device.run("ip", "-json", "link", "show", IFACE, check=False)
        return json.loads(r.stdout)[0]["ifindex"] if r.returncode == 0 else None

    def handshakes(self):
        """{peer public key: time of the latest handshake (0: none)} of corvane0."""
        out = self.device.run("wg", "show", IFACE, "latest-handshakes").stdout
        return {peer: int(t) for peer, t in (line.split("\t") for line in out.splitlines())}

    def ping(self, tries):
        for _ in range(tries):
            if self.device.run("ping", "-n", "-c", "1", "-W", "1", HUB_TUN, check=False).returncode == 0:
                return True
        return False

    def forwarding(self):
        return self.device.run("sysctl", "-n", "net.ipv4.ip_forward").stdout.strip()

    def close(self):
        """Stops everything made, in any state of completion."""
        if self.agent:
            self.agent.stop()
        if self.cloud:
            self.cloud.stop()
        if self.hub_wg:
            self.hub_wg.kill()
            self.hub_wg.wait(10)
        for ns in (self.device, self.hub):
            if ns:
                ns.close()


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


def reap_adopted():
    """Reaps the wireguard-go daemons that exited after their parent (every child this test
    started itself has been waited for by then)."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


@pytest.fixture(scope="module")
def tunnel():
    missing = missing_prerequisites()
    if missing:
        # CI installs all of it (scripts/install-deps.sh): there a gap is a failure, not a skip.
        (pytest.fail if os.environ.get("CI") == "true" else pytest.skip)("needs " + ", ".join(missing))
    before = host_snapshot()
    # wg-quick leaves wireguard-go behind as a daemon: this process adopts it, to reap it.
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    tmpdir = Path(tempfile.mkdtemp(prefix="corvane-wg-tunnel-"))
    world = None
    try:
        world = Tunnel(tmpdir)
        world.host_before = before
        yield world
    finally:
        if world:
            world.close()
        shutil.rmtree(tmpdir, ignore_errors=True)
        reap_adopted()
        _libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    # Everything made is gone, and the machine is as it was.
    for ns in (world.hub, world.device) if world else ():
        assert processes_in(ns.netns) == [], f"processes left in the {ns.name} namespace"
    assert not tmpdir.exists()
    assert host_snapshot() == before


# ---------------------------------------------------------------- runs


def run_once(t, conf, trigger, notice=True, timeout=40):
    """One WireGuard run of the agent with `conf` served; checks the routing-table report it
    sent against the device's table just before, and whether the notice went out."""
    t.cloud.set_wireguard_config(conf)
    routes = t.routes()
    since = t.cloud.mark()
    ends = t.agent.count(RUN_END)
    trigger()
    wait_until(lambda: t.agent.count(RUN_END) > ends, timeout, "the end of the WireGuard run")
    reports = t.cloud.requests(path=LOCAL_STATE, since=since)
    assert len(reports) == 1
    assert json.loads(reports[0]["body"]) == {"localRouteTable": routes}
    if notice:
        t.cloud.wait_for(lambda: t.cloud.requests(path=NOTICE, since=since), timeout=10, message="the notice")
    else:
        time.sleep(1)  # the notice would follow the run's last line at once
        assert t.cloud.requests(path=NOTICE, since=since) == []
    assert len(t.cloud.requests(path=NOTICE, since=since)) == (1 if notice else 0)
    assert t.agent.alive()
    return reports[0]["json"]["localRouteTable"]


def push(t):
    def send():
        t.cloud.wait_for(t.cloud.open_queue_connections, timeout=15, message="the agent's command link")
        assert t.cloud.push("wireguard:let-latest-config")["delivered"] >= 1
    return send


def assert_link(t, conf, hub, allowed):
    """corvane0 is up with `conf`, shakes hands with the hub's key `hub` and carries pings."""
    assert t.ifindex() is not None
    body = t.device.path(CONF)
    assert body.read_text() == conf
    assert stat.S_IMODE(body.stat().st_mode) == 0o600
    assert t.forwarding() == "1"
    assert t.ping(tries=5), "no answer across the tunnel"
    shakes = t.handshakes()
    assert list(shakes) == [t.keys[hub][1]]
    assert shakes[t.keys[hub][1]] > 0, "no handshake"
    assert sorted(t.device.run("wg", "show", IFACE, "allowed-ips").stdout.split()[1:]) == sorted(allowed.split(", "))


def test_link_follows_the_cloud_command_and_each_return_online(tunnel):
    t = tunnel
    workdir = t.dir / "agent"
    assert t.forwarding() == "0"  # a new namespace: the agent's sysctl must turn it on
    # Only wg-quick and sysctl may pass sudo here: the agent's commands go through that rule.
    assert "not allowed" in t.device.run("sudo", "-n", "true", check=False).stderr
    # The run on coming online finds no configuration; the command's run below is the first.
    t.cloud.script("GET", "/agent/authenticated/cloud-link/config", status=404, count=1)
    agent = t.start_agent(workdir)
    agent.wait_for(r"Could not make successful API request to get latest Wireguard config\.\. Status code of 404\.$",
                   timeout=30, level="ERROR")
    agent.wait_for(r"^Websocket connection created successfully$", timeout=15)

    conf1 = t.device_conf("hub1", f"{HUB_TUN}/32")
    run_once(t, conf1, push(t))
    assert agent.count(rf"^Could not find interface {IFACE} to bring down\.$", level="INFO") == 1
    assert_link(t, conf1, "hub1", f"{HUB_TUN}/32")
    assert host_snapshot() == t.host_before  # the file went to the device's own /etc/wireguard

    # Offline and back: the return to online mode runs again; the interface is replaced (down,
    # then up), and the report carries the tunnel's routes as the kernel has them.
    index = t.ifindex()
    t.cloud.script("POST", "/agent/authenticate", status=503)
    agent.wait_for(r"^Transitioning from online mode to autonomous mode\.$", timeout=20)
    table = run_once(t, conf1, t.cloud.clear_scripts)
    assert {"destination": TUN_NET, "gateway": None, "device": IFACE} in table
    assert agent.count(r"^Transitioning from autonomous mode to online mode\.$") == 2
    assert t.ifindex() not in (None, index)
    assert_link(t, conf1, "hub1", f"{HUB_TUN}/32")

    # The relay gets a new key and the device a wider AllowedIPs: down, up, tunnel on the new key.
    t.hub_key("hub2")
    index = t.ifindex()
    conf2 = t.device_conf("hub2", "10.77.0.0/24, 10.78.0.0/24")
    table = run_once(t, conf2, push(t))
    assert {"destination": TUN_NET, "gateway": None, "device": IFACE} in table
    assert t.ifindex() not in (None, index)
    assert_link(t, conf2, "hub2", "10.77.0.0/24, 10.78.0.0/24")
    assert {"destination": "10.78.0.0/24", "gateway": None, "device": IFACE} in t.routes()
    assert agent.count(r"^CVN-E1001[234] ") == 0


def test_bad_configurations_and_recovery(tunnel):
    t = tunnel
    agent = t.agent
    assert agent is not None and agent.alive()
    agent_process.STARTED.append(agent)  # a failure here shows the agent's last lines too
    good = t.device_conf("hub2", f"{HUB_TUN}/32")

    # A syntax error: wg-quick refuses it, the agent says so, no notice; the interface is gone.
    broken = t.device_conf("hub2", f"{HUB_TUN}/32", broken=True)
    errors = agent.count(r"^CVN-E10013 ", level="ERROR")
    failed = agent.count(r"^Could not restart the local Wireguard interface$", level="ERROR")
    run_once(t, broken, push(t), notice=False)
    lines = [m for m in agent.messages("ERROR") if m.startswith("CVN-E10013 ")]
    assert len(lines) == errors + 1
    assert lines[-1].startswith("CVN-E10013 - Could not bring up the Wireguard interface.. ")
    assert "Line unrecognized" in lines[-1]
    assert agent.count(r"^Could not restart the local Wireguard interface$", level="ERROR") == failed + 1
    assert t.ifindex() is None
    assert t.device.path(CONF).read_text() == broken

    # The next good configuration brings the tunnel back.
    run_once(t, good, push(t))
    assert_link(t, good, "hub2", f"{HUB_TUN}/32")

    # A wrong hub key: wg-quick is content, the notice goes out, but nobody answers.
    wrong = t.device_conf("stranger", f"{HUB_TUN}/32")
    run_once(t, wrong, push(t))
    assert t.ifindex() is not None
    assert not t.ping(tries=2)
    assert t.handshakes() == {t.keys["stranger"][1]: 0}

    run_once(t, good, push(t))
    assert_link(t, good, "hub2", f"{HUB_TUN}/32")
    assert agent.alive()
