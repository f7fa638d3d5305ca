// Stand-in Quorvel: options, recorder state, the answer to each request and the saved files' text.
#include "sim.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ipc.h"
#include "json.h"

namespace {

constexpr std::int64_t MS_PER_SECOND = 1000;
// The largest number of seconds a client may ask save-replay for.
constexpr std::int64_t MAX_REPLAY_SECONDS = INT32_MAX;
// Room a reply line needs besides its escaped data: the longest id, the keys and the newline.
constexpr std::size_t REPLY_FRAME_SIZE = 64;

// ---- options

// Formats an option error into the caller's buffer.
__attribute__((format(printf, 3, 4))) SimOptionsStatus option_error(char* error,
                                                                    std::size_t error_size,
                                                                    const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)vsnprintf(error, error_size, format, args);
    va_end(args);
    return SIM_OPTIONS_ERROR;
}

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
    if (strcmp(text, "yes") == 0 || strcmp(text, "no") == 0) {
        *value_out = text[0] == 'y';
        return true;
    }
    return false;
}

// Every option that takes a value; the rest are -h and --help.
constexpr const char* OPTION_NAMES[] = {"-ipc", "-mode", "-output-dir", "-save-seconds",
                                        "-restart-replay-on-save"};

bool is_option_name(const char* name) {
    for (const char* known : OPTION_NAMES) {
        if (strcmp(name, known) == 0) {
            return true;
        }
    }
    return false;
}

// Applies one option that takes a value.
SimOptionsStatus apply_option(const char* name, const char* value, SimOptions* options, char* error,
                              std::size_t error_size) {
    if (strcmp(name, "-ipc") == 0) {
        if (value[0] == '\0') {
            return option_error(error, error_size, "the -ipc socket path is empty");
        }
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
        options->output_dir = value;
    } else if (strcmp(name, "-save-seconds") == 0) {
        if (!sim_parse_seconds(value, &options->save_ms)) {
            return option_error(error, error_size,
                                "expected -save-seconds to be a number from 0 to 3600 with at "
                                "most three decimals, got: '%s'",
                                value);
        }
    } else if (strcmp(name, "-restart-replay-on-save") == 0) {
        if (!parse_yes_no(value, &options->restart_replay_on_save)) {
            return option_error(error, error_size,
                                "expected -restart-replay-on-save to be yes or no, got: '%s'",
                                value);
        }
    }
    return SIM_OPTIONS_RUN;
}

// ---- requests

// What a request line says, read in one pass over its members.
struct Request {
    bool id_valid;
    std::int64_t id;
    JsonValue name;
    bool has_data;
    JsonKind data_kind;
    bool data_true;      // "data" is the literal true
    bool seconds_given;  // save-replay: "seconds" in the data object
    bool seconds_valid;  // it is a whole number in range
    std::int64_t seconds;
    bool restart_given;  // save-replay: "restart-replay" in the data object
    bool restart_valid;  // it is a boolean
    bool restart;
};

bool is_true(const JsonValue* value) {
    return value->kind == JSON_BOOL && *value->start == 't';
}

// Reads the members of a "data" object; only save-replay's two are looked at.
void read_data_object(JsonReader* reader, const JsonValue* object, Request* request) {
    JsonValue key{};
    JsonValue value{};
    while (json_next_member(reader, object, &key, &value)) {
        if (json_value_equals(&key, "seconds")) {
            request->seconds_given = true;
            request->seconds_valid = json_value_to_int64(&value, &request->seconds) &&
                                     request->seconds >= 1 &&
                                     request->seconds <= MAX_REPLAY_SECONDS;
        } else if (json_value_equals(&key, "restart-replay")) {
            request->restart_given = true;
            request->restart_valid = value.kind == JSON_BOOL;
            request->restart = is_true(&value);
        }
    }
}

// Reads the request object. Returns the reader's error, or null when the object was whole.
// Only the object's own members count; a repeated key is decided by its last occurrence.
const char* read_request(JsonReader* reader, const JsonValue* object, Request* request) {
    JsonValue key{};
    JsonValue value{};
    while (json_next_member(reader, object, &key, &value)) {
        if (json_value_equals(&key, "id")) {
            request->id_valid = json_value_to_int64(&value, &request->id);
        } else if (json_value_equals(&key, "name")) {
            request->name = value;
        } else if (json_value_equals(&key, "data")) {
            request->has_data = true;
            request->data_kind = value.kind;
            request->data_true = is_true(&value);
            request->seconds_given = false;
            request->restart_given = false;
            if (value.kind == JSON_OBJECT) {
                read_data_object(reader, &value, request);
            }
        }
    }
    return reader->error;
}

__attribute__((format(printf, 2, 3))) void fail(SimAction* action, const char* format, ...) {
    action->kind = SIM_ACTION_REPLY;
    action->ok = false;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(action->message, sizeof(action->message), format, args);
    va_end(args);
    action->message_length =
        length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof(action->message) - 1);
}

void succeed(SimAction* action, const char* event) {
    action->kind = SIM_ACTION_REPLY;
    action->ok = true;
    action->message[0] = '\0';
    action->message_length = 0;
    action->event = event;
}

std::int64_t seconds_since(std::int64_t start_ms, SimClock now) {
    return (now.monotonic_ms - start_ms) / MS_PER_SECOND;
}

// Ends the regular recording of either kind with a save that is due after `delay_ms`.
void save_recording(const SimState* state, SimClock now, std::int64_t delay_ms,
                    bool reply_with_path, SimAction* action) {
    action->kind = SIM_ACTION_SAVE;
    action->ok = true;
    action->save = {.kind = SIM_SAVE_RECORDING,
                    .wall_seconds = now.wall_seconds,
                    .seconds = 0,
                    .length_seconds = seconds_since(state->recording_start_ms, now),
                    .restarted = false,
                    .due_ms = now.monotonic_ms + delay_ms,
                    .reply_with_path = reply_with_path};
}

const char* activity_name(SimMode mode) {
    return mode == SIM_MODE_REPLAY ? "replay" : "streaming";
}

// One handler per command; each is called with the mode's and the request's checks still to do.
using CommandHandler = void (*)(SimState* state, const Request* request, SimClock now,
                                SimAction* action);

// Pausing belongs to a regular recording; replay and streaming can't be paused.
bool require_recording(const SimState* state, const char* command, SimAction* action) {
    if (state->mode == SIM_MODE_RECORDING) {
        return true;
    }
    fail(action, "'%s' works only during a regular recording, not during %s", command,
         activity_name(state->mode));
    return false;
}

// A recording alongside needs replay or streaming to run alongside.
bool require_replay_or_stream(const SimState* state, const char* command, SimAction* action) {
    if (state->mode != SIM_MODE_RECORDING) {
        return true;
    }
    fail(action, "'%s' works only during replay or streaming, not during a regular recording",
         command);
    return false;
}

void set_paused(SimState* state, bool paused, SimAction* action) {
    state->paused = paused;
    succeed(action, paused ? "the recording is paused" : "the recording is running");
}

void start_alongside(SimState* state, SimClock now, SimAction* action) {
    state->recording_alongside = true;
    state->recording_start_ms = now.monotonic_ms;
    succeed(action, state->mode == SIM_MODE_REPLAY ? "started a recording alongside the replay"
                                                   : "started a recording alongside the stream");
}

void handle_toggle_pause(SimState* state, const Request* /*request*/, SimClock /*now*/,
                         SimAction* action) {
    if (require_recording(state, "toggle-pause", action)) {
        set_paused(state, !state->paused, action);
    }
}

void handle_set_paused(SimState* state, const Request* request, SimClock /*now*/,
                       SimAction* action) {
    if (!require_recording(state, "set-paused", action)) {
        return;
    }
    if (!request->has_data || request->data_kind != JSON_BOOL) {
        fail(action, "set-paused expects true or false as its data");
        return;
    }
    set_paused(state, request->data_true, action);
}

void handle_toggle_replay_recording(SimState* state, const Request* /*request*/, SimClock now,
                                    SimAction* action) {
    if (!require_replay_or_stream(state, "toggle-replay-recording", action)) {
        return;
    }
    if (!state->recording_alongside) {
        start_alongside(state, now, action);
        return;
    }
    // The reply doesn't wait for the save, so the file is written at once and not named.
    state->recording_alongside = false;
    save_recording(state, now, 0, false, action);
    action->event = "stopped the recording alongside";
}

void handle_start_replay_recording(SimState* state, const Request* /*request*/, SimClock now,
                                   SimAction* action) {
    if (!require_replay_or_stream(state, "start-replay-recording", action)) {
        return;
    }
    if (state->recording_alongside) {
        succeed(action, "a recording already runs alongside");
        return;
    }
    start_alongside(state, now, action);
}

void handle_stop_replay_recording(SimState* state, const Request* /*request*/, SimClock now,
                                  SimAction* action) {
    if (!require_replay_or_stream(state, "stop-replay-recording", action)) {
        return;
    }
    if (!state->recording_alongside) {
        fail(action, "no recording is running alongside the %s",
             state->mode == SIM_MODE_REPLAY ? "replay" : "stream");
        return;
    }
    state->recording_alongside = false;
    save_recording(state, now, state->save_ms, true, action);
    action->event = "saving the recording alongside";
}

void handle_save_replay(SimState* state, const Request* request, SimClock now, SimAction* action) {
    if (state->mode != SIM_MODE_REPLAY) {
        fail(action, "no replay is running (Quorvel is in %s mode)", sim_mode_name(state->mode));
        return;
    }
    if (request->has_data && request->data_kind != JSON_OBJECT) {
        fail(action, "save-replay expects an object as its data");
        return;
    }
    if (request->seconds_given && !request->seconds_valid) {
        fail(action, "the seconds of save-replay must be a whole number from 1 to %" PRId64,
             MAX_REPLAY_SECONDS);
        return;
    }
    if (request->restart_given && !request->restart_valid) {
        fail(action, "restart-replay must be true or false");
        return;
    }
    if (now.monotonic_ms < state->replay_saved_ms) {
        fail(action, "a replay is already being saved");
        return;
    }
    bool restart = request->restart_given ? request->restart : state->restart_replay_on_save;
    action->kind = SIM_ACTION_SAVE;
    action->ok = true;
    action->save = {.kind = SIM_SAVE_REPLAY,
                    .wall_seconds = now.wall_seconds,
                    .seconds = request->seconds_given ? request->seconds : 0,
                    .length_seconds = seconds_since(state->replay_start_ms, now),
                    .restarted = restart,
                    .due_ms = now.monotonic_ms + state->save_ms,
                    .reply_with_path = true};
    action->event = restart ? "saving the replay and restarting it" : "saving the replay";
    state->replay_saved_ms = action->save.due_ms;
    if (restart) {
        state->replay_start_ms = now.monotonic_ms;
    }
}

void handle_stop(SimState* state, const Request* /*request*/, SimClock now, SimAction* action) {
    state->stopping = true;
    if (state->mode == SIM_MODE_RECORDING || state->recording_alongside) {
        state->recording_alongside = false;
        save_recording(state, now, state->save_ms, true, action);
        action->event = "stopping after saving the recording";
    } else {
        succeed(action, state->mode == SIM_MODE_REPLAY
                            ? "stopping, the replay ends without being saved"
                            : "stopping, the stream ends");
    }
    action->ends_session = true;
}

struct Command {
    const char* name;
    CommandHandler handler;
};

constexpr Command COMMANDS[] = {
    {"toggle-pause", handle_toggle_pause},
    {"set-paused", handle_set_paused},
    {"toggle-replay-recording", handle_toggle_replay_recording},
    {"start-replay-recording", handle_start_replay_recording},
    {"stop-replay-recording", handle_stop_replay_recording},
    {"save-replay", handle_save_replay},
    {"stop", handle_stop},
};

// The name is shown decoded, as it was compared, so the reply escapes it again. It is copied by
// length, not through printf, since a decoded \u0000 is a NUL byte that would end the name there.
void fail_unknown_command(std::string_view name, SimAction* action) {
    fail(action, "unknown command '");
    // Room for the closing quote and the terminator.
    std::size_t room = sizeof(action->message) - action->message_length - 2;
    std::size_t copied = std::min(name.size(), room);
    std::memcpy(action->message + action->message_length, name.data(), copied);
    action->message_length += copied;
    action->message[action->message_length++] = '\'';
    action->message[action->message_length] = '\0';
}

// ---- replies

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 if there is none
// there (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view text) {
    auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = at(0);
    if (lead < 0x80) {
        return 1;
    }
    // The second byte's range narrows for the leads that could start an invalid code point.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(at(i))) {
            return 0;
        }
    }
    return length;
}

// Copies `text` into `out` with each byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so that the reply is valid JSON whatever bytes a request or a path holds. Cuts at
// `out_size`, never inside a character. Returns the length.
std::size_t copy_as_utf8(std::string_view text, char* out, std::size_t out_size) {
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::size_t length = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t sequence = utf8_sequence_length(text.substr(p));
        const char* piece = sequence != 0 ? text.data() + p : REPLACEMENT;
        std::size_t piece_length = sequence != 0 ? sequence : sizeof(REPLACEMENT) - 1;
        if (length + piece_length > out_size) {
            break;
        }
        std::memcpy(out + length, piece, piece_length);
        length += piece_length;
        p += sequence != 0 ? sequence : 1;
    }
    return length;
}

// ---- dates

struct CivilTime {
    int year;
    unsigned month;
    unsigned day;
    long hours;
    long minutes;
    long seconds;
};

// UTC, computed without the C library's time zone code, which reads files and allocates.
// The date is the civil-from-days conversion of the proleptic Gregorian calendar, counted in
// 400-year eras of 146,097 days from 0000-03-01, so that the leap day ends each year. (Plain
// arithmetic rather than <chrono>'s calendar: in GCC 12 that header pulls in iostreams and the
// locale, which do not build against musl for the static release.)
CivilTime civil_time(std::int64_t wall_seconds) {
    constexpr std::int64_t SECONDS_PER_DAY = 86400;
    constexpr std::int64_t DAYS_PER_ERA = 146097;
    std::int64_t days = wall_seconds / SECONDS_PER_DAY;
    std::int64_t second_of_day = wall_seconds % SECONDS_PER_DAY;
    if (second_of_day < 0) {
        second_of_day += SECONDS_PER_DAY;
        --days;
    }
    days += 719468;  // from 1970-01-01 back to 0000-03-01
    std::int64_t era = (days >= 0 ? days : days - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
    std::int64_t day_of_era = days - era * DAYS_PER_ERA;  // 0 to 146096
    std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
    std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    return {.year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0)),
            .month = static_cast<unsigned>(month),
            .day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1),
            .hours = static_cast<long>(second_of_day / 3600),
            .minutes = static_cast<long>(second_of_day / 60 % 60),
            .seconds = static_cast<long>(second_of_day % 60)};
}

}  // namespace

SimOptionsStatus sim_parse_options(int argc, char** argv, SimOptions* options, char* error,
                                   std::size_t error_size) {
    *options = {.socket_path = nullptr,
                .output_dir = ".",
                .mode = SIM_MODE_RECORDING,
                .save_ms = MS_PER_SECOND,
                .restart_replay_on_save = false};
    for (int i = 1; i < argc; i += 2) {
        const char* name = argv[i];
        if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) {
            return SIM_OPTIONS_HELP;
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
        if (i + 1 == argc) {
            return option_error(error, error_size, "the option '%s' needs a value", name);
        }
        SimOptionsStatus status = apply_option(name, argv[i + 1], options, error, error_size);
        if (status != SIM_OPTIONS_RUN) {
            return status;
        }
    }
    if (options->socket_path == nullptr) {
        return option_error(error, error_size, "the -ipc option is required");
    }
    return SIM_OPTIONS_RUN;
}

bool sim_parse_seconds(const char* text, std::int64_t* ms_out) {
    std::int64_t ms = 0;
    const char* p = text;
    // Whole seconds: at least one digit; the range check keeps the sum far from overflow.
    for (; *p >= '0' && *p <= '9'; ++p) {
        ms = ms * 10 + (*p - '0') * MS_PER_SECOND;
        if (ms > SIM_MAX_SAVE_MS) {
            return false;
        }
    }
    if (p == text) {
        return false;
    }
    if (*p == '.') {
        ++p;
        std::int64_t scale = MS_PER_SECOND / 10;
        const char* decimals = p;
        for (; *p >= '0' && *p <= '9' && scale > 0; ++p, scale /= 10) {
            ms += (*p - '0') * scale;
        }
        if (p == decimals) {
            return false;
        }
    }
    if (*p != '\0' || ms > SIM_MAX_SAVE_MS) {
        return false;
    }
    *ms_out = ms;
    return true;
}

const char* sim_mode_name(SimMode mode) {
    switch (mode) {
        case SIM_MODE_RECORDING:
            return "recording";
        case SIM_MODE_REPLAY:
            return "replay";
        case SIM_MODE_STREAM:
            return "stream";
    }
    return "unknown";
}

SimState sim_state_init(const SimOptions* options, SimClock now) {
    return {.mode = options->mode,
            .save_ms = options->save_ms,
            .restart_replay_on_save = options->restart_replay_on_save,
            .paused = false,
            .recording_alongside = false,
            .recording_start_ms = now.monotonic_ms,
            .replay_start_ms = now.monotonic_ms,
            .replay_saved_ms = now.monotonic_ms,
            .stopping = false};
}

void sim_handle_request(SimState* state, std::string_view request_line, SimClock now,
                        SimAction* action) {
    *action = {};
    action->id = IPC_REQUEST_ID;
    JsonReader reader = json_reader_init(request_line.data(), request_line.size());
    JsonValue object = json_read_value(&reader);
    if (object.kind != JSON_OBJECT) {
        fail(action, "the request is not a json object");
        return;
    }
    Request request{};
    if (const char* error = read_request(&reader, &object, &request)) {
        fail(action, "failed to parse the request: %s", error);
        return;
    }
    if (!request.id_valid) {
        fail(action, "the request has no valid 'id'");
        return;
    }
    action->id = request.id;
    if (request.name.kind != JSON_STRING) {
        fail(action, "the request has no 'name'");
        return;
    }
    if (state->stopping) {
        fail(action, "Quorvel is stopping");
        return;
    }
    // Compared decoded, so that an escaped letter names the same command as the letter.
    std::string_view raw(request.name.start,
                         static_cast<std::size_t>(request.name.end - request.name.start));
    char decoded[SIM_REQUEST_BUFFER_SIZE];
    std::string_view name(decoded, json_unescape_string(raw.substr(0, sizeof(decoded)), decoded));
    for (const Command& command : COMMANDS) {
        if (name == command.name) {
            command.handler(state, &request, now, action);
            return;
        }
    }
    fail_unknown_command(name, action);
}

std::size_t sim_format_reply(char* out, std::size_t out_size, std::int64_t id, bool ok,
                             const char* data, std::size_t data_length) {
    const char* result = ok ? "ok" : "error";
    int length = 0;
    if (data == nullptr) {
        length = snprintf(out, out_size, "{\"id\":%" PRId64 ",\"result\":\"%s\"}\n", id, result);
    } else {
        // The frame's room is kept back, so the escaped data never pushes the newline out.
        char text[IPC_REPLY_BUFFER_SIZE];
        std::size_t text_length = copy_as_utf8({data, data_length}, text, sizeof(text));
        char escaped[IPC_REPLY_BUFFER_SIZE];
        std::size_t escaped_size = out_size > REPLY_FRAME_SIZE ? out_size - REPLY_FRAME_SIZE : 1;
        json_escape_string(escaped, escaped_size < sizeof(escaped) ? escaped_size : sizeof(escaped),
                           {text, text_length});
        length = snprintf(out, out_size, "{\"id\":%" PRId64 ",\"result\":\"%s\",\"data\":\"%s\"}\n",
                          id, result, escaped);
    }
    if (length < 0) {
        return 0;
    }
    return static_cast<std::size_t>(length) < out_size ? static_cast<std::size_t>(length)
                                                       : out_size - 1;
}

bool sim_format_file_name(const SimSave* save, int attempt, char* out, std::size_t out_size) {
    CivilTime t = civil_time(save->wall_seconds);
    char seconds[24] = "";
    if (save->kind == SIM_SAVE_REPLAY) {
        if (save->seconds == 0) {
            (void)snprintf(seconds, sizeof(seconds), "_all");
        } else {
            (void)snprintf(seconds, sizeof(seconds), "_%" PRId64 "s", save->seconds);
        }
    }
    char suffix[16] = "";
    if (attempt > 1) {
        (void)snprintf(suffix, sizeof(suffix), "-%d", attempt);
    }
    int length = snprintf(out, out_size, "%s_%04d-%02u-%02u_%02ld-%02ld-%02ld%s%s.txt",
                          save->kind == SIM_SAVE_REPLAY ? "replay" : "recording", t.year, t.month,
                          t.day, t.hours, t.minutes, t.seconds, seconds, suffix);
    return length > 0 && static_cast<std::size_t>(length) < out_size;
}

std::size_t sim_format_contents(const SimSave* save, char* out, std::size_t out_size) {
    CivilTime t = civil_time(save->wall_seconds);
    char date[48];
    (void)snprintf(date, sizeof(date), "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", t.year, t.month,
                   t.day, t.hours, t.minutes, t.seconds);
    int length = 0;
    if (save->kind == SIM_SAVE_RECORDING) {
        length = snprintf(out, out_size,
                          "quorvel-sim recording\n"
                          "saved: %s\n"
                          "length in seconds: %" PRId64 "\n",
                          date, save->length_seconds);
    } else {
        char asked[24] = "all";
        if (save->seconds != 0) {
            (void)snprintf(asked, sizeof(asked), "%" PRId64, save->seconds);
        }
        length = snprintf(out, out_size,
                          "quorvel-sim replay\n"
                          "saved: %s\n"
                          "seconds asked for: %s\n"
                          "seconds in the replay buffer: %" PRId64
                          "\n"
                          "replay restarted: %s\n",
                          date, asked, save->length_seconds, save->restarted ? "yes" : "no");
    }
    if (length < 0) {
        return 0;
    }
    return static_cast<std::size_t>(length) < out_size ? static_cast<std::size_t>(length)
                                                       : out_size - 1;
}

const char* sim_printable_text(std::string_view text, char* out, std::size_t out_size) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::size_t length = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte >= 0x20 && byte < 0x7f;
        std::size_t needed = plain ? 1 : 4;
        if (length + needed >= out_size) {
            break;
        }
        if (plain) {
            out[length++] = c;
        } else {
            out[length++] = '\\';
            out[length++] = 'x';
            out[length++] = HEX_DIGITS[byte >> 4];
            out[length++] = HEX_DIGITS[byte & 0xF];
        }
    }
    out[length] = '\0';
    return out;
}
