#!/usr/bin/python3
"""Command-line front of the cloud double's admin API (for the local demo and by hand).

    cloudctl.py --info /tmp/demo/cloud.json push deploy:advise manifest.json
    cloudctl.py --url https://localhost:8443 --ca certs/ca.pem programs set programs.json
    cloudctl.py --info cloud.json builds
    cloudctl.py --info cloud.json logs --follow

``--info`` names the file written by ``cloud_double.py --info-file`` (the start-up JSON
line); it may also come from the environment variable CORVANE_CLOUD_INFO.
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cloud_client import AdminError, CloudAdmin  # noqa: E402


def read_json(path: str):
    text = sys.stdin.read() if path == "-" else Path(path).read_text()
    return json.loads(text)


def show(value) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


def on_off(text: str) -> bool:
    if text not in ("on", "off"):
        raise argparse.ArgumentTypeError("expected on or off")
    return text == "on"


def admin_from(args: argparse.Namespace) -> CloudAdmin:
    url, ca = args.url, args.ca
    info_file = args.info or os.environ.get("CORVANE_CLOUD_INFO")
    if info_file:
        info = json.loads(Path(info_file).read_text())
        url, ca = url or info["api_url"], ca or info["ca"]
    if not url or not ca:
        sys.exit("cloudctl: give --info FILE, or --url and --ca")
    return CloudAdmin(url, ca)


def print_logs(cloud: CloudAdmin, channel, follow: bool) -> None:
    since = 0
    while True:
        for frame in cloud.channel_frames(channel, since):
            since = frame["seq"]
            if frame["error"] is None and isinstance(frame["message"], dict):
                body = str(frame["message"].get("body", ""))
                print(f"[{frame['channel']}] {body}", end="" if body.endswith("\n") else "\n")
            else:
                print(f"[{frame['channel']}] (undecodable frame: {frame['error']})")
        if not follow:
            return
        sys.stdout.flush()
        time.sleep(0.5)


def print_builds(cloud: CloudAdmin) -> None:
    prefix = "/agent/authenticated/builds/"
    for request in cloud.requests():
        if not request["path"].startswith(prefix) or not isinstance(request["json"], dict):
            continue
        body = request["json"]
        what = request["path"][len(prefix):]
        if what == "add-log":
            print(f"{body.get('buildId')} {body.get('buildLogType')}: {body.get('message')}")
        else:
            print(f"{body.get('buildId')} {what}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--info", help="start-up JSON file of the double (or CORVANE_CLOUD_INFO)")
    parser.add_argument("--url", help="base URL of the double, e.g. https://localhost:8443")
    parser.add_argument("--ca", help="the double's CA certificate")
    sub = parser.add_subparsers(dest="command", required=True)

    sub.add_parser("state", help="show the configuration and counters")
    sub.add_parser("reset", help="forget records, scripts and configuration")

    p = sub.add_parser("push", help="send a command to the agent's queue")
    p.add_argument("type", help='e.g. deploy:advise, request:program-overview')
    p.add_argument("data", nargs="?", help="JSON file with the command's data ('-': stdin)")
    p.add_argument("--message-id")
    p.add_argument("--no-hold", action="store_true", help="drop the command when no agent is connected")

    p = sub.add_parser("push-raw", help="send one text frame verbatim to the queue")
    p.add_argument("text")

    for name in ("programs", "grants"):
        p = sub.add_parser(name, help=f"show or replace the {name} list")
        p.add_argument("action", choices=["get", "set"])
        p.add_argument("file", nargs="?", help="JSON array ('-': stdin)")

    p = sub.add_parser("wireguard", help="set the WireGuard configuration text")
    p.add_argument("file")

    p = sub.add_parser("agent", help="set the accepted agent credentials")
    p.add_argument("agent_id")
    p.add_argument("agent_secret")

    p = sub.add_parser("bundle", help="upload a ZIP bundle; prints its URL")
    p.add_argument("name")
    p.add_argument("file")

    p = sub.add_parser("script", help="script the answer of an endpoint")
    p.add_argument("method")
    p.add_argument("path", help='exact path, or a prefix ending in "*"')
    p.add_argument("--status", type=int)
    p.add_argument("--json", dest="json_body", help="JSON answer body")
    p.add_argument("--text", help="text answer body")
    p.add_argument("--delay", type=float)
    p.add_argument("--hang", action="store_true")
    p.add_argument("--count", type=int)
    sub.add_parser("clear-scripts", help="drop all scripts and release hung requests")

    p = sub.add_parser("requests", help="list recorded REST requests")
    p.add_argument("--path")
    p.add_argument("--method")
    p.add_argument("--since", type=int, default=0)

    sub.add_parser("connections", help="list queue and channel connections")
    sub.add_parser("acks", help="list the acknowledgements received")
    sub.add_parser("builds", help="print the build-log lines and status changes received")

    p = sub.add_parser("logs", help="print the program logs received on the channels")
    p.add_argument("--channel")
    p.add_argument("--follow", action="store_true")

    p = sub.add_parser("pongs", help="switch pong answers on or off")
    p.add_argument("where", choices=["queue", "channels"])
    p.add_argument("state", type=on_off)
    p.add_argument("--channel", help="only this channel")

    p = sub.add_parser("close-queue", help="close the agent's queue connections")
    p.add_argument("--abrupt", action="store_true", help="drop TCP without a close frame")
    return parser


def run(args: argparse.Namespace) -> None:
    cloud = admin_from(args)
    c = args.command
    if c == "state":
        show(cloud.state())
    elif c == "reset":
        cloud.reset()
    elif c == "push":
        data = {"data": read_json(args.data)} if args.data else {}  # no file: a command without data
        result = cloud.push(args.type, message_id=args.message_id, hold=not args.no_hold, **data)
        show({k: result[k] for k in ("messageId", "delivered", "held")})
    elif c == "push-raw":
        show({"delivered": cloud.send_queue_raw(args.text)})
    elif c in ("programs", "grants"):
        if args.action == "set":
            if not args.file:
                sys.exit(f"cloudctl: {c} set needs a file")
            getattr(cloud, f"set_{c}")(read_json(args.file))
        show(getattr(cloud, c)())
    elif c == "wireguard":
        cloud.set_wireguard_config(Path(args.file).read_text())
    elif c == "agent":
        cloud.set_agent(args.agent_id, args.agent_secret)
    elif c == "bundle":
        print(cloud.upload_bundle(args.name, Path(args.file).read_bytes()))
    elif c == "script":
        extra = {"json": json.loads(args.json_body)} if args.json_body is not None else {}
        show(cloud.script(args.method, args.path, status=args.status, text=args.text,
                          delay=args.delay, hang=args.hang, count=args.count, **extra))
    elif c == "clear-scripts":
        cloud.clear_scripts()
    elif c == "requests":
        show(cloud.requests(args.path, args.method, args.since))
    elif c == "connections":
        show({"queue": cloud.queue_connections(), "channels": cloud.channel_connections()})
    elif c == "acks":
        show(cloud.acks())
    elif c == "builds":
        print_builds(cloud)
    elif c == "logs":
        print_logs(cloud, args.channel, args.follow)
    elif c == "pongs":
        if args.where == "queue":
            cloud.set_queue_pongs(args.state)
        else:
            cloud.set_channel_pongs(args.state, args.channel)
    elif c == "close-queue":
        show({"closed": cloud.close_queue(abrupt=args.abrupt)})


def main(argv=None) -> None:
    args = build_parser().parse_args(argv)
    try:
        run(args)
    except AdminError as exc:
        sys.exit(f"cloudctl: {exc}")
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
