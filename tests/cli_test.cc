// End-to-end tests of the qvl-cli binary: command lines, request lines, streams and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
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

const std::string CLI = test::program_under_test(QVL_CLI_PATH);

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
    "    Save the replay. The number of seconds has to be larger than 0. The whole replay buffer "
    "is",
    "    saved when no number of seconds is given. Waits until the replay has been saved and "
    "prints",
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

std::string usage_text() {
    std::string text;
    for (const char* line : USAGE_LINES) {
        text += std::string(line) + "\n";
    }
    return text;
}

const std::string USAGE = usage_text();
const std::string NOWHERE = "/nonexistent/qvl.sock";

std::string error_line(const std::string& message) {
    return "qvl error: " + message + "\n";
}

struct CommandLineCase {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;
};

// A readable test-case name made from the words of a command line: letters and digits stay,
// '-' becomes '_', and the other characters the tables use are spelled out, so that rows that
// differ only in such a character get different names. The table's socket path is left out.
std::string case_name(const std::vector<std::string>& words) {
    std::string name;
    for (const std::string& word : words) {
        if (word == NOWHERE) {
            continue;
        }
        if (!name.empty()) {
            name += '_';
        }
        if (word.empty()) {
            name += "empty";
        } else if (word.size() > 32) {
            name += "long" + std::to_string(word.size());
        }
        for (char c : word.size() > 32 ? std::string() : word) {
            switch (c) {
                case ' ':
                    name += "_space";
                    break;
                case '\t':
                    name += "_tab";
                    break;
                case '+':
                    name += "plus";
                    break;
                case '.':
                    name += "dot";
                    break;
                case '=':
                    name += "_is_";
                    break;
                case '-':
                    name += '_';
                    break;
                default:
                    name += isalnum(static_cast<unsigned char>(c)) ? c : 'x';
            }
        }
    }
    return name.empty() ? "no_words" : name;
}

const std::string SECONDS_MESSAGE =
    "expected the argument to be the number of seconds to save (an integer larger than 0) or "
    "restart-replay=true|false, got: ";

// Command lines that are settled before any connection is made.
const CommandLineCase COMMAND_LINE_CASES[] = {
    {{}, 1, USAGE, ""},
    {{"-h"}, 0, USAGE, ""},
    {{"--help"}, 0, USAGE, ""},
    {{"-help"}, 1, USAGE, ""},
    {{"-ipc", NOWHERE}, 1, USAGE, ""},
    {{"-IPC", NOWHERE, "status"}, 1, USAGE, ""},
    {{"x", NOWHERE, "status", "a", "b", "c", "d"}, 1, USAGE, ""},
    {{"-ipc", NOWHERE, "save-replay", "1", "2", "3"}, 1, USAGE, error_line("too many arguments")},
    {{"-ipc", NOWHERE, "status", "x"},
     1,
     USAGE,
     error_line("the 'status' command doesn't take an argument")},
    {{"-ipc", NOWHERE, "status", "x", "y"},
     1,
     USAGE,
     error_line("the 'status' command doesn't take more than one argument")},
    {{"-ipc", NOWHERE, "foo"}, 1, USAGE, error_line("invalid command 'foo'")},
    {{"-ipc", NOWHERE, "foo", "x"},
     1,
     USAGE,
     error_line("the 'foo' command doesn't take an argument")},
    {{"-ipc", NOWHERE, "STOP"}, 1, USAGE, error_line("invalid command 'STOP'")},
    {{"-ipc", NOWHERE, "stop", "now"},
     1,
     USAGE,
     error_line("the 'stop' command doesn't take an argument")},
    {{"-ipc", NOWHERE, "set-paused"},
     1,
     USAGE,
     error_line("the 'set-paused' command expects either true or false as the argument")},
    {{"-ipc", NOWHERE, "set-paused", "TRUE"},
     1,
     USAGE,
     error_line("the 'set-paused' command expects either true or false as the argument")},
    {{"-ipc", NOWHERE, "set-paused", "true", "x"},
     1,
     USAGE,
     error_line("the 'set-paused' command doesn't take more than one argument")},
    // save-replay reports its argument errors without the usage text; the first bad word decides.
    {{"-ipc", NOWHERE, "save-replay", "0"}, 1, "", error_line(SECONDS_MESSAGE + "'0'")},
    {{"-ipc", NOWHERE, "save-replay", "-5"}, 1, "", error_line(SECONDS_MESSAGE + "'-5'")},
    {{"-ipc", NOWHERE, "save-replay", "2147483648"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'2147483648'")},
    {{"-ipc", NOWHERE, "save-replay", "99999999999999999999"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'99999999999999999999'")},
    {{"-ipc", NOWHERE, "save-replay", "1.5"}, 1, "", error_line(SECONDS_MESSAGE + "'1.5'")},
    {{"-ipc", NOWHERE, "save-replay", "30s"}, 1, "", error_line(SECONDS_MESSAGE + "'30s'")},
    {{"-ipc", NOWHERE, "save-replay", ""}, 1, "", error_line(SECONDS_MESSAGE + "''")},
    {{"-ipc", NOWHERE, "save-replay", "+"}, 1, "", error_line(SECONDS_MESSAGE + "'+'")},
    {{"-ipc", NOWHERE, "save-replay", "30 "}, 1, "", error_line(SECONDS_MESSAGE + "'30 '")},
    {{"-ipc", NOWHERE, "save-replay", "30", "31"}, 1, "", error_line(SECONDS_MESSAGE + "'31'")},
    {{"-ipc", NOWHERE, "save-replay", "30", "abc"}, 1, "", error_line(SECONDS_MESSAGE + "'abc'")},
    {{"-ipc", NOWHERE, "save-replay", "abc", "30"}, 1, "", error_line(SECONDS_MESSAGE + "'abc'")},
    {{"-ipc", NOWHERE, "save-replay", "restart-replay"},
     1,
     "",
     error_line(SECONDS_MESSAGE + "'restart-replay'")},
    {{"-ipc", NOWHERE, "save-replay", "restart-replay="},
     1,
     "",
     error_line("expected restart-replay to be either true or false, got: ''")},
    {{"-ipc", NOWHERE, "save-replay", "restart-replay=yes", "0"},
     1,
     "",
     error_line("expected restart-replay to be either true or false, got: 'yes'")},
    {{"-ipc", NOWHERE, "save-replay", "restart-replay=true "},
     1,
     "",
     error_line("expected restart-replay to be either true or false, got: 'true '")},
    // Well-formed commands with nobody listening.
    {{"-ipc", NOWHERE, "status"}, 1, "not running\n", ""},
    {{"-ipc", NOWHERE, "toggle-pause"},
     1,
     "",
     error_line("failed to connect to \"" + NOWHERE +
                "\". Is Quorvel running with the -ipc option?")},
    {{"-ipc", std::string(108, 'p'), "status"},
     1,
     "not running\n",
     error_line("the ipc socket path is too long, it can be at most 107 characters: \"" +
                std::string(108, 'p') + "\"")},
    {{"-ipc", std::string(108, 'p'), "stop"},
     1,
     "",
     error_line("the ipc socket path is too long, it can be at most 107 characters: \"" +
                std::string(108, 'p') + "\"") +
         error_line("failed to connect to \"" + std::string(108, 'p') +
                    "\". Is Quorvel running with the -ipc option?")},
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ExitStatusAndStreams) {
    const CommandLineCase& c = GetParam();
    RunResult result = run_cli(c.args);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(COMMAND_LINE_CASES),
                         [](const testing::TestParamInfo<CommandLineCase>& row) {
                             return case_name(row.param.args);
                         });

struct RequestCase {
    std::vector<std::string> args;  // after "-ipc <path>"
    std::string request;
};

// Every command and every save-replay form, with the exact line that reaches the socket.
const RequestCase REQUEST_CASES[] = {
    {{"toggle-pause"}, R"({"id":1,"name":"toggle-pause"})"},
    {{"toggle-replay-recording"}, R"({"id":1,"name":"toggle-replay-recording"})"},
    {{"start-replay-recording"}, R"({"id":1,"name":"start-replay-recording"})"},
    {{"stop"}, R"({"id":1,"name":"stop"})"},
    {{"stop-replay-recording"}, R"({"id":1,"name":"stop-replay-recording"})"},
    {{"set-paused", "true"}, R"({"id":1,"name":"set-paused","data":true})"},
    {{"set-paused", "false"}, R"({"id":1,"name":"set-paused","data":false})"},
    {{"save-replay"}, R"({"id":1,"name":"save-replay"})"},
    {{"save-replay", "30"}, R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {{"save-replay", "+30"}, R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {{"save-replay", "030"}, R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {{"save-replay", " \t30"}, R"({"id":1,"name":"save-replay","data":{"seconds":30}})"},
    {{"save-replay", "2147483647"},
     R"({"id":1,"name":"save-replay","data":{"seconds":2147483647}})"},
    {{"save-replay", "restart-replay=true", "30"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30,"restart-replay":true}})"},
    {{"save-replay", "30", "restart-replay=true"},
     R"({"id":1,"name":"save-replay","data":{"seconds":30,"restart-replay":true}})"},
    {{"save-replay", "2147483647", "restart-replay=false"},
     R"({"id":1,"name":"save-replay","data":{"seconds":2147483647,"restart-replay":false}})"},
    {{"save-replay", "restart-replay=true", "restart-replay=false"},
     R"({"id":1,"name":"save-replay","data":{"restart-replay":false}})"},
};

class Request : public testing::TestWithParam<RequestCase> {};

TEST_P(Request, SendsTheExactLine) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    ScriptedPeer peer(path, {.chunks = {"{\"id\":1,\"result\":\"ok\"}\n"}});
    std::vector<std::string> args = {"-ipc", path};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult result = run_cli(args);
    EXPECT_EQ(peer.request(), GetParam().request + "\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Request, testing::ValuesIn(REQUEST_CASES),
                         [](const testing::TestParamInfo<RequestCase>& row) {
                             return case_name(row.param.args);
                         });

// The request builder must write what the printf formats it replaced wrote. The line for each
// argument shape, by the old formats, next to the builder's; and every buffer too small for the
// line gives 0 and stays within its size.
void expect_formats_like(const CliRequest& request, const std::string& expected) {
    char line[REQUEST_BUFFER_SIZE];
    ASSERT_EQ(cli_format_request(&request, line, sizeof(line)), expected.size()) << expected;
    EXPECT_EQ(std::string(line), expected);
    for (std::size_t size = 0; size <= expected.size(); ++size) {
        char small[REQUEST_BUFFER_SIZE + 1];
        small[size] = '#';
        EXPECT_EQ(cli_format_request(&request, small, size), 0u) << expected << " in " << size;
        EXPECT_EQ(small[size], '#') << expected << " in " << size;
    }
}

std::string printf_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_line(const char* format, ...) {
    char line[REQUEST_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    return line;
}

TEST(RequestFormat, WritesWhatThePrintfFormatsWrote) {
    for (const char* name : {"toggle-pause", "toggle-replay-recording", "start-replay-recording",
                             "stop", "stop-replay-recording", "save-replay"}) {
        expect_formats_like({name, nullptr, false, 0, nullptr},
                            printf_line("{\"id\":%d,\"name\":\"%s\"}\n", REQUEST_ID, name));
    }
    const char* const words[] = {"true", "false"};
    for (const char* word : words) {
        expect_formats_like(
            {"set-paused", word, false, 0, nullptr},
            printf_line("{\"id\":%d,\"name\":\"set-paused\",\"data\":%s}\n", REQUEST_ID, word));
        expect_formats_like(
            {"save-replay", nullptr, false, 0, word},
            printf_line("{\"id\":%d,\"name\":\"save-replay\",\"data\":{\"restart-replay\":%s}}\n",
                        REQUEST_ID, word));
    }
    // Every count of digits the accepted range has, and each power of ten's neighbours.
    std::vector<std::int64_t> seconds = {INT32_MAX};
    for (std::int64_t power = 1; power <= 1000000000; power *= 10) {
        seconds.insert(seconds.end(), {power, power + 1, power * 2 - 1, power * 10 - 1});
    }
    for (std::int64_t value : seconds) {
        expect_formats_like(
            {"save-replay", nullptr, true, value, nullptr},
            printf_line("{\"id\":%d,\"name\":\"save-replay\",\"data\":{\"seconds\":%" PRId64 "}}\n",
                        REQUEST_ID, value));
        for (const char* word : words) {
            expect_formats_like({"save-replay", nullptr, true, value, word},
                                printf_line("{\"id\":%d,\"name\":\"save-replay\",\"data\":{"
                                            "\"seconds\":%" PRId64 ",\"restart-replay\":%s}}\n",
                                            REQUEST_ID, value, word));
        }
    }
}

class Live : public testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("qvl.sock");
};

// status only proves that something accepts connections: it sends nothing and closes.
TEST_F(Live, StatusConnectsAndClosesWithoutData) {
    ScriptedPeer peer(path, {});
    RunResult result = run_cli({"-ipc", path, "status"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "running\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(peer.request(), "");
}

TEST_F(Live, PrintsTheSavedPathAndFailureMessages) {
    {
        ScriptedPeer peer(path,
                          {.chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"/v/r.mp4\"}\n"}});
        RunResult result = run_cli({"-ipc", path, "save-replay", "30"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "/v/r.mp4\n");
        EXPECT_EQ(result.err, "");
    }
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
    std::string save_path = dir.file("save.sock");
    ScriptedPeer silent(path, {.hold_open = true});
    ScriptedPeer slow(
        save_path,
        {.delay = 11s, .chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"/v/s.mp4\"}\n"}});
    auto quick = std::async(std::launch::async, [&] {
        return run_cli({"-ipc", path, "toggle-pause"});
    });
    RunResult saved = run_cli({"-ipc", save_path, "save-replay"});
    RunResult timed_out = quick.get();
    EXPECT_EQ(timed_out.exit_status, 1);
    EXPECT_EQ(timed_out.err, error_line("timed out after 10 seconds waiting for a reply"));
    EXPECT_EQ(saved.exit_status, 0);
    EXPECT_EQ(saved.out, "/v/s.mp4\n");
}

}  // namespace
