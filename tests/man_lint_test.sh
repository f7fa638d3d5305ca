#!/usr/bin/env bash
# Lints every manual page the build made from man/ with one formatter: mandoc (every message,
# style ones too) or groff (all warnings, plus the rendered width, hyphenation, the version in
# the footer and the whatis line that man-db reads).
# Exits 77 (skipped) when the formatter is not installed.
# usage: man_lint_test.sh mandoc|groff <built man dir> <project version>
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

tool=$1
pages=("$2"/*.1)
version=$3

qvl_require_tools "$tool"

for page in "${pages[@]}"; do
    if [[ $tool == mandoc ]]; then
        messages=$(mandoc -Tlint -Wall "$page" 2>&1) || true
        [[ -z $messages ]] || qvl_fail "$page: mandoc reports:"$'\n'"$messages"
        continue
    fi

    # The default device (PostScript, when installed) and the terminal one that man uses.
    for device in ps utf8; do
        if [[ $device == ps ]] && ! groff -Tps -z </dev/null 2>/dev/null; then
            continue
        fi
        messages=$(groff -man -ww -z -T"$device" "$page" 2>&1) || true
        [[ -z $messages ]] || qvl_fail "$page: groff -T$device warns:"$'\n'"$messages"
    done

    # man renders 80-column terminals; no line (an example, say) may run past the edge.
    long=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | awk 'length > 80')
    [[ -z $long ]] || qvl_fail "$page: lines wider than 80 columns:"$'\n'"$long"

    # No word is hyphenated at a line's end, at any width: a command or option split that way
    # no longer copies as typed. groff marks such a break with U+2010; a "-" typed in the page
    # prints as an ASCII hyphen-minus.
    for width in 20 30 45 60 80; do
        split=$(groff -man -Tutf8 -P-cbou -rLL="${width}n" "$page" 2>/dev/null | grep -n $'\u2010$') || true
        [[ -z $split ]] || qvl_fail "$page: words hyphenated at width $width:"$'\n'"$split"
    done

    # The footer names the package and the project's version, filled in by the build.
    footer=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | awk 'NF {last = $0} END {print last}')
    [[ $footer == "qvl-cli $version "* ]] || qvl_fail "$page: footer '$footer' lacks 'qvl-cli $version'"
    placeholders=$(grep -n '@[A-Z_]*@' "$page") || true
    [[ -z $placeholders ]] || qvl_fail "$page: placeholders left:"$'\n'"$placeholders"

    # Words a user types must use \- : a plain - becomes a typographic hyphen on many systems,
    # and a command copied from the page then fails. Comment lines are exempt.
    hyphens=$(grep -nE '(^|[^\\])-(ipc|h\b|-help)|\b(qvl|quorvel|toggle|set|start|stop|save|restart|replay)-[a-z]' "$page" |
        grep -v '^[0-9]*:\.\\"') || true
    [[ -z $hyphens ]] || qvl_fail "$page: plain - in words a user types (write \\-):"$'\n'"$hyphens"

    # apropos and whatis find the page through its NAME line.
    if command -v lexgrog >/dev/null && ! lexgrog "$page" >/dev/null; then
        qvl_fail "$page: lexgrog cannot parse the NAME section"
    fi
done

qvl_finish "$tool: ${#pages[@]} pages clean"
