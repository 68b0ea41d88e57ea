#!/usr/bin/env bash
# The local demo: the agent's main job on this machine, with no real cloud.
#
# Brings up the Docker Engine, the password-protected registry and the runner image
# (tests/world), starts the cloud double as the demo cloud on a fixed port, writes a demo
# configuration, starts the agent, uploads a sample bundle and pushes a "deploy:advise".
# Once the sample program runs in its container it says what happened and where to look,
# then keeps the agent running (its log follows on this terminal) until Ctrl-C.
#
# The agent changes nothing in this machine's network: it runs in a mount namespace of its
# own where /etc/wireguard is a folder of the demo, with recording stand-ins for `sudo`,
# `wg-quick`, `sysctl` and `ip` first on PATH (`ip` still answers its read-only queries).
# The summary shows the commands the agent ran and the file it wrote. Ctrl-C, or the end
# of the demo, removes what the demo wrote outside its folder, except the sample program's
# container and its files under /opt/corvane/programs (the command to remove them is printed).
#
# Environment: CORVANE_DEMO_DIR (default /var/lib/corvane-demo), CORVANE_DEMO_PORT (8443),
# CORVANE_AGENT_BIN (default build/corvane-agent), DEMO_WAIT (seconds, default 240).
set -euo pipefail
# A relative agent path is taken from where the demo was started.
[ -z "${CORVANE_AGENT_BIN:-}" ] || CORVANE_AGENT_BIN=$(readlink -f "$CORVANE_AGENT_BIN")
cd "$(dirname "$(readlink -f "$0")")/.."
REPO=$(pwd)

DEMO_DIR=${CORVANE_DEMO_DIR:-/var/lib/corvane-demo}
PORT=${CORVANE_DEMO_PORT:-8443}
AGENT_BIN=${CORVANE_AGENT_BIN:-$REPO/build/corvane-agent}
WAIT=${DEMO_WAIT:-240}
PY=/usr/bin/python3
PROGRAM_ID=demo-hello
APP_PORT=8088

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || die "run as root (it starts dockerd and writes under /opt/corvane)"
command -v unshare >/dev/null && unshare -m --propagation private true 2>/dev/null ||
  die "needs mount namespaces (unshare -m) to keep the agent away from this machine's network set-up"
if [ ! -x "$AGENT_BIN" ]; then
  say "Building the agent"
  cmake -S "$REPO" -B "$REPO/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$REPO/build" corvane-agent
fi

say "Docker Engine, registry (127.0.0.1:5000, with a password) and the runner image"
"$REPO/tests/world/ensure_test_image.sh"
. "$REPO/tests/world/registry.env"

PROGRAMS=/opt/corvane/programs
made_opt=""
[ -e /opt/corvane ] || made_opt=yes
mkdir -p "$DEMO_DIR/cloud" "$DEMO_DIR/agent/config" "$PROGRAMS"
CLOUD_LOG=$DEMO_DIR/cloud/cloud.log
AGENT_LOG=$DEMO_DIR/agent/agent.log
INFO=$DEMO_DIR/cloud/cloud.json
: >"$AGENT_LOG"  # this run's lines only
CTL=("$PY" "$REPO/tests/cloud/cloudctl.py" --info "$INFO")

# The agent's view of the network tools and of /etc/wireguard (see the top of this file).
NET_DIR=$DEMO_DIR/net
NET_LOG=$NET_DIR/commands.log
WG_FILE=/etc/wireguard/corvane0.conf
rm -rf "$NET_DIR"
mkdir -p "$NET_DIR/bin" "$NET_DIR/wireguard" "$NET_DIR/scratch"
chmod 700 "$NET_DIR/wireguard"
for tool in sudo wg-quick sysctl ip; do
  ln -s "$REPO/tests/e2e/stubs/stub.py" "$NET_DIR/bin/$tool"
done
: >"$NET_LOG"

cloud_pid=""
agent_pid=""
tail_pid=""
cleanup() {
  trap - INT TERM EXIT
  for pid in "$tail_pid" "$agent_pid" "$cloud_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$agent_pid" "$cloud_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  echo
  # The program's files outside the demo's folder: its bundle directory and its log position.
  local files="$PROGRAMS/$PROGRAM_ID $PROGRAMS/log_positions/$PROGRAM_ID.json"
  local dirs="$PROGRAMS/log_positions $PROGRAMS /opt/corvane"
  if timeout -k 5 30 docker container inspect "$PROGRAM_ID" >/dev/null 2>&1; then
    echo "Demo stopped. The program container keeps running from $PROGRAMS/$PROGRAM_ID; to remove it and its files:"
    echo "    docker rm -f $PROGRAM_ID && rm -rf $files${made_opt:+ && rmdir $dirs}"
  else
    rm -rf $files
    if [ -n "$made_opt" ]; then rmdir $dirs 2>/dev/null || true; fi
    echo "Demo stopped."
  fi
}
# An interrupt ends the script after the clean-up instead of resuming where it came in.
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

say "Demo cloud on https://localhost:$PORT (log: $CLOUD_LOG)"
rm -f "$INFO"
"$PY" "$REPO/tests/cloud/cloud_double.py" --demo --port "$PORT" --ws-port 0 \
  --cert-dir "$DEMO_DIR/cloud/certs" --state-file "$DEMO_DIR/cloud/state.json" --info-file "$INFO" \
  >/dev/null 2>>"$CLOUD_LOG" </dev/null &
cloud_pid=$!
for _ in $(seq 1 100); do
  [ -s "$INFO" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || die "the demo cloud did not start; see $CLOUD_LOG"
  sleep 0.2
done
[ -s "$INFO" ] || die "the demo cloud did not start within 20 s; see $CLOUD_LOG"
API_URL=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["api_url"])' "$INFO")
QUEUE_URL=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["queue_url"])' "$INFO")
CA=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$INFO")

cat >"$DEMO_DIR/agent/config/default.yml" <<EOF
agent_id: agent-1
agent_secret: secret-1
device_name: Demo Device
EOF

say "Agent (working directory $DEMO_DIR/agent, log: $AGENT_LOG)"
# Run inside the agent's mount namespace: the demo's folder becomes /etc/wireguard. A machine
# without /etc/wireguard gets no mount point made for it (another program could write there
# while it exists): /etc becomes an overlay whose changes stay in memory of this namespace,
# with the mounts below /etc carried over onto it.
# shellcheck disable=SC2016
AGENT_NS='set -eu
wg=$1 scratch=$2 agent=$3
if [ ! -d /etc/wireguard ]; then
  subs=$(findmnt -rn -o TARGET | grep "^/etc/" || true)
  mount -t tmpfs -o mode=700 corvane-demo "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$scratch/hold"
  i=0
  for m in $subs; do
    i=$((i + 1))
    if [ -d "$m" ]; then mkdir "$scratch/hold/$i"; else : >"$scratch/hold/$i"; fi
    mount --rbind "$m" "$scratch/hold/$i"
  done
  mount -t overlay corvane-demo -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  i=0
  for m in $subs; do
    i=$((i + 1))
    mount --move "$scratch/hold/$i" "$m"
  done
  mkdir -m 700 /etc/wireguard
fi
mount --bind "$wg" /etc/wireguard
exec "$agent" start'
# unshare and sh exec in turn, so $agent_pid is the agent itself.
(cd "$DEMO_DIR/agent" && exec env CORVANE_API_URL="$API_URL" CORVANE_QUEUE_URL="$QUEUE_URL" SSL_CERT_FILE="$CA" \
  LOG_FILTER_LEVEL="${LOG_FILTER_LEVEL:-info}" PATH="$NET_DIR/bin:$PATH" CORVANE_STUB_LOG="$NET_LOG" \
  unshare -m --propagation private sh -c "$AGENT_NS" \
  sh "$NET_DIR/wireguard" "$NET_DIR/scratch" "$AGENT_BIN" 2>>"$AGENT_LOG" </dev/null) &
agent_pid=$!

say "Sample program bundle"
BUNDLE=$DEMO_DIR/hello.zip
"$PY" - "$BUNDLE" "$APP_PORT" <<'PYEOF'
import sys, zipfile
out, port = sys.argv[1], sys.argv[2]
init = f"""# The demo program (the runner image runs init.py as a shell script).
echo "Hello from the Corvane demo program"
httpd -p {port} -h /usr/src/app
i=0
while true; do
  i=$((i + 1))
  echo "demo program heartbeat $i"
  sleep 5
done
"""
page = """<!doctype html><title>Corvane demo</title>
<h1>Hello from the demo program</h1><p>Served from its bundle directory inside its container.</p>
"""
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("init.py", init)
    z.writestr("index.html", page)
PYEOF
BUNDLE_URL=$("${CTL[@]}" bundle hello.zip "$BUNDLE")

BUILD_ID=demo-build-$(date +%s)
cat >"$DEMO_DIR/manifest.json" <<EOF
{"deviceName": "Demo Device",
 "buildId": "$BUILD_ID",
 "registry": {"host": "$REGISTRY_ADDR", "username": "$REGISTRY_USER", "password": "$REGISTRY_PASSWORD"},
 "program": {"id": "$PROGRAM_ID", "name": "Hello Demo", "bundleUrl": "$BUNDLE_URL",
             "imageName": "corvane/runner:latest"},
 "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://127.0.0.1:$APP_PORT/"}}
EOF
say "Pushing deploy:advise (build $BUILD_ID); it waits in the queue until the agent connects"
"${CTL[@]}" push deploy:advise "$DEMO_DIR/manifest.json" >/dev/null

say "Waiting (at most ${WAIT} s) for the build to complete and the program to run"
deadline=$((SECONDS + WAIT))
done_ok=no
while [ $SECONDS -lt $deadline ]; do
  kill -0 "$agent_pid" 2>/dev/null || die "the agent stopped; see $AGENT_LOG"
  if "${CTL[@]}" builds 2>/dev/null | grep -q "^$BUILD_ID set-status/completed$" &&
     [ "$(docker inspect -f '{{.State.Running}}' "$PROGRAM_ID" 2>/dev/null)" = true ]; then
    done_ok=yes
    break
  fi
  if "${CTL[@]}" builds 2>/dev/null | grep -q "^$BUILD_ID set-status/failed$"; then break; fi
  sleep 1
done

# The WireGuard run starts when the agent first comes online; let it finish before the summary.
wg_deadline=$((SECONDS + 30))
while [ $SECONDS -lt $wg_deadline ] && ! grep -qE \
    'Wireguard interface restarted successfully|Could not restart the local Wireguard interface|CVN-E10015' \
    "$AGENT_LOG"; do
  sleep 0.5
done

echo
say "What the agent did for the network link (recorded by stand-ins; this machine's network is untouched)"
if [ -s "$NET_LOG" ]; then
  echo "    commands:"
  "$PY" -c 'import json,sys; [print("        " + " ".join(json.loads(l)["argv"])) for l in open(sys.argv[1])]' "$NET_LOG"
else
  echo "    commands: none yet"
fi
if [ -f "$NET_DIR/wireguard/corvane0.conf" ]; then
  echo "    file written: $WG_FILE (kept in $NET_DIR/wireguard/corvane0.conf; keys hidden here):"
  sed -E 's/^([[:space:]]*(PrivateKey|PresharedKey)[[:space:]]*=).*/\1 (hidden)/' \
    "$NET_DIR/wireguard/corvane0.conf" | sed 's/^/        /'
else
  echo "    file written: none yet ($WG_FILE would be kept in $NET_DIR/wireguard)"
fi

echo
say "What the agent reported to the cloud"
"${CTL[@]}" builds | grep "^$BUILD_ID" | sed 's/^/    /'
echo
if [ $done_ok = yes ]; then
  say "The sample program runs in container '$PROGRAM_ID'"
  docker ps --filter "name=^/${PROGRAM_ID}\$" --format '    {{.Names}}  {{.Image}}  {{.Status}}'
else
  echo "    The deployment did not finish within ${WAIT} s or failed; the agent log says why: $AGENT_LOG"
fi
cat <<EOF

Where to look:
    agent log          $AGENT_LOG   (followed below)
    demo cloud log     $CLOUD_LOG
    containers         docker ps ; docker logs $PROGRAM_ID
    bundle directory   /opt/corvane/programs/$PROGRAM_ID
    network link       $NET_LOG (commands), $NET_DIR/wireguard (the agent's /etc/wireguard)
    local page         http://127.0.0.1/   (device name, online state, app tile)
    the sample app     http://127.0.0.1:$APP_PORT/
    program logs       $PY tests/cloud/cloudctl.py --info $INFO logs --follow
    more commands      $PY tests/cloud/cloudctl.py --info $INFO push request:program-overview
Press Ctrl-C to stop the agent and the demo cloud.

EOF
tail -n +1 -f "$AGENT_LOG" &
tail_pid=$!
wait "$agent_pid" || true
