#!/usr/bin/env bash
# Lints every manual page in man/ with one formatter: mandoc (every message, style ones too)
# or groff (all warnings, plus the rendered width and the whatis line that man-db reads).
# Exits 77 (skipped) when the formatter is not installed.
# usage: man_lint_test.sh mandoc|groff <man dir>
set -uo pipefail

tool=$1
pages=("$2"/*.1)

if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
fi

failed=0
fail() {
    echo "FAIL $page: $1"
    failed=1
}

for page in "${pages[@]}"; do
    if [[ $tool == mandoc ]]; then
        messages=$(mandoc -Tlint -Wall "$page" 2>&1) || true
        [[ -z $messages ]] || fail "mandoc reports:"$'\n'"$messages"
        continue
    fi

    # The default device (PostScript, when installed) and the terminal one that man uses.
    for device in ps utf8; do
        if [[ $device == ps ]] && ! groff -Tps -z </dev/null 2>/dev/null; then
            continue
        fi
        messages=$(groff -man -ww -z -T"$device" "$page" 2>&1)
        [[ -z $messages ]] || fail "groff -T$device warns:"$'\n'"$messages"
    done

    # man renders 80-column terminals; no line (an example, say) may run past the edge.
    long=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | awk 'length > 80')
    [[ -z $long ]] || fail "lines wider than 80 columns:"$'\n'"$long"

    # Words a user types must use \- : a plain - becomes a typographic hyphen on many systems,
    # and a command copied from the page then fails. Comment lines are exempt.
    hyphens=$(grep -nE '(^|[^\\])-(ipc|h\b|-help)|\b(qvl|quorvel|toggle|set|start|stop|save|restart|replay)-[a-z]' "$page" |
        grep -v '^[0-9]*:\.\\"')
    [[ -z $hyphens ]] || fail "plain - in words a user types (write \\-):"$'\n'"$hyphens"

    # apropos and whatis find the page through its NAME line.
    if command -v lexgrog >/dev/null && ! lexgrog "$page" >/dev/null; then
        fail "lexgrog cannot parse the NAME section"
    fi
done

((failed == 0)) && echo "$tool: ${#pages[@]} pages clean"
((failed == 0))
