"""The agent on a booted arm64 device: the check run by scripts/check-arm64-system.sh.

Runs as root inside a network and mount namespace of its own (the script makes it): a tap
device there is the device's only link, and on its host end sit the cloud double, a registry
with a password and a WireGuard peer (wireguard-go). The guest is the cached Debian 12 arm64
image (tests/system/build_image.sh) booted by qemu-system-aarch64 on a throwaway overlay; the
check talks to it over a virtio-serial command channel (tests/system/guest-ctl.sh) and hands it
files over a read-only 9p share. Prints "ok - ..." / "FAIL - ..." per check and the time of
each phase; exits 1 on the first failed check (the later ones depend on it).
"""
import argparse
import base64
import gzip
import hashlib
import io
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time
import urllib.request
import uuid
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "cloud"))
from cloud_client import CloudDouble  # noqa: E402

HOST_IP, GUEST_IP = "10.209.0.1", "10.209.0.2"  # the tap's two ends (build_image.sh)
TAP = "cvtap0"
REGISTRY = f"{HOST_IP}:5000"
IMAGE = "corvane/runner:latest"
WG_PORT = 51820
HUB_TUN, DEV_TUN = "10.78.0.1", "10.78.0.2"
IFACE = "corvane0"
UNIT = "corvane-agent"
DROP_IN = f"/etc/systemd/system/{UNIT}.service.d"
WG_DONE = "Wireguard interface restarted successfully"
WG_FAILED = "Could not restart the local Wireguard interface"
# The unit's watchdog (WatchdogSec=30): an agent that stayed up this long was fed.
WATCHDOG_SEC = 30
# How far back the agent may ship lines again after a restart: it keeps its position 60 s
# behind the newest line sent; the rest is room for lines still being sent at the reboot.
REPLAY_WINDOW = 150


class CheckFailed(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(argv, timeout=60, check=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise CheckFailed(f"{' '.join(map(str, argv))} exited with {r.returncode}: {r.stderr.strip()}")
    return r


def wait_until(predicate, timeout, what, interval=1.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class Checks:
    def __init__(self):
        self.phases = []
        self.passed = 0

    def ok(self, what, cond, detail=""):
        if not cond:
            log(f"FAIL - {what}" + (f": {detail}" if detail else ""))
            failure = CheckFailed(what)
            failure.logged = True
            raise failure
        log(f"ok   - {what}")
        self.passed += 1

    def phase(self, name):
        checks = self

        class Phase:
            def __enter__(self):
                self.start = time.monotonic()
                log(f"== {name}")
                return self

            def __exit__(self, *exc):
                seconds = time.monotonic() - self.start
                checks.phases.append((name, seconds, exc[0] is None))
                log(f"-- {name}: {seconds:.1f} s")
        return Phase()


# ---------------------------------------------------------------- the guest


class Guest:
    """qemu-system-aarch64 with the image on an overlay, and its command channel."""

    def __init__(self, image_dir: Path, work: Path, share: Path, cpus: int, memory: int):
        self.work = work
        self.console = work / "console.log"
        self.ctl_path = work / "ctl.sock"
        overlay = work / "overlay.qcow2"
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", str(image_dir / "disk.img"), str(overlay)])
        argv = ["qemu-system-aarch64", "-M", "virt", "-cpu", "max,pauth-impdef=on", "-smp", str(cpus),
                "-m", str(memory), "-accel", "tcg,thread=multi",
                "-kernel", str(image_dir / "vmlinuz"), "-initrd", str(image_dir / "initrd.img"),
                "-append", "root=/dev/vda rw console=ttyAMA0 quiet loglevel=4 systemd.show_status=0",
                "-drive", f"if=none,id=root,file={overlay},format=qcow2,cache=unsafe",
                "-device", "virtio-blk-pci,drive=root",
                "-netdev", f"tap,id=net0,ifname={TAP},script=no,downscript=no",
                "-device", "virtio-net-pci,netdev=net0,romfile=",
                "-device", "virtio-rng-pci",
                "-device", "virtio-serial-pci",
                "-chardev", f"socket,id=ctl,path={self.ctl_path},server=on,wait=off",
                "-device", "virtserialport,chardev=ctl,name=ctl",
                "-virtfs", f"local,path={share},mount_tag=host,security_model=none,readonly=on",
                "-display", "none", "-monitor", "none", "-serial", f"file:{self.console}"]
        self.qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(work / "qemu.log", "wb"),
                                     stderr=subprocess.STDOUT)
        self.sock = None
        self.buffer = b""

    def _connect(self):
        if self.sock is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(str(self.ctl_path))
            self.sock = s
            self.buffer = b""

    def sh(self, script, timeout=120, check=False):
        """Runs `script` with bash in the guest; (exit status, output). Raises on no answer."""
        if self.qemu.poll() is not None:
            raise CheckFailed(f"qemu exited with {self.qemu.returncode}; see {self.work / 'qemu.log'}")
        self._connect()
        rid = uuid.uuid4().hex[:12]
        self.sock.sendall(f"{rid} {base64.b64encode(script.encode()).decode()}\n".encode())
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                parts = line.decode().split(" ", 2)
                if parts[0] == rid and len(parts) >= 2:
                    out = base64.b64decode(parts[2]).decode(errors="replace") if len(parts) == 3 else ""
                    rc = int(parts[1])
                    if check and rc != 0:
                        raise CheckFailed(f"in the guest, {script!r} exited with {rc}: {out.strip()[-2000:]}")
                    return rc, out
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no answer from the guest within {timeout} s to {script!r}")
            self.sock.settimeout(min(left, 5))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                self.sock.close()
                self.sock = None
                raise CheckFailed("the command channel closed")
            self.buffer += chunk

    def out(self, script, timeout=120):
        return self.sh(script, timeout=timeout, check=True)[1].strip()

    def wait_for_channel(self, timeout, not_boot=None):
        """Waits until the guest answers on its command channel; its boot id."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.qemu.poll() is not None:
                raise CheckFailed(f"qemu exited with {self.qemu.returncode}; see {self.work / 'qemu.log'}")
            try:
                rc, out = self.sh("cat /proc/sys/kernel/random/boot_id", timeout=10)
                if rc == 0 and out.strip() and out.strip() != not_boot:
                    return out.strip()
            except (OSError, TimeoutError, CheckFailed):
                if self.sock is not None:
                    self.sock.close()
                self.sock = None
                time.sleep(2)
        raise CheckFailed(f"the guest did not answer within {timeout} s; console: {self.console}")

    def stop(self):
        if self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(20)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait(20)


# ---------------------------------------------------------------- the host end


def arm64_test_image(busybox: Path):
    """(config, layer) of the arm64 test image: busybox-static with every applet, a `python`
    stand-in that runs a script as a shell script, WORKDIR /usr/src/app."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        def add_dir(name, mode=0o755):
            info = tarfile.TarInfo(name)
            info.type, info.mode = tarfile.DIRTYPE, mode
            tar.addfile(info)

        def add_file(name, data, mode=0o644):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))

        for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "usr/local", "usr/local/bin", "usr/src",
                  "usr/src/app", "etc", "root", "proc", "sys", "dev"):
            add_dir(d)
        add_dir("tmp", 0o1777)
        add_file("bin/busybox", busybox.read_bytes(), 0o755)
        applets = run([str(busybox), "--list-full"]).stdout.split() if os.access(busybox, os.X_OK) else []
        for applet in applets or ["bin/sh", "bin/sleep", "bin/cat", "bin/echo"]:
            if applet != "bin/busybox":
                info = tarfile.TarInfo(applet.lstrip("/"))
                info.type, info.linkname = tarfile.SYMTYPE, "/bin/busybox"
                tar.addfile(info)
        add_file("usr/local/bin/python",
                 b'#!/bin/sh\nwhile [ $# -gt 0 ]; do case $1 in -u|-B|-E|-s|-S|-I|-O) shift ;; *) break ;; esac; done\n'
                 b'exec /bin/sh "$@"\n', 0o755)
        add_file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
        add_file("etc/group", b"root:x:0:\n")
    layer_tar = buf.getvalue()
    layer = gzip.compress(layer_tar, mtime=0)
    config = json.dumps({
        "architecture": "arm64", "os": "linux",
        "config": {"WorkingDir": "/usr/src/app", "Cmd": ["python", "-u", "./init.py"],
                   "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]},
        "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer_tar).hexdigest()]},
    }).encode()
    return config, layer


def push_image(user, password, config, layer):
    """Pushes an image of one layer to the registry with its HTTP API (Basic authentication)."""
    auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    repo, tag = IMAGE.split(":")
    base = f"http://{REGISTRY}/v2/{repo}"

    def call(method, url, data=None, headers=None):
        req = urllib.request.Request(url, data=data, method=method, headers={"Authorization": auth, **(headers or {})})
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.status, answer.headers

    def blob(data):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        _, headers = call("POST", f"{base}/blobs/uploads/")
        location = headers["Location"]
        if location.startswith("/"):
            location = f"http://{REGISTRY}{location}"
        call("PUT", location + ("&" if "?" in location else "?") + f"digest={digest}", data,
             {"Content-Type": "application/octet-stream"})
        return digest, len(data)

    cdigest, csize = blob(config)
    ldigest, lsize = blob(layer)
    manifest = {"schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
                "config": {"mediaType": "application/vnd.docker.container.image.v1+json", "size": csize, "digest": cdigest},
                "layers": [{"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip", "size": lsize,
                            "digest": ldigest}]}
    call("PUT", f"{base}/manifests/{tag}", json.dumps(manifest).encode(),
         {"Content-Type": "application/vnd.docker.distribution.manifest.v2+json"})


def start_registry(work: Path, user, password):
    d = work / "registry"
    (d / "data").mkdir(parents=True)
    hashed = run(["htpasswd", "-Bbn", user, password]).stdout
    (d / "htpasswd").write_text(hashed)
    (d / "config.yml").write_text(
        "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
        f"    rootdirectory: {d / 'data'}\nhttp:\n  addr: {REGISTRY}\n"
        f"auth:\n  htpasswd:\n    realm: corvane-device-check\n    path: {d / 'htpasswd'}\n")
    proc = subprocess.Popen(["docker-registry", "serve", str(d / "config.yml")], stdin=subprocess.DEVNULL,
                            stdout=open(d / "registry.log", "wb"), stderr=subprocess.STDOUT)

    def answers():
        try:
            urllib.request.urlopen(f"http://{REGISTRY}/v2/", timeout=3)
        except urllib.error.HTTPError as e:
            return e.code == 401
        except OSError:
            return False
        return False
    wait_until(answers, 30, "the registry", 0.25)
    return proc


def wg_key(work: Path, name):
    private = run(["wg", "genkey"]).stdout.strip()
    public = run(["wg", "pubkey"], input=private).stdout.strip()
    path = work / f"{name}.key"
    path.write_text(private + "\n")
    os.chmod(path, 0o600)
    return private, public, path


def sleeper_bundle():
    """init.py (a shell script in the test image) prints a numbered line every 2 s, each
    carrying the boot it was printed in, and stays up."""
    script = ('boot=$(cat /proc/sys/kernel/random/boot_id)\ni=0\n'
              'while true; do i=$((i + 1)); echo "device-line $boot $i"; sleep 2; done\n')
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("init.py", script)
        z.writestr("data.txt", "payload\n")
    return buf.getvalue()


def on_tap(url):
    return url.replace("://localhost:", f"://{HOST_IP}:")


# ---------------------------------------------------------------- the check


def main():
    # A stopped check (SIGTERM, SIGHUP) still stops its guest and servers (the finally below).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True, type=Path)
    ap.add_argument("--deb", required=True, type=Path)
    ap.add_argument("--busybox", required=True, type=Path, help="busybox-static for arm64")
    ap.add_argument("--drop-notify-lib", type=Path, help="arm64 build of drop_notify.c")
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--version", required=True)
    ap.add_argument("--short", action="store_true", help="boot, READY, online and one command only")
    ap.add_argument("--break", dest="breaks", action="append", default=[],
                    choices=["no-ready", "no-watchdog", "no-wireguard-module"])
    ap.add_argument("--cpus", type=int, default=4)
    ap.add_argument("--memory", type=int, default=2048)
    args = ap.parse_args()

    checks = Checks()
    work = args.work
    share = work / "share"
    share.mkdir(parents=True)
    started = time.monotonic()
    cloud = registry = hub_wg = guest = None
    figures = {}
    try:
        with checks.phase("host end: tap, registry, cloud double, WireGuard peer"):
            run(["ip", "link", "set", "lo", "up"])
            run(["ip", "tuntap", "add", "dev", TAP, "mode", "tap"])
            run(["ip", "address", "add", f"{HOST_IP}/24", "dev", TAP])
            run(["ip", "link", "set", TAP, "up"])
            reg_user, reg_password = "device-check", secrets.token_urlsafe(18)
            registry = start_registry(work, reg_user, reg_password)
            push_image(reg_user, reg_password, *arm64_test_image(args.busybox))
            cloud = CloudDouble(extra_args=("--also-listen", HOST_IP)).start(work)
            keys = {n: wg_key(work, n) for n in ("device", "hub")}
            hub_wg = subprocess.Popen(["wireguard-go", "-f", "wghub"], stdin=subprocess.DEVNULL,
                                      stdout=open(work / "hub-wireguard-go.log", "wb"), stderr=subprocess.STDOUT)
            wait_until(lambda: Path("/run/wireguard/wghub.sock").exists(), 20, "the hub's wireguard-go", 0.1)
            run(["wg", "set", "wghub", "private-key", str(keys["hub"][2]), "listen-port", str(WG_PORT),
                 "peer", keys["device"][1], "allowed-ips", f"{DEV_TUN}/32"])
            run(["ip", "address", "add", f"{HUB_TUN}/24", "dev", "wghub"])
            run(["ip", "link", "set", "wghub", "up"])

            # What the guest is given: the package, the double's CA, the identity, the unit's
            # environment (the double's addresses) and, for a broken run, what breaks it.
            shutil.copy(args.deb, share / args.deb.name)
            shutil.copy(cloud.ca_file, share / "ca.pem")
            (share / "default.yml").write_text("agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Arm64 Device\n")
            env = [f"CORVANE_API_URL=https://{HOST_IP}:{cloud.port}",
                   f"CORVANE_QUEUE_URL=wss://{HOST_IP}:{cloud.port}/queue",
                   "SSL_CERT_FILE=/etc/corvane-check/ca.pem"]
            drop = {"no-ready": "READY=1", "no-watchdog": "WATCHDOG=1"}
            broken = [drop[b] for b in args.breaks if b in drop]
            if broken:
                shutil.copy(args.drop_notify_lib, share / "drop-notify.so")
                env += ["LD_PRELOAD=/usr/local/lib/corvane-drop-notify.so", f"CORVANE_CHECK_DROP_NOTIFY={broken[0]}"]
            (share / "check.conf").write_text("[Service]\n" + "".join(f'Environment="{e}"\n' for e in env))

        with checks.phase("boot"):
            boot_start = time.monotonic()
            guest = Guest(args.image, work, share, args.cpus, args.memory)
            boot1 = guest.wait_for_channel(900)
            figures["boot to command channel"] = time.monotonic() - boot_start
            checks.ok("the guest is an arm64 Debian 12 under systemd",
                      guest.out("uname -m; . /etc/os-release; echo $VERSION_ID; cat /proc/1/comm")
                      .split() == ["aarch64", "12", "systemd"])
            guest.out("mountpoint -q /mnt/host || mount /mnt/host", timeout=60)
            if "no-wireguard-module" in args.breaks:
                guest.out("find /lib/modules -name 'wireguard.ko*' -delete && depmod -a")

        with checks.phase("install the package"):
            guest.out(f"install -d -m 0755 /etc/corvane-agent /etc/corvane-check {DROP_IN}\n"
                      "install -d -m 0700 /etc/corvane-agent/config\n"
                      "install -m 0600 /mnt/host/default.yml /etc/corvane-agent/config/default.yml\n"
                      "install -m 0644 /mnt/host/ca.pem /etc/corvane-check/ca.pem\n"
                      f"install -m 0644 /mnt/host/check.conf {DROP_IN}/check.conf\n"
                      "if [ -e /mnt/host/drop-notify.so ]; then"
                      " install -m 0644 /mnt/host/drop-notify.so /usr/local/lib/corvane-drop-notify.so; fi\n")
            install_start = time.monotonic()
            rc, out = guest.sh(f"cp /mnt/host/{args.deb.name} /tmp/ && cd /tmp && "
                               f"DEBIAN_FRONTEND=noninteractive apt-get install -y ./{args.deb.name}", timeout=600)
            checks.ok("apt installs the arm64 package offline (its dependencies are in the image)", rc == 0, out[-1500:])
            checks.ok("the package is the one built here",
                      guest.out(f"dpkg-query -W -f='${{Version}} ${{Architecture}}' {UNIT}") == f"{args.version} arm64")

        with checks.phase("READY"):
            def active():
                return guest.out(f"systemctl is-active {UNIT} || true") == "active"
            try:
                wait_until(active, 150, "the unit to become active")
            except CheckFailed:
                state = guest.out(f"systemctl show -p ActiveState,SubState,NRestarts,Result {UNIT}")
                checks.ok(f"systemctl is-active {UNIT} is active (after READY)", False, state.replace("\n", " "))
            figures["install to READY"] = time.monotonic() - install_start
            checks.ok(f"systemctl is-active {UNIT} is active (after READY)", True)
            show = dict(line.split("=", 1) for line in guest.out(
                f"systemctl show -p Type,WatchdogUSec,NRestarts,MainPID,UnitFileState {UNIT}").splitlines())
            checks.ok("it runs as Type=notify with a 30 s watchdog, enabled",
                      (show["Type"], show["WatchdogUSec"], show["UnitFileState"]) == ("notify", "30s", "enabled"), show)
            journal = guest.out(f"journalctl -b -u {UNIT} -o cat --no-pager")
            checks.ok("the journal holds the agent's start-up lines",
                      f"[Corvane Agent] INFO: Agent version {args.version}" in journal, journal[-1500:])
            main_pid = show["MainPID"]

        with checks.phase("online and a command"):
            wait_until(lambda: cloud.open_queue_connections(), 180, "the agent's queue connection")
            figures["boot to online"] = time.monotonic() - boot_start
            checks.ok("the agent is online (queue link open)", True)
            sent = cloud.push("request:program-overview")
            wait_until(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), 120,
                       "the command's acknowledgement")
            checks.ok("it acknowledges a command", True)

        if args.short:
            with checks.phase("watchdog fed"):
                fed_check(guest, checks, main_pid)
        else:
            pid = "arm64-" + uuid.uuid4().hex[:8]
            channel = f"program-log-channel-{pid}"
            with checks.phase("deployment"):
                cloud.set_programs([{"id": pid, "name": "Arm64 Program"}])
                grant = cloud.program_grant(pid)
                grant["url"] = on_tap(grant["url"])
                cloud.set_grants([grant])
                url = on_tap(cloud.upload_bundle(pid + ".zip", sleeper_bundle()))
                manifest = {"deviceName": "Arm64 Device", "buildId": "build-" + pid,
                            "registry": {"host": REGISTRY + "/", "username": reg_user, "password": reg_password},
                            "program": {"id": pid, "name": "Arm64 Program", "bundleUrl": url, "imageName": IMAGE},
                            "accessibility": {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": ""}}
                deploy_start = time.monotonic()
                sent = cloud.push("deploy:advise", manifest)
                wait_until(lambda: {"ack": True, "messageId": sent["messageId"]} in cloud.acks(), 600,
                           "the deployment's acknowledgement")
                completed = [r for r in cloud.requests() if r["path"].endswith("/builds/set-status/completed")]
                checks.ok("the deployment completed", len(completed) == 1, [r["path"] for r in cloud.requests()][-10:])
                state = guest.out(f"docker inspect -f '{{{{.State.Running}}}} {{{{.Id}}}} {{{{.Image}}}}' {pid}")
                running, cid, image_id = state.split()
                arch = guest.out(f"docker image inspect -f '{{{{.Architecture}}}}' {image_id}")
                checks.ok("its container runs on the arm64 engine, from the registry's image",
                          running == "true" and arch == "arm64", state + " " + arch)

                def lines():
                    return [m["body"].rstrip("\n") for m in cloud.channel_messages(channel)]
                wait_until(lambda: any("device-line" in body for body in lines()), 300, "its first log line")
                figures["deployment to first log line"] = time.monotonic() - deploy_start
                checks.ok("its log lines reach the cloud's channel", True)

                def tiles():
                    try:
                        with urllib.request.urlopen(f"http://{GUEST_IP}:80/apps", timeout=30) as answer:
                            return [a["name"] for a in json.loads(answer.read())["apps"]["list"]]
                    except (OSError, ValueError, KeyError):
                        return None
                listed = wait_until(tiles, 120, "the local page")
                checks.ok("the local page on port 80 lists its tile", "Arm64 Program" in listed, listed)
                fed_check(guest, checks, main_pid)

            with checks.phase("WireGuard"):
                cloud.set_wireguard_config(
                    "[Interface]\n"
                    f"PrivateKey = {keys['device'][0]}\nAddress = {DEV_TUN}/24\n\n"
                    f"[Peer]\nPublicKey = {keys['hub'][1]}\nEndpoint = {HOST_IP}:{WG_PORT}\n"
                    f"AllowedIPs = {HUB_TUN}/32\nPersistentKeepalive = 5\n")
                # The agent also runs WireGuard at start-up: only the run after this command counts.
                since = guest.out("date +%s")
                cloud.push("wireguard:let-latest-config")

                def run_end():
                    j = guest.out(f"journalctl -b -u {UNIT} --since @{since} -o cat --no-pager")
                    return "done" if WG_DONE in j else "failed" if WG_FAILED in j else None
                end = wait_until(run_end, 240, "the end of the WireGuard run")
                checks.ok(f"the agent brought {IFACE} up", end == "done",
                          guest.sh("journalctl -b -o cat --no-pager | grep -i -e wireguard -e wg- | tail -20")[1])
                link = json.loads(guest.out(f"ip -d -j link show {IFACE}") or "[{}]")[0]
                kind = link.get("linkinfo", {}).get("info_kind")
                checks.ok(f"{IFACE} is a kernel WireGuard link", kind == "wireguard", link)
                counts = guest.out("lsmod | grep -c '^wireguard ' || true;"
                                   " grep -lx wireguard-go /proc/[0-9]*/comm 2>/dev/null | wc -l").split()
                checks.ok("the kernel module is loaded and no userspace WireGuard runs", counts == ["1", "0"], counts)

                def handshake():
                    out = run(["wg", "show", "wghub", "latest-handshakes"]).stdout.split()
                    return len(out) == 2 and int(out[1]) > 0
                wait_until(handshake, 120, "a handshake with the host's peer")
                checks.ok("a handshake with the peer in the host's namespace", True)

            with checks.phase("watchdog: kill -STOP"):
                before = cloud.mark()
                stop_pid = guest.out(f"systemctl show -p MainPID --value {UNIT}")
                guest.out(f"kill -STOP {stop_pid}")
                stopped = time.monotonic()

                def restarted():
                    show = guest.out(f"systemctl show -p MainPID --value {UNIT}; systemctl is-active {UNIT} || true")
                    pid_now, state = (show.split() + ["", ""])[:2]
                    return pid_now not in ("0", stop_pid) and state == "active"
                wait_until(restarted, 150, "systemd to restart the stopped agent")
                figures["kill -STOP to restarted (active)"] = time.monotonic() - stopped
                journal = guest.out(f"journalctl -b -u {UNIT} -o cat --no-pager")
                checks.ok("systemd's watchdog restarted it", "Watchdog timeout" in journal, journal[-1000:])
                wait_until(lambda: cloud.queue_connections(since=before) and cloud.open_queue_connections(),
                           180, "the restarted agent's queue connection")
                figures["kill -STOP to online again"] = time.monotonic() - stopped
                checks.ok("it is online again", True)

            with checks.phase("reboot"):
                # After a loss the agent ships again what it cannot be sure was delivered (its
                # position stays 60 s behind the newest line sent). Lines older than REPLAY_WINDOW at the reboot must not come again; the program
                # has logged for longer than that first, so a replay from the start shows.
                def line_times(since=0):
                    return [(m["body"].rstrip("\n"), m["createdAt"]) for m in cloud.channel_messages(channel, since)]
                first_at = min(t for b, t in line_times() if b == f"device-line {boot1} 1")
                wait_until(lambda: int(guest.out("date +%s%N")) - first_at > (REPLAY_WINDOW + 30) * 10**9,
                           REPLAY_WINDOW + 120, "the program to log for longer than the replay window", 5)
                before = cloud.mark()
                reboot_at = int(guest.out("date +%s%N"))
                guest.out("setsid -f sh -c 'sleep 2; systemctl reboot' >/dev/null 2>&1 </dev/null")
                reboot_start = time.monotonic()
                boot2 = guest.wait_for_channel(900, not_boot=boot1)
                wait_until(lambda: guest.out(f"systemctl is-active {UNIT} || true") == "active", 180,
                           "the agent after the reboot")
                checks.ok("after a reboot the agent comes back by itself", True)
                wait_until(lambda: cloud.queue_connections(since=before) and cloud.open_queue_connections(),
                           180, "the agent's queue connection after the reboot")
                figures["reboot to online"] = time.monotonic() - reboot_start
                state = guest.out(f"docker inspect -f '{{{{.State.Running}}}} {{{{.Id}}}}' {pid}")
                checks.ok("the program keeps running (the same container)", state == f"true {cid}", state)
                wait_until(lambda: any(b.startswith(f"device-line {boot2} ") for b in lines()), 300,
                           "a log line of the new boot")
                after = [(b, t) for b, t in line_times(before) if b.startswith(f"device-line {boot1} ")]
                old = [b for b, t in after if t < reboot_at - REPLAY_WINDOW * 10**9]
                checks.ok("its log is not shipped again from the start",
                          not old, f"{len(old)} old line(s) of the first boot shipped again, from {old[:1]}")
                log(f"   after the reboot, {len(after)} line(s) of the first boot's last "
                    f"{REPLAY_WINDOW} s came again")
        log(f"device check: all {checks.passed} checks passed")
        return 0
    except (CheckFailed, TimeoutError) as e:
        if not getattr(e, "logged", False):
            log(f"FAIL - {e}")
        if guest is not None:
            try:
                log("-- the guest's journal of the agent (last lines):")
                log(guest.sh(f"journalctl -b -u {UNIT} -o cat --no-pager | tail -25", timeout=30)[1])
            except Exception as inner:  # noqa: BLE001 - the report goes on without it
                log(f"   (not available: {inner})")
        return 1
    finally:
        log("-- phase times: " + ", ".join(f"{n} {s:.0f} s" for n, s, _ in checks.phases)
            + f"; whole check {time.monotonic() - started:.0f} s")
        for name, seconds in figures.items():
            log(f"-- figure: {name}: {seconds:.1f} s")
        if guest is not None:
            guest.stop()
        for p in (hub_wg, registry):
            if p is not None:
                p.kill()
                p.wait(10)
        if cloud is not None:
            cloud.stop()


def fed_check(guest, checks, main_pid):
    """Past the unit's watchdog period with no restart: the agent feeds the watchdog."""
    def old_enough():
        since = guest.out(f"[ -d /proc/{main_pid} ] && echo $(($(date +%s) - $(stat -c %Y /proc/{main_pid}))) || echo gone")
        return since == "gone" or int(since) > WATCHDOG_SEC + 20
    wait_until(old_enough, WATCHDOG_SEC + 120, "the agent to outlive its watchdog period", 5)
    show = guest.out(f"systemctl show -p MainPID,NRestarts {UNIT}")
    checks.ok("the agent feeds systemd's watchdog (no restart past its period)",
              show.split() == [f"MainPID={main_pid}", "NRestarts=0"], show.replace("\n", " "))


if __name__ == "__main__":
    sys.exit(main())
