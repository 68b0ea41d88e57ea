#!/usr/bin/env bash
# Bundle benchmarks, this tree's agent next to a baseline agent in one run (they print
# figures; nothing here passes or fails on a number):
#   - peak resident memory across one ~200 MB bundle deployment;
#   - extraction time of 2 000 and 20 000 entries in reverse central-directory order.
#
#   bench/deploy/bundle_run.sh
#
# BUILD_DIR (default build): this tree's build. BASELINE_BIN: the agent to compare with; by
# default it is built from the merge base with main (BASE_REF) in a worktree of its own.
# ENTRIES (default 2000,20000), BASELINE_CAP (seconds, default 300). Needs root.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
REPO=$(pwd)
BUILD=${BUILD_DIR:-build}
WORK=$(mktemp -d /tmp/bundle-bench.XXXXXX)
cleanup() {
  if [ -d "$WORK/base-src" ]; then git -C "$REPO" worktree remove --force "$WORK/base-src" || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== build ($BUILD)"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" corvane-agent

BASELINE=${BASELINE_BIN:-}
if [ -z "$BASELINE" ]; then
  BASE=$(git merge-base HEAD "${BASE_REF:-main}")
  echo "== baseline build at $BASE"
  git worktree add --detach "$WORK/base-src" "$BASE" >/dev/null
  cmake -S "$WORK/base-src" -B "$WORK/base-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TESTS=OFF >/dev/null
  ninja -C "$WORK/base-build" corvane-agent
  BASELINE="$WORK/base-build/corvane-agent"
fi

echo "== the ~200 MB bundle (random binaries and compressible text, deflate)"
/usr/bin/python3 - "$WORK/big.zip" <<'PYEOF'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(40):                      # 40 x 4 MiB of random bytes (incompressible)
        z.writestr(f"blob-{i:02d}.bin", os.urandom(4 << 20))
    line = b"".join(b"%08d sensor=%d value=%d.%03d status=ok\n" % (n, n % 17, n % 997, n % 1000)
                    for n in range(200000))
    for i in range(12):                      # 12 x ~10 MB of log-like text
        z.writestr(f"log-{i:02d}.txt", line)
    z.writestr("init.py", "exec sleep 3600\n")
print(f"{os.path.getsize(sys.argv[1]) / 1e6:.0f} MB archive", file=sys.stderr)
PYEOF

/usr/bin/python3 "$REPO/bench/deploy/bundle_bench.py" --agent "$REPO/$BUILD/corvane-agent" --baseline "$BASELINE" \
  --archive "$WORK/big.zip" --entries "${ENTRIES:-2000,20000}" --baseline-cap "${BASELINE_CAP:-300}"
