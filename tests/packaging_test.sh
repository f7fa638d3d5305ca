#!/usr/bin/env bash
# Checks the source tarball and the recipes that packaging/dist.cmake writes for it: the
# tarball holds every file of the last commit but debian/ below qvl-cli-<version>/ and carries
# the commit's time; the PKGBUILD (read as makepkg reads it, by sourcing it) and the spec (read
# by rpmspec) name the project's version, the tarball and its SHA-256, and debian/control's
# maintainer; release/run refuses a work tree that differs from the last commit, and to sign a
# release whose maintainer is the placeholder. Both shapes of the recipes: without a release
# key, no signature; with one (QVL_SIGNING_KEY), the tarball's signature among the sources,
# checked against the key (validpgpkeys, %gpgverify); a QVL_SIGNING_KEY that is not a full
# fingerprint is refused.
# Exits 77 (skipped) when the source tree is not the top of a git clone (a tarball's tree, say).
# usage: packaging_test.sh <source dir> <project version>
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
source=$1
version=$2
if ! qvl_is_clone_top "$source"; then
    echo "SKIP: $source is not the top of a git clone"
    exit "$QVL_SKIP"
fi

qvl_scratch_dir packaging
tmp=$qvl_scratch
trap 'rm -rf "$tmp"' EXIT

env -u QVL_SIGNING_KEY cmake -DOUTPUT_DIR="$tmp" -DVERSION="$version" -P "$source/packaging/dist.cmake" >"$tmp/dist.log" 2>&1 ||
    { cat "$tmp/dist.log"; qvl_abort "packaging/dist.cmake"; }
name=qvl-cli-$version
tarball=$tmp/$name.tar.gz
[[ -f $tarball ]] || { qvl_abort "no $name.tar.gz"; }
sha256=$(sha256sum "$tarball" | cut -d' ' -f1)

# Every file of the last commit but those .gitattributes marks export-ignore (debian/, which
# the Debian source package carries), and nothing else, below one folder named after the version.
# The attribute may be set on a folder (git archive then leaves out all below it), so folders
# are listed too (-t) and a file below an ignored folder is left out with it.
expected=$(git -C "$source" ls-tree -r -t --name-only HEAD |
    git -C "$source" check-attr --stdin export-ignore |
    awk -F': ' '$3 == "set" {ignored[$1] = 1} {path[NR] = $1}
        END {for (i = 1; i <= NR; i++) {
            p = path[i]; keep = !(p in ignored)
            for (q = p; keep && sub(/\/[^\/]*$/, "", q);) keep = !(q in ignored)
            if (keep) print p}}' |
    sed "s|^|$name/|" | LC_ALL=C sort)
[[ $expected != *"$name/debian/"* ]] || qvl_fail "debian/ is not marked export-ignore"
got=$(tar -tzf "$tarball" | sed 's|/$||' | grep -vx "$name" | LC_ALL=C sort)
[[ $got == "$expected" ]] ||
    qvl_fail "the tarball's files (< missing, > unexpected):"$'\n'"$(diff <(echo "$expected") <(echo "$got") | grep '^[<>]')"
stamp=$(tar -xzOf "$tarball" "$name/cmake/source-date.txt" | grep -E '^[0-9]+$') || true
[[ $stamp == "$(git -C "$source" log -1 --format=%ct)" ]] ||
    qvl_fail "cmake/source-date.txt in the tarball holds '$stamp', not the commit's time"

# read_pkgbuild <folder>: pkgver, source, sha256sums and validpgpkeys of the PKGBUILD there.
read_pkgbuild() {
    # shellcheck disable=SC2154,SC1091  # the PKGBUILD's own variables
    (cd "$1" && source ./PKGBUILD && echo "$pkgver ${source[*]} ${sha256sums[*]} keys:${validpgpkeys[*]-}")
}
# The maintainer is debian/control's, the one place it is set.
maintainer=$(sed -n 's/^Maintainer: *//p' "$source/debian/control")
grep -qxF "# Maintainer: $maintainer" "$tmp/PKGBUILD" ||
    qvl_fail "the PKGBUILD's maintainer is not debian/control's ($maintainer)"
spec_maintainers=$(sed -nE 's/^\* [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{4} (.*) - [^ ]+$/\1/p' \
    "$tmp/qvl-cli.spec" | LC_ALL=C sort -u)
[[ $spec_maintainers == "$maintainer" ]] ||
    qvl_fail "the spec's %changelog names '$spec_maintainers', not debian/control's maintainer ($maintainer)"
pkgbuild=$(read_pkgbuild "$tmp")
[[ $pkgbuild == "$version $name.tar.gz $sha256 keys:" ]] ||
    qvl_fail "PKGBUILD: pkgver, source, sha256sums and validpgpkeys are '$pkgbuild', not '$version $name.tar.gz $sha256 keys:'"

# With a release key: the same tarball, its signature beside it, and the key.
fingerprint=0123456789ABCDEF0123456789ABCDEF01234567
mkdir "$tmp/signed"
QVL_SIGNING_KEY=${fingerprint,,} cmake -DOUTPUT_DIR="$tmp/signed" -DVERSION="$version" -P "$source/packaging/dist.cmake" \
    >"$tmp/dist.log" 2>&1 || { cat "$tmp/dist.log"; qvl_fail "dist.cmake with a release key"; }
pkgbuild=$(read_pkgbuild "$tmp/signed")
expected="$version $name.tar.gz $name.tar.gz.asc $sha256 SKIP keys:$fingerprint"
[[ $pkgbuild == "$expected" ]] ||
    qvl_fail "the signed PKGBUILD: pkgver, source, sha256sums and validpgpkeys are '$pkgbuild', not '$expected'"
# Not a full fingerprint: refused, rather than written into the recipes.
for key in "${fingerprint:24}" "$fingerprint'); rm -rf ~; ('" "release key"; do
    if QVL_SIGNING_KEY=$key cmake -DOUTPUT_DIR="$tmp/signed" -DVERSION="$version" -P "$source/packaging/dist.cmake" \
        >/dev/null 2>&1; then
        qvl_fail "dist.cmake took QVL_SIGNING_KEY='$key'"
    fi
done

if command -v rpmspec >/dev/null; then
    spec=$(rpmspec -q --srpm --qf '%{VERSION}\n' "$tmp/qvl-cli.spec" 2>&1) || true
    [[ $spec == "$version" ]] || qvl_fail "qvl-cli.spec: the version is '$spec', not $version"
    spec=$(rpmspec -P "$tmp/qvl-cli.spec" 2>&1 | sed -n 's/^Source0: *//p') || true
    [[ $spec == "$name.tar.gz" ]] || qvl_fail "qvl-cli.spec: Source0 is '$spec', not $name.tar.gz"
    # The sources and %prep's check, without and with a release key (%gpgverify is Fedora's
    # macro: rpm here leaves it as written).
    gpgverify="%{gpgverify} --keyring='qvl-cli-release-key.asc' --signature='$name.tar.gz.asc' --data='$name.tar.gz'"
    for shape in unsigned signed; do
        folder=$tmp
        expected="Source0: $name.tar.gz"
        if [[ $shape == signed ]]; then
            folder=$tmp/signed
            expected+=$'\n'"Source1: $name.tar.gz.asc"$'\n'"Source2: qvl-cli-release-key.asc"$'\n'"$gpgverify"
        fi
        spec=$(rpmspec -P --define '_sourcedir .' "$folder/qvl-cli.spec" 2>&1 |
            sed -E -n -e 's/^(Source[0-9]+): */\1: /p' -e 's|\./||g; /gpgverify/p') || true
        [[ $spec == "$expected" ]] ||
            qvl_fail "the $shape qvl-cli.spec's sources and check are:"$'\n'"$spec"$'\n'"not:"$'\n'"$expected"
    done
else
    echo "rpmspec is not installed: qvl-cli.spec not read"
fi

# release/run builds from the last commit alone: in a clone with a changed file, or a file git
# neither knows nor ignores, it refuses at once, names the file and builds nothing.
git clone --quiet "$source" "$tmp/clone"
for change in changed untracked; do
    git -C "$tmp/clone" checkout --quiet -- .
    rm -f "$tmp/clone/stray"
    if [[ $change == changed ]]; then
        echo >>"$tmp/clone/CHANGELOG.md"
        file=CHANGELOG.md
    else
        touch "$tmp/clone/stray"
        file=stray
    fi
    status=0
    refusal=$("$tmp/clone/release/run" 2>&1) || status=$?
    [[ $status == 1 && $refusal == *"differs from the last commit"*"$file"* ]] ||
        qvl_fail "release/run with a $change file exited $status and printed: $refusal"
    [[ ! -e $tmp/clone/build ]] || qvl_fail "release/run with a $change file built something"
done
# A signed release says who made it: with the placeholder maintainer of an .example address,
# release/run refuses at once to sign.
git -C "$tmp/clone" checkout --quiet -- .
rm -f "$tmp/clone/stray"
if [[ $maintainer == *.example\> ]]; then
    status=0
    refusal=$(QVL_SIGNING_KEY=$fingerprint "$tmp/clone/release/run" 2>&1) || status=$?
    [[ $status == 1 && $refusal == *"a placeholder"* ]] ||
        qvl_fail "release/run signing with the placeholder maintainer exited $status and printed: $refusal"
    [[ ! -e $tmp/clone/build ]] || qvl_fail "release/run signing with the placeholder maintainer built something"
fi
qvl_finish "packaging: $name.tar.gz and the recipes for it agree"
