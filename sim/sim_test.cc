// Tests of the stand-in's pure parts: options, the answer to each request in each mode, the
// state it keeps, and the texts of replies and saved files.
#include "sim.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ipc.h"
#include "json.h"
#include "log.h"
#include "options.h"
#include "printable.h"
#include "reply.h"
#include "save_file.h"
#include "seconds.h"
#include "table.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

constexpr std::int64_t SAVE_MS = 500;
constexpr std::int64_t START_MS = 1000;
constexpr std::int64_t START_WALL = 1700000000;  // 2023-11-14 22:13:20 UTC

SimClock at(std::int64_t monotonic_ms) {
    return {monotonic_ms, START_WALL + (monotonic_ms - START_MS) / 1000};
}

SimState fresh_state(SimMode mode, bool restart_replay_on_save = false) {
    return sim_state_init(mode, SAVE_MS, restart_replay_on_save, at(START_MS));
}

SimAction handle(SimState* state, const std::string& request, std::int64_t now_ms = START_MS) {
    SimAction action;
    sim_handle_request(state, request, at(now_ms), nullptr, &action);
    return action;
}

// The reply line for `data`, which may hold NUL bytes; null for a reply without data.
std::string reply_bytes(std::int64_t id, bool ok, const std::string* data) {
    char line[IPC_REPLY_BUFFER_SIZE];
    std::size_t length =
        reply_format(line, sizeof(line), id, ok, data != nullptr ? data->data() : nullptr,
                     data != nullptr ? data->size() : 0);
    return {line, length};
}

std::string reply_line(std::int64_t id, bool ok, const char* data) {
    std::string text = data != nullptr ? data : "";
    return reply_bytes(id, ok, data != nullptr ? &text : nullptr);
}

// The line the server sends for an immediate answer.
std::string reply_of(const SimAction& action) {
    EXPECT_EQ(action.kind, SIM_ACTION_REPLY);
    std::string message(action.message, action.message_length);
    return reply_bytes(action.id, action.ok, action.message_length != 0 ? &message : nullptr);
}

std::string error_reply(const std::string& message, int id = 1) {
    return "{\"id\":" + std::to_string(id) + ",\"result\":\"error\",\"data\":\"" + message +
           "\"}\n";
}

const std::string OK_REPLY = "{\"id\":1,\"result\":\"ok\"}\n";

std::string request(const std::string& name, const std::string& data = "") {
    return "{\"id\":1,\"name\":\"" + name + "\"" + (data.empty() ? "" : ",\"data\":" + data) + "}";
}

void expect_same_state(const SimState& a, const SimState& b) {
    EXPECT_EQ(a.paused, b.paused);
    EXPECT_EQ(a.recording_alongside, b.recording_alongside);
    EXPECT_EQ(a.recording_start_ms, b.recording_start_ms);
    EXPECT_EQ(a.replay_start_ms, b.replay_start_ms);
    EXPECT_EQ(a.replay_saved_ms, b.replay_saved_ms);
    EXPECT_EQ(a.stopping, b.stopping);
}

// ---- options

struct OptionsCase {
    std::vector<const char*> words;  // after the program name
    OptionsStatus status;
    const char* error;  // for OPTIONS_ERROR
};

TEST(SimOptions, ParsesEachOptionAndReportsEachMistake) {
    const OptionsCase cases[] = {
        {{"-h"}, OPTIONS_HELP, ""},
        {{"-ipc", "s", "--help"}, OPTIONS_HELP, ""},
        {{}, OPTIONS_ERROR, "the -ipc option is required"},
        {{"-mode", "replay"}, OPTIONS_ERROR, "the -ipc option is required"},
        {{"-ipc"}, OPTIONS_ERROR, "the option '-ipc' needs a value"},
        {{"-ipc", ""}, OPTIONS_ERROR, "the -ipc socket path is empty"},
        {{"-ipc", "s", "-x", "1"}, OPTIONS_ERROR, "unknown option '-x'"},
        // An unknown name is unknown whether or not a value follows it.
        {{"-ipc", "s", "-foo"}, OPTIONS_ERROR, "unknown option '-foo'"},
        {{"-ipc", "s", "ipc"},
         OPTIONS_ERROR,
         "unexpected argument 'ipc': options are given as -name value"},
        {{"-ipc", "s", "-mode", "replay", "extra"},
         OPTIONS_ERROR,
         "unexpected argument 'extra': options are given as -name value"},
        {{"stray", "-ipc", "s"},
         OPTIONS_ERROR,
         "unexpected argument 'stray': options are given as -name value"},
        {{"-ipc", "s", "-mode"}, OPTIONS_ERROR, "the option '-mode' needs a value"},
        {{"-ipc", "s", "-mode", "Replay"},
         OPTIONS_ERROR,
         "expected -mode to be recording, replay or stream, got: 'Replay'"},
        {{"-ipc", "s", "-save-seconds", "1.2345"},
         OPTIONS_ERROR,
         "expected -save-seconds to be a number from 0 to 3600 with at most three decimals, "
         "got: '1.2345'"},
        {{"-ipc", "s", "-restart-replay-on-save", "true"},
         OPTIONS_ERROR,
         "expected -restart-replay-on-save to be yes or no, got: 'true'"},
    };
    for (const OptionsCase& c : cases) {
        std::vector<const char*> argv{"quorvel-sim"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        Options options{};
        char error[OPTIONS_ERROR_SIZE] = "";
        OptionsStatus status =
            options_parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &options,
                          error, sizeof(error));
        EXPECT_EQ(status, c.status) << argv.back();
        EXPECT_STREQ(error, c.error) << argv.back();
    }
}

TEST(SimOptions, DefaultsAndValues) {
    const char* defaults[] = {"quorvel-sim", "-ipc", "s"};
    Options options{};
    char error[OPTIONS_ERROR_SIZE];
    ASSERT_EQ(options_parse(3, const_cast<char**>(defaults), &options, error, sizeof(error)),
              OPTIONS_RUN);
    EXPECT_STREQ(options.socket_path, "s");
    EXPECT_STREQ(options.output_dir, ".");
    EXPECT_EQ(options.mode, SIM_MODE_RECORDING);
    EXPECT_EQ(options.save_ms, 1000);
    EXPECT_FALSE(options.restart_replay_on_save);

    // A repeated option takes its last value.
    const char* all[] = {"quorvel-sim", "-mode",         "replay", "-ipc",
                         "a",           "-ipc",          "b",      "-output-dir",
                         "/tmp",        "-save-seconds", "0.25",   "-restart-replay-on-save",
                         "yes",         "-mode",         "stream"};
    ASSERT_EQ(options_parse(15, const_cast<char**>(all), &options, error, sizeof(error)),
              OPTIONS_RUN);
    EXPECT_STREQ(options.socket_path, "b");
    EXPECT_STREQ(options.output_dir, "/tmp");
    EXPECT_EQ(options.mode, SIM_MODE_STREAM);
    EXPECT_EQ(options.save_ms, 250);
    EXPECT_TRUE(options.restart_replay_on_save);
}

TEST(SimOptions, SocketPathMustFitTheAddress) {
    std::string longest(IPC_MAX_SOCKET_PATH_LENGTH, 'p');
    std::string too_long = longest + "p";
    Options options{};
    char error[OPTIONS_ERROR_SIZE];
    const char* fits[] = {"quorvel-sim", "-ipc", longest.c_str()};
    EXPECT_EQ(options_parse(3, const_cast<char**>(fits), &options, error, sizeof(error)),
              OPTIONS_RUN);
    const char* cut[] = {"quorvel-sim", "-ipc", too_long.c_str()};
    EXPECT_EQ(options_parse(3, const_cast<char**>(cut), &options, error, sizeof(error)),
              OPTIONS_ERROR);
    EXPECT_EQ(std::string(error).substr(0, 62),
              "the ipc socket path is too long, it can be at most 107 charact");
}

TEST(SimOptions, SaveSecondsAreMillisecondsUpToAnHour) {
    const struct {
        const char* text;
        std::int64_t ms;  // -1: rejected
    } cases[] = {
        {"0", 0},
        {"1", 1000},
        {"0.2", 200},
        {"2.25", 2250},
        {"11", 11000},
        {"007.5", 7500},
        {"3600", 3600000},
        {"3600.000", 3600000},
        {"3600.001", -1},
        {"3601", -1},
        {"99999999999999999999", -1},
        {"1.2345", -1},
        {"1.", -1},
        {".5", -1},
        {"-1", -1},
        {"+1", -1},
        {"1e3", -1},
        {"1s", -1},
        {" 1", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        std::int64_t ms = -1;
        EXPECT_EQ(seconds_parse(c.text, &ms), c.ms != -1) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    // A word inside a longer text, as a rule's words are: what follows it is not read.
    std::int64_t ms = -1;
    EXPECT_TRUE(seconds_parse(std::string_view("25", 1), &ms));
    EXPECT_EQ(ms, 2000);
    EXPECT_TRUE(seconds_parse(std::string_view("1.25", 3), &ms));
    EXPECT_EQ(ms, 1200);
}

// ---- requests that are not understood

struct RejectCase {
    SimMode mode;
    std::string request;
    std::string reply;
};

// A failure reply leaves the state as it was.
TEST(SimRequest, MalformedRequestsGetAFailureReply) {
    const std::string seconds_error =
        "the seconds of save-replay must be a whole number from 1 to 2147483647";
    const RejectCase cases[] = {
        {SIM_MODE_REPLAY, "", error_reply("the request is not a json object")},
        {SIM_MODE_REPLAY, "[1]", error_reply("the request is not a json object")},
        {SIM_MODE_REPLAY, "\"stop\"", error_reply("the request is not a json object")},
        {SIM_MODE_REPLAY, "{\"id\":1,\"name\":\"stop\"",
         error_reply("failed to parse the request: unexpected eof")},
        {SIM_MODE_REPLAY, "{\"id\":1,\"name\":\"sto",
         error_reply("failed to parse the request: unclosed string")},
        {SIM_MODE_REPLAY, "{\"id\":1 \"name\"}",
         error_reply("failed to parse the request: unexpected object end")},
        {SIM_MODE_REPLAY, "{\"name\":\"stop\"}", error_reply("the request has no valid 'id'")},
        {SIM_MODE_REPLAY, "{\"id\":\"1\",\"name\":\"stop\"}",
         error_reply("the request has no valid 'id'")},
        {SIM_MODE_REPLAY, "{\"id\":1.0,\"name\":\"stop\"}",
         error_reply("the request has no valid 'id'")},
        {SIM_MODE_REPLAY, "{\"id\":1}", error_reply("the request has no 'name'")},
        {SIM_MODE_REPLAY, "{\"id\":1,\"name\":[\"stop\"]}",
         error_reply("the request has no 'name'")},
        {SIM_MODE_REPLAY, "{\"id\":1,\"data\":{\"name\":\"stop\"}}",
         error_reply("the request has no 'name'")},
        {SIM_MODE_REPLAY, request("fly"), error_reply("unknown command 'fly'")},
        {SIM_MODE_REPLAY, request("STOP"), error_reply("unknown command 'STOP'")},
        // The name is shown decoded and escaped again for the reply.
        {SIM_MODE_REPLAY, request("say \\\"hi\\u0021\\\""),
         error_reply("unknown command 'say \\\"hi!\\\"'")},
        // A NUL in the name, escaped or not, is kept and escaped again; nothing is cut there.
        {SIM_MODE_REPLAY, request("a\\u0000b"), error_reply("unknown command 'a\\u0000b'")},
        {SIM_MODE_REPLAY, request("a\0b"s), error_reply("unknown command 'a\\u0000b'")},
        {SIM_MODE_REPLAY, request("fl\\u00fc\t"), error_reply("unknown command 'fl\xc3\xbc\\t'")},
        // Bytes that are not UTF-8 are shown as U+FFFD, so that the reply is valid JSON.
        {SIM_MODE_REPLAY, request("fl\xc3"), error_reply("unknown command 'fl\xef\xbf\xbd'")},
        {SIM_MODE_REPLAY, request("\xff\xfe"),
         error_reply("unknown command '\xef\xbf\xbd\xef\xbf\xbd'")},
        // The name is compared decoded: an escaped hyphen still names save-replay.
        {SIM_MODE_STREAM, request("save\\u002dreplay"),
         error_reply("no replay is running (Quorvel is in stream mode)")},
        // A long unknown name is cut to what fits the message with its closing quote: 237
        // bytes after the 17 of "unknown command '".
        {SIM_MODE_REPLAY, request(std::string(300, 'n')),
         error_reply("unknown command '" + std::string(SIM_MESSAGE_SIZE - 19, 'n') + "'")},
        // The reply carries the request's id.
        {SIM_MODE_REPLAY, "{\"id\":7,\"name\":\"fly\"}", error_reply("unknown command 'fly'", 7)},
        {SIM_MODE_RECORDING, request("set-paused"),
         error_reply("set-paused expects true or false as its data")},
        {SIM_MODE_RECORDING, request("set-paused", "\"true\""),
         error_reply("set-paused expects true or false as its data")},
        {SIM_MODE_REPLAY, request("save-replay", "30"),
         error_reply("save-replay expects an object as its data")},
        {SIM_MODE_REPLAY, request("save-replay", "{\"seconds\":0}"), error_reply(seconds_error)},
        {SIM_MODE_REPLAY, request("save-replay", "{\"seconds\":-5}"), error_reply(seconds_error)},
        {SIM_MODE_REPLAY, request("save-replay", "{\"seconds\":2147483648}"),
         error_reply(seconds_error)},
        {SIM_MODE_REPLAY, request("save-replay", "{\"seconds\":1.5}"), error_reply(seconds_error)},
        {SIM_MODE_REPLAY, request("save-replay", "{\"seconds\":\"30\"}"),
         error_reply(seconds_error)},
        {SIM_MODE_REPLAY, request("save-replay", "{\"seconds\":30,\"restart-replay\":\"yes\"}"),
         error_reply("restart-replay must be true or false")},
    };
    for (const RejectCase& c : cases) {
        SimState state = fresh_state(c.mode);
        SimState before = state;
        EXPECT_EQ(reply_of(handle(&state, c.request)), c.reply) << c.request;
        expect_same_state(state, before);
    }
}

// A request cut off anywhere is refused and changes nothing.
TEST(SimRequest, EveryPrefixOfARequestIsRefused) {
    const std::string whole = request("save-replay", "{\"seconds\":30,\"restart-replay\":true}");
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SimState state = fresh_state(SIM_MODE_REPLAY);
        SimState before = state;
        SimAction action = handle(&state, whole.substr(0, length));
        EXPECT_EQ(action.kind, SIM_ACTION_REPLY) << length;
        EXPECT_FALSE(action.ok) << length;
        expect_same_state(state, before);
    }
    SimState state = fresh_state(SIM_MODE_REPLAY);
    EXPECT_EQ(handle(&state, whole).kind, SIM_ACTION_SAVE);
}

// ---- each command in each mode, from a fresh start

struct ModeCase {
    SimMode mode;
    bool ends_session;
    std::string request;
    std::string reply;  // an immediate reply, or "" for a save
};

TEST(SimRequest, EachCommandInEachModeFromAFreshStart) {
    auto not_during = [](const char* command, const char* activity) {
        return error_reply(std::string("'") + command + "' works only during a regular " +
                           "recording, not during " + activity);
    };
    auto needs_replay = [](const char* command) {
        return error_reply(std::string("'") + command +
                           "' works only during replay or streaming, not during a regular "
                           "recording");
    };
    const ModeCase cases[] = {
        {SIM_MODE_RECORDING, false, request("toggle-pause"), OK_REPLY},
        {SIM_MODE_RECORDING, false, request("set-paused", "true"), OK_REPLY},
        {SIM_MODE_RECORDING, false, request("set-paused", "false"), OK_REPLY},
        {SIM_MODE_RECORDING, false, request("toggle-replay-recording"),
         needs_replay("toggle-replay-recording")},
        {SIM_MODE_RECORDING, false, request("start-replay-recording"),
         needs_replay("start-replay-recording")},
        {SIM_MODE_RECORDING, false, request("stop-replay-recording"),
         needs_replay("stop-replay-recording")},
        {SIM_MODE_RECORDING, false, request("save-replay"),
         error_reply("no replay is running (Quorvel is in recording mode)")},
        {SIM_MODE_RECORDING, true, request("stop"), ""},

        {SIM_MODE_REPLAY, false, request("toggle-pause"), not_during("toggle-pause", "replay")},
        {SIM_MODE_REPLAY, false, request("set-paused", "true"), not_during("set-paused", "replay")},
        {SIM_MODE_REPLAY, false, request("toggle-replay-recording"), OK_REPLY},
        {SIM_MODE_REPLAY, false, request("start-replay-recording"), OK_REPLY},
        {SIM_MODE_REPLAY, false, request("stop-replay-recording"),
         error_reply("no recording is running alongside the replay")},
        {SIM_MODE_REPLAY, false, request("save-replay"), ""},
        {SIM_MODE_REPLAY, true, request("stop"), OK_REPLY},

        {SIM_MODE_STREAM, false, request("toggle-pause"), not_during("toggle-pause", "streaming")},
        {SIM_MODE_STREAM, false, request("set-paused", "false"),
         not_during("set-paused", "streaming")},
        {SIM_MODE_STREAM, false, request("toggle-replay-recording"), OK_REPLY},
        {SIM_MODE_STREAM, false, request("start-replay-recording"), OK_REPLY},
        {SIM_MODE_STREAM, false, request("stop-replay-recording"),
         error_reply("no recording is running alongside the stream")},
        {SIM_MODE_STREAM, false, request("save-replay", "{\"seconds\":10}"),
         error_reply("no replay is running (Quorvel is in stream mode)")},
        {SIM_MODE_STREAM, true, request("stop"), OK_REPLY},
    };
    for (const ModeCase& c : cases) {
        SimState state = fresh_state(c.mode);
        SimAction action = handle(&state, c.request);
        std::string where = std::string(sim_mode_name(c.mode)) + " " + c.request;
        if (c.reply.empty()) {
            EXPECT_EQ(action.kind, SIM_ACTION_SAVE) << where;
            EXPECT_TRUE(action.save.reply_with_path) << where;
            EXPECT_EQ(action.save.due_ms, START_MS + SAVE_MS) << where;
        } else {
            EXPECT_EQ(reply_of(action), c.reply) << where;
        }
        EXPECT_EQ(action.ends_session, c.ends_session) << where;
        EXPECT_EQ(state.stopping, c.ends_session) << where;
    }
}

// ---- state kept across requests

TEST(SimRequest, PausingFollowsTheRequests) {
    SimState state = fresh_state(SIM_MODE_RECORDING);
    const struct {
        std::string request;
        bool paused_after;
    } steps[] = {
        {request("toggle-pause"), true},
        {request("toggle-pause"), false},
        {request("set-paused", "true"), true},
        {request("set-paused", "true"), true},  // already paused is no failure
        {request("toggle-pause"), false},
        {request("set-paused", "false"), false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(reply_of(handle(&state, step.request)), OK_REPLY) << step.request;
        EXPECT_EQ(state.paused, step.paused_after) << step.request;
    }
}

TEST(SimRequest, RecordingAlongsideStartsOnceAndSavesWhenItStops) {
    for (SimMode mode : {SIM_MODE_REPLAY, SIM_MODE_STREAM}) {
        SimState state = fresh_state(mode);
        EXPECT_EQ(reply_of(handle(&state, request("toggle-replay-recording"), 2000)), OK_REPLY);
        EXPECT_TRUE(state.recording_alongside);
        // Starting again changes nothing, not even the start time.
        EXPECT_EQ(reply_of(handle(&state, request("start-replay-recording"), 5000)), OK_REPLY);
        EXPECT_EQ(state.recording_start_ms, 2000);

        // Toggling off saves at once and answers without the path.
        SimAction toggled = handle(&state, request("toggle-replay-recording"), 9000);
        EXPECT_FALSE(state.recording_alongside);
        ASSERT_EQ(toggled.kind, SIM_ACTION_SAVE);
        EXPECT_EQ(toggled.save.kind, SIM_SAVE_RECORDING);
        EXPECT_EQ(toggled.save.length_seconds, 7);
        EXPECT_EQ(toggled.save.due_ms, 9000);
        EXPECT_FALSE(toggled.save.reply_with_path);

        // Stopping takes the save time and answers with the path.
        EXPECT_EQ(reply_of(handle(&state, request("start-replay-recording"), 10000)), OK_REPLY);
        SimAction stopped = handle(&state, request("stop-replay-recording"), 13500);
        EXPECT_FALSE(state.recording_alongside);
        ASSERT_EQ(stopped.kind, SIM_ACTION_SAVE);
        EXPECT_EQ(stopped.save.length_seconds, 3);
        EXPECT_EQ(stopped.save.due_ms, 13500 + SAVE_MS);
        EXPECT_TRUE(stopped.save.reply_with_path);
        EXPECT_FALSE(stopped.ends_session);
    }
}

TEST(SimRequest, StopSavesARunningRecordingThenRefusesEverything) {
    for (SimMode mode : {SIM_MODE_RECORDING, SIM_MODE_REPLAY, SIM_MODE_STREAM}) {
        SimState state = fresh_state(mode);
        if (mode != SIM_MODE_RECORDING) {
            EXPECT_EQ(reply_of(handle(&state, request("start-replay-recording"), 3000)), OK_REPLY);
        }
        SimAction stop = handle(&state, request("stop"), 6000);
        ASSERT_EQ(stop.kind, SIM_ACTION_SAVE) << sim_mode_name(mode);
        EXPECT_EQ(stop.save.kind, SIM_SAVE_RECORDING);
        EXPECT_EQ(stop.save.length_seconds, mode == SIM_MODE_RECORDING ? 5 : 3);
        EXPECT_TRUE(stop.ends_session);
        for (const char* name : {"stop", "toggle-pause", "save-replay", "fly"}) {
            EXPECT_EQ(reply_of(handle(&state, request(name), 7000)),
                      error_reply("Quorvel is stopping"))
                << name;
        }
    }
}

// The first and the last number of seconds that may be asked for are taken as they are (the
// ones just outside are refused above).
TEST(SimRequest, SaveReplayTakesSecondsUpToTheirBounds) {
    for (std::int64_t seconds : {std::int64_t{1}, std::int64_t{INT32_MAX}}) {
        SimState state = fresh_state(SIM_MODE_REPLAY);
        SimAction action =
            handle(&state, request("save-replay", "{\"seconds\":" + std::to_string(seconds) + "}"));
        ASSERT_EQ(action.kind, SIM_ACTION_SAVE) << seconds;
        EXPECT_EQ(action.save.seconds, seconds);
    }
}

TEST(SimRequest, SaveReplayDescribesWhatItSaves) {
    SimState state = fresh_state(SIM_MODE_REPLAY);
    SimAction action = handle(&state, request("save-replay", "{\"seconds\":30}"), 43500);
    ASSERT_EQ(action.kind, SIM_ACTION_SAVE);
    EXPECT_EQ(action.save.kind, SIM_SAVE_REPLAY);
    EXPECT_EQ(action.save.wall_seconds, START_WALL + 42);
    EXPECT_EQ(action.save.seconds, 30);
    EXPECT_EQ(action.save.length_seconds, 42);
    EXPECT_FALSE(action.save.restarted);
    EXPECT_EQ(action.save.due_ms, 43500 + SAVE_MS);
    EXPECT_FALSE(action.ends_session);

    // Of repeated members the last counts, and a later "data" replaces all of an earlier one.
    action = handle(&state,
                    "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":5},"
                    "\"data\":{\"restart-replay\":true,\"seconds\":9,\"seconds\":8}}",
                    50000);
    ASSERT_EQ(action.kind, SIM_ACTION_SAVE);
    EXPECT_EQ(action.save.seconds, 8);
    EXPECT_TRUE(action.save.restarted);
}

TEST(SimRequest, RestartReplayOverridesTheDefaultForOneSave) {
    const struct {
        bool default_restart;
        bool restarted;
        const char* data;  // "" for none
    } cases[] = {
        {false, false, ""},
        {false, true, "{\"restart-replay\":true}"},
        {false, false, "{\"seconds\":5,\"restart-replay\":false}"},
        {true, true, ""},
        {true, true, "{\"seconds\":5}"},
        {true, false, "{\"restart-replay\":false}"},
    };
    for (const auto& c : cases) {
        SimState state = fresh_state(SIM_MODE_REPLAY, c.default_restart);
        SimAction action = handle(&state, request("save-replay", c.data), 20000);
        ASSERT_EQ(action.kind, SIM_ACTION_SAVE) << c.data;
        EXPECT_EQ(action.save.restarted, c.restarted) << c.default_restart << c.data;
        EXPECT_EQ(action.save.length_seconds, 19);
        // A restarted buffer is empty again; the next save covers only the time since.
        EXPECT_EQ(state.replay_start_ms, c.restarted ? 20000 : START_MS);
        EXPECT_EQ(state.restart_replay_on_save, c.default_restart);
    }
}

TEST(SimRequest, OneReplaySaveAtATime) {
    SimState state = fresh_state(SIM_MODE_REPLAY);
    ASSERT_EQ(handle(&state, request("save-replay"), 2000).kind, SIM_ACTION_SAVE);
    EXPECT_EQ(reply_of(handle(&state, request("save-replay"), 2000 + SAVE_MS - 1)),
              error_reply("a replay is already being saved"));
    // A recording alongside has its own saves.
    EXPECT_EQ(reply_of(handle(&state, request("toggle-replay-recording"), 2100)), OK_REPLY);
    EXPECT_EQ(handle(&state, request("stop-replay-recording"), 2200).kind, SIM_ACTION_SAVE);
    EXPECT_EQ(handle(&state, request("save-replay"), 2000 + SAVE_MS).kind, SIM_ACTION_SAVE);
}

// ---- reply lines

TEST(SimReply, FormatsTheThreeShapes) {
    EXPECT_EQ(reply_line(1, true, nullptr), "{\"id\":1,\"result\":\"ok\"}\n");
    EXPECT_EQ(reply_line(1, true, "/v/a.txt"),
              "{\"id\":1,\"result\":\"ok\",\"data\":\"/v/a.txt\"}\n");
    EXPECT_EQ(reply_line(-3, false, "no"), "{\"id\":-3,\"result\":\"error\",\"data\":\"no\"}\n");
}

// Whatever the data holds, the client reads back exactly that text.
TEST(SimReply, ClientReadsTheDataBack) {
    const std::string texts[] = {
        "/tmp/a b/\"quoted\"\\x.txt", "tab\there\nline\r", "\x01\x1f", "ü€", "", "nul\0inside"s};
    for (const std::string& text : texts) {
        std::string line = reply_bytes(1, true, &text);
        ASSERT_EQ(line.back(), '\n');
        std::string reply = line.substr(0, line.size() - 1);
        ASSERT_EQ(reply.find('\n'), std::string::npos) << text;
        IpcReply verdict = ipc_judge_reply(reply);
        ASSERT_EQ(verdict.status, IPC_REPLY_OK) << text;
        ASSERT_TRUE(verdict.has_data);
        std::string decoded(verdict.data.size(), '\0');
        decoded.resize(json_unescape_string(verdict.data, decoded.data()));
        EXPECT_EQ(decoded, text);
    }
}

// Every reply is valid JSON: each byte that is not part of well-formed UTF-8 reads back as
// U+FFFD, and well-formed text, up to the last code point, reads back unchanged.
TEST(SimReply, BytesThatAreNotUtf8ReadBackAsReplacement) {
    const std::string R = "\xef\xbf\xbd";
    const struct {
        std::string text;
        std::string read_back;
    } cases[] = {
        {"\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xac \xed\x9f\xbf \xf4\x8f\xbf\xbf",
         "\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xac \xed\x9f\xbf \xf4\x8f\xbf\xbf"},
        {"a\xff", "a" + R},
        {"\x80x", R + "x"},                   // a continuation byte alone
        {"fl\xc3", "fl" + R},                 // a sequence cut short at the end
        {"\xe2\x82x", R + R + "x"},           // and in the middle
        {"\xc0\xaf", R + R},                  // an overlong form of '/'
        {"\xe0\x80\xaf", R + R + R},          // another, in three bytes
        {"\xf0\x80\x80\xaf", R + R + R + R},  // and in four
        {"\xed\xa0\x80", R + R + R},          // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"\xf5\x80\x80\x80", R + R + R + R},  // a lead byte that never occurs
        {"\xc2\x80 \xe0\xa0\x80 \xf0\x90\x80\x80",
         "\xc2\x80 \xe0\xa0\x80 \xf0\x90\x80\x80"},  // the lowest of each length
        // The second byte's bounds for each kind of lead: U+0FC0, U+F000 and U+FFFD.
        {"\xe0\xbf\x80 \xef\x80\x80x \xef\xbf\xbd", "\xe0\xbf\x80 \xef\x80\x80x \xef\xbf\xbd"},
        {"\xdf\xbf \xed\x80\x80 \xf0\xbf\xbf\xbf \xf4\x80\x80\x80",
         "\xdf\xbf \xed\x80\x80 \xf0\xbf\xbf\xbf \xf4\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        std::string line = reply_bytes(1, false, &c.text);
        std::string reply = line.substr(0, line.size() - 1);  // the verdict points into it
        IpcReply verdict = ipc_judge_reply(reply);
        ASSERT_EQ(verdict.status, IPC_REPLY_FAILED) << c.text;
        std::string decoded(verdict.data.size(), '\0');
        decoded.resize(json_unescape_string(verdict.data, decoded.data()));
        EXPECT_EQ(decoded, c.read_back) << c.text;
    }
}

// Log lines show every byte that is not printable ASCII as \xHH, and are cut only between
// whole escapes.
TEST(SimReply, PrintableTextForTheLog) {
    const struct {
        std::string text;
        std::size_t size;
        std::string printed;
    } cases[] = {
        {"{\"id\":1}", 64, "{\"id\":1}"},
        {"a\tb\r\n", 64, "a\\x09b\\x0d\\x0a"},
        {"nul\0"s, 64, "nul\\x00"},
        {"fl\xc3\xbc \x7f", 64, "fl\\xc3\\xbc \\x7f"},
        {"ab\x01", 6, "ab"},
        {"ab\x01", 7, "ab\\x01"},
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> out(c.size);
        EXPECT_EQ(printable_text(c.text, out.data(), out.size()), c.printed) << c.text;
    }
}

// Data too long for the client's limit is cut, but the line stays whole and readable.
TEST(SimReply, LongDataIsCutWithinTheClientsLimit) {
    std::string data(3 * IPC_REPLY_BUFFER_SIZE, '"');
    std::string line = reply_line(1, false, data.c_str());
    EXPECT_LT(line.size(), IPC_REPLY_BUFFER_SIZE);
    EXPECT_EQ(line.substr(line.size() - 3), "\"}\n");
    EXPECT_EQ(ipc_judge_reply(line.substr(0, line.size() - 1)).status, IPC_REPLY_FAILED);
}

// A buffer too small for any data still gets a whole reply line, with the data left out; the
// data comes back once the frame's room is there.
TEST(SimReply, BufferTooSmallForTheDataKeepsTheLineWhole) {
    const struct {
        std::size_t size;
        std::string line;
    } cases[] = {
        {40, "{\"id\":1,\"result\":\"error\",\"data\":\"\"}\n"},
        {64, "{\"id\":1,\"result\":\"error\",\"data\":\"\"}\n"},
        {66, "{\"id\":1,\"result\":\"error\",\"data\":\"a\"}\n"},
        {68, "{\"id\":1,\"result\":\"error\",\"data\":\"abc\"}\n"},
        {20, "{\"id\":1,\"result\":\"e"},
    };
    for (const auto& c : cases) {
        std::vector<char> out(c.size);
        std::size_t length = reply_format(out.data(), out.size(), 1, false, "abc", 3);
        EXPECT_EQ(std::string(out.data(), length), c.line) << c.size;
    }
}

// A request whose name holds the bounds of three-byte UTF-8 is answered with the name whole.
TEST(SimRequest, NamesAtTheBoundsOfUtf8ComeBackWhole) {
    for (const char* name : {"\\uFFFD", "\\u0FC0", "\\uF000x"}) {
        SimState state = fresh_state(SIM_MODE_RECORDING);
        SimAction action = handle(&state, request(name));
        std::string decoded(strlen(name), '\0');
        decoded.resize(json_unescape_string(name, decoded.data()));
        EXPECT_EQ(reply_of(action), error_reply("unknown command '" + decoded + "'")) << name;
    }
}

// ---- saved files

// A save of `kind` asked for at `wall_seconds`, of `seconds` (a replay's, 0 for all of it).
SimSave file_save(SimSaveKind kind, std::int64_t wall_seconds, std::int64_t seconds) {
    return {.kind = kind,
            .wall_seconds = wall_seconds,
            .seconds = seconds,
            .length_seconds = 5,
            .restarted = false,
            .due_ms = 0,
            .reply_with_path = true};
}

TEST(SimFiles, NamesTellKindTimeAndSeconds) {
    const struct {
        SimSave save;
        int attempt;
        const char* name;
    } cases[] = {
        {file_save(SIM_SAVE_RECORDING, 1700000000, 0), 1, "recording_2023-11-14_22-13-20.txt"},
        {file_save(SIM_SAVE_RECORDING, 1700000000, 0), 2, "recording_2023-11-14_22-13-20-2.txt"},
        {file_save(SIM_SAVE_REPLAY, 951782400, 0), 1, "replay_2000-02-29_00-00-00_all.txt"},
        {file_save(SIM_SAVE_REPLAY, 4102444799, 30), 1, "replay_2099-12-31_23-59-59_30s.txt"},
        // 2100 is not a leap year: the day after 2100-02-28 is March 1st.
        {file_save(SIM_SAVE_RECORDING, 4107542400, 0), 1, "recording_2100-03-01_00-00-00.txt"},
        // A clock set before year 0: the 400-year eras are counted down as well as up, and the
        // first day of one follows the leap day that ends the one before.
        {file_save(SIM_SAVE_RECORDING, -74784816000, 0), 1, "recording_-400-03-01_00-00-00.txt"},
        {file_save(SIM_SAVE_RECORDING, -74784816001, 0), 1, "recording_-400-02-29_23-59-59.txt"},
        {file_save(SIM_SAVE_REPLAY, 0, 2147483647), 99,
         "replay_1970-01-01_00-00-00_2147483647s-99.txt"},
        // However many saves share a second, each attempt's name fits.
        {file_save(SIM_SAVE_REPLAY, 0, 2147483647), 1000000,
         "replay_1970-01-01_00-00-00_2147483647s-1000000.txt"},
    };
    for (const auto& c : cases) {
        char name[SAVE_FILE_NAME_SIZE];
        ASSERT_TRUE(save_file_format_name(&c.save, c.attempt, name, sizeof(name)));
        EXPECT_STREQ(name, c.name);
        EXPECT_FALSE(save_file_format_name(&c.save, c.attempt, name, strlen(c.name)));
    }
}

// When the last of the numbered names is taken too, the save fails with EEXIST and writes
// nothing: it is never reported as saved under a name it does not have. The files that fill
// the folder are the first name and the last, the save starting after the ones in between as
// it does after a save of the same name.
TEST(SimFiles, SaveFailsWhenEveryNameIsTaken) {
    test::TempDir dir;
    SaveFiles files{};
    ASSERT_TRUE(save_file_open_dir(&files, dir.path().c_str()));
    ASSERT_TRUE(save_file_reserve(&files));
    SimSave save = file_save(SIM_SAVE_REPLAY, 1700000000, 30);
    char first[SAVE_FILE_NAME_SIZE];
    char last[SAVE_FILE_NAME_SIZE];
    ASSERT_TRUE(save_file_format_name(&save, 1, first, sizeof(first)));
    ASSERT_TRUE(save_file_format_name(&save, SAVE_FILE_MAX_ATTEMPTS, last, sizeof(last)));
    std::ofstream(dir.file(first)) << "taken\n";
    std::ofstream(dir.file(last)) << "taken\n";
    std::memcpy(files.last_name, first, sizeof(first));
    files.last_attempt = SAVE_FILE_MAX_ATTEMPTS - 1;
    char path[PATH_MAX] = "";
    errno = 0;
    EXPECT_FALSE(save_file_write(&files, &save, path, sizeof(path)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::read_file(dir.file(last)), "taken\n");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
    EXPECT_NE(files.spare_fd, -1);
    save_file_release(&files);
}

// The spare descriptor that can't be had stops the start with why: here the descriptor limit
// is the lowest free number, so the open fails with EMFILE.
TEST(SimFiles, SpareThatCannotBeHadIsSaid) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(lowest, -1);
    close(lowest);
    std::string logged;
    log_set_callback(
        [](LogLevel level, const char* message, void* user_data) {
            *static_cast<std::string*>(user_data) +=
                std::string(level == LOG_ERROR ? "error: " : "") + message + "\n";
        },
        &logged);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    SaveFiles files{};
    bool reserved = save_file_reserve(&files);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    log_set_callback(nullptr, nullptr);
    EXPECT_FALSE(reserved);
    EXPECT_EQ(files.spare_fd, -1);
    EXPECT_EQ(logged, std::string("error: cannot keep a descriptor for saves: ") +
                          log_error_text(EMFILE) + "\n");
}

TEST(SimFiles, ContentsDescribeTheSave) {
    char text[SAVE_FILE_CONTENTS_SIZE];
    SimSave recording{.kind = SIM_SAVE_RECORDING,
                      .wall_seconds = 1700000000,
                      .seconds = 0,
                      .length_seconds = 42,
                      .restarted = false,
                      .due_ms = 0,
                      .reply_with_path = true};
    EXPECT_EQ(std::string(text, save_file_format_contents(&recording, text, sizeof(text))),
              "quorvel-sim recording\n"
              "saved: 2023-11-14 22:13:20 UTC\n"
              "length in seconds: 42\n");
    SimSave all = recording;
    all.kind = SIM_SAVE_REPLAY;
    all.restarted = true;
    EXPECT_EQ(std::string(text, save_file_format_contents(&all, text, sizeof(text))),
              "quorvel-sim replay\n"
              "saved: 2023-11-14 22:13:20 UTC\n"
              "seconds asked for: all\n"
              "seconds in the replay buffer: 42\n"
              "replay restarted: yes\n");
    SimSave last = all;
    last.seconds = 30;
    last.restarted = false;
    std::string contents(text, save_file_format_contents(&last, text, sizeof(text)));
    EXPECT_NE(contents.find("seconds asked for: 30\n"), std::string::npos);
    EXPECT_NE(contents.find("replay restarted: no\n"), std::string::npos);
}

// ---- the connection table

constexpr std::int64_t NOW = 50000;
constexpr std::int64_t PAST_GRACE = NOW - TABLE_GRACE_MS;  // accepted just long enough ago
constexpr std::int64_t IN_GRACE = PAST_GRACE + 1;          // accepted a moment too late

// A slot as a case writes it: what it holds, its number (the order of acceptance), when it
// was accepted, the request bytes it has, and its deadline.
struct SlotRow {
    TablePhase phase;
    unsigned long long number;
    std::int64_t accepted_ms;
    std::size_t length;
    std::int64_t deadline_ms;
};

// A connection still reading that has `length` bytes of its request.
constexpr SlotRow reading(unsigned long long number, std::size_t length, std::int64_t accepted_ms) {
    return {.phase = TABLE_READING,
            .number = number,
            .accepted_ms = accepted_ms,
            .length = length,
            .deadline_ms = accepted_ms + TABLE_REQUEST_TIMEOUT_MS};
}
constexpr SlotRow silent(unsigned long long number, std::int64_t accepted_ms = PAST_GRACE) {
    return reading(number, 0, accepted_ms);
}
constexpr SlotRow staller(unsigned long long number, std::int64_t accepted_ms = PAST_GRACE) {
    return reading(number, 1, accepted_ms);
}
constexpr SlotRow saving(unsigned long long number, std::int64_t due_ms = NOW + 500) {
    return {.phase = TABLE_SAVING,
            .number = number,
            .accepted_ms = 0,
            .length = 30,
            .deadline_ms = due_ms};
}
constexpr SlotRow FREE{
    .phase = TABLE_FREE, .number = 0, .accepted_ms = 0, .length = 0, .deadline_ms = 0};

// A listening table of exactly these slots (the Table record is too large for the stack).
std::unique_ptr<Table> table_of(const std::vector<SlotRow>& rows) {
    auto table = std::make_unique<Table>();
    table_init(table.get(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SlotRow& row = rows[i];
        table->slots[i] = {.phase = row.phase,
                           .number = row.number,
                           .accepted_ms = row.accepted_ms,
                           .deadline_ms = row.deadline_ms,
                           .length = row.length};
    }
    return table;
}

// When every slot is taken, the reader that has waited longest gives way, silent ones first;
// a saving client and a reader still in its grace never do.
TEST(SimTable, WhoGivesWay) {
    const struct {
        const char* name;
        std::vector<SlotRow> slots;
        std::size_t gives_way;
    } cases[] = {
        {"the oldest silent one, in the first slot", {silent(1), silent(2), silent(3)}, 0},
        {"the oldest silent one, in the last slot", {silent(3), silent(2), silent(1)}, 2},
        {"silent before a staller that is older", {staller(1), silent(2), staller(3)}, 1},
        {"the oldest staller when none is silent", {staller(3), staller(2), staller(4)}, 1},
        {"saves are never cut short", {saving(1), saving(2)}, TABLE_NONE},
        {"saves are passed over", {saving(1), staller(5), saving(2), staller(4)}, 3},
        {"a reader in its grace is passed over", {silent(1, IN_GRACE), staller(2)}, 1},
        {"readers all in their grace", {silent(1, IN_GRACE), staller(2, IN_GRACE)}, TABLE_NONE},
        {"a free slot gives nothing way", {FREE, saving(1)}, TABLE_NONE},
    };
    for (const auto& c : cases) {
        auto table = table_of(c.slots);
        EXPECT_EQ(table_give_way(table.get(), NOW), c.gives_way) << c.name;
    }
    // Slots past the capacity are not in use, whatever they hold.
    auto table = table_of({staller(2), silent(1)});
    table->capacity = 1;
    EXPECT_EQ(table_give_way(table.get(), NOW), 0u);

    EXPECT_STREQ(table_give_way_reason(&table_of({silent(1)})->slots[0]),
                 "too many connections; this one had sent nothing");
    EXPECT_STREQ(table_give_way_reason(&table_of({staller(1)})->slots[0]),
                 "too many connections; this one had not completed its request");
}

// A waiting client gets a free slot, or else the slot of the connection that gives way to it.
// Nobody gives way while no client waits, and no client is accepted without a slot: with
// every slot saving or in its grace it waits in the queue.
TEST(SimTable, RoomOnlyForAClientThatWaits) {
    const struct {
        const char* name;
        std::vector<SlotRow> slots;
        std::size_t slot;  // the slot the waiting client gets, or TABLE_NONE
        bool waiting;
        bool gives_way;
    } cases[] = {
        {"a free slot", {saving(1), FREE, FREE}, 1, true, false},
        {"a free slot before one that may give way", {silent(1), FREE}, 1, true, false},
        {"full: the oldest silent one gives way",
         {staller(1), silent(3), silent(2)},
         2,
         true,
         true},
        {"full, nobody waits", {staller(1), silent(2)}, TABLE_NONE, false, false},
        {"a free slot, nobody waits", {FREE}, TABLE_NONE, false, false},
        {"full of saves", {saving(1), saving(2)}, TABLE_NONE, true, false},
        {"full, the readers in their grace",
         {saving(1), silent(2, IN_GRACE), staller(3, IN_GRACE)},
         TABLE_NONE,
         true,
         false},
    };
    for (const auto& c : cases) {
        auto table = table_of(c.slots);
        TableRoom room = table_room(table.get(), c.waiting, NOW);
        EXPECT_EQ(room.slot, c.slot) << c.name;
        EXPECT_EQ(room.gives_way, c.gives_way) << c.name;
    }
}

// The listener is polled only while a newcomer would get a slot, and not while accepting rests
// after a failure or once it has stopped listening. When the server must wake up next follows
// from the same state: -1 is never.
TEST(SimTable, WhenToAcceptAndWhenToWake) {
    constexpr std::int64_t DEADLINE = PAST_GRACE + TABLE_REQUEST_TIMEOUT_MS;
    const struct {
        const char* name;
        std::vector<SlotRow> slots;
        std::int64_t paused_until_ms;
        bool listening;
        bool accepting;
        std::int64_t wake_ms;
    } cases[] = {
        {"empty", {FREE, FREE}, 0, true, true, -1},
        {"a free slot", {saving(1, NOW + 7), FREE}, 0, true, true, NOW + 7},
        {"full, one may give way", {saving(1, NOW + 7), silent(2)}, 0, true, true, NOW + 7},
        {"full of saves", {saving(1, NOW + 9), saving(2, NOW + 7)}, 0, true, false, NOW + 7},
        // Full, with every reader in its grace: woken when the first grace ends.
        {"full, readers in their grace",
         {staller(1, NOW - 40), silent(2, NOW - 10), saving(3, NOW + 900)},
         0,
         true,
         false,
         NOW - 40 + TABLE_GRACE_MS},
        {"resting after a failed accept", {FREE, silent(1)}, NOW + 1, true, false, NOW + 1},
        {"a rest that is over", {FREE, silent(1)}, NOW, true, true, DEADLINE},
        {"stopped listening", {FREE, silent(1)}, 0, false, false, DEADLINE},
        {"stopped listening while resting",
         {silent(1, NOW - 10)},
         NOW + 1,
         false,
         false,
         NOW - 10 + TABLE_REQUEST_TIMEOUT_MS},
        {"stopped listening, full of readers in their grace",
         {silent(1, NOW - 10)},
         0,
         false,
         false,
         NOW - 10 + TABLE_REQUEST_TIMEOUT_MS},
    };
    for (const auto& c : cases) {
        auto table = table_of(c.slots);
        table->accept_paused_until_ms = c.paused_until_ms;
        table->listening = c.listening;
        EXPECT_EQ(table_accepting(table.get(), NOW), c.accepting) << c.name;
        EXPECT_EQ(table_next_wake(table.get(), NOW), c.wake_ms) << c.name;
    }
}

// A slot's life: accepted into the first free slot with its request deadline, saving, freed.
TEST(SimTable, SlotsAreTakenAndFreed) {
    auto table = table_of({saving(1), FREE, FREE});
    table->accepted = 1;
    ASSERT_EQ(table_free_slot(table.get()), 1u);
    EXPECT_EQ(table_accept(table.get(), 1, NOW), 2u);
    const TableSlot& slot = table->slots[1];
    EXPECT_EQ(slot.phase, TABLE_READING);
    EXPECT_EQ(slot.accepted_ms, NOW);
    EXPECT_EQ(slot.length, 0u);
    EXPECT_EQ(table_free_slot(table.get()), 2u);
    EXPECT_EQ(table_accept(table.get(), 2, NOW), 3u);
    EXPECT_EQ(table_free_slot(table.get()), TABLE_NONE);

    const struct {
        std::int64_t at;
        TableDue due;
    } reading[] = {{NOW + TABLE_REQUEST_TIMEOUT_MS - 1, TABLE_DUE_NOTHING},
                   {NOW + TABLE_REQUEST_TIMEOUT_MS, TABLE_DUE_TIMED_OUT}};
    for (const auto& c : reading) {
        EXPECT_EQ(table_due(&slot, c.at), c.due) << c.at;
    }
    table_start_save(table.get(), 1, NOW + 5);
    EXPECT_EQ(slot.phase, TABLE_SAVING);
    EXPECT_EQ(table_due(&slot, NOW + 4), TABLE_DUE_NOTHING);
    EXPECT_EQ(table_due(&slot, NOW + 5), TABLE_DUE_SAVE);
    EXPECT_TRUE(table_has_saves(table.get()));
    // A reply held back is due as a save is, and is waited for as one; it never gives way.
    table_start_delay(table.get(), 1, NOW + 7);
    EXPECT_EQ(slot.phase, TABLE_DELAYING);
    EXPECT_EQ(table_due(&slot, NOW + 6), TABLE_DUE_NOTHING);
    EXPECT_EQ(table_due(&slot, NOW + 7), TABLE_DUE_REPLY);
    EXPECT_TRUE(table_has_saves(table.get()));
    EXPECT_EQ(table_next_wake(table.get(), NOW + 1), NOW + 7);
    EXPECT_NE(table_give_way(table.get(), NOW + TABLE_GRACE_MS), 1u);
    table_start_save(table.get(), 1, NOW + 5);

    // A failed accept rests accepting until a reader may give way, or for a while when none
    // can. Freeing a slot frees a descriptor too, so the rest ends.
    table_accept_failed(table.get(), NOW + 30);
    EXPECT_EQ(table->accept_paused_until_ms, NOW + TABLE_GRACE_MS);
    table_accept_failed(table.get(), NOW + TABLE_GRACE_MS);
    EXPECT_EQ(table->accept_paused_until_ms, NOW + TABLE_GRACE_MS + TABLE_ACCEPT_RETRY_MS);
    table_free(table.get(), 0);
    table_free(table.get(), 1);
    EXPECT_EQ(table->accept_paused_until_ms, 0);
    EXPECT_EQ(table_due(&slot, NOW + 5), TABLE_DUE_NOTHING);
    EXPECT_FALSE(table_has_saves(table.get()));
    EXPECT_EQ(table_free_slot(table.get()), 0u);

    // Bytes add up in the slot; a client turned away outside the table still gets a number.
    EXPECT_EQ(table_accept(table.get(), 0, NOW), 4u);
    table_received(table.get(), 0, 3);
    table_received(table.get(), 0, 2);
    EXPECT_EQ(table->slots[0].length, 5u);
    EXPECT_EQ(table_count_turned_away(table.get()), 5u);
    EXPECT_EQ(table_accept(table.get(), 1, NOW), 6u);
    table_stop_listening(table.get());
    EXPECT_FALSE(table->listening);
    EXPECT_FALSE(table_accepting(table.get(), NOW));
}

TEST(SimTable, CapacityIsClampedToTheTable) {
    const struct {
        std::size_t asked;
        std::size_t capacity;
    } cases[] = {{0, 1},
                 {1, 1},
                 {58, 58},
                 {TABLE_MAX_SLOTS, TABLE_MAX_SLOTS},
                 {TABLE_MAX_SLOTS + 1, TABLE_MAX_SLOTS}};
    for (const auto& c : cases) {
        auto table = std::make_unique<Table>();
        table->slots[0].phase = TABLE_SAVING;
        table->accepted = 9;
        table_init(table.get(), c.asked);
        EXPECT_EQ(table->capacity, c.capacity) << c.asked;
        EXPECT_TRUE(table->listening);
        EXPECT_EQ(table->accepted, 0u);
        EXPECT_EQ(table_free_slot(table.get()), 0u);
    }
}

}  // namespace
