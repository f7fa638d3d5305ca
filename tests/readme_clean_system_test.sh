#!/usr/bin/env bash
# The README's first three lines as a new user runs them on a bare machine of the release given
# (trixie, Debian 13, or sid, unstable), as root: in a clean minimal system of that release
# (tests/make_chroot.sh's, amd64, unpacked afresh), the prerequisites line, a clone of this
# tree's HEAD, the demo command, then the test command typed into a shell in a terminal (tmux),
# so that a test that reads the terminal by accident is stopped as it would be for a
# contributor (SIGTTIN) and fails here. Each line is taken from README.md as printed.
# On sid, the build matrix's rows with its own compilers follow (packaging/check-flags fedora,
# clang, clang-thinlto: GCC with LTO, clang, clang with ThinLTO), so the next compiler's change
# shows here first.
# Unstable moves: when sid itself can't be made or its packages can't be installed that day
# (the archive mid-transition, a mirror out of reach), the script says so on a line of its own
# and exits 77, apart from a failure of ours; a package name of the prerequisites line that the
# release no longer has is ours to mend, and fails. On trixie every failure fails.
# Logs are left in build/cleanroom/readme-<release>/.
# Needs root, unshare, and what tests/make_chroot.sh needs.
# usage: tests/readme_clean_system_test.sh <trixie|sid>
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=chroot.sh
source "$qvl_root/tests/chroot.sh"

release=${1:?usage: tests/readme_clean_system_test.sh <trixie|sid>}
out=$qvl_root/build/cleanroom/readme-$release
rm -rf "$out"
mkdir -p "$out"

# unavailable WHAT LOG: sid could not be had today; says so plainly and ends with 77.
unavailable() {
    tail -15 "$2" | sed 's/^/    /'
    echo "UNSTABLE UNAVAILABLE: Debian $release could not be installed today ($1); not a fault of this project; log: $2"
    exit "$QVL_SKIP"
}

qvl_step "the clean $release system"
system=$(mktemp -d "${TMPDIR:-/tmp}/qvl-readme-$release-XXXXXX")
trap 'chroot_remove "$system"' EXIT
if ! chroot_unpack amd64 "$system" "$release" 2>"$out/make.log"; then
    [[ $release == sid ]] && unavailable "mmdebstrap failed" "$out/make.log"
    cat "$out/make.log"
    qvl_abort "making the $release system"
fi

# The three lines: the README's first block (the prerequisites), and the blocks that hold the
# demo and test commands.
readme=$qvl_root/README.md
prerequisites=$(qvl_doc_section_block "$readme" "# qvl-cli")
demo=$(qvl_doc_block "$readme" \
    "cmake --preset default && cmake --build --preset default --target qvl-cli quorvel-sim && demo/run")
tests=$(qvl_doc_block "$readme" \
    "cmake --preset default && cmake --build --preset default && ctest --preset default")

qvl_step "the README's prerequisites line"
if ! chroot_run "$system" sh -ec "$prerequisites" >"$out/prerequisites.log" 2>&1; then
    # apt names a package the release doesn't hold this way; anything else (a dependency
    # that can't be met, a download that fails) is the archive's state on sid.
    if [[ $release == sid ]] &&
        ! grep -qE '^E: (Unable to locate package|Package .* has no installation candidate)' \
            "$out/prerequisites.log"; then
        unavailable "apt-get could not install the prerequisites" "$out/prerequisites.log"
    fi
    tail -30 "$out/prerequisites.log"
    qvl_abort "the prerequisites line"
fi
# shellcheck disable=SC2016  # dpkg-query's format, not the shell's
chroot_run "$system" dpkg-query -W -f='${Package} ${Version}\n' gcc g++ clang cmake valgrind \
    libc6 2>/dev/null | tr '\n' ',' | sed 's/,$/\n/; s/,/, /g'

qvl_step "a clone of this tree's HEAD"
chroot_run "$system" git clone --quiet "$qvl_root" /root/qvl-cli

qvl_step "the demo command"
if chroot_run "$system" sh -ec "cd /root/qvl-cli && $demo" >"$out/demo.log" 2>&1; then
    tail -1 "$out/demo.log"
else
    tail -30 "$out/demo.log"
    qvl_fail "the demo command"
fi

qvl_step "the test command, typed in a terminal"
# tmux gives an interactive shell a terminal, and the command is typed into it, as a
# contributor would; the shell then prints its exit status and signals the wait below. The
# pane's output is copied to a log. A limit of an hour ends a hang.
cat >"$system/root/terminal.sh" <<EOF
tm() { tmux -S /tmp/qvl-tmux.sock -f /dev/null "\$@"; }
tm new-session -d -x 200 -y 50 -c /root/qvl-cli 'bash --norc --noprofile -i'
tm pipe-pane -o 'cat >>/root/terminal.log'
tm send-keys -l '$tests; echo "[exit status \$?]"; tmux -S /tmp/qvl-tmux.sock wait-for -S qvl-done'
tm send-keys Enter
timeout 3600 tmux -S /tmp/qvl-tmux.sock wait-for qvl-done || echo "[no end within an hour]" >>/root/terminal.log
tm kill-server
EOF
chroot_run "$system" env TERM=xterm-256color sh /root/terminal.sh </dev/null >"$out/terminal-run.log" 2>&1 ||
    qvl_fail "running tmux: $(cat "$out/terminal-run.log")"
# What the terminal showed, without its colours and carriage returns.
sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\r//g' "$system/root/terminal.log" >"$out/tests.log" 2>/dev/null || true
if grep -qxF '[exit status 0]' "$out/tests.log"; then
    grep -E '^[0-9]+% tests passed|^Total Test time' "$out/tests.log"
else
    sed -n '/tests passed/,$p' "$out/tests.log" | tail -40
    qvl_fail "the test command, typed in a terminal"
fi
# Skipped tests (ctest's "Not Run" or a skip code), which the README must explain.
grep -E '\*\*\*Skipped|Not Run' "$out/tests.log" || true

if [[ $release == sid ]]; then
    qvl_step "the build matrix's rows with $release's GCC and clang"
    if ! chroot_run "$system" apt-get install -y -qq --no-install-recommends lld llvm \
        >"$out/matrix-install.log" 2>&1; then
        unavailable "apt-get could not install lld and llvm" "$out/matrix-install.log"
    fi
    if ! chroot_run "$system" sh -ec "cd /root/qvl-cli && packaging/check-flags fedora clang clang-thinlto" \
        >"$out/matrix.log" 2>&1; then
        tail -40 "$out/matrix.log"
        qvl_fail "the build matrix's rows"
    else
        grep -E '^(== [a-z-]+: [0-9]+ s|[0-9]+% tests passed|packaging/check-flags)' "$out/matrix.log"
    fi
fi
qvl_step end

qvl_finish "the README's lines on $release: prerequisites, demo and test command (in a terminal) pass"
