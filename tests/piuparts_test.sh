#!/usr/bin/env bash
# Runs piuparts on a Debian package of this machine's architecture, in a chroot of its own made
# from tests/make_chroot.sh's clean Debian 12 system: piuparts installs the package with apt,
# removes and purges it, and fails if anything is left behind, changed or broken on the way.
# piuparts unpacks its base system with `tar -z`, so it is given a gzipped copy of the tarball,
# made beside it once. The log is left in build/cleanroom/piuparts.log.
# Needs root, piuparts, and what tests/make_chroot.sh needs.
# usage: tests/piuparts_test.sh <qvl-cli_<version>_<architecture>.deb>
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")

arch=$(dpkg-deb -f "$deb" Architecture)
[[ $arch == "$(dpkg --print-architecture)" ]] ||
    { echo "piuparts_test.sh: ${deb##*/} is not for this machine's architecture" >&2; exit 2; }
tarball=$("$qvl_root/tests/make_chroot.sh" "$arch")
base=${tarball%.tar}.tgz
if [[ ! -s $base || $base -ot $tarball ]]; then
    gzip -1 -c "$tarball" >"$base.partial"
    mv "$base.partial" "$base"
fi
out=$qvl_root/build/cleanroom
mkdir -p "$out"
log=$out/piuparts.log
echo "== piuparts on ${deb##*/}"
if piuparts --basetgz="$base" --distribution=bookworm \
    --mirror="http://deb.debian.org/debian main" --log-file="$log" "$deb" >/dev/null 2>&1; then
    grep -E 'PASS:' "$log" || true
else
    grep -E 'ERROR|FAIL' "$log" | tail -20
    qvl_abort "piuparts on ${deb##*/}; its log: $log"
fi
qvl_finish "piuparts: ${deb##*/} installs, is removed and purged cleanly"
