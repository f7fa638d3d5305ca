#!/usr/bin/env bash
# Runs the examples README.md shows as scripts, as printed, against quorvel-sim: each is taken
# from README.md itself (a change there is what runs here) and run by sh with a fake HOME, an
# empty XDG_RUNTIME_DIR and the built programs on PATH, then judged by what a user would see:
# the files saved and moved, the exit status, the lines printed and the notifications sent.
# The release builder's signing lines are taken from PACKAGING.md, beside README.md, likewise.
# Not run here: the lines that need root and apt (prerequisites, the Debian package; the apt
# repository's are run by upgrade_test.sh, in a clean system), those CI and the demo test run
# themselves (build, test, demo, release/run, check-reproducible), the
# cmake --install lines (install_prefix installs the same way), and the block for a missing
# $XDG_RUNTIME_DIR, which reaches into /run/user and names a user of another machine.
# usage: readme_examples_test.sh <README.md> <dir of the built programs> <build dir>
# (the build dir's `tarball` target packs the tarball that the install examples unpack)
# The README's lines are looked for as printed, $ and all, hence in single quotes:
# shellcheck disable=SC2016
set -euo pipefail

readme=$1
programs=$(cd "$2" && pwd)
build=$3
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# faketime stops the clock for two saves in the same second; man shows the installed page.
qvl_require_tools faketime man
timeout=$(command -v timeout)

qvl_scratch_dir readme-examples
tmp=$qvl_scratch
qvl_sim_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    if [[ -n $qvl_sim_pid ]]; then
        kill "$qvl_sim_pid" 2>/dev/null || true
        wait "$qvl_sim_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

source_dir=$(dirname "$(realpath "$readme")")
mkdir "$tmp/blocks"
# A file holding the one ```sh block of README.md (or of the file named by $2, beside it) that
# holds the line $1 whole; fails if none or several do (so call it in an assignment, where
# set -e sees that).
block() {
    local doc=$readme file
    [[ -z ${2-} ]] || doc=$source_dir/$2
    file=$(mktemp "$tmp/blocks/XXXXXX.sh")
    qvl_doc_block "$doc" "$1" >"$file" || qvl_abort "README examples: no block to run"
    echo "$file"
}

# The user: a home with nothing in it, a runtime folder only they can enter, and the built
# programs on PATH. notify-send, where a case has it, is a stand-in that records each
# notification on a line of $tmp/notified and then fails, as it does without a desktop to
# show it: the scripts must not care.
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$HOME" "$XDG_RUNTIME_DIR"
mkdir "$tmp/notify"
cat >"$tmp/notify/notify-send" <<EOF
#!/bin/sh
(IFS='|'; echo "\$*") >>"$tmp/notified"
exit 1
EOF
chmod +x "$tmp/notify/notify-send"
base_path=$programs:/usr/bin:/bin
# faketime preloads its library into qvl-cli, which a sanitized build would otherwise refuse.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
sock=$XDG_RUNTIME_DIR/qvl.sock

# quorvel-sim in the given mode on $sock, saving into an empty $tmp/saved at once; returns
# once it listens.
start_sim() {
    rm -rf "$tmp/saved"
    mkdir "$tmp/saved"
    qvl_sim_start "$tmp/sim.log" "$programs/quorvel-sim" -ipc "$sock" -output-dir "$tmp/saved" \
        -save-seconds 0 -mode "$1" || exit 1
}
stop_sim() {
    "$programs/qvl-cli" -ipc "$sock" stop >/dev/null || true
    wait "$qvl_sim_pid" || qvl_fail "quorvel-sim exited with $?"
    qvl_sim_pid=
}

# Runs a command (sh with a block, or a script) in the user's environment with PATH=$1, for
# $limit seconds at most (30 unless the caller sets it); its standard output and error go to
# $tmp/out and $tmp/err, its status to $status.
run() {
    local path=$1 seconds=${limit:-30}
    shift
    status=0
    PATH=$path "$timeout" "$seconds" "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
    if ((status == 124)); then
        qvl_fail "$* did not finish within $seconds seconds"
    fi
}
count_files() {
    find "$1" -mindepth 1 -maxdepth 1 | wc -l
}
expect_status() {
    ((status == $1)) || qvl_fail "$2: exit status $status, not $1; its error output: $(cat "$tmp/err")"
}

# --- What it does: status and a save of the last 30 seconds.
what=$(block 'qvl-cli -ipc "$XDG_RUNTIME_DIR/qvl.sock" save-replay 30')
start_sim replay
run "$base_path" sh "$what"
expect_status 0 "the first example"
mapfile -t lines <"$tmp/out"
[[ ${lines[0]-} == running ]] || qvl_fail "the first example's status printed: ${lines[0]-}"
[[ ${lines[1]-} == "$tmp"/saved/replay_*_30s.txt && -f ${lines[1]-} ]] ||
    qvl_fail "the first example's save printed: ${lines[1]-}"
stop_sim

# --- Using it from scripts: in replay mode the save works and the pause commands are refused;
# in recording mode the other way round.
scripted=$(block '# Check $? explicitly.')
for mode in replay recording; do
    rm -f "$tmp/notified"
    start_sim "$mode"
    run "$tmp/notify:$base_path" sh "$scripted"
    expect_status 0 "the scripting example ($mode)"
    if [[ $mode == replay ]]; then
        saved=$(sed -n 's/^Replay saved|//p' "$tmp/notified" 2>/dev/null)
        [[ -f $saved ]] || qvl_fail "the scripting example notified: $(cat "$tmp/notified" 2>&1)"
        grep -q "could not toggle pause" "$tmp/err" ||
            qvl_fail "the scripting example toggled the pause of a replay"
    else
        [[ ! -e $tmp/notified ]] || qvl_fail "the scripting example notified: $(cat "$tmp/notified")"
        grep -q "saving the replay failed" "$tmp/err" ||
            qvl_fail "the scripting example saved a replay of a recording"
        ! grep -q "could not toggle pause" "$tmp/err" ||
            qvl_fail "the scripting example could not toggle the pause of a recording"
    fi
    stop_sim
done

# --- save-clip, saved as ~/.local/bin/save-clip and made executable as the README says.
mkdir -p "$HOME/.local/bin"
save_clip=$(block '# save-clip [seconds]: saves the replay buffer and moves the file to ~/Videos/clips.')
cp "$save_clip" "$HOME/.local/bin/save-clip"
chmod +x "$HOME/.local/bin/save-clip"
clip_path=$HOME/.local/bin:$tmp/notify:$base_path
clips=$HOME/Videos/clips
start_sim replay
# Two saves in the same second, by a clock that stands still (faketime -f), keep both clips.
rm -f "$tmp/notified"
for _ in 1 2; do
    run "$clip_path" faketime -f '2026-01-02 03:04:05' save-clip 5
    expect_status 0 "save-clip"
done
got=$(cd "$clips" && ls)
[[ $got == $'clip-20260102-030405-2.txt\nclip-20260102-030405.txt' ]] ||
    qvl_fail "two save-clips in the same second left: $got"
printf 'Clip saved|%s\n' "$clips/clip-20260102-030405.txt" "$clips/clip-20260102-030405-2.txt" |
    diff - "$tmp/notified" || qvl_fail "save-clip's notifications differ (> sent)"
if [[ -n $(ls "$tmp/saved") ]]; then
    qvl_fail "save-clip left saves behind: $(ls "$tmp/saved")"
fi
# Without notify-send at all (PATH holds only what the script needs besides it): still 0.
mkdir "$tmp/tools"
for tool in date mkdir mv rm id; do
    ln -s "$(command -v "$tool")" "$tmp/tools/$tool"
done
run "$HOME/.local/bin:$programs:$tmp/tools" /bin/sh -c 'save-clip 5'
expect_status 0 "save-clip without notify-send"
(($(count_files "$clips") == 3)) || qvl_fail "save-clip without notify-send kept no clip"
stop_sim
# With no Quorvel: the client's failure, notified.
rm -f "$tmp/notified"
run "$clip_path" save-clip
expect_status 1 "save-clip without a Quorvel"
grep -q '^No clip saved|' "$tmp/notified" || qvl_fail "save-clip's failure was not notified"

# --- Testing your scripts: the test of save-clip under each fault, as printed, with save-clip
# on PATH as installed above; every case passes and no clip is kept.
rm -f "$tmp/notified"
clips_before=$(count_files "$clips")
faults_test=$(block '# test-save-clip: save-clip under Quorvel'"'"'s failures, played by quorvel-sim.')
# Five servers and a client left waiting on a hung save until its own reply timeout: more
# than the other blocks take, the more so under a sanitizer on a loaded machine.
limit=90 run "$clip_path" sh "$faults_test"
expect_status 0 "the test of save-clip under faults"
printf 'ok: %s\n' "refused" "dies in the middle of the save" "answers garbage" \
    "never answers, ended by timeout" "not running" | diff - "$tmp/out" ||
    qvl_fail "the test of save-clip under faults printed otherwise (> printed)"
(($(count_files "$clips") == clips_before)) || qvl_fail "the test of save-clip under faults kept a clip"

# Its sim function gives up, showing quorvel-sim's error, when quorvel-sim won't start.
awk '{ print } /^sim\(\) \{/ { in_sim = 1 } in_sim && /^}$/ { exit }' "$faults_test" >"$tmp/sim_fails.sh"
printf '%s\n' "sim -fault 'save-replay sometimes hang'" 'echo "went on"' >>"$tmp/sim_fails.sh"
limit=10 run "$clip_path" sh "$tmp/sim_fails.sh"
expect_status 1 "the test of save-clip's sim with a bad rule"
grep -qF "quorvel-sim: error: the fault rule 'save-replay sometimes hang' is not valid" "$tmp/err" ||
    fail "the test of save-clip's sim did not show why quorvel-sim did not start: $(cat "$tmp/err")"
[[ $(cat "$tmp/out") == "FAIL: quorvel-sim did not start" ]] ||
    fail "the test of save-clip's sim printed: $(cat "$tmp/out")"

# --- Scripting against quorvel-sim: the session as printed, then a wait for quorvel-sim, which
# its `stop` ends.
session=$(block 'until qvl-cli -ipc "$sock" status >/dev/null; do sleep 0.1; done   # until it listens')
printf 'wait\n' | cat "$session" - >"$tmp/session.sh"
run "$base_path" sh "$tmp/session.sh"
expect_status 0 "the quorvel-sim session"
saved=$(head -n 1 "$tmp/out")
[[ $saved == "$XDG_RUNTIME_DIR"/videos/replay_*_30s.txt && -f $saved ]] ||
    qvl_fail "the quorvel-sim session's save printed: $saved"
grep -q "^qvl error: 'set-paused' works only during" "$tmp/err" ||
    qvl_fail "the quorvel-sim session's set-paused printed: $(cat "$tmp/err")"

# --- The key bindings' shell commands, as a desktop runs them, with no ~/.cache yet.
mapfile -t bindings < <(sed -n '/^### Binding a command to a key/,/^## /p' "$readme" |
    grep -o "\`sh -c '[^\`]*'\`" | tr -d '`' | grep -vxF "sh -c '...'")
((${#bindings[@]} == 2)) || qvl_fail "the key bindings show ${#bindings[@]} sh -c commands, not 2"
start_sim replay
for binding in "${bindings[@]}"; do
    before=$(count_files "$tmp/saved")
    run "$base_path" sh -c "$binding"
    expect_status 0 "$binding"
    (($(count_files "$tmp/saved") == before + 1)) || qvl_fail "$binding saved nothing"
done
stop_sim
# The one that logs: its error line goes to the log, where ~/.cache was missing.
rm -rf "$HOME/.cache"
for binding in "${bindings[@]}"; do
    if [[ $binding == *qvl-cli.log* ]]; then
        run "$base_path" sh -c "$binding"
        expect_status 1 "$binding without a Quorvel"
        grep -q '^qvl error: failed to connect' "$HOME/.cache/qvl-cli.log" ||
            qvl_fail "$binding logged no error: $(cat "$tmp/err")"
    fi
done

# --- Signing: the maintainer makes the release key (gpg's agent asks for its passphrase, which
# a stand-in pinentry types) and signs a release with it; a user checks the download with the
# public key alone, and a tarball changed with its sums made again to match is refused. The
# release is a small one of the test's making, by a stand-in release/run that ends as the real
# one does (its lines from the apt repository on), in a tree that holds release/apt-repo,
# release/sign and tests/lib.sh, which they source. Skipped without the signing tools.
signing_tools=(gpg gpg-agent sqv apt-ftparchive dpkg-deb)
missing_tools=()
for tool in "${signing_tools[@]}"; do
    command -v "$tool" >/dev/null || missing_tools+=("$tool")
done
if ((${#missing_tools[@]})); then
    echo "skipped the signing examples: ${missing_tools[*]} not installed"
else
    export GNUPGHOME=$tmp/gnupg
    mkdir -m 700 "$GNUPGHOME"
    cat >"$tmp/pinentry" <<'EOF'
#!/bin/sh
echo "OK ready"
while read -r command _; do
    case $command in
        GETPIN) printf 'D a long test passphrase\nOK\n' ;;
        BYE) echo OK; exit 0 ;;
        *) echo OK ;;
    esac
done
EOF
    chmod +x "$tmp/pinentry"
    echo "pinentry-program $tmp/pinentry" >"$GNUPGHOME/gpg-agent.conf"
    # In a terminal, as the maintainer types it: gpg asks nothing without one.
    keygen=$(block "gpg --quick-generate-key 'qvl-cli release signing key' ed25519 sign 3y" PACKAGING.md)
    run "$base_path" script -qec "sh $keygen" /dev/null
    expect_status 0 "making the release key"
    fingerprint=$(tail -n 1 "$tmp/out" | tr -d '\r')
    [[ $fingerprint =~ ^[0-9A-F]{40}$ ]] || qvl_fail "making the release key printed: $(cat "$tmp/out")"

    tree=$tmp/tree
    mkdir -p "$tree/release" "$tree/tests" "$tmp/pkg/DEBIAN"
    cp "$source_dir/release/apt-repo" "$source_dir/release/sign" "$tree/release/"
    cp "$source_dir/tests/lib.sh" "$source_dir/tests/scratch.sh" "$tree/tests/"
    {
        printf '#!/usr/bin/env bash\nset -euo pipefail\ndist=build/dist sign=yes\nmkdir -p "$dist"\n'
        printf 'dpkg-deb -Zgzip --root-owner-group --build %q "$dist/qvl-cli_1.0_amd64.deb" >/dev/null\n' "$tmp/pkg"
        printf 'echo source | gzip -n >"$dist/qvl-cli-1.0.tar.gz"\n'
        printf '(cd "$dist" && sha256sum -- * >SHA256SUMS)\n'
        sed -n '/^# The apt repository of the packages/,$p' "$source_dir/release/run"
    } >"$tree/release/run"
    chmod +x "$tree/release/run"
    printf 'Package: qvl-cli\nVersion: 1.0\nArchitecture: amd64\nMaintainer: t <t@t.invalid>\nDescription: t\n t\n' \
        >"$tmp/pkg/DEBIAN/control"
    release=$(block 'release/run' PACKAGING.md)
    cd "$tree"
    SOURCE_DATE_EPOCH=1700000000 run "$base_path" sh "$release"
    expect_status 0 "signing the release"
    cd "$tmp"
    for file in SHA256SUMS.asc qvl-cli-1.0.tar.gz.asc apt/dists/stable/InRelease qvl-cli-release-key.asc; do
        [[ -s $tree/build/dist/$file ]] || qvl_fail "signing the release left no $file"
    done

    mkdir "$HOME/Downloads"
    cp "$tree/build/dist"/{SHA256SUMS,SHA256SUMS.asc,qvl-cli-1.0.tar.gz,qvl-cli-release-key.asc} "$HOME/Downloads/"
    check=$(block 'sqv --keyring qvl-cli-release-key.asc SHA256SUMS.asc SHA256SUMS && sha256sum --ignore-missing -c SHA256SUMS')
    # The user's own keyring, not the maintainer's.
    GNUPGHOME=$tmp/user-gnupg run "$base_path" sh "$check"
    expect_status 0 "checking the signed download"
    grep -qx " *$fingerprint" "$tmp/out" || qvl_fail "gpg --show-keys printed no fingerprint: $(cat "$tmp/out")"
    [[ $(tail -n 2 "$tmp/out") == "$fingerprint"$'\n'"qvl-cli-1.0.tar.gz: OK" ]] ||
        qvl_fail "checking the signed download printed: $(cat "$tmp/out")"
    echo changed | gzip -n >"$HOME/Downloads/qvl-cli-1.0.tar.gz"
    (cd "$HOME/Downloads" && sha256sum qvl-cli-1.0.tar.gz >SHA256SUMS)
    GNUPGHOME=$tmp/user-gnupg run "$base_path" sh "$check"
    ((status != 0)) || qvl_fail "the check took a changed tarball with its sums made again"
    ! grep -q ': OK$' "$tmp/out" || qvl_fail "the check of changed sums printed OK"
    gpgconf --kill all
    rm -rf "$HOME/Downloads" "$tmp/user-gnupg"
    unset GNUPGHOME
fi

# --- The release tarball, downloaded with its SHA256SUMS into ~/Downloads: the check, then
# under ~/.local the install, a failed uninstall (the tarball named can't be read) that removes
# nothing, and the uninstall, which leaves only the folders a prefix has anyway. As the README
# says, the tarball's name replaces the one printed.
# A build configured with absolute install folders, as a distribution's packaging may be,
# packs no tarball laid out as the release's: the rest is for the release's layout only.
if grep -qE '^(CMAKE_INSTALL_(BINDIR|DATAROOTDIR|DATADIR|MANDIR|DOCDIR)|QVL_ZSH_COMPLETION_DIR):[A-Z]*=/' \
    "$build/CMakeCache.txt"; then
    echo "skipped the tarball's examples: the build installs to absolute folders"
    qvl_finish "README examples: each runs as printed"
fi
cmake --build "$build" --target tarball >/dev/null
# The tarball the target just packed, as its SHA256SUMS names it (not an older one beside it).
read -r _ tarball <"$build/SHA256SUMS"
mkdir "$HOME/Downloads"
cp "$build/$tarball" "$build/SHA256SUMS" "$HOME/Downloads/"
# Checking the download, in ~/Downloads.
check=$(block 'cd ~/Downloads && sha256sum --ignore-missing -c SHA256SUMS')
run "$base_path" sh "$check"
expect_status 0 "the download's check"
[[ $(cat "$tmp/out") == "$tarball: OK" ]] || qvl_fail "the download's check printed: $(cat "$tmp/out")"
# The README names an aarch64 tarball of some version; the one built here replaces it.
ours() { sed -E "s/qvl-cli-[0-9]+\.[0-9]+\.[0-9]+-linux-aarch64/${tarball%.tar.gz}/g" "$1"; }
install=$(block 'qvl-cli --help && man qvl-cli')
uninstall=$(block '    listing=$(tar -tzf "$tarball")')
ours "$install" >"$tmp/install.sh"
ours "$uninstall" >"$tmp/uninstall.sh"
sed 's/\.tar\.gz /.tar.gz.missing /' "$tmp/uninstall.sh" >"$tmp/uninstall-missing.sh"
rm -rf "$HOME/.local"
cd "$HOME/Downloads"
# No ~/.local/bin on PATH: the install itself must put it there.
run /usr/bin:/bin sh "$tmp/install.sh"
expect_status 0 "the install"
grep -q '^usage: qvl-cli -ipc' "$tmp/out" || qvl_fail "the install's qvl-cli --help printed otherwise"
grep -q 'qvl-cli' <(sed -n '/^NAME/,+1p' "$tmp/out") || qvl_fail "the install's man printed no page"
installed=$(cd "$HOME/.local" && find . | LC_ALL=C sort)
run /usr/bin:/bin sh "$tmp/uninstall-missing.sh"
((status != 0)) || qvl_fail "the uninstall of a tarball it can't read exited 0"
[[ $(cd "$HOME/.local" && find . | LC_ALL=C sort) == "$installed" ]] ||
    qvl_fail "the uninstall of a tarball it can't read removed files"
run /usr/bin:/bin sh "$tmp/uninstall.sh"
expect_status 0 "the uninstall"
left=$(cd "$HOME/.local" && find . | LC_ALL=C sort | tr '\n' ' ')
[[ $left == ". ./bin ./share ./share/man " ]] || qvl_fail "the uninstall left: $left"

qvl_finish "README examples: each runs as printed"
