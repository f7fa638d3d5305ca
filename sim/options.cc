// quorvel-sim's command line: the options, their checks, and the usage text.
#include "options.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "io.h"
#include "ipc.h"
#include "log.h"
#include "printable.h"
#include "seconds.h"

namespace {

// clang-format off
constexpr char USAGE_BEFORE_RANGE[] =
    "usage: quorvel-sim -ipc <socket_path> [options]\n"
    "\n"
    "Stands in for Quorvel's control socket: listens on a Unix domain socket and answers each\n"
    "request of qvl-cli as a recorder in the chosen mode would. Saves write a small text file\n"
    "that describes what was saved. Each request and reply is logged to standard error.\n"
    "\n"
    "OPTIONS:\n"
    "  -ipc <socket_path>\n"
    "    The socket to listen on. Required. A stale socket file there is removed; a live\n"
    "    instance, or a file that is not a socket, makes quorvel-sim refuse to start.\n"
    "  -mode recording|replay|stream\n"
    "    What runs: a regular recording that can be paused, a replay buffer that save-replay\n"
    "    saves, or a stream. Default: recording.\n"
    "  -output-dir <directory>\n"
    "    Where saved files go; it must be writable. Default: the current directory.\n"
    "  -save-seconds <seconds>\n"
    "    How long a save takes before its reply, ";
// The usage text is split in two so that options_write_usage can put SECONDS_RANGE between the
// halves. The error for a bad -save-seconds prints the same string, so help and error name one
// range. The defaults below are plain words, though, and have to be kept in step with those set in
// options_parse.
constexpr char USAGE_AFTER_RANGE[] =
    ", with up to three decimals.\n"
    "    Default: 1.\n"
    "  -restart-replay-on-save yes|no\n"
    "    Whether save-replay restarts the replay buffer when the request doesn't say.\n"
    "    Default: no.\n"
    "  -fault \"COMMAND WHEN FAULT [ARGUMENT]\" | \"after SECONDS exit|crash\"\n"
    "    A fault on request; may be given again. COMMAND is a command name or any; WHEN\n"
    "    is always, once or N (the Nth such request). FAULT is one of: refuse TEXT,\n"
    "    delay SECONDS, hang, close, not-json, wrong-id, cut BYTES, exit, crash. The first\n"
    "    rule that matches a request applies. quorvel-sim(1) describes each fault.\n"
    "  -scenario <file>\n"
    "    Fault rules, one per line; blank lines and lines starting with # are skipped.\n"
    "  -journal <file>\n"
    "    Appends one JSON line per connection: its request, the reply sent and the fault.\n"
    "    It must be a regular file.\n"
    "  -h, --help\n"
    "    Print this text and exit.\n"
    "\n"
    "stop saves the recording (in replay and stream mode only a recording that runs alongside),\n"
    "answers, removes the socket and exits 0. SIGINT or SIGTERM stops accepting, lets the saves\n"
    "in progress finish and exits 0; a second one, caught after the first was acted on, ends\n"
    "them at once. When every connection is taken and a newcomer waits, the one that has waited\n"
    "longest without completing its request gives way to it. The exit status is 1 when\n"
    "quorvel-sim cannot start and 2 for a bad command line.\n"
    "\n"
    "EXAMPLE:\n"
    "  quorvel-sim -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" -mode replay -output-dir ~/Videos &\n"
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay 30\n";
// clang-format on

// Formats an option error into the caller's buffer.
__attribute__((format(printf, 3, 4))) OptionsStatus option_error(char* error,
                                                                 std::size_t error_size,
                                                                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)vsnprintf(error, error_size, format, args);
    va_end(args);
    // The fixed return value lets a caller report and fail in one statement. vsnprintf cuts a
    // message that is too long and still ends it with a null byte, so a huge argument can't
    // overrun the buffer.
    return OPTIONS_ERROR;
}

// Matches the exact, case-sensitive names that sim_mode_name gives, and leaves `*mode_out` alone
// when none fits. A new mode has to join the list here, the error in apply_option and the usage
// text.
bool parse_mode(const char* text, SimMode* mode_out) {
    for (SimMode mode : {SIM_MODE_RECORDING, SIM_MODE_REPLAY, SIM_MODE_STREAM}) {
        if (strcmp(text, sim_mode_name(mode)) == 0) {
            *mode_out = mode;
            return true;
        }
    }
    return false;
}

bool parse_yes_no(const char* text, bool* value_out) {
    // Once the text is known to be exactly one of the two words, its first letter is enough to
    // tell them apart.
    if (strcmp(text, "yes") == 0 || strcmp(text, "no") == 0) {
        *value_out = text[0] == 'y';
        return true;
    }
    return false;
}

// Every option that takes a value; the rest are -h and --help.
constexpr const char* OPTION_NAMES[] = {
    "-ipc",   "-mode",     "-output-dir", "-save-seconds", "-restart-replay-on-save",
    "-fault", "-scenario", "-journal"};

// Has to agree with the branches of apply_option: a name listed in the table but without a branch
// there would be accepted and its value silently dropped.
bool is_option_name(const char* name) {
    for (const char* known : OPTION_NAMES) {
        if (strcmp(name, known) == 0) {
            return true;
        }
    }
    return false;
}

// Longest scenario file read.
constexpr std::size_t SCENARIO_SIZE = 16384;

// Reads the scenario file at `path` whole into a fixed buffer, as a scenario is a few lines, and
// adds its rules. A read is retried on EINTR; 0 is its end; a pipe may give it in pieces of any
// size.
bool read_scenario(FaultTable* faults, const char* path, char* error, std::size_t error_size) {
    // Only the messages use this printable copy, which may be cut; the file is opened by the path
    // as given.
    char where[OPTIONS_ERROR_SIZE];
    (void)printable_text(path, where, sizeof(where));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        (void)option_error(error, error_size, "cannot read the scenario \"%s\": %s", where,
                           log_error_text(errno));
        return false;
    }
    char contents[SCENARIO_SIZE];
    std::size_t length = 0;
    ssize_t n = 0;
    // The room left is tested first, so read is never asked for zero bytes, whose result of 0
    // would look like the end of the file. A pipe that gives 100 bytes, then 50, then 0 leaves
    // `length` at 150.
    while (length < sizeof(contents) &&
           ((n = read(fd, contents + length, sizeof(contents) - length)) > 0 ||
            (n == -1 && errno == EINTR))) {
        // An interrupted read has n at -1 and adds nothing, so the next one continues at the same
        // place.
        length += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Kept before close, which may change errno.
    int read_error = errno;
    close(fd);
    // EINTR goes round the loop again, so -1 here is a real read error; after a full buffer n is
    // positive.
    if (n == -1) {
        (void)option_error(error, error_size, "cannot read the scenario \"%s\": %s", where,
                           log_error_text(read_error));
        return false;
    }
    // A full buffer means the end was never seen, so there may be more. The longest scenario
    // accepted is therefore 16383 bytes, which is the number the message gives; 16384 is already
    // refused.
    if (length == sizeof(contents)) {
        (void)option_error(error, error_size, "the scenario \"%s\" is larger than %zu bytes", where,
                           sizeof(contents) - 1);
        return false;
    }
    // The view has no terminating null byte and points into this call's stack, so it is valid only
    // until the function returns.
    return fault_add_scenario(faults, {contents, length}, path, error, error_size);
}

// Applies one option that takes a value.
OptionsStatus apply_option(const char* name, const char* value, Options* options, char* error,
                           std::size_t error_size) {
    // Given twice, an option that stores a value keeps the last one, while -fault and -scenario
    // both feed the same table, in command-line order.
    if (strcmp(name, "-ipc") == 0) {
        if (value[0] == '\0') {
            return option_error(error, error_size, "the -ipc socket path is empty");
        }
        // strlen counts bytes, so a character outside ASCII uses up more than one of the places
        // allowed.
        if (strlen(value) > static_cast<std::size_t>(IPC_MAX_SOCKET_PATH_LENGTH)) {
            return option_error(error, error_size,
                                "the ipc socket path is too long, it can be at most %d "
                                "characters: \"%s\"",
                                IPC_MAX_SOCKET_PATH_LENGTH, value);
        }
        options->socket_path = value;
    } else if (strcmp(name, "-mode") == 0) {
        if (!parse_mode(value, &options->mode)) {
            return option_error(error, error_size,
                                "expected -mode to be recording, replay or stream, got: '%s'",
                                value);
        }
    } else if (strcmp(name, "-output-dir") == 0) {
        // Kept without a look at the directory; of all the paths given, only a scenario is opened
        // while parsing.
        options->output_dir = value;
    } else if (strcmp(name, "-save-seconds") == 0) {
        if (!seconds_parse(value, &options->save_ms)) {
            return option_error(error, error_size,
                                "expected -save-seconds to be a number from %s with at most "
                                "three decimals, got: '%s'",
                                SECONDS_RANGE, value);
        }
    } else if (strcmp(name, "-fault") == 0) {
        // No message is written here: fault_add_rule gets the error buffer and words its own, as
        // read_scenario does below.
        if (!fault_add_rule(&options->faults, value, error, error_size)) {
            return OPTIONS_ERROR;
        }
    } else if (strcmp(name, "-scenario") == 0) {
        if (!read_scenario(&options->faults, value, error, error_size)) {
            return OPTIONS_ERROR;
        }
    } else if (strcmp(name, "-journal") == 0) {
        options->journal_path = value;
    } else if (strcmp(name, "-restart-replay-on-save") == 0) {
        if (!parse_yes_no(value, &options->restart_replay_on_save)) {
            return option_error(error, error_size,
                                "expected -restart-replay-on-save to be yes or no, got: '%s'",
                                value);
        }
    }
    return OPTIONS_RUN;
}

}  // namespace

// Defaults go in first, then the words are applied from left to right up to the first error or
// help request. After either, `*options` may be partly filled and isn't meant for serving.
OptionsStatus options_parse(int argc, char** argv, Options* options, char* error,
                            std::size_t error_size) {
    *options = {.socket_path = nullptr,
                .output_dir = ".",
                .mode = SIM_MODE_RECORDING,
                .save_ms = SIM_MS_PER_SECOND,
                .restart_replay_on_save = false,
                .journal_path = nullptr,
                .faults = {}};
    // Steps over a name and its value together: with five words in argv, the names are at 1 and 3.
    for (int i = 1; i < argc; i += 2) {
        const char* name = argv[i];
        // Looked for only where a name belongs, so "-ipc -h" takes -h as the socket path. An error
        // further left wins over help, and help wins over whatever follows it.
        if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) {
            return OPTIONS_HELP;
        }
        // Every option has a leading dash; a word without one is not where a name belongs.
        if (name[0] != '-') {
            return option_error(error, error_size,
                                "unexpected argument '%s': options are given as -name value", name);
        }
        // An unknown name is named as such, whether or not a value follows it.
        if (!is_option_name(name)) {
            return option_error(error, error_size, "unknown option '%s'", name);
        }
        // argv[argc] is a null pointer, which apply_option would hand to strcmp or strlen.
        if (i + 1 == argc) {
            return option_error(error, error_size, "the option '%s' needs a value", name);
        }
        OptionsStatus status = apply_option(name, argv[i + 1], options, error, error_size);
        if (status != OPTIONS_RUN) {
            return status;
        }
    }
    // Checked after the loop since options come in any order; help has returned by then and so
    // works without -ipc.
    if (options->socket_path == nullptr) {
        return option_error(error, error_size, "the -ipc option is required");
    }
    return OPTIONS_RUN;
}

bool options_write_usage(int fd) {
    // The three pieces are written in this order and join in the middle of the -save-seconds
    // sentence, so neither half has a line break at the seam.
    iovec pieces[] = {io_piece(USAGE_BEFORE_RANGE), io_piece(SECONDS_RANGE),
                      io_piece(USAGE_AFTER_RANGE)};
    return io_write_all(fd, pieces, static_cast<int>(std::size(pieces)), IO_WRITE);
}
