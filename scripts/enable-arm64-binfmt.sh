#!/bin/sh
# Lets the kernel start arm64 programs through qemu-user-static (binfmt_misc), as Debian's
# systemd-binfmt does at boot from /usr/lib/binfmt.d: an arm64 Debian root can then run in a
# chroot (the arm64 package test). The registration is fixed to the interpreter ("F"), so it
# works inside a chroot without qemu there. Idempotent; needs root.
# Exit status 0 when arm64 programs can be started here, 1 when this machine does not allow it.
set -eu
DIR=/proc/sys/fs/binfmt_misc
CONF=/usr/lib/binfmt.d/qemu-aarch64.conf
[ -e "$DIR/register" ] || mount -t binfmt_misc binfmt_misc "$DIR" 2>/dev/null || exit 1
if [ ! -e "$DIR/qemu-aarch64" ]; then
  [ -r "$CONF" ] || exit 1
  grep -v '^#' "$CONF" | head -n 1 >"$DIR/register" 2>/dev/null || exit 1
fi
grep -qx enabled "$DIR/qemu-aarch64"
