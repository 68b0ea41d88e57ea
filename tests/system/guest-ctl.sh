#!/bin/bash
# The device check's command channel inside the guest: reads requests from a virtio-serial
# port, one a line: "<id> <Base64 of a bash script>"; runs each (at most 600 s) and answers
# "<id> <exit status> <Base64 of its output and errors>". Only the check's qemu process holds
# the other end of the port; the device has no other way in (no ssh, no login).
set -u
port=$1
exec 3<>"$port"
while IFS=' ' read -r id script <&3; do
  [ -n "$id" ] || continue
  file=$(mktemp /run/corvane-guest-ctl.XXXXXX)
  printf '%s' "$script" | base64 -d >"$file"
  out=$(timeout -k 5 600 bash "$file" 2>&1 </dev/null)
  rc=$?
  rm -f "$file"
  printf '%s %s %s\n' "$id" "$rc" "$(printf '%s' "$out" | base64 -w0)" >&3
done
