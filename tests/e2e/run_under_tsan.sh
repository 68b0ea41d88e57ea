#!/usr/bin/env bash
# Runs one end-to-end suite against a ThreadSanitizer build of the agent and fails when any
# agent process wrote a report. Reports go to files (not the agent's standard error, which
# the scenarios read line by line) and are printed here.
#
#   tests/e2e/run_under_tsan.sh REPORT_DIR SUITE.py [pytest arguments...]
set -uo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
reports=$1
suite=$2
shift 2
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/report suppressions=$here/../tsan/suppressions.txt second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$suite" "$@"
status=$?
found=$(find "$reports" -type f -name 'report*' | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "== ThreadSanitizer report: $f"
    cat "$f"
  done
  echo "ThreadSanitizer reported problems in the agent (see above)" >&2
  status=1
fi
exit $status
