#!/bin/sh
# Makes sure the test image 127.0.0.1:5000/corvane/runner:latest exists in the
# local engine and in the test registry (ensure_dockerd.sh and ensure_registry.sh
# are run first). The image is a busybox-static root file system, every applet
# linked, plus util-linux's chrt (busybox has none) with its libraries, and a
# `python` stand-in that runs a script as a shell script: test bundles' init.py
# files are sh scripts, started as `python -u ./init.py`. WORKDIR /usr/src/app.
# Idempotent; safe to run from several processes at once.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/registry.env"
IMAGE=${TEST_IMAGE:-$REGISTRY_ADDR/corvane/runner:latest}
LOCK=/tmp/corvane-world-image.lock

"$HERE/ensure_dockerd.sh"
"$HERE/ensure_registry.sh"

repo_tag=${IMAGE#"$REGISTRY_ADDR"/}
repo=${repo_tag%:*}
tag=${repo_tag##*:}

in_registry() {
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -u "$REGISTRY_USER:$REGISTRY_PASSWORD" \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$REGISTRY_ADDR/v2/$repo/manifests/$tag" 2>/dev/null || true)
  [ "$code" = 200 ]
}
in_engine() { timeout -k 5 60 docker image inspect "$IMAGE" >/dev/null 2>&1; }

in_engine && in_registry && exit 0

exec 9>"$LOCK"
flock -w 180 9 || { echo "ensure_test_image: could not take $LOCK" >&2; exit 1; }

if ! in_engine; then
  root=$(mktemp -d /tmp/corvane-world-rootfs.XXXXXX)
  trap 'rm -rf "$root" "$root.tar"' EXIT
  mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/usr/local/bin" \
           "$root/usr/src/app" "$root/etc" "$root/tmp" "$root/root" "$root/proc" "$root/sys" "$root/dev"
  chmod 1777 "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for applet in $(/bin/busybox --list-full); do
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
  done
  # chrt: busybox-static is built without it; take util-linux's with the
  # libraries it is linked against.
  if [ ! -e "$root/usr/bin/chrt" ]; then
    chrt_bin=$(command -v chrt)
    cp "$chrt_bin" "$root/usr/bin/chrt"
    for lib in $(ldd "$chrt_bin" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }'); do
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    done
  fi
  cat >"$root/usr/local/bin/python" <<'SHIM'
#!/bin/sh
# Test image stand-in for the Python interpreter: interpreter options (-u, ...)
# are dropped and the script is run as a shell script.
while [ $# -gt 0 ]; do
  case $1 in
    -u|-B|-E|-s|-S|-I|-O) shift ;;
    *) break ;;
  esac
done
exec /bin/sh "$@"
SHIM
  chmod 755 "$root/usr/local/bin/python"
  ln -s python "$root/usr/local/bin/python3"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  tar -C "$root" -cf "$root.tar" .
  timeout 120 docker import \
    --change 'WORKDIR /usr/src/app' \
    --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'CMD ["python", "-u", "./init.py"]' \
    "$root.tar" "$IMAGE" >/dev/null
  echo "ensure_test_image: built $IMAGE" >&2
fi

if ! in_registry; then
  # A private client configuration: the login does not touch the user's own.
  cfg=$(mktemp -d /tmp/corvane-world-docker-config.XXXXXX)
  if ! printf '%s' "$REGISTRY_PASSWORD" | DOCKER_CONFIG=$cfg timeout 60 \
       docker login --username "$REGISTRY_USER" --password-stdin "$REGISTRY_ADDR" >/dev/null 2>&1; then
    rm -rf "$cfg"
    echo "ensure_test_image: docker login to $REGISTRY_ADDR failed" >&2
    exit 1
  fi
  if ! DOCKER_CONFIG=$cfg timeout 180 docker push "$IMAGE" >/dev/null; then
    rm -rf "$cfg"
    echo "ensure_test_image: docker push $IMAGE failed" >&2
    exit 1
  fi
  rm -rf "$cfg"
  echo "ensure_test_image: pushed $IMAGE" >&2
fi
