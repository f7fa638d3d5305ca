#!/usr/bin/env bash
# Checks release/apt-repo and release/sign on a small release of its own making (tiny packages
# for amd64, arm64 and armhf, a source tarball, SHA256SUMS), signed with throwaway keys made
# in a temporary GNUPGHOME:
# - the unsigned repository: the same bytes from another folder, time zone, umask and order of
#   the files given; Release dated by SOURCE_DATE_EPOCH; each architecture's index; earlier
#   packages kept from a previous repository, and a package of the same name with other bytes
#   refused;
# - signing: each signature verifies with sqv and with gpgv against the exported public key
#   alone, and each is refused once its file is changed, or when another key made it;
#   release/sign refuses a key not named by its full fingerprint, or missing from the keyring;
#   no secret key material is left in the release.
# Exits 77 (skipped) when gpg, gpgv, sqv, apt-ftparchive or dpkg-deb is missing, or when the
# source tree is not the top of a git clone: releases are made and signed from a clone, and a
# package built from the source tarball ships neither script, so its build doesn't need the
# signing tools.
# usage: sign_test.sh <source dir>
set -euo pipefail

source=$(cd "$1" && pwd)
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
if ! qvl_is_clone_top "$source"; then
    echo "SKIP: $source is not the top of a git clone"
    exit "$QVL_SKIP"
fi
qvl_require_tools gpg gpgv sqv apt-ftparchive dpkg-deb

qvl_scratch_dir sign
tmp=$qvl_scratch
export GNUPGHOME=$tmp/gnupg
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    gpgconf --kill all 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$GNUPGHOME"


# make_release <folder> <version>: a package of the version for each architecture, a source
# tarball and SHA256SUMS.
make_release() {
    local dist=$1 version=$2 arch
    mkdir -p "$dist" "$tmp/pkg/DEBIAN"
    for arch in amd64 arm64 armhf; do
        printf 'Package: qvl-cli\nVersion: %s\nArchitecture: %s\nMaintainer: test <t@t.invalid>\nDescription: test\n test\n' \
            "$version" "$arch" >"$tmp/pkg/DEBIAN/control"
        dpkg-deb -Zgzip --root-owner-group --build "$tmp/pkg" "$dist/qvl-cli_${version}_$arch.deb" >/dev/null
    done
    echo "source $version" | gzip -n >"$dist/qvl-cli-$version.tar.gz"
    (cd "$dist" && sha256sum -- * >SHA256SUMS)
}
export SOURCE_DATE_EPOCH=1700000000
make_release "$tmp/one" 1.0

# --- The unsigned repository.
"$source/release/apt-repo" "$tmp/one" >/dev/null || qvl_fail "release/apt-repo"
repo=$tmp/one/apt
[[ $(sed -n 's/^Date: //p' "$repo/dists/stable/Release") == "Tue, 14 Nov 2023 22:13:20 +0000" ]] ||
    qvl_fail "Release's Date is not SOURCE_DATE_EPOCH's: $(grep '^Date' "$repo/dists/stable/Release")"
for arch in amd64 arm64 armhf; do
    got=$(sed -n 's/^Filename: //p' "$repo/dists/stable/main/binary-$arch/Packages")
    [[ $got == "pool/main/q/qvl-cli/qvl-cli_1.0_$arch.deb" ]] || qvl_fail "$arch's index lists: $got"
    zcat "$repo/dists/stable/main/binary-$arch/Packages.gz" |
        cmp -s - "$repo/dists/stable/main/binary-$arch/Packages" || qvl_fail "$arch's Packages.gz"
done
# The same release elsewhere, its files copied in another order, in another time zone and umask.
mkdir "$tmp/elsewhere"
for file in $(cd "$tmp/one" && ls -r -- *.deb *.tar.gz SHA256SUMS); do
    cp "$tmp/one/$file" "$tmp/elsewhere/"
done
(umask 0002 && TZ=Asia/Kolkata LC_ALL=C.UTF-8 "$source/release/apt-repo" "$tmp/elsewhere" >/dev/null)
diff -r "$repo" "$tmp/elsewhere/apt" >/dev/null || qvl_fail "the repository differs when made elsewhere"
modes() { (cd "$1" && find . -printf '%M %p\n' | LC_ALL=C sort); }
[[ $(modes "$repo") == "$(modes "$tmp/elsewhere/apt")" ]] ||
    qvl_fail "the repository's modes differ under umask 0002"

# A newer release keeps the earlier packages given the previous repository.
make_release "$tmp/two" 1.1
"$source/release/apt-repo" --previous "$repo" "$tmp/two" >/dev/null || qvl_fail "apt-repo --previous"
got=$(sed -n 's/^Version: //p' "$tmp/two/apt/dists/stable/main/binary-arm64/Packages" | tr '\n' ' ')
[[ $got == "1.0 1.1 " ]] || qvl_fail "with the previous repository, arm64's index lists versions: $got"
# A previous package of the same name with other bytes is not replaced.
cp -r "$repo" "$tmp/changed"
echo >>"$tmp/changed/pool/main/q/qvl-cli/qvl-cli_1.0_amd64.deb"
cp "$tmp/one"/qvl-cli_1.0_*.deb "$tmp/two/"
if "$source/release/apt-repo" --previous "$tmp/changed" "$tmp/two" >/dev/null 2>&1; then
    qvl_fail "apt-repo replaced a published package with other bytes"
fi
rm -f "$tmp/two"/qvl-cli_1.0_*.deb

# --- Signing, with throwaway keys without a passphrase.
new_key() {
    gpg --batch --quiet --passphrase '' --quick-generate-key "$1" ed25519 sign 1d 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}'
}
key=$(new_key 'qvl-cli test release key')
other=$(new_key 'someone else')
[[ -n $key && -n $other ]] || qvl_abort "gpg made no key"

"$source/release/apt-repo" "$tmp/one" >/dev/null
QVL_SIGNING_KEY=$key "$source/release/sign" "$tmp/one" >"$tmp/sign.log" 2>&1 ||
    { cat "$tmp/sign.log"; qvl_fail "release/sign"; }
public=$tmp/one/qvl-cli-release-key.asc
gpg --batch --dearmor <"$public" >"$tmp/public.gpg"
[[ $(gpg --batch --with-colons --show-keys "$public" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}') == "$key" ]] ||
    qvl_fail "qvl-cli-release-key.asc is not the signing key's public half"
if grep -rlq 'PRIVATE KEY' "$tmp/one" || grep -q 'PRIVATE KEY' "$tmp/sign.log"; then
    qvl_fail "secret key material in the release or release/sign's output"
fi
release=$tmp/one/apt/dists/stable
# by_sqv / by_gpgv <signature> [<file>]: whether the public key alone verifies it.
by_sqv() { sqv --keyring "$public" "$1" "$2" >/dev/null 2>&1; }
by_gpgv() { gpgv --keyring "$tmp/public.gpg" "$@" >/dev/null 2>&1; }
good=("SHA256SUMS.asc SHA256SUMS" "qvl-cli-1.0.tar.gz.asc qvl-cli-1.0.tar.gz"
    "apt/dists/stable/Release.gpg apt/dists/stable/Release")
for pair in "${good[@]}"; do
    read -r signature file <<<"$pair"
    by_sqv "$tmp/one/$signature" "$tmp/one/$file" || qvl_fail "sqv refuses $signature"
    by_gpgv "$tmp/one/$signature" "$tmp/one/$file" || qvl_fail "gpgv refuses $signature"
done
by_gpgv "$release/InRelease" || qvl_fail "gpgv refuses InRelease"
diff <(sed -n '/^-----BEGIN PGP SIGNED/,/^-----BEGIN PGP SIGNATURE/p' "$release/InRelease" | sed '1,3d;$d') \
    "$release/Release" >/dev/null || qvl_fail "InRelease does not hold Release"

# Refused: each signed file changed after signing, and each signature made by another key.
mkdir "$tmp/bad"
for pair in "${good[@]}"; do
    read -r signature file <<<"$pair"
    cp "$tmp/one/$file" "$tmp/bad/changed"
    echo "one more line" >>"$tmp/bad/changed"
    gpg --batch --yes --quiet --local-user "$other!" --armor --detach-sign \
        --output "$tmp/bad/other.asc" "$tmp/one/$file"
    for verifier in by_sqv by_gpgv; do
        ! "$verifier" "$tmp/one/$signature" "$tmp/bad/changed" ||
            qvl_fail "$verifier accepts $signature for a changed ${file##*/}"
        ! "$verifier" "$tmp/bad/other.asc" "$tmp/one/$file" ||
            qvl_fail "$verifier accepts another key's signature of ${file##*/}"
    done
done
sed 's/^Suite: stable$/Suite: unstable/' "$release/InRelease" >"$tmp/bad/InRelease"
! by_gpgv "$tmp/bad/InRelease" || qvl_fail "gpgv accepts a changed InRelease"

# release/sign wants the full fingerprint of a key in the keyring.
for named in "" "${key: -16}" "qvl-cli test release key" "${other//?/0}"; do
    if QVL_SIGNING_KEY=$named "$source/release/sign" "$tmp/one" >/dev/null 2>&1; then
        qvl_fail "release/sign signed with QVL_SIGNING_KEY='$named'"
    fi
done

qvl_finish "release signing: the repository is reproducible, good signatures verify, bad ones are refused"
