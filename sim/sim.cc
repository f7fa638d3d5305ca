// Stand-in Quorvel: the recorder's state and the answer to each request.
#include "sim.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "fault.h"
#include "ipc.h"
#include "json.h"

namespace {

// The largest number of seconds a client may ask save-replay for.
constexpr std::int64_t MAX_REPLAY_SECONDS = INT32_MAX;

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
const char* parse_request(JsonReader* reader, const JsonValue* object, Request* request) {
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
    return (now.monotonic_ms - start_ms) / SIM_MS_PER_SECOND;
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

// Each command's handler, at its index (command.h).
constexpr CommandHandler HANDLERS[] = {
    handle_toggle_pause,
    handle_set_paused,
    handle_toggle_replay_recording,
    handle_start_replay_recording,
    handle_stop_replay_recording,
    handle_save_replay,
    handle_stop,
};
static_assert(std::size(HANDLERS) == COMMAND_COUNT);
static_assert(HANDLERS[COMMAND_SAVE_REPLAY] == handle_save_replay &&
              HANDLERS[COMMAND_STOP] == handle_stop);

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

}  // namespace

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

SimState sim_state_init(SimMode mode, std::int64_t save_ms, bool restart_replay_on_save,
                        SimClock now) {
    return {.mode = mode,
            .save_ms = save_ms,
            .restart_replay_on_save = restart_replay_on_save,
            .paused = false,
            .recording_alongside = false,
            .recording_start_ms = now.monotonic_ms,
            .replay_start_ms = now.monotonic_ms,
            .replay_saved_ms = now.monotonic_ms,
            .stopping = false};
}

namespace {

// A request read up to the command it names: the failure that stops it there (null for none),
// its id and the command's index.
struct NamedRequest {
    Request request;
    const char* error;  // "failed to parse the request: " is put before a parser's message
    bool parse_error;   // `error` comes from the parser
    std::int64_t id;    // the id the reply carries
    int command;        // -1 when it names none, or none that exists
    char decoded[SIM_REQUEST_BUFFER_SIZE];
    std::string_view name;  // the name, its escapes decoded, for the reply to an unknown one
};

void read_named(std::string_view request_line, NamedRequest* out) {
    out->error = nullptr;
    out->parse_error = false;
    out->id = IPC_REQUEST_ID;
    out->command = -1;
    out->request = {};
    out->name = {};
    JsonReader reader = json_reader_init(request_line.data(), request_line.size());
    JsonValue object = json_read_value(&reader);
    if (object.kind != JSON_OBJECT) {
        out->error = "the request is not a json object";
        return;
    }
    if (const char* error = parse_request(&reader, &object, &out->request)) {
        out->error = error;
        out->parse_error = true;
        return;
    }
    if (!out->request.id_valid) {
        out->error = "the request has no valid 'id'";
        return;
    }
    out->id = out->request.id;
    if (out->request.name.kind != JSON_STRING) {
        out->error = "the request has no 'name'";
        return;
    }
    // Compared decoded, so that an escaped letter names the same command as the letter.
    const JsonValue& name = out->request.name;
    std::string_view raw(name.start, static_cast<std::size_t>(name.end - name.start));
    out->name = std::string_view(
        out->decoded,
        json_unescape_string(bytes_slice(raw, 0, sizeof(out->decoded)), out->decoded));
    out->command = command_index(out->name);
}

// Decides the answer to a request as Quorvel would.
void decide(SimState* state, std::string_view request_line, SimClock now, SimAction* action) {
    NamedRequest named;
    read_named(request_line, &named);
    action->id = named.id;
    if (named.error != nullptr) {
        if (named.parse_error) {
            fail(action, "failed to parse the request: %s", named.error);
        } else {
            fail(action, "%s", named.error);
        }
        return;
    }
    if (state->stopping) {
        fail(action, "%s", SIM_STOPPING_MESSAGE);
        return;
    }
    action->command = named.command;
    if (action->command == -1) {
        fail_unknown_command(named.name, action);
        return;
    }
    HANDLERS[action->command](state, &named.request, now, action);
}

// Applies the rule that matched: a refusal undoes what the request did, a delay moves the
// answer or the save later; the other faults are the server's to carry out.
void apply_fault(SimState* state, const SimState* before, const FaultRule* rule,
                 SimAction* action) {
    action->fault = rule;
    if (rule->kind == FAULT_REFUSE) {
        *state = *before;
        std::int64_t id = action->id;
        int command = action->command;
        std::int64_t due_ms = action->reply_due_ms;
        fail(action, "%s", rule->text);
        action->save = {};
        action->ends_session = false;
        action->event = nullptr;
        action->id = id;
        action->command = command;
        action->reply_due_ms = due_ms;
    } else if (rule->kind == FAULT_DELAY) {
        if (action->kind == SIM_ACTION_SAVE) {
            action->save.due_ms += rule->delay_ms;
            if (action->save.kind == SIM_SAVE_REPLAY) {
                state->replay_saved_ms = action->save.due_ms;
            }
        } else {
            action->reply_due_ms += rule->delay_ms;
        }
    }
}

}  // namespace

int sim_request_command(std::string_view request_line) {
    NamedRequest named;
    read_named(request_line, &named);
    return named.error == nullptr ? named.command : -1;
}

void sim_handle_request(SimState* state, std::string_view request_line, SimClock now,
                        const FaultRule* rule, SimAction* action) {
    *action = {};
    action->command = -1;
    action->reply_due_ms = now.monotonic_ms;
    SimState before = *state;
    decide(state, request_line, now, action);
    if (rule != nullptr) {
        apply_fault(state, &before, rule, action);
    }
}
