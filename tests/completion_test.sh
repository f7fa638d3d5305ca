#!/usr/bin/env bash
# Runs qvl-cli's completion script for one shell (bash, zsh or fish) inside that shell and
# checks what it offers for a table of command lines. Exits 77 (skipped) without the shell.
# usage: completion_test.sh bash|zsh|fish <completions dir> <built qvl-cli>
set -uo pipefail

shell=$1
completions=$(cd "$2" && pwd)
program_dir=$(cd "$(dirname "$3")" && pwd)

if ! command -v "$shell" >/dev/null; then
    echo "SKIP: $shell is not installed"
    exit 77
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/qvl.sock" "$dir/x:y.sock"
mkdir "$dir/run"
# Completing in an empty directory, so fish's habit of also offering the current directory's
# files after a colon finds nothing there.
cd "$dir/run" || exit 1

# Prints what bash would offer for the line, one full word a line. COMP_WORDS is filled the
# way bash fills it for unquoted text: split at blanks, and each run of the COMP_WORDBREAKS
# characters = and : is a token of its own.
complete_bash() {
    bash --norc --noprofile -c '
        source "$1/qvl-cli.bash" || exit 1
        [[ $(complete -p qvl-cli) == "complete -F _qvl_cli qvl-cli" ]] || exit 1
        line=$2 words=() token="" kind=""
        for ((i = 0; i < ${#line}; i++)); do
            c=${line:i:1}
            case $c in
                [[:blank:]]) [[ -n $token ]] && words+=("$token"); token="" kind="" ;;
                [=:]) [[ $kind == w ]] && words+=("$token") && token=""; token+=$c kind=b ;;
                *) [[ $kind == b ]] && words+=("$token") && token=""; token+=$c kind=w ;;
            esac
        done
        words+=("$token")
        COMP_LINE=$line COMP_POINT=${#line} COMP_WORDS=("${words[@]}")
        COMP_CWORD=$((${#words[@]} - 1))
        _qvl_cli qvl-cli "${words[-1]}" "${words[-2]}"
        # Readline replaces only the last token; put back what the shell word holds before it.
        last=${line##*[[:blank:]]}
        before=${last%"${words[-1]}"}
        ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]/#/$before}"
        exit 0
    ' _ "$completions" "$1"
}

# Prints what zsh would offer for the line. Driving the completion system needs a terminal
# (zpty) and timing-dependent reads; instead the function is autoloaded from fpath and called
# with words and CURRENT set, and with compadd, _describe and _files replaced by stubs that
# print what they are given. compadd keeps only words that start with the typed word, as the
# real one does. That compinit registers the function is checked once, below the table.
complete_zsh() {
    zsh -f -c '
        fpath=("$1" $fpath)
        autoload -Uz _qvl-cli
        words=(${(z)2})
        [[ $2 == *[[:blank:]] ]] && words+=("")
        CURRENT=${#words} PREFIX=$words[-1]
        compadd() {
            while [[ $1 != -- ]]; do shift; done
            shift
            local word
            for word in "$@"; do [[ $word == "$PREFIX"* ]] && print -r -- $word; done
        }
        _describe() {
            local entry
            for entry in "${(@P)argv[-1]}"; do compadd -- "${entry%%:*}"; done
        }
        _files() { compadd -- $PREFIX*(N) }
        _qvl-cli
        exit 0
    ' _ "$completions" "$1"
}

# Prints what fish would offer for the line. fish loads a completion file from
# fish_complete_path only for a command that exists, so the built program goes on PATH.
complete_fish() {
    # shellcheck disable=SC2016 # fish code, expanded by fish
    PATH="$program_dir:$PATH" fish --no-config -c '
        set -g fish_complete_path $argv[1]
        complete -C $argv[2]
    ' "$completions" "$1" | cut -f1
}

commands="save-replay set-paused start-replay-recording status stop stop-replay-recording"
commands+=" toggle-pause toggle-replay-recording"
restart="restart-replay=false restart-replay=true"

# line | what is offered, sorted; file names are compared without a trailing slash.
cases=(
    "qvl-cli |--help -h -ipc"
    "qvl-cli --|--help"
    "qvl-cli -ipc $dir/q|$dir/qvl.sock"
    "qvl-cli -ipc $dir/|$dir/qvl.sock $dir/run $dir/x:y.sock"
    "qvl-cli -ipc $dir/x:|$dir/x:y.sock"
    "qvl-cli -IPC $dir/|"
    "qvl-cli -h |"
    "qvl-cli -ipc /s |$commands"
    "qvl-cli -ipc /s stop|stop stop-replay-recording"
    "qvl-cli -ipc /s status |"
    "qvl-cli -ipc /s set-paused |false true"
    "qvl-cli -ipc /s set-paused f|false"
    "qvl-cli -ipc /s set-paused true |"
    "qvl-cli -ipc /s save-replay |$restart"
    "qvl-cli -ipc /s save-replay restart-replay=|$restart"
    "qvl-cli -ipc /s save-replay restart-replay=f|restart-replay=false"
    "qvl-cli -ipc /s save-replay 30 |$restart"
    "qvl-cli -ipc /s save-replay 3|"
    "qvl-cli -ipc /s save-replay restart-replay=true |"
    "qvl-cli -ipc /s save-replay 30 restart-replay=true |"
)

passed=0 failed=0
# compinit reads the #compdef line and binds the function to the command.
if [[ $shell == zsh ]] && ! zsh -f -c 'fpath=("$1" $fpath)
        autoload -Uz compinit && compinit -u -D && [[ $_comps[qvl-cli] == _qvl-cli ]]' _ "$completions"; then
    echo "FAIL: compinit does not bind _qvl-cli to qvl-cli"
    ((failed++))
fi
for case in "${cases[@]}"; do
    line=${case%|*}
    expected=${case##*|}
    if ! output=$("complete_$shell" "$line"); then
        echo "FAIL [$line]: the $shell completion did not run or did not register"
        ((failed++))
        continue
    fi
    got=$(printf '%s\n' "$output" | sed 's|/$||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ *$//')
    if [[ $got == "$expected" ]]; then
        ((passed++))
    else
        echo "FAIL [$line]: offered [$got], expected [$expected]"
        ((failed++))
    fi
done
echo "$shell completion: $passed passed, $failed failed"
((failed == 0))
