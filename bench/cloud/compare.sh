#!/usr/bin/env bash
# The runtime figures (bench/cloud/runtime_figures.py) of this checkout's agent side by side
# with the agent built at the merge base with main, in one run. Prints figures only.
#
#   bench/cloud/compare.sh            # BASE (default: git merge-base HEAD main)
#
# Both binaries are RelWithDebInfo builds: this checkout's in build/, the base's in
# build-base/ (its sources exported there). Runs in a private network namespace (loopback
# only), so the local page on port 80 and the cloud double belong to this run alone.
# Needs root and the test world (tests/world/setup.sh).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
REPO=$(pwd)
BASE=${BASE:-$(git merge-base HEAD main)}
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/corvane-agent/ccache}" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime

echo "== build (this checkout)"
CCACHE_BASEDIR="$REPO" cmake -S "$REPO" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CCACHE_BASEDIR="$REPO" ninja -C build corvane-agent

echo "== build (base $BASE)"
SRC="$REPO/build-base/src"
if [ "$(cat "$REPO/build-base/commit" 2>/dev/null)" != "$BASE" ]; then
  rm -rf "$SRC"
  mkdir -p "$SRC"
  git archive "$BASE" | tar -x -C "$SRC"
  echo "$BASE" >"$REPO/build-base/commit"
fi
CCACHE_BASEDIR="$SRC" cmake -S "$SRC" -B "$REPO/build-base/out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_TESTS=OFF >/dev/null
CCACHE_BASEDIR="$SRC" ninja -C "$REPO/build-base/out" corvane-agent

echo "== test world"
tests/world/setup.sh >/dev/null
/usr/bin/python3 -c "import sys; sys.path.insert(0, 'tests/world'); import world; world.ensure_test_image()"

echo "== figures"
unshare --net sh -c "ip link set lo up && /usr/bin/python3 '$REPO/bench/cloud/runtime_figures.py' \
  base='$REPO/build-base/out/corvane-agent' new='$REPO/build/corvane-agent'"
