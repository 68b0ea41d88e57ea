#!/usr/bin/env bash
# Installs, upgrades, removes and purges the agent's Debian package with dpkg inside a
# throwaway Debian root (debootstrap + chroot), and checks what each step leaves behind.
#
#   tests/package/test_package.sh <agent binary> [architecture]
#
# The architecture defaults to this machine's. A foreign one (arm64 on x86-64) runs its Debian
# root under qemu user-mode emulation, registered with the kernel's binfmt_misc
# (scripts/enable-arm64-binfmt.sh).
# The Debian root is made once (per package list) and kept as a tarball under
# /var/cache/corvane-agent.
# Needs root and debootstrap (network access to the Debian mirror the first time).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
BIN=$1
ARCH=${2:-$(dpkg --print-architecture)}
CACHE=/var/cache/corvane-agent/rootfs
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The agent's runtime libraries and what the maintainer scripts use.
INCLUDE=init-system-helpers,libarchive13,libboost-url1.81.0,libc-ares2,libfmt9,libnghttp2-14,libssl3,libyaml-cpp0.7
# One kept root per list of packages, so a root made before a library joined is not used.
TARBALL=$CACHE/bookworm-minbase-$ARCH-$(printf %s "$INCLUDE" | sha256sum | cut -c1-12).tar

WORK=$(mktemp -d /tmp/corvane-pkgtest.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fails=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; fails=$((fails + 1)); fi
}

if [ ! -s "$TARBALL" ]; then
  echo "== making the Debian root (debootstrap, once)"
  mkdir -p "$CACHE"
  debootstrap --arch="$ARCH" --variant=minbase --include="$INCLUDE" bookworm "$WORK/make" "$MIRROR" \
    >"$WORK/debootstrap.log" 2>&1 ||
    { tail -20 "$WORK/debootstrap.log"; exit 1; }
  tar -C "$WORK/make" -cf "$TARBALL.tmp" . && mv "$TARBALL.tmp" "$TARBALL"
  rm -rf "$WORK/make"
fi

echo "== packages"
STRIPPED=$WORK/corvane-agent
case $ARCH in
  arm64) OBJCOPY=aarch64-linux-gnu-objcopy ;;
  *) OBJCOPY=objcopy ;;
esac
"$OBJCOPY" --strip-all "$BIN" "$STRIPPED"
DEB1=$(scripts/build-deb.sh "$STRIPPED" "$ARCH" "$WORK/dist")
DEB2=$(scripts/build-deb.sh "$STRIPPED" "$ARCH" "$WORK/dist" "$(dpkg-deb -f "$DEB1" Version)+1")
ROOT=$WORK/root
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$TARBALL"
cp "$DEB1" "$ROOT/tmp/one.deb"
cp "$DEB2" "$ROOT/tmp/two.deb"
# Package names in a control field ("a (>= 1), b | c" -> a b c).
names_in() { dpkg-deb -f "$1" "$2" | tr ',|' '\n\n' | sed 's/^ *//; s/[ (].*//' | grep -v '^$' || true; }
check "it recommends wireguard-tools (wg-quick)" grep -qx wireguard-tools <(names_in "$DEB1" Recommends)
check "it neither needs nor recommends wireguard-go (devices have the kernel module)" \
  test -z "$({ names_in "$DEB1" Depends; names_in "$DEB1" Recommends; } | grep -x wireguard-go)"
in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
mode_of() { stat -c %a "$ROOT$1"; }
CONFIG=/etc/corvane-agent/config/default.yml
WANTS=/etc/systemd/system/multi-user.target.wants/corvane-agent.service

echo "== install"
in_root dpkg -i /tmp/one.deb >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; exit 1; }
check "the binary runs and prints its version" test "$(in_root /usr/bin/corvane-agent version)" = "$(scripts/version.sh)"
check "the identity file is created, mode 0600" test "$(mode_of $CONFIG)" = 600
check "its folder is root's only" test "$(mode_of /etc/corvane-agent/config)" = 700
check "the programs folder exists" test -d "$ROOT/opt/corvane/programs"
check "the unit restarts always" grep -qx "Restart=always" "$ROOT/lib/systemd/system/corvane-agent.service"
check "the unit works in the folder holding config/" \
  grep -qx "WorkingDirectory=/etc/corvane-agent" "$ROOT/lib/systemd/system/corvane-agent.service"
check "the unit waits for the agent's readiness" grep -qx "Type=notify" "$ROOT/lib/systemd/system/corvane-agent.service"
check "the unit restarts an agent that stops its watchdog pings" \
  grep -qx "WatchdogSec=30" "$ROOT/lib/systemd/system/corvane-agent.service"
check "the service is enabled" test -L "$ROOT$WANTS"

echo "== upgrade"
printf 'agent_id: "device-7"\nagent_secret: "s3cret"\n' >"$ROOT$CONFIG"
chmod 0640 "$ROOT$CONFIG"
in_root dpkg -i /tmp/two.deb >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; exit 1; }
check "the new version is installed" test "$(in_root dpkg-query -W -f='${Version}' corvane-agent)" = "$(dpkg-deb -f "$DEB2" Version)"
check "the identity file is kept as the operator left it" \
  test "$(cat "$ROOT$CONFIG")" = "$(printf 'agent_id: "device-7"\nagent_secret: "s3cret"')"
check "and so is its mode" test "$(mode_of $CONFIG)" = 640
check "the service stays enabled" test -L "$ROOT$WANTS"

echo "== remove"
in_root dpkg -r corvane-agent >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; exit 1; }
check "the binary is gone" test ! -e "$ROOT/usr/bin/corvane-agent"
check "the identity file stays until purge" test -f "$ROOT$CONFIG"

echo "== purge"
mkdir -p "$ROOT/opt/corvane/programs/p1" && echo data >"$ROOT/opt/corvane/programs/p1/main.py"
in_root dpkg -P corvane-agent >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; exit 1; }
check "the identity (with its secret) is gone" test ! -e "$ROOT/etc/corvane-agent"
check "no enablement link is left" test ! -e "$ROOT$WANTS"
check "deployed programs are left to the operator" test -f "$ROOT/opt/corvane/programs/p1/main.py"
check "dpkg knows nothing of it" sh -c "! chroot '$ROOT' dpkg-query -W corvane-agent >/dev/null 2>&1"

echo "== fresh install over a kept identity"
in_root dpkg -i /tmp/one.deb >/dev/null 2>&1
printf 'agent_id: "kept"\n' >"$ROOT$CONFIG"
in_root dpkg -r corvane-agent >/dev/null 2>&1
in_root dpkg -i /tmp/one.deb >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; exit 1; }
check "a reinstall never overwrites the identity file" test "$(cat "$ROOT$CONFIG")" = 'agent_id: "kept"'

[ "$fails" = 0 ] && echo "package: all checks passed" || { echo "package: $fails check(s) failed"; exit 1; }
