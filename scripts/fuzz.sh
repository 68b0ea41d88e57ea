#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang-14 with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/ or FUZZ_BUILD_DIR) and runs each of them: first over its seed
# and regression corpora, then on fresh inputs for the given time.
#
#   scripts/fuzz.sh [SECONDS]      default 3600 per target (the long campaign)
#
# Environment:
#   FUZZ_TARGETS  space-separated target names (default: every tests/fuzz/fuzz_*.cpp)
#   FUZZ_RUNS     stop a target after this many executions (default: 10000000 for the long
#                 campaign, none for shorter runs)
#   FUZZ_JOBS     targets run at the same time (default 1)
#   FUZZ_NICE     niceness of the runs (default 0; the campaign is best run with 19)
#   FUZZ_NO_BUILD 1: run the targets already built in the build folder
#   FUZZ_BUILD_DIR the build folder (default build-fuzz; ./test.sh runs the targets of its
#                 build-asan, which FUZZ_NO_BUILD=1 leaves as it is)
#   FUZZ_TIMEOUT  seconds one input may take before it counts as a hang (default 25; 300 when
#                 FUZZ_NICE is set, since a starved run's clock goes on while others have the CPU;
#                 the web targets' own hang bound, FUZZ_HANG_BOUND_MS, then widens to half of it)
#
# A target that crashes, leaks, hangs or breaks its invariant fails the run (exit 1); the
# input is kept under build-fuzz/artifacts/<target>/. Inputs found along the way stay in
# build-fuzz/corpus/<target>/ and are reused by later runs. Per target, the executions and
# the coverage reached are printed at the end (and kept in build-fuzz/logs/<target>.log).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
SECONDS_PER_TARGET="${1:-3600}"
JOBS="${FUZZ_JOBS:-1}"
NICE="${FUZZ_NICE:-0}"
if [ "$NICE" = 0 ]; then TIMEOUT="${FUZZ_TIMEOUT:-25}"; else TIMEOUT="${FUZZ_TIMEOUT:-300}"; fi
# The web targets count a connection still open 3 s after their 250 ms deadlines as a hang;
# a starved run gets the same room as its time-out.
[ "$NICE" = 0 ] || export FUZZ_HANG_BOUND_MS="${FUZZ_HANG_BOUND_MS:-$((TIMEOUT * 1000 / 2))}"
if [ -z "${FUZZ_RUNS+x}" ]; then
  if [ "$SECONDS_PER_TARGET" -ge 3600 ]; then FUZZ_RUNS=10000000; else FUZZ_RUNS=-1; fi
fi
B=${FUZZ_BUILD_DIR:-build-fuzz}

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/corvane-agent/ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}" CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  echo "== fuzz build (clang-14, libFuzzer, ASan + UBSan) in $B"
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
        -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF >/dev/null
  ninja -C "$B" fuzz_all
fi

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# Leaks are reported by the fuzz runs themselves; the web targets keep their server (and
# its threads) for the whole process, which is not a leak.
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local t=$1
  local work="$B/corpus/$t" art="$B/artifacts/$t" log="$B/logs/$t.log"
  mkdir -p "$work" "$art" "$B/logs" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t"
  local status=0
  nice -n "$NICE" "$B/$t" "$work" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" \
    -max_total_time="$SECONDS_PER_TARGET" -runs="$FUZZ_RUNS" -timeout="$TIMEOUT" -rss_limit_mb=2560 \
    -artifact_prefix="$art/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  echo "$status" >"$B/logs/$t.status"
  if [ "$status" = 0 ]; then
    printf '%-28s ok    executions %-10s %s\n' "$t" "${execs:-?}" "${cov:-}"
  else
    printf '%-28s FAIL  executions %-10s %s (exit %s, log %s)\n' "$t" "${execs:-?}" "${cov:-}" "$status" "$log"
    grep -E 'ERROR: |INVARIANT BROKEN|SUMMARY|Test unit written' "$log" | head -8 | sed 's/^/    /'
    return 1
  fi
}

echo "== fuzzing ${#targets[@]} targets, ${SECONDS_PER_TARGET} s each (runs cap ${FUZZ_RUNS}, ${JOBS} at a time)"
failed=0
for t in "${targets[@]}"; do
  rm -f "$B/logs/$t.status"
  if [ ! -x "$B/$t" ]; then
    echo "$t: no such target"
    failed=1
    continue
  fi
  run_one "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
done
wait || true
for t in "${targets[@]}"; do
  [ "$(cat "$B/logs/$t.status" 2>/dev/null)" = 0 ] || failed=1
done
if [ "$failed" != 0 ]; then
  echo "== fuzzing FAILED"
  exit 1
fi
echo "== fuzzing passed"
