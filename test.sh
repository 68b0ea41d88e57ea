#!/usr/bin/env bash
# Set-up + every test: installs what is missing, builds, runs unit and end-to-end tests,
# then the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and the unit
# tests plus the e2e_tsan end-to-end suites (QUILLON_TSAN_E2E_SUITES in CMakeLists.txt) with a
# ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
JOBS=$(nproc)

if [ "$(id -u)" = 0 ]; then scripts/install-deps.sh; else sudo scripts/install-deps.sh; fi

# A shared compiler cache keyed on paths relative to this checkout, so another clone of the
# same sources compiles from the cache.
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/corvane-agent/ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}" CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
mkdir -p "$CCACHE_DIR"

echo "== build (release with debug info)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

echo "== test world (Docker Engine, registry, test image)"
tests/world/setup.sh

echo "== unit and end-to-end tests"
status=0
ctest --test-dir build -j "$((JOBS + 1))" --output-on-failure --timeout 900 || status=1

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_E2E=OFF >/dev/null
ninja -C build-asan $(ninja -C build-asan -t targets all | sed -n 's/^\(unit_[a-z_]*\): .*/\1/p' | sort -u)
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -L unit -j "$JOBS" --output-on-failure --timeout 900 || status=1

echo "== unit tests, and the e2e_tsan scenarios (listed in CMakeLists.txt), under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TSAN=ON >/dev/null
ninja -C build-tsan corvane-agent $(ninja -C build-tsan -t targets all | sed -n 's/^\(unit_[a-z_]*\): .*/\1/p' | sort -u)
TSAN_OPTIONS="suppressions=$PWD/tests/tsan/suppressions.txt second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L 'unit|e2e_tsan' -j "$JOBS" --output-on-failure --timeout 1500 || status=1

echo "== fuzz targets: every target over its corpus, then fresh inputs (clang-14, ASan + UBSan)"
# Two targets at a time on the machine's cores; scripts/fuzz.sh without a time runs the long campaign.
FUZZ_JOBS="${FUZZ_JOBS:-2}" scripts/fuzz.sh "${FUZZ_SECONDS:-20}" || status=1

echo "== Debian package: install, upgrade, remove and purge in a throwaway Debian root"
tests/package/test_package.sh build/corvane-agent || status=1

# The arm64 build runs once its cross tool chain is installed (scripts/install-cross-deps.sh).
if command -v aarch64-linux-gnu-g++ >/dev/null && { command -v qemu-aarch64-static || command -v qemu-aarch64; } >/dev/null; then
  echo "== arm64: cross build, unit tests under emulation, package"
  scripts/check-arm64.sh || status=1
else
  echo "== arm64: skipped (cross tool chain not installed; see scripts/install-cross-deps.sh)"
fi

exit $status
