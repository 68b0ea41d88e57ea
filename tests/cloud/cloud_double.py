#!/usr/bin/python3
"""The Corvane cloud double: a stand-in for the Corvane cloud service.

One asyncio process serves, on a single HTTPS port bound to 127.0.0.1:

* the agent-facing REST API (authentication, programs, build logs, channel grants,
  WireGuard configuration, relay and local-state notices) and bundle downloads;
* the queue consumer WebSocket ``/queue/{channel...}/{subscription}`` that carries
  commands to the agent and its acknowledgements back;
* the program channel WebSockets ``/channels/{name}`` that receive program logs;
* an admin API under ``/_admin/`` through which tests (and the demo) configure
  the answers, script failures, push commands and read back everything received.

An optional second port (``--ws-port``) serves the same application without TLS,
for ``ws://`` channel URLs.

On start the server prints one JSON line to stdout, e.g.
``{"port": 8443, "ca": "/tmp/x/ca.pem", "api_url": "https://localhost:8443", ...}``.

Only the standard library, aiohttp and the ``openssl`` command are used.
"""

import argparse
import asyncio
import base64
import binascii
import collections
import fcntl
import itertools
import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from aiohttp import WSMsgType, web

DEFAULT_AGENT_ID = "agent-1"
DEFAULT_AGENT_SECRET = "secret-1"
CREDENTIALS_REFUSED = {"message": "Invalid agent credentials"}
ADMIN_PREFIX = "/_admin/"
SOCKET_PREFIXES = ("/queue/", "/channels/")
MAX_TOKENS = 1000

# --------------------------------------------------------------------------- certificates


def _openssl(*args: str, cwd: Path) -> None:
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def ensure_certificates(cert_dir: Path, extra_ips: tuple = ()) -> tuple[Path, Path, Path]:
    """Create a throwaway CA and a server certificate for localhost/127.0.0.1 (and
    ``extra_ips``) if missing.

    Returns (CA certificate, server certificate, server key). Safe against several
    doubles starting at once on the same directory.
    """
    cert_dir.mkdir(parents=True, exist_ok=True)
    ca_pem, server_pem, server_key = cert_dir / "ca.pem", cert_dir / "server.pem", cert_dir / "server.key"
    with open(cert_dir / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ca_pem.exists() and server_pem.exists() and server_key.exists():
            return ca_pem, server_pem, server_key
        with tempfile.TemporaryDirectory(dir=cert_dir) as work_dir:
            work = Path(work_dir)
            ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                     "-subj", "/CN=Corvane Cloud Double Test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
            _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=localhost", cwd=work)
            (work / "server.ext").write_text(
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(["DNS:localhost", "IP:127.0.0.1", *(f"IP:{a}" for a in extra_ips)]) + "\n")
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-set_serial", str(secrets.randbits(63)), "-days", "825",
                     "-extfile", "server.ext", "-out", "server.pem", cwd=work)
            for name in ("ca.key", "server.key"):
                os.chmod(work / name, 0o600)
            # The CA goes last: its presence marks a complete set.
            for name in ("ca.key", "server.key", "server.pem", "ca.pem"):
                os.replace(work / name, cert_dir / name)
    return ca_pem, server_pem, server_key


# --------------------------------------------------------------------------- helpers


def b64encode_text(text: str) -> str:
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def strict_b64decode(text: str) -> bytes:
    """Standard Base64 with required, canonical padding; raises ValueError otherwise."""
    try:
        raw = base64.b64decode(text, validate=True)
    except binascii.Error as exc:
        raise ValueError(f"invalid base64: {exc}") from None
    if base64.b64encode(raw).decode("ascii") != text:
        raise ValueError("non-canonical base64")
    return raw


def compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def body_fields(raw: bytes) -> dict:
    """Recorded form of a body: text when it is UTF-8, Base64 otherwise, plus parsed JSON."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"body": None, "body_base64": base64.b64encode(raw).decode("ascii"), "json": None}
    try:
        parsed = json.loads(text) if text else None
    except ValueError:
        parsed = None
    return {"body": text, "body_base64": None, "json": parsed}


def decode_log_message(text: str) -> tuple[Optional[str], Optional[Any], Optional[str]]:
    """Unwrap a channel log message {"payload": base64(inner JSON)}.

    Returns (inner text, inner JSON, error); error is None when all layers decoded.
    """
    try:
        outer = json.loads(text)
    except ValueError as exc:
        return None, None, f"frame is not JSON: {exc}"
    if not isinstance(outer, dict) or not isinstance(outer.get("payload"), str):
        return None, None, "frame has no string payload"
    try:
        inner_text = strict_b64decode(outer["payload"]).decode("utf-8")
    except (ValueError, UnicodeDecodeError) as exc:
        return None, None, f"payload: {exc}"
    try:
        return inner_text, json.loads(inner_text), None
    except ValueError as exc:
        return inner_text, None, f"payload is not JSON: {exc}"


def last_values(query) -> dict:
    """A query as a plain dict; a repeated key keeps its last value."""
    return {key: query.getall(key)[-1] for key in query}


def json_error(status: int, message: str) -> web.Response:
    return web.json_response({"message": message}, status=status)


class AdminInputError(Exception):
    """A malformed admin request; answered with 400."""


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise AdminInputError(message)


# --------------------------------------------------------------------------- state records


@dataclass
class Script:
    """A scripted answer for requests matching method and path (a trailing "*" matches a prefix)."""

    id: int
    method: str
    path: str
    status: Optional[int] = None
    body: Optional[bytes] = None
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    hang: bool = False
    remaining: Optional[int] = None  # None: for ever
    calls: int = 0

    FIELDS = {"method", "path", "status", "json", "text", "body_base64", "content_type",
              "headers", "delay", "hang", "count"}

    @classmethod
    def from_json(cls, script_id: int, definition: Any) -> "Script":
        expect(isinstance(definition, dict), "a script is a JSON object")
        unknown = set(definition) - cls.FIELDS
        expect(not unknown, f"unknown script keys: {sorted(unknown)}")
        expect(isinstance(definition.get("path"), str) and definition["path"].startswith("/"), "path must start with /")
        expect(sum(k in definition for k in ("json", "text", "body_base64")) <= 1,
               "give at most one of json, text, body_base64")
        script = cls(id=script_id, method=str(definition.get("method", "*")).upper(), path=definition["path"])
        script.status = definition.get("status")
        expect(script.status is None or isinstance(script.status, int), "status must be an integer")
        if "json" in definition:
            script.body, script.content_type = compact_json(definition["json"]).encode(), "application/json"
        elif "text" in definition:
            script.body, script.content_type = str(definition["text"]).encode(), "text/plain"
        elif "body_base64" in definition:
            script.body = base64.b64decode(definition["body_base64"])
            script.content_type = "application/octet-stream"
        if script.body is not None and script.status is None:
            script.status = 200
        script.content_type = definition.get("content_type", script.content_type)
        script.headers = dict(definition.get("headers") or {})
        script.delay = float(definition.get("delay") or 0.0)
        script.hang = bool(definition.get("hang", False))
        count = definition.get("count")
        expect(count is None or (isinstance(count, int) and count > 0), "count must be a positive integer")
        script.remaining = count
        return script

    def matches(self, method: str, path: str) -> bool:
        if self.method not in ("*", method):
            return False
        if self.path.endswith("*"):
            return path.startswith(self.path[:-1])
        return path == self.path

    def to_json(self) -> dict:
        return {"id": self.id, "method": self.method, "path": self.path, "status": self.status,
                "content_type": self.content_type, "delay": self.delay, "hang": self.hang,
                "remaining": self.remaining, "calls": self.calls}


@dataclass
class Connection:
    """One WebSocket connection to the queue consumer or to a program channel."""

    id: int
    kind: str  # "queue" or "channel"
    channel: str
    query_string: str
    query: dict
    opened_at: float
    subscription: Optional[str] = None
    token: Optional[str] = None
    accepted: bool = False
    rejected_status: Optional[int] = None
    closed_at: Optional[float] = None
    close_code: Optional[int] = None
    closed_by: Optional[str] = None  # "client", "server", "abrupt"
    ws: Optional[web.WebSocketResponse] = None
    transport: Optional[asyncio.BaseTransport] = None
    stalled: bool = False  # the double stopped reading from it (admin "stall")
    delivered: set = field(default_factory=set)  # messageIds sent whole on it (queue)

    @property
    def open(self) -> bool:
        return self.accepted and self.closed_at is None

    def to_json(self) -> dict:
        out = {"id": self.id, "channel": self.channel, "query_string": self.query_string,
               "query": self.query, "opened_at": self.opened_at, "accepted": self.accepted,
               "rejected_status": self.rejected_status, "open": self.open,
               "closed_at": self.closed_at, "close_code": self.close_code, "closed_by": self.closed_by,
               "stalled": self.stalled}
        if self.kind == "queue":
            out.update(subscription=self.subscription, token=self.token)
        return out


class Sequence:
    """Sequence numbers shared by every record, so tests can ask for "what came after N"."""

    def __init__(self) -> None:
        self.last = 0

    def next(self) -> int:
        self.last += 1
        return self.last


class Journal:
    """An ordered record list; every entry carries a number from the shared sequence."""

    def __init__(self, counter: Sequence, limit: Optional[int]):
        self._counter = counter
        self._entries: collections.deque = collections.deque(maxlen=limit)

    def add(self, **entry: Any) -> dict:
        entry = {"seq": self._counter.next(), "time": time.time(), **entry}
        self._entries.append(entry)
        return entry

    def select(self, since: int = 0, **equal: Any) -> list:
        return [e for e in self._entries
                if e["seq"] > since and all(v is None or e.get(k) == v for k, v in equal.items())]

    def clear(self) -> None:
        self._entries.clear()


# --------------------------------------------------------------------------- the double


class CloudServer:
    """State and request handlers of the double."""

    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.verbose = args.verbose or args.demo
        self.port = 0
        self.api_url = ""
        self._seq = Sequence()
        limit = args.max_records
        self.requests = Journal(self._seq, limit)
        self.queue_pings = Journal(self._seq, limit)
        self.queue_frames = Journal(self._seq, limit)
        self.channel_pings = Journal(self._seq, limit)
        self.channel_frames = Journal(self._seq, limit)
        self.queue_connections: list[Connection] = []
        self.channel_connections: list[Connection] = []
        self.tokens: dict[str, str] = {}  # issued queue token -> channel
        self.held_commands: list[str] = []  # frames waiting for the next queue consumer
        self.scripts: list[Script] = []
        self._script_ids = itertools.count(1)
        self._message_ids = itertools.count(1)
        self._release = asyncio.Event()
        self.bundles: dict[str, bytes] = {}
        self._configure_defaults()
        self._load_state()

    # ---- configuration

    def _configure_defaults(self) -> None:
        self.agent_id = self.args.agent_id
        self.agent_secret = self.args.agent_secret
        self.programs: list = []
        self.grants: list = []
        self.wireguard_text = self._sample_wireguard_config()
        self.queue_pongs = True
        self.channel_pongs = True
        self.channel_ack = self.args.demo
        self.channel_overrides: dict[str, dict] = {}

    @staticmethod
    def _sample_wireguard_config() -> str:
        return ("[Interface]\n"
                f"PrivateKey = {base64.b64encode(secrets.token_bytes(32)).decode()}\n"
                "Address = 10.77.0.2/32\n")

    def _load_state(self) -> None:
        path = self.args.state_file
        if not path or not Path(path).exists():
            return
        saved = json.loads(Path(path).read_text())
        self.programs = saved.get("programs", self.programs)
        self.grants = saved.get("grants", self.grants)
        self.wireguard_text = saved.get("wireguard", self.wireguard_text)
        self.bundles = {name: base64.b64decode(data) for name, data in saved.get("bundles", {}).items()}

    def _save_state(self) -> None:
        path = self.args.state_file
        if not path:
            return
        saved = {"programs": self.programs, "grants": self.grants, "wireguard": self.wireguard_text,
                 "bundles": {n: base64.b64encode(b).decode() for n, b in self.bundles.items()}}
        tmp = Path(f"{path}.tmp")
        tmp.write_text(json.dumps(saved, indent=1))
        os.replace(tmp, path)

    def log(self, text: str) -> None:
        if self.verbose:
            print(f"{time.strftime('%H:%M:%S')} cloud-double: {text}", file=sys.stderr, flush=True)

    def release_hangs(self) -> None:
        self._release.set()
        self._release = asyncio.Event()

    def channel_setting(self, channel: str, key: str) -> bool:
        override = self.channel_overrides.get(channel, {}).get(key)
        if override is not None:
            return override
        return self.channel_pongs if key == "pongs" else self.channel_ack

    def _channel_url(self, name: str) -> str:
        return f"wss://localhost:{self.port}/channels/{name}"

    def _remember_token(self, token: str, channel: str) -> None:
        # The agent authenticates every few seconds for ever: keep only the recent tokens.
        self.tokens[token] = channel
        while len(self.tokens) > MAX_TOKENS:
            del self.tokens[next(iter(self.tokens))]

    # ---- middleware: recording and scripted answers

    @web.middleware
    async def middleware(self, request: web.Request, handler) -> web.StreamResponse:
        if request.path.startswith(ADMIN_PREFIX):
            try:
                return await handler(request)
            except AdminInputError as exc:
                return json_error(400, str(exc))
        record = None
        if not request.path.startswith(SOCKET_PREFIXES):
            raw = await request.read()
            record = self.requests.add(
                method=request.method, path=request.path, query_string=request.rel_url.raw_query_string,
                query=last_values(request.query),
                headers={k.lower(): ", ".join(request.headers.getall(k)) for k in request.headers},
                raw_headers=[[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
                tls_resumed=tls_resumed(request), status=None, **body_fields(raw))
        response = await self._scripted(request)
        if response is None:
            try:
                response = await handler(request)
            except web.HTTPException as exc:
                response = json_error(exc.status, exc.reason)
        if record is not None:
            record["status"] = response.status
            self.log(f"{request.method} {request.path} -> {response.status}")
        return response

    async def _scripted(self, request: web.Request) -> Optional[web.Response]:
        script = next((s for s in self.scripts if s.matches(request.method, request.path)), None)
        if script is None:
            return None
        script.calls += 1
        if script.remaining is not None:
            script.remaining -= 1
            if script.remaining == 0:
                self.scripts.remove(script)
        if script.hang:
            await self._release.wait()
        if script.delay:
            await asyncio.sleep(script.delay)
        if script.status is None:
            return None
        if script.body is not None and request.path == "/agent/authenticate":
            self._register_scripted_token(script.body)
        return web.Response(status=script.status, body=script.body, headers=script.headers,
                            content_type=script.content_type if script.body is not None else None)

    def _register_scripted_token(self, body: bytes) -> None:
        """A scripted authentication answer may hand out its own queue channel and token."""
        try:
            grant = json.loads(body)["commandAndControlChannel"]
            self._remember_token(str(grant["token"]), str(grant["channel"]))
        except (ValueError, KeyError, TypeError):
            pass

    # ---- agent-facing REST API

    def _refused(self, request: web.Request) -> Optional[web.Response]:
        if (request.headers.get("Agent-Id") == self.agent_id
                and request.headers.get("Agent-Secret") == self.agent_secret):
            return None
        return web.json_response(CREDENTIALS_REFUSED, status=401)

    async def authenticate(self, request: web.Request) -> web.Response:
        try:
            body = await request.json()
        except ValueError:
            return json_error(400, "Body is not JSON")
        if (not isinstance(body, dict) or body.get("agentId") != self.agent_id
                or body.get("agentSecret") != self.agent_secret):
            return web.json_response(CREDENTIALS_REFUSED, status=401)
        channel = f"persistent/corvane/agent-{self.agent_id}"
        # Real tokens carry Base64 characters; make sure every token needs percent-encoding.
        token = f"cvn+{secrets.token_urlsafe(6)}/{base64.b64encode(secrets.token_bytes(16)).decode()}"
        self._remember_token(token, channel)
        return web.json_response({"commandAndControlChannel": {"channel": channel, "token": token}})

    def _for_agent(self, request: web.Request, answer: Any) -> web.Response:
        # (aiohttp responses are mappings, hence no `refused or answer` shortcut)
        refused = self._refused(request)
        return refused if refused is not None else web.json_response(answer)

    async def programs_list(self, request: web.Request) -> web.Response:
        return self._for_agent(request, {"programs": self.programs})

    async def channel_grants(self, request: web.Request) -> web.Response:
        return self._for_agent(request, self.grants)

    async def cloud_link_config(self, request: web.Request) -> web.Response:
        return self._for_agent(request, {"wireguardConfigFile": b64encode_text(self.wireguard_text)})

    async def accept_post(self, request: web.Request) -> web.Response:
        return self._for_agent(request, {})

    async def bundle(self, request: web.Request) -> web.Response:
        data = self.bundles.get(request.match_info["name"])
        if data is None:
            return json_error(404, "No such bundle")
        return web.Response(body=data, content_type="application/zip")

    # ---- WebSockets

    def _new_connection(self, kind: str, channel: str, request: web.Request) -> Connection:
        conns = self.queue_connections if kind == "queue" else self.channel_connections
        limit = self.args.max_records
        if limit is not None and len(conns) >= limit:  # forget the oldest closed connections
            for old in [c for c in conns if not c.open][:len(conns) - limit + 1]:
                conns.remove(old)
        conn = Connection(id=self._seq.next(), kind=kind, channel=channel,
                          query_string=request.rel_url.raw_query_string, query=last_values(request.query),
                          opened_at=time.time())
        conns.append(conn)
        return conn

    async def _open(self, conn: Connection, request: web.Request) -> Optional[web.WebSocketResponse]:
        # Channels take messages below the cloud's limit (aiohttp refuses one of the limit
        # itself); a longer one closes the connection with 1009.
        max_msg = self.args.channel_max_message if conn.kind == "channel" else 4 * 1024 * 1024
        ws = web.WebSocketResponse(autoping=False, compress=False, timeout=2.0, max_msg_size=max_msg)
        if not ws.can_prepare(request).ok:
            conn.rejected_status = 400
            return None
        conn.transport = request.transport
        await ws.prepare(request)
        conn.ws, conn.accepted = ws, True
        self.log(f"{conn.kind} connection {conn.id} opened on {conn.channel}")
        return ws

    def _closed(self, conn: Connection) -> None:
        if conn.closed_at is None:
            conn.closed_at = time.time()
            conn.closed_by = conn.closed_by or "client"
            if conn.close_code is None and conn.ws is not None:
                conn.close_code = conn.ws.close_code
            conn.ws = conn.transport = None  # a closed connection is only a record now
            self.log(f"{conn.kind} connection {conn.id} closed ({conn.closed_by})")

    async def _pump(self, conn: Connection, ws: web.WebSocketResponse, on_message) -> None:
        """Read frames until the connection ends, handing each one to ``on_message``."""
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.CLOSING:
                    # Our own close() from the admin API broke the read: finish it with its code,
                    # before aiohttp closes the finished handler's socket with the default one.
                    await ws.close(code=conn.close_code or 1000)
                    break
                if msg.type == WSMsgType.ERROR and isinstance(getattr(msg.data, "code", None), int):
                    conn.close_code = conn.close_code or msg.data.code  # ours (1009: message too long)
                if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.ERROR):
                    break
                await on_message(msg)
        except (ConnectionError, RuntimeError):
            pass
        finally:
            self._closed(conn)

    async def queue_socket(self, request: web.Request) -> web.StreamResponse:
        channel, _, subscription = request.match_info["tail"].rpartition("/")
        conn = self._new_connection("queue", channel, request)
        conn.subscription, conn.token = subscription, request.query.get("token")
        issued_for = self.tokens.get(conn.token or "")
        if issued_for is None:
            conn.rejected_status = 401
            return json_error(401, "Missing or unknown token")
        if issued_for != channel:
            conn.rejected_status = 403
            return json_error(403, "Token was not issued for this channel")
        ws = await self._open(conn, request)
        if ws is None:
            return json_error(400, "WebSocket upgrade expected")

        async def on_message(msg) -> None:
            if msg.type == WSMsgType.PING:
                self.queue_pings.add(connection=conn.id, size=len(msg.data))
                if self.queue_pongs:
                    await ws.pong(msg.data)
            else:
                fields = self._frame_fields(msg)
                # A queue takes an acknowledgement only for a message it delivered on that
                # same consumer: record whether this one was.
                ack = fields["json"]
                if isinstance(ack, dict) and "messageId" in ack:
                    fields["delivered_here"] = ack["messageId"] in conn.delivered
                self.queue_frames.add(connection=conn.id, **fields)

        held, self.held_commands = self.held_commands, []
        for frame in held:
            await ws.send_str(frame)
            conn.delivered.add(json.loads(frame)["messageId"])
        await self._pump(conn, ws, on_message)
        return ws

    @staticmethod
    def _frame_fields(msg) -> dict:
        if msg.type == WSMsgType.TEXT:
            fields = {"type": "text", "text": msg.data, "data_base64": None}
            try:
                fields["json"] = json.loads(msg.data)
            except ValueError:
                fields["json"] = None
            return fields
        kind = "binary" if msg.type == WSMsgType.BINARY else "pong"
        return {"type": kind, "text": None, "json": None,
                "data_base64": base64.b64encode(msg.data).decode("ascii")}

    async def channel_socket(self, request: web.Request) -> web.StreamResponse:
        name = request.match_info["name"]
        conn = self._new_connection("channel", name, request)
        ws = await self._open(conn, request)
        if ws is None:
            return json_error(400, "WebSocket upgrade expected")

        async def on_message(msg) -> None:
            if msg.type == WSMsgType.PING:
                self.channel_pings.add(connection=conn.id, channel=name, size=len(msg.data))
                if self.channel_setting(name, "pongs"):
                    await ws.pong(msg.data)
            elif msg.type == WSMsgType.TEXT:
                inner_text, message, error = decode_log_message(msg.data)
                self.channel_frames.add(connection=conn.id, channel=name, type="text", text=msg.data,
                                        payload_text=inner_text, message=message, error=error)
                if self.channel_setting(name, "ack"):
                    await ws.send_str(compact_json({"ack": True}))
            else:
                self.channel_frames.add(connection=conn.id, channel=name, **self._frame_fields(msg),
                                        payload_text=None, message=None, error="not a text frame")

        await self._pump(conn, ws, on_message)
        return ws

    @staticmethod
    async def _send_all(conns: list[Connection], text: str, message_id: Optional[str] = None) -> list[int]:
        delivered = []
        for conn in conns:
            if conn.open and not conn.ws.closed:
                try:
                    await conn.ws.send_str(text)
                    delivered.append(conn.id)
                    if message_id is not None:
                        conn.delivered.add(message_id)
                except (ConnectionError, RuntimeError):
                    pass
        return delivered

    @staticmethod
    def _cut_all(conns: list[Connection], text: str, cut_after: int) -> list[int]:
        """The connection dies while a frame is on its way: only its first ``cut_after`` bytes
        (WebSocket header included) are written, then TCP is dropped without a close frame."""
        data = text.encode()
        n = len(data)
        header = bytes([0x81])  # FIN + text; frames from a server are not masked
        if n < 126:
            header += bytes([n])
        elif n < 1 << 16:
            header += bytes([126]) + n.to_bytes(2, "big")
        else:
            header += bytes([127]) + n.to_bytes(8, "big")
        frame = header + data
        cut = []
        for conn in conns:
            if conn.open and conn.transport is not None:
                conn.closed_by = "abrupt"
                conn.transport.write(frame[:max(0, min(cut_after, len(frame) - 1))])
                conn.transport.abort()
                cut.append(conn.id)
        return cut

    @staticmethod
    async def _close_all(conns: list[Connection], abrupt: bool, code: int) -> list[int]:
        closing = [c for c in conns if c.open]
        for conn in closing:
            conn.closed_by = "abrupt" if abrupt else "server"
            if abrupt and conn.transport is not None:
                conn.transport.abort()  # no close frame, no TLS close_notify
        if not abrupt:
            for conn in closing:
                conn.close_code = code
            await asyncio.gather(*(c.ws.close(code=code) for c in closing), return_exceptions=True)
        return [c.id for c in closing]

    # ---- admin API

    @staticmethod
    async def _admin_json(request: web.Request) -> Any:
        raw = await request.read()
        if not raw:
            return {}
        try:
            return json.loads(raw)
        except ValueError:
            raise AdminInputError("body is not JSON") from None

    @staticmethod
    def _int_query(request: web.Request, name: str, default: Optional[int] = None) -> Optional[int]:
        value = request.query.get(name)
        if value is None:
            return default
        try:
            return int(value)
        except ValueError:
            raise AdminInputError(f"{name} must be an integer") from None

    def _since(self, request: web.Request) -> int:
        return self._int_query(request, "since", 0)

    def _state_json(self) -> dict:
        return {"agentId": self.agent_id, "programs": self.programs, "grants": self.grants,
                "wireguard": self.wireguard_text, "queue_pongs": self.queue_pongs,
                "channel_pongs": self.channel_pongs, "channel_ack": self.channel_ack,
                "channel_overrides": self.channel_overrides, "bundles": sorted(self.bundles),
                "held_commands": len(self.held_commands), "seq": self._seq.last,
                "api_url": self.api_url}

    async def admin_state(self, request: web.Request) -> web.Response:
        return web.json_response(self._state_json())

    async def admin_reset(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        if body.get("close_connections"):
            everything = self.queue_connections + self.channel_connections
            await self._close_all(everything, True, 1000)
            for conn in everything:
                self._closed(conn)
        self.scripts.clear()
        self.release_hangs()
        self._configure_defaults()
        self.bundles.clear()
        self.held_commands.clear()
        for journal in (self.requests, self.queue_pings, self.queue_frames,
                        self.channel_pings, self.channel_frames):
            journal.clear()
        self.queue_connections = [c for c in self.queue_connections if c.open]
        self.channel_connections = [c for c in self.channel_connections if c.open]
        self._save_state()
        return web.json_response(self._state_json())

    async def admin_agent(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        expect(isinstance(body.get("agentId"), str) and isinstance(body.get("agentSecret"), str),
               "agentId and agentSecret strings required")
        self.agent_id, self.agent_secret = body["agentId"], body["agentSecret"]
        return web.json_response({"agentId": self.agent_id})

    async def admin_programs(self, request: web.Request) -> web.Response:
        if request.method == "PUT":
            body = await self._admin_json(request)
            expect(isinstance(body, list), "a JSON array of programs expected")
            self.programs = body
            self._save_state()
        return web.json_response(self.programs)

    async def admin_grants(self, request: web.Request) -> web.Response:
        if request.method == "PUT":
            body = await self._admin_json(request)
            expect(isinstance(body, list), "a JSON array of grants expected")
            self.grants = body
            self._save_state()
        return web.json_response(self.grants)

    async def admin_wireguard(self, request: web.Request) -> web.Response:
        if request.method == "PUT":
            body = await self._admin_json(request)
            expect(isinstance(body.get("text"), str), "text string required")
            self.wireguard_text = body["text"]
            self._save_state()
        return web.json_response({"text": self.wireguard_text})

    async def admin_scripts(self, request: web.Request) -> web.Response:
        if request.method == "POST":
            script = Script.from_json(next(self._script_ids), await self._admin_json(request))
            self.scripts.append(script)
            return web.json_response(script.to_json())
        if request.method == "DELETE":
            self.scripts.clear()
            self.release_hangs()
        return web.json_response([s.to_json() for s in self.scripts])

    async def admin_queue_settings(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        if "pongs" in body:
            self.queue_pongs = bool(body["pongs"])
        return web.json_response({"pongs": self.queue_pongs})

    async def admin_channel_settings(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        channel = body.get("channel")
        for key in ("pongs", "ack"):
            if key not in body:
                continue
            value = body[key]
            if channel is not None:
                self.channel_overrides.setdefault(channel, {})[key] = None if value is None else bool(value)
            elif key == "pongs":
                self.channel_pongs = bool(value)
            else:
                self.channel_ack = bool(value)
        return web.json_response({"pongs": self.channel_pongs, "ack": self.channel_ack,
                                  "overrides": self.channel_overrides})

    def _envelope_payload(self, body: dict) -> str:
        """Build the envelope payload from one of: type/data, command, payload_text, payload."""
        if "payload" in body:
            return str(body["payload"])
        if "payload_text" in body:
            return b64encode_text(str(body["payload_text"]))
        if "command" in body:
            return b64encode_text(compact_json(body["command"]))
        expect(isinstance(body.get("type"), str), "give type (and data), command, payload_text or payload")
        command = {"type": body["type"]}
        if "data" in body:
            command["data"] = body["data"]
        return b64encode_text(compact_json(command))

    async def admin_queue_push(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        expect(isinstance(body, dict), "a JSON object expected")
        message_id = str(body.get("messageId") or f"msg-{next(self._message_ids)}-{secrets.token_hex(4)}")
        frame = compact_json({"messageId": message_id, "payload": self._envelope_payload(body)})
        if self.args.demo and body.get("type") == "deploy:advise":
            self._adopt_deployed_program(body.get("data"))
        if body.get("cut_after") is not None:
            cut = self._cut_all(self.queue_connections, frame, int(body["cut_after"]))
            self.log(f"cut {message_id} after {body['cut_after']} bytes on {len(cut)} consumer(s)")
            return web.json_response({"messageId": message_id, "delivered": 0, "connections": [],
                                      "cut": cut, "held": False, "frame": frame})
        delivered = await self._send_all(self.queue_connections, frame, message_id)
        held = not delivered and bool(body.get("hold"))
        if held:
            self.held_commands.append(frame)
        self.log(f"pushed {body.get('type', 'message')} {message_id} to {len(delivered)} consumer(s)"
                 + (" (held)" if held else ""))
        return web.json_response({"messageId": message_id, "delivered": len(delivered),
                                  "connections": delivered, "held": held, "frame": frame})

    def _adopt_deployed_program(self, manifest: Any) -> None:
        """Demo cloud: a deployed program joins the device's programs and gets its log channel."""
        try:
            program_id, name = manifest["program"]["id"], manifest["program"]["name"]
        except (KeyError, TypeError):
            return
        if not any(p.get("id") == program_id for p in self.programs):
            self.programs.append({"id": program_id, "name": name, "hardRealtime": False})
        channel = f"program-log-channel-{program_id}"
        if not any(g.get("channelName") == channel for g in self.grants):
            self.grants.append({"url": self._channel_url(channel), "channelName": channel,
                                "channelType": {"type": "program-log-channel", "programId": program_id}})
        self._save_state()

    async def admin_queue_send_raw(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        expect(isinstance(body.get("text"), str), "text string required")
        delivered = await self._send_all(self.queue_connections, body["text"])
        return web.json_response({"delivered": len(delivered), "connections": delivered})

    async def admin_queue_close(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        closed = await self._close_all(self.queue_connections, bool(body.get("abrupt")),
                                       int(body.get("code", 1000)))
        return web.json_response({"closed": len(closed), "connections": closed})

    async def admin_channel_send(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        expect(isinstance(body.get("text"), str), "text string required")
        name = request.match_info["name"]
        conns = [c for c in self.channel_connections if c.channel == name]
        if body.get("binary"):
            delivered = []
            for conn in conns:
                if conn.open and not conn.ws.closed:
                    try:
                        await conn.ws.send_bytes(body["text"].encode())
                        delivered.append(conn.id)
                    except (ConnectionError, RuntimeError):
                        pass
        else:
            delivered = await self._send_all(conns, body["text"])
        return web.json_response({"delivered": len(delivered), "connections": delivered})

    async def admin_channel_throttle(self, request: web.Request) -> web.Response:
        """The cloud end of the channel's open connections reads `bytes` (default 1024) every
        `every` seconds (default 20), and drops them abruptly after `seconds` (default: never).
        A slow link or a congested cloud end, as the agent sees it: its writes back up."""
        body = await self._admin_json(request) or {}
        name = request.match_info["name"]
        size = int(body.get("bytes", 1024))
        every = float(body.get("every", 20))
        seconds = body.get("seconds")
        throttled = []
        for conn in self.channel_connections:
            if conn.channel == name and conn.open and conn.transport is not None:
                if throttle_reading(conn.transport, size, every, None if seconds is None else float(seconds)):
                    throttled.append(conn.id)
        return web.json_response({"throttled": len(throttled), "connections": throttled})

    async def admin_channel_stall(self, request: web.Request) -> web.Response:
        """The cloud end stops reading the channel's open connections (they stay open):
        what the agent writes piles up in the kernel's buffers until they are full."""
        name = request.match_info["name"]
        stalled = []
        for conn in self.channel_connections:
            if conn.channel == name and conn.open and conn.transport is not None:
                conn.transport.pause_reading()
                conn.stalled = True
                stalled.append(conn.id)
        return web.json_response({"stalled": len(stalled), "connections": stalled})

    async def admin_channel_close(self, request: web.Request) -> web.Response:
        body = await self._admin_json(request)
        name = request.match_info["name"]
        closed = await self._close_all([c for c in self.channel_connections if c.channel == name],
                                       bool(body.get("abrupt")), int(body.get("code", 1000)))
        return web.json_response({"closed": len(closed), "connections": closed})

    async def admin_requests(self, request: web.Request) -> web.Response:
        q = request.query
        return web.json_response(self.requests.select(
            self._since(request), path=q.get("path"), method=q.get("method")))

    async def admin_queue_connections(self, request: web.Request) -> web.Response:
        since = self._since(request)
        return web.json_response([c.to_json() for c in self.queue_connections if c.id > since])

    async def admin_queue_pings(self, request: web.Request) -> web.Response:
        return web.json_response(self.queue_pings.select(
            self._since(request), connection=self._int_query(request, "connection")))

    async def admin_queue_frames(self, request: web.Request) -> web.Response:
        return web.json_response(self.queue_frames.select(self._since(request)))

    async def admin_channel_connections(self, request: web.Request) -> web.Response:
        since, channel = self._since(request), request.query.get("channel")
        return web.json_response([c.to_json() for c in self.channel_connections
                                  if c.id > since and channel in (None, c.channel)])

    async def admin_channel_frames(self, request: web.Request) -> web.Response:
        return web.json_response(self.channel_frames.select(
            self._since(request), channel=request.query.get("channel")))

    async def admin_channel_pings(self, request: web.Request) -> web.Response:
        return web.json_response(self.channel_pings.select(
            self._since(request), channel=request.query.get("channel")))

    async def admin_bundle_put(self, request: web.Request) -> web.Response:
        name = request.match_info["name"]
        self.bundles[name] = await request.read()
        self._save_state()
        return web.json_response({"url": f"{self.api_url}/bundles/{name}", "size": len(self.bundles[name])})

    # ---- application

    def build_app(self) -> web.Application:
        app = web.Application(middlewares=[self.middleware], client_max_size=256 * 1024 * 1024)
        a = "/agent/authenticated"
        app.router.add_post("/agent/authenticate", self.authenticate)
        app.router.add_get(f"{a}/programs", self.programs_list)
        app.router.add_get(f"{a}/web-socket-channels", self.channel_grants)
        app.router.add_get(f"{a}/cloud-link/config", self.cloud_link_config)
        for path in ("programs/report-status", "builds/add-log", "builds/set-status/failed",
                     "builds/set-status/completed", "relays/notify-associated-relay-changes-are-completed",
                     "local-state"):
            app.router.add_post(f"{a}/{path}", self.accept_post)
        app.router.add_get("/bundles/{name}", self.bundle)
        app.router.add_get("/queue/{tail:.+}", self.queue_socket)
        app.router.add_get("/channels/{name:.+}", self.channel_socket)

        m = ADMIN_PREFIX
        app.router.add_get(f"{m}state", self.admin_state)
        app.router.add_post(f"{m}reset", self.admin_reset)
        app.router.add_put(f"{m}agent", self.admin_agent)
        app.router.add_route("*", f"{m}programs", self.admin_programs)
        app.router.add_route("*", f"{m}grants", self.admin_grants)
        app.router.add_route("*", f"{m}wireguard", self.admin_wireguard)
        app.router.add_route("*", f"{m}scripts", self.admin_scripts)
        app.router.add_get(f"{m}requests", self.admin_requests)
        app.router.add_put(f"{m}queue/settings", self.admin_queue_settings)
        app.router.add_post(f"{m}queue/push", self.admin_queue_push)
        app.router.add_post(f"{m}queue/send-raw", self.admin_queue_send_raw)
        app.router.add_post(f"{m}queue/close", self.admin_queue_close)
        app.router.add_get(f"{m}queue/connections", self.admin_queue_connections)
        app.router.add_get(f"{m}queue/pings", self.admin_queue_pings)
        app.router.add_get(f"{m}queue/frames", self.admin_queue_frames)
        app.router.add_put(f"{m}channels/settings", self.admin_channel_settings)
        app.router.add_get(f"{m}channels/connections", self.admin_channel_connections)
        app.router.add_get(f"{m}channels/frames", self.admin_channel_frames)
        app.router.add_get(f"{m}channels/pings", self.admin_channel_pings)
        app.router.add_post(f"{m}channels/{{name:.+}}/send", self.admin_channel_send)
        app.router.add_post(f"{m}channels/{{name:.+}}/close", self.admin_channel_close)
        app.router.add_post(f"{m}channels/{{name:.+}}/stall", self.admin_channel_stall)
        app.router.add_post(f"{m}channels/{{name:.+}}/throttle", self.admin_channel_throttle)
        app.router.add_put(f"{m}bundles/{{name}}", self.admin_bundle_put)
        app.on_shutdown.append(self._on_shutdown)
        return app

    async def _on_shutdown(self, app: web.Application) -> None:
        self.release_hangs()
        await self._close_all(self.queue_connections + self.channel_connections, True, 1000)


def tls_resumed(request: web.Request) -> Optional[bool]:
    """Whether the request's TLS handshake resumed a session (None without TLS)."""
    ssl_object = request.transport.get_extra_info("ssl_object") if request.transport else None
    return bool(ssl_object.session_reused) if ssl_object is not None else None


def throttle_reading(transport, size: int, every: float, seconds: Optional[float]) -> bool:
    """Lets `transport` (a TLS or plain aiohttp transport) read at most `size` bytes of the
    peer's stream every `every` seconds; after `seconds` (None: never) the connection is
    dropped abruptly, as a congested cloud end finally gives it up. The TLS layer still sees
    a whole stream: only the socket reads are spaced out and made small."""
    ssl_protocol = getattr(transport, "_ssl_protocol", None)
    raw_transport = ssl_protocol._transport if ssl_protocol is not None else transport
    sock = raw_transport.get_extra_info("socket")
    if sock is None:
        return False
    try:
        # A small receive buffer, so that the kernel does not read ahead on the cloud's behalf.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    except OSError:
        pass
    cls = type(raw_transport)
    protocol = ssl_protocol if ssl_protocol is not None else raw_transport._protocol
    get_buffer = getattr(protocol, "get_buffer", None)
    if get_buffer is not None:
        protocol.get_buffer = lambda n: memoryview(get_buffer(n))[:size]
    # Nobody else may turn reading back on (flow control of the layers above).
    raw_transport.resume_reading = lambda: None
    cls.pause_reading(raw_transport)
    loop = asyncio.get_event_loop()
    until = None if seconds is None else loop.time() + seconds

    async def pace() -> None:
        while not raw_transport.is_closing():
            await asyncio.sleep(every)
            if until is not None and loop.time() >= until:
                raw_transport.abort()
                return
            if get_buffer is not None:
                updated = protocol.buffer_updated

                def once(n, updated=updated):
                    cls.pause_reading(raw_transport)
                    protocol.__dict__.pop("buffer_updated", None)
                    return updated(n)
                protocol.buffer_updated = once
            cls.resume_reading(raw_transport)
            if get_buffer is None:
                await asyncio.sleep(0)
                cls.pause_reading(raw_transport)

    task = asyncio.ensure_future(pace())
    THROTTLES.add(task)
    task.add_done_callback(THROTTLES.discard)
    return True


# The throttles' tasks, referenced until they end (the loop holds tasks weakly).
THROTTLES: set = set()


def listening_socket(port: int, address: str = "127.0.0.1") -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def serve(args: argparse.Namespace) -> None:
    ca_pem, server_pem, server_key = ensure_certificates(Path(args.cert_dir).resolve(), tuple(args.also_listen))
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(server_pem, server_key)
    if args.no_tls_resumption:
        tls.options |= ssl.OP_NO_TICKET
        tls.num_tickets = 0

    double = CloudServer(args)
    runner = web.AppRunner(double.build_app(), handle_signals=False, access_log=None)
    await runner.setup()
    https = listening_socket(args.port)
    port = https.getsockname()[1]
    double.port, double.api_url = port, f"https://localhost:{port}"
    await web.SockSite(runner, https, ssl_context=tls, shutdown_timeout=1.0).start()
    for address in args.also_listen:
        await web.SockSite(runner, listening_socket(port, address), ssl_context=tls, shutdown_timeout=1.0).start()
    info = {"port": port, "ca": str(ca_pem), "api_url": double.api_url,
            "queue_url": f"wss://localhost:{port}/queue"}
    if args.ws_port is not None:
        plain = listening_socket(args.ws_port)
        info["ws_port"] = plain.getsockname()[1]
        await web.SockSite(runner, plain, shutdown_timeout=1.0).start()

    line = json.dumps(info)
    if args.info_file:
        tmp = Path(f"{args.info_file}.tmp")
        tmp.write_text(line + "\n")
        os.replace(tmp, args.info_file)
    print(line, flush=True)
    double.log(f"listening on {double.api_url} (agent id {double.agent_id})")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def parse_args(argv: Optional[list] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Stand-in for the Corvane cloud service (tests and demo).")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port on 127.0.0.1 (0: pick a free one)")
    parser.add_argument("--ws-port", type=int, default=None,
                        help="also serve plain HTTP/ws on this port (0: pick a free one)")
    parser.add_argument("--cert-dir", required=True, help="where ca.pem and the server certificate live")
    parser.add_argument("--also-listen", action="append", default=[], metavar="IPV4",
                        help="also serve HTTPS on this address, same port, named in a new certificate "
                             "(e.g. a veth address inside a network namespace)")
    parser.add_argument("--state-file", help="keep programs, grants, WireGuard text and bundles here")
    parser.add_argument("--info-file", help="also write the start-up JSON line to this file")
    parser.add_argument("--agent-id", default=DEFAULT_AGENT_ID)
    parser.add_argument("--agent-secret", default=DEFAULT_AGENT_SECRET)
    parser.add_argument("--demo", action="store_true",
                        help="long-lived demo cloud: logs traffic, adopts deployed programs, acks channel logs")
    parser.add_argument("--max-records", type=int, default=None,
                        help="keep at most this many entries per record list (demo default: 20000)")
    parser.add_argument("--channel-max-message", type=int, default=1024 * 1024,
                        help="channel messages of this many bytes or more close the connection (1009)")
    parser.add_argument("--no-tls-resumption", action="store_true",
                        help="never resume a TLS session (no tickets; every handshake is a full one)")
    parser.add_argument("--verbose", action="store_true", help="log one line per request to stderr")
    args = parser.parse_args(argv)
    if args.demo and args.max_records is None:
        args.max_records = 20000
    return args


def main(argv: Optional[list] = None) -> None:
    asyncio.run(serve(parse_args(argv)))


if __name__ == "__main__":
    main()
