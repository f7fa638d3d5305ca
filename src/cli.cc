// Command-line front end: the shape of the command line, the usage text, status and requests.
#include "cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bytes.h"
#include "io.h"
#include "ipc.h"
#include "log.h"

namespace {

// One string, so the whole text goes out in a single write.
// clang-format off
constexpr char USAGE_TEXT[] =
    "usage: qvl-cli -ipc <socket_path> <command> [command_arguments...]\n"
    "\n"
    "Sends a command to a Quorvel instance that was started with the -ipc option.\n"
    "\n"
    "OPTIONS:\n"
    "  -ipc <socket_path>\n"
    "    The unix domain socket that Quorvel was started with. Required.\n"
    "\n"
    "COMMANDS:\n"
    "  status\n"
    "    Check if a Quorvel instance is listening on the socket. Prints \"running\" or\n"
    "    \"not running\" and exits with 0 when it's running.\n"
    "  stop\n"
    "    Stop and save the recording (stop without save in replay mode). Waits until the recording\n"
    "    has been saved and prints the path of the saved file.\n"
    "  toggle-pause\n"
    "    Pause/unpause the recording (not for streaming/replay).\n"
    "  set-paused true|false\n"
    "    Pause/unpause the recording (not for streaming/replay). Unlike toggle-pause this doesn't\n"
    "    fail when the recording is already paused/unpaused.\n"
    "  toggle-replay-recording\n"
    "    Start/stop a regular recording during replay/streaming.\n"
    "  start-replay-recording\n"
    "    Start a regular recording during replay/streaming. Does nothing when a recording is already running.\n"
    "  stop-replay-recording\n"
    "    Stop the regular recording that runs during replay/streaming. Waits until the recording\n"
    "    has been saved and prints the path of the saved file.\n"
    "  save-replay [seconds] [restart-replay=true|false]\n"
    "    Save the replay. The number of seconds has to be larger than 0. The whole replay buffer is\n"
    "    saved when no number of seconds is given. Waits until the replay has been saved and prints\n"
    "    the path of the saved file. restart-replay overrides the -restart-replay-on-save option\n"
    "    of Quorvel for this save.\n"
    "\n"
    "EXAMPLES:\n"
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" status\n"
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay 30\n"
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay restart-replay=true\n";
// clang-format on

/// A command without arguments, and how long it waits for its reply (0: without limit).
struct PlainCommand {
    char name[24];  // in place rather than a pointer, which would need relocating at start
    int reply_timeout_seconds;
};

// Commands that save a file wait until Quorvel has written it, however long that takes.
constexpr PlainCommand PLAIN_COMMANDS[] = {
    {"toggle-pause", IPC_TIMEOUT_SECONDS},
    {"toggle-replay-recording", IPC_TIMEOUT_SECONDS},
    {"start-replay-recording", IPC_TIMEOUT_SECONDS},
    {"stop", 0},
    {"stop-replay-recording", 0},
};

constexpr char RESTART_REPLAY_PREFIX[] = "restart-replay=";

// Appends to a line in a fixed buffer, always leaving room for the terminator; a piece that
// does not fit whole is dropped and remembered.
// Used instead of snprintf for its cost: PERFORMANCE.md, "Why the code is shaped so".
struct LineWriter {
    char* out;
    std::size_t size;
    std::size_t length;
    bool overflow;
};

void line_put_text(LineWriter* line, std::string_view text) {
    if (line->overflow || text.size() >= line->size - line->length) {
        line->overflow = true;
        return;
    }
    memcpy(line->out + line->length, text.data(), text.size());
    line->length += text.size();
}

// Appends `value` in decimal: a minus sign if negative, then the digits without leading zeros.
void line_put_integer(LineWriter* line, std::int64_t value) {
    char digits[20];  // 19 digits and a sign
    std::size_t first = sizeof(digits);
    // The magnitude in unsigned arithmetic, so the most negative value converts too.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[--first] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[--first] = '-';
    }
    line_put_text(line, {digits + first, sizeof(digits) - first});
}

bool is_bool_word(const char* word) {
    return strcmp(word, "true") == 0 || strcmp(word, "false") == 0;
}

// Writes all of `text` to standard output. Standard output is never touched through stdio, so
// the program links none of it: no buffer, no flush at exit, and in the static build none of
// the stream tables that would need relocating at start. A failure is ignored: what is written
// here (the usage text, status's answer) is not the result the exit status reports.
void write_stdout(std::string_view text) {
    (void)io_write_text(STDOUT_FILENO, text, IO_WRITE);
}

// Writes the usage text to standard output; a failed write is ignored.
void print_usage() {
    write_stdout({USAGE_TEXT, sizeof(USAGE_TEXT) - 1});
}

// Status needs only a listener: the connection is closed at once, without a request.
int run_status(const char* socket_path) {
    int fd = ipc_connect(socket_path, IPC_TIMEOUT_SECONDS);
    if (fd == -1) {
        write_stdout("not running\n");
        return 1;
    }
    close(fd);
    write_stdout("running\n");
    return 0;
}

// Builds the request line and sends it. Every line fits the buffer (the longest is 83 bytes),
// so the builder's overflow result cannot occur; it is still checked rather than assumed.
int send_request(const char* socket_path, const CliRequest& request, std::int32_t timeout_seconds) {
    char line[CLI_REQUEST_BUFFER_SIZE];
    std::size_t length = cli_format_request(&request, line, sizeof(line));
    if (length == 0) {
        log_message(LOG_ERROR, "the request for '%s' is too long", request.name);
        return 1;
    }
    return ipc_send_request(socket_path, {line, length}, timeout_seconds);
}

int plain_request(const char* socket_path, const PlainCommand* command) {
    return send_request(socket_path, {.name = command->name}, command->reply_timeout_seconds);
}

// `argument` is null when none was given.
int set_paused(const char* socket_path, const char* argument) {
    if (argument == nullptr || !is_bool_word(argument)) {
        log_message(LOG_ERROR,
                    "the 'set-paused' command expects either true or false as the argument");
        print_usage();
        return 1;
    }
    return send_request(socket_path, {.name = "set-paused", .data_word = argument},
                        IPC_TIMEOUT_SECONDS);
}

// Parses a whole word as a number of seconds from 1 to the largest signed 32-bit value, as
// strtoll in base 10 would read it whole.
bool parse_seconds(const char* word, std::int64_t* seconds_out) {
    std::int64_t value = 0;
    if (!bytes_parse_int64(word, word + strlen(word), &value) || value < 1 || value > INT32_MAX) {
        return false;
    }
    *seconds_out = value;
    return true;
}

int save_replay(const char* socket_path, std::span<char*> arguments) {
    bool has_seconds = false;
    std::int64_t seconds = 0;
    const char* restart_replay = nullptr;
    for (const char* word : arguments) {
        if (bytes_starts_with(word, RESTART_REPLAY_PREFIX)) {
            const char* value = word + sizeof(RESTART_REPLAY_PREFIX) - 1;
            if (!is_bool_word(value)) {
                log_message(LOG_ERROR,
                            "expected restart-replay to be either true or false, got: '%s'", value);
                return 1;
            }
            restart_replay = value;  // a later word replaces an earlier one
        } else if (has_seconds || !parse_seconds(word, &seconds)) {
            log_message(LOG_ERROR,
                        "expected the argument to be the number of seconds to save (an integer "
                        "larger than 0) or restart-replay=true|false, got: '%s'",
                        word);
            return 1;
        } else {
            has_seconds = true;
        }
    }
    return send_request(socket_path,
                        {.name = "save-replay",
                         .has_seconds = has_seconds,
                         .seconds = seconds,
                         .restart_replay = restart_replay},
                        0);
}

const PlainCommand* find_plain_command(const char* name) {
    for (const PlainCommand& command : PLAIN_COMMANDS) {
        if (strcmp(name, command.name) == 0) {
            return &command;
        }
    }
    return nullptr;
}

// Reports a command-line mistake that the usage text helps with.
int usage_error() {
    print_usage();
    return 1;
}

}  // namespace

std::size_t cli_format_request(const CliRequest* request, char* out, std::size_t size) {
    LineWriter line{.out = out, .size = size, .length = 0, .overflow = false};
    line_put_text(&line, "{\"id\":");
    line_put_integer(&line, IPC_REQUEST_ID);
    line_put_text(&line, ",\"name\":\"");
    line_put_text(&line, request->name);
    line_put_text(&line, "\"");
    if (request->data_word != nullptr) {
        line_put_text(&line, ",\"data\":");
        line_put_text(&line, request->data_word);
    } else if (request->has_seconds || request->restart_replay != nullptr) {
        line_put_text(&line, ",\"data\":{");
        if (request->has_seconds) {
            line_put_text(&line, "\"seconds\":");
            line_put_integer(&line, request->seconds);
        }
        if (request->restart_replay != nullptr) {
            if (request->has_seconds) {
                line_put_text(&line, ",");
            }
            line_put_text(&line, "\"restart-replay\":");
            line_put_text(&line, request->restart_replay);
        }
        line_put_text(&line, "}");
    }
    line_put_text(&line, "}\n");
    if (size > 0) {
        out[line.length] = '\0';
    }
    return line.overflow ? 0 : line.length;
}

int cli_main(int argc, char** argv) {
    // A reader that went away (a closed pipe) must show as a failed write with exit status 1,
    // not end the process by signal: a saved file's path lost that way must not pass silently.
    // This sets a disposition, installs no handler, and costs one system call.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);
    if (argc == 2) {
        bool help = strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0;
        print_usage();
        return help ? 0 : 1;
    }
    if (argc < 4 || strcmp(argv[1], "-ipc") != 0) {
        return usage_error();
    }
    if (argc > 6) {
        log_message(LOG_ERROR, "too many arguments");
        return usage_error();
    }
    const char* socket_path = argv[2];
    const char* command = argv[3];
    std::span<char*> arguments(argv + 4, static_cast<std::size_t>(argc - 4));

    // The argument-count rules come before the name is compared with status or any other
    // command, so an unknown command with arguments is reported by its arguments.
    if (strcmp(command, "save-replay") == 0) {
        return save_replay(socket_path, arguments);
    }
    if (arguments.size() == 2) {
        log_message(LOG_ERROR, "the '%s' command doesn't take more than one argument", command);
        return usage_error();
    }
    if (strcmp(command, "set-paused") == 0) {
        return set_paused(socket_path, arguments.empty() ? nullptr : arguments[0]);
    }
    if (arguments.size() == 1) {
        log_message(LOG_ERROR, "the '%s' command doesn't take an argument", command);
        return usage_error();
    }
    if (strcmp(command, "status") == 0) {
        return run_status(socket_path);
    }
    if (const PlainCommand* plain = find_plain_command(command)) {
        return plain_request(socket_path, plain);
    }
    log_message(LOG_ERROR, "invalid command '%s'", command);
    return usage_error();
}
