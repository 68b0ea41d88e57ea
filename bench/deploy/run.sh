#!/usr/bin/env bash
# Deployment benchmarks (they print figures; nothing here passes or fails on a number).
#
#   bench/deploy/run.sh            # BUILD_DIR (default build), RUNS (default 10), ROUNDS (default 3)
#
# 1. Bundle extraction: the agent's extraction next to `bsdtar -x` on the same ~200 MB
#    archive, alternating, median of ROUNDS, with the throughput ratio.
# 2. Agent-side deployment time, median of RUNS deployments (specified waits and the image
#    pull excluded), against the real Docker Engine, registry and the cloud double.
# 3. Peak resident memory of the agent across one deployment of the ~200 MB bundle.
# Needs root (Docker Engine, /opt/corvane/programs).
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
REPO=$(pwd)
BUILD=${BUILD_DIR:-build}
RUNS=${RUNS:-10}
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d /tmp/deploy-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "== build ($BUILD)"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" corvane-agent
# The extraction benchmark links the agent's own libraries.
g++ -std=c++20 -O2 -I"$REPO/src" \
  -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED \
  -DBOOST_ASIO_DISABLE_CONCEPTS \
  "$REPO/bench/deploy/extract_bench.cpp" -o "$WORK/extract_bench" \
  "$BUILD/libquillon_agent.a" "$BUILD/libquillon_docker.a" "$BUILD/libquillon_net.a" \
  "$BUILD/libquillon_runtime.a" "$BUILD/libquillon_log.a" "$BUILD/libquillon_util.a" \
  -larchive -lyaml-cpp -lnghttp2 -lboost_url -lboost_system -lssl -lcrypto -lfmt -pthread

echo "== the ~200 MB bundle (random binaries and compressible text, deflate)"
/usr/bin/python3 - "$WORK/big.zip" <<'PYEOF'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(40):                      # 40 x 4 MiB of random bytes (incompressible)
        z.writestr(f"blob-{i:02d}.bin", os.urandom(4 << 20))
    line = b"".join(b"%08d sensor=%d value=%d.%03d status=ok\n" % (n, n % 17, n % 997, n % 1000)
                    for n in range(200000))
    for i in range(12):                      # 12 x ~10 MB of log-like text
        z.writestr(f"log-{i:02d}.txt", line)
    z.writestr("init.py", "exec sleep 3600\n")
print(f"{os.path.getsize(sys.argv[1]) / 1e6:.0f} MB archive", file=sys.stderr)
PYEOF

echo "== bundle extraction"
"$WORK/extract_bench" "$WORK/big.zip" "$WORK/extract" "$ROUNDS"

echo "== deployments"
/usr/bin/python3 "$REPO/bench/deploy/deploy_bench.py" --agent "$REPO/$BUILD/corvane-agent" \
  --archive "$WORK/big.zip" --runs "$RUNS"
