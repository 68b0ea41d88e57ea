#!/usr/bin/env bash
# The arm64 build and its checks (needs scripts/install-cross-deps.sh):
# cross-builds the agent (Release: optimised, stripped) and its unit tests for aarch64,
# shows the binary's `file` output and size, runs `version` and the unit tests under
# qemu user-mode emulation, builds the arm64 Debian package into dist/ and, where the kernel
# lets qemu start arm64 programs (binfmt_misc), tests its install/upgrade/purge in an arm64
# Debian root.
#
#   scripts/check-arm64.sh [--idle-figure]   # --idle-figure: also the idle CPU/RSS figure (60 s)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${ARM64_BUILD_DIR:-build-arm64}
QEMU=$(command -v qemu-aarch64-static || command -v qemu-aarch64)

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQUILLON_E2E=OFF >/dev/null
ninja -C "$BUILD" | grep -E "corvane-agent \(|FAILED|error" || true
ninja -C "$BUILD" >/dev/null  # fails loudly when the build above did

echo "-- $(file -b "$BUILD/corvane-agent")"
file -b "$BUILD/corvane-agent" | grep -q "ARM aarch64" || { echo "not an aarch64 binary" >&2; exit 1; }
echo "-- arm64 binary size: $(stat -c %s "$BUILD/corvane-agent") bytes (stripped)"
version=$("$QEMU" "$BUILD/corvane-agent" version)
echo "-- under $(basename "$QEMU"): corvane-agent version -> $version"
[ "$version" = "$(scripts/version.sh)" ] || { echo "unexpected version output" >&2; exit 1; }

echo "-- unit tests under emulation"
ctest --test-dir "$BUILD" -L unit -j "$(($(nproc) + 1))" --output-on-failure --timeout 900

deb=$(scripts/build-deb.sh "$BUILD/corvane-agent" arm64 dist)
echo "-- package: $deb ($(dpkg-deb -f "$deb" Architecture), $(stat -c %s "$deb") bytes)"
echo "   Depends: $(dpkg-deb -f "$deb" Depends)"

# The arm64 package in an arm64 Debian root, run under emulation through binfmt_misc.
if scripts/enable-arm64-binfmt.sh; then
  echo "-- arm64 package: install, upgrade, remove and purge in an arm64 Debian root"
  tests/package/test_package.sh "$BUILD/corvane-agent" arm64
else
  echo "-- arm64 package install test skipped: this kernel does not let qemu run arm64 programs (binfmt_misc)"
fi

if [ "${1:-}" = --idle-figure ]; then
  /usr/bin/python3 bench/cloud/idle_and_latency.py --binary "$BUILD/corvane-agent" --emulator "$QEMU" \
    --idle-seconds 60 --commands 20
fi
