// End-to-end tests of the qvl-cli binary: command lines, request lines, streams and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "ipc.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test::RunResult;
using test::ScriptedPeer;
using test::TempDir;

// Fixed before main runs, so all tests in this file exercise the same binary; run_cli is the one
// place that uses it.
const std::string CLI = test::program_under_test(QVL_CLI_PATH);

// Runs the client once and gives back its exit status and both captured streams. `args` leaves out
// the program name: {"-h"} stands for "qvl-cli -h".
RunResult run_cli(const std::vector<std::string>& args, const test::RunOptions& options = {}) {
    return test::run_program(CLI, args, options);
}

// The usage text as the user sees it, line by line.
// clang-format off
const char* const USAGE_LINES[] = {
    "usage: qvl-cli -ipc <socket_path> <command> [command_arguments...]",
    "",
    "Sends a command to a Quorvel instance that was started with the -ipc option.",
    "",
    "OPTIONS:",
    "  -ipc <socket_path>",
    "    The unix domain socket that Quorvel was started with. Required.",
    "",
    "COMMANDS:",
    "  status",
    "    Check if a Quorvel instance is listening on the socket. Prints \"running\" or",
    "    \"not running\" and exits with 0 when it's running.",
    "  stop",
    "    Stop and save the recording (stop without save in replay mode). Waits until the recording",
    "    has been saved and prints the path of the saved file.",
    "  toggle-pause",
    "    Pause/unpause the recording (not for streaming/replay).",
    "  set-paused true|false",
    "    Pause/unpause the recording (not for streaming/replay). Unlike toggle-pause this doesn't",
    "    fail when the recording is already paused/unpaused.",
    "  toggle-replay-recording",
    "    Start/stop a regular recording during replay/streaming.",
    "  start-replay-recording",
    "    Start a regular recording during replay/streaming. Does nothing when a recording is already running.",
    "  stop-replay-recording",
    "    Stop the regular recording that runs during replay/streaming. Waits until the recording",
    "    has been saved and prints the path of the saved file.",
    "  save-replay [seconds] [restart-replay=true|false]",
    "    Save the replay. The number of seconds has to be larger than 0. The whole replay buffer is",
    "    saved when no number of seconds is given. Waits until the replay has been saved and prints",
    "    the path of the saved file. restart-replay overrides the -restart-replay-on-save option",
    "    of Quorvel for this save.",
    "",
    "EXAMPLES:",
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" status",
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay 30",
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay restart-replay=true",
};
// clang-format on
static_assert(std::size(USAGE_LINES) == 37);

// Builds the expected usage text by ending each table entry with a newline, the last one included.
// An empty entry therefore becomes a blank line, and the comparison in the tests is exact down to
// the final newline.
std::string usage_text() {
    std::string text;
    // One array entry has to stay one output line. If a comma were lost from the table, the
    // compiler would join the two neighbouring literals without a word; the static_assert on 37
    // entries turns that slip into a build failure.
    for (const char* line : USAGE_LINES) {
        text += std::string(line) + "\n";
    }
    return text;
}

// Has to stay above COMMAND_LINE_CASES, like NOWHERE and SECONDS_MESSAGE below. The table copies
// these strings while it is initialized at start, and namespace-scope objects of one file are
// initialized in the order of their definitions; a string defined after the table would be read
// before it was constructed.
const std::string USAGE = usage_text();
// The directory is meant not to exist, so a connect fails at once and no listener can turn up
// there by chance. A row that expects an argument error also shows that the client stopped early:
// had it gone on to connect, the "failed to connect" line would appear and the comparison would
// fail.
const std::string NOWHERE = "/nonexistent/qvl.sock";

// Spells out what log_default_callback writes for LOG_ERROR with the start prefix: "qvl ",
// "error", ": ", the text and a newline. For example, "too many arguments" becomes "qvl error: too
// many arguments\n". The literal is repeated here on purpose of comparison, so a change to the log
// format has to be made here as well.
std::string error_line(const std::string& message) {
    return "qvl error: " + message + "\n";
}

// One command line and all that the user sees of it. The rows fill the members by position, so a
// new member belongs at the end or every row has to change.
struct CommandLineCase {
    const char* name;  // the test's name
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    // The whole of standard error, not a part to search for. When the client reports twice, the
    // row joins two error_line results in the order of printing, as request_path_too_long does:
    // first the path's length, then the failed connection.
    std::string err;
};

// Ends just before the rejected word, which each row appends in single quotes. The quotes make odd
// words visible: an empty argument reads as '' and "30 " keeps its trailing blank. For "30"
// followed by "31" the expected word is '31', since the first number was accepted and a second one
// is the error.
const std::string SECONDS_MESSAGE =
    "expected the argument to be the number of seconds to save (an integer larger than 0) or "
    "restart-replay=true|false, got: ";

// Command lines that are settled before any connection is made.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {"no_words", {}, 1, USAGE, ""},
    {"h", {"-h"}, 0, USAGE, ""},
    {"help", {"--help"}, 0, USAGE, ""},
    {"single_dash_help", {"-help"}, 1, USAGE, ""},
    {"ipc_without_command", {"-ipc", NOWHERE}, 1, USAGE, ""},
    {"uppercase_ipc", {"-IPC", NOWHERE, "status"}, 1, USAGE, ""},
    {"not_ipc_with_seven_words", {"x", NOWHERE, "status", "a", "b", "c", "d"}, 1, USAGE, ""},
    {"too_many_arguments",
     {"-ipc", NOWHERE, "save-replay", "1", "2", "3"},
     1,
     USAGE,
     error_line("too many arguments")},
    {"status_with_an_argument",
     {"-ipc", NOWHERE, "status", "x"},
     1,
     USAGE,
     error_line("the 'status' command doesn't take an argument")},
    {"status_with_two_arguments",
     {"-ipc", NOWHERE, "status", "x", "y"},
     1,
     USAGE,
     error_line("the 'status' command doesn't take more than one argument")},
    {"unknown_command", {"-ipc", NOWHERE, "foo"}, 1, USAGE, error_line("invalid command 'foo'")},
    {"unknown_command_with_an_argument",
     {"-ipc", NOWHERE, "foo", "x"},
     1,
     USAGE,
     error_line("the 'foo' command doesn't take an argument")},
    {"uppercase_command",
     {"-ipc", NOWHERE, "STOP"},
     1,
     USAGE,
     error_line("invalid command 'STOP'")},
    {"stop_with_an_argument",
     {"-ipc", NOWHERE, "stop", "now"},
     1,
     USAGE,
     error_line("the 'stop' command doesn't take an argument")},
    {"set_paused_without_value",
     {"-ipc", NOWHERE, "set-paused"},
     1,
     USAGE,
     error_line("the 'set-paused' command expects either true or false as the argument")},
    {"set_paused_uppercase_true",
     {"-ipc", NOWHERE, "set-paused", "TRUE"},
     1,
     USAGE,
     error_line("the 'set-paused' command expects either true or false as the argument")},
    {"set_paused_with_two_arguments",
     {"-ipc", NOWHERE, "set-paused", "true", "x"},
     1,
     USAGE,
     error_line("the 'set-paused' command doesn't take more than one argument")},
    // save-replay reports its argument errors without the usage text; the first
    // bad word decides.
    {"seconds_zero",
     {"-ipc", NOWHERE, "save-replay", "0"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'0'")},
    {"seconds_negative",
     {"-ipc", NOWHERE, "save-replay", "-5"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'-5'")},
    {"seconds_above_int32",
     {"-ipc", NOWHERE, "save-replay", "2147483648"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'2147483648'")},
    {"seconds_above_int64",
     {"-ipc", NOWHERE, "save-replay", "99999999999999999999"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'99999999999999999999'")},
    {"seconds_fraction",
     {"-ipc", NOWHERE, "save-replay", "1.5"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'1.5'")},
    {"seconds_with_unit",
     {"-ipc", NOWHERE, "save-replay", "30s"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'30s'")},
    {"seconds_empty",
     {"-ipc", NOWHERE, "save-replay", ""},
     1,
     "",
     error_line(SECONDS_MESSAGE + "''")},
    {"seconds_sign_alone",
     {"-ipc", NOWHERE, "save-replay", "+"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'+'")},
    {"seconds_trailing_space",
     {"-ipc", NOWHERE, "save-replay", "30 "},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'30 '")},
    {"seconds_twice",
     {"-ipc", NOWHERE, "save-replay", "30", "31"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'31'")},
    {"seconds_then_word",
     {"-ipc", NOWHERE, "save-replay", "30", "abc"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'abc'")},
    {"word_then_seconds",
     {"-ipc", NOWHERE, "save-replay", "abc", "30"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'abc'")},
    {"restart_replay_without_value",
     {"-ipc", NOWHERE, "save-replay", "restart-replay"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'restart-replay'")},
    {"restart_replay_empty_value",
     {"-ipc", NOWHERE, "save-replay", "restart-replay="},
     1,
     "",
     error_line("expected restart-replay to be either true or "
                "false, got: ''")},
    {"restart_replay_yes",
     {"-ipc", NOWHERE, "save-replay", "restart-replay=yes", "0"},
     1,
     "",
     error_line("expected restart-replay to be either true or "
                "false, got: 'yes'")},
    {"restart_replay_trailing_space",
     {"-ipc", NOWHERE, "save-replay", "restart-replay=true "},
     1,
     "",
     error_line("expected restart-replay to be either true or "
                "false, got: 'true '")},
    // Well-formed commands with nobody listening.
    {"status_nobody_listening", {"-ipc", NOWHERE, "status"}, 1, "not running\n", ""},
    {"request_nobody_listening",
     {"-ipc", NOWHERE, "toggle-pause"},
     1,
     "",
     error_line("failed to connect to \"" + NOWHERE +
                "\". Is Quorvel running with the -ipc option?")},
    {"status_path_too_long",
     {"-ipc", std::string(108, 'p'), "status"},
     1,
     "not running\n",
     error_line("the ipc socket path is too long, it can be at "
                "most 107 characters: \"" +
                std::string(108, 'p') + "\"")},
    {"request_path_too_long",
     {"-ipc", std::string(108, 'p'), "stop"},
     1,
     "",
     error_line("the ipc socket path is too long, it can "
                "be at most 107 characters: \"" +
                std::string(108, 'p') + "\"") +
         error_line("failed to connect to \"" + std::string(108, 'p') +
                    "\". Is Quorvel running with the -ipc "
                    "option?")},
};

// Carries no state; it exists so that each table row becomes a test of its own, which can be
// selected and reported by name, as in "Table/CommandLine.ExitStatusAndStreams/help".
class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// Starts no peer, so a row may only hold a command line that fails or finishes without one. The
// rows with 108 characters sit one past the limit: a Unix socket address on Linux has 108 bytes
// for the path, and the terminating null takes one, which leaves 107.
TEST_P(CommandLine, ExitStatusAndStreams) {
    const CommandLineCase& c = GetParam();
    RunResult result = run_cli(c.args);
    // The three checks don't stop at the first failure, so a broken row shows its status and both
    // streams together. Comparing the streams whole also catches output that should not be there.
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(COMMAND_LINE_CASES),
                         [](const testing::TestParamInfo<CommandLineCase>& row) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique within the table, which is why the rows
                             // say "seconds_zero" and not "seconds zero".
                             return std::string(row.param.name);
                         });

// One command line that reaches the socket, with the request expected from it. The socket's path
// is missing from the row because it is known only once the test has made its directory.
struct RequestCase {
    const char* name;               // the test's name
    std::vector<std::string> args;  // after "-ipc <path>"
    // Written without the newline that ends a request on the wire; the test appends it before
    // comparing.
    std::string request;
};

// Every command and every save-replay form, with the exact line that reaches the socket.
const RequestCase REQUEST_CASES[] = {
    {"toggle_pause", {"toggle-pause"}, R"({"id":1,"name":"toggle-pause"})"},
    {"toggle_replay_recording",
     {"toggle-replay-recording"},
     R"({"id":1,"name":"toggle-replay-recording"})"},
    {"start_replay_recording",
     {"start-replay-recording"},
     R"({"id":1,"name":"start-replay-recording"})"},
    {"stop", {"stop"}, R"({"id":1,"name":"stop"})"},
    {"stop_replay_recording",
     {"stop-replay-recording"},
     R"({"id":1,"name":"stop-replay-recording"})"},
    {"set_paused_true", {"set-paused", "true"}, R"({"id":1,"name":"set-paused","data":true})"},
    {"set_paused_false", {"set-paused", "false"}, R"({"id":1,"name":"set-paused","data":false})"},
    {"save_replay", {"save-replay"}, R"({"id":1,"name":"save-replay"})"},
    {"save_replay_seconds",
     {"save-replay", "30"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {"save_replay_plus_sign",
     {"save-replay", "+30"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {"save_replay_leading_zero",
     {"save-replay", "030"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {"save_replay_leading_blanks",
     {"save-replay", " \t30"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {"save_replay_largest",
     {"save-replay", "2147483647"},
     R"({"id":1,"name":"save-replay","data":{"seconds":2147483647}})"},
    {"save_replay_restart_then_seconds",
     {"save-replay", "restart-replay=true", "30"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30,"restart-replay":true}})"},
    {"save_replay_seconds_then_restart",
     {"save-replay", "30", "restart-replay=true"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30,"restart-replay":true}})"},
    {"save_replay_largest_no_restart",
     {"save-replay", "2147483647", "restart-replay=false"},
     R"({"id":1,"name":"save-replay","data":{"seconds":2147483647,"restart-replay":false}})"},
    {"save_replay_last_restart_wins",
     {"save-replay", "restart-replay=true", "restart-replay=false"},
     R"({"id":1,"name":"save-replay","data":{"restart-replay":false}})"},

    // Seconds beginning with each digit, of each length up to nine digits.
    {"save_replay_1",
     {"save-replay", "1"},
     R"({"id":1,"name":"save-replay","data":{"seconds":1}})"},
    {"save_replay_23",
     {"save-replay", "23"},
     R"({"id":1,"name":"save-replay","data":{"seconds":23}})"},
    {"save_replay_345",
     {"save-replay", "345"},
     R"({"id":1,"name":"save-replay","data":{"seconds":345}})"},
    {"save_replay_4567",
     {"save-replay", "4567"},
     R"({"id":1,"name":"save-replay","data":{"seconds":4567}})"},
    {"save_replay_56789",
     {"save-replay", "56789"},
     R"({"id":1,"name":"save-replay","data":{"seconds":56789}})"},
    {"save_replay_678901",
     {"save-replay", "678901"},
     R"({"id":1,"name":"save-replay","data":{"seconds":678901}})"},
    {"save_replay_7890123",
     {"save-replay", "7890123"},
     R"({"id":1,"name":"save-replay","data":{"seconds":7890123}})"},
    {"save_replay_89012345",
     {"save-replay", "89012345"},
     R"({"id":1,"name":"save-replay","data":{"seconds":89012345}})"},
    {"save_replay_901234567",
     {"save-replay", "901234567"},
     R"({"id":1,"name":"save-replay","data":{"seconds":901234567}})"},
};

// Separate from CommandLine because these rows need a listening peer and are judged by what that
// peer received.
class Request : public testing::TestWithParam<RequestCase> {};

// Checks the way from the words typed to the bytes received, including how numbers are normalized:
// "+30", "030" and " \t30" all have to arrive as 30, and the seconds come before restart-replay
// whichever was typed first.
TEST_P(Request, SendsTheExactLine) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    // The peer has to exist before the client starts, or the client would find nobody listening
    // and fail. The reply says "ok" and carries no data, so a correct client prints nothing on
    // either stream.
    ScriptedPeer peer(path, {.chunks = {"{\"id\":1,\"result\":\"ok\"}\n"}});
    std::vector<std::string> args = {"-ipc", path};
    // The row's words go after the path, where the client expects the command and its arguments.
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult result = run_cli(args);
    // An exact comparison, so a missing newline, an extra blank or a second request would all fail
    // here.
    EXPECT_EQ(peer.request(), GetParam().request + "\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Request, testing::ValuesIn(REQUEST_CASES),
                         [](const testing::TestParamInfo<RequestCase>& row) {
                             return std::string(row.param.name);
                         });

// The builder writes each shape of request line byte for byte; every buffer too small for the
// line gives 0 and is not written past its size.
TEST(RequestFormat, WritesTheExactLineOrNothing) {
    // Calls the builder directly, so the rows can hold requests the command line would refuse,
    // such as 0 seconds or numbers above 2147483647.
    struct Row {
        CliRequest request;
        // Includes the final newline but not the terminating null, so its length is the value the
        // builder should return.
        const char* line;
    };
    // The numbers sit where digit handling tends to break: 9 and 10, 999999999 and 1000000000, and
    // both ends of the 64-bit range. INT64_MIN is the hardest, because its magnitude,
    // 9223372036854775808, does not fit in a signed 64-bit integer and so cannot be had by plain
    // negation.
    const Row rows[] = {
        {{.name = "toggle-pause"}, "{\"id\":1,\"name\":\"toggle-pause\"}\n"},
        {{.name = "set-paused", .data_word = "false"},
         "{\"id\":1,\"name\":\"set-paused\",\"data\":false}\n"},
        // A data word stands for the whole data member.
        {{.name = "set-paused", .data_word = "true", .has_seconds = true, .seconds = 5},
         "{\"id\":1,\"name\":\"set-paused\",\"data\":true}\n"},
        {{.name = "save-replay", .restart_replay = "true"},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"restart-replay\":true}}\n"},
        // Without has_seconds the number is left out.
        {{.name = "save-replay", .seconds = 5}, "{\"id\":1,\"name\":\"save-replay\"}\n"},
        {{.name = "save-replay", .has_seconds = true, .seconds = 0},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":0}}\n"},
        {{.name = "save-replay", .has_seconds = true, .seconds = 9},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":9}}\n"},
        {{.name = "save-replay", .has_seconds = true, .seconds = 10},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":10}}\n"},
        {{.name = "save-replay", .has_seconds = true, .seconds = 999999999},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":999999999}}\n"},
        {{.name = "save-replay", .has_seconds = true, .seconds = 1000000000},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":1000000000}}\n"},
        {{.name = "save-replay",
          .has_seconds = true,
          .seconds = INT64_MAX,
          .restart_replay = "false"},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":9223372036854775807,"
         "\"restart-replay\":false}}\n"},
        {{.name = "save-replay", .has_seconds = true, .seconds = INT64_MIN},
         "{\"id\":1,\"name\":\"save-replay\",\"data\":{\"seconds\":-9223372036854775808}}\n"},
    };
    for (const Row& row : rows) {
        const std::string expected = row.line;
        char line[CLI_REQUEST_BUFFER_SIZE];
        // ASSERT and not EXPECT: after a failure `line` may hold no terminated text, and the
        // comparison below would read uninitialized bytes.
        ASSERT_EQ(cli_format_request(&row.request, line, sizeof(line)), expected.size())
            << expected;
        // Reads up to the first null, so this also shows that the builder terminated the line
        // right after its last byte.
        EXPECT_EQ(std::string(line), expected);
        // The upper bound is inclusive because the terminating null needs a byte too. The
        // toggle-pause line has 31 bytes, so sizes 0 to 31 must all be refused; 32 is the first
        // that could hold it.
        for (std::size_t size = 0; size <= expected.size(); ++size) {
            // One byte larger than the largest size passed in, so the guard byte at small[size]
            // always lies inside the array.
            char small[CLI_REQUEST_BUFFER_SIZE + 1];
            // A guard just past the size the builder is told about. No expected line contains '#',
            // so a byte of the line written there cannot go unnoticed.
            small[size] = '#';
            EXPECT_EQ(cli_format_request(&row.request, small, size), 0u)
                << expected << " in " << size;
            // Checked apart from the return value, since a builder could return 0 and still have
            // overrun the buffer before giving up.
            EXPECT_EQ(small[size], '#') << expected << " in " << size;
        }
    }
}

// Gives each test a fresh directory and a socket path in it, so sockets left by one test cannot
// disturb another. The tests start their own peers, as each needs a different script.
class Live : public testing::Test {
protected:
    TempDir dir;
    // Depends on `dir` being declared first: members are initialized in the order of declaration,
    // and this one calls dir.file.
    std::string path = dir.file("qvl.sock");
};

// status only proves that something accepts connections: it sends nothing and closes.
TEST_F(Live, StatusConnectsAndClosesWithoutData) {
    // An empty script sends no reply. If status waited for one, it would not end with "running"
    // and status 0 here.
    ScriptedPeer peer(path, {});
    RunResult result = run_cli({"-ipc", path, "status"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "running\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(peer.request(), "");
}

// Covers both ways a reply's data can go: with the result "ok" it is printed on standard output
// and the status is 0; with another result it becomes the error message and the status is 1.
TEST_F(Live, PrintsTheSavedPathAndFailureMessages) {
    {
        // The inner block ends this peer's life before the next one is set up on the same path.
        ScriptedPeer peer(path,
                          {.chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"/v/r.mp4\"}\n"}});
        RunResult result = run_cli({"-ipc", path, "save-replay", "30"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "/v/r.mp4\n");
        EXPECT_EQ(result.err, "");
    }
    // Closing a Unix socket leaves its file behind, and bind fails with EADDRINUSE while the path
    // exists. The file has to go before the second peer can listen there.
    unlink(path.c_str());
    {
        ScriptedPeer peer(path,
                          {.chunks = {"{\"id\":1,\"result\":\"x\",\"data\":\"Replay is off\"}\n"}});
        RunResult result = run_cli({"-ipc", path, "save-replay"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, error_line("Replay is off"));
    }
}

// Quick commands give up once one receive has waited 10 s; commands that save wait on. Both
// run at once so the suite pays for the wait only once.
TEST_F(Live, QuickCommandsTimeOutWhileSavesWaitLonger) {
    // Both clients run at the same time against different scripts, so each needs a socket of its
    // own.
    std::string save_path = dir.file("save.sock");
    // The connection has to stay open without a reply. If the peer closed it, the client would
    // report the closed connection at once and the timeout would never be reached.
    ScriptedPeer silent(path, {.hold_open = true});
    // The reply comes after 11 s, one second past the quick commands' limit. A save that had the
    // same 10 s limit would give up before it and fail the checks below.
    ScriptedPeer slow(
        save_path,
        {.delay = 11s, .chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"/v/s.mp4\"}\n"}});
    // launch::async is needed: the default policy may put the call off until get(), and the two
    // runs would then take about 21 s one after the other instead of about 11 s together.
    auto quick = std::async(std::launch::async, [&] {
        return run_cli({"-ipc", path, "toggle-pause"});
    });
    RunResult saved = run_cli({"-ipc", save_path, "save-replay"});
    // Waits for the other thread, so both results are complete before the first check and the
    // strings captured by reference are no longer in use.
    RunResult timed_out = quick.get();
    EXPECT_EQ(timed_out.exit_status, 1);
    EXPECT_EQ(timed_out.err, error_line("timed out after 10 seconds waiting for a reply"));
    EXPECT_EQ(saved.exit_status, 0);
    EXPECT_EQ(saved.out, "/v/s.mp4\n");
}

}  // namespace
