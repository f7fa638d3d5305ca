# shellcheck shell=bash
# Sourced by the clean-room scripts (tests/chroot_build.sh, tests/chroot_install_test.sh,
# tests/upgrade_test.sh, tests/readme_clean_system_test.sh): a fresh copy of a clean Debian
# system, and commands run inside it.
# `chroot_unpack <architecture> <folder> [release]` unpacks tests/make_chroot.sh's system of
# that architecture and release (bookworm unless given; made if missing) into <folder>, which
# must be empty or missing.
# `chroot_run <folder> <command> [arguments...]` runs the command as root in that system, in
# mount and PID namespaces of its own: /proc, /dev and, read-only at the same path, this
# source tree (its build folders included) are mounted for it, and every mount and process goes
# when the command ends. The environment is reset to a few variables (PATH has
# /usr/local's folders first, as Debian's default does); pass others with `env`.
# `chroot_remove <folder>` removes the copy, refusing if anything is still mounted below it.

chroot_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

chroot_unpack() {
    local tarball
    tarball=$("$chroot_source/tests/make_chroot.sh" "$1" "${3:-bookworm}") || return 1
    mkdir -p "$2"
    tar -C "$2" -xf "$tarball" || return 1
    # apt in the copy reaches the archive with the host's resolver.
    cp -L /etc/resolv.conf "$2/etc/resolv.conf"
}

chroot_run() {
    local folder=$1
    shift
    # shellcheck disable=SC2016  # expanded by the inner shell
    unshare --mount --pid --fork --kill-child -- bash -c '
        set -e
        folder=$1 source=$2
        shift 2
        mount --make-rprivate /
        mount -t proc proc "$folder/proc"
        mount --rbind /dev "$folder/dev"
        mkdir -p "$folder$source"
        mount --bind "$source" "$folder$source"
        mount -o remount,bind,ro "$folder$source"
        exec chroot "$folder" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp \
            LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
    ' chroot_run "$folder" "$chroot_source" "$@"
}

chroot_remove() {
    if findmnt --list --noheadings --output TARGET | grep -q "^$1/"; then
        echo "chroot_remove: something is still mounted below $1; left in place" >&2
        return 1
    fi
    rm -rf --one-file-system "$1"
}
