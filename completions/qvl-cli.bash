# bash completion for qvl-cli and quorvel-sim                  -*- shell-script -*-
# Installed twice, as completions/qvl-cli and completions/quorvel-sim, so that the
# bash-completion package loads it for whichever command is completed first. It uses nothing
# from that package: sourced on its own, without bash-completion, it works the same.

# Bash splits COMP_WORDS at the characters in COMP_WORDBREAKS, by default also at = and :, so
# "restart-replay=t" arrives as three tokens and a path with a colon as several, and readline
# replaces only the text after the last of those characters. The helpers below handle this the
# way bash-completion's `_get_comp_words_by_ref -n =:` and `__ltrim_colon_completions` do:
# the candidates are matched against whole shell words, and each loses the part of the word up
# to its last = or : before it goes to readline.

# Sets _qvl_words to the shell words up to the cursor, the last one being the word under the
# cursor cut at the cursor, with the tokens that touch in COMP_LINE joined back into one word.
_qvl_get_words() {
    _qvl_words=()
    local line=${COMP_LINE:0:COMP_POINT} token trimmed i n=-1
    for ((i = 0; i <= COMP_CWORD; i++)); do
        token=${COMP_WORDS[i]}
        trimmed=${line#"${line%%[![:space:]]*}"}
        ((i == COMP_CWORD)) && token=${trimmed:0:${#token}}
        if ((n < 0)) || [[ $trimmed != "$line" ]]; then
            _qvl_words[++n]=$token
        else
            _qvl_words[n]+=$token
        fi
        line=${trimmed#"$token"}
    done
}

# Sets _qvl_keep to the part of the word under the cursor that readline does not replace: up
# to and including its last = or :, as far as COMP_WORDBREAKS holds these.
_qvl_get_keep() {
    local word=${_qvl_words[-1]} breaks=${COMP_WORDBREAKS//[^=:]/}
    _qvl_keep=
    if [[ -n $breaks && $word == *["$breaks"]* ]]; then
        _qvl_keep=${word%"${word##*["$breaks"]}"}
    fi
}

# Adds to COMPREPLY the arguments that start with the word under the cursor.
_qvl_reply() {
    local _qvl_keep candidate
    _qvl_get_keep
    for candidate; do
        [[ $candidate == "${_qvl_words[-1]}"* ]] && COMPREPLY+=("${candidate#"$_qvl_keep"}")
    done
}

# Adds to COMPREPLY the files (-f) or directories (-d) that start with the word under the
# cursor, quoted by readline. When there are none (a quoted word, a $VARIABLE), readline's own
# file or directory name completion takes over.
_qvl_paths() {
    local _qvl_keep path
    local -a paths
    _qvl_get_keep
    if [[ $1 == -d ]]; then
        compopt -o filenames -o dirnames 2>/dev/null
    else
        compopt -o filenames -o default 2>/dev/null
    fi
    mapfile -t paths < <(compgen "$1" -- "${_qvl_words[-1]}")
    for path in "${paths[@]}"; do
        # Readline decides on the slash after a directory by looking at the text it inserts,
        # which is no path once the part up to a colon is cut off: add the slash here.
        if [[ -n $_qvl_keep && -d $path ]]; then
            path+=/
            ((${#paths[@]} == 1)) && compopt -o nospace 2>/dev/null
        fi
        COMPREPLY+=("${path#"$_qvl_keep"}")
    done
}

# qvl-cli: every word has a fixed place: -ipc, the socket path, the command, its arguments.
_qvl_cli() {
    local -a _qvl_words
    _qvl_get_words
    local position=$((${#_qvl_words[@]} - 1))
    COMPREPLY=()

    if ((position == 1)); then
        _qvl_reply -ipc -h --help
    elif [[ ${_qvl_words[1]} != -ipc ]]; then
        return 0
    elif ((position == 2)); then
        _qvl_paths -f
    elif ((position == 3)); then
        _qvl_reply status stop toggle-pause set-paused toggle-replay-recording \
            start-replay-recording stop-replay-recording save-replay
    else
        case ${_qvl_words[3]} in
            set-paused)
                ((position == 4)) && _qvl_reply true false
                ;;
            save-replay)
                # The number of seconds is free text; restart-replay is offered until given.
                if ((position == 4)) ||
                    [[ $position -eq 5 && ${_qvl_words[4]} != restart-replay=* ]]; then
                    _qvl_reply restart-replay=true restart-replay=false
                fi
                ;;
        esac
    fi
    return 0
}

# quorvel-sim: options in pairs of name and value, in any order; -h or --help ends the line.
# An option already given is not offered again.
_quorvel_sim() {
    local -a _qvl_words given=() offered=()
    _qvl_get_words
    local position=$((${#_qvl_words[@]} - 1)) i option
    COMPREPLY=()

    for ((i = 1; i < position; i += 2)); do
        case ${_qvl_words[i]} in
            -h | --help) return 0 ;;
        esac
        given+=("${_qvl_words[i]}")
    done
    if ((position % 2 == 1)); then
        for option in -ipc -mode -output-dir -save-seconds -restart-replay-on-save; do
            [[ " ${given[*]} " == *" $option "* ]] || offered+=("$option")
        done
        ((position == 1)) && offered+=(-h --help)
        _qvl_reply "${offered[@]}"
        return 0
    fi
    case ${_qvl_words[position - 1]} in
        -ipc) _qvl_paths -f ;;
        -mode) _qvl_reply recording replay stream ;;
        -output-dir) _qvl_paths -d ;;
        -restart-replay-on-save) _qvl_reply yes no ;;
    esac
    return 0
}

complete -F _qvl_cli qvl-cli
complete -F _quorvel_sim quorvel-sim
