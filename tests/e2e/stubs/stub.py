#!/usr/bin/python3
"""A recording stand-in for `ip` and `sudo`, installed first on PATH by the tests.

Every call is appended as one JSON line to $CORVANE_STUB_LOG. What a call answers comes
from the JSON file $CORVANE_STUB_CONFIG: a map from the command line ("sudo wg-quick up
corvane0") to {"exit": N, "stdout": "...", "stderr": "..."}. Unlisted `ip` calls run the
real `ip`; unlisted `sudo` calls succeed without running anything.
"""
import json
import os
import sys

name = os.path.basename(sys.argv[0])
argv = [name, *sys.argv[1:]]
line = " ".join(argv)
log = os.environ.get("CORVANE_STUB_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps({"argv": argv}) + "\n")
config = {}
if os.environ.get("CORVANE_STUB_CONFIG"):
    try:
        with open(os.environ["CORVANE_STUB_CONFIG"]) as f:
            config = json.load(f)
    except FileNotFoundError:
        pass
answer = config.get(line)
if answer is None:
    if name == "ip":
        for real in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"):
            if os.path.exists(real):
                os.execv(real, [real, *sys.argv[1:]])
        sys.exit(127)
    sys.exit(0)
sys.stdout.write(answer.get("stdout", ""))
sys.stderr.write(answer.get("stderr", ""))
sys.exit(answer.get("exit", 0))
