#!/usr/bin/env bash
# Runs ./test.sh as a fresh machine with N cores would, beside whatever else this machine does:
#
#   scripts/cold-run.sh [--cpus N] [--commit REV] [--keep] [PHASE...]
#
# - a clean clone of REV (default: HEAD of the checkout this script is in), nothing built;
# - an empty compiler cache of its own (CCACHE_DIR inside the run's folder);
# - every process of the run in a cpuset cgroup of N CPUs (the last N this process may use;
#   COLD_RUN_CPU_LIST=2,3 picks them) and under taskset, so `nproc` says N; the containers of
#   the run's engine go into the same cpuset (--cgroup-parent);
# - its own network namespace (loopback only: 127.0.0.1:5000 and every test port are free),
#   mount namespace and PID namespace. Inside, /run is an empty tmpfs and /tmp and
#   /var/lib/docker are folders of the run, so the Docker Engine the run starts has its own
#   socket (/var/run/docker.sock inside), data root, exec root and containerd, and the test
#   world's registry, locks and logs are its own. The machine's engine, registry, /tmp and
#   network are never reached.
#
# It prints ./test.sh's output (its phase table and closing line at the end) and the wall time,
# and exits with ./test.sh's status. PHASE... is passed to ./test.sh (none: every phase).
# The run's folder (/var/tmp/cold.XXXXXX, COLD_RUN_DIR_BASE for another parent) is removed at
# the end except for its results, copied to $COLD_RUN_RESULTS (default
# /var/tmp/corvane-cold-results/<date>-<commit>); --keep keeps all of it.
# The deps phase installs nothing on a machine that has every package: the namespace has no
# network. What a fresh machine's first run downloads besides (the browser tests' npm packages,
# the package tests' Debian roots) is fetched before the namespace is entered.
# Needs root, unshare, taskset and Debian's dockerd. COLD_RUN_TIMEOUT (seconds, default 10800)
# bounds ./test.sh.
set -euo pipefail

if [ "${1:-}" = --inner ]; then
  # ---- inside the namespaces (PID 2 under the reaper; see below) ----
  shift
  W=$COLD_WORK
  ip link set lo up
  # /run: empty, so neither the machine's docker.sock, exec root and containerd socket nor its
  # other daemons' files are seen; what programs expect in it is made again.
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p /run/lock /run/user /run/docker
  chmod 1777 /run/lock
  ln -s /dev/shm /run/shm
  mkdir -p "$W/tmp" "$W/docker"
  chmod 1777 "$W/tmp"
  mount --bind "$W/tmp" /tmp
  mount --bind "$W/docker" /var/lib/docker
  [ -d /var/lib/containerd ] && mkdir -p "$W/containerd" && mount --bind "$W/containerd" /var/lib/containerd
  echo '{}' >"$W/daemon.json"
  cgroup_parent=()
  [ -n "${COLD_CGROUP:-}" ] && cgroup_parent=(--cgroup-parent="/$COLD_CGROUP")
  setsid dockerd --config-file "$W/daemon.json" -H unix:///var/run/docker.sock \
    --data-root "$W/docker" --exec-root /run/docker --pidfile /run/docker.pid \
    --iptables=false --ip6tables=false --bridge=none "${cgroup_parent[@]}" \
    --add-runtime="corvane-runc=$W/src/tests/world/oci-runtime-wrapper" --default-runtime=corvane-runc \
    >"$W/dockerd.log" 2>&1 </dev/null &
  for _ in $(seq 240); do
    curl -fsS --max-time 3 --unix-socket /var/run/docker.sock http://localhost/_ping >/dev/null 2>&1 && break
    sleep 0.5
  done
  curl -fsS --max-time 3 --unix-socket /var/run/docker.sock http://localhost/_ping >/dev/null 2>&1 ||
    { echo "cold-run: the run's dockerd did not answer; its log:" >&2; tail -n 30 "$W/dockerd.log" >&2; exit 1; }
  export DOCKER_HOST=unix:///var/run/docker.sock CCACHE_DIR="$W/ccache" CI=true
  echo "cold-run: nproc $(nproc); CPUs $(taskset -pc $$ | sed 's/.*: //'); engine $(docker version -f '{{.Server.Version}}') in its own namespaces"
  cd "$W/src"
  rc=0
  timeout -k 30 "${COLD_RUN_TIMEOUT:-10800}" ./test.sh "$@" || rc=$?
  cp -r build-results "$W/results" 2>/dev/null || true
  # A clean stop of the engine, so no container's mounts or processes outlive the run; the
  # reaper's exit then ends whatever else is left in the PID namespace.
  for c in $(docker ps -aq 2>/dev/null); do docker rm -f "$c" >/dev/null 2>&1 || true; done
  if [ -s /run/docker.pid ]; then
    kill "$(cat /run/docker.pid)" 2>/dev/null || true
    for _ in $(seq 120); do [ -e /proc/"$(cat /run/docker.pid 2>/dev/null || echo 0)" ] || break; sleep 0.5; done
  fi
  exit $rc
fi

# The outer part is one function, read whole before it runs: bash reads a script as it goes,
# and this one may be edited in its checkout while a run takes an hour.
main() {
cpus=2 commit=HEAD keep=0 phases=()
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --cpus=*) cpus=${1#*=}; shift ;;
    --commit) commit=$2; shift 2 ;;
    --commit=*) commit=${1#*=}; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "cold-run: unknown option $1" >&2; exit 2 ;;
    *) phases+=("$1"); shift ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "cold-run: needs root (namespaces, cgroups, an engine of its own)" >&2; exit 2; }
for t in unshare taskset dockerd git /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "cold-run: $t is missing" >&2; exit 2; }
done
case $cpus in ''|*[!0-9]*|0) echo "cold-run: --cpus takes a number of CPUs" >&2; exit 2 ;; esac

src=$(git -C "$(dirname "$(readlink -f "$0")")" rev-parse --show-toplevel)
rev=$(git -C "$src" rev-parse --verify "$commit^{commit}")
short=${rev:0:12}

# The CPUs: the last N of those this process may use, unless given.
if [ -n "${COLD_RUN_CPU_LIST:-}" ]; then
  cpu_list=$COLD_RUN_CPU_LIST
else
  allowed=$(/usr/bin/python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
  read -r -a all <<<"$allowed"
  [ "${#all[@]}" -ge "$cpus" ] || { echo "cold-run: only ${#all[@]} CPUs here" >&2; exit 2; }
  cpu_list=$(IFS=,; echo "${all[*]: -$cpus}")
fi

start=$SECONDS
W=$(mktemp -d "${COLD_RUN_DIR_BASE:-/var/tmp}/cold.XXXXXX")  # short: socket paths live under it
results=${COLD_RUN_RESULTS:-/var/tmp/corvane-cold-results/$(date -u +%Y%m%dT%H%M%SZ)-$short}
cg_dir=
cg_name=corvane-cold-$$
cleanup() {
  set +e
  if [ -d "$W/results" ]; then mkdir -p "$results" && cp -r "$W/results/." "$results/" && cp "$W/dockerd.log" "$results/" 2>/dev/null; fi
  if [ -n "$cg_dir" ] && [ -d "$cg_dir" ]; then
    echo $$ >"$(dirname "$cg_dir")/cgroup.procs" 2>/dev/null
  fi
  # The cpuset, and what the engine made under the same name in every other hierarchy
  # (--cgroup-parent): a folder left in the cpu one keeps the real-time budget that the test
  # world's runtime wrapper gave it, which the next run's containers would then lack.
  if [ -n "$cg_dir" ]; then
    for d in /sys/fs/cgroup/*/"$cg_name" /sys/fs/cgroup/"$cg_name"; do
      [ -d "$d" ] || continue
      find "$d" -depth -mindepth 1 -type d -exec rmdir {} + 2>/dev/null
      rmdir "$d" 2>/dev/null || echo "cold-run: $d left behind (busy)" >&2
    done
  fi
  if [ "$keep" = 1 ]; then echo "cold-run: kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
# What an earlier run killed before its clean-up left: its folders keep their real-time budget.
for d in /sys/fs/cgroup/*/corvane-cold-* /sys/fs/cgroup/corvane-cold-*; do
  [ -d "$d" ] || continue
  pid=${d##*-}
  kill -0 "$pid" 2>/dev/null && continue
  find "$d" -depth -mindepth 1 -type d -exec rmdir {} + 2>/dev/null
  rmdir "$d" 2>/dev/null || true
done

echo "cold-run: commit $short, $cpus CPUs ($cpu_list), folder $W"
git clone --quiet --no-local --no-checkout "$src" "$W/src"
git -C "$W/src" checkout --quiet --detach "$rev"
# What a fresh machine's first run fetches from the npm registry: this namespace has no network.
if [ -f "$W/src/tests/browser/package-lock.json" ]; then
  (cd "$W/src/tests/browser" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error >/dev/null) ||
    echo "cold-run: npm ci failed; the browser test will fail" >&2
fi

# The Debian roots of the package tests (tests/package/test_package.sh makes each once per
# machine from the Debian mirror and keeps it under /var/cache/corvane-agent/rootfs): made
# here, outside the namespace, when missing, with that script's parameters.
prime_root() {
  local arch=$1 cache=/var/cache/corvane-agent/rootfs include tmp
  local tarball=$cache/bookworm-minbase-$arch.tar
  [ -s "$tarball" ] && return 0
  include=$(sed -n 's/^INCLUDE=//p' "$W/src/tests/package/test_package.sh")
  [ -n "$include" ] || return 1
  tmp=$(mktemp -d "$W/root-$arch.XXXXXX")
  mkdir -p "$cache"
  echo "cold-run: making the $arch Debian root for the package tests (debootstrap, once per machine)"
  debootstrap --arch="$arch" --variant=minbase --include="$include" bookworm "$tmp" \
    "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$W/debootstrap-$arch.log" 2>&1 &&
    tar -C "$tmp" -cf "$tarball.cold.$$" . && mv "$tarball.cold.$$" "$tarball" ||
    { rm -f "$tarball.cold.$$"; echo "cold-run: no $arch Debian root (log: $W/debootstrap-$arch.log)" >&2; }
  rm -rf "$tmp"
}
if [ -f "$W/src/tests/package/test_package.sh" ] && command -v debootstrap >/dev/null; then
  prime_root "$(dpkg --print-architecture)"
  "$W/src/scripts/enable-arm64-binfmt.sh" 2>/dev/null && prime_root arm64
fi

# A cpuset cgroup (v1, or v2 with the cpuset controller) holding the run and its containers.
if [ -d /sys/fs/cgroup/cpuset ] && [ -w /sys/fs/cgroup/cpuset ]; then
  cg_dir=/sys/fs/cgroup/cpuset/$cg_name
elif grep -qw cpuset /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  grep -qw cpuset /sys/fs/cgroup/cgroup.subtree_control || echo +cpuset >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  cg_dir=/sys/fs/cgroup/$cg_name
fi
if [ -n "$cg_dir" ] && mkdir "$cg_dir" 2>/dev/null &&
   echo "$cpu_list" >"$cg_dir/cpuset.cpus" &&
   { [ -s "$cg_dir/cpuset.mems" ] || cat "$(dirname "$cg_dir")/cpuset.effective_mems" >"$cg_dir/cpuset.mems" 2>/dev/null ||
     cat "$(dirname "$cg_dir")/cpuset.mems" >"$cg_dir/cpuset.mems"; } &&
   echo $$ >"$cg_dir/cgroup.procs"; then
  export COLD_CGROUP=$cg_name
else
  echo "cold-run: no cpuset cgroup here; taskset only (the engine's containers are not pinned)" >&2
  [ -n "$cg_dir" ] && rmdir "$cg_dir" 2>/dev/null
  cg_dir=
fi

export COLD_WORK=$W
rc=0
# PID 1 of the namespace: a reaper that runs the inner part and reaps every orphan (the test
# world's daemons are started with setsid), so no zombie looks alive to a test.
taskset -c "$cpu_list" unshare --net --mount --pid --fork --mount-proc --propagation private \
  /usr/bin/python3 -c '
import os, signal, sys
child = os.fork()
if child == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, lambda n, f: os.kill(child, n))
rc = 1
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    if pid == child:
        rc = os.waitstatus_to_exitcode(status)
        break
sys.exit(rc if rc >= 0 else 128 - rc)
' "$0" --inner "${phases[@]}" || rc=$?

wall=$((SECONDS - start))
echo "cold-run: $cpus-core cold run of $short: $((wall / 60)) min $((wall % 60)) s (wall, clone to end), exit $rc; results in $results"
exit $rc
}
main "$@"
