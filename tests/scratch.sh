# shellcheck shell=bash
# Sourced by the shell tests and the demo: a scratch directory under $TMPDIR that is removed,
# and every process started with it ended, when the script ends, even by SIGKILL.
# `qvl_scratch_dir NAME` sets $qvl_scratch to a new directory $TMPDIR/qvl-NAME.XXXXXX and exports it as
# QVL_TEST_SCRATCH, so that every program the script starts carries the mark; a detached watcher
# (scratch_reaper.sh) does the cleanup once this shell has gone. The script's own EXIT trap can
# still end its servers first, in order.
qvl_scratch_dir() {
    qvl_scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvl-$1.XXXXXX") || exit 1
    export QVL_TEST_SCRATCH=$qvl_scratch
    setsid -f "$(dirname "${BASH_SOURCE[0]}")/scratch_reaper.sh" "$$" "$qvl_scratch" \
        </dev/null >/dev/null 2>&1
}
