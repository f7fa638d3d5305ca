#!/usr/bin/env bash
# Checks the helpers of tests/lib.sh that decide something on their own: qvl_sim_start against a
# server that listens (it returns once the socket is there) and one that fails at start
# (reported at once with its log, not after the wait's bound); qvl_require_tools's skip;
# qvl_is_clone_top on a clone's top, a folder inside a repository and a plain folder.
# usage: lib_test.sh <built quorvel-sim>
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
sim=$1

qvl_scratch_dir lib
tmp=$qvl_scratch
qvl_sim_pid=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    [[ -z $qvl_sim_pid ]] || kill "$qvl_sim_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# qvl_sim_start: status and how long it took, per case: socket folder, expected status.
for case in "listens:$tmp:0" "cannot listen:$tmp/missing:1"; do
    IFS=: read -r name folder expected <<<"$case"
    started=$SECONDS
    status=0
    qvl_sim_start "$tmp/sim.log" "$sim" -ipc "$folder/qvl.sock" -output-dir "$tmp" 2>"$tmp/err" ||
        status=$?
    ((status == expected)) || qvl_fail "qvl_sim_start, $name: status $status, not $expected"
    ((SECONDS - started < 5)) || qvl_fail "qvl_sim_start, $name: took $((SECONDS - started)) s"
    if ((expected == 0)); then
        [[ -S $folder/qvl.sock ]] || qvl_fail "qvl_sim_start, $name: returned before the socket was there"
        kill "$qvl_sim_pid"
        wait "$qvl_sim_pid"
    else
        grep -q 'cannot listen' "$tmp/err" || qvl_fail "qvl_sim_start, $name: the log was not shown"
    fi
    qvl_sim_pid=
done

# qvl_require_tools skips, with the tool's name, when one is missing, and passes when none is.
status=0
output=$(qvl_require_tools sh qvl-no-such-tool) || status=$?
[[ $status == "$QVL_SKIP" && $output == "SKIP: qvl-no-such-tool is not installed" ]] ||
    qvl_fail "qvl_require_tools with a missing tool: status $status, printed '$output'"
(qvl_require_tools sh) || qvl_fail "qvl_require_tools with every tool there: status $?"

# qvl_is_clone_top: the folder, and whether it is a clone's top.
if command -v git >/dev/null; then
    git init --quiet "$tmp/clone"
    mkdir -p "$tmp/clone/inner" "$tmp/plain"
    for case in "$tmp/clone:yes" "$tmp/clone/inner:no" "$tmp/plain:no"; do
        got=no
        if qvl_is_clone_top "${case%:*}"; then
            got=yes
        fi
        [[ $got == "${case##*:}" ]] || qvl_fail "qvl_is_clone_top ${case%:*}: $got"
    done
else
    echo "git is not installed: qvl_is_clone_top not checked"
fi

qvl_finish "lib.sh: qvl_sim_start, qvl_require_tools and qvl_is_clone_top behave"
