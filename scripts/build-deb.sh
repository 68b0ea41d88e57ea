#!/usr/bin/env bash
# Builds the Debian package of the agent from an already built Release binary.
#
#   scripts/build-deb.sh <binary> <arch: amd64|arm64> [out dir (dist)] [package version]
#
# Prints the path of the .deb it wrote. Runtime library dependencies are worked out by
# dpkg-shlibdeps from the binary itself (for arm64, from the arm64 multiarch libraries).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BIN=$(readlink -f "$1")
ARCH=$2
OUT=$(mkdir -p "${3:-dist}" && readlink -f "${3:-dist}")
VERSION=${4:-$(scripts/version.sh)}
case "$ARCH" in
  amd64) TRIPLET=x86_64-linux-gnu ;;
  arm64) TRIPLET=aarch64-linux-gnu ;;
  *) echo "unknown architecture: $ARCH" >&2; exit 2 ;;
esac

STAGE=$(mktemp -d /tmp/corvane-deb.XXXXXX)
trap 'rm -rf "$STAGE"' EXIT
ROOT=$STAGE/root
install -D -m 0755 "$BIN" "$ROOT/usr/bin/corvane-agent"
install -D -m 0644 packaging/corvane-agent.service "$ROOT/lib/systemd/system/corvane-agent.service"
install -D -m 0644 packaging/default.yml "$ROOT/usr/share/corvane-agent/default.yml"
install -D -m 0644 README.md "$ROOT/usr/share/doc/corvane-agent/README.md"
install -d -m 0755 "$ROOT/DEBIAN"
install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$ROOT/DEBIAN/"

# dpkg-shlibdeps wants a source tree: a minimal debian/control is enough.
mkdir -p "$STAGE/src/debian"
printf 'Source: corvane-agent\n\nPackage: corvane-agent\nArchitecture: any\n' >"$STAGE/src/debian/control"
if ! SHLIBS=$(cd "$STAGE/src" && DEB_HOST_ARCH=$ARCH DEB_HOST_MULTIARCH=$TRIPLET \
  dpkg-shlibdeps -O -l"/usr/lib/$TRIPLET" -l"/lib/$TRIPLET" "$ROOT/usr/bin/corvane-agent" 2>"$STAGE/shlibdeps.err"); then
  cat "$STAGE/shlibdeps.err" >&2
  exit 1
fi
DEPENDS=$(sed -n 's/^shlibs:Depends=//p' <<<"$SHLIBS")
[ -n "$DEPENDS" ] || { echo "dpkg-shlibdeps found no dependencies for $BIN" >&2; exit 1; }
# The ZIP reader is loaded at run time (dlopen of libarchive.so.13), so shlibdeps cannot see it.
DEPENDS="$DEPENDS, libarchive13 (>= 3.6)"

SIZE=$(du -k -s "$ROOT" --exclude=DEBIAN | cut -f1)
cat >"$ROOT/DEBIAN/control" <<CONTROL
Package: corvane-agent
Version: $VERSION
Architecture: $ARCH
Maintainer: Corvane Agent developers <agent@corvane.invalid>
Installed-Size: $SIZE
Depends: $DEPENDS
Recommends: docker.io | docker-ce, iproute2, wireguard-tools, sudo
Section: admin
Priority: optional
Description: Corvane Agent: remote management of an edge device
 One long-lived service that ties the device to the Corvane cloud: it deploys
 programs as Docker containers, reports their state, ships their logs, keeps a
 WireGuard link configured and serves a small local page on port 80.
CONTROL

DEB="$OUT/corvane-agent_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz --build "$ROOT" "$DEB" >/dev/null
echo "$DEB"
