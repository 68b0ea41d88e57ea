#!/usr/bin/env bash
# Set-up + the main job: builds the agent and runs it. With no reachable cloud configured
# (CORVANE_API_URL unset) it runs the local demo: Docker Engine, registry, the cloud double
# and the agent, deploys a sample program and prints where to look.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/corvane-agent/ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build corvane-agent
if [ -n "${CORVANE_API_URL:-}" ] || [ -f config/default.yml ] && [ "${CORVANE_DEMO:-}" != 1 ]; then
  exec build/corvane-agent start
fi
exec scripts/demo.sh
