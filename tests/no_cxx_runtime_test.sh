#!/usr/bin/env bash
# The programs' link refuses the C++ runtime and keeps the standard library's checks:
# - the probe that calls into the runtime (tests/runtime_probe.cc) fails to link, and the
#   message says why and names the call;
# - the probe that indexes past a span's end under _GLIBCXX_ASSERTIONS, linked without the
#   runtime, aborts with the C library's report of the failed check.
# Usage: no_cxx_runtime_test.sh BUILD_DIR ASSERT_PROBE RULE_ON (1 when the programs are linked
# without the runtime; a sanitizer build links it, so the link check is skipped there).
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
build_dir=$1 assert_probe=$2 rule_on=$3

status=0
stderr=$("$assert_probe" 2>&1 >/dev/null) || status=$?
# 134: ended by SIGABRT, as abort() ends a process.
((status == 134)) || qvl_fail "the span probe exited $status, not by abort (134)"
[[ $stderr == *"Assertion"*"__idx < size()"*"failed"* ]] ||
    qvl_fail "the span probe's report is not the failed check: $stderr"

if [[ $rule_on == 1 ]]; then
    if output=$(cmake --build "$build_dir" --target runtime_rule_probe 2>&1); then
        qvl_fail "the probe that calls into the C++ runtime linked"
    fi
    for expected in "runtime_rule_probe must not need the C++ runtime" \
        "std::__throw_out_of_range_fmt"; do
        [[ $output == *"$expected"* ]] || qvl_fail "the failed link does not say \"$expected\""
    done
    ((qvl_failed == 0)) || printf '%s\n' "$output" >&2
    qvl_finish "no C++ runtime: the probe's call refused at link, the failed check reported"
fi
qvl_finish "the failed check reported; the link check is skipped: this build links the C++ runtime (a sanitizer build)"
