#!/usr/bin/env bash
# Checks the helpers of tests/lib.sh that decide something on their own: sim_start against a
# server that listens (it returns once the socket is there) and one that fails at start
# (reported at once with its log, not after the wait's bound); require_tools's skip;
# is_clone_top on a clone's top, a folder inside a repository and a plain folder.
# usage: lib_test.sh <built quorvel-sim>
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
sim=$1

scratch_dir lib
tmp=$scratch
sim_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    [[ -z $sim_pid ]] || kill "$sim_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# sim_start: status and how long it took, per case: socket folder, expected status.
for case in "listens:$tmp:0" "cannot listen:$tmp/missing:1"; do
    IFS=: read -r name folder expected <<<"$case"
    started=$SECONDS
    status=0
    sim_start "$tmp/sim.log" "$sim" -ipc "$folder/qvl.sock" -output-dir "$tmp" 2>"$tmp/err" ||
        status=$?
    ((status == expected)) || fail "sim_start, $name: status $status, not $expected"
    ((SECONDS - started < 5)) || fail "sim_start, $name: took $((SECONDS - started)) s"
    if ((expected == 0)); then
        [[ -S $folder/qvl.sock ]] || fail "sim_start, $name: returned before the socket was there"
        kill "$sim_pid"
        wait "$sim_pid"
    else
        grep -q 'cannot listen' "$tmp/err" || fail "sim_start, $name: the log was not shown"
    fi
    sim_pid=
done

# require_tools skips, with the tool's name, when one is missing, and passes when none is.
output=$(require_tools sh qvl-no-such-tool)
status=$?
[[ $status == "$QVL_SKIP" && $output == "SKIP: qvl-no-such-tool is not installed" ]] ||
    fail "require_tools with a missing tool: status $status, printed '$output'"
(require_tools sh) || fail "require_tools with every tool there: status $?"

# is_clone_top: the folder, and whether it is a clone's top.
if command -v git >/dev/null; then
    git init --quiet "$tmp/clone"
    mkdir -p "$tmp/clone/inner" "$tmp/plain"
    for case in "$tmp/clone:yes" "$tmp/clone/inner:no" "$tmp/plain:no"; do
        got=no
        if is_clone_top "${case%:*}"; then
            got=yes
        fi
        [[ $got == "${case##*:}" ]] || fail "is_clone_top ${case%:*}: $got"
    done
else
    echo "git is not installed: is_clone_top not checked"
fi

finish "lib.sh: sim_start, require_tools and is_clone_top behave"
