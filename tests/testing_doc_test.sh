#!/usr/bin/env bash
# Checks TESTING.md's per-layer commands against the tests CTest knows in a build (ctest -N):
# each `ctest --preset default ...` line of the first ```sh block under "## The layers", run
# with -N against the build, selects at least one test, and every test the default test preset
# runs (all but the label static) is selected by one line at least. A suite added without its
# layer's filter, or a filter left behind by a rename, fails here.
# usage: testing_doc_test.sh <TESTING.md> <build dir>
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
doc=$1
build=$2

# The names of the tests a ctest -N run with the given options lists.
listed() {
    ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p'
}

block=$(qvl_doc_section_block "$doc" "## The layers")
all=$(listed -LE static | LC_ALL=C sort)
[[ -n $all ]] || qvl_abort "ctest -N lists no test in $build"
selected=
lines=0
while read -r line; do
    [[ $line == "ctest --preset default "* ]] || continue
    lines=$((lines + 1))
    layer=${line##*# }
    options=${line#ctest --preset default }
    options=${options%%#*}
    # The options as the shell reads them, quotes and all: the line is the doc's own text.
    words=()
    eval "words=($options)"
    matched=$(listed "${words[@]}")
    [[ -n $matched ]] || qvl_fail "$layer: '$options' selects no test"
    selected+=$matched$'\n'
done <<<"$block"
((lines > 0)) || qvl_abort "no ctest --preset default line under \"## The layers\" in $doc"

missed=$(LC_ALL=C comm -23 <(echo "$all") <(echo -n "$selected" | LC_ALL=C sort -u))
[[ -z $missed ]] || qvl_fail "tests no layer's line selects:"$'\n'"$missed"
qvl_finish "TESTING.md: $lines layers' lines select all $(wc -l <<<"$all") tests"
