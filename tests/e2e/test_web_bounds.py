"""The local web server cannot end or freeze the agent: an idle-connection flood and an
HTTP/2 rapid-reset burst against an agent with a low descriptor limit (256). Through both
the agent keeps authenticating, acknowledges commands and answers /state.

The agent binds port 80, so the scenario runs in a network namespace of its own (with
its loopback up): the cloud double, the agent and the clients all live there."""
import os
import resource
import socket
import struct
import threading
import time

from agent_process import ran_in_own_netns, AGENT_BIN, Agent, write_config

CONNECTED = r"^Websocket connection created successfully$"
NOFILE = 256
FLOOD = 1000


def run_in_own_netns(name):
    return ran_in_own_netns(__file__, name, timeout=400)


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
