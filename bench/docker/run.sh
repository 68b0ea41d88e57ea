#!/bin/sh
# Builds and runs the Docker log stream benchmark: the client's log stream against
# `docker logs` on the same real container (1 million lines unless told otherwise).
#   bench/docker/run.sh [lines] [rounds]
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-docker}
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" bench_docker_logs
exec "$BUILD/bench/docker/bench_docker_logs" "$@"
