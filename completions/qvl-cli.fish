# fish completion for qvl-cli. Every word has a fixed place: -ipc, the socket path, the
# command, its arguments.

# True when the word being typed is argument number $argv[1] and, from the socket path on,
# the first argument is -ipc.
function __qvl_cli_at
    set -l words (commandline -opc)
    test (count $words) -eq $argv[1]; or return 1
    test $argv[1] -eq 1; or test "$words[2]" = -ipc
end

# True when the command word (the third argument) is $argv[1].
function __qvl_cli_command_is
    set -l words (commandline -opc)
    test "$words[2]" = -ipc; and test "$words[4]" = $argv[1]
end

# True while save-replay has no restart-replay argument yet; the number of seconds is free text.
function __qvl_cli_restart_open
    set -l words (commandline -opc)
    __qvl_cli_command_is save-replay; or return 1
    test (count $words) -eq 4; and return 0
    test (count $words) -eq 5; and not string match -q -- 'restart-replay=*' $words[5]
end

complete -c qvl-cli -f
complete -c qvl-cli -n '__qvl_cli_at 1' -a -ipc -d 'Socket that Quorvel was started with'
complete -c qvl-cli -n '__qvl_cli_at 1' -a '-h --help' -d 'Show the usage text'
complete -c qvl-cli -n '__qvl_cli_at 2' -F

complete -c qvl-cli -n '__qvl_cli_at 3' -a status -d 'Check whether Quorvel is listening'
complete -c qvl-cli -n '__qvl_cli_at 3' -a stop -d 'Stop and save the recording'
complete -c qvl-cli -n '__qvl_cli_at 3' -a toggle-pause -d 'Pause or resume the recording'
complete -c qvl-cli -n '__qvl_cli_at 3' -a set-paused -d 'Pause (true) or resume (false)'
complete -c qvl-cli -n '__qvl_cli_at 3' -a toggle-replay-recording -d 'Start or stop a recording during replay'
complete -c qvl-cli -n '__qvl_cli_at 3' -a start-replay-recording -d 'Start a recording during replay'
complete -c qvl-cli -n '__qvl_cli_at 3' -a stop-replay-recording -d 'Stop the recording during replay'
complete -c qvl-cli -n '__qvl_cli_at 3' -a save-replay -d 'Save the replay buffer'

complete -c qvl-cli -n '__qvl_cli_at 4; and __qvl_cli_command_is set-paused' -a 'true false'
complete -c qvl-cli -n __qvl_cli_restart_open -a 'restart-replay=true restart-replay=false' \
    -d 'Override restart-replay-on-save for this save'
