#!/usr/bin/env bash
# Builds the Debian package from its source package in a clean Debian 12 system of this
# machine's architecture (tests/make_chroot.sh's, unpacked afresh), as a build daemon would:
# apt installs build-essential and the Build-Depends the .dsc names, and nothing else; the
# package is unpacked with dpkg-source and built by dpkg-buildpackage as an unprivileged user,
# running the test suite but for the timed tests. A Build-Depends missing shows up here as a
# failed build or, for a tool a test drives, as a skipped test, which fails this check too.
# The build's log and packages are left in build/cleanroom/build/.
# Needs root, unshare, and what tests/make_chroot.sh needs.
# usage: tests/chroot_build.sh <qvl-cli_<version>.dsc>
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
dsc=$(realpath "$1")
# shellcheck source=chroot.sh
source "$qvl_root/tests/chroot.sh"

arch=$(dpkg --print-architecture)
out=$qvl_root/build/cleanroom/build
rm -rf "$out"
mkdir -p "$out"
system=$(mktemp -d "${TMPDIR:-/tmp}/qvl-chroot-build-XXXXXX")
trap 'chroot_remove "$system"' EXIT
chroot_unpack "$arch" "$system"

# The source package's files: the .dsc and those its Files field names, beside it.
mkdir "$system/build"
cp "$dsc" "$system/build/"
while read -r file; do
    cp "$(dirname "$dsc")/$file" "$system/build/"
done < <(awk '/^Files:/ {files = 1; next} /^[^ ]/ {files = 0} files {print $3}' "$dsc")
name=$(basename "$dsc")

echo "== build dependencies of $name"
chroot_run "$system" apt-get update -qq
chroot_run "$system" apt-get install -y -qq --no-install-recommends build-essential \
    >"$out/build-deps.log" 2>&1 || { tail -20 "$out/build-deps.log"; exit 1; }
chroot_run "$system" apt-get build-dep -y -qq --no-install-recommends "/build/$name" \
    >>"$out/build-deps.log" 2>&1 || { tail -20 "$out/build-deps.log"; exit 1; }

echo "== dpkg-buildpackage in the clean system"
chroot_run "$system" useradd --create-home builder
chroot_run "$system" chown -R builder: /build
as_builder=(setpriv --reuid=builder --regid=builder --init-groups env)
chroot_run "$system" "${as_builder[@]}" HOME=/home/builder \
    dpkg-source --extract "/build/$name" /build/qvl-cli >/dev/null
status=0
chroot_run "$system" "${as_builder[@]}" --chdir=/build/qvl-cli HOME=/home/builder \
    DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage --build=binary --no-sign \
    >"$out/build.log" 2>&1 || status=$?
cp "$system"/build/*.deb "$out/" 2>/dev/null || true
if ((status != 0)); then
    tail -60 "$out/build.log"
    qvl_abort "dpkg-buildpackage in the clean system; its log: $out/build.log"
fi
# The test summary; then every skipped test must be one that skips in any build from the
# source tarball: packaging_recipes and release_signing want a git clone, the static_ checks a
# static build named by QVL_TEST_PROGRAMS. Any other skipped for want of something the build
# lacked.
grep -E '^[0-9]+% tests passed' "$out/build.log" || true
expected=$'packaging_recipes\nrelease_signing\nstatic_no-allocator\nstatic_tarball'
skipped=$(awk '/\*\*\*Skipped/ {for (i = 1; i < NF; i++) if ($i ~ /^#[0-9]+:$/) print $(i + 1)}' \
    "$out/build.log" | LC_ALL=C sort -u)
if [[ $skipped != "$expected" ]]; then
    qvl_fail "the clean build skipped other tests than expected (< expected, > skipped):"$'\n'"$(diff <(echo "$expected") <(echo "$skipped") | grep '^[<>]')"
fi
ls -l "$out"/*.deb
qvl_finish "the package builds in a clean Debian 12 system from $name"
