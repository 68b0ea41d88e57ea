#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev libc-ares-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libfmt-dev libarchive-dev libbz2-dev libzstd-dev
  googletest libgtest-dev libgmock-dev
  python3 python3-pytest python3-aiohttp
  docker.io docker-registry apache2-utils busybox-static
  iproute2 curl zip unzip libarchive-tools openssl ca-certificates procps ccache zstd
  # the WireGuard link on a real tunnel: wg-quick, the userspace wireguard-go, real sudo, ping
  wireguard-tools wireguard-go sudo iputils-ping
  chromium nghttp2-client wrk nginx
  dpkg-dev debootstrap file binutils gdb
  clang-14 libclang-rt-14-dev llvm-14 clang-format
  stress-ng  # scripts/flake-hunt.sh and the loaded web memory scenarios
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js (browser tests) may come with the machine from another source; only add Debian's when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Packages here (nginx for the benchmark, docker.io, the registry) must not start as
  # services: the tests start what they need on their own ports, and port 80 belongs to
  # the agent's web server.
  own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && own_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ "$own_policy" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi
# On a machine run by systemd, keep the benchmark's nginx from taking port 80 at boot.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
fi
