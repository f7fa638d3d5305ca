// Tests for the control socket client: the reply judge as a function of bytes, and the
// exchange over real Unix sockets with a scripted peer.
#include "ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::PeerScript;
using test::ScriptedPeer;
using test::StdoutCapture;
using test::TempDir;

// Everything a caller of the client can observe from one reply. The table tests and the socket
// exchanges both fill it, so a change that moves text from stdout to the log, or the other way,
// shows up as two mismatches.
struct Outcome {
    int exit_status;
    std::string out;
    std::string log;
};

// Runs the judge and the report on the same bytes, without a socket. Both captures are made before
// the first call, so text from either step is caught, and the captured texts are copied into the
// result before the captures go out of scope.
Outcome judge_and_report(const std::string& reply) {
    LogCapture log;
    StdoutCapture out;
    IpcReply verdict = ipc_judge_reply(reply);
    int exit_status = ipc_report_reply(&verdict, reply);
    return {.exit_status = exit_status, .out = out.text(), .log = log.text()};
}

// The `out` and `log` members hold the complete expected text, with the final newline that
// printing and logging add; an empty string means nothing at all may appear. The members are
// std::string because some rows contain NUL bytes, which a C string would cut off.
struct ReplyCase {
    const char* name;
    std::string reply;
    int exit_status;
    std::string out;
    std::string log;
};

// Each row is one reply line (without its newline) and what the user sees for it.
const ReplyCase REPLY_CASES[] = {
    {"ok without data prints nothing", R"({"id":1,"result":"ok"})", 0, "", ""},
    {"ok with a path prints it", R"({"id":1,"result":"ok","data":"/tmp/replay.mp4"})", 0,
     "/tmp/replay.mp4\n", ""},
    {"ok with a number as data prints nothing", R"({"id":1,"result":"ok","data":5})", 0, "", ""},
    {"ok with an empty data string prints an empty line", R"({"id":1,"result":"ok","data":""})", 0,
     "\n", ""},
    {"members in any order", R"({"data":"x","result":"ok","id":1})", 0, "x\n", ""},
    {"colons and commas may be missing", R"({"id" 1 "result" "ok" "data" "x"})", 0, "x\n", ""},
    {"text after the object is ignored", R"({"id":1,"result":"ok"} trailing [)", 0, "", ""},
    {"id with leading zeros counts as 1", R"({"id":01,"result":"ok"})", 0, "", ""},
    {"nested members are not looked at",
     R"({"data":{"id":2,"result":"no","data":"x"},"id":1,"result":"ok"})", 0, "", ""},
    {"id 2 belongs to another request", R"({"id":2,"result":"ok"})", 1, "",
     "received a reply to another request: {\"id\":2,\"result\":\"ok\"}\n"},
    {"id as a string belongs to another request", R"({"id":"1","result":"ok"})", 1, "",
     "received a reply to another request: {\"id\":\"1\",\"result\":\"ok\"}\n"},
    {"id 1.0 belongs to another request", R"({"id":1.0,"result":"ok"})", 1, "",
     "received a reply to another request: {\"id\":1.0,\"result\":\"ok\"}\n"},
    {"a missing id belongs to another request", R"({"result":"ok"})", 1, "",
     "received a reply to another request: {\"result\":\"ok\"}\n"},
    {"an id of 32 bytes is refused even when it is 1",
     R"({"id":00000000000000000000000000000001,"result":"ok"})", 1, "",
     "received a reply to another request: "
     "{\"id\":00000000000000000000000000000001,\"result\":\"ok\"}\n"},
    {"the last id decides: 1 then a string", R"({"id":1,"id":"1","result":"ok"})", 1, "",
     "received a reply to another request: {\"id\":1,\"id\":\"1\",\"result\":\"ok\"}\n"},
    {"the last id decides: a string then 1", R"({"id":"1","id":1,"result":"ok"})", 0, "", ""},
    {"result as a literal is missing", R"({"id":1,"result":true})", 1, "",
     "the reply is missing the 'result' field: {\"id\":1,\"result\":true}\n"},
    {"result absent is missing", R"({"id":1})", 1, "",
     "the reply is missing the 'result' field: {\"id\":1}\n"},
    {"a failure's data is the error line",
     R"({"id":1,"result":"error","data":"Replay is not running"})", 1, "",
     "Replay is not running\n"},
    {"a failure's data is logged with its escapes as written",
     R"({"id":1,"result":"error","data":"line\nnext \u00e9"})", 1, "", "line\\nnext \\u00e9\n"},
    {"a failure with an empty data string logs an empty line", R"({"id":1,"result":"x","data":""})",
     1, "", "\n"},
    {"a failure with array data quotes the reply", R"({"id":1,"result":"x","data":[1]})", 1, "",
     "the request failed: {\"id\":1,\"result\":\"x\",\"data\":[1]}\n"},
    {"a failure without data quotes the reply", R"({"id":1,"result":"x"})", 1, "",
     "the request failed: {\"id\":1,\"result\":\"x\"}\n"},
    {"an escaped ok is not ok", R"({"id":1,"result":"o\u006b"})", 1, "",
     "the request failed: {\"id\":1,\"result\":\"o\\u006b\"}\n"},
    {"the last result decides: ok then another",
     R"({"id":1,"result":"ok","result":"no","data":"d"})", 1, "", "d\n"},
    {"the last result decides: another then ok",
     R"({"id":1,"result":"no","result":"ok","data":"d"})", 0, "d\n", ""},
    {"the last data decides: string then number", R"({"id":1,"result":"ok","data":"d","data":2})",
     0, "", ""},
    {"the last data decides: number then string", R"({"id":1,"result":"ok","data":2,"data":"d"})",
     0, "d\n", ""},
    {"a carriage return before the newline is kept in quotes", "{\"id\":1,\"result\":\"x\"}\r", 1,
     "", "the request failed: {\"id\":1,\"result\":\"x\"}\r\n"},
    {"cut after a member", R"({"id":1,"result":"ok")", 1, "",
     "failed to parse the reply: unexpected eof\n"},
    {"cut after a key", R"({"id":1,"result")", 1, "",
     "failed to parse the reply: unexpected eof\n"},
    {"cut inside a string", R"({"id":1,"result":"o)", 1, "",
     "failed to parse the reply: unclosed string\n"},
    {"cut inside a literal", R"({"id":1,"x":tr)", 1, "",
     "failed to parse the reply: unknown token\n"},
    {"a key without a value", R"({"id":1,"result"})", 1, "",
     "failed to parse the reply: unexpected object end\n"},
    {"a quote inside the data ends the string", R"({"id":1,"result":"ok","data":"a"b"})", 1, "",
     "failed to parse the reply: unknown token\n"},
    {"data cut before its closing quote", R"({"id":1,"result":"ok","data":"})", 1, "",
     "failed to parse the reply: unclosed string\n"},
    // The backslash escapes the quote that looks like the end of the data, so the string
    // never closes; the bytes of the usual success reply must not fool the judge.
    {"a backslash before the data's last quote", R"({"id":1,"result":"ok","data":"a\"})", 1, "",
     "failed to parse the reply: unclosed string\n"},
    {"an array is not an object", "[1]", 1, "",
     "expected the reply to be a json object, got: [1]\n"},
    {"an empty line is not an object", "", 1, "",
     "expected the reply to be a json object, got: \n"},
    // The data a success prints is decoded as standard JSON.
    {"simple escapes decode", R"({"id":1,"result":"ok","data":"a\tb\"c\\d\/e\bf\fg\rh\ni"})", 0,
     "a\tb\"c\\d/e\bf\fg\rh\ni\n", ""},
    {"a serializer's escaped non-ASCII decodes to UTF-8",
     R"({"id":1,"result":"ok","data":"/home/\u00fc/clip \u20ac \ud83d\ude00.mp4"})", 0,
     "/home/\xc3\xbc/clip \xe2\x82\xac \xf0\x9f\x98\x80.mp4\n", ""},
    {"a lone surrogate and a short \\u stay as written",
     R"({"id":1,"result":"ok","data":"\ud83d.\uDE00.\u12"})", 0, "\\ud83d.\\uDE00.\\u12\n", ""},
    {"\\u0000 gives a NUL byte", R"({"id":1,"result":"ok","data":"a\u0000b"})", 0,
     std::string("a\0b\n", 4), ""},
    {"high and NUL bytes pass unchanged",
     std::string("{\"id\":1,\"result\":\"ok\",\"data\":\"\xff\0\x80\"}", 35), 0,
     std::string("\xff\0\x80\n", 4), ""},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const ReplyCase& row, std::ostream* os) {
    *os << row.name;
}

// The fixture carries no state; it ties the table's row type to the TEST_P below, so each row runs
// and fails as a test of its own.
class ReplyJudge : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyJudge, ExitStatusOutputAndLog) {
    const ReplyCase& c = GetParam();
    Outcome outcome = judge_and_report(c.reply);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.log, c.log);
}

// The row names contain spaces and punctuation, which GoogleTest does not accept in test names, so
// they go through name_for_test. The resulting names must also be unique, so two rows should not
// differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, ReplyJudge, testing::ValuesIn(REPLY_CASES),
                         [](const testing::TestParamInfo<ReplyCase>& row) {
                             return test::name_for_test(row.param.name);
                         });

// The usual success replies are recognised by their bytes, everything else is read token by
// token. A blank after the opening brace sends a line down the second way without changing its
// meaning, so both ways must give the same outcome for every row that is an object.
std::vector<ReplyCase> object_rows() {
    std::vector<ReplyCase> rows;
    for (const ReplyCase& row : REPLY_CASES) {
        // Leaves out the array row and the empty line. The test below takes the reply from its
        // second byte on, and substr(1) throws for an empty string.
        if (row.reply.starts_with('{')) {
            rows.push_back(row);
        }
    }
    return rows;
}

// A second fixture over the same row type, so that the filtered rows get their own suite and a
// failure tells which of the two ways of reading went wrong.
class ReplyJudgeByReader : public testing::TestWithParam<ReplyCase> {};

// Exit status and output must match the table exactly, but a log that quotes the reply has to
// quote the changed one. For a reply {"id":1,"result":"x"} the expected log is cut at the quoted
// reply: "the request failed: " stays, { "id":1,"result":"x"} is put in, and the newline after it
// stays. Logs that don't contain the reply are compared as they stand.
TEST_P(ReplyJudgeByReader, SameOutcomeWhenReadTokenByToken) {
    const ReplyCase& c = GetParam();
    std::string spaced = "{ " + c.reply.substr(1);
    Outcome outcome = judge_and_report(spaced);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.out, c.out);
    // Messages that quote the reply quote the spaced one.
    EXPECT_EQ(outcome.log, c.log.find(c.reply) == std::string::npos
                               ? c.log
                               : c.log.substr(0, c.log.find(c.reply)) + spaced +
                                     c.log.substr(c.log.find(c.reply) + c.reply.size()));
}

// ValuesIn copies the elements, so the temporary vector that object_rows returns need not outlive
// this statement.
INSTANTIATE_TEST_SUITE_P(Table, ReplyJudgeByReader, testing::ValuesIn(object_rows()),
                         [](const testing::TestParamInfo<ReplyCase>& row) {
                             return test::name_for_test(row.param.name);
                         });

// A failure's data is logged as one message, which keeps the first 4095 bytes and then gets its
// newline. Of the 5000 bytes here the last 905 are dropped, and the exit status is still that of
// an ordinary failure.
TEST(ReplyJudge, LongFailureTextIsCutToOneLogMessage) {
    std::string text(5000, 'e');
    Outcome outcome = judge_and_report(R"({"id":1,"result":"no","data":")" + text + "\"}");
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.log, text.substr(0, 4095) + "\n");
}

// --- The exchange over a real socket -------------------------------------------------------

constexpr const char* REQUEST = "{\"id\":1,\"name\":\"toggle-pause\"}\n";

// Fixture for tests that run the whole client call against a scripted peer. Each test gets its own
// temporary directory, so a socket file left by one test can't get in the way of another.
class Exchange : public testing::Test {
protected:
    // Must stay declared before `path`: members are initialised in declaration order, and the
    // initialiser of `path` calls into `dir`.
    TempDir dir;
    std::string path = dir.file("qvl.sock");

    // Plays one script against ipc_send_request; the descriptor count must come back.
    Outcome exchange(PeerScript script, int reply_timeout = IPC_TIMEOUT_SECONDS) {
        ScriptedPeer peer(path, std::move(script));
        // Counted once the peer exists, so what the peer already holds open is part of the
        // baseline and a difference at the end points to the client call.
        int descriptors = test::open_descriptor_count();
        Outcome outcome;
        {
            // The captures live only in this block. They end before the checks below, so a failing
            // check prints to the real stdout, and nothing a capture may hold open can disturb the
            // second descriptor count.
            LogCapture log;
            StdoutCapture out;
            outcome.exit_status = ipc_send_request(path.c_str(), REQUEST, reply_timeout);
            outcome.out = out.text();
            outcome.log = log.text();
        }
        EXPECT_EQ(peer.request(), REQUEST);  // also waits for the peer to close its end
        // Has to come after the call to request(): before the peer has closed its end, the count
        // could still include that connection.
        EXPECT_EQ(test::open_descriptor_count(), descriptors) << "a descriptor was left open";
        return outcome;
    }
};

TEST_F(Exchange, SendsTheLineAndPrintsTheReply) {
    Outcome outcome = exchange({.chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"/v.mp4\"}\n"}});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "/v.mp4\n");
    EXPECT_EQ(outcome.log, "");
}

// Whatever way the reply line is cut into pieces, and whatever follows its newline, the
// client puts the line back together and ignores the rest.
TEST_F(Exchange, ReassemblesAReplySplitAtEveryPosition) {
    const std::string line = "{\"id\":1,\"result\":\"ok\",\"data\":\"x\"}\nafter";
    // Stops one short of the size, so neither piece is empty. The line has its newline at index 33
    // and 39 bytes in all: split 33 ends the first piece just before the newline, split 34 ends it
    // with the newline, and 35 to 38 cut through the text that is to be ignored.
    for (size_t split = 1; split < line.size(); ++split) {
        Outcome outcome =
            exchange({.chunks = {line.substr(0, split), line.substr(split)}, .gap = 2ms});
        EXPECT_EQ(outcome.exit_status, 0) << "split at " << split;
        EXPECT_EQ(outcome.out, "x\n") << "split at " << split;
        // A Unix socket's file stays after its descriptor is closed, and bind refuses a path that
        // exists, so the next round needs the name free again.
        unlink(path.c_str());
    }
}

TEST_F(Exchange, ReassemblesAReplyTrickledByteByByte) {
    const std::string line = "{\"id\":1,\"result\":\"ok\",\"data\":\"slow\"}\n";
    PeerScript script{.gap = 1ms};
    for (char c : line) {
        // Builds a string of one character, so every byte, the newline included, becomes a chunk
        // of its own.
        script.chunks.emplace_back(1, c);
    }
    Outcome outcome = exchange(script);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "slow\n");
}

constexpr std::string_view DATA_HEAD = "{\"id\":1,\"result\":\"ok\",\"data\":\"";
constexpr std::string_view DATA_TAIL = "\"}";
// The bytes of a reply that are not padding: 30 for the head, up to and including the opening
// quote of the data, and 2 for the tail, so 32.
constexpr size_t DATA_OVERHEAD = DATA_HEAD.size() + DATA_TAIL.size();

// A successful reply of `length` bytes before its newline, padded inside the data string.
std::string reply_of_length(size_t length) {
    // `length` must be at least DATA_OVERHEAD; below that the unsigned subtraction wraps and the
    // string constructor throws. A length of 40 gives 8 padding bytes between head and tail.
    return std::string(DATA_HEAD) + std::string(length - DATA_OVERHEAD, 'p') +
           std::string(DATA_TAIL);
}

TEST_F(Exchange, AcceptsANewlineAsTheLastByteOfTheBuffer) {
    // One byte less than the buffer, so that the newline takes the last place. Together with the
    // next test this pins the limit from both sides.
    std::string reply = reply_of_length(IPC_REPLY_BUFFER_SIZE - 1);
    Outcome outcome = exchange({.chunks = {reply + "\n"}});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, std::string(reply.size() - DATA_OVERHEAD, 'p') + "\n");
    EXPECT_EQ(outcome.log, "");
}

TEST_F(Exchange, RefusesAFullBufferWithoutANewline) {
    // The reply alone fills the buffer and its newline is the first byte that no longer fits. The
    // JSON is complete by then, yet it must be refused, since without the newline the client can't
    // tell that the line has ended.
    Outcome outcome = exchange({.chunks = {reply_of_length(IPC_REPLY_BUFFER_SIZE) + "\n"}});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.log, "the reply is too large\n");
}

TEST_F(Exchange, ReportsAPeerThatClosesBeforeTheNewline) {
    // Closing without a byte and closing in the middle of a line must give the same message; the
    // partial line must not reach the judge, which would report a parse error instead.
    for (const char* sent : {"", "{\"id\":1,\"res"}) {
        Outcome outcome = exchange({.chunks = {sent}});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.log, "Quorvel closed the connection before replying\n") << sent;
        unlink(path.c_str());
    }
}

// The message names the receive timeout the caller set, not the quick commands' usual one.
TEST_F(Exchange, ReportsTheTimeoutItWaited) {
    // The peer sends nothing and keeps the connection open; if it closed, the client would report
    // a closed connection rather than a timeout. One second keeps the test short.
    Outcome outcome = exchange({.hold_open = true}, 1);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.log, "timed out after 1 seconds waiting for a reply\n");
}

// The table covers the judging itself; this checks that ipc_send_request passes a failure on as
// its own exit status and log line, with the newline of the protocol not doubled.
TEST_F(Exchange, JudgesTheReplyLine) {
    Outcome outcome =
        exchange({.chunks = {"{\"id\":1,\"result\":\"busy\",\"data\":\"saving\"}\n"}});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.log, "saving\n");
}

// No peer is started, so the helper of the fixture can't be used and the socket file never exists.
// The message comes from ipc_send_request: ipc_connect logs nothing for a failed connect, as the
// last test shows.
TEST_F(Exchange, ReportsNobodyListening) {
    LogCapture log;
    int descriptors = test::open_descriptor_count();
    EXPECT_EQ(ipc_send_request(path.c_str(), REQUEST, IPC_TIMEOUT_SECONDS), 1);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_EQ(log.text(),
              "failed to connect to \"" + path + "\". Is Quorvel running with the -ipc option?\n");
}

// --- ipc_connect ---------------------------------------------------------------------------

timeval socket_timeout(int fd, int option) {
    timeval value{};
    socklen_t size = sizeof(value);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &value, &size), 0);
    return value;
}

// The receive timeout asked for reaches the socket, whatever it is (3: neither of the two the
// commands use); 0 sets none. The send timeout is always the usual one.
TEST(Connect, SetsTimeoutsAndCloseOnExec) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    // Nothing accepts on this listener. A connect to a listening Unix socket completes once it is
    // queued, so each row can connect and inspect its own end without a peer.
    int listener = test::listen_unix(path);
    struct {
        int reply_timeout;
        long expected_receive_seconds;
    } const rows[] = {{IPC_TIMEOUT_SECONDS, IPC_TIMEOUT_SECONDS}, {0, 0}, {3, 3}};
    for (const auto& row : rows) {
        int fd = ipc_connect(path.c_str(), row.reply_timeout);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socket_timeout(fd, SO_RCVTIMEO).tv_sec, row.expected_receive_seconds);
        EXPECT_EQ(socket_timeout(fd, SO_SNDTIMEO).tv_sec, IPC_TIMEOUT_SECONDS);
        // With the flag set, the descriptor is closed in any program this process executes.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
    close(listener);
}

TEST(Connect, AcceptsAPathOfTheLongestLengthAndRefusesOneMore) {
    TempDir dir;
    std::string longest = dir.path() + "/";
    // Pads the file name so that the whole path, directory and slash included, has exactly the
    // permitted length: with a limit of 107 and a prefix of 20 characters, 87 are added. The
    // temporary directory's path has to be shorter than the limit, or the unsigned subtraction
    // wraps.
    longest += std::string(static_cast<size_t>(IPC_MAX_SOCKET_PATH_LENGTH) - longest.size(), 's');
    int listener = test::listen_unix(longest);
    {
        // Scoped so that this capture has ended before the one for the refused path begins.
        LogCapture log;
        int fd = ipc_connect(longest.c_str(), IPC_TIMEOUT_SECONDS);
        EXPECT_GE(fd, 0);
        close(fd);
        EXPECT_EQ(log.text(), "");
    }
    close(listener);

    // One character over the limit. Linux gives a socket address 108 bytes for the path, so 107
    // characters leave room for the terminator and 108 do not. Unlike a failed connect, this is
    // logged by ipc_connect itself, and it must leave no descriptor open.
    std::string too_long = longest + "x";
    LogCapture log;
    int descriptors = test::open_descriptor_count();
    EXPECT_EQ(ipc_connect(too_long.c_str(), IPC_TIMEOUT_SECONDS), -1);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_EQ(log.text(), "the ipc socket path is too long, it can be at most 107 characters: \"" +
                              too_long + "\"\n");
}

// Only the return value of -1 tells the caller about the failure. The silence matters because
// ipc_send_request words its own message, and a line logged here as well would make its expected
// log wrong.
TEST(Connect, FailsQuietlyWhereNobodyListens) {
    LogCapture log;
    EXPECT_EQ(ipc_connect("", IPC_TIMEOUT_SECONDS), -1);
    EXPECT_EQ(ipc_connect("/nonexistent/qvl.sock", IPC_TIMEOUT_SECONDS), -1);
    EXPECT_EQ(log.text(), "");
}

}  // namespace
