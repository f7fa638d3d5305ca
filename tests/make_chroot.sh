#!/usr/bin/env bash
# Makes, if it is missing, a clean minimal Debian system of one release and architecture as a
# tarball, build/chroot/<release>-<architecture>.tar, and prints its path. The release is
# bookworm (Debian 12, the default), trixie (Debian 13) or sid (unstable). The system is what
# `mmdebstrap --variant=apt` installs: the Essential packages and apt, nothing else, from the
# release with its updates and security updates (sid has neither).
# The archive is the one this machine's apt already uses (its Debian mirror and its security
# mirror, as apt-get indextargets lists them), so a machine behind a local mirror makes its
# systems from that mirror, and no host name is written here.
# A foreign architecture (arm64, armhf) is made through qemu-user, which binfmt_misc must have
# registered (.ci/run does). An existing tarball is reused: remove it to make it afresh. The
# tarball is written under another name and renamed into place, so a failed or interrupted run
# leaves none behind.
# Needs root (or user namespaces), mmdebstrap, and qemu-user-static for a foreign architecture.
# usage: tests/make_chroot.sh <Debian architecture> [bookworm|trixie|sid]
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

usage="usage: tests/make_chroot.sh <Debian architecture> [bookworm|trixie|sid]"
arch=${1:?$usage}
release=${2:-bookworm}
[[ $arch =~ ^[a-z0-9]+$ ]] || { echo "make_chroot.sh: not an architecture: $arch" >&2; exit 2; }
case $release in
    bookworm | trixie | sid) ;;
    *) echo "make_chroot.sh: not a release this project supports: $release" >&2; exit 2 ;;
esac
folder=$qvl_root/build/chroot
tarball=$folder/$release-$arch.tar
if [[ -s $tarball ]]; then
    echo "$tarball"
    exit 0
fi

# The host's mirrors: the first repository apt reads a release's main suite from (a suite
# name without a dash: bookworm, stable), and the first it reads a -security suite from.
# shellcheck disable=SC2016  # apt's format, not the shell's
targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages')
mirror=$(awk '$2 !~ /-/ {print $1; exit}' <<<"$targets")
security=$(awk '$2 ~ /-security$/ {print $1; exit}' <<<"$targets")
if [[ -z $mirror ]]; then
    echo "make_chroot.sh: this machine's apt sources name no Debian mirror" >&2
    exit 1
fi
sources=("deb $mirror $release main")
options=()
if [[ $release == sid ]]; then
    # Unstable has no updates or security suites. A mirror that is a snapshot serves a
    # Release file past its Valid-Until date; the signature is still checked, only its age
    # is not, which is what a throwaway test system can afford.
    options+=(--aptopt='Acquire::Check-Valid-Until "false"')
else
    sources+=("deb $mirror $release-updates main")
    [[ -z $security ]] || sources+=("deb $security $release-security main")
fi

mkdir -p "$folder"
partial=$folder/.$release-$arch.tar.partial
log=$folder/$release-$arch.log
rm -f "$partial"
if ! mmdebstrap --variant=apt --arch="$arch" --format=tar "${options[@]}" "$release" "$partial" \
    "${sources[@]}" >"$log" 2>&1; then
    tail -30 "$log" >&2
    rm -f "$partial"
    echo "make_chroot.sh: mmdebstrap failed for $release on $arch; its log: $log" >&2
    exit 1
fi
mv "$partial" "$tarball"
echo "$tarball"
