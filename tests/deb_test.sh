#!/usr/bin/env bash
# Checks one Debian package of release/run as built and as installed, on this machine (an
# arm64 or armhf package runs under qemu-user through binfmt_misc): its architecture, files
# and dependencies, a dynamically linked qvl-cli for that architecture, lintian (no error or
# warning, pedantic and informational tags shown); then installs it with apt-get, runs the
# process-level tests (test preset `installed`) and the demo against /usr/bin/qvl-cli and
# /usr/bin/quorvel-sim, purges it and checks that none of its files is left.
# Needs root, and the default preset's build for the tests (cmake --build --preset default).
# usage: tests/deb_test.sh <qvl-cli_<version>_<architecture>.deb>
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
deb=$(realpath "$1")
cd "$qvl_root"

arch=$(dpkg-deb -f "$deb" Architecture)
version=$(dpkg-deb -f "$deb" Version)
[[ ${deb##*/} == "qvl-cli_${version}_$arch.deb" ]] || qvl_fail "the file name of $arch's package"
echo "== $deb"

# Every regular file, and its mode (the links are below); folders must be 0755, everything
# owned by root.
expected=$(sort <<EOF
-rwxr-xr-x ./usr/bin/quorvel-sim
-rwxr-xr-x ./usr/bin/qvl-cli
-rw-r--r-- ./usr/share/bash-completion/completions/qvl-cli
-rw-r--r-- ./usr/share/doc/qvl-cli/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/qvl-cli/changelog.gz
-rw-r--r-- ./usr/share/doc/qvl-cli/copyright
-rw-r--r-- ./usr/share/fish/vendor_completions.d/quorvel-sim.fish
-rw-r--r-- ./usr/share/fish/vendor_completions.d/qvl-cli.fish
-rw-r--r-- ./usr/share/lintian/overrides/qvl-cli
-rw-r--r-- ./usr/share/man/man1/quorvel-sim.1.gz
-rw-r--r-- ./usr/share/man/man1/qvl-cli.1.gz
-rw-r--r-- ./usr/share/zsh/vendor-completions/_quorvel-sim
-rw-r--r-- ./usr/share/zsh/vendor-completions/_qvl-cli
EOF
)
listing=$(dpkg-deb --contents "$deb")
got=$(awk '$1 ~ /^-/ {print $1, $6}' <<<"$listing" | sort)
[[ $got == "$expected" ]] ||
    qvl_fail "files (< missing, > unexpected):"$'\n'"$(diff <(echo "$expected") <(echo "$got") | grep '^[<>]')"
# One bash completion file completes both programs; the second name is a link to it.
links=$(awk '$1 ~ /^l/ {print $6, $7, $8}' <<<"$listing")
[[ $links == "./usr/share/bash-completion/completions/quorvel-sim -> qvl-cli" ]] ||
    qvl_fail "the links are not quorvel-sim's bash completion alone:"$'\n'"$links"
odd=$(awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x")' <<<"$listing")
[[ -z $odd ]] || qvl_fail "entries with another owner or mode:"$'\n'"$odd"
[[ $(dpkg-deb -f "$deb" Depends) == *"libc6 ("* ]] || qvl_fail "Depends does not name libc6"

# The ELF machine readelf names for each architecture; the program must have an interpreter.
declare -A machines=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64 [armhf]=ARM)
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/qvl-deb-XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
for program in qvl-cli quorvel-sim; do
    header=$(readelf --file-header --program-headers "$unpacked/usr/bin/$program")
    machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
    [[ $machine == "${machines[$arch]:-?}" ]] || qvl_fail "$program is built for $machine"
    grep -q 'Requesting program interpreter' <<<"$header" || qvl_fail "$program is not dynamic"
    # The C library alone: no C++ runtime, and GCC's helpers linked in, not libgcc_s. On arm64
    # glibc keeps the stack protector's guard in the dynamic loader, which the program then
    # names too; it is its interpreter, loaded in any case.
    interpreter=$(sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p' <<<"$header")
    needed=$(readelf --dynamic "$unpacked/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
        grep -vxF "${interpreter##*/}")
    [[ $needed == libc.so.6 ]] || qvl_fail "$program needs ${needed//$'\n'/ }, not libc.so.6 alone"
done
[[ $(dpkg-deb -f "$deb" Depends) != *libgcc* ]] || qvl_fail "Depends names GCC's runtime library"

# lintian leaves scratch files of its own in $TMPDIR; its warning about running as root is
# not a finding.
TMPDIR=$unpacked lintian --fail-on error,warning --pedantic --display-info "$deb" ||
    qvl_fail "lintian found an error or a warning"

# From here on the package is on the system; it goes whatever happens.
installed() { dpkg-query -W -f='${db:Status-Status}' "qvl-cli:$arch" 2>/dev/null | grep -qx installed; }
purge() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "qvl-cli:$arch" >/dev/null; }
trap 'installed && purge; rm -rf "$unpacked"' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >/dev/null
installed || qvl_fail "apt-get did not install qvl-cli:$arch"

# The test suite finds test_strerror beside the programs under test; glibc's error texts are
# the same on every architecture, so the suite's own build of it serves.
mkdir -p build/installed
ln -sfn /usr/bin/qvl-cli build/installed/qvl-cli
ln -sfn /usr/bin/quorvel-sim build/installed/quorvel-sim
ln -sfn ../default/test_strerror build/installed/test_strerror
# A foreign architecture's programs run under qemu-user, where the tests held to wall-clock
# limits would time the emulator rather than the programs: they run natively, against the
# amd64 package and every other native build, and are left out here.
emulated=()
[[ $arch == "$(dpkg --print-architecture)" ]] || emulated=(--label-exclude '^timed$')
ctest --preset installed "${emulated[@]}" ||
    qvl_fail "the process-level tests against the installed programs"
demo=build/installed/demo-$arch.txt
demo/run /usr/bin >"$demo" || { cat "$demo"; qvl_fail "the demo against the installed programs"; }
tail -1 "$demo"

purge
if installed; then
    qvl_fail "qvl-cli:$arch is still installed after the purge"
fi
# Every file of the package goes, and its own folders; those the system shares, such as
# /usr/bin, stay.
left=$(awk '{print substr($6, 2)}' <<<"$listing" | qvl_purge_leftovers "")
[[ -z $left ]] || qvl_fail "left after the purge: ${left//$'\n'/ }"
qvl_finish "$arch's package: all checks passed"
