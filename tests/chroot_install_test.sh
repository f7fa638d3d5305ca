#!/usr/bin/env bash
# Installs one Debian package of release/run into a clean minimal Debian system of its own
# architecture and the release given (bookworm, Debian 12, unless named; tests/make_chroot.sh's
# system, unpacked afresh; arm64 and armhf run under qemu-user),
# as a user would on a system that has nothing else: apt-get installs it with what it depends
# on. Then the demo and the process-level tests (label process, but for the timed ones, which
# tests/deb_test.sh runs) run inside that system against /usr/bin; the package is purged and
# none of its files may be left.
# The tests are the default build's, for this machine: they run in the system once apt has
# added the C++ runtime they need for this machine's architecture (multiarch, after the demo),
# and they start the installed programs, as they would on the user's machine.
# Logs are left in build/cleanroom/<release>-<architecture>/.
# Needs root, unshare, the default preset's build (cmake --build --preset default), python3,
# and what tests/make_chroot.sh needs.
# usage: tests/chroot_install_test.sh <qvl-cli_<version>_<architecture>.deb> [release]
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=chroot.sh
source "$qvl_root/tests/chroot.sh"
deb=$(realpath "$1")
release=${2:-bookworm}

host=$(dpkg --print-architecture)
arch=$(dpkg-deb -f "$deb" Architecture)
version=$(dpkg-deb -f "$deb" Version)
out=$qvl_root/build/cleanroom/$release-$arch
rm -rf "$out"
mkdir -p "$out"
system=$(mktemp -d "${TMPDIR:-/tmp}/qvl-chroot-$release-$arch-XXXXXX")
trap 'chroot_remove "$system"' EXIT
chroot_unpack "$arch" "$system" "$release"
echo "== ${deb##*/} in a clean $release system for $arch"

cp "$deb" "$system/tmp/"
chroot_run "$system" apt-get update -qq
chroot_run "$system" apt-get install -y -qq --no-install-recommends "/tmp/${deb##*/}" \
    >"$out/install.log" 2>&1 || { cat "$out/install.log"; qvl_abort "apt-get install"; }
# shellcheck disable=SC2016  # dpkg-query's format, not the shell's
status=$(chroot_run "$system" dpkg-query -W -f='${db:Status-Status} ${Version}' qvl-cli)
[[ $status == "installed $version" ]] || qvl_fail "qvl-cli is '$status' after the install"

# The demo, from this source tree (mounted read-only at its own path).
if chroot_run "$system" "$qvl_root/demo/run" /usr/bin >"$out/demo.txt" 2>&1; then
    tail -1 "$out/demo.txt"
else
    cat "$out/demo.txt"
    qvl_fail "the demo against the installed programs"
fi

# The process-level tests as ctest would run them, without ctest in the system: each test
# program with a filter that names its tests carrying the label process and not timed.
if [[ $arch != "$host" ]]; then
    chroot_run "$system" dpkg --add-architecture "$host"
    chroot_run "$system" apt-get update -qq
    chroot_run "$system" apt-get install -y -qq --no-install-recommends "libstdc++6:$host" \
        >>"$out/install.log" 2>&1 || { cat "$out/install.log"; qvl_abort "libstdc++6:$host"; }
fi
programs=/opt/qvl-programs
mkdir -p "$system$programs"
ln -s /usr/bin/qvl-cli /usr/bin/quorvel-sim "$qvl_root/build/default/test_strerror" "$system$programs/"
suites=$(ctest --test-dir "$qvl_root/build/default" -L '^process$' -LE '^timed$' \
    --show-only=json-v1 | python3 -c '
import collections, json, sys
filters = collections.defaultdict(list)
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    name = [a for a in command if a.startswith("--gtest_filter=")]
    if len(name) != 1:
        sys.exit("not a GoogleTest test: " + test["name"])
    filters[command[0]].append(name[0][len("--gtest_filter="):])
for program, names in sorted(filters.items()):
    print(program, ":".join(names))
')
[[ -n $suites ]] || qvl_fail "no process-level tests found in build/default"
while read -r program filter; do
    log=$out/${program##*/}.txt
    if chroot_run "$system" env QVL_TEST_PROGRAMS="$programs" "$program" \
        --gtest_filter="$filter" >"$log" 2>&1; then
        grep -E '^\[  PASSED  \]|^\[  SKIPPED \] [0-9]' "$log" | sed "s|^|${program##*/}: |"
    else
        grep -E '^\[  FAILED  \]' "$log" || tail -40 "$log"
        qvl_fail "${program##*/}'s process-level tests in the clean system"
    fi
done <<<"$suites"

# The purge: every file of the package goes, and its own folders.
chroot_run "$system" apt-get purge -y -qq qvl-cli >>"$out/install.log" 2>&1 ||
    qvl_fail "apt-get purge"
# shellcheck disable=SC2016  # dpkg-query's format, not the shell's
status=$(chroot_run "$system" dpkg-query -W -f='${db:Status-Status}' qvl-cli 2>/dev/null) || true
[[ -z $status || $status == not-installed ]] || qvl_fail "qvl-cli is '$status' after the purge"
left=$(dpkg-deb --contents "$deb" | awk '{print substr($6, 2)}' | qvl_purge_leftovers "$system")
[[ -z $left ]] || qvl_fail "left after the purge: ${left//$'\n'/ }"
qvl_finish "$arch's package: installed, tested and purged in a clean $release system"
