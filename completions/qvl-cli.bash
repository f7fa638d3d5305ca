# bash completion for qvl-cli                                  -*- shell-script -*-
# Every word has a fixed place: -ipc, the socket path, the command, its arguments.
# Needs nothing from the bash-completion package, so it also works when sourced on its own.

# Fills _qvl_cli_words with the words before the cursor and the word being typed, and
# _qvl_cli_word with the typed word. Bash splits COMP_WORDS at the characters in
# COMP_WORDBREAKS, so "restart-replay=t" arrives as three tokens and a path with a colon as
# several; tokens that touch in COMP_LINE are joined back into one shell word here.
_qvl_cli_join_words() {
    _qvl_cli_words=()
    if [[ -z ${COMP_LINE-} ]]; then
        _qvl_cli_words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
    else
        local line=${COMP_LINE:0:COMP_POINT} token trimmed i n=-1
        for ((i = 0; i <= COMP_CWORD; i++)); do
            token=${COMP_WORDS[i]}
            trimmed=${line#"${line%%[![:space:]]*}"}
            if ((n < 0)) || [[ $trimmed != "$line" ]]; then
                _qvl_cli_words[++n]=$token
            else
                _qvl_cli_words[n]+=$token
            fi
            line=${trimmed#"$token"}
        done
    fi
    _qvl_cli_word=${_qvl_cli_words[-1]}
}

_qvl_cli() {
    local _qvl_cli_words _qvl_cli_word
    _qvl_cli_join_words
    local position=$((${#_qvl_cli_words[@]} - 1))
    local word=$_qvl_cli_word
    local -a candidates=()
    COMPREPLY=()

    if ((position == 1)); then
        candidates=(-ipc -h --help)
    elif [[ ${_qvl_cli_words[1]} != -ipc ]]; then
        return 0
    elif ((position == 2)); then
        # The socket path: any file, with the usual quoting and a slash after directories.
        # When compgen finds nothing (a quoted word, a $VARIABLE), readline's own filename
        # completion takes over.
        compopt -o filenames -o default 2>/dev/null
        mapfile -t candidates < <(compgen -f -- "$word")
    elif ((position == 3)); then
        candidates=(status stop toggle-pause set-paused toggle-replay-recording
            start-replay-recording stop-replay-recording save-replay)
    else
        case ${_qvl_cli_words[3]} in
            set-paused)
                ((position == 4)) && candidates=(true false)
                ;;
            save-replay)
                # The number of seconds is free text; restart-replay is offered until given.
                if ((position == 4)) ||
                    [[ $position -eq 5 && ${_qvl_cli_words[4]} != restart-replay=* ]]; then
                    candidates=(restart-replay=true restart-replay=false)
                fi
                ;;
        esac
    fi

    # Readline replaces only the last token, so drop what the joined word holds before it.
    local before=${word%"${COMP_WORDS[COMP_CWORD]}"} candidate
    for candidate in "${candidates[@]}"; do
        [[ $candidate == "$word"* ]] && COMPREPLY+=("${candidate#"$before"}")
    done
    return 0
}

complete -F _qvl_cli qvl-cli
