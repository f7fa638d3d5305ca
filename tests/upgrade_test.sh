#!/usr/bin/env bash
# Upgrades in a clean Debian system of the release given (bookworm, Debian 12, unless named;
# tests/make_chroot.sh's, unpacked into a scratch folder and entered with chroot in a mount
# namespace of its own), from an apt repository on a file:
# URI signed by a throwaway key, following the README's lines as printed (sudo a stand-in that
# runs the command, apt answering yes, the repository's address replaced by the file: URI):
# - the previous release's amd64 package, built from its tag (or commit) with the same
#   debian/ (nocheck), is published and installed;
# - this release's, from <dist folder>, is published into the same repository, which keeps the
#   previous one, and `apt upgrade` installs it; its programs pass the demo, and `apt purge`
#   leaves none of its files;
# - a client that has the new repository's lists, offered that repository with its Release
#   changed after signing, warns, exits 0 and keeps its lists; offered the previous release's
#   repository, it takes it without a word (nothing dates a Release out);
# - to a client without lists, the repository with its Release changed after signing, and the
#   repository signed by another key, make `apt update` fail, and nothing is installed from
#   them.
# The previous release is the newest tag v<version> below this release's version that HEAD
# holds; without one, the commit 0.3.0 was released from. Each part's time is printed.
# Needs root, mmdebstrap, gpg, apt-ftparchive, dpkg-buildpackage and git; skips (77) otherwise.
# usage: tests/upgrade_test.sh [dist folder] [previous release's tag or commit] [release]
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=chroot.sh
source "$qvl_root/tests/chroot.sh"
dist=$(cd "${1:-$qvl_root/build/dist}" && pwd)
previous_ref=${2:-}
release=${3:-bookworm}
# The commit 0.3.0 was released from, before releases were tagged.
untagged_0_3_0=bc4f5a29207bd58942ca9561db01f230a5619633

if ((EUID != 0)); then
    echo "SKIP: needs root (chroot, apt)"
    exit "$QVL_SKIP"
fi
qvl_require_tools mmdebstrap gpg apt-ftparchive dpkg-buildpackage git unshare

shopt -s nullglob
new_debs=()
for deb in "$dist"/*.deb; do
    [[ $(dpkg-deb -f "$deb" Architecture) != amd64 ]] || new_debs+=("$deb")
done
((${#new_debs[@]} == 1)) || qvl_abort "not one amd64 package in $dist"
new_version=$(dpkg-deb -f "${new_debs[0]}" Version)

if [[ -z $previous_ref ]]; then
    while read -r tag; do
        if dpkg --compare-versions "${tag#v}" lt "$new_version"; then
            previous_ref=$tag
            break
        fi
    done < <(git -C "$qvl_root" tag --merged HEAD --list 'v[0-9]*' --sort=-version:refname)
    previous_ref=${previous_ref:-$untagged_0_3_0}
fi

qvl_scratch_dir upgrade
work=$qvl_scratch
export GNUPGHOME=$work/gnupg
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    gpgconf --kill all 2>/dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir -m 700 "$GNUPGHOME"

qvl_step "the previous release ($previous_ref), amd64, built without its tests"
old=$work/old
mkdir -p "$old" "$work/build"
previous_version=$(git -C "$qvl_root" show "$previous_ref:debian/changelog" |
    sed -n '1s/^qvl-cli (\([^)]*\)) .*/\1/p')
dpkg --compare-versions "$previous_version" lt "$new_version" ||
    qvl_abort "the previous release $previous_version is not older than $new_version"
git -C "$qvl_root" archive --prefix="qvl-cli-$previous_version/" "$previous_ref" | gzip -n \
    >"$old/qvl-cli-$previous_version.tar.gz"
tar -xzf "$old/qvl-cli-$previous_version.tar.gz" -C "$work/build"
(
    cd "$work/build/qvl-cli-$previous_version"
    DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --build=binary --no-sign >../build.log 2>&1
) || { tail -30 "$work/build/build.log"; qvl_abort "building $previous_version"; }
cp "$work/build/qvl-cli_${previous_version}_amd64.deb" "$old/"
(cd "$old" && sha256sum -- * >SHA256SUMS)

qvl_step "the repositories: the previous release, then this one added, signed by a throwaway key"
new_key() {
    gpg --batch --quiet --passphrase '' --quick-generate-key "$1" ed25519 sign 1d 2>/dev/null
    gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}'
}
key=$(new_key 'qvl-cli upgrade test key')
other=$(new_key 'someone else')
new=$work/new
mkdir "$new"
for file in "$dist"/*; do
    [[ -f $file && $file != *.asc ]] && cp "$file" "$new/"
done
"$qvl_root/release/apt-repo" "$old" >/dev/null
"$qvl_root/release/apt-repo" --previous "$old/apt" "$new" >/dev/null
QVL_SIGNING_KEY=$key "$qvl_root/release/sign" "$old" >/dev/null
QVL_SIGNING_KEY=$key "$qvl_root/release/sign" "$new" >/dev/null
# This release's files as signed (release/sign has checked them with gpgv): sqv too, against
# the public key alone.
if command -v sqv >/dev/null; then
    for file in SHA256SUMS "qvl-cli-${new_version%-*}.tar.gz" apt/dists/stable/Release; do
        signature=$new/$file.asc
        [[ $file == */Release ]] && signature=$new/$file.gpg
        sqv --keyring "$new/qvl-cli-release-key.asc" "$signature" "$new/$file" >/dev/null ||
            qvl_fail "sqv refuses the signature of $file"
    done
fi
# Refused: the new repository with Release changed after signing (as by someone who would
# point it at other packages), and signed by another key.
cp -r "$new" "$work/foreign"
QVL_SIGNING_KEY=$other "$qvl_root/release/sign" "$work/foreign" >/dev/null
cp -r "$new/apt" "$work/changed"
sed -i 's/^Label: qvl-cli$/Label: qvl-cli, changed/' \
    "$work/changed/dists/stable/Release" "$work/changed/dists/stable/InRelease"

qvl_step "the clean $release system"
chroot=$work/root
chroot_unpack amd64 "$chroot" "$release"
# apt reads this repository alone, and answers yes as the user would; sudo runs the command
# (root already).
rm -f "$chroot/etc/apt/sources.list" "$chroot"/etc/apt/sources.list.d/*
echo 'APT::Get::Assume-Yes "true";' >"$chroot/etc/apt/apt.conf.d/90assume-yes"
printf '#!/bin/sh\nexec "$@"\n' >"$chroot/usr/local/bin/sudo"
chmod 755 "$chroot/usr/local/bin/sudo"
mkdir -p "$chroot/srv/qvl-cli" "$chroot/root/qvl/tests"
cp -r "$qvl_root/demo" "$chroot/root/qvl/"
cp "$qvl_root/tests/lib.sh" "$qvl_root/tests/scratch.sh" "$qvl_root/tests/scratch_reaper.sh" \
    "$chroot/root/qvl/tests/"
cp "$new/qvl-cli-release-key.asc" "$chroot/root/"
# serve <repository>: what the file: URI holds from now on.
serve() {
    rm -rf "$chroot/srv/qvl-cli/apt"
    cp -r "$1" "$chroot/srv/qvl-cli/apt"
}
# in_chroot <command>: runs the shell command in /root of the clean system (chroot_run);
# output in $work/out, status in $status.
in_chroot() {
    status=0
    chroot_run "$chroot" sh -c "cd /root && $1" >"$work/out" 2>&1 </dev/null || status=$?
}
installed_version() {
    in_chroot "dpkg-query -W -f='\${db:Status-Status} \${Version}' qvl-cli"
    cat "$work/out"
}

# The README's blocks that add the repository and upgrade, the address replaced.
readme_block() {
    local block
    block=$(qvl_doc_block "$qvl_root/README.md" "$1") || qvl_abort "no README block to run"
    printf '%s\n' "${block//https:\/\/downloads.example.org\/qvl-cli\/apt/file:/srv/qvl-cli/apt}"
}
readme_block 'Signed-By: /etc/apt/keyrings/qvl-cli.asc' >"$chroot/root/add-repository.sh"
readme_block 'sudo apt update && sudo apt upgrade' >"$chroot/root/upgrade.sh"
grep -q '^URIs: file:/srv/qvl-cli/apt$' "$chroot/root/add-repository.sh" ||
    qvl_abort "no README block adds the repository at its address"

qvl_step "install $previous_version from the signed repository"
serve "$old/apt"
in_chroot "sh add-repository.sh"
((status == 0)) || { cat "$work/out"; qvl_fail "adding the repository and installing exited $status"; }
[[ $(installed_version) == "installed $previous_version" ]] ||
    qvl_fail "after the install: $(cat "$work/out")"

qvl_step "upgrade to $new_version, the demo, the purge"
serve "$new/apt"
in_chroot "sh upgrade.sh"
((status == 0)) || { cat "$work/out"; qvl_fail "the upgrade exited $status"; }
[[ $(installed_version) == "installed $new_version" ]] || qvl_fail "after the upgrade: $(cat "$work/out")"
in_chroot "apt-cache madison qvl-cli | wc -l"
[[ $(cat "$work/out") == 2 ]] || qvl_fail "the repository does not offer both versions: $(cat "$work/out")"
in_chroot "bash qvl/demo/run /usr/bin"
((status == 0)) || { cat "$work/out"; qvl_fail "the demo against the upgraded package"; }
tail -n 1 "$work/out"
in_chroot "dpkg-query -L qvl-cli"
cp "$work/out" "$work/files"
in_chroot "apt purge qvl-cli"
((status == 0)) || { cat "$work/out"; qvl_fail "apt purge exited $status"; }
in_chroot "dpkg-query -W -f='\${db:Status-Abbrev}' qvl-cli 2>/dev/null || true"
[[ -z $(cat "$work/out") ]] || qvl_fail "after the purge, dpkg still knows qvl-cli: $(cat "$work/out")"
left=$(qvl_purge_leftovers "$chroot" <"$work/files")
[[ -z $left ]] || qvl_fail "left after the purge: ${left//$'\n'/ }"

# A client that already has this release's lists, as the README tells: a Release changed after
# signing only warns (apt keeps the lists it has and exits 0), and the previous release's
# repository, signed by the same key, is taken without a word: nothing dates it out (no
# Valid-Until), so apt cannot tell it from a mirror that stopped.
qvl_step "an existing client: a changed Release warns and keeps the lists; an older one is taken"
candidate() {
    in_chroot "apt-cache policy qvl-cli"
    sed -n 's/^ *Candidate: //p' "$work/out"
}
# update_from <repository> [command first]: serves the repository, runs apt-get update after
# the command; its output in $output, its status in $status.
update_from() {
    serve "$1"
    in_chroot "${2:-}apt-get update"
    output=$(cat "$work/out")
}
update_from "$new/apt"
((status == 0)) || qvl_fail "apt-get update of the new repository exited $status: $output"
update_from "$work/changed"
((status == 0)) || qvl_fail "apt-get update of a changed Release, lists in place, exited $status"
grep -q 'The repository is not updated and the previous index files will be used' <<<"$output" ||
    qvl_fail "apt-get update of a changed Release, lists in place, did not warn: $output"
[[ $(candidate) == "$new_version" ]] || qvl_fail "after the changed Release, apt offers $(candidate)"
update_from "$old/apt"
((status == 0)) || qvl_fail "apt-get update of the previous repository exited $status"
! grep -q '^[WE]:' <<<"$output" || qvl_fail "apt-get update of the previous repository said: $output"
[[ $(candidate) == "$previous_version" ]] ||
    qvl_fail "after the previous repository, apt offers $(candidate), not $previous_version"
# The README's line that shows which release's repository the system read: its date.
readme_block "grep -h '^Date:' /var/lib/apt/lists/*qvl-cli_apt_dists_stable_InRelease" \
    >"$chroot/root/date.sh"
in_chroot "sh date.sh"
[[ $(cat "$work/out") == "$(grep '^Date:' "$old/apt/dists/stable/Release")" ]] ||
    qvl_fail "the README's date line printed: $(cat "$work/out")"

qvl_step "refused: Release changed after signing, and another key's signature"
for case in changed foreign; do
    repository=$work/$case
    [[ $case == foreign ]] && repository=$work/foreign/apt
    update_from "$repository" "rm -rf /var/lib/apt/lists/* && "
    ((status == 100)) || qvl_fail "apt-get update exited $status with the repository ($case): $output"
    # apt through gpgv (Debian 12) or through sqv (Debian 13), which words it otherwise.
    grep -Eq 'GPG error: .*(BADSIG|NO_PUBKEY)|OpenPGP signature verification failed: .*(Message has been manipulated|Missing key)' \
        <<<"$output" ||
        qvl_fail "apt-get update ($case) said no word of the signature: $output"
    in_chroot "apt-get install qvl-cli"
    ((status != 0)) || qvl_fail "apt-get installed qvl-cli from the repository ($case)"
    in_chroot "dpkg-query -W -f='\${db:Status-Abbrev}' qvl-cli 2>/dev/null || true"
    [[ -z $(cat "$work/out") ]] || qvl_fail "qvl-cli is on the system after the repository ($case)"
done
qvl_step end

qvl_finish "upgrade ($release): $previous_version installed from the signed repository, upgraded to $new_version, purged; a changed Release and another key refused"
