#!/usr/bin/env bash
# Runs the session shown in a manual page's EXAMPLES section, exactly as printed, and checks
# that it prints what the page shows. Lines that start with "$ " are typed (a trailing
# backslash continues one); the other lines are what they print. The session runs in bash
# with XDG_RUNTIME_DIR set to a fresh directory and the built programs first on PATH; in its
# output that directory reads as /run/user/1000, and a save's date and time are not compared.
# usage: man_example_test.sh <built man page> <dir of the built programs>
set -euo pipefail

page=$1
programs=$(cd "$2" && pwd)

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
qvl_scratch_dir man-example
tmp=$qvl_scratch
session=
# shellcheck disable=SC2317  # called by the EXIT trap
cleanup() {
    # The session runs in a process group of its own; this also ends a server it left running.
    [[ -z $session ]] || kill -- "-$session" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# The example blocks of the EXAMPLES section, as a reader sees them.
awk '/^\.SH/ {examples = ($2 == "EXAMPLES")}
     examples && /^\.EE/ {block = 0}
     examples && block
     examples && /^\.EX/ {block = 1}' "$page" |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$tmp/shown"
if [[ ! -s $tmp/shown ]]; then
    qvl_abort "no example in the EXAMPLES section of $page"
fi

# The script that replays it: each typed command is echoed as shown, then run.
{
    echoes=() command=
    while IFS= read -r line; do
        if [[ $line == '$ '* || -n $command ]]; then
            echoes+=("$(printf 'printf "%%s\\n" %q' "$line")")
            command+=${line#'$ '}$'\n'
            [[ $line == *\\ ]] && continue
            printf '%s\n' "${echoes[@]}"
            printf '%s' "$command"
            echoes=() command=
        fi
    done <"$tmp/shown"
} >"$tmp/session.sh"

mkdir "$tmp/run"
# timeout runs the session in a process group of its own and ends the whole group when the
# session hangs, e.g. waiting for a server that never listens.
XDG_RUNTIME_DIR=$tmp/run PATH=$programs:$PATH timeout 20 bash "$tmp/session.sh" >"$tmp/printed" 2>&1 &
session=$!
status=0
wait "$session" || status=$?
((status != 124)) || qvl_fail "the example did not finish within 20 seconds"

# The same text up to the parts that differ from run to run.
normalise() {
    sed -E -e "s|$tmp/run|/run/user/1000|g" \
        -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}/<date>_<time>/g' "$1"
}
if ! difference=$(diff <(normalise "$tmp/shown") <(normalise "$tmp/printed")); then
    qvl_fail "the example prints otherwise (< shown in the page, > printed):"$'\n'"$difference"
fi
qvl_finish "example of ${page##*/}: runs as shown"
