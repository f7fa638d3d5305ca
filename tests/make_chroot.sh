#!/usr/bin/env bash
# Makes, if it is missing, a clean minimal Debian 12 (bookworm) system for the given Debian
# architecture as a tarball, build/chroot/bookworm-<architecture>.tar, with mmdebstrap's apt
# variant (essential packages and apt), and prints its path. Tests unpack it into a scratch
# folder of their own, so one tarball serves every run; delete it for a fresh one.
# Needs mmdebstrap, and apt's sources reachable.
# usage: tests/make_chroot.sh <Debian architecture>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: tests/make_chroot.sh <Debian architecture>}
[[ $arch =~ ^[a-z0-9]+$ ]] || { echo "not a Debian architecture: $arch" >&2; exit 2; }

tarball=$root/build/chroot/bookworm-$arch.tar
if [[ ! -f $tarball ]]; then
    mkdir -p "${tarball%/*}"
    # Written beside the tarball, then renamed: an interrupted run leaves no half tarball
    # under the final name.
    mmdebstrap --quiet --variant=apt --arch="$arch" bookworm "$tarball.part.tar" >&2
    mv -- "$tarball.part.tar" "$tarball"
fi
echo "$tarball"
