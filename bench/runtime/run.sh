#!/usr/bin/env bash
# Runtime figures of an agent binary, next to a baseline binary in the same run, printed as
# one table (figures only; nothing here passes or fails on a number):
#   idle CPU, wake-ups/s and resident memory online with 20 idle programs whose channels are
#   open; the instructions the agent executes in that state (callgrind, its own run); command round trip (push -> ack); CPU per 1 000 shipped lines and lines/s of one
#   program at full speed; /state latency (p50/p99/max) while a ~200 MB bundle is extracted.
#
#   bench/runtime/run.sh [BINARY [BASELINE [LABEL=BINARY ...]]]
#
# BINARY defaults to BUILD_DIR/corvane-agent (BUILD_DIR default build, built first).
# Knobs (environment): CPUS (4: each agent pinned to that many CPUs, as on a 4-core device; 0 for
# all), ROUNDS (1), PROGRAMS (20), IDLE_SECONDS (60), COMMANDS (100),
# THROUGHPUT_SECONDS (30), QUIET_SECONDS (20), BUNDLE_MB (200), ONLY (idle,instr,logs,state), JSON (file for the figures),
# LABEL and BASELINE_LABEL (column titles, default new and baseline), SMAPS_DIR (keep each agent's
# smaps and memory breakdown in the idle state there), SYSTEM_ROOTS=1 (idle: the agent trusts the
# system's roots too, as on a device, not the double's CA alone), CALLGRIND_DIR (keep each agent's
# callgrind dump and inclusive profile of the idle stretch there), KERNEL_CONFIG (the file each
# agent finds at /boot/config-RELEASE in a mount namespace of its own, `none`; default this
# machine's running kernel's configuration from /proc/config.gz).
# Runs in a private network namespace so that port 80 is this run's own. Needs root, the
# Docker Engine and the test world (tests/world/setup.sh). About 6 minutes per binary per round.
# The machine may be shared: CPU figures are CPU time of the agent, not wall time, but the
# latencies and lines/s move with the load; compare binaries within one run only.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
REPO=$(pwd)
BINARY=${1:-}
BASELINE=${2:-}
if [ -z "$BINARY" ]; then
  BUILD=${BUILD_DIR:-build}
  echo "== build ($BUILD)"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$BUILD" corvane-agent
  BINARY=$REPO/$BUILD/corvane-agent
fi
args=(--binary "$BINARY" --rounds "${ROUNDS:-1}" --programs "${PROGRAMS:-20}"
      --idle-seconds "${IDLE_SECONDS:-60}" --commands "${COMMANDS:-100}"
      --throughput-seconds "${THROUGHPUT_SECONDS:-30}" --quiet-seconds "${QUIET_SECONDS:-20}" --bundle-mb "${BUNDLE_MB:-200}"
      --only "${ONLY:-idle,instr,logs,state}" --cpus "${CPUS:-4}" --label "${LABEL:-new}" --baseline-label "${BASELINE_LABEL:-baseline}")
[ -n "$BASELINE" ] && args+=(--baseline "$BASELINE")
for extra in "${@:3}"; do args+=(--also "$extra"); done
[ -n "${JSON:-}" ] && args+=(--json "$JSON")
[ -n "${KERNEL_CONFIG:-}" ] && args+=(--kernel-config "$KERNEL_CONFIG")
[ -n "${CALLGRIND_DIR:-}" ] && args+=(--callgrind-dir "$CALLGRIND_DIR")
[ -n "${SMAPS_DIR:-}" ] && args+=(--smaps-dir "$SMAPS_DIR")
[ "${SYSTEM_ROOTS:-0}" = 1 ] && args+=(--system-roots)
exec /usr/bin/python3 "$REPO/bench/runtime/runtime_bench.py" "${args[@]}"
