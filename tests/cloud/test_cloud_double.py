"""Self-tests of the cloud double: the stand-in must behave before agent scenarios rely on it.

Run: /usr/bin/python3 -m pytest tests/cloud -q
"""

import asyncio
import base64
import json
import subprocess
import sys
import urllib.parse
from pathlib import Path

import aiohttp
import pytest
import yarl

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cloud_client import PYTHON, CloudDouble  # noqa: E402

CLOUDCTL = Path(__file__).resolve().parent / "cloudctl.py"
GOOD_HEADERS = {"Agent-Id": "agent-1", "Agent-Secret": "secret-1"}
REFUSED = {"message": "Invalid agent credentials"}
WAIT = 5.0  # bound of every single receive in these tests


@pytest.fixture(scope="module")
def double(tmp_path_factory):
    with CloudDouble().start(tmp_path_factory.mktemp("double")) as running:
        yield running


@pytest.fixture
def cloud(double):
    double.reset(close_connections=True)
    return double


def run(coro, timeout: float = 20.0):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def session(cloud) -> aiohttp.ClientSession:
    return aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=cloud.ssl_context()))


def strict_b64(text: str) -> bytes:
    raw = base64.b64decode(text, validate=True)
    assert base64.b64encode(raw).decode() == text, "Base64 must be canonical"
    return raw


async def authenticate(http, cloud, agent_id="agent-1", secret="secret-1"):
    async with http.post(f"{cloud.api_url}/agent/authenticate",
                         json={"agentId": agent_id, "agentSecret": secret}) as answer:
        return answer.status, await answer.json()


def consumer_url(cloud, channel: str, token: str, subscription: str = "AbCdEfGh12") -> yarl.URL:
    query = urllib.parse.urlencode({"subscriptionType": "Key_Shared", "receiverQueueSize": 50,
                                    "token": token})
    return yarl.URL(f"{cloud.queue_url}/{channel}/{subscription}?{query}", encoded=True)


async def open_queue(http, cloud):
    _, grant = await authenticate(http, cloud)
    channel = grant["commandAndControlChannel"]
    return await http.ws_connect(consumer_url(cloud, channel["channel"], channel["token"]), autoping=False)


async def receive_text(ws) -> str:
    msg = await ws.receive(timeout=WAIT)
    assert msg.type == aiohttp.WSMsgType.TEXT, msg
    return msg.data


# --------------------------------------------------------------------------- REST


class TestRest:
    def test_authentication_issues_fresh_tokens_and_refuses_wrong_credentials(self, cloud):
        async def scenario():
            async with session(cloud) as http:
                first = await authenticate(http, cloud)
                second = await authenticate(http, cloud)
                refused = [await authenticate(http, cloud, *creds)
                           for creds in (("agent-1", "wrong"), ("agent-2", "secret-1"), ("", ""))]
                cloud.set_agent("dev-7", "s3cret")
                renamed = await authenticate(http, cloud, "dev-7", "s3cret")
                old = await authenticate(http, cloud)
                return first, second, refused, renamed, old

        first, second, refused, renamed, old = run(scenario())
        tokens = []
        for status, body in (first, second):
            assert status == 200
            channel = body["commandAndControlChannel"]
            assert channel["channel"] == "persistent/corvane/agent-agent-1"
            assert all(c in channel["token"] for c in "+/=")
            tokens.append(channel["token"])
        assert tokens[0] != tokens[1]
        assert refused == [(401, REFUSED)] * 3
        assert renamed[1]["commandAndControlChannel"]["channel"] == "persistent/corvane/agent-dev-7"
        assert old == (401, REFUSED)

    @pytest.mark.parametrize("headers, status", [
        (GOOD_HEADERS, 200),
        ({"agent-id": "agent-1", "AGENT-SECRET": "secret-1"}, 200),
        ({"Agent-ID": "agent-1", "Agent-Secret": "secret-1"}, 200),
        ({"Agent-Id": "agent-1", "Agent-Secret": "nope"}, 401),
        ({"Agent-Id": "agent-1"}, 401),
        ({}, 401),
    ])
    def test_authenticated_endpoints_check_identity_headers(self, cloud, headers, status):
        endpoints = [("GET", "programs"), ("GET", "web-socket-channels"), ("GET", "cloud-link/config"),
                     ("POST", "programs/report-status"), ("POST", "builds/add-log"),
                     ("POST", "builds/set-status/failed"), ("POST", "builds/set-status/completed"),
                     ("POST", "relays/notify-associated-relay-changes-are-completed"),
                     ("POST", "local-state")]

        async def scenario():
            async with session(cloud) as http:
                results = []
                for method, path in endpoints:
                    async with http.request(method, f"{cloud.api_url}/agent/authenticated/{path}",
                                            headers=headers, json={} if method == "POST" else None) as a:
                        results.append((a.status, await a.json()))
                return results

        for answer_status, body in run(scenario()):
            assert answer_status == status
            if status == 401:
                assert body == REFUSED

    def test_default_answers_follow_the_configuration(self, cloud):
        programs = [{"id": "p1", "name": "One", "hardRealtime": True}, {"id": "p2", "name": "Two"}]
        grants = [cloud.program_grant("p1")]
        wireguard = "[Interface]\nAddress = 10.0.0.2/32\n# ü\n"
        cloud.set_programs(programs)
        cloud.set_grants(grants)
        cloud.set_wireguard_config(wireguard)

        async def scenario():
            async with session(cloud) as http:
                out = {}
                for path in ("programs", "web-socket-channels", "cloud-link/config"):
                    async with http.get(f"{cloud.api_url}/agent/authenticated/{path}",
                                        headers=GOOD_HEADERS) as answer:
                        out[path] = await answer.json()
                async with http.post(f"{cloud.api_url}/agent/authenticated/local-state",
                                     headers=GOOD_HEADERS, json={"localRouteTable": []}) as answer:
                    out["post"] = (answer.status, await answer.text())
                return out

        out = run(scenario())
        assert out["programs"] == {"programs": programs}
        assert out["web-socket-channels"] == grants
        assert strict_b64(out["cloud-link/config"]["wireguardConfigFile"]).decode() == wireguard
        assert out["post"] == (200, "{}")

    def test_every_request_is_recorded_as_received(self, cloud):
        body = b"\xff\xfe not utf-8"
        mark = cloud.mark()

        async def scenario():
            async with session(cloud) as http:
                headers = {"Content-Type": "application/json", "Accept": "application/json",
                           "Agent-Id": "agent-1", "Agent-Secret": "secret-1"}
                async with http.post(f"{cloud.api_url}/agent/authenticated/builds/add-log?x=1&y=a+b",
                                     headers=headers, data=body):
                    pass
                async with http.post(f"{cloud.api_url}/agent/authenticated/builds/add-log",
                                     headers=headers, data='{"buildId":"b1"}'):
                    pass
                async with http.get(f"{cloud.api_url}/no/such/path"):
                    pass

        run(scenario())
        first, second = cloud.requests(path="/agent/authenticated/builds/add-log", since=mark)
        assert (first["method"], first["query"], first["status"]) == ("POST", {"x": "1", "y": "a b"}, 200)
        assert first["body"] is None and base64.b64decode(first["body_base64"]) == body
        names = [name for name, _ in first["raw_headers"]]
        assert names.index("Agent-Id") + 1 == names.index("Agent-Secret")
        assert first["headers"]["agent-secret"] == "secret-1"
        assert (second["body"], second["json"]) == ('{"buildId":"b1"}', {"buildId": "b1"})
        assert [r["status"] for r in cloud.requests(path="/no/such/path")] == [404]
        assert cloud.requests(since=second["seq"], method="POST") == []

    def test_certificate_serves_localhost_and_loopback_ip_and_bundles(self, cloud):
        data = bytes(range(256)) * 10
        url = cloud.upload_bundle("app.zip", data)
        assert url == f"{cloud.api_url}/bundles/app.zip"

        async def scenario():
            async with session(cloud) as http:
                async with http.get(url.replace("localhost", "127.0.0.1")) as answer:
                    got = (answer.status, answer.content_type, await answer.read())
                async with http.get(f"{cloud.api_url}/bundles/missing.zip") as answer:
                    return got, answer.status

        (status, content_type, got), missing = run(scenario())
        assert (status, content_type, got) == (200, "application/zip", data)
        assert missing == 404


# --------------------------------------------------------------------------- scripts


class TestScripts:
    def test_scripts_override_for_count_calls_by_method_and_path_prefix(self, cloud):
        cloud.script("POST", "/agent/authenticate", status=503, text="busy", count=2)
        cloud.script("GET", "/agent/authenticated/*", status=500, json={"oops": 1},
                     content_type="application/problem+json")

        async def scenario():
            async with session(cloud) as http:
                auth = []
                for _ in range(3):
                    async with http.post(f"{cloud.api_url}/agent/authenticate",
                                         json={"agentId": "agent-1", "agentSecret": "secret-1"}) as a:
                        auth.append((a.status, await a.text()))
                async with http.get(f"{cloud.api_url}/agent/authenticated/programs",
                                    headers=GOOD_HEADERS) as a:
                    prefix = (a.status, a.content_type, await a.text())
                async with http.post(f"{cloud.api_url}/agent/authenticated/local-state",
                                     headers=GOOD_HEADERS) as a:
                    other_method = a.status
                return auth, prefix, other_method

        auth, prefix, other_method = run(scenario())
        assert auth[:2] == [(503, "busy")] * 2
        assert auth[2][0] == 200
        assert prefix == (500, "application/problem+json", '{"oops":1}')
        assert other_method == 200
        assert [(s["path"], s["calls"]) for s in cloud.scripts()] == [("/agent/authenticated/*", 1)]

    def test_delay_holds_the_answer_back(self, cloud):
        cloud.script("GET", "/agent/authenticated/programs", delay=3, count=1)

        async def scenario():
            async with session(cloud) as http:
                url = f"{cloud.api_url}/agent/authenticated/programs"
                with pytest.raises(asyncio.TimeoutError):
                    async with http.get(url, headers=GOOD_HEADERS,
                                        timeout=aiohttp.ClientTimeout(total=0.5)):
                        pass
                async with http.get(url, headers=GOOD_HEADERS) as answer:
                    return answer.status, await answer.json()

        assert run(scenario()) == (200, {"programs": []})
        assert len(cloud.requests(path="/agent/authenticated/programs")) == 2

    def test_hang_lasts_until_scripts_are_cleared(self, cloud):
        cloud.script("POST", "/agent/authenticated/builds/add-log", hang=True)

        async def scenario():
            async with session(cloud) as http:
                request = asyncio.ensure_future(http.post(
                    f"{cloud.api_url}/agent/authenticated/builds/add-log", headers=GOOD_HEADERS, json={}))
                await asyncio.to_thread(cloud.wait_for, lambda: cloud.requests(
                    path="/agent/authenticated/builds/add-log"), WAIT)
                done, _ = await asyncio.wait([request], timeout=0.5)
                still_hanging = not done
                await asyncio.to_thread(cloud.clear_scripts)
                answer = await asyncio.wait_for(request, WAIT)
                return still_hanging, answer.status, await answer.json()

        assert run(scenario()) == (True, 200, {})

    def test_scripted_authentication_hands_out_a_usable_queue_token(self, cloud):
        grant = {"channel": "persistent/corvane/special", "token": "tok+en/=="}
        cloud.script("POST", "/agent/authenticate", json={"commandAndControlChannel": grant})

        async def scenario():
            async with session(cloud) as http:
                await authenticate(http, cloud, "anyone", "anything")
                ws = await http.ws_connect(consumer_url(cloud, grant["channel"], grant["token"]))
                await ws.close()

        run(scenario())
        [conn] = cloud.queue_connections()
        assert (conn["accepted"], conn["token"]) == (True, "tok+en/==")


# --------------------------------------------------------------------------- queue consumer


class TestQueue:
    def test_handshake_accepts_only_issued_tokens_for_their_channel(self, cloud):
        async def scenario():
            async with session(cloud) as http:
                _, grant = await authenticate(http, cloud)
                channel, token = (grant["commandAndControlChannel"][k] for k in ("channel", "token"))
                statuses = []
                for url in (yarl.URL(f"{cloud.queue_url}/{channel}/Sub0000001"),
                            consumer_url(cloud, channel, "made-up"),
                            consumer_url(cloud, "persistent/corvane/agent-other", token)):
                    with pytest.raises(aiohttp.WSServerHandshakeError) as refused:
                        await http.ws_connect(url)
                    statuses.append(refused.value.status)
                ws = await http.ws_connect(consumer_url(cloud, channel, token, "Zz09AbCdEf"))
                await ws.close()
                return statuses, channel, token

        statuses, channel, token = run(scenario())
        assert statuses == [401, 401, 403]
        connections = cloud.queue_connections()
        assert [c["rejected_status"] for c in connections] == [401, 401, 403, None]
        accepted = connections[-1]
        assert (accepted["channel"], accepted["subscription"], accepted["token"]) == (
            channel, "Zz09AbCdEf", token)
        assert accepted["query"] == {"subscriptionType": "Key_Shared", "receiverQueueSize": "50",
                                     "token": token}
        assert "%2B" in accepted["query_string"]
        cloud.wait_for(lambda: not cloud.queue_connections()[-1]["open"], WAIT)

    def test_pushed_commands_arrive_in_envelopes_and_acks_are_recorded(self, cloud):
        manifest = {"deviceName": "dev", "buildId": "b-1"}

        async def scenario():
            async with session(cloud) as http:
                ws = await open_queue(http, cloud)
                pushed = await asyncio.to_thread(cloud.push, "deploy:advise", manifest)
                frames = [await receive_text(ws)]
                await asyncio.to_thread(cloud.push, "request:program-overview", message_id="m-2")
                frames.append(await receive_text(ws))
                await asyncio.to_thread(cloud.push_payload, "not base64!")
                frames.append(await receive_text(ws))
                await asyncio.to_thread(cloud.send_queue_raw, "{raw")
                frames.append(await receive_text(ws))
                for frame in frames[:2]:
                    await ws.send_str(json.dumps({"ack": True, "messageId": json.loads(frame)["messageId"]}))
                await ws.send_str("not json")
                await asyncio.to_thread(cloud.wait_for, lambda: len(cloud.queue_frames()) == 3, WAIT)
                await ws.close()
                return pushed, frames

        pushed, frames = run(scenario())
        assert pushed["delivered"] == 1 and pushed["frame"] == frames[0]
        envelopes = [json.loads(f) for f in frames[:3]]
        assert all(list(e) == ["messageId", "payload"] for e in envelopes)
        assert envelopes[0]["messageId"] == pushed["messageId"]
        assert json.loads(strict_b64(envelopes[0]["payload"])) == {"type": "deploy:advise", "data": manifest}
        assert envelopes[1]["messageId"] == "m-2"
        assert json.loads(strict_b64(envelopes[1]["payload"])) == {"type": "request:program-overview"}
        assert envelopes[2]["payload"] == "not base64!"
        assert frames[3] == "{raw"
        assert cloud.acks() == [{"ack": True, "messageId": pushed["messageId"]},
                                {"ack": True, "messageId": "m-2"}]
        assert cloud.queue_frames()[-1]["text"] == "not json"

    def test_held_command_waits_for_the_next_consumer(self, cloud):
        held = cloud.push("wireguard:let-latest-config", hold=True)
        dropped = cloud.push("request:program-overview")
        assert (held["delivered"], held["held"], dropped["held"]) == (0, True, False)

        async def scenario():
            async with session(cloud) as http:
                ws = await open_queue(http, cloud)
                first = await receive_text(ws)
                with pytest.raises(asyncio.TimeoutError):  # the command that was not held is gone
                    await ws.receive(timeout=0.5)
                await ws.close()
                return first

        assert json.loads(run(scenario()))["messageId"] == held["messageId"]
        assert cloud.state()["held_commands"] == 0

    def test_pongs_can_be_switched_off_and_pings_are_recorded(self, cloud):
        async def scenario():
            async with session(cloud) as http:
                ws = await open_queue(http, cloud)
                await ws.ping(b"")
                answered = await ws.receive(timeout=WAIT)
                await asyncio.to_thread(cloud.set_queue_pongs, False)
                await ws.ping(b"")
                with pytest.raises(asyncio.TimeoutError):
                    await ws.receive(timeout=1.0)
                await ws.close()
                return answered

        answered = run(scenario())
        assert answered.type == aiohttp.WSMsgType.PONG
        [conn] = [c for c in cloud.queue_connections() if c["accepted"]]
        pings = cloud.queue_pings(connection=conn["id"])
        assert [p["size"] for p in pings] == [0, 0]
        assert pings[0]["time"] <= pings[1]["time"]

    @pytest.mark.parametrize("abrupt, code", [(False, 1000), (False, 4001), (True, None)])
    def test_closing_the_queue_with_or_without_close_frame(self, cloud, abrupt, code):
        async def scenario():
            async with session(cloud) as http:
                ws = await open_queue(http, cloud)
                closed = await asyncio.to_thread(cloud.close_queue, abrupt, code or 1000)
                msg = await ws.receive(timeout=WAIT)
                return closed, msg

        closed, msg = run(scenario())
        assert closed == 1
        if abrupt:
            assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
        else:
            assert (msg.type, msg.data) == (aiohttp.WSMsgType.CLOSE, code)
        conn = cloud.wait_for(lambda: [c for c in cloud.queue_connections() if c["closed_at"]], WAIT)[0]
        assert conn["closed_by"] == ("abrupt" if abrupt else "server")


    def test_acks_say_whether_their_message_went_over_that_connection(self, cloud):
        async def scenario():
            async with session(cloud) as http:
                ws = await open_queue(http, cloud)
                pushed = await asyncio.to_thread(cloud.push, "request:program-overview")
                await receive_text(ws)
                for message_id in (pushed["messageId"], "never-sent"):
                    await ws.send_str(json.dumps({"ack": True, "messageId": message_id}))
                await asyncio.to_thread(cloud.wait_for, lambda: len(cloud.queue_frames()) == 2, WAIT)
                await ws.close()

        run(scenario())
        assert [f["delivered_here"] for f in cloud.queue_frames()] == [True, False]

    @pytest.mark.parametrize("cut_after", [1, 2, 30, 10**6])
    def test_a_frame_cut_in_the_middle_never_arrives_whole(self, cloud, cut_after):
        async def scenario():
            async with session(cloud) as http:
                ws = await open_queue(http, cloud)
                pushed = await asyncio.to_thread(cloud.push, "request:program-overview", cut_after=cut_after)
                msg = await ws.receive(timeout=WAIT)
                return pushed, msg

        pushed, msg = run(scenario())
        assert len(pushed["cut"]) == 1 and pushed["delivered"] == 0
        assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR), msg
        conn = cloud.wait_for(lambda: [c for c in cloud.queue_connections() if c["closed_at"]], WAIT)[0]
        assert conn["closed_by"] == "abrupt"


# --------------------------------------------------------------------------- program channels


def log_message(body: str, created_at) -> str:
    inner = json.dumps({"body": body, "createdAt": created_at}, separators=(",", ":"), ensure_ascii=False)
    return json.dumps({"payload": base64.b64encode(inner.encode()).decode()})


class TestChannels:
    def test_log_frames_are_recorded_and_decoded(self, cloud):
        name = "program-log-channel-p1"
        frames = [log_message("hello ü\n", 1704164645123456789),
                  log_message("no time", None),
                  json.dumps({"payload": "QR=="}),  # decodes, but is not canonical
                  json.dumps({"payload": base64.b64encode(b"not json").decode()}),
                  "plain text"]

        async def scenario():
            async with session(cloud) as http:
                ws = await http.ws_connect(cloud.channel_url(name))
                for frame in frames:
                    await ws.send_str(frame)
                await asyncio.to_thread(cloud.wait_for, lambda: len(cloud.channel_frames(name)) == 5, WAIT)
                await ws.close()

        run(scenario())
        recorded = cloud.channel_frames(name)
        assert [f["text"] for f in recorded] == frames
        assert [f["message"] for f in recorded[:2]] == [
            {"body": "hello ü\n", "createdAt": 1704164645123456789}, {"body": "no time", "createdAt": None}]
        assert recorded[0]["payload_text"] == '{"body":"hello ü\\n","createdAt":1704164645123456789}'
        assert [f["error"] is None for f in recorded] == [True, True, False, False, False]
        assert recorded[3]["payload_text"] == "not json"
        assert cloud.channel_messages(name) == [f["message"] for f in recorded[:2]]
        assert cloud.channel_frames("program-log-channel-other") == []

    def test_ack_mode_admin_frames_and_close(self, cloud):
        name = "program-log-channel-p2"
        cloud.set_channel_ack(True, channel=name)

        async def scenario():
            async with session(cloud) as http:
                ws = await http.ws_connect(cloud.channel_url(name))
                await ws.send_str(log_message("x", 1))
                ack = await receive_text(ws)
                sent = await asyncio.to_thread(cloud.send_channel, name, "from cloud")
                pushed = await receive_text(ws)
                await asyncio.to_thread(cloud.close_channel, name)
                closing = await ws.receive(timeout=WAIT)
                return ack, sent, pushed, closing

        ack, sent, pushed, closing = run(scenario())
        assert json.loads(ack) == {"ack": True}
        assert (sent, pushed) == (1, "from cloud")
        assert (closing.type, closing.data) == (aiohttp.WSMsgType.CLOSE, 1000)

    def test_pongs_per_channel_over_wss_and_plain_ws(self, cloud):
        quiet, lively = "program-log-channel-quiet", "program-log-channel-lively"
        cloud.set_channel_pongs(False, channel=quiet)

        async def scenario():
            async with session(cloud) as http:
                quiet_ws = await http.ws_connect(cloud.channel_url(quiet, "ws"), autoping=False)
                lively_ws = await http.ws_connect(cloud.channel_url(lively, "wss"), autoping=False)
                for ws in (quiet_ws, lively_ws):
                    await ws.ping(b"")
                answered = await lively_ws.receive(timeout=WAIT)
                with pytest.raises(asyncio.TimeoutError):
                    await quiet_ws.receive(timeout=1.0)
                await quiet_ws.close()
                await lively_ws.close()
                return answered

        assert run(scenario()).type == aiohttp.WSMsgType.PONG
        assert [p["channel"] for p in cloud.channel_pings()] == [quiet, lively]
        assert [c["channel"] for c in cloud.channel_connections()] == [quiet, lively]


    def test_a_stalled_channel_stops_reading_and_stays_open(self, cloud):
        name = "program-log-channel-stall"

        async def scenario():
            async with session(cloud) as http:
                ws = await http.ws_connect(cloud.channel_url(name))
                await ws.send_str(log_message("before", None))
                await asyncio.to_thread(cloud.wait_for, lambda: cloud.channel_frames(name), WAIT)
                stalled = await asyncio.to_thread(cloud.stall_channel, name)
                # Nothing written from now on is read: the writes pile up until they block.
                block = "s" * (1 << 20)
                with pytest.raises(asyncio.TimeoutError):
                    for _ in range(200):
                        await asyncio.wait_for(ws.send_str(block), 2.0)
                await ws.close()
                return stalled

        assert run(scenario(), timeout=60) == 1
        assert len(cloud.channel_frames(name)) == 1
        [conn] = cloud.channel_connections(name)
        assert conn["stalled"] is True


    def test_a_throttled_channel_reads_a_trickle_then_drops_the_connection(self, cloud):
        name = "program-log-channel-throttle"

        async def scenario():
            async with session(cloud) as http:
                ws = await http.ws_connect(cloud.channel_url(name))
                await ws.send_str(log_message("before", None))
                await asyncio.to_thread(cloud.wait_for, lambda: cloud.channel_frames(name), WAIT)
                throttled = await asyncio.to_thread(cloud.throttle_channel, name, 1024, 0.5, 4)
                # A trickle is read: a short frame gets through, a flood piles up unread.
                await ws.send_str("short")
                await asyncio.to_thread(cloud.wait_for, lambda: len(cloud.channel_frames(name)) == 2, WAIT)
                block = "t" * (256 << 10)
                with pytest.raises(asyncio.TimeoutError):
                    for _ in range(200):
                        await asyncio.wait_for(ws.send_str(block), 2.0)
                # Then the connection is dropped.
                await asyncio.to_thread(cloud.wait_for, lambda: not cloud.channel_connections(name)[0]["open"], 30)
                return throttled

        assert run(scenario(), timeout=90) == 1
        frames = cloud.channel_frames(name)
        assert [f["text"] for f in frames[1:2]] == ["short"]
        assert len(frames) < 10


# --------------------------------------------------------------------------- demo and cloudctl


def cloudctl(info: Path, *args: str, stdin: str = "") -> str:
    done = subprocess.run([PYTHON, str(CLOUDCTL), "--info", str(info), *args], input=stdin,
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_demo_cloud_adopts_deployed_programs_and_keeps_state(tmp_path):
    info, state = tmp_path / "cloud.json", tmp_path / "state.json"
    args = ("--demo", "--info-file", str(info), "--state-file", str(state))
    manifest = {"deviceName": "demo", "buildId": "b-1",
                "registry": {"host": "127.0.0.1:5000", "username": "u", "password": "p"},
                "program": {"id": "hello", "name": "Hello", "bundleUrl": "x", "imageName": "hello:1"},
                "accessibility": {"isVisibleOnDeviceAppScreen": True}}
    (tmp_path / "bundle.zip").write_bytes(b"PK\x05\x06" + bytes(18))

    with CloudDouble(extra_args=args).start(tmp_path) as cloud:
        pushed = json.loads(cloudctl(info, "push", "deploy:advise", "-", stdin=json.dumps(manifest)))
        assert (pushed["delivered"], pushed["held"]) == (0, True)
        url = cloudctl(info, "bundle", "hello.zip", str(tmp_path / "bundle.zip")).strip()
        assert url == f"{cloud.api_url}/bundles/hello.zip"
        expected_grant = {"url": cloud.channel_url("program-log-channel-hello"),
                          "channelName": "program-log-channel-hello",
                          "channelType": {"type": "program-log-channel", "programId": "hello"}}
        assert json.loads(cloudctl(info, "grants", "get")) == [expected_grant]

    with CloudDouble(extra_args=args).start(tmp_path) as cloud:
        assert cloud.programs() == [{"id": "hello", "name": "Hello", "hardRealtime": False}]
        assert cloud.state()["bundles"] == ["hello.zip"]
        assert cloud.state()["channel_ack"] is True
