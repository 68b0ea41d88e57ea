#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/<target>/ (small, real-shaped inputs).

    make_seeds.py [CAPTURES_DIR]

CAPTURES_DIR may hold Docker Engine captures (cap-false.bin: multiplexed log stream,
cap-true.bin: TTY log stream, inspect-false.json, list.json); the corpus keeps them as
seeds. Run again after changing a seed; existing files are overwritten.
"""
import base64
import io
import json
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def j(v):
    return json.dumps(v, separators=(",", ":"))


MANIFEST = {"deviceName": "E2E Device", "buildId": "build-1",
            "registry": {"host": "127.0.0.1:5000/", "username": "tester", "password": "secret"},
            "program": {"id": "prog-1", "name": "E2E Program", "bundleUrl": "http://127.0.0.1:8000/b.zip",
                        "imageName": "corvane/runner:latest"},
            "accessibility": {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://127.0.0.1:8080",
                              "appIcon": None}}
COMMANDS = [
    {"type": "deploy:advise", "data": MANIFEST},
    {"type": "request:start-program", "data": {"programId": "prog-1"}},
    {"type": "request:stop-program", "data": {"programId": "prog-1"}},
    {"type": "request:remove-program", "data": {"programId": "prog-1"}},
    {"type": "request:program-overview"},
    {"type": "wireguard:let-latest-config", "data": None},
    {"type": "unknown:command", "data": {}},
]


def main(captures):
    # Queue frames: envelope with a Base64 payload, and bare payloads.
    for i, c in enumerate(COMMANDS):
        payload = base64.b64encode(j(c).encode()).decode()
        put("fuzz_envelope_dispatch", f"envelope-{i}", j({"messageId": f"m-{i}", "payload": payload,
                                                          "publishTime": "2024-05-01T10:20:30Z"}))
        put("fuzz_envelope_dispatch", f"command-{i}", j(c))

    put("fuzz_manifest", "object", j(MANIFEST))
    put("fuzz_manifest", "array", j(["Dev", "b-2", ["h", "u", "p"], ["id", "n", "http://x/b.zip", "img"],
                                     [False, None, "icon.png"]]))
    put("fuzz_manifest", "missing-optional", j({**MANIFEST, "accessibility": {"isVisibleOnDeviceAppScreen": False}}))

    put("fuzz_channel_grants", "grants", j([{"url": "ws://127.0.0.1:9000/channel/prog-1", "channelName": "prog-1-log",
                                             "channelType": {"type": "program-log-channel", "programId": "prog-1"}}]))
    put("fuzz_channel_grants", "empty", "[]")

    put("fuzz_log_positions", "record", j({"last_position": {"program-1": {"timestamp": "1714558770123456"}},
                                           "refresh_tailing": False}))
    put("fuzz_log_positions", "refresh", j({"last_position": {}, "refresh_tailing": True}))

    put("fuzz_cloud_answers", "authenticate", j({"commandAndControlChannel": {"channel": "c-1", "token": "t-1"}}))
    put("fuzz_cloud_answers", "refusal", j({"message": "Invalid agent credentials"}))
    put("fuzz_cloud_answers", "programs", j({"programs": [{"id": "p1", "name": "One", "hardRealtime": True},
                                                          {"id": "p2", "name": "Two", "hardRealtime": None}]}))
    wg = "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.8.0.2/24\n\n[Peer]\nPublicKey = d29ybGQ=\nAllowedIPs = 10.8.0.0/24\n"
    put("fuzz_cloud_answers", "wireguard", j({"wireguardConfigFile": base64.b64encode(wg.encode()).decode()}))
    put("fuzz_cloud_answers", "routes", j([
        {"dst": "default", "gateway": "192.168.1.1", "dev": "eth0", "protocol": "dhcp", "flags": []},
        {"dst": "10.8.0.0/24", "dev": "corvane0", "scope": "link", "flags": []},
        {"type": "broadcast", "dev": "eth0"}]))

    put("fuzz_base64", "text", base64.b64encode(b"hello world"))
    put("fuzz_base64", "padded", "YQ==")
    put("fuzz_utf8", "mixed", "caf\u00e9 \u2713 ".encode() + b"\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80")
    put("fuzz_rfc3339", "nanos", "2024-01-02T03:04:05.123456789Z")
    put("fuzz_rfc3339", "offset", "2024-01-02T03:04:05+02:00")
    put("fuzz_rfc3339", "lower", "1970-01-01t00:00:00.5-00:30")

    # Log streams: first byte 0 = multiplexed, 1 = TTY.
    def frame(stream, payload):
        return struct.pack(">BxxxI", stream, len(payload)) + payload
    ts = b"2024-05-01T10:20:30.123456789Z "
    put("fuzz_docker_log_stream", "frames", b"\0" + frame(1, ts + b"hello\n") + frame(2, ts + b"oops\n") + frame(1, b""))
    put("fuzz_docker_log_stream", "system-error", b"\0" + frame(1, ts + b"a\n") + frame(3, b"log driver failed\n"))
    put("fuzz_docker_log_stream", "tty", b"\1" + ts + b"hello\r\n" + ts + b"no newline")
    if captures:
        for name, target_name, prefix in (("cap-false.bin", "capture-frames", b"\0"), ("cap-true.bin", "capture-tty", b"\1")):
            p = os.path.join(captures, name)
            if os.path.exists(p):
                put("fuzz_docker_log_stream", target_name, prefix + open(p, "rb").read())
        for name, seed in (("inspect-false.json", "capture-container-details-no-tty"), ("list.json", "capture-list")):
            p = os.path.join(captures, name)
            if os.path.exists(p):
                put("fuzz_docker_json", seed, open(p, "rb").read())
    put("fuzz_docker_json", "list", j([{"Id": "abc", "Names": ["/prog-1"], "State": "running", "Created": 1714558770,
                                         "Labels": {"cvn.app.appUrl": "http://x", "cvn.app.isVisible": "true"}}]))
    put("fuzz_docker_json", "container-details", j({"State": {"Running": True}, "Config": {"Tty": False}}))

    put("fuzz_config_yaml", "identity", 'agent_id: "my-agent-id"\nagent_secret: "my-secret"\ndevice_name: "Workshop Pi"\n')
    put("fuzz_config_yaml", "typed", "agent_id: 123\nagent_secret: 'yes'\nport: 8080\nflag: yes\nratio: 1.5\n"
        "nothing: ~\nlist: [a, 'b', 3]\nnested:\n  key: !!str 42\n  other: |\n    block\n")
    put("fuzz_config_yaml", "empty", "")

    for i, req in enumerate([
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            b"GET /state HTTP/1.1\r\nHost: x\r\n\r\nGET /apps HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            b"HEAD /index.html?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            b"GET http://host/apps HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
            b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"]):
        put("fuzz_http1", f"request-{i}", req)

    # HTTP/2 frames after the preface (the target adds the preface).
    def h2frame(ftype, flags, stream, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload
    settings = h2frame(4, 0, 0, b"")
    # HEADERS with literal fields without indexing: :method GET, :path /state, :scheme http, :authority x
    def lit(name, value):
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value
    block = lit(b":method", b"GET") + lit(b":path", b"/state") + lit(b":scheme", b"http") + lit(b":authority", b"x")
    put("fuzz_http2", "get-state", settings + h2frame(1, 0x5, 1, block))
    block2 = b"\x82\x84\x86" + lit(b":authority", b"x")  # indexed :method GET, :path /, :scheme http
    put("fuzz_http2", "get-index-two", settings + h2frame(1, 0x5, 1, block2) + h2frame(1, 0x5, 3, block) +
        h2frame(6, 0, 0, b"12345678") + h2frame(8, 0, 0, b"\x00\x00\x10\x00"))
    put("fuzz_http2", "settings-only", settings)

    # ZIP archives like the bundles the tests deploy.
    def zbytes(entries, method=zipfile.ZIP_DEFLATED):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, data in entries:
                z.writestr(name, data)
        return buf.getvalue()
    put("fuzz_zip_extract", "bundle", zbytes([("main.py", "print('hello')\n"), ("requirements.txt", "")]))
    put("fuzz_zip_extract", "stored", zbytes([("a.txt", "a" * 100)], zipfile.ZIP_STORED))
    put("fuzz_zip_extract", "hostile-names", zbytes([("../escape.txt", "x"), ("/abs.txt", "y"), ("dir/", ""),
                                                     ("dir/inner.txt", "z")]))
    put("fuzz_zip_extract", "empty", zbytes([]))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
