#!/usr/bin/python3
"""A recording stand-in for `ip` and `sudo`, installed first on PATH by the tests.

Every call is appended as one JSON line ({"argv": [...], "pid": N}) to $CORVANE_STUB_LOG.
What a call answers comes from the JSON file $CORVANE_STUB_CONFIG: a map from the command
line ("sudo wg-quick up corvane0") to {"exit": N, "stdout": "...", "stderr": "..."}, or to
{"hang": true}: the call starts a grandchild (`sleep`, holding the call's output pipes),
records its pid as "grandchild", ignores SIGTERM and never ends. "sleep": S makes the
call take S seconds before it answers. "times": N makes an
answer hold for the first N calls of that line only. Unlisted `ip` calls run the real
`ip`; unlisted `sudo` calls succeed without running anything.
"""
import json
import os
import signal
import subprocess
import sys
import time

name = os.path.basename(sys.argv[0])
argv = [name, *sys.argv[1:]]
line = " ".join(argv)
log = os.environ.get("CORVANE_STUB_LOG")
config = {}
if os.environ.get("CORVANE_STUB_CONFIG"):
    try:
        with open(os.environ["CORVANE_STUB_CONFIG"]) as f:
            config = json.load(f)
    except FileNotFoundError:
        pass
answer = config.get(line)
if answer is not None and "times" in answer and log and os.path.exists(log):
    with open(log) as f:
        earlier = sum(1 for l in f if json.loads(l)["argv"] == argv)
    if earlier >= answer["times"]:
        answer = None
record = {"argv": argv, "pid": os.getpid()}
if answer is not None and answer.get("hang"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    record["grandchild"] = subprocess.Popen(["sleep", "1000"]).pid
if log:
    with open(log, "a") as f:
        f.write(json.dumps(record) + "\n")
if answer is None:
    if name == "ip":
        for real in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"):
            if os.path.exists(real):
                os.execv(real, [real, *sys.argv[1:]])
        sys.exit(127)
    sys.exit(0)
if answer.get("hang"):
    while True:
        time.sleep(1000)
if answer.get("sleep"):
    time.sleep(answer["sleep"])
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
sys.exit(answer.get("exit", 0))
