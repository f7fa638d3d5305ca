#!/usr/bin/env bash
# Checks CI's check of `&&` lists (.ci/step_lists.py) on a script of cases: it must report each
# list whose failure set -e would let pass (the lines marked "# reported") and nothing else, not
# a list in a condition, before a `||`, at the end of a subshell, substitution or function,
# a guard made of tests, nor `&&` in a string, a comment or a here-document.
# usage: step_lists_test.sh <.ci/step_lists.py>
set -euo pipefail

checker=$1
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
qvl_require_tools shfmt python3

qvl_scratch_dir step-lists
tmp=$qvl_scratch
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/cases.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
cmake --preset asan && cmake --build --preset asan && ctest --preset asan # reported
configure && build # reported
configure && # reported
    build
[[ -n $x ]] && step
[ -f x ] && test -d y && ((n > 1)) && step
! [[ -e x ]] && step
[[ -n $x ]] && build && step # reported
grep -q x file && step # reported
! build && step # reported
if configure && build; then step; fi
if x; then configure && build; fi # reported
if x; then :; elif configure && build; then :; else configure && build; fi # reported
while configure && build; do configure && build; done # reported
until configure && build; do :; done
for i in 1; do configure && build; done # reported
case $x in y) configure && build ;; esac # reported
configure && build || fallback
configure || fallback && build # reported
(configure && build)
(configure && build; step) # reported
x=$(configure && build)
f() { configure && build; }
g() { configure && build; step; } # reported
h() (configure && build)
{ configure && build; } # reported
[[ -n $x ]] && { configure && build; } # reported
configure && build | tee log # reported
configure && build & # reported
echo "configure && build" 'configure && build' # configure && build
cat <<END
configure && build
END
EOF

grep -n '# reported$' "$tmp/cases.sh" | cut -d: -f1 >"$tmp/expected"
status=0
python3 "$checker" "$tmp/cases.sh" >"$tmp/report" || status=$?
if ((status != 1)); then
    cat "$tmp/report"
    qvl_abort "the check exited $status, not 1"
fi
cut -d: -f2 "$tmp/report" >"$tmp/got"
if ! diff "$tmp/expected" "$tmp/got"; then
    cat "$tmp/report"
    qvl_fail "the lines reported (>) differ from those marked (<); the report is above"
fi

# A script with none passes, and one that can't be parsed fails on its own.
printf '#!/usr/bin/env bash\nconfigure\nbuild\n' >"$tmp/clean.sh"
python3 "$checker" "$tmp/clean.sh"
printf '#!/usr/bin/env bash\nif configure; then\n' >"$tmp/broken.sh"
status=0
python3 "$checker" "$tmp/broken.sh" 2>/dev/null || status=$?
if ((status != 2)); then
    qvl_fail "a script that can't be parsed gave $status, not 2"
fi
qvl_finish "step lists: $(wc -l <"$tmp/expected") lists reported as marked, none other"
