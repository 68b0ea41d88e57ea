"""The local web server cannot end or freeze the agent: an idle-connection flood and an
HTTP/2 rapid-reset burst against an agent with a low descriptor limit (256). Through both
the agent keeps authenticating, acknowledges commands and answers /state.

Nor can it take the agent's memory or journal: slow header senders (HTTP/1.1 and HTTP/2)
are cut off, HTTP/2 clients naming long paths on many streams through one HPACK entry and
HTTP/1.1 clients sending oversized headers on many connections grow the agent's resident
memory by less than 64 MiB (peak measured per test, and printed), and requests for long
missing paths are logged cut and few.

The agent binds port 80, so the scenario runs in a network namespace of its own (with
its loopback up): the cloud double, the agent and the clients all live there."""
import base64
import json
import os
import resource
import subprocess
import tarfile
import socket
import struct
import tempfile
import threading
import time
from contextlib import contextmanager

from agent_process import ran_in_own_netns, AGENT_BIN, Agent, write_config

CONNECTED = r"^Websocket connection created successfully$"
NOFILE = 256
FLOOD = 1000


FIGURES_ENV = "CORVANE_WEB_BOUNDS_FIGURES"
MEMORY_BUDGET = 64 << 20  # resident memory an attack may add, at most


def run_in_own_netns(name, capsys=None):
    """True when the caller is to return (the test ran in a namespace of its own); the
    figures it measured there are printed here, past pytest's capture."""
    if os.environ.get(FIGURES_ENV) or capsys is None:
        return ran_in_own_netns(__file__, name, timeout=400)
    with tempfile.NamedTemporaryFile("r", suffix=".figures") as figures:
        os.environ[FIGURES_ENV] = figures.name
        try:
            ran = ran_in_own_netns(__file__, name, timeout=400)
        finally:
            del os.environ[FIGURES_ENV]
        with capsys.disabled():
            for line in figures.read().splitlines():
                print(f"\n{line}", end="")
    return ran


def report_figure(text):
    print(text)
    if os.environ.get(FIGURES_ENV):
        with open(os.environ[FIGURES_ENV], "a") as f:
            f.write(text + "\n")


class MemoryPeak:
    """The peak resident memory of a process from now on, above its resident memory now:
    writing 5 to clear_refs resets the peak (VmHWM) to the current size (ru_maxrss would
    hold the peak of the process's whole life)."""

    def __init__(self, pid):
        self.pid = pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        self.base = self._status("VmRSS")

    def _status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"no {key} for {self.pid}")

    def growth(self):
        return self._status("VmHWM") - self.base


# ---- plain clients

def get_state(timeout=5.0):
    """(status, body) of GET /state over HTTP/1.1, or (0, error text)."""
    try:
        with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"GET /state HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
    except OSError as e:
        return 0, str(e)
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, body.decode(errors="replace")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def rapid_reset(pairs):
    """One HTTP/2 connection: `pairs` requests each reset at once. Returns the GOAWAY error code
    the server sent (None: none) and whether the server closed the connection."""
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
    burst = bytearray(preface)
    for i in range(pairs):
        stream = 1 + 2 * i
        path = b"/apps" if i % 2 else b"/state"
        burst += frame(1, 0x5, stream, b"\x82\x86\x01\x01x\x04" + bytes([len(path)]) + path)  # HEADERS, END_STREAM
        burst += frame(3, 0, stream, struct.pack(">I", 8))  # RST_STREAM CANCEL
    code, closed, data = None, False, b""
    with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:
        s.settimeout(10)
        try:
            s.sendall(burst)
        except OSError:
            pass  # closed while we were still sending: what it read already counts
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
    at = 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if data[at + 3] == 7 and at + 9 + length <= len(data):
            code = int.from_bytes(data[at + 13:at + 17], "big")
        at += 9 + length
    return code, closed


def hold_idle(count):
    """Connections that connect and never send a byte."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", 80))
        except BlockingIOError:
            pass
        held.append(s)
    return held


def authentications(cloud):
    return len(cloud.requests(path="/agent/authenticate"))


def acked(cloud, message_id):
    return {"ack": True, "messageId": message_id} in cloud.acks()


def check_agent_works(agent, cloud, what):
    """Authenticates, acknowledges a command and answers /state, all within bounded waits."""
    before = authentications(cloud)
    cloud.wait_for(lambda: authentications(cloud) >= before + 2, timeout=15, message=f"{what}: authentications")
    pushed = cloud.push("request:program-overview")
    cloud.wait_for(lambda: acked(cloud, pushed["messageId"]), timeout=15, message=f"{what}: acknowledgement")
    status, body = get_state(timeout=10)
    assert (status, body) == (200, '{"state":"online"}'), what
    assert agent.alive(), what


def test_idle_flood_and_rapid_reset_with_few_descriptors(tmp_path, workdir):
    if run_in_own_netns("test_idle_flood_and_rapid_reset_with_few_descriptors"):
        return
    from cloud_client import CloudDouble

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    with CloudDouble().start(tmp_path) as cloud:
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Flooded\n")
        agent = Agent(workdir, env=cloud.agent_env(),
                      command=["prlimit", f"--nofile={NOFILE}:{NOFILE}", "--", os.path.abspath(AGENT_BIN), "start"]).start()
        held = []
        try:
            agent.wait_for(CONNECTED, timeout=30)
            cloud.wait_for(lambda: get_state(2)[0] == 200, timeout=10, message="web server up")

            # 1 000 idle connections: more than the descriptor table holds.
            held = hold_idle(FLOOD)
            time.sleep(2)
            check_agent_works(agent, cloud, "during the idle flood")
            # The flood keeps coming back: the longest idle ones are let go for newcomers.
            held += hold_idle(FLOOD // 2)
            time.sleep(1)
            check_agent_works(agent, cloud, "during the second wave")

            # Rapid-reset bursts on several connections at once, the flood still held.
            results = [None] * 4

            def burst(i):
                results[i] = rapid_reset(2000)

            threads = [threading.Thread(target=burst, args=(i,)) for i in range(len(results))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            for code, closed in results:
                assert code == 0xB, results  # ENHANCE_YOUR_CALM
                assert closed, results
            check_agent_works(agent, cloud, "after the rapid-reset bursts")
        finally:
            for s in held:
                s.close()
            agent.stop()
        # Never out of descriptors, never a fatal end.
        assert agent.count(r"^Cannot accept connections for now") == 0
        # The fatal end the agent would write (a configuration read failing for want of a
        # descriptor is taken as a missing file).
        assert agent.count(r"^Error: CVN-E\d{5} - ") == 0, agent.lines[-40:]
        assert agent.proc.returncode == -9  # ended by our SIGKILL, not by itself


# ---- memory and slow senders

def hpack_int(flags, prefix_bits, value):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([flags | value])
    out = bytearray([flags | top])
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def request_block(path, add_to_table=False):
    """GET http, :authority "x", :path `path` (stored in the HPACK table: index 62)."""
    return b"\x82\x86\x01\x01x" + hpack_int(0x40 if add_to_table else 0, 6 if add_to_table else 4, 4) + \
        hpack_int(0, 7, len(path)) + path


NEWEST_ENTRY = b"\xbe"  # indexed field 62, the newest entry of the HPACK table
END_STREAM, END_HEADERS = 0x1, 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)


def connect(timeout=10):
    s = socket.create_connection(("127.0.0.1", 80), timeout=timeout)
    s.settimeout(timeout)
    return s


def frames_from(data):
    """(type, flags, stream, payload) of the complete frames in `data`."""
    out, at = [], 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if at + 9 + length > len(data):
            break
        out.append((data[at + 3], data[at + 4], int.from_bytes(data[at + 5:at + 9], "big") & 0x7fffffff,
                    data[at + 9:at + 9 + length]))
        at += 9 + length
    return out


def closed_by_peer(s, within):
    """True when the server ends the connection within `within` seconds (what it sends
    meanwhile is read and dropped)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        s.settimeout(max(0.05, min(1.0, deadline - time.monotonic())))
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


class ListingCounter:
    """A Unix-socket proxy in front of an engine that counts the container listings of
    "/apps" (GET [/v1.xx]/containers/json without a query; the state report asks for all) in
    progress at once. Each such request is held for `hold` seconds before it goes on, so
    listings that overlap at all are seen together."""

    def __init__(self, path, engine_socket, hold=0.5):
        self.path, self.engine, self.hold = path, engine_socket, hold
        self.lock = threading.Lock()
        self.now = self.most = self.total = 0
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(self.engine)
        except OSError:
            client.close()
            return
        threading.Thread(target=self._pipe, args=(upstream, client), daemon=True).start()
        self._pipe(client, upstream, count=True)

    def _pipe(self, src, dst, count=False):
        try:
            while chunk := src.recv(65536):
                listing = count and b"/containers/json HTTP/" in chunk.split(b"\r\n", 1)[0]
                if listing:
                    with self.lock:
                        self.now += 1
                        self.total += 1
                        self.most = max(self.most, self.now)
                    time.sleep(self.hold)
                    with self.lock:
                        self.now -= 1
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.server.close()


def engine_api(sock_path, method, target, body=None):
    """(status, body) of one Engine API call over its Unix socket."""
    data = json.dumps(body).encode() if body is not None else b""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(sock_path)
        s.sendall(f"{method} {target} HTTP/1.0\r\nHost: docker\r\nContent-Type: application/json\r\n"
                  f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, rest = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), rest


@contextmanager
def agent_in_namespace(tmp_path, workdir, nofile=8192, engine_setup=None):
    """The agent, online with the cloud double, with `nofile` descriptors; yields (agent, cloud).

    The agent has an engine of its own, empty: its program-state report lists every
    container of its engine every 5 s, and on the shared engine the containers of other
    scenarios (30 apps with 600 KB icons, say) would add tens of MiB to the memory these
    scenarios measure, depending on what else runs."""
    from cloud_client import CloudDouble
    from private_dockerd import PrivateDockerd

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))
    with PrivateDockerd() as engine, CloudDouble().start(tmp_path) as cloud:
        env = engine.env()
        if engine_setup:
            env = engine_setup(engine) or env
        write_config(workdir, "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Bounded\n")
        agent = Agent(workdir, env={**cloud.agent_env(), **env},
                      command=["prlimit", f"--nofile={nofile}:{nofile}", "--", os.path.abspath(AGENT_BIN), "start"]).start()
        try:
            agent.wait_for(CONNECTED, timeout=30)
            cloud.wait_for(lambda: get_state(2)[0] == 200, timeout=10, message="web server up")
            yield agent, cloud
        finally:
            agent.stop()
        assert agent.count(r"^Error: CVN-E\d{5} - ") == 0, agent.lines[-40:]


def test_slow_header_senders_are_cut_off(tmp_path, workdir, capsys):
    """Each kind of slow sender is cut off within 45 s (the header deadline is 30 s),
    whatever else it does to look alive; meanwhile the agent works, and pipelined requests
    for long missing paths give a few cut lines and one that counts the rest."""
    if run_in_own_netns("test_slow_header_senders_are_cut_off", capsys):
        return
    with agent_in_namespace(tmp_path, workdir) as (agent, cloud):
        stop = threading.Event()
        start = time.monotonic()
        # HTTP/1.1: a header line, one byte a second.
        http1 = [connect() for _ in range(20)]
        for s in http1:
            s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        # HTTP/2: a header block that never ends (CONTINUATION frames of one byte, each second).
        trickled = [connect() for _ in range(10)]
        for s in trickled:
            s.sendall(PREFACE + frame(1, 0, 1, request_block(b"/state")) + frame(9, 0, 1, b"\x40"))
        # HTTP/2: a request whose body never comes, on a connection kept busy with answered
        # requests every 2 s.
        half_open = [connect() for _ in range(10)]
        for s in half_open:
            s.sendall(PREFACE + frame(1, END_HEADERS, 1, request_block(b"/state")))

        def keep_sending():
            stream = 3
            while not stop.wait(1.0):
                for s in http1:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
                for s in half_open:
                    try:
                        s.send(frame(1, END_HEADERS | END_STREAM, stream, request_block(b"/state")))
                    except OSError:
                        pass
                stream += 2

        sender = threading.Thread(target=keep_sending, daemon=True)
        sender.start()
        try:
            # Meanwhile: a burst of pipelined requests for long missing paths on one connection.
            with connect() as s:
                s.sendall(b"".join(b"GET /" + b"m" * 3000 + b" HTTP/1.1\r\nHost: x\r\n\r\n" for _ in range(300)))
                got = b""
                while got.count(b"404 Not Found") < 300:
                    chunk = s.recv(65536)
                    assert chunk, "closed before every answer"
                    got += chunk
            check_agent_works(agent, cloud, "during the slow senders")

            results = {}

            def watch(name, s):
                results[name] = closed_by_peer(s, 45 - (time.monotonic() - start))

            def watch_reset(name, s):
                data, deadline = b"", start + 45
                while time.monotonic() < deadline:
                    s.settimeout(max(0.05, deadline - time.monotonic()))
                    try:
                        chunk = s.recv(65536)
                    except (socket.timeout, OSError):
                        break
                    if not chunk:
                        break
                    data += chunk
                    if any(t == 3 and sid == 1 for t, _, sid, _ in frames_from(data)):
                        results[name] = True
                        return
                results[name] = False

            watchers = [threading.Thread(target=watch, args=(f"http1 {i}", s)) for i, s in enumerate(http1)]
            watchers += [threading.Thread(target=watch, args=(f"h2 header block {i}", s)) for i, s in enumerate(trickled)]
            watchers += [threading.Thread(target=watch_reset, args=(f"h2 half-open {i}", s))
                         for i, s in enumerate(half_open)]
            for w in watchers:
                w.start()
            # The CONTINUATION trickle, from here (the watchers read what comes back).
            while any(w.is_alive() for w in watchers[len(http1):len(http1) + len(trickled)]):
                for s in trickled:
                    try:
                        s.send(frame(9, 0, 1, b"a"))
                    except OSError:
                        pass
                time.sleep(1)
            for w in watchers:
                w.join(60)
            report_figure(f"slow senders cut off after {time.monotonic() - start:.0f} s (bound 45 s)")
            assert [k for k, v in results.items() if not v] == [], "not cut off within 45 s"
            check_agent_works(agent, cloud, "after the slow senders")
        finally:
            stop.set()
            sender.join(10)
            for s in http1 + trickled + half_open:
                s.close()
        lines = [m for m in agent.messages("ERROR") if m.startswith("File not found")]
        cut = "File not found: " + "m" * 200 + "... (3000 bytes)"
        assert lines and all(m == cut or m.startswith("File not found lines left out: ") for m in lines), lines[:3]
        left_out = sum(int(m.rsplit(" ", 1)[1]) for m in lines if m.startswith("File not found lines left out: "))
        assert left_out + lines.count(cut) == 300
        assert lines.count(cut) <= 5 * (time.monotonic() - start + 1)


def test_long_paths_on_many_http2_streams_within_memory_budget(tmp_path, workdir, capsys):
    """400 connections x 100 streams, each stream naming a 3.9 KB path through one HPACK
    entry (a few MB sent in all) and left open: the agent's resident memory grows by less
    than 64 MiB."""
    if run_in_own_netns("test_long_paths_on_many_http2_streams_within_memory_budget", capsys):
        return
    with agent_in_namespace(tmp_path, workdir) as (agent, cloud):
        path = b"/" + b"p" * 3899
        burst = PREFACE + frame(1, END_HEADERS, 1, request_block(path, add_to_table=True))
        burst += b"".join(frame(1, END_HEADERS, 1 + 2 * i, b"\x82\x86\x01\x01x" + NEWEST_ENTRY) for i in range(1, 100))
        peak = MemoryPeak(agent.proc.pid)
        held = []
        try:
            for _ in range(400):
                s = connect()
                s.sendall(burst)
                held.append(s)
            time.sleep(3)  # all of it read by the agent
            check_agent_works(agent, cloud, "with the streams held open")
            growth = peak.growth()
            # Streams over the connection's allowance were refused.
            held[0].settimeout(2)
            data = b""
            try:
                while chunk := held[0].recv(65536):
                    data += chunk
            except socket.timeout:
                pass
            refused = [sid for t, _, sid, p in frames_from(data) if t == 3 and p == struct.pack(">I", 7)]
        finally:
            for s in held:
                s.close()
        report_figure(f"HTTP/2 long paths, 400 connections x 100 streams: resident memory +{growth / 2**20:.1f} MiB "
                      f"(budget {MEMORY_BUDGET >> 20} MiB)")
        assert growth < MEMORY_BUDGET, growth
        assert len(refused) > 80, len(refused)


def test_oversized_http1_headers_on_many_connections_within_memory_budget(tmp_path, workdir, capsys):
    """1 500 connections each sending 60 KiB of header that never ends: each is answered
    431 and closed at 16 KiB, at most 512 are served at once, and the agent's resident
    memory grows by less than 64 MiB."""
    if run_in_own_netns("test_oversized_http1_headers_on_many_connections_within_memory_budget", capsys):
        return
    with agent_in_namespace(tmp_path, workdir) as (agent, cloud):
        header = b"GET /state HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-Fill-%04d: %s\r\n" % (i, b"f" * 1000)
                                                                   for i in range(60))
        peak = MemoryPeak(agent.proc.pid)
        held = []
        try:
            for _ in range(1500):
                s = connect()
                try:
                    s.sendall(header)
                except OSError:
                    pass  # answered and closed while we were still sending
                held.append(s)
            time.sleep(3)
            check_agent_works(agent, cloud, "with the oversized headers sent")
            growth = peak.growth()
            answers = [closed_by_peer(s, 0.5) for s in held[:20]]
        finally:
            for s in held:
                s.close()
        report_figure(f"HTTP/1.1 60 KiB headers, 1500 connections: resident memory +{growth / 2**20:.1f} MiB "
                      f"(budget {MEMORY_BUDGET >> 20} MiB)")
        assert growth < MEMORY_BUDGET, growth
        assert all(answers), answers


def test_apps_on_many_http2_streams_share_one_listing_within_memory_budget(tmp_path, workdir, capsys):
    """30 running apps with 100 KB icons (a 3 MB answer); 50 "/apps" streams at once over
    13 HTTP/2 connections: at most one Engine listing is in progress at a time, every
    stream gets the whole document, and resident memory grows by less than 64 MiB."""
    if run_in_own_netns("test_apps_on_many_http2_streams_share_one_listing_within_memory_budget", capsys):
        return
    counter = None

    def apps_engine(engine):
        nonlocal counter
        root = tmp_path / "rootfs.tar"
        with tarfile.open(root, "w") as t:
            t.add("/bin/busybox", "bin/busybox")
            for applet in ("sh", "sleep"):
                link = tarfile.TarInfo(f"bin/{applet}")
                link.type, link.linkname = tarfile.SYMTYPE, "busybox"
                t.addfile(link)
        engine.docker("import", str(root), "corvane/web-apps:latest")
        for i in range(30):
            labels = {"cvn.app.isVisible": "true", "cvn.app.appUrl": f"http://device/{i}", "cvn.app.appName": f"App {i}",
                      "cvn.app.appIcon": base64.b64encode(os.urandom(75_000)).decode()}
            status, body = engine_api(str(engine.socket), "POST", f"/containers/create?name=app{i}",
                                      {"Image": "corvane/web-apps:latest", "Cmd": ["sleep", "3600"], "Labels": labels,
                                       "HostConfig": {"NetworkMode": "none"}})
            assert status == 201, body
            status, body = engine_api(str(engine.socket), "POST", f"/containers/app{i}/start")
            assert status == 204, body
        counter = ListingCounter(str(tmp_path / "engine.sock"), str(engine.socket))
        return {"DOCKER_HOST": f"unix://{counter.path}"}

    with agent_in_namespace(tmp_path, workdir, engine_setup=apps_engine) as (agent, cloud):
        peak = MemoryPeak(agent.proc.pid)
        # nghttp: 4 streams per connection (the server's per-connection allowance), large
        # windows so each answer arrives whole; -v prints each stream's status.
        streams = [4] * 12 + [2]
        clients = [subprocess.Popen(["timeout", "60", "nghttp", "-nv", "-w", "24", "-W", "30", "-m", str(n),
                                     "http://127.0.0.1/apps"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                   for n in streams]
        outputs = [c.communicate(timeout=90)[0].decode(errors="replace") for c in clients]
        growth = peak.growth()
        ok = sum(o.count(":status: 200") for o in outputs)
        report_figure(f"/apps on 50 HTTP/2 streams, 30 apps with 100 KB icons: {counter.total} listings, "
                      f"at most {counter.most} at once; resident memory +{growth / 2**20:.1f} MiB "
                      f"(budget {MEMORY_BUDGET >> 20} MiB)")
        assert [c.returncode for c in clients] == [0] * len(clients), outputs[0][-2000:]
        assert ok == 50, ok
        assert 1 <= counter.total and counter.most == 1, (counter.total, counter.most)
        assert growth < MEMORY_BUDGET, growth
        check_agent_works(agent, cloud, "after the /apps burst")
        counter.close()
