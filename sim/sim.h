// Stand-in Quorvel: the recorder's state and the answer to each request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fault.h"

/// What the stand-in records.
enum SimMode : std::uint32_t {
    SIM_MODE_RECORDING = 0,  // a regular recording, which can be paused
    SIM_MODE_REPLAY = 1,     // a replay buffer that save-replay writes out
    SIM_MODE_STREAM = 2,     // streaming, nothing saved unless a recording runs alongside
};

/// Milliseconds in a second, for the save times and the recorder's clocks.
inline constexpr std::int64_t SIM_MS_PER_SECOND = 1000;
/// Longest request line the server takes, its newline included; a client's longest is 83 bytes.
inline constexpr std::size_t SIM_REQUEST_BUFFER_SIZE = 1024;
/// Room for the text of a failure reply.
inline constexpr std::size_t SIM_MESSAGE_SIZE = 256;
/// The failure reply to every request once the recorder is stopping.
inline constexpr char SIM_STOPPING_MESSAGE[] = "Quorvel is stopping";
/// Returns the name of a mode as the -mode option spells it.
const char* sim_mode_name(SimMode mode);

/// Both clocks at one instant: a monotonic one for durations and deadlines, the wall clock for
/// names and dates.
struct SimClock {
    std::int64_t monotonic_ms;
    std::int64_t wall_seconds;
};

/// The recorder's state, kept across connections.
struct SimState {
    SimMode mode;
    std::int64_t save_ms;             // how long each save takes
    bool restart_replay_on_save;      // the default of save-replay's restart-replay
    bool paused;                      // recording mode: the recording is paused
    bool recording_alongside;         // replay or streaming: a regular recording runs alongside
    std::int64_t recording_start_ms;  // start of the regular recording, of either kind
    std::int64_t replay_start_ms;     // replay mode: when the buffer last (re)started
    std::int64_t replay_saved_ms;     // replay mode: a replay save is in progress until then
    bool stopping;                    // stop was accepted; nothing else is served
};

/// Returns the state of a recorder that has just started in `mode`, whose saves take
/// `save_ms` and whose save-replay restarts the buffer by default if `restart_replay_on_save`.
SimState sim_state_init(SimMode mode, std::int64_t save_ms, bool restart_replay_on_save,
                        SimClock now);

/// What a save writes.
enum SimSaveKind : std::uint32_t {
    SIM_SAVE_RECORDING = 0,  // a regular recording
    SIM_SAVE_REPLAY = 1,     // the replay buffer, or its last seconds
};

/// A save that the server carries out when it is due.
struct SimSave {
    SimSaveKind kind;
    std::int64_t wall_seconds;    // when it was asked for; names and dates the file
    std::int64_t seconds;         // replay: the seconds asked for, 0 for the whole buffer
    std::int64_t length_seconds;  // how long the recording or the replay buffer had run
    bool restarted;               // replay: the buffer restarted with this save
    std::int64_t due_ms;          // monotonic time at which the file is written and answered
    bool reply_with_path;         // the reply names the file; toggle-replay-recording's does not
};

/// How the server answers a request.
enum SimActionKind : std::uint32_t {
    SIM_ACTION_REPLY = 0,  // at once, with `ok` and `message`
    SIM_ACTION_SAVE = 1,   // once `save` is written: with its path, or a failure if it can't be
};

/// The handler's decision about one request.
struct SimAction {
    SimActionKind kind;
    std::int64_t id;                 // the id the reply carries
    bool ok;                         // SIM_ACTION_REPLY: the result is "ok"
    char message[SIM_MESSAGE_SIZE];  // the failure text; may hold NUL bytes from a request
    std::size_t message_length;      // its length; 0 for a success without data
    SimSave save;                    // SIM_ACTION_SAVE only
    bool ends_session;               // stop: close the socket before this reply, then exit
    const char* event;               // what changed, for the log; null when nothing did
    int command;                     // the command's index, -1 when the request names none
    const FaultRule* fault;          // the rule that matched the request; null for none
    std::int64_t reply_due_ms;       // SIM_ACTION_REPLY: when it is sent, later on a delay
};

/// Returns the index of the command that the request line names (command.h), or -1 when it is
/// malformed or names none that exists: where it stands in the fault rules' counts. Pure.
int sim_request_command(std::string_view request);

/// Judges one request line (its newline excluded), updates the state and decides the answer.
/// The command name is compared and shown with its escapes decoded. A malformed request or a
/// command that does not fit the mode gives a failure reply. `rule` is the fault rule that the
/// caller picked for the request, or null: a refusal changes nothing and answers with the
/// rule's text, a delay moves the answer or the save later, and the other faults are left in
/// `fault` for the server to carry out. Pure: it changes nothing but `*state` and `*action`.
void sim_handle_request(SimState* state, std::string_view request, SimClock now,
                        const FaultRule* rule, SimAction* action);
