#!/usr/bin/env bash
# The agent on a booted arm64 device: boots a Debian 12 arm64 image (Debian's packages only:
# systemd, docker.io, wireguard-tools, iproute2, sudo, linux-image-arm64) under
# qemu-system-aarch64 (-M virt, software emulation, kernel and initrd given directly), installs
# the arm64 package with `apt install ./corvane-agent_<version>_arm64.deb` as an operator would,
# and checks the agent under the real systemd: READY and the journal, online and a command
# acknowledged, a deployment from a registry with a password (the arm64 engine runs it, its log
# reaches the cloud, the page on port 80 lists it), a kernel WireGuard tunnel with a handshake,
# the watchdog restarting a stopped agent, and a reboot. The guest's only link is a tap device
# in a network namespace made here, holding the cloud double, the registry and the WireGuard
# peer; nothing else is reached. Prints "ok - ..." / "FAIL - ..." and the phase times.
#
#   scripts/check-arm64-system.sh [--short] [--break WHAT]... [--keep]
#     --short       boot, READY, online, one command and the watchdog fed (for ./test.sh)
#     --break WHAT  breaks the run on purpose, to show the check catches it (it must fail):
#                   no-ready (the agent's READY never reaches systemd), no-watchdog (its
#                   watchdog pings never do), no-wireguard-module (the kernel module removed)
#     --keep        keeps the work folder (console log, qemu, registry, double) even on success
#   SYSTEM_CPUS (default 4, at most 4), SYSTEM_MEMORY (MiB, default 2048); ARM64_JOBS as in
#   scripts/check-arm64.sh.
#
# Needs root, scripts/install-deps.sh and scripts/install-cross-deps.sh. The image is made once
# (tests/system/build_image.sh, several minutes) and kept under /var/cache/corvane-agent.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
SHORT=() BREAKS=() KEEP=0
while [ $# -gt 0 ]; do
  case $1 in
    --short) SHORT=(--short) ;;
    --break) BREAKS+=(--break "$2"); shift ;;
    --keep) KEEP=1 ;;
    *) echo "usage: $0 [--short] [--break no-ready|no-watchdog|no-wireguard-module]... [--keep]" >&2; exit 2 ;;
  esac
  shift
done
CPUS=${SYSTEM_CPUS:-4}
[ "$CPUS" -le 4 ] || CPUS=4
BUILD=${ARM64_BUILD_DIR:-build-arm64}
t0=$(date +%s)
phase() { echo "-- $1: $(($(date +%s) - $2)) s"; }

echo "== the arm64 package"
t=$(date +%s)
# (cmake warns that a configured folder's tool chain file goes unused: only its errors show.)
errors=$(mktemp)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQUILLON_E2E=OFF >/dev/null 2>"$errors" || { cat "$errors"; rm -f "$errors"; exit 1; }
rm -f "$errors"
ninja -C "$BUILD" ${ARM64_JOBS:+-j "$ARM64_JOBS"} corvane-agent >/dev/null
DEB=$(scripts/build-deb.sh "$BUILD/corvane-agent" arm64 dist)
echo "   $DEB"
phase "package" "$t"

echo "== the device image"
t=$(date +%s)
scripts/enable-arm64-binfmt.sh || { echo "FAIL - this kernel does not let qemu run arm64 programs (binfmt_misc)"; exit 1; }
IMAGE=$(tests/system/build_image.sh)
echo "   $IMAGE"
phase "image" "$t"

WORK=$(mktemp -d /tmp/corvane-device-check.XXXXXX)
status=0
if [ ${#BREAKS[@]} -gt 0 ]; then
  aarch64-linux-gnu-gcc -shared -fPIC -O2 -o "$WORK/drop_notify.so" tests/system/drop_notify.c -ldl
fi
# A network namespace (only its loopback and the guest's tap) and a mount namespace with a
# private /run (wireguard-go's socket): nothing of the run reaches the machine's own network.
unshare --net --mount --propagation private sh -c 'mount -t tmpfs -o mode=755 none /run && exec "$@"' sh \
  /usr/bin/python3 tests/system/device_check.py --image "$IMAGE" --deb "$DEB" --busybox "$IMAGE/busybox" \
  --drop-notify-lib "$WORK/drop_notify.so" --work "$WORK/run" --version "$(scripts/version.sh)" \
  --cpus "$CPUS" --memory "${SYSTEM_MEMORY:-2048}" ${SHORT[@]+"${SHORT[@]}"} ${BREAKS[@]+"${BREAKS[@]}"} || status=1
if [ "$status" = 0 ] && [ "$KEEP" = 0 ]; then
  rm -rf "$WORK"
else
  echo "-- work folder kept: $WORK (console.log, qemu.log, registry/, cloud/)"
fi
phase "whole device check" "$t0"
exit $status
