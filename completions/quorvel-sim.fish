# fish completion for quorvel-sim: options in pairs of name and value, in any order; -h or
# --help only on its own. An option already given is not offered again.

# True when the word being typed is an option name that may still come: the words before it
# are whole pairs, none of them -h or --help, and $argv[1] (if given) is not among them.
function __quorvel_sim_option_open
    set -l words (commandline -opc)
    test (math (count $words) % 2) -eq 1; or return 1
    for i in (seq 2 2 (count $words))
        contains -- $words[$i] -h --help $argv[1]; and return 1
    end
    return 0
end

# True when the word being typed is the value of option $argv[1].
function __quorvel_sim_value_of
    set -l words (commandline -opc)
    test (math (count $words) % 2) -eq 0; and test "$words[-1]" = $argv[1]
end

complete -c quorvel-sim -f
complete -c quorvel-sim -n '__quorvel_sim_option_open -ipc' -a -ipc -d 'Socket to listen on'
complete -c quorvel-sim -n '__quorvel_sim_option_open -mode' -a -mode -d 'Recording, replay or stream'
complete -c quorvel-sim -n '__quorvel_sim_option_open -output-dir' -a -output-dir -d 'Where saved files go'
complete -c quorvel-sim -n '__quorvel_sim_option_open -save-seconds' -a -save-seconds \
    -d 'How long a save takes'
complete -c quorvel-sim -n '__quorvel_sim_option_open -restart-replay-on-save' \
    -a -restart-replay-on-save -d 'Whether save-replay restarts the replay'
complete -c quorvel-sim -n 'test (count (commandline -opc)) -eq 1' -a '-h --help' -d 'Show the usage text'

complete -c quorvel-sim -n '__quorvel_sim_value_of -ipc' -F
complete -c quorvel-sim -n '__quorvel_sim_value_of -mode' -a 'recording replay stream'
complete -c quorvel-sim -n '__quorvel_sim_value_of -output-dir' -a '(__fish_complete_directories)'
complete -c quorvel-sim -n '__quorvel_sim_value_of -restart-replay-on-save' -a 'yes no'
