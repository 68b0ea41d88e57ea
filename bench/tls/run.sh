#!/bin/sh
# The client's CPU for one authentication call with and without TLS session resumption,
# against the cloud double (see auth_bench.cpp). Prints figures.
#   bench/tls/run.sh [CALLS_PER_BLOCK [BLOCKS]]
# SYSTEM_ROOTS=1: trust the system's roots besides the double's CA, as on a device.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ninja -C "$BUILD" bench_tls_auth >/dev/null
WORK=$(mktemp -d)
trap 'kill "$CLOUD" 2>/dev/null; wait "$CLOUD" 2>/dev/null; rm -rf "$WORK"' EXIT
/usr/bin/python3 "$ROOT/tests/cloud/cloud_double.py" --port 0 --cert-dir "$WORK/certs" \
  --info-file "$WORK/info.json" --max-records 100 2>"$WORK/cloud.log" >/dev/null &
CLOUD=$!
i=0
while [ ! -s "$WORK/info.json" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
[ -s "$WORK/info.json" ] || { echo "the cloud double did not start"; cat "$WORK/cloud.log"; exit 1; }
PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$WORK/info.json")
ROOTS="$WORK/certs/ca.pem"
if [ "${SYSTEM_ROOTS:-0}" = 1 ]; then
  cat /etc/ssl/certs/ca-certificates.crt "$WORK/certs/ca.pem" >"$WORK/roots.pem"
  ROOTS="$WORK/roots.pem"
fi
${BENCH_PREFIX:-} env SSL_CERT_FILE="$ROOTS" "$BUILD/bench/tls/bench_tls_auth" "https://127.0.0.1:$PORT" "$@"
