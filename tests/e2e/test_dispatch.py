"""Command envelopes, routing and acknowledgements over the real queue link."""
import base64
import time

CONNECTED = r"^Websocket connection created successfully$"


def acked(cloud, message_id):
    return {"ack": True, "messageId": message_id} in cloud.acks()


def test_acknowledgement_rules(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=20)

    overview = cloud.push("request:program-overview")
    cloud.wait_for(lambda: acked(cloud, overview["messageId"]), timeout=10)
    agent.wait_for(r"^Sent ACK for message$", timeout=5)
    raw = [f["text"] for f in cloud.queue_frames() if f.get("type") == "text"]
    assert f'{{"ack":true,"messageId":"{overview["messageId"]}"}}' in raw  # compact, key order

    unknown = cloud.push("Deploy:Advise", {"x": 1})
    cloud.wait_for(lambda: acked(cloud, unknown["messageId"]), timeout=10)
    # The line is written before the acknowledgement, but the log is read from a pipe, which
    # a loaded machine may deliver after the acknowledgement has reached the cloud.
    agent.wait_for(r"^A message with an unsupported type arrived\.$", timeout=10, level="ERROR")
    assert agent.count(r"^A message with an unsupported type arrived\.$", level="ERROR") == 1

    removal = cloud.push("request:remove-program", {"programId": "e2e-no-such-program"})
    no_type = cloud.push_command({"data": {"programId": "x"}})
    number_type = cloud.push_command({"type": 5})
    bad_b64 = cloud.push_payload("not base64!")
    bad_utf8 = cloud.push_payload(base64.b64encode(b"\xff\xfe").decode())
    not_json = cloud.push_payload_text("{not json")
    cloud.send_queue_raw('{"messageId": "m-raw"}')  # no payload
    cloud.send_queue_raw("[1, 2, 3]")                # JSON but not an object
    last = cloud.push("request:program-overview")
    cloud.wait_for(lambda: acked(cloud, last["messageId"]), timeout=30)
    # The removal handler ran (its own line) and nothing above was acknowledged.
    agent.wait_for(r"^Attempting to remove container e2e-no-such-program\.$|^No container", timeout=5)
    for m in (removal, no_type, number_type, bad_b64, bad_utf8, not_json):
        assert not acked(cloud, m["messageId"])
    expected = [(r"^Error: Message envelope base64 decode error: ", "INFO", 1),
                (r"^Error: Could not convert decoded bytes to utf8: ", "INFO", 1),
                (r"^A malformed message arrived\.$", "ERROR", 1), (r"^Unable to decode JSON$", "INFO", 2)]
    cloud.wait_for(lambda: all(agent.count(p, level=lv) >= n for p, lv, n in expected), timeout=10,
                   message="the lines of the refused messages")
    assert agent.count(r"^Error: Message envelope base64 decode error: ", level="INFO") == 1
    assert agent.count(r"^Error: Could not convert decoded bytes to utf8: ", level="INFO") == 1
    assert agent.count(r"^A malformed message arrived\.$", level="ERROR") == 1
    assert agent.count(r"^Unable to decode JSON$", level="INFO") == 2
    assert agent.alive()


def test_commands_handled_in_arrival_order(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=20)
    ids = [cloud.push("request:program-overview")["messageId"] for _ in range(5)]
    cloud.wait_for(lambda: all(acked(cloud, i) for i in ids), timeout=20)
    order = [a["messageId"] for a in cloud.acks() if a["messageId"] in ids]
    assert order == ids


def test_a_command_carrying_an_icon_is_handled(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=20)
    # A 1.1 MiB icon inside the Base64 envelope: a message of about 1.5 MiB, a command like
    # any other (the largest ones are in test_large_inputs.py).
    big = cloud.push("request:program-overview", {"appIcon": "y" * (1100 * 1024)})
    assert len(big["frame"]) > 1024 * 1024
    cloud.wait_for(lambda: acked(cloud, big["messageId"]), timeout=30)
    assert agent.count(r"^Unable to decode JSON$") == 0
    assert agent.alive()


def test_deeply_nested_command_is_refused_not_fatal(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=20)
    depth = 200_000  # working on such a value recursively would overflow a worker's stack
    deep = cloud.push_payload_text('{"type":"request:program-overview","data":' + "[" * depth + "]" * depth + "}")
    last = cloud.push("request:program-overview")
    cloud.wait_for(lambda: acked(cloud, last["messageId"]), timeout=30)
    assert not acked(cloud, deep["messageId"])
    assert agent.alive()


def test_frame_arriving_during_a_long_handler_is_taken_after_its_acknowledgement(online_agent, cloud):
    agent = online_agent
    agent.wait_for(CONNECTED, timeout=20)
    # Every program list answer takes 2 s, so each overview command's handler does too.
    cloud.script("GET", "/agent/authenticated/programs", delay=2.0)
    first = cloud.push("request:program-overview")["messageId"]
    time.sleep(0.3)  # the second arrives while the first handler waits for its answer
    second = cloud.push("request:program-overview")["messageId"]
    cloud.wait_for(lambda: acked(cloud, first) and acked(cloud, second), timeout=30)
    acks = {f["json"]["messageId"]: f for f in cloud.queue_frames()
            if isinstance(f["json"], dict) and f["json"].get("ack") is True}
    assert acks[first]["seq"] < acks[second]["seq"]
    # Handled one after the other: the second handler (2 s itself) began after the first ack.
    assert acks[second]["time"] - acks[first]["time"] >= 1.8
    # ... and at least the 100 ms pause after the first round had ended.
    lists = [r["time"] for r in cloud.requests(path="/agent/authenticated/programs") if r["method"] == "GET"]
    second_list = min(t for t in lists if t > acks[first]["time"])
    assert second_list - acks[first]["time"] >= 0.095
