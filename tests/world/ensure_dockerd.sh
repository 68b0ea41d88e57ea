#!/bin/sh
# Makes sure a Docker Engine answers on DOCKER_HOST (unix://PATH) or
# /var/run/docker.sock. When none does, starts dockerd in the background with the
# test world's OCI runtime wrapper as its default runtime, waits (bounded) for the
# socket, and checks that a privileged container with host networking starts.
# Idempotent; safe to run from several processes at once.
#
#   ensure_dockerd.sh [--check]   --check: run the container check even when the
#                                 engine was already up
# Environment: DOCKERD_WAIT (seconds, default 60), DOCKERD_LOG (default
# /tmp/corvane-world-dockerd.log).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
WRAPPER="$HERE/oci-runtime-wrapper"
WAIT=${DOCKERD_WAIT:-60}
LOG=${DOCKERD_LOG:-/tmp/corvane-world-dockerd.log}
LOCK=/tmp/corvane-world-dockerd.lock
CHECK_IMAGE=corvane-world-check:latest

case "${DOCKER_HOST:-}" in
  "") SOCK=/var/run/docker.sock ;;
  unix://*) SOCK=${DOCKER_HOST#unix://} ;;
  *) echo "ensure_dockerd: DOCKER_HOST must be unix://PATH (got '$DOCKER_HOST')" >&2; exit 2 ;;
esac

ping_engine() {
  [ -S "$SOCK" ] && curl -fsS --max-time 3 --unix-socket "$SOCK" http://localhost/_ping >/dev/null 2>&1
}

check_containers() {
  export DOCKER_HOST="unix://$SOCK"
  if ! timeout -k 5 60 docker image inspect "$CHECK_IMAGE" >/dev/null 2>&1; then
    tmp=$(mktemp -d)
    mkdir -p "$tmp/bin"
    cp /bin/busybox "$tmp/bin/busybox"
    ln -s busybox "$tmp/bin/sh"
    ln -s busybox "$tmp/bin/true"
    tar -C "$tmp" -cf "$tmp.tar" bin
    timeout 60 docker import "$tmp.tar" "$CHECK_IMAGE" >/dev/null
    rm -rf "$tmp" "$tmp.tar"
  fi
  if ! out=$(timeout 60 docker run --rm --privileged --network host "$CHECK_IMAGE" /bin/sh -c 'echo world-ok' 2>&1) \
     || [ "$out" != world-ok ]; then
    echo "ensure_dockerd: a privileged container with host networking does not start:" >&2
    echo "$out" >&2
    echo "ensure_dockerd: dockerd log: $LOG" >&2
    exit 1
  fi
}

force_check=no
[ "${1:-}" = --check ] && force_check=yes

if ping_engine; then
  [ $force_check = yes ] && check_containers
  exit 0
fi

exec 9>"$LOCK"
if ! flock -w "$((WAIT + 30))" 9; then
  echo "ensure_dockerd: could not take $LOCK" >&2
  exit 1
fi
# Someone else may have started it while we waited for the lock.
if ping_engine; then
  [ $force_check = yes ] && check_containers
  exit 0
fi

# A daemon that runs but is slow to answer (a loaded machine) is waited for, never
# replaced: removing its socket would cut off every test using it. Only the daemon of this
# socket counts (its pid file), not another one on the machine (a test's private engine, a
# cold run's engine in its own namespaces).
daemon_runs() {
  pid=$(cat /var/run/docker.pid 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
    grep -qx dockerd "/proc/$pid/comm" 2>/dev/null
}
if { [ "$SOCK" = /var/run/docker.sock ] && daemon_runs; } ||
   { [ "$SOCK" != /var/run/docker.sock ] && pgrep -x dockerd >/dev/null 2>&1; }; then
  i=0
  while ! ping_engine; do
    i=$((i + 1))
    if [ "$i" -gt "$((WAIT * 4))" ]; then
      echo "ensure_dockerd: dockerd runs but does not answer on $SOCK within ${WAIT}s (log: $LOG)" >&2
      exit 1
    fi
    sleep 0.25
  done
  [ $force_check = yes ] && check_containers
  exit 0
fi

command -v dockerd >/dev/null 2>&1 || { echo "ensure_dockerd: dockerd not installed (apt-get install docker.io)" >&2; exit 1; }
[ -x "$WRAPPER" ] || { echo "ensure_dockerd: $WRAPPER is not executable" >&2; exit 1; }
# The daemon outlives the checkout that started it (a clone removed after its run): it runs
# a copy of the wrapper kept outside any checkout.
RUNTIME_DIR=${CORVANE_WORLD_RUNTIME_DIR:-/var/lib/corvane-world}
mkdir -p "$RUNTIME_DIR"
install -m 755 "$WRAPPER" "$RUNTIME_DIR/.oci-runtime-wrapper.$$"
mv -f "$RUNTIME_DIR/.oci-runtime-wrapper.$$" "$RUNTIME_DIR/oci-runtime-wrapper"
WRAPPER="$RUNTIME_DIR/oci-runtime-wrapper"

# A stale socket file from a dead daemon makes dockerd refuse to start.
[ -S "$SOCK" ] && rm -f "$SOCK"
mkdir -p "$(dirname "$SOCK")"

echo "ensure_dockerd: starting dockerd (log: $LOG)" >&2
# setsid + nohup: the daemon outlives the test process that started it, and does
# not keep the caller's lock descriptor open.
setsid nohup dockerd \
  -H "unix://$SOCK" \
  --iptables=false --bridge=none \
  --add-runtime="corvane-runc=$WRAPPER" --default-runtime=corvane-runc \
  >>"$LOG" 2>&1 9>&- </dev/null &

i=0
while ! ping_engine; do
  i=$((i + 1))
  if [ "$i" -gt "$((WAIT * 4))" ]; then
    echo "ensure_dockerd: dockerd did not answer on $SOCK within ${WAIT}s; last log lines:" >&2
    tail -n 20 "$LOG" >&2 || true
    exit 1
  fi
  sleep 0.25
done

check_containers
echo "ensure_dockerd: dockerd ready on $SOCK" >&2
