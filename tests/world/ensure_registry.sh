#!/bin/sh
# Makes sure a Docker registry (Debian docker-registry) with htpasswd (bcrypt)
# authentication answers on 127.0.0.1:5000, with the credentials of registry.env.
# Its configuration, password file, storage and log live under
# /tmp/corvane-world-registry. Idempotent; safe to run from several processes at once.
# Environment: REGISTRY_WAIT (seconds, default 30).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/registry.env"
WAIT=${REGISTRY_WAIT:-30}
DIR=/tmp/corvane-world-registry
LOCK=/tmp/corvane-world-registry.lock
URL="http://$REGISTRY_ADDR/v2/"

# Status of GET /v2/ without credentials ("000" when nothing answers).
probe() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 3 "$URL" 2>/dev/null || true
}

ready_or_fail() {
  code=$(probe)
  case $code in
    401) return 0 ;;
    000) return 1 ;;
    *) echo "ensure_registry: $URL answers $code without credentials: another registry (without auth?) holds the port" >&2
       exit 1 ;;
  esac
}

ready_or_fail && exit 0

exec 9>"$LOCK"
flock -w "$((WAIT + 30))" 9 || { echo "ensure_registry: could not take $LOCK" >&2; exit 1; }
ready_or_fail && exit 0

# A registry of this network namespace that runs but is slow to answer (a loaded machine) is
# waited for, never started again. (A test in a namespace of its own gets one of its own.)
PIDFILE="$DIR/registry.$(readlink /proc/self/ns/net | tr -cd 0-9).pid"  # one per network namespace
pid=$(cat "$PIDFILE" 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -qx docker-registry "/proc/$pid/comm" 2>/dev/null &&
   [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ]; then
  i=0
  until ready_or_fail; do
    i=$((i + 1))
    if [ "$i" -gt "$((WAIT * 4))" ]; then
      echo "ensure_registry: docker-registry (pid $pid) runs but does not answer on $URL within ${WAIT}s" >&2
      exit 1
    fi
    sleep 0.25
  done
  exit 0
fi

command -v docker-registry >/dev/null 2>&1 || { echo "ensure_registry: docker-registry not installed" >&2; exit 1; }
command -v htpasswd >/dev/null 2>&1 || { echo "ensure_registry: htpasswd not installed (apache2-utils)" >&2; exit 1; }

mkdir -p "$DIR/data"
# Replaced whole, never truncated in place: the folder is shared with the registries of tests in
# namespaces of their own, and a registry reading a half-written file refuses logins.
(umask 077 && htpasswd -Bbn "$REGISTRY_USER" "$REGISTRY_PASSWORD" >"$DIR/htpasswd.$$" 2>/dev/null)
mv -f "$DIR/htpasswd.$$" "$DIR/htpasswd"
cat >"$DIR/config.yml.$$" <<CFG
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $DIR/data
  delete:
    enabled: true
http:
  addr: $REGISTRY_ADDR
auth:
  htpasswd:
    realm: corvane-world
    path: $DIR/htpasswd
CFG
mv -f "$DIR/config.yml.$$" "$DIR/config.yml"

echo "ensure_registry: starting docker-registry on $REGISTRY_ADDR (log: $DIR/registry.log)" >&2
setsid nohup docker-registry serve "$DIR/config.yml" >>"$DIR/registry.log" 2>&1 9>&- </dev/null &
echo $! >"$PIDFILE"

i=0
until ready_or_fail; do
  i=$((i + 1))
  if [ "$i" -gt "$((WAIT * 4))" ]; then
    echo "ensure_registry: no answer on $URL within ${WAIT}s; last log lines:" >&2
    tail -n 20 "$DIR/registry.log" >&2 || true
    exit 1
  fi
  sleep 0.25
done
echo "ensure_registry: registry ready on $REGISTRY_ADDR" >&2
