#!/bin/sh
# Runs the browser tests of the local page:  tests/browser/run.sh PATH/TO/web_test_server
# Installs the npm project from its lock file when node_modules is missing.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER=${1:-${WEB_TEST_SERVER:-}}
[ -n "$SERVER" ] || { echo "usage: $0 PATH/TO/web_test_server" >&2; exit 2; }
case "$SERVER" in /*) ;; *) SERVER="$(pwd)/$SERVER" ;; esac
cd "$HERE"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --prefer-offline
fi
export WEB_TEST_SERVER="$SERVER"
exec node --test --test-concurrency=1 page.test.mjs
