#!/usr/bin/env bash
# Checks what gets installed: `cmake --install --strip` into a temporary prefix; or (with "deb")
# the Debian package that cpack builds under umask 002, read back with dpkg-deb and checked by
# lintian; or (with "packager") a build configured as another distribution's packager would:
# tests off, an absolute bin folder and a zsh completion folder of its own, installed stripped.
# The deb check exits 77 (skipped) without dpkg-deb or in a build that names its own zsh folder,
# and after its other checks without lintian; the prefix check in a build with absolute folders.
# usage: install_test.sh prefix|deb|packager <build dir> <source dir> <quorvel-sim built: 1 or 0>
# shellcheck source-path=SCRIPTDIR
set -uo pipefail

mode=$1
build=$2
source=$3
with_sim=$4

if [[ $mode == deb ]] && ! command -v dpkg-deb >/dev/null; then
    echo "SKIP: dpkg-deb is not installed"
    exit 77
fi
# Another distribution's packaging build (Arch's, an RPM's, on a Debian machine) names its own
# zsh folder; what cpack packs from it is not laid out as a Debian package.
if [[ $mode == deb ]] && grep -q '^QVL_ZSH_COMPLETION_DIR:[A-Z]*=.' "$build/CMakeCache.txt"; then
    echo "SKIP: the build sets its own zsh completion folder (QVL_ZSH_COMPLETION_DIR)"
    exit 77
fi

# A build configured with absolute install folders (of those this project installs to), as a
# distribution's packaging may be, installs there whatever the prefix: into the system itself.
if [[ $mode == prefix ]] &&
    grep -qE '^(CMAKE_INSTALL_(BINDIR|DATAROOTDIR|DATADIR|MANDIR|DOCDIR)|QVL_ZSH_COMPLETION_DIR):[A-Z]*=/' "$build/CMakeCache.txt"; then
    echo "SKIP: the build installs to absolute folders, outside any prefix"
    exit 77
fi

# shellcheck source=scratch.sh
source "$(dirname "$0")/scratch.sh"
scratch_dir install
tmp=$scratch
trap 'rm -rf "$tmp"' EXIT

failed=0
fail() {
    echo "FAIL: $1"
    failed=1
}

# The files every install holds, relative to the prefix; the .deb's prefix is /usr, where
# the zsh completion goes to Debian's vendor-completions instead of site-functions.
expected_files() {
    local zsh_dir=$1
    echo bin/qvl-cli
    echo share/bash-completion/completions/qvl-cli
    echo share/fish/vendor_completions.d/qvl-cli.fish
    echo share/man/man1/qvl-cli.1.gz
    echo share/doc/qvl-cli/copyright
    echo share/doc/qvl-cli/changelog.gz
    # The package holds the licence in its copyright file only.
    [[ $zsh_dir == vendor-completions ]] || echo share/doc/qvl-cli/LICENSE
    echo "share/zsh/$zsh_dir/_qvl-cli"
    if [[ $with_sim == 1 ]]; then
        echo bin/quorvel-sim
        echo share/bash-completion/completions/quorvel-sim
        echo share/fish/vendor_completions.d/quorvel-sim.fish
        echo "share/zsh/$zsh_dir/_quorvel-sim"
    fi
    if [[ -f $source/man/quorvel-sim.1 ]]; then
        echo share/man/man1/quorvel-sim.1.gz
    fi
}

# Compares two sorted lists, naming what is missing and what is unexpected.
compare_lists() {
    local expected=$1 got=$2
    [[ $got == "$expected" ]] && return 0
    fail "installed files differ (< missing, > unexpected):"$'\n'"$(diff <(echo "$expected") <(echo "$got") | grep '^[<>]')"
}

# Checks the installed copies against the sources and the build, and that the program runs.
check_tree() {
    local root=$1 zsh_dir=$2 page
    # Manual pages and the changelog are gzipped with -9n: best compression, no name or time.
    for page in "$build"/man/*.1; do
        cmp -s "$root/share/man/man1/${page##*/}.gz" <(gzip -9n -c "$page") ||
            fail "${page##*/}.gz is not the built page gzipped with -9n"
    done
    cmp -s "$root/share/doc/qvl-cli/changelog.gz" <(gzip -9n -c "$build/doc/changelog") ||
        fail "changelog.gz is not the built changelog gzipped with -9n"
    cmp -s "$root/share/doc/qvl-cli/copyright" "$build/doc/copyright" || fail "copyright differs"
    # A stripped install drops the .comment section too.
    local program
    for program in "$root"/bin/*; do
        ! readelf -S "$program" | grep -q '\.comment' || fail "${program##*/} keeps .comment"
    done
    cmp -s "$root/share/bash-completion/completions/qvl-cli" "$source/completions/qvl-cli.bash" ||
        fail "bash completion differs"
    cmp -s "$root/share/zsh/$zsh_dir/_qvl-cli" "$source/completions/_qvl-cli" ||
        fail "zsh completion differs"
    cmp -s "$root/share/fish/vendor_completions.d/qvl-cli.fish" "$source/completions/qvl-cli.fish" ||
        fail "fish completion differs"
    if [[ $with_sim == 1 ]]; then
        cmp -s "$root/share/bash-completion/completions/quorvel-sim" "$source/completions/qvl-cli.bash" ||
            fail "quorvel-sim's bash completion differs"
        cmp -s "$root/share/zsh/$zsh_dir/_quorvel-sim" "$source/completions/_quorvel-sim" ||
            fail "quorvel-sim's zsh completion differs"
        cmp -s "$root/share/fish/vendor_completions.d/quorvel-sim.fish" "$source/completions/quorvel-sim.fish" ||
            fail "quorvel-sim's fish completion differs"
    fi
    local usage
    usage=$("$root/bin/qvl-cli" --help) || fail "installed qvl-cli --help failed"
    usage=${usage%%$'\n'*}
    [[ $usage == "usage: qvl-cli -ipc <socket_path> <command> [command_arguments...]" ]] ||
        fail "installed qvl-cli printed '$usage'"
}

if [[ $mode == packager ]]; then
    # A build of its own, of the programs only (no optimisation, for time), configured from the
    # source tree as a distribution's packaging would.
    packaging=$tmp/build
    if ! cmake -S "$source" -B "$packaging" -G Ninja -DBUILD_TESTING=OFF -DQVL_BUILD_BENCH=OFF \
        -DCMAKE_INSTALL_BINDIR="$tmp/absolute/bin" \
        -DQVL_ZSH_COMPLETION_DIR=share/zsh/functions/Completion/Unix >"$tmp/build.log" 2>&1 ||
        ! cmake --build "$packaging" >>"$tmp/build.log" 2>&1; then
        echo "FAIL: configuring or building"
        tail -20 "$tmp/build.log"
        exit 1
    fi
    tests=$(ctest --test-dir "$packaging" -N | sed -n 's/^Total Tests: //p')
    [[ $tests == 0 ]] || fail "BUILD_TESTING=OFF still defines $tests tests"
    [[ ! -e $packaging/tests ]] || fail "BUILD_TESTING=OFF still builds tests/"
    DESTDIR=$tmp/stage cmake --install "$packaging" --prefix /usr --strip >"$tmp/install.log" 2>&1 ||
        { echo "FAIL: cmake --install --strip"; cat "$tmp/install.log"; exit 1; }
    got=$(cd "$tmp/stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    # The programs in the absolute folder (below DESTDIR), the rest below the prefix, and the
    # zsh completions in the folder given.
    expected=$({
        expected_files functions/Completion/Unix | grep -v '^bin/' | sed 's|^|usr/|'
        expected_files functions/Completion/Unix | sed -n "s|^bin/|${tmp#/}/absolute/bin/|p"
    } | LC_ALL=C sort)
    compare_lists "$expected" "$got"
    for program in "$tmp/stage$tmp/absolute/bin"/*; do
        ! readelf -S "$program" | grep -q '\.comment' || fail "${program##*/} keeps .comment"
        readelf -S "$program" | grep -q '\.symtab' && fail "${program##*/} is not stripped"
    done
elif [[ $mode == prefix ]]; then
    cmake --install "$build" --prefix "$tmp/prefix" --strip >/dev/null ||
        { echo "FAIL: cmake --install"; exit 1; }
    got=$(cd "$tmp/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    compare_lists "$(expected_files site-functions | LC_ALL=C sort)" "$got"
    [[ -x $tmp/prefix/bin/qvl-cli ]] || fail "bin/qvl-cli is not executable"
    check_tree "$tmp/prefix" site-functions
else
    # Uninstalling a `cmake --install` reads install_manifest.txt; cpack must leave it alone.
    manifest=$(cat "$build/install_manifest.txt" 2>/dev/null)
    # Under umask 002, as on systems with a group per user: the folders must still be 0755.
    (umask 002 && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >/dev/null \
        2>"$tmp/cpack.err") || { echo "FAIL: cpack"; cat "$tmp/cpack.err"; exit 1; }
    [[ $(cat "$build/install_manifest.txt" 2>/dev/null) == "$manifest" ]] ||
        fail "cpack rewrote install_manifest.txt"
    debs=("$tmp"/out/*.deb)
    deb=${debs[0]}
    arch=$(dpkg --print-architecture)
    version=$(dpkg-deb -f "$deb" Version)
    [[ $(basename "$deb") == "qvl-cli_${version}_$arch.deb" ]] || fail "package file $(basename "$deb")"

    # Listing: regular files with their mode and owner, directories left out.
    got=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $1, $2, $6}' | sed 's| \./usr/| |' | LC_ALL=C sort -k3)
    expected=$(expected_files vendor-completions | while read -r file; do
        perm=-rw-r--r--
        [[ $file == bin/* ]] && perm=-rwxr-xr-x
        echo "$perm root/root $file"
    done | LC_ALL=C sort -k3)
    compare_lists "$expected" "$got"
    odd=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
    [[ -z $odd ]] || fail "folders with another mode or owner:"$'\n'"$odd"

    # The control archive carries checksums, so `dpkg --verify qvl-cli` works once installed.
    [[ $(dpkg-deb -I "$deb") == *" md5sums "* ]] || fail "no md5sums in the control archive"

    # Control fields.
    fields=(Package Section Architecture Maintainer)
    values=(qvl-cli utils "$arch" "")
    for i in "${!fields[@]}"; do
        value=$(dpkg-deb -f "$deb" "${fields[i]}")
        if [[ -z ${values[i]} ]]; then
            [[ -n $value ]] || fail "${fields[i]} is empty"
        elif [[ $value != "${values[i]}" ]]; then
            fail "${fields[i]} is '$value', expected '${values[i]}'"
        fi
    done
    [[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "Depends does not name libc6"
    description=$(dpkg-deb -f "$deb" Description)
    [[ $(head -1 <<<"$description") == *Quorvel* ]] || fail "no summary line: $description"
    (($(wc -l <<<"$description") > 1)) || fail "no long description"
    [[ $description == *quorvel-sim* ]] || fail "the description does not mention quorvel-sim"
    [[ -z $(awk 'length > 80' <<<"$description") ]] || fail "description lines wider than 80"

    dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x"
    check_tree "$tmp/root/usr" vendor-completions

    # Debian's own checks: no error and no warning. Informational tags are shown, not failed:
    # this build may lack the release preset's hardening.
    if ! command -v lintian >/dev/null; then
        ((failed == 0)) && echo "SKIP: lintian is not installed (the other checks passed)"
        ((failed == 0)) && exit 77
    else
        # lintian leaves scratch files of its own behind in $TMPDIR; keep them in ours.
        tags=$(TMPDIR=$tmp lintian --fail-on error,warning --display-info --pedantic "$deb" \
            2>"$tmp/lintian.err")
        status=$?
        [[ -z $tags ]] || echo "$tags"
        ((status == 0)) ||
            fail "lintian exited with $status: $(grep -v 'root privileges' "$tmp/lintian.err")"
    fi
fi

((failed == 0)) && echo "install ($mode): all checks passed"
((failed == 0))
