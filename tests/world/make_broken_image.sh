#!/bin/sh
# Puts 127.0.0.1:5000/corvane/broken:latest into the test registry with its one layer
# made unavailable (the repository's link to the layer blob is removed), and makes
# sure the local engine does not hold it. Pulling it starts (the manifest is there)
# and then fails in the middle of the progress stream. Needs ensure_test_image.sh first.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/registry.env"
IMAGE=$REGISTRY_ADDR/corvane/broken:latest
LAYERS=/tmp/corvane-world-registry/data/docker/registry/v2/repositories/corvane/broken/_layers/sha256
LOCK=/tmp/corvane-world-broken-image.lock

exec 9>"$LOCK"
flock -w 120 9 || { echo "make_broken_image: could not take $LOCK" >&2; exit 1; }

root=$(mktemp -d /tmp/corvane-world-broken.XXXXXX)
trap 'rm -rf "$root" "$root.tar"' EXIT
# Content of its own, so the layer is not one the engine already has.
echo "broken $(date +%s%N) $$" >"$root/marker"
tar -C "$root" -cf "$root.tar" marker
timeout 60 docker import "$root.tar" "$IMAGE" >/dev/null

cfg=$(mktemp -d /tmp/corvane-world-docker-config.XXXXXX)
ok=yes
printf '%s' "$REGISTRY_PASSWORD" | DOCKER_CONFIG=$cfg timeout 60 \
  docker login --username "$REGISTRY_USER" --password-stdin "$REGISTRY_ADDR" >/dev/null 2>&1 || ok=no
[ $ok = yes ] && { DOCKER_CONFIG=$cfg timeout 120 docker push "$IMAGE" >/dev/null || ok=no; }
rm -rf "$cfg"
[ $ok = yes ] || { echo "make_broken_image: push of $IMAGE failed" >&2; exit 1; }
timeout 60 docker rmi "$IMAGE" >/dev/null

layer=$(curl -fsS --max-time 10 -u "$REGISTRY_USER:$REGISTRY_PASSWORD" \
  -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
  "http://$REGISTRY_ADDR/v2/corvane/broken/manifests/latest" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["layers"][0]["digest"])')
rm -rf "$LAYERS/${layer#sha256:}"
