#!/usr/bin/env bash
# Makes the arm64 Debian 12 device image that scripts/check-arm64-system.sh boots: a
# debootstrap root of Debian's packages only (systemd, docker.io, wireguard-tools, iproute2,
# sudo, Debian's arm64 kernel), set up as a device on the check's private network, written into
# an ext4 disk image with the kernel and initrd beside it. Made once and kept under
# /var/cache/corvane-agent/system-image/<key>, the key being a hash of this script (package
# list and set-up included): a changed script makes a new image. Prints the image's folder.
#
#   tests/system/build_image.sh
#
# Needs root, debootstrap, e2fsprogs and arm64 programs through binfmt_misc
# (scripts/enable-arm64-binfmt.sh); network access to the Debian mirror the first time.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
PACKAGES=systemd,systemd-sysv,udev,dbus,kmod,procps,docker.io,wireguard-tools,iproute2,sudo
# The agent's own run-time libraries, so that `apt install ./corvane-agent_..._arm64.deb`
# needs no mirror in the guest (it has none), and busybox-static for the arm64 test image.
PACKAGES+=,init-system-helpers,libarchive13,libc-ares2,libboost-url1.81.0,libfmt9,libnghttp2-14,libssl3,libyaml-cpp0.7
PACKAGES+=,ca-certificates,busybox-static
# Guest side of the private network (the host end of its tap is GUEST_NET.1).
GUEST_ADDR=10.209.0.2/24
HOST_ADDR=10.209.0.1
DISK_SIZE=6G

KEY=$(cat "$HERE/build_image.sh" "$HERE/guest-ctl.sh" | sha256sum | cut -c1-16)
CACHE=/var/cache/corvane-agent/system-image
OUT=$CACHE/arm64-$KEY
if [ -s "$OUT/disk.img" ] && [ -s "$OUT/initrd.img" ] && [ -s "$OUT/busybox" ]; then
  echo "$OUT"
  exit 0
fi
mkdir -p "$CACHE"
exec 9>"$CACHE/.build.lock"
flock -w 3600 9
[ -s "$OUT/disk.img" ] && { echo "$OUT"; exit 0; }

WORK=$(mktemp -d "$CACHE/.make.XXXXXX")
trap 'umount -R "$WORK/root/proc" 2>/dev/null || true; rm -rf "$WORK"' EXIT
ROOT=$WORK/root
echo "build_image: debootstrap of the arm64 root (several minutes under emulation)" >&2
if ! debootstrap --arch=arm64 --variant=minbase --include="$PACKAGES" bookworm "$ROOT" "$MIRROR" \
    >"$WORK/debootstrap.log" 2>&1; then
  tail -30 "$WORK/debootstrap.log" >&2
  exit 1
fi

# Debian's arm64 kernel, after the rest: its initramfs is made once, holding only what finds
# the root disk (every other module loads from the disk), which saves minutes under emulation.
echo "build_image: the kernel" >&2
mkdir -p "$ROOT/etc/initramfs-tools/conf.d"
echo MODULES=list >"$ROOT/etc/initramfs-tools/conf.d/corvane-check"
printf 'virtio_pci\nvirtio_blk\next4\n' >"$ROOT/etc/initramfs-tools/modules"
if ! chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive sh -ec '
    apt-get update -q
    apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold linux-image-arm64
  ' >"$WORK/kernel.log" 2>&1; then
  tail -30 "$WORK/kernel.log" >&2
  exit 1
fi

echo "build_image: setting the root up as a device" >&2
echo corvane-device >"$ROOT/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 corvane-device\n' >"$ROOT/etc/hosts"
printf '/dev/vda / ext4 defaults,errors=remount-ro 0 1\n' >"$ROOT/etc/fstab"
# A fixed machine id: every boot of the image is the same device.
echo 5c0a3e2d7b1f4a6e9d8c7b6a5f4e3d2c >"$ROOT/etc/machine-id"
cat >"$ROOT/etc/systemd/network/10-wired.network" <<NET
[Match]
Type=ether

[Network]
Address=$GUEST_ADDR
Gateway=$HOST_ADDR
NET
# Nothing to resolve on this network: an empty resolver list, not a search on every lookup.
: >"$ROOT/etc/resolv.conf"
# The check's registry speaks plain HTTP on the private network.
mkdir -p "$ROOT/etc/docker"
printf '{"insecure-registries": ["%s:5000"]}\n' "$HOST_ADDR" >"$ROOT/etc/docker/daemon.json"
# The host's 9p share (the package and the check's files) and the command channel.
mkdir -p "$ROOT/mnt/host"
echo 'host /mnt/host 9p trans=virtio,version=9p2000.L,ro,nofail,x-systemd.device-timeout=20s 0 0' >>"$ROOT/etc/fstab"
install -m 0755 "$HERE/guest-ctl.sh" "$ROOT/usr/local/sbin/corvane-guest-ctl"
cat >"$ROOT/etc/systemd/system/corvane-guest-ctl.service" <<'UNIT'
[Unit]
Description=Command channel of the device check (virtio-serial port "ctl")
# Tried again every second until the port is there.
StartLimitIntervalSec=0

[Service]
ExecStart=/usr/local/sbin/corvane-guest-ctl /dev/virtio-ports/ctl
Restart=always
RestartSec=1

[Install]
WantedBy=multi-user.target
UNIT
# Modules the boot needs, loaded early: 9p for the share, wireguard is left to wg-quick.
printf '9p\n9pnet_virtio\n' >"$ROOT/etc/modules-load.d/corvane-check.conf"
chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -ec '
  systemctl enable systemd-networkd.service corvane-guest-ctl.service >/dev/null 2>&1
  systemctl disable apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer >/dev/null 2>&1 || true
  systemctl mask systemd-timesyncd.service >/dev/null 2>&1 || true
  apt-get clean
  rm -rf /var/lib/apt/lists/*
'
rm -f "$ROOT/etc/ssh/ssh_host_"* 2>/dev/null || true

mkdir -p "$WORK/out"
cp -L "$ROOT/vmlinuz" "$WORK/out/vmlinuz"
cp -L "$ROOT/initrd.img" "$WORK/out/initrd.img"
# The arm64 test image's only program (busybox-static), for the check's registry.
cp "$ROOT/bin/busybox" "$WORK/out/busybox"
echo "build_image: writing the disk image" >&2
truncate -s "$DISK_SIZE" "$WORK/out/disk.img"
mkfs.ext4 -q -F -L corvane-root -d "$ROOT" "$WORK/out/disk.img"
rm -rf "$OUT" && mv "$WORK/out" "$OUT"
echo "$OUT"
