#!/usr/bin/env bash
# The arm64 build and its checks (needs scripts/install-cross-deps.sh):
# cross-builds the agent (Release: optimised, stripped) and its unit tests for aarch64,
# shows the binary's `file` output and size, runs `version` and the unit tests under
# qemu user-mode emulation, builds the arm64 Debian package into dist/ and tests its
# install/upgrade/purge in an arm64 Debian root (qemu through binfmt_misc, registered by
# scripts/enable-arm64-binfmt.sh; a kernel that refuses it fails the check). Any failure
# fails the script (exit 1), after the checks that can still run have run.
#
#   scripts/check-arm64.sh [--idle-figure]   # --idle-figure: also the idle CPU/RSS figure (60 s)
#   ARM64_JOBS: parallel compile jobs (default: ninja's); ARM64_JUNIT: where the unit tests'
#   JUnit report goes (default build-arm64/unit-junit.xml); ARM64_TESTS_AFTER: a file whose
#   appearance the unit tests wait for (test.sh: the test world is up), at most an hour
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${ARM64_BUILD_DIR:-build-arm64}
QEMU=$(command -v qemu-aarch64-static || command -v qemu-aarch64) ||
  { echo "FAIL - qemu-aarch64 not found (scripts/install-cross-deps.sh)"; exit 1; }
status=0

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQUILLON_E2E=OFF >/dev/null
# What runs here: the agent and the unit tests (not the browser test's server or the benches).
ninja -C "$BUILD" ${ARM64_JOBS:+-j "$ARM64_JOBS"} corvane-agent unit_tests | grep -E "corvane-agent \(|FAILED|error" || true
ninja -C "$BUILD" ${ARM64_JOBS:+-j "$ARM64_JOBS"} corvane-agent unit_tests >/dev/null  # fails loudly when the build above did

echo "-- $(file -b "$BUILD/corvane-agent")"
file -b "$BUILD/corvane-agent" | grep -q "ARM aarch64" || { echo "FAIL - not an aarch64 binary"; exit 1; }
echo "-- arm64 binary size: $(stat -c %s "$BUILD/corvane-agent") bytes (stripped)"
version=$("$QEMU" "$BUILD/corvane-agent" version) || version="(exit $?)"
echo "-- under $(basename "$QEMU"): corvane-agent version -> $version"
if [ "$version" = "$(scripts/version.sh)" ]; then
  echo "ok   - arm64 corvane-agent version under emulation"
else
  echo "FAIL - arm64 corvane-agent version under emulation: unexpected output"
  status=1
fi

if [ -n "${ARM64_TESTS_AFTER:-}" ] && [ ! -e "$ARM64_TESTS_AFTER" ]; then
  echo "-- unit tests wait for $ARM64_TESTS_AFTER (the test world)"
  waited=0
  while [ ! -e "$ARM64_TESTS_AFTER" ] && [ $waited -lt 3600 ]; do sleep 2; waited=$((waited + 2)); done
  [ -e "$ARM64_TESTS_AFTER" ] || { echo "FAIL - $ARM64_TESTS_AFTER did not appear within an hour"; status=1; }
fi
echo "-- unit tests under emulation"
# Tells the few tests whose outcome user-mode emulation changes (a failed exec) where they run.
QUILLON_USER_MODE_EMULATION=1 ctest --test-dir "$BUILD" -L unit -j "$(($(nproc) + 1))" --output-on-failure --timeout 900 \
  --output-junit "$(readlink -f "${ARM64_JUNIT:-$BUILD/unit-junit.xml}")" || status=1

deb=$(scripts/build-deb.sh "$BUILD/corvane-agent" arm64 dist)
echo "-- package: $deb ($(dpkg-deb -f "$deb" Architecture), $(stat -c %s "$deb") bytes)"
echo "   Depends: $(dpkg-deb -f "$deb" Depends)"

# The arm64 package in an arm64 Debian root, run under emulation through binfmt_misc. A machine
# where the kernel does not let qemu start arm64 programs fails this check: the package test is
# part of every run.
if scripts/enable-arm64-binfmt.sh; then
  echo "-- arm64 package: install, upgrade, remove and purge in an arm64 Debian root"
  tests/package/test_package.sh "$BUILD/corvane-agent" arm64 || status=1
else
  echo "FAIL - arm64 package install test: this kernel does not let qemu run arm64 programs (binfmt_misc)"
  status=1
fi

if [ "${1:-}" = --idle-figure ]; then
  /usr/bin/python3 bench/cloud/idle_and_latency.py --binary "$BUILD/corvane-agent" --emulator "$QEMU" \
    --idle-seconds 60 --commands 20
fi
exit $status
