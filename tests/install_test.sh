#!/usr/bin/env bash
# Checks what gets installed: `cmake --install --strip` into a temporary prefix; or (with
# "packager") a build configured as another distribution's packager would: tests off, an
# absolute bin folder and a zsh completion folder of its own, installed stripped. (The Debian
# packages are checked as installed by tests/deb_test.sh.)
# usage: install_test.sh prefix|packager <build dir> <source dir> <quorvel-sim built: 1 or 0>
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

mode=$1
build=$2
source=$3
with_sim=$4

# A build configured with absolute install folders (of those this project installs to), as a
# distribution's packaging may be, installs there whatever the prefix: into the system itself.
if [[ $mode == prefix ]] &&
    grep -qE '^(CMAKE_INSTALL_(BINDIR|DATAROOTDIR|DATADIR|MANDIR|DOCDIR)|QVL_ZSH_COMPLETION_DIR):[A-Z]*=/' "$build/CMakeCache.txt"; then
    echo "SKIP: the build installs to absolute folders, outside any prefix"
    exit "$QVL_SKIP"
fi

qvl_scratch_dir install
tmp=$qvl_scratch
trap 'rm -rf "$tmp"' EXIT

# The files every install holds, relative to the prefix, with the zsh completions in the
# folder given.
expected_files() {
    local zsh_dir=$1
    echo bin/qvl-cli
    echo share/bash-completion/completions/qvl-cli
    echo share/fish/vendor_completions.d/qvl-cli.fish
    echo share/man/man1/qvl-cli.1.gz
    echo share/doc/qvl-cli/LICENSE
    echo "$zsh_dir/_qvl-cli"
    if [[ $with_sim == 1 ]]; then
        echo bin/quorvel-sim
        echo share/bash-completion/completions/quorvel-sim
        echo share/fish/vendor_completions.d/quorvel-sim.fish
        echo "$zsh_dir/_quorvel-sim"
    fi
    if [[ -f $source/man/quorvel-sim.1 ]]; then
        echo share/man/man1/quorvel-sim.1.gz
    fi
}

# Compares two sorted lists, naming what is missing and what is unexpected.
compare_lists() {
    local expected=$1 got=$2
    [[ $got == "$expected" ]] && return 0
    qvl_fail "installed files differ (< missing, > unexpected):"$'\n'"$(diff <(echo "$expected") <(echo "$got") | grep '^[<>]')"
}

# Checks the installed copies against the sources and the build, and that the program runs.
check_tree() {
    local root=$1 zsh_dir=$2 page
    # Manual pages are gzipped with -9n: best compression, no name or time.
    for page in "$build"/man/*.1; do
        cmp -s "$root/share/man/man1/${page##*/}.gz" <(gzip -9n -c "$page") ||
            qvl_fail "${page##*/}.gz is not the built page gzipped with -9n"
    done
    cmp -s "$root/share/doc/qvl-cli/LICENSE" "$source/LICENSE" || qvl_fail "LICENSE differs"
    # A stripped install drops the .comment section too.
    local program
    for program in "$root"/bin/*; do
        ! readelf -S "$program" | grep -q '\.comment' || qvl_fail "${program##*/} keeps .comment"
    done
    cmp -s "$root/share/bash-completion/completions/qvl-cli" "$source/completions/qvl-cli.bash" ||
        qvl_fail "bash completion differs"
    cmp -s "$root/$zsh_dir/_qvl-cli" "$source/completions/_qvl-cli" ||
        qvl_fail "zsh completion differs"
    cmp -s "$root/share/fish/vendor_completions.d/qvl-cli.fish" "$source/completions/qvl-cli.fish" ||
        qvl_fail "fish completion differs"
    if [[ $with_sim == 1 ]]; then
        cmp -s "$root/share/bash-completion/completions/quorvel-sim" "$source/completions/qvl-cli.bash" ||
            qvl_fail "quorvel-sim's bash completion differs"
        cmp -s "$root/$zsh_dir/_quorvel-sim" "$source/completions/_quorvel-sim" ||
            qvl_fail "quorvel-sim's zsh completion differs"
        cmp -s "$root/share/fish/vendor_completions.d/quorvel-sim.fish" "$source/completions/quorvel-sim.fish" ||
            qvl_fail "quorvel-sim's fish completion differs"
    fi
    local usage
    usage=$("$root/bin/qvl-cli" --help) || qvl_fail "installed qvl-cli --help failed"
    usage=${usage%%$'\n'*}
    [[ $usage == "usage: qvl-cli -ipc <socket_path> <command> [command_arguments...]" ]] ||
        qvl_fail "installed qvl-cli printed '$usage'"
}

if [[ $mode == packager ]]; then
    # A build of its own, of the programs only (no optimisation, for time), configured from the
    # source tree as a distribution's packaging would.
    packaging=$tmp/build
    if ! cmake -S "$source" -B "$packaging" -G Ninja -DBUILD_TESTING=OFF -DQVL_BUILD_BENCH=OFF \
        -DCMAKE_INSTALL_BINDIR="$tmp/absolute/bin" \
        -DQVL_ZSH_COMPLETION_DIR=share/zsh/functions/Completion/Unix >"$tmp/build.log" 2>&1 ||
        ! cmake --build "$packaging" >>"$tmp/build.log" 2>&1; then
        tail -20 "$tmp/build.log"
        qvl_abort "configuring or building"
    fi
    tests=$(ctest --test-dir "$packaging" -N | sed -n 's/^Total Tests: //p')
    [[ $tests == 0 ]] || qvl_fail "BUILD_TESTING=OFF still defines $tests tests"
    [[ ! -e $packaging/tests ]] || qvl_fail "BUILD_TESTING=OFF still builds tests/"
    DESTDIR=$tmp/stage cmake --install "$packaging" --prefix /usr --strip >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log"; qvl_abort "cmake --install --strip"; }
    got=$(cd "$tmp/stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    # The programs in the absolute folder (below DESTDIR), the rest below the prefix, and the
    # zsh completions in the folder given.
    expected=$({
        expected_files share/zsh/functions/Completion/Unix | grep -v '^bin/' | sed 's|^|usr/|'
        expected_files share/zsh/functions/Completion/Unix | sed -n "s|^bin/|${tmp#/}/absolute/bin/|p"
    } | LC_ALL=C sort)
    compare_lists "$expected" "$got"
    for program in "$tmp/stage$tmp/absolute/bin"/*; do
        ! readelf -S "$program" | grep -q '\.comment' || qvl_fail "${program##*/} keeps .comment"
        ! readelf -S "$program" | grep -q '\.symtab' || qvl_fail "${program##*/} is not stripped"
    done
else
    cmake --install "$build" --prefix "$tmp/prefix" --strip >/dev/null ||
        qvl_abort "cmake --install"
    got=$(cd "$tmp/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    # The zsh completions go to site-functions unless the build names another folder below
    # the prefix (as debian/rules does).
    zsh_dir=$(sed -n 's/^QVL_ZSH_COMPLETION_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
    compare_lists "$(expected_files "${zsh_dir:-share/zsh/site-functions}" | LC_ALL=C sort)" "$got"
    [[ -x $tmp/prefix/bin/qvl-cli ]] || qvl_fail "bin/qvl-cli is not executable"
    check_tree "$tmp/prefix" "${zsh_dir:-share/zsh/site-functions}"
fi

qvl_finish "install ($mode): all checks passed"
