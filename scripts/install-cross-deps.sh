#!/usr/bin/env bash
# Installs the arm64 cross tool chain: Debian's aarch64 cross compiler, the arm64 builds of
# the libraries the agent links (multiarch), and qemu-user to run arm64 programs here.
# Idempotent. Once it is installed, ./test.sh also cross-builds and runs the arm64 checks,
# and scripts/check-arm64-system.sh can boot the arm64 device.
set -euo pipefail
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
PKGS=(
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static file dpkg-dev
  libboost1.81-dev:arm64 libboost-system1.81-dev:arm64 libboost-url1.81-dev:arm64
  libssl-dev:arm64 libnghttp2-dev:arm64 libc-ares-dev:arm64 libyaml-cpp0.7:arm64 libfmt-dev:arm64
  libarchive-dev:arm64 libbz2-dev:arm64 libzstd-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  # scripts/check-arm64-system.sh: the emulated arm64 machine, its overlay disk and the
  # Debian root made into an ext4 image
  qemu-system-arm qemu-utils debootstrap e2fsprogs
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# libyaml-cpp-dev cannot be installed for two architectures at once (installing the arm64
# one removes the machine's own). Its arm64 files are unpacked into a folder of their
# own instead, which the tool chain file searches; the headers are the same for both.
CROSS_PREFIX=/opt/corvane-cross/aarch64-linux-gnu
want=$(apt-cache policy libyaml-cpp-dev | sed -n 's/^  Candidate: //p')
stamp=$CROSS_PREFIX/.libyaml-cpp-dev-$want
if [ ! -e "$stamp" ]; then
  tmp=$(mktemp -d) && chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq "libyaml-cpp-dev:arm64=$want" "libyaml-cpp0.7:arm64")
  rm -rf "$CROSS_PREFIX" && mkdir -p "$CROSS_PREFIX"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$CROSS_PREFIX"; done
  rm -rf "$tmp"
  touch "$stamp"
fi
