#!/usr/bin/env bash
# Makes, if it is missing, a clean minimal Debian 12 (bookworm) system of one architecture as a
# tarball, build/chroot/bookworm-<architecture>.tar, and prints its path. The system is what
# `mmdebstrap --variant=apt` installs: the Essential packages and apt, nothing else, from the
# Debian archive with bookworm's updates and security updates. A foreign architecture (arm64,
# armhf) is made through qemu-user, which binfmt_misc must have registered (.ci/run does).
# An existing tarball is reused: remove it to make it afresh. The tarball is written under
# another name and renamed into place, so a failed or interrupted run leaves none behind.
# Needs root (or user namespaces), mmdebstrap, and qemu-user-static for a foreign architecture.
# usage: tests/make_chroot.sh <Debian architecture>
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

arch=${1:?usage: tests/make_chroot.sh <Debian architecture>}
[[ $arch =~ ^[a-z0-9]+$ ]] || { echo "make_chroot.sh: not an architecture: $arch" >&2; exit 2; }
folder=$qvl_root/build/chroot
tarball=$folder/bookworm-$arch.tar
if [[ ! -s $tarball ]]; then
    mkdir -p "$folder"
    partial=$folder/.bookworm-$arch.tar.partial
    log=$folder/bookworm-$arch.log
    rm -f "$partial"
    if ! mmdebstrap --variant=apt --arch="$arch" --format=tar bookworm "$partial" \
        "deb http://deb.debian.org/debian bookworm main" \
        "deb http://deb.debian.org/debian bookworm-updates main" \
        "deb http://deb.debian.org/debian-security bookworm-security main" >"$log" 2>&1; then
        tail -30 "$log" >&2
        rm -f "$partial"
        echo "make_chroot.sh: mmdebstrap failed for $arch; its log: $log" >&2
        exit 1
    fi
    mv "$partial" "$tarball"
fi
echo "$tarball"
