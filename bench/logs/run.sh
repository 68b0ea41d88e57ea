#!/usr/bin/env bash
# Log shipping benchmarks (they print figures; nothing here passes or fails on a number).
#
#   bench/logs/run.sh              # BUILD_DIR (default build)
#   BASELINE_BIN=/path/to/other/corvane-agent bench/logs/run.sh   # both, back to back
#
# 1. One program printing as fast as it can: shipped lines/s next to the ceiling the
#    500 ms pause after each batch of 100 sets (200 lines/s), and agent CPU time per
#    1 000 lines (THROUGHPUT_SECONDS, default 30).
# 2. Restart of log shipping when the program-logs flag is cleared (RESTARTS, default 5).
# 3. Agent CPU and resident memory with 20 idle programs and their channels open
#    (IDLE_PROGRAMS, IDLE_SECONDS, defaults 20 and 60).
# Runs against the real Docker Engine and the cloud double on 127.0.0.1. Needs root.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
REPO=$(pwd)
BUILD=${BUILD_DIR:-build}

echo "== build ($BUILD)"
cmake -S "$REPO" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" corvane-agent
echo
/usr/bin/python3 "$REPO/bench/logs/log_bench.py" "$REPO/$BUILD/corvane-agent" ${BASELINE_BIN:+"$BASELINE_BIN"}
