#!/usr/bin/env bash
# Runs the unit-e2e phase (every CTest entry of build/: unit, end-to-end, cloud double,
# browser) ROUNDS times while stress-ng keeps the same CPUs busy, and lists every test that
# failed at least once:
#
#   scripts/flake-hunt.sh [--cpus N] [--stress N] [--filter REGEX] ROUNDS
#
# --cpus N     the run and the load share N CPUs (taskset; default: every CPU this process may
#              use; FLAKE_CPU_LIST=4-7 picks them). CTest runs N + 1 entries at once, as
#              ./test.sh does.
# --stress N   stress-ng CPU workers beside the tests (default: one per CPU of the run)
# --filter R   only the CTest entries matching R (ctest -R), e.g. to hunt in a few files
#
# It builds build/ first (TEST_JOBS jobs, default N) and brings up the test world
# (tests/world/setup.sh), then uses them as they are: on a machine shared with other work, run
# it in scripts/cold-run.sh's isolation or accept that others' tests use the same engine.
# Logs and JUnit files of every round: build-results/flake-hunt/. Exit status 0 when no test
# failed. A pytest file's failing cases are named (FAILED lines), not only its CTest entry.
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

cpus= stress= filter= rounds=
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --stress) stress=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "flake-hunt: unknown option $1" >&2; exit 2 ;;
    *) rounds=$1; shift ;;
  esac
done
case $rounds in ''|*[!0-9]*|0) echo "usage: scripts/flake-hunt.sh [--cpus N] [--stress N] [--filter REGEX] ROUNDS" >&2; exit 2 ;; esac
command -v stress-ng >/dev/null || { echo "flake-hunt: stress-ng is missing (scripts/install-deps.sh)" >&2; exit 2; }

allowed=$(/usr/bin/python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
read -r -a all <<<"$allowed"
if [ -n "${FLAKE_CPU_LIST:-}" ]; then
  cpu_list=$FLAKE_CPU_LIST
else
  n=${cpus:-${#all[@]}}
  [ "$n" -le "${#all[@]}" ] || { echo "flake-hunt: only ${#all[@]} CPUs here" >&2; exit 2; }
  cpu_list=$(IFS=,; echo "${all[*]:0:$n}")
fi
ncpu=$(taskset -c "$cpu_list" nproc)
stress=${stress:-$ncpu}
pin() { taskset -c "$cpu_list" "$@"; }

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/corvane-agent/ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}" CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
out=build-results/flake-hunt
rm -rf "$out" && mkdir -p "$out"

echo "flake-hunt: $rounds rounds on CPUs $cpu_list ($ncpu), $stress stress-ng CPU workers beside them"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  pin ninja -C build -j "${TEST_JOBS:-$ncpu}" >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; echo "flake-hunt: the build failed" >&2; exit 1; }
tests/world/setup.sh || { echo "flake-hunt: the test world is not up" >&2; exit 1; }

stress-ng --cpu "$stress" --taskset "$cpu_list" --timeout 0 --quiet >"$out/stress-ng.log" 2>&1 &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null' EXIT

for r in $(seq "$rounds"); do
  start=$SECONDS
  pin ctest --test-dir build -j "$((ncpu + 1))" --timeout 900 --output-on-failure \
    ${filter:+-R "$filter"} --test-output-size-passed 16384 --test-output-truncation head \
    --output-junit "$PWD/$out/round-$r.xml" >"$out/round-$r.log" 2>&1
  rc=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$out/round-$r.log" || echo "no summary (exit $rc)")
  echo "flake-hunt: round $r/$rounds: $summary ($((SECONDS - start)) s)"
done

/usr/bin/python3 - "$rounds" "$out" <<'EOF'
import re, sys, glob, collections
import xml.etree.ElementTree as ET
rounds, out = int(sys.argv[1]), sys.argv[2]
failed = collections.defaultdict(set)   # name -> rounds it failed in
for r in range(1, rounds + 1):
    try:
        root = ET.parse(f"{out}/round-{r}.xml").getroot()
    except (OSError, ET.ParseError):
        failed["(round did not finish)"].add(r)
        continue
    for case in root.iter("testcase"):
        if case.get("status") == "fail" or case.find("failure") is not None:
            text = case.findtext("system-out") or ""
            cases = sorted(set(re.findall(r"^FAILED (\S+)", text, re.M)) |
                           set(re.findall(r"^ERROR (\S+)", text, re.M)))
            for c in cases or [case.get("name")]:
                failed[c if cases else case.get("name")].add(r)
if not failed:
    print(f"flake-hunt: no test failed in {rounds} rounds")
    sys.exit(0)
print(f"flake-hunt: tests that failed at least once in {rounds} rounds:")
for name, rs in sorted(failed.items()):
    print(f"  {name}: {len(rs)}/{rounds} (rounds {', '.join(map(str, sorted(rs)))})")
sys.exit(1)
EOF
