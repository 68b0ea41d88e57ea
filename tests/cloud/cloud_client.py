"""Python front of the Corvane cloud double, for pytest scenarios and cloudctl.

``CloudAdmin`` speaks the double's admin API (standard library only: urllib with an
SSL context that trusts the double's CA, host names checked). ``CloudDouble`` adds
process management: it starts ``cloud_double.py`` on free ports and stops it.

    with CloudDouble().start(tmp_path) as cloud:
        cloud.set_programs([{"id": "p1", "name": "Demo"}])
        env = {"CORVANE_API_URL": cloud.api_url, "CORVANE_QUEUE_URL": cloud.queue_url,
               "SSL_CERT_FILE": cloud.ca_file}
        ...
        cloud.push("request:program-overview")
        acks = cloud.wait_for(lambda: cloud.acks(), timeout=10)
"""

import base64
import json
import os
import selectors
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any, Callable, Optional

HERE = Path(__file__).resolve().parent
SERVER = HERE / "cloud_double.py"
PYTHON = "/usr/bin/python3"
_UNSET = object()


class AdminError(Exception):
    def __init__(self, status: int, body: str):
        super().__init__(f"admin call answered {status}: {body}")
        self.status, self.body = status, body


class CloudAdmin:
    """Client of the admin API at ``base_url`` (e.g. https://localhost:8443)."""

    def __init__(self, base_url: str, ca_file: str, timeout: float = 15.0):
        self.base_url = base_url.rstrip("/")
        self.ca_file = str(ca_file)
        self.timeout = timeout
        self._ssl = ssl.create_default_context(cafile=self.ca_file)

    # ---- plumbing

    def ssl_context(self) -> ssl.SSLContext:
        """A client context that trusts only the double's CA (host names checked)."""
        return ssl.create_default_context(cafile=self.ca_file)

    def call(self, method: str, endpoint: str, body: Any = None, raw: Optional[bytes] = None,
             query: Optional[dict] = None) -> Any:
        """One admin call: JSON body (or raw bytes) in, JSON out; query values None are left out."""
        url = f"{self.base_url}/_admin/{endpoint}"
        params = {k: v for k, v in (query or {}).items() if v is not None}
        if params:
            url += "?" + urllib.parse.urlencode(params)
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        request = urllib.request.Request(url, data=data, method=method)
        if raw is None and body is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=self.timeout, context=self._ssl) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as exc:
            raise AdminError(exc.code, exc.read().decode("utf-8", "replace")) from None

    # ---- configuration

    def state(self) -> dict:
        return self.call("GET", "state")

    def mark(self) -> int:
        """The latest record number; pass it as ``since`` to list only what comes after."""
        return self.state()["seq"]

    def reset(self, close_connections: bool = False) -> dict:
        """Forget records, scripts, bundles and configuration (back to start-up defaults)."""
        return self.call("POST", "reset", {"close_connections": close_connections})

    def set_agent(self, agent_id: str, agent_secret: str) -> None:
        self.call("PUT", "agent", {"agentId": agent_id, "agentSecret": agent_secret})

    def set_programs(self, programs: list) -> None:
        self.call("PUT", "programs", programs)

    def programs(self) -> list:
        return self.call("GET", "programs")

    def set_grants(self, grants: list) -> None:
        self.call("PUT", "grants", grants)

    def grants(self) -> list:
        return self.call("GET", "grants")

    def set_wireguard_config(self, text: str) -> None:
        self.call("PUT", "wireguard", {"text": text})

    def upload_bundle(self, name: str, data: bytes) -> str:
        """Store ``data`` as /bundles/{name}; returns its https URL."""
        return self.call("PUT", f"bundles/{urllib.parse.quote(name, safe='')}", raw=data)["url"]

    # ---- scripted answers

    def script(self, method: str, path: str, *, status: Optional[int] = None, json: Any = _UNSET,
               text: Optional[str] = None, body: Optional[bytes] = None,
               content_type: Optional[str] = None, headers: Optional[dict] = None,
               delay: Optional[float] = None, hang: bool = False,
               count: Optional[int] = None) -> dict:
        """Script the answer to ``method path`` (method "*" = any; a path ending in "*" is a prefix).

        Without status and body the default answer follows the delay/hang. ``count`` limits the
        script to the next K matching calls (None: for ever). Earlier scripts win.
        """
        definition: dict = {"method": method, "path": path, "hang": hang}
        if json is not _UNSET:
            definition["json"] = json
        if text is not None:
            definition["text"] = text
        if body is not None:
            definition["body_base64"] = base64.b64encode(body).decode("ascii")
        for key, value in (("status", status), ("content_type", content_type),
                           ("headers", headers), ("delay", delay), ("count", count)):
            if value is not None:
                definition[key] = value
        return self.call("POST", "scripts", definition)

    def scripts(self) -> list:
        return self.call("GET", "scripts")

    def clear_scripts(self) -> None:
        """Drop every script and let hung requests go on (with the default answer)."""
        self.call("DELETE", "scripts")

    # ---- queue consumer

    def set_queue_pongs(self, on: bool) -> None:
        self.call("PUT", "queue/settings", {"pongs": on})

    def push(self, type: str, data: Any = _UNSET, message_id: Optional[str] = None,
             hold: bool = False, cut_after: Optional[int] = None) -> dict:
        """Send the command {type, data} in an envelope to every open queue connection.

        Returns {"messageId", "delivered", "connections", "held", "frame"}. With ``hold`` a
        command that reached nobody waits for the next consumer. With ``cut_after`` every
        open connection dies while the frame is on its way: only its first ``cut_after``
        bytes are written, then TCP is dropped (answer: ``cut``, the connection ids).
        """
        body: dict = {"type": type, "hold": hold}
        if cut_after is not None:
            body["cut_after"] = cut_after
        if data is not _UNSET:
            body["data"] = data
        return self._push(body, message_id)

    def push_command(self, command: Any, message_id: Optional[str] = None) -> dict:
        """Envelope with any JSON value as the command (e.g. one without ``type``)."""
        return self._push({"command": command}, message_id)

    def push_payload_text(self, text: str, message_id: Optional[str] = None) -> dict:
        """Envelope whose payload is the Base64 of ``text`` (e.g. text that is not JSON)."""
        return self._push({"payload_text": text}, message_id)

    def push_payload(self, payload: str, message_id: Optional[str] = None) -> dict:
        """Envelope with ``payload`` verbatim (e.g. invalid Base64)."""
        return self._push({"payload": payload}, message_id)

    def _push(self, body: dict, message_id: Optional[str]) -> dict:
        if message_id is not None:
            body["messageId"] = message_id
        return self.call("POST", "queue/push", body)

    def send_queue_raw(self, text: str) -> int:
        """Send ``text`` as one text frame, verbatim; returns how many connections got it."""
        return self.call("POST", "queue/send-raw", {"text": text})["delivered"]

    def close_queue(self, abrupt: bool = False, code: int = 1000) -> int:
        """Close every open queue connection (abrupt: drop TCP, no close frame)."""
        return self.call("POST", "queue/close", {"abrupt": abrupt, "code": code})["closed"]

    def queue_connections(self, since: int = 0) -> list:
        """Every handshake, accepted or not: channel, subscription, token, query, open, ..."""
        return self.call("GET", "queue/connections", query={"since": since})

    def open_queue_connections(self) -> list:
        return [c for c in self.queue_connections() if c["open"]]

    def queue_pings(self, connection: Optional[int] = None, since: int = 0) -> list:
        return self.call("GET", "queue/pings", query={"connection": connection, "since": since})

    def queue_frames(self, since: int = 0) -> list:
        """Frames the agent sent on the queue: {type, text, json, data_base64, connection, ...};
        a frame with a ``messageId`` also says whether that message was delivered whole on
        the same connection (``delivered_here``)."""
        return self.call("GET", "queue/frames", query={"since": since})

    def acks(self, since: int = 0) -> list:
        """The acknowledgements received, as parsed JSON objects, in arrival order."""
        return [f["json"] for f in self.queue_frames(since)
                if isinstance(f["json"], dict) and f["json"].get("ack") is True]

    # ---- program channels

    def set_channel_pongs(self, on: Optional[bool], channel: Optional[str] = None) -> None:
        """Globally, or for one channel name (None there drops the channel's own setting)."""
        self.call("PUT", "channels/settings", {"pongs": on, "channel": channel})

    def set_channel_ack(self, on: Optional[bool], channel: Optional[str] = None) -> None:
        """Ack mode: answer every text frame with {"ack": true}."""
        self.call("PUT", "channels/settings", {"ack": on, "channel": channel})

    def send_channel(self, name: str, text: str) -> int:
        return self.call("POST", f"channels/{name}/send", {"text": text})["delivered"]

    def close_channel(self, name: str, abrupt: bool = False, code: int = 1000) -> int:
        return self.call("POST", f"channels/{name}/close", {"abrupt": abrupt, "code": code})["closed"]

    def stall_channel(self, name: str) -> int:
        """The cloud stops reading the channel's open connections (they stay open)."""
        return self.call("POST", f"channels/{name}/stall")["stalled"]

    def throttle_channel(self, name: str, size: int = 1024, every: float = 20.0,
                         seconds: Optional[float] = None) -> int:
        """The cloud reads the channel's open connections `size` bytes every `every` seconds,
        and drops them abruptly after `seconds` (or never)."""
        body = {"bytes": size, "every": every}
        if seconds is not None:
            body["seconds"] = seconds
        return self.call("POST", f"channels/{name}/throttle", body)["throttled"]

    def channel_connections(self, channel: Optional[str] = None, since: int = 0) -> list:
        return self.call("GET", "channels/connections", query={"channel": channel, "since": since})

    def channel_frames(self, channel: Optional[str] = None, since: int = 0) -> list:
        """Text frames received: {text, payload_text, message: {body, createdAt}, error, ...}."""
        return self.call("GET", "channels/frames", query={"channel": channel, "since": since})

    def channel_messages(self, channel: Optional[str] = None, since: int = 0) -> list:
        """The decoded log messages {body, createdAt} of well-formed frames."""
        return [f["message"] for f in self.channel_frames(channel, since) if f["error"] is None]

    def channel_pings(self, channel: Optional[str] = None, since: int = 0) -> list:
        return self.call("GET", "channels/pings", query={"channel": channel, "since": since})

    # ---- REST records

    def requests(self, path: Optional[str] = None, method: Optional[str] = None,
                 since: int = 0) -> list:
        """Recorded REST requests: method, path, query, headers (lower-case keys), raw_headers,
        body / body_base64, json, status, time, seq, and tls_resumed (whether the connection's
        TLS handshake resumed an earlier session)."""
        return self.call("GET", "requests", query={"path": path, "method": method, "since": since})

    # ---- helpers

    @staticmethod
    def wait_for(predicate: Callable[[], Any], timeout: float = 10.0, interval: float = 0.05,
                 message: str = "condition") -> Any:
        """Poll ``predicate`` until it returns something truthy; return that value.

        Raises TimeoutError after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"timed out after {timeout} s waiting for {message}")
            time.sleep(interval)


class CloudDouble(CloudAdmin):
    """Runs the cloud double as a child process on free ports of 127.0.0.1."""

    def __init__(self, agent_id: str = "agent-1", agent_secret: str = "secret-1",
                 extra_args: tuple = (), prefix: tuple = ()):
        """``prefix`` goes before the server's command line (e.g. ``nsenter`` into a namespace)."""
        self.agent_id, self.agent_secret = agent_id, agent_secret
        self.extra_args = tuple(extra_args)
        self.prefix = tuple(prefix)
        self.process: Optional[subprocess.Popen] = None
        self.info: dict = {}
        self.log_file: Optional[Path] = None
        self.ca_file = ""  # set by start(), with the rest of the admin client

    def start(self, tmpdir, timeout: float = 20.0) -> "CloudDouble":
        workdir = Path(tmpdir) / "cloud"
        workdir.mkdir(parents=True, exist_ok=True)
        self.log_file = workdir / "cloud_double.log"
        with open(self.log_file, "ab") as log:
            self.process = subprocess.Popen(
                [*self.prefix, PYTHON, str(SERVER), "--port", "0", "--ws-port", "0",
                 "--cert-dir", str(workdir / "certs"), "--agent-id", self.agent_id,
                 "--agent-secret", self.agent_secret, "--verbose", *self.extra_args],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        try:
            self.info = json.loads(self._read_first_line(timeout))
        except Exception:
            self.stop()
            raise
        super().__init__(self.info["api_url"], self.info["ca"])
        return self

    def _read_first_line(self, timeout: float) -> str:
        assert self.process is not None and self.process.stdout is not None
        deadline = time.monotonic() + timeout
        buffer = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while b"\n" not in buffer:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"cloud double did not start within {timeout} s; see {self.log_file}")
                if selector.select(left):
                    chunk = os.read(self.process.stdout.fileno(), 4096)
                    if not chunk:
                        raise RuntimeError(f"cloud double exited at start; see {self.log_file}")
                    buffer += chunk
        return buffer.split(b"\n", 1)[0].decode()

    def stop(self, timeout: float = 10.0) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout)
        if self.process.stdout is not None:
            self.process.stdout.close()
        self.process = None

    def __enter__(self) -> "CloudDouble":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # ---- addresses

    @property
    def port(self) -> int:
        return self.info["port"]

    @property
    def ws_port(self) -> int:
        return self.info["ws_port"]

    @property
    def api_url(self) -> str:
        return self.info["api_url"]

    @property
    def queue_url(self) -> str:
        return self.info["queue_url"]

    def channel_url(self, name: str, scheme: str = "wss") -> str:
        """URL of a program channel, over TLS (wss) or on the plain port (ws)."""
        if scheme == "wss":
            return f"wss://localhost:{self.port}/channels/{name}"
        if scheme == "ws":
            return f"ws://localhost:{self.ws_port}/channels/{name}"
        raise ValueError(f"unknown scheme {scheme}")

    def program_grant(self, program_id: str, scheme: str = "wss",
                      channel_type: str = "program-log-channel") -> dict:
        """The grant of the log channel "program-log-channel-{program_id}"."""
        name = f"program-log-channel-{program_id}"
        return {"url": self.channel_url(name, scheme), "channelName": name,
                "channelType": {"type": channel_type, "programId": program_id}}

    def agent_env(self) -> dict:
        """Environment for an agent that talks to this double."""
        return {"CORVANE_API_URL": self.api_url, "CORVANE_QUEUE_URL": self.queue_url,
                "SSL_CERT_FILE": self.ca_file}
