#!/usr/bin/env bash
# Throughput and tail latency of the local web server next to nginx serving the same
# files, on loopback. Prints figures only; nothing passes or fails.
#
#   bench/web/run.sh [PATH/TO/web_test_server]
#
# Environment: DURATION (seconds per run, default 10), CONNECTIONS (default 64),
# H2_CLIENTS (default 16), H2_STREAMS (streams per client, default 10).
# Needs wrk, h2load (nghttp2-client) and nginx. The load generators share the machine
# with the servers, so the absolute numbers say more about this machine than about
# either server; the ratio is the figure to watch.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SERVER=${1:-}
if [ -z "$SERVER" ]; then
  for candidate in "$ROOT/build-web/web_test_server" "$ROOT/build/web_test_server"; do
    [ -x "$candidate" ] && SERVER=$candidate && break
  done
fi
[ -n "$SERVER" ] && [ -x "$SERVER" ] || { echo "usage: $0 PATH/TO/web_test_server (build target web_test_server)" >&2; exit 2; }
for tool in wrk h2load nginx python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install wrk nghttp2-client nginx)" >&2; exit 2; }
done

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
H2_CLIENTS=${H2_CLIENTS:-16}
H2_STREAMS=${H2_STREAMS:-10}
ASSET=/assets/index-3b9d8aa6.js
STATE_BODY='{"state":"offline"}'

TMP=$(mktemp -d /tmp/corvane-web-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$TMP/nginx.pid" ] && kill "$(cat "$TMP/nginx.pid")" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# ---- the agent's web server
mkdir -p "$TMP/agent/config"
printf 'agent_id: "bench"\nagent_secret: "bench"\ndevice_name: "Bench"\n' >"$TMP/agent/config/default.yml"
(cd "$TMP/agent" && LOG_FILTER_LEVEL=error exec "$SERVER" --port 0 --config config/default.yml --until killed) \
  >"$TMP/agent.out" 2>"$TMP/agent.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -q 'listening on' "$TMP/agent.out" 2>/dev/null && break; sleep 0.1; done
OURS=$(sed -n 's/^listening on //p' "$TMP/agent.out")
[ -n "$OURS" ] || { echo "web_test_server did not start:" >&2; cat "$TMP/agent.err" >&2; exit 1; }

# ---- nginx with the same files (HTTP/1.1 on one port, cleartext HTTP/2 on another)
NGINX_H1=$(free_port)
NGINX_H2=$(free_port)
mkdir -p "$TMP/nginx"
site() {
  cat <<CONF
    root $ROOT/web;
    location = /state { default_type ""; return 200 '$STATE_BODY'; }
    location / { try_files \$uri =404; }
CONF
}
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon on;
pid $TMP/nginx.pid;
error_log $TMP/nginx/error.log error;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  keepalive_requests 1000000;
  http2_max_concurrent_streams 100;
  server { listen 127.0.0.1:$NGINX_H1; $(site) }
  server { listen 127.0.0.1:$NGINX_H2 http2; $(site) }
}
CONF
nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx"
for _ in $(seq 50); do [ -f "$TMP/nginx.pid" ] && break; sleep 0.1; done

# Same bytes from both?
for path in /state "$ASSET"; do
  a=$(curl -sS --max-time 5 "http://127.0.0.1:$OURS$path" | sha256sum)
  b=$(curl -sS --max-time 5 "http://127.0.0.1:$NGINX_H1$path" | sha256sum)
  [ "$a" = "$b" ] || echo "warning: $path differs between the two servers" >&2
done

# ---- measurements: "requests/s p99-ms"
wrk_run() {  # URL
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency --timeout 10s "$1")
  python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
print(f"{rps:.0f} {float(m.group(1)) * scale:.2f}" + (" !errors" if errors else ""))
PY
}

h2load_run() {  # URL
  local log="$TMP/h2load.log" out
  rm -f "$log"
  out=$(h2load -c "$H2_CLIENTS" -m "$H2_STREAMS" -D "$DURATION" --warm-up-time=1 --log-file="$log" "$1")
  python3 - "$out" "$log" <<'PY'
import re, sys
out, log = sys.argv[1], sys.argv[2]
rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
lat = sorted(int(line.split()[2]) for line in open(log) if line.strip())  # microseconds
p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1000.0 if lat else float("nan")
failed = int(re.search(r"(\d+) failed", out).group(1))
print(f"{rps:.0f} {p99:.2f}" + (f" !{failed} failed" if failed else ""))
PY
}

printf 'Corvane web server vs nginx %s, loopback, %s s per run, %s cores\n' \
  "$(nginx -v 2>&1 | sed 's/.*nginx\///')" "$DURATION" "$(nproc)"
printf 'HTTP/1.1: wrk -t2 -c%s; HTTP/2: h2load -c%s -m%s\n\n' "$CONNECTIONS" "$H2_CLIENTS" "$H2_STREAMS"
printf '%-10s %-28s %12s %10s %12s %10s %10s\n' protocol path "ours req/s" "ours p99" "nginx req/s" "nginx p99" "req/s ratio"
for path in /state "$ASSET"; do
  for proto in HTTP/1.1 HTTP/2; do
    if [ "$proto" = HTTP/1.1 ]; then
      read -r o_rps o_p99 o_err <<<"$(wrk_run "http://127.0.0.1:$OURS$path")"
      read -r n_rps n_p99 n_err <<<"$(wrk_run "http://127.0.0.1:$NGINX_H1$path")"
    else
      read -r o_rps o_p99 o_err <<<"$(h2load_run "http://127.0.0.1:$OURS$path")"
      read -r n_rps n_p99 n_err <<<"$(h2load_run "http://127.0.0.1:$NGINX_H2$path")"
    fi
    ratio=$(python3 -c "print(f'{$o_rps / $n_rps:.2f}')")
    printf '%-10s %-28s %12s %8s ms %12s %8s ms %10s %s\n' "$proto" "$path" "$o_rps" "$o_p99" "$n_rps" "$n_p99" "$ratio" \
      "${o_err:-}${n_err:+ nginx:$n_err}"
  done
done
