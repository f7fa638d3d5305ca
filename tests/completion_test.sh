#!/usr/bin/env bash
# Types command lines into a real interactive bash, zsh or fish running in a tmux pane and
# checks what the user sees: the command line after one TAB, and the command line and the
# list of offered words after a second TAB. bash runs the table twice, with the
# bash-completion package loaded and without it.
# usage: completion_test.sh bash|zsh|fish <completions dir> <built qvl-cli> <built quorvel-sim>
# Exits 77 (skipped) without tmux or the shell.
# The tables and the checks they call are reached through "${shell}_table", which shellcheck
# does not follow.
# shellcheck disable=SC2317
set -euo pipefail

shell=$1
completions=$(cd "$2" && pwd)
bin_path="$(cd "$(dirname "$3")" && pwd):$(cd "$(dirname "$4")" && pwd)"
bash_completion=/usr/share/bash-completion/bash_completion

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
qvl_require_tools tmux "$shell"

# The tmux server outlives the command that starts it and keeps every descriptor that
# command had: close all that this script got besides the standard three and the one bash
# reads this script from, so the server holds no pipe of whatever runs the test.
script=$(readlink -f "$0")
for fd in "/proc/$$/fd/"*; do
    fd=${fd##*/}
    ((fd > 2)) && [[ $(readlink "/proc/$$/fd/$fd") != "$script" ]] && eval "exec $fd>&-"
done 2>/dev/null

started=$SECONDS
# The scratch directory, and the tmux servers and shells started here, which carry it in their
# environment, go away when this script ends in any way, also when it is killed.
qvl_scratch_dir completion
tmp=$qvl_scratch
tmux_socket=
trap 'exit 1' INT TERM HUP
trap '[[ -z $tmux_socket ]] || tm kill-server 2>/dev/null || true; rm -rf "$tmp"' EXIT

# tmux on the private server.
tm() {
    TMUX='' tmux -S "$tmux_socket" -f /dev/null "$@"
}

# The sockets to complete sit in their own directory. The shell runs in an empty one, since
# fish also offers the current directory's files after a colon in a word.
mkdir -p "$tmp/home" "$tmp/cwd" "$tmp/s/d" "$tmp/t/c:d"
touch "$tmp/home/.inputrc" "$tmp/s/qvl.sock" "$tmp/s/x:y.sock" "$tmp/s/sp ace.sock"
# The completion files where an install puts them, found the way an installed copy is.
share=$tmp/share
mkdir -p "$share/bash-completion/completions" "$share/zsh/site-functions" \
    "$share/fish/vendor_completions.d"
for program in qvl-cli quorvel-sim; do
    ln -s "$completions/qvl-cli.bash" "$share/bash-completion/completions/$program"
    ln -s "$completions/_$program" "$share/zsh/site-functions/_$program"
    ln -s "$completions/$program.fish" "$share/fish/vendor_completions.d/$program.fish"
done
# compinit refuses directories that others may write to.
chmod -R go-w "$tmp"

# Each shell reads none of the user's files: bash runs with --norc --noprofile and zsh with -f,
# and each then sources a setup file from here; fish reads its config.fish from the temporary
# XDG_CONFIG_HOME. The setup: a prompt of "$ ", the shell's completion system, and C-x C-y
# bound to a command that sets the pane title to "sync<count>". The title is written to the
# terminal after whatever the keys before it made the shell draw (zsh is told to draw first),
# so once tmux shows it, the screen is up to date.
cat >"$tmp/bashrc" <<EOF
PS1='\$ '
if [[ \$1 == with-bash-completion ]]; then
    source $(printf %q "$bash_completion")
else
    source $(printf %q "$completions/qvl-cli.bash")
fi
bind -x '"\C-x\C-y": printf "\e]2;sync%d\a" \$((++sync_count))'
EOF
cat >"$tmp/zshrc" <<EOF
PROMPT='\$ '
fpath=($(printf %q "$share/zsh/site-functions") \$fpath)
autoload -U compinit && compinit -D
test_sync() { zle -R; print -n "\e]2;sync\$((++sync_count))\a" }
zle -N test_sync
bindkey '^X^Y' test_sync
EOF
mkdir -p "$tmp/home/.config/fish"
cat >"$tmp/home/.config/fish/config.fish" <<'EOF'
function fish_greeting; end
function fish_prompt; printf '$ '; end
function fish_title; end
set -g fish_autosuggestion_enabled 0
set -g sync_count 0
bind \cx\cy 'set sync_count (math $sync_count + 1); printf "\e]2;sync%d\a" $sync_count'
EOF

environment=(env -i "HOME=$tmp/home" TERM=screen LC_ALL=C.UTF-8 "PATH=$bin_path:/usr/bin:/bin"
    "XDG_CONFIG_HOME=$tmp/home/.config" "XDG_DATA_HOME=$tmp/home/.local/share"
    "XDG_CACHE_HOME=$tmp/home/.cache" "XDG_DATA_DIRS=$share:/usr/share"
    "QVL_TEST_SCRATCH=$QVL_TEST_SCRATCH")

sync_count=0
# Sends the keys (send-keys arguments; "\;" starts another tmux command), then the sync keys,
# waits until the shell has handled them all and reads the screen.
send() {
    local screen deadline=$((SECONDS + ${sync_seconds:-5}))
    tm send-keys "$@" \; send-keys C-x C-y || return 1
    sync_count=$((sync_count + 1))
    while :; do
        screen=$(tm display-message -p '#{pane_title}' \; capture-pane -p \
            \; display-message -p '#{cursor_x} #{cursor_y}') || return 1
        [[ ${screen%%$'\n'*} == "sync$sync_count" ]] && break
        ((SECONDS < deadline)) || { echo "the shell did not answer in time"; return 1; }
        sleep 0.02
    done
    read_screen "${screen#*$'\n'}"
}

# Reads a screen (rows, then a row "<cursor x> <cursor y>") into `line`, the command line the
# cursor is on without the prompt and up to the cursor, so a trailing space shows, and
# `list`, the words on the other rows without their descriptions, sorted, joined by ", ".
read_screen() {
    local -a words
    {
        IFS= read -r line
        mapfile -t words
    } < <(awk '
        { row[NR] = $0 }
        END {
            split(row[NR], xy, " ")
            y = xy[2] + 1
            line = row[y]
            while (length(line) < xy[1]) line = line " "
            line = substr(line, 1, xy[1])
            sub(/^\$ /, "", line)
            print line
            for (r = 1; r < NR; r++) {
                # bash draws the prompt again below a list: earlier prompt rows are no list.
                if (r == y || row[r] ~ /^\$ /) continue
                # zsh shows "word  -- description", fish "word  (description)", and a
                # description may hold parentheses itself.
                sub(/  +-- .*$/, "", row[r])
                while (gsub(/\([^()]*\)/, "", row[r])) {}
                n = split(row[r], word, /  +/)
                for (i = 1; i <= n; i++) {
                    gsub(/^ +| +$/, "", word[i])
                    if (word[i] != "") print word[i]
                }
            }
        }' <<<"$1")
    list=
    if ((${#words[@]})); then
        list=$(printf '%s\n' "${words[@]}" | LC_ALL=C sort)
        list=${list//$'\n'/, }
    fi
}

# Whether the screen read last shows the expected line (and list, when given); when not,
# reads it again for up to a second, for a shell that draws a little after handling the keys.
shows() {
    local deadline=$((SECONDS + 1)) screen
    until [[ $line == "$1" && ($# -lt 2 || $list == "$2") ]]; do
        ((SECONDS <= deadline)) || return 1
        sleep 0.05
        screen=$(tm capture-pane -p \; display-message -p '#{cursor_x} #{cursor_y}') || return 1
        read_screen "$screen"
    done
}

# Each row's result is counted for the summary; a failed one is reported through the library,
# with the screen as the user saw it.
passed=0 failures=0 silent=0
check_failed() {
    qvl_fail "[$typed] $1"
    tm capture-pane -p | sed -e 's/^/    | /' -e '/^    | $/d'
    failures=$((failures + 1))
}

# One row of the table: what is typed, the line after TAB, the line and the list after a
# second TAB ("" when nothing is listed). Each starts from an empty command line on a cleared
# screen, and the two TABs go together: a key between them, such as the sync keys, would make
# the second no longer a double TAB.
check() {
    typed=$1
    local after_one=$2 after_two=$3 list_two=$4
    [[ $after_one == = ]] && after_one=$typed
    [[ $after_two == = ]] && after_two=$after_one
    # Once the shell has stopped answering, the rest of its table is not tried.
    ((silent)) && return
    if ! send C-u C-l \; send-keys -l "$typed" \; send-keys Tab; then
        check_failed "no answer to TAB"
        silent=1
        return
    fi
    if ! shows "$after_one"; then
        check_failed "after TAB: line [$line], expected [$after_one]"
        return
    fi
    if ! send C-u C-l \; send-keys -l "$typed" \; send-keys Tab Tab; then
        check_failed "no answer to TAB TAB"
        silent=1
        return
    fi
    if ! shows "$after_two" "$list_two"; then
        check_failed "after TAB TAB: line [$line] list [$list], expected line [$after_two] list [$list_two]"
        return
    fi
    passed=$((passed + 1))
}

# Starts the shell in a new tmux server of its own and sources its setup file.
start_shell() {
    local variant=$1
    [[ -n $tmux_socket ]] && tm kill-server 2>/dev/null
    tmux_socket=$tmp/tmux-$variant.sock
    sync_count=0 silent=0
    local -a command=(bash --norc --noprofile)
    [[ $shell == zsh ]] && command=(zsh -f)
    [[ $shell == fish ]] && command=(fish)
    tm new-session -d -x 160 -y 40 -c "$tmp/cwd" "${environment[@]}" "${command[@]}" || return 1
    case $shell in
        bash) tm send-keys -l " source $(printf %q "$tmp/bashrc") $variant" \; send-keys Enter ;;
        zsh) tm send-keys -l " source $(printf %q "$tmp/zshrc")" \; send-keys Enter ;;
    esac
    # The first sync also waits for the shell to start, which takes zsh's compinit a while.
    sync_seconds=20 send C-l
}

commands="save-replay, set-paused, start-replay-recording, status, stop, stop-replay-recording"
commands+=", toggle-pause, toggle-replay-recording"
st="start-replay-recording, status, stop, stop-replay-recording"
restart="restart-replay=false, restart-replay=true"
sim_options="--help, -h, -ipc, -mode, -output-dir, -restart-replay-on-save, -save-seconds"
sim_rest="-mode, -output-dir, -restart-replay-on-save, -save-seconds"

# The tables: what is typed | the line after TAB | the line after TAB TAB | the list then.
# "=" stands for the line before that TAB. ../s holds qvl.sock, x:y.sock, "sp ace.sock" and
# the directory d; ../t holds the directory c:d; the current directory is empty.
bash_table() {
    # Readline lists on the second TAB only when the first changed nothing; a word ending
    # in = or : lists what follows it.
    check 'qvl-cli ' 'qvl-cli -' = ''
    check 'qvl-cli -' = = '--help, -h, -ipc'
    check 'qvl-cli -i' 'qvl-cli -ipc ' = ''
    check 'qvl-cli -h ' = = ''
    check 'qvl-cli -ipc ../s/q' 'qvl-cli -ipc ../s/qvl.sock ' = ''
    check 'qvl-cli -ipc ../s/x:' 'qvl-cli -ipc ../s/x:y.sock ' = ''
    check 'qvl-cli -ipc ../s/sp' 'qvl-cli -ipc ../s/sp\ ace.sock ' = ''
    check "qvl-cli -ipc '../s/sp" "qvl-cli -ipc '../s/sp ace.sock' " = ''
    check 'qvl-cli -ipc ../s/' = = 'd/, qvl.sock, sp ace.sock, x:y.sock'
    check 'qvl-cli -ipc /s ' = = "$commands"
    check 'qvl-cli -ipc ../s/x:y.sock st' = = "$st"
    check 'qvl-cli -ipc ../s/sp\ ace.sock set-p' 'qvl-cli -ipc ../s/sp\ ace.sock set-paused ' = ''
    check 'qvl-cli -ipc /s status ' = = ''
    check 'qvl-cli -ipc /s set-paused ' = = 'false, true'
    check 'qvl-cli -ipc /s set-paused t' 'qvl-cli -ipc /s set-paused true ' = ''
    check 'qvl-cli -ipc /s save-replay ' 'qvl-cli -ipc /s save-replay restart-replay=' = ''
    check 'qvl-cli -ipc /s save-replay restart-replay=' = = 'false, true'
    check 'qvl-cli -ipc /s save-replay restart-replay=f' 'qvl-cli -ipc /s save-replay restart-replay=false ' = ''
    check 'qvl-cli -ipc /s save-replay 30 r' 'qvl-cli -ipc /s save-replay 30 restart-replay=' = ''
    check 'qvl-cli -ipc /s save-replay restart-replay=true ' = = ''
    check 'quorvel-sim ' 'quorvel-sim -' = ''
    check 'quorvel-sim -' = = "$sim_options"
    check 'quorvel-sim -ipc ../s/x:' 'quorvel-sim -ipc ../s/x:y.sock ' 'quorvel-sim -ipc ../s/x:y.sock -' ''
    check 'quorvel-sim -ipc /s -' = = "$sim_rest"
    check 'quorvel-sim -mode ' = = 'recording, replay, stream'
    check 'quorvel-sim -mode rec' 'quorvel-sim -mode recording ' 'quorvel-sim -mode recording -' ''
    check 'quorvel-sim -output-dir ../s/' 'quorvel-sim -output-dir ../s/d/' = ''
    check 'quorvel-sim -output-dir ../t/c:' 'quorvel-sim -output-dir ../t/c:d/' = ''
    check 'quorvel-sim -save-seconds ' = = ''
    check 'quorvel-sim -restart-replay-on-save ' = = 'no, yes'
    check 'quorvel-sim -h ' = = ''
}

zsh_table() {
    # zsh lists on the first TAB already; the second inserts the first match (menu completion).
    check 'qvl-cli ' 'qvl-cli -' = '--help, -h, -ipc'
    check 'qvl-cli -' = 'qvl-cli --help' '--help, -h, -ipc'
    check 'qvl-cli -i' 'qvl-cli -ipc ' = ''
    check 'qvl-cli -h ' = = ''
    check 'qvl-cli -ipc ../s/q' 'qvl-cli -ipc ../s/qvl.sock ' = "$commands"
    check 'qvl-cli -ipc ../s/x:' 'qvl-cli -ipc ../s/x:y.sock ' = "$commands"
    check 'qvl-cli -ipc ../s/sp' 'qvl-cli -ipc ../s/sp\ ace.sock ' = "$commands"
    check "qvl-cli -ipc '../s/sp" "qvl-cli -ipc '../s/sp ace.sock' " = "$commands"
    check 'qvl-cli -ipc ../s/' = 'qvl-cli -ipc ../s/d/' 'd/, qvl.sock, sp\ ace.sock, x:y.sock'
    check 'qvl-cli -ipc /s ' = 'qvl-cli -ipc /s save-replay' "$commands"
    check 'qvl-cli -ipc ../s/x:y.sock st' = 'qvl-cli -ipc ../s/x:y.sock start-replay-recording' "$st"
    check 'qvl-cli -ipc ../s/sp\ ace.sock set-p' 'qvl-cli -ipc ../s/sp\ ace.sock set-paused ' = 'false, true'
    check 'qvl-cli -ipc /s status ' = = ''
    check 'qvl-cli -ipc /s set-paused ' = 'qvl-cli -ipc /s set-paused false' 'false, true'
    check 'qvl-cli -ipc /s set-paused t' 'qvl-cli -ipc /s set-paused true ' = ''
    check 'qvl-cli -ipc /s save-replay ' 'qvl-cli -ipc /s save-replay restart-replay=' = "$restart"
    check 'qvl-cli -ipc /s save-replay restart-replay=' = 'qvl-cli -ipc /s save-replay restart-replay=false' "$restart"
    check 'qvl-cli -ipc /s save-replay restart-replay=f' 'qvl-cli -ipc /s save-replay restart-replay=false ' = ''
    check 'qvl-cli -ipc /s save-replay 30 r' 'qvl-cli -ipc /s save-replay 30 restart-replay=' = "$restart"
    check 'qvl-cli -ipc /s save-replay restart-replay=true ' = = ''
    check 'quorvel-sim ' 'quorvel-sim -' = "$sim_options"
    check 'quorvel-sim -' = 'quorvel-sim --help' "$sim_options"
    check 'quorvel-sim -ipc ../s/x:' 'quorvel-sim -ipc ../s/x:y.sock ' 'quorvel-sim -ipc ../s/x:y.sock -' ''
    check 'quorvel-sim -ipc /s -' = 'quorvel-sim -ipc /s -mode' "$sim_rest"
    check 'quorvel-sim -mode ' = 'quorvel-sim -mode recording' 'recording, replay, stream'
    check 'quorvel-sim -mode rec' 'quorvel-sim -mode recording ' 'quorvel-sim -mode recording -' ''
    check 'quorvel-sim -output-dir ../s/' 'quorvel-sim -output-dir ../s/d/' = ''
    check 'quorvel-sim -output-dir ../t/c:' 'quorvel-sim -output-dir ../t/c:d/' = ''
    check 'quorvel-sim -save-seconds ' = = ''
    check 'quorvel-sim -restart-replay-on-save ' = 'quorvel-sim -restart-replay-on-save no' 'no, yes'
    check 'quorvel-sim -h ' = = ''
}

fish_table() {
    # fish shows its pager on the first TAB already; the second selects the first entry. It
    # shows a shared start of the entries as "…", and full paths for files in a directory.
    check 'qvl-cli ' 'qvl-cli -' 'qvl-cli -h ' '--help, -h, -ipc'
    check 'qvl-cli -' = 'qvl-cli -h ' '--help, -h, -ipc'
    check 'qvl-cli -i' 'qvl-cli -ipc ' = ''
    check 'qvl-cli -h ' = = ''
    check 'qvl-cli -ipc ../s/q' 'qvl-cli -ipc ../s/qvl.sock ' = "$commands"
    check 'qvl-cli -ipc ../s/x:' 'qvl-cli -ipc ../s/x:y.sock ' = "$commands"
    check 'qvl-cli -ipc ../s/sp' 'qvl-cli -ipc ../s/sp\ ace.sock ' = "$commands"
    check "qvl-cli -ipc '../s/sp" "qvl-cli -ipc '../s/sp ace.sock' " = "$commands"
    check 'qvl-cli -ipc ../s/' = 'qvl-cli -ipc ../s/d/' \
        '../s/d/, ../s/qvl.sock, ../s/sp ace.sock, ../s/x:y.sock'
    check 'qvl-cli -ipc /s ' = 'qvl-cli -ipc /s save-replay ' "$commands"
    check 'qvl-cli -ipc ../s/x:y.sock st' = 'qvl-cli -ipc ../s/x:y.sock start-replay-recording ' "$st"
    check 'qvl-cli -ipc ../s/sp\ ace.sock set-p' 'qvl-cli -ipc ../s/sp\ ace.sock set-paused ' = 'false, true'
    check 'qvl-cli -ipc /s status ' = = ''
    check 'qvl-cli -ipc /s set-paused ' = 'qvl-cli -ipc /s set-paused false ' 'false, true'
    check 'qvl-cli -ipc /s set-paused t' 'qvl-cli -ipc /s set-paused true ' = ''
    check 'qvl-cli -ipc /s save-replay ' 'qvl-cli -ipc /s save-replay restart-replay=' \
        'qvl-cli -ipc /s save-replay restart-replay=false ' '…t-replay=false, …t-replay=true'
    check 'qvl-cli -ipc /s save-replay restart-replay=' = \
        'qvl-cli -ipc /s save-replay restart-replay=false ' '…t-replay=false, …t-replay=true'
    check 'qvl-cli -ipc /s save-replay restart-replay=f' 'qvl-cli -ipc /s save-replay restart-replay=false ' = ''
    check 'qvl-cli -ipc /s save-replay 30 r' 'qvl-cli -ipc /s save-replay 30 restart-replay=' \
        'qvl-cli -ipc /s save-replay 30 restart-replay=false ' '…t-replay=false, …t-replay=true'
    check 'qvl-cli -ipc /s save-replay restart-replay=true ' = = ''
    check 'quorvel-sim ' 'quorvel-sim -' 'quorvel-sim -h ' "$sim_options"
    check 'quorvel-sim -' = 'quorvel-sim -h ' "$sim_options"
    check 'quorvel-sim -ipc ../s/x:' 'quorvel-sim -ipc ../s/x:y.sock ' 'quorvel-sim -ipc ../s/x:y.sock -' "$sim_rest"
    check 'quorvel-sim -ipc /s -' = 'quorvel-sim -ipc /s -mode ' "$sim_rest"
    check 'quorvel-sim -mode ' = 'quorvel-sim -mode recording ' 'recording, replay, stream'
    check 'quorvel-sim -mode rec' 'quorvel-sim -mode recording ' 'quorvel-sim -mode recording -' \
        '-ipc, -output-dir, -restart-replay-on-save, -save-seconds'
    check 'quorvel-sim -output-dir ../s/' 'quorvel-sim -output-dir ../s/d/' = ''
    check 'quorvel-sim -output-dir ../t/c:' 'quorvel-sim -output-dir ../t/c:d/' = ''
    check 'quorvel-sim -save-seconds ' = = ''
    check 'quorvel-sim -restart-replay-on-save ' = 'quorvel-sim -restart-replay-on-save no ' 'no, yes'
    check 'quorvel-sim -h ' = = ''
}

run() {
    local variant=$1 failed_before=$failures passed_before=$passed
    if ! start_shell "$variant"; then
        typed="(the shell's start)"
        check_failed "$shell ($variant) did not start"
        return
    fi
    "${shell}_table"
    echo "$shell ($variant): $((passed - passed_before)) passed, $((failures - failed_before)) failed"
}

case $shell in
    bash)
        run without-bash-completion
        if [[ -f $bash_completion ]]; then
            run with-bash-completion
        else
            echo "SKIP: bash-completion is not installed ($bash_completion)"
        fi
        ;;
    *) run default ;;
esac
qvl_finish "$shell completion: $passed passed, $failures failed in $((SECONDS - started)) s"
