#!/usr/bin/env bash
# Set-up + every test: installs what is missing (the arm64 cross tool chain too), builds, runs
# the unit and end-to-end tests; the unit tests and the fuzz targets in one clang build with
# AddressSanitizer + UndefinedBehaviorSanitizer; the unit tests plus the e2e_tsan end-to-end
# suites (QUILLON_TSAN_E2E_SUITES in CMakeLists.txt) in a ThreadSanitizer build; the Debian
# package test; and the arm64 checks (scripts/check-arm64.sh: cross build, `version` and the
# unit tests under qemu, the arm64 package test).
#
# Each phase prints its wall and CPU time when it ends; the run ends with a table (phase, wall
# time, CPU time, tests passed / failed / skipped) and a closing line "N passed, N failed,
# N skipped", the totals.
# The exit status is non-zero when anything failed.
#
# The arm64 checks run in the background beside the other phases from the end of the first
# build on, at a lower priority (nice), since much of the test phases' time is spent waiting;
# their output is printed when they are done. ARM64_PARALLEL=0 runs them last instead.
#
#   ./test.sh [PHASE...]   phases: deps build world unit-e2e asan tsan fuzz package arm64
# Named phases run alone, in the order above, whatever order they are given in; none named
# runs them all. A test phase uses the builds already there (`./test.sh build unit-e2e` for a
# fresh one; asan and tsan configure and build their own).
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")"
ALL_PHASES=(deps build docs world unit-e2e asan tsan fuzz package arm64)
declare -A WANT=()
for a in "$@"; do
  case " ${ALL_PHASES[*]} " in
    *" $a "*) WANT[$a]=1 ;;
    *) echo "test.sh: no phase '$a' (phases: ${ALL_PHASES[*]})" >&2; exit 2 ;;
  esac
done
if [ $# = 0 ]; then for a in "${ALL_PHASES[@]}"; do WANT[$a]=1; done; fi
wanted() { [ -n "${WANT[$1]:-}" ]; }
JOBS=${TEST_JOBS:-$(nproc)}  # build jobs and CTest parallelism (TEST_JOBS overrides)
R=build-results   # logs, JUnit files and the summary of this run
rm -rf "$R" && mkdir -p "$R"
ROWS=$R/phases.tsv
: >"$ROWS"
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# A shared compiler cache keyed on paths relative to this checkout, so another clone of the
# same sources compiles from the cache.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/corvane-agent/ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}" CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# CPU seconds (user + system) of the finished child processes of this shell so far.
cpu_ticks() { local st; read -r -a st </proc/$$/stat; echo $((st[15] + st[16])); }
TICKS=$(getconf CLK_TCK)
fmt_time() { local s=$1; if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi; }

# phase NAME KIND COMMAND...: runs COMMAND with its output on the terminal and in
# $R/NAME.log, prints its time, counts its tests (scripts/test-summary.py, KIND) into $ROWS.
# JUnit files the command writes go to $R/NAME*.xml.
phase() {
  local name=$1 kind=$2; shift 2
  wanted "$name" || return 0
  echo "== $name"
  local start=$SECONDS cpu0 rc
  cpu0=$(cpu_ticks)
  "$@" 2>&1 | tee "$R/$name.log"
  rc=${PIPESTATUS[0]}
  record "$name" "$kind" "$((SECONDS - start))" "$rc" "$((($(cpu_ticks) - cpu0) / TICKS))"
}
record() {
  local name=$1 kind=$2 secs=$3 rc=$4 cpu=$5 counts
  counts=$(/usr/bin/python3 scripts/test-summary.py count "$kind" "$R/$name.log" "$R/$name"*.xml 2>/dev/null || echo "0 0 0")
  read -r p f s <<<"$counts"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$secs" "$rc" "$p" "$f" "$s" "$cpu" >>"$ROWS"
  local verdict=ok
  [ "$rc" = 0 ] || verdict="FAILED (exit $rc)"
  echo "-- $name: $(fmt_time "$secs") (CPU $(fmt_time "$cpu")), $verdict; tests: $p passed, $f failed, $s skipped"
}

deps() {
  as_root scripts/install-deps.sh && as_root scripts/install-cross-deps.sh && mkdir -p "$CCACHE_DIR"
}

build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && ninja -C build -j "$JOBS"
}

world() { tests/world/setup.sh; }

unit_e2e() {
  ctest --test-dir build -j "$((JOBS + 1))" --output-on-failure --timeout 900 \
    --test-output-size-passed 16384 --test-output-truncation head --output-junit "$PWD/$R/unit-e2e.xml"
}

# One clang build with AddressSanitizer + UndefinedBehaviorSanitizer (and libFuzzer's coverage)
# makes both the unit tests and the fuzz targets.
asan() {
  if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14' build-asan/CMakeCache.txt; then
    rm -rf build-asan  # an older GCC sanitizer build
  fi
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DQUILLON_FUZZ=ON -DQUILLON_TESTS=ON -DQUILLON_E2E=OFF >/dev/null &&
    ninja -C build-asan -j "$JOBS" unit_tests fuzz_all || return
  [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit -j "$JOBS" --output-on-failure --timeout 900 \
    --output-junit "$PWD/$R/asan-unit.xml"
}

# The ThreadSanitizer build makes only what runs under it: the unit tests and the agent that
# the e2e_tsan suites start.
tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TSAN=ON -DQUILLON_E2E=OFF >/dev/null &&
    ninja -C build-tsan -j "$JOBS" unit_tests corvane-agent || return
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan/suppressions.txt second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L 'unit|e2e_tsan' -j "$JOBS" --output-on-failure --timeout 1500 \
    --test-output-size-passed 16384 --test-output-truncation head --output-junit "$PWD/$R/tsan.xml"
}

# Every target over its corpus, then fresh inputs; two targets at a time.
# scripts/fuzz.sh without a time runs the long campaign.
fuzz() {
  FUZZ_BUILD_DIR=build-asan FUZZ_NO_BUILD=1 FUZZ_JOBS="${FUZZ_JOBS:-2}" scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
}

package() { tests/package/test_package.sh build/corvane-agent; }

# The arm64 checks: the cross build, the unit tests under qemu and the package test, then the
# package on a booted arm64 device (the short form: boot, READY, online, one command).
arm64() {
  ARM64_JUNIT="$PWD/$R/arm64-unit.xml" scripts/check-arm64.sh &&
    SYSTEM_CPUS=2 scripts/check-arm64-system.sh --short
}

# The documents against the code, and the commit messages since the base they are checked from.
docs() {
  local rc=0
  if /usr/bin/python3 scripts/check-docs.py; then echo "ok - documents match the code"; else echo "FAIL - documents match the code"; rc=1; fi
  if scripts/check-commit-messages.sh; then echo "ok - commit messages"; else echo "FAIL - commit messages"; rc=1; fi
  if git ls-files 'src/*.[ch]pp' 'tests/*.[ch]pp' 'bench/*.[ch]pp' | xargs clang-format --dry-run --Werror; then
    echo "ok - the code is formatted as .clang-format says"
  else
    echo "FAIL - the code is formatted as .clang-format says (clang-format -i the files named above)"
    rc=1
  fi
  return $rc
}

run_start=$SECONDS
phase deps none deps
phase build none build
phase docs checks docs

# The arm64 checks in the background: output to its log, its row recorded when it is done.
# Its cross build runs beside the world's set-up; its unit tests (which use the Engine and the
# registry) start once the world phase has ended.
arm64_pid=
world_done="$PWD/$R/world.done"
rm -f "$world_done"
wanted world || : >"$world_done"
later=0
for a in world unit-e2e asan tsan fuzz package; do wanted "$a" && later=1; done
if wanted arm64 && [ "${ARM64_PARALLEL:-1}" = 1 ] && [ "$later" = 1 ]; then
  echo "== arm64 (in the background, output at the end)"
  arm64_start=$SECONDS
  # Its CPU and end time are taken in its own subshell: bash reaps a background job when it
  # ends, so this shell's counters have it before the wait below.
  (
    ARM64_TESTS_AFTER="$world_done" nice -n 10 bash -c "$(declare -f arm64); R=$R; arm64" >"$R/arm64.log" 2>&1
    rc=$?
    read -r -a st </proc/$BASHPID/stat
    echo "$(((st[15] + st[16]) / TICKS)) $SECONDS" >"$R/arm64.end"  # CPU seconds, end time
    exit $rc
  ) &
  arm64_pid=$!
fi

phase world none world
: >"$world_done"
phase unit-e2e ctest unit_e2e
phase asan ctest asan
phase tsan ctest tsan
phase fuzz fuzz fuzz
phase package checks package

if [ -n "$arm64_pid" ]; then
  echo "== arm64 (background run; waiting for it)"
  wait "$arm64_pid"
  rc=$?
  cat "$R/arm64.log"
  read -r arm64_cpu arm64_end 2>/dev/null <"$R/arm64.end" || { arm64_cpu=0; arm64_end=$SECONDS; }
  record arm64 ctest+checks "$((arm64_end - arm64_start))" "$rc" "$arm64_cpu"
else
  phase arm64 ctest+checks arm64
fi

echo
[ -s "$ROWS" ] || { echo "test.sh: no phase ran" >&2; exit 2; }
echo "== summary (wall time of the whole run: $(fmt_time "$((SECONDS - run_start))")${arm64_pid:+; arm64 ran beside the phases after build})"
summary=$(/usr/bin/python3 scripts/test-summary.py table "$ROWS")
table_rc=$?
echo "$summary" | sed '$d'
status=0
awk -F'\t' '$3 != 0 || $5 != 0 { bad = 1 } END { exit bad }' "$ROWS" || status=1
[ "$table_rc" = 0 ] || status=1
# The closing line, read by CI: totals over all phases.
echo "$summary" | tail -n 1
exit $status
