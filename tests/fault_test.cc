// Fault injection against the built qvl-cli: a peer that resets, closes early or trickles, a
// client stopped and continued mid-receive, socket paths that lead nowhere, broken standard
// streams, and the same runs under valgrind for memory errors, heap use and open descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test::PeerScript;
using test::RunOptions;
using test::RunResult;
using test::ScriptedPeer;
using test::TempDir;

const std::string CLI = test::program_under_test(QVL_CLI_PATH);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// Stands for the scripted peer's socket path in a row's arguments. In expected error lines, an
// error name in angle brackets stands for its text in the client's C library.
const std::string SOCKET = "<socket>";

std::string error_line(const std::string& message) {
    return "qvl error: " + message + "\n";
}

const std::string OK_PATH_REPLY = "{\"id\":1,\"result\":\"ok\",\"data\":\"/v/r.mp4\"}\n";
const std::string PART_OF_A_REPLY = "{\"id\":1,\"res";
const std::string RESET_LINE = error_line("failed to receive the reply, error: <ECONNRESET>");
const std::string CLOSED_LINE = error_line("Quorvel closed the connection before replying");

PeerScript trickled(const std::string& line) {
    PeerScript script{.gap = 1ms};
    for (char c : line) {
        script.chunks.emplace_back(1, c);
    }
    return script;
}

// One run of the client and what the user sees of it.
struct EndToEndCase {
    const char* name;
    std::vector<std::string> args;     // SOCKET is replaced by the peer's path
    std::optional<PeerScript> peer{};  // none: nobody listens
    RunOptions options{};
    int exit_status = 0;
    std::string out{};
    std::string err{};
};

void PrintTo(const EndToEndCase& row, std::ostream* os) {
    *os << row.name;
}

std::string test_name(const testing::TestParamInfo<EndToEndCase>& row) {
    return test::name_for_test(row.param.name);
}

// Whatever the peer or the system does, the client ends with one clear line and status 1, or
// with the reply's data and status 0. The first two rows are the ordinary outcomes, here so
// that the runs under valgrind include them.
const EndToEndCase FAULT_CASES[] = {
    {"a success prints the data",
     {"-ipc", SOCKET, "save-replay", "30"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     {},
     0,
     "/v/r.mp4\n",
     ""},
    {"a refusal prints Quorvel's message",
     {"-ipc", SOCKET, "toggle-pause"},
     PeerScript{.chunks = {"{\"id\":1,\"result\":\"no\",\"data\":\"paused\"}\n"}},
     {},
     1,
     "",
     error_line("paused")},
    // The peer accepts and closes without reading the request, which makes the close a reset.
    {"a close with the request unread",
     {"-ipc", SOCKET, "toggle-pause"},
     PeerScript{.reset = true},
     {},
     1,
     "",
     RESET_LINE},
    {"a reset in the middle of the reply",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {PART_OF_A_REPLY}, .reset = true},
     {},
     1,
     "",
     RESET_LINE},
    // The reset is reported only after the bytes sent before it, and the client stops reading
    // at the newline.
    {"a reset after the whole reply changes nothing",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}, .reset = true},
     {},
     0,
     "/v/r.mp4\n",
     ""},
    {"a close after part of the reply",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {PART_OF_A_REPLY}},
     {},
     1,
     "",
     CLOSED_LINE},
    {"a close after reading the request",
     {"-ipc", SOCKET, "stop"},
     PeerScript{},
     {},
     1,
     "",
     CLOSED_LINE},
    {"a reply trickled one byte at a time",
     {"-ipc", SOCKET, "toggle-pause"},
     trickled("{\"id\":1,\"result\":\"ok\",\"data\":\"slow\"}\n"),
     {},
     0,
     "slow\n",
     ""},
    // A saved file's path that cannot be written must not pass for success.
    {"standard output is full",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     {.stdout_path = "/dev/full"},
     1,
     "",
     error_line("failed to write the output, error: <ENOSPC>")},
    // The client ignores SIGPIPE, so the failed write is reported instead of killing it.
    {"standard output is a closed pipe",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     {.stdout_closed_pipe = true},
     1,
     "",
     error_line("failed to write the output, error: <EPIPE>")},
    // The socket must not take descriptor 1: the path would go to Quorvel instead of being
    // reported as lost.
    {"standard output is closed",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     {.close_stdout = true},
     1,
     "",
     error_line("failed to write the output, error: <EBADF>")},
    // The socket is kept above descriptor 0, so nothing may mistake it for standard input.
    {"standard input is closed",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     {.close_stdin = true},
     0,
     "/v/r.mp4\n",
     ""},
};

// `error` is an error's name in angle brackets, which expect_outcome replaces with the text of
// the client's C library.
std::string socket_failed_line(const std::string& error) {
    return error_line("failed to create a socket, error: " + error);
}

const std::string CONNECT_FAILED_LINE =
    error_line("failed to connect to \"" + SOCKET + "\". Is Quorvel running with the -ipc option?");

// socket() fails with ENFILE, through a preloaded library.
RunOptions socket_fails() {
    std::vector<std::string> environment = {"LD_PRELOAD=" QVL_SOCKET_FAILS_PRELOAD,
                                            "QVL_SOCKET_ERRNO=" + std::to_string(ENFILE)};
    if (SANITIZED) {
        // The library loads ahead of the sanitizer's runtime, which would refuse to start.
        const char* options = getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                              ":verify_asan_link_order=0");
    }
    return {.environment = environment};
}

// Standard input closed and a limit of three descriptors: the socket gets number 0, and moving
// it above the standard descriptors fails (EINVAL: no number from 3 on is allowed).
const RunOptions NO_DESCRIPTOR_TO_MOVE_TO{.close_stdin = true, .descriptor_limit = 3};

// Standard input closed and a limit of four descriptors: the socket gets number 0 and must move
// to 3, the one number left above the standard descriptors.
const RunOptions ONE_DESCRIPTOR_TO_MOVE_TO{.close_stdin = true, .descriptor_limit = 4};

// The system refuses the client a socket. A peer listens, so a client that went on with a
// bogus descriptor could pass for connected; it must fail with the real reason instead. These
// rows change the client's limits and library, so they don't run under valgrind.
const EndToEndCase RESOURCE_CASES[] = {
    {"socket fails for status",
     {"-ipc", SOCKET, "status"},
     PeerScript{},
     socket_fails(),
     1,
     "not running\n",
     socket_failed_line("<ENFILE>")},
    {"socket fails for a request",
     {"-ipc", SOCKET, "toggle-pause"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     socket_fails(),
     1,
     "",
     socket_failed_line("<ENFILE>") + CONNECT_FAILED_LINE},
    {"no descriptor above the standard ones for status",
     {"-ipc", SOCKET, "status"},
     PeerScript{},
     NO_DESCRIPTOR_TO_MOVE_TO,
     1,
     "not running\n",
     socket_failed_line("<EINVAL>")},
    {"no descriptor above the standard ones for a request",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     NO_DESCRIPTOR_TO_MOVE_TO,
     1,
     "",
     socket_failed_line("<EINVAL>") + CONNECT_FAILED_LINE},
    {"the socket moves to the one descriptor left above the standard ones",
     {"-ipc", SOCKET, "stop"},
     PeerScript{.chunks = {OK_PATH_REPLY}},
     ONE_DESCRIPTOR_TO_MOVE_TO,
     0,
     "/v/r.mp4\n",
     ""},
};

// Plays a row's peer, if any, and runs the client, after `prefix` (a tool to run it under).
// The socket's path in the client's error lines reads as SOCKET, as in the row.
RunResult run_case(const EndToEndCase& row, const std::vector<std::string>& prefix = {}) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    std::optional<ScriptedPeer> peer;
    if (row.peer) {
        peer.emplace(path, *row.peer);
    }
    std::vector<std::string> args = prefix;
    args.push_back(CLI);
    for (const std::string& arg : row.args) {
        args.push_back(arg == SOCKET ? path : arg);
    }
    std::string program = args.front();
    args.erase(args.begin());
    RunResult result = test::run_program(program, args, row.options);
    for (size_t at = 0; (at = result.err.find(path, at)) != std::string::npos;) {
        result.err.replace(at, path.size(), SOCKET);
    }
    return result;
}

void expect_outcome(const RunResult& result, const EndToEndCase& row) {
    EXPECT_EQ(result.exit_status, row.exit_status) << row.name;
    EXPECT_EQ(result.out, row.out) << row.name;
    EXPECT_EQ(result.err, test::with_error_texts(CLI, row.err)) << row.name;
}

class Fault : public testing::TestWithParam<EndToEndCase> {};

TEST_P(Fault, OneLineAndTheRightStatus) {
    if (SANITIZED && GetParam().options.descriptor_limit != -1) {
        GTEST_SKIP() << "the sanitizer's runtime loops at start with so few descriptors";
    }
    if (!test::program_is_native_dynamic(CLI) && !GetParam().options.environment.empty()) {
        GTEST_SKIP() << "a static client, or one for another architecture, loads no library "
                        "preloaded from this build";
    }
    if (test::runs_emulated(CLI) && GetParam().options.descriptor_limit != -1) {
        GTEST_SKIP() << "qemu-user, which runs this client, cannot start with so few descriptors";
    }
    expect_outcome(run_case(GetParam()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, testing::ValuesIn(FAULT_CASES), test_name);
INSTANTIATE_TEST_SUITE_P(Resources, Fault, testing::ValuesIn(RESOURCE_CASES), test_name);

// However the reply line is cut, the built client puts it back together and ignores what
// follows its newline.
TEST(FaultSplit, ReassemblesAReplySplitAtEveryPosition) {
    const std::string line = "{\"id\":1,\"result\":\"ok\",\"data\":\"x\"}\nafter";
    for (size_t split = 1; split < line.size(); ++split) {
        std::string name = "split at " + std::to_string(split);
        PeerScript script{.chunks = {line.substr(0, split), line.substr(split)}, .gap = 2ms};
        EndToEndCase row{.name = name.c_str(),
                         .args = {"-ipc", SOCKET, "toggle-pause"},
                         .peer = script,
                         .exit_status = 0,
                         .out = "x\n"};
        expect_outcome(run_case(row), row);
    }
}

// --- Standard streams that fail ----------------------------------------------------------

// Whatever the command, a standard output or standard error that is closed or full must not
// hold the client up: it ends at once with the status it would have had, except that a saved
// file's path it could not write makes a success fail. What the other stream shows stays as it
// would be.
TEST(FaultStream, ClosedOrFullStreamsEndTheRunPromptly) {
    const std::string refusal = "{\"id\":1,\"result\":\"no\",\"data\":\"paused\"}\n";
    struct Command {
        const char* name;
        std::vector<std::string> args;
        std::optional<PeerScript> peer;
        int exit_status;
        bool prints_data;  // a success whose output is the result
        std::string out;   // ending in "..." : starts with the text before it
        std::string err;
    };
    const Command commands[] = {
        {"the usage text", {"-h"}, std::nullopt, 0, false, "usage: qvl-cli ...", ""},
        {"status", {"-ipc", SOCKET, "status"}, PeerScript{}, 0, false, "running\n", ""},
        {"an argument error",
         {"-ipc", SOCKET, "set-paused", "maybe"},
         std::nullopt,
         1,
         false,
         "usage: qvl-cli ...",
         error_line("the 'set-paused' command expects either true or false as the argument")},
        {"a failing request",
         {"-ipc", SOCKET, "toggle-pause"},
         PeerScript{.chunks = {refusal}},
         1,
         false,
         "",
         error_line("paused")},
        {"a succeeding request",
         {"-ipc", SOCKET, "save-replay", "30"},
         PeerScript{.chunks = {OK_PATH_REPLY}},
         0,
         true,
         "/v/r.mp4\n",
         ""},
    };
    struct Break {
        const char* name;
        RunOptions options;
        bool breaks_stdout;
        const char* error;  // the failed write's error, as the client reports it
    };
    const Break breaks[] = {
        {"standard output closed", {.close_stdout = true}, true, "<EBADF>"},
        {"standard output full", {.stdout_path = "/dev/full"}, true, "<ENOSPC>"},
        {"standard error closed", {.close_stderr = true}, false, ""},
        {"standard error full", {.stderr_path = "/dev/full"}, false, ""},
    };
    for (const Command& command : commands) {
        for (const Break& broken : breaks) {
            std::string name = command.name + std::string(" with ") + broken.name;
            EndToEndCase row{.name = name.c_str(),
                             .args = command.args,
                             .peer = command.peer,
                             .options = broken.options};
            row.options.time_limit = 10s;
            RunResult result = run_case(row);
            bool lost_data = broken.breaks_stdout && command.prints_data;
            EXPECT_EQ(result.exit_status, lost_data ? 1 : command.exit_status) << name;
            if (result.exit_status == 128 + SIGKILL) {
                break;  // hung and killed: the rows after it would hang too
            }
            if (broken.breaks_stdout) {
                std::string lost = lost_data ? error_line("failed to write the output, error: " +
                                                          std::string(broken.error))
                                             : "";
                EXPECT_EQ(result.err, test::with_error_texts(CLI, command.err + lost)) << name;
            } else if (command.out.ends_with("...")) {
                EXPECT_TRUE(result.out.starts_with(command.out.substr(0, command.out.size() - 3)))
                    << name << ": " << result.out;
            } else {
                EXPECT_EQ(result.out, command.out) << name;
            }
        }
    }
}

// With standard error closed, the socket would take descriptor 2 unless moved above it, and
// an error the client reports while the connection is open (here a reply longer than it reads)
// would go to Quorvel after the request instead of nowhere.
TEST(FaultStream, WithStandardErrorClosedTheErrorLineNeverReachesQuorvel) {
    TempDir dir;
    const std::string path = dir.file("qvl.sock");
    ScriptedPeer peer(
        path, {.chunks = {std::string(IPC_REPLY_BUFFER_SIZE, 'x')}, .record_until_close = true});
    RunResult result =
        test::run_program(CLI, {"-ipc", path, "toggle-pause"}, {.close_stderr = true});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(peer.request(), "{\"id\":1,\"name\":\"toggle-pause\"}\n");
}

// A file-size limit cuts the write of a long path short: the part that fits is written and the
// rest is reported as lost, never passed off as a success.
TEST(FaultStream, AShortWriteOfTheOutputIsReported) {
    TempDir dir;
    const std::string output = dir.file("out");
    std::ofstream(output).close();
    const std::string data = "/v/" + std::string(2000, 'p');
    EndToEndCase row{
        .name = "a file-size limit of 1024 bytes",
        .args = {"-ipc", SOCKET, "save-replay"},
        .peer = PeerScript{.chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"" + data + "\"}\n"}},
        .options = {.stdout_path = output, .file_size_limit = 1024},
        .exit_status = 1,
        .err = error_line("failed to write the output, error: <EFBIG>")};
    expect_outcome(run_case(row), row);
    std::ifstream file(output);
    std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, data.substr(0, 1024));
}

bool have_tool(const char* name) {
    return system((std::string(name) + " --version >/dev/null 2>&1").c_str()) == 0;
}

// strace run before the client, tampering with its calls of `call` as `injection` says.
std::vector<std::string> strace_injecting(const std::string& call, const std::string& injection) {
    std::vector<std::string> strace = {"/usr/bin/strace",
                                       "-f",
                                       "-o",
                                       "/dev/null",
                                       "-e",
                                       "trace=" + call,
                                       "-e",
                                       "inject=" + call + ":" + injection};
    if (SANITIZED) {
        // LeakSanitizer cannot run under ptrace; the rest of the sanitizers can.
        const char* options = getenv("ASAN_OPTIONS");
        strace.insert(strace.end(),
                      {"-E", std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                                 ":detect_leaks=0"});
    }
    return strace;
}

// Runs the row under strace_injecting's strace, or skips where strace is missing or cannot
// trace (qemu-user, a container without ptrace).
void expect_outcome_under_strace(const EndToEndCase& row, const std::string& call,
                                 const std::string& injection) {
    if (!have_tool("strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    RunResult result = run_case(row, strace_injecting(call, injection));
    if (result.err.find("strace:") != std::string::npos) {
        GTEST_SKIP() << "strace cannot trace here: " << result.err;
    }
    expect_outcome(result, row);
}

// A peer that closes before the request goes out makes the send fail; the client must report
// it rather than die of SIGPIPE. strace holds the client's send back so the close surely
// comes first.
TEST(FaultSend, APeerGoneBeforeTheRequestFailsTheSend) {
    EndToEndCase row{.name = "closed before the send",
                     .args = {"-ipc", SOCKET, "stop"},
                     .peer = PeerScript{.read_request = false},
                     .exit_status = 1,
                     .err = error_line("failed to send the request, error: <EPIPE>")};
    expect_outcome_under_strace(row, "sendmsg", "delay_enter=300ms");
}

// A write the kernel answers with 0 bytes taken and no error would make no progress however
// often it were repeated: the saved file's path never reached standard output, so the run
// fails. strace makes the first writev, the output's, return 0; the error line's goes through.
TEST(FaultStream, AnOutputWriteThatTakesNoBytesFailsTheRun) {
    if (test::runs_emulated(CLI)) {
        GTEST_SKIP() << "under qemu-user the first writev strace sees may be the emulator's own";
    }
    EndToEndCase row{.name = "writev returns 0",
                     .args = {"-ipc", SOCKET, "save-replay"},
                     .peer = PeerScript{.chunks = {OK_PATH_REPLY}},
                     .exit_status = 1,
                     .err = error_line("failed to write the output, error: <EIO>")};
    expect_outcome_under_strace(row, "writev", "retval=0:when=1");
}

// The number of the system call `pid` is blocked in, or -1 while it runs in user space.
long current_syscall(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    file >> number;
    return file ? number : -1;
}

char process_state(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= stat.size()
               ? '?'
               : stat[end_of_name + 2];
}

// Stops and continues the client, which is blocked in the system call `number`, and waits
// until it is blocked in that call again.
void stop_and_continue(int pid, long number) {
    kill(pid, SIGSTOP);
    EXPECT_TRUE(test::wait_until([&] { return process_state(pid) == 'T'; }));
    kill(pid, SIGCONT);
    EXPECT_TRUE(test::wait_until([&] {
        return process_state(pid) == 'S' && current_syscall(pid) == number;
    })) << "the client did not block again in system call "
        << number;
}

// On Linux a stop and continue makes a receive with a timeout (the quick commands have one)
// return EINTR even without a signal handler; the client must receive again, not give up.
TEST(FaultSignal, StopAndContinueWhileWaitingForTheReply) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    ScriptedPeer peer(path, {.delay = 1500ms, .chunks = {OK_PATH_REPLY}});
    test::Child child = test::start_program(CLI, {"-ipc", path, "toggle-pause"});
    bool receiving = test::wait_until([&] { return current_syscall(child.pid) == SYS_recvfrom; });
    EXPECT_TRUE(receiving) << "the client never blocked in recv";
    kill(child.pid, SIGSTOP);
    EXPECT_TRUE(test::wait_until([&] { return process_state(child.pid) == 'T'; }));
    kill(child.pid, SIGCONT);
    RunResult result = test::finish_program(child);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "/v/r.mp4\n");
    EXPECT_EQ(result.err, "");
}

// A connect waiting on a full backlog (it has the send timeout) returns EINTR after a stop and
// continue; the client must connect again, not report that nobody listens.
TEST(FaultSignal, StopAndContinueWhileConnecting) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    int listener = test::listen_unix(path);
    // Connections nobody accepts fill the backlog until the next one would have to wait.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> waiting;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    test::Child child = test::start_program(CLI, {"-ipc", path, "toggle-pause"});
    EXPECT_TRUE(test::wait_until([&] { return current_syscall(child.pid) == SYS_connect; }))
        << "the client never blocked in connect";
    // The interrupted call is made again: the client waits in connect once more.
    stop_and_continue(child.pid, SYS_connect);

    // Room in the backlog lets the client in; it is the connection after the waiting ones.
    for (int fd : waiting) {
        close(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        close(fd);
    }
    pollfd arrival{.fd = listener, .events = POLLIN, .revents = 0};
    if (poll(&arrival, 1, 5000) == 1) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        char byte = 0;
        while (request.find('\n') == std::string::npos && recv(connection, &byte, 1, 0) == 1) {
            request += byte;
        }
        EXPECT_EQ(request, "{\"id\":1,\"name\":\"toggle-pause\"}\n");
        const std::string reply = "{\"id\":1,\"result\":\"ok\"}\n";
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(connection);
    }
    close(listener);
    RunResult result = test::finish_program(child);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
}

// Standard output is a socket that nobody reads yet, so writing the saved path blocks. With a
// send timeout on that socket, a stop and continue makes the blocked write return: the first
// time with the part already sent, the second time, with nothing more sent, with EINTR. The
// client must finish the write both times.
TEST(FaultSignal, StopAndContinueWhileWritingTheOutput) {
    TempDir dir;
    std::string path = dir.file("qvl.sock");
    const std::string data = "/v/" + std::string(8000, 'p');
    ScriptedPeer peer(path,
                      {.chunks = {"{\"id\":1,\"result\":\"ok\",\"data\":\"" + data + "\"}\n"}});
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    int smallest = 1;  // the kernel raises it to its minimum, well below the data's size
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
    timeval send_timeout{60, 0};
    setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    test::Child child =
        test::start_program(CLI, {"-ipc", path, "save-replay"}, {.stdout_fd = ends[1]});
    close(ends[1]);
    EXPECT_TRUE(test::wait_until([&] { return current_syscall(child.pid) == SYS_writev; }))
        << "the client never blocked writing its output";
    stop_and_continue(child.pid, SYS_writev);
    stop_and_continue(child.pid, SYS_writev);

    std::string out;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(ends[0], buffer, sizeof(buffer))) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    RunResult result = test::finish_program(child);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(out == data + "\n") << "the output has " << out.size() << " bytes";
    EXPECT_EQ(result.err, "");
}

// --- Socket paths that lead nowhere ------------------------------------------------------

struct PathCase {
    const char* name;
    std::string (*make)(const TempDir& dir);  // returns the path to give the client
};

// A path longer than the address can hold, and one in a missing directory, are in the
// command-line table of cli_test.cc.
const PathCase PATH_CASES[] = {
    {"a regular file",
     [](const TempDir& dir) {
         std::ofstream(dir.file("file")) << "not a socket\n";
         return dir.file("file");
     }},
    {"a directory",
     [](const TempDir& dir) {
         mkdir(dir.file("directory").c_str(), 0755);
         return dir.file("directory");
     }},
    {"a dangling symbolic link",
     [](const TempDir& dir) {
         EXPECT_EQ(symlink(dir.file("gone.sock").c_str(), dir.file("link.sock").c_str()), 0);
         return dir.file("link.sock");
     }},
    {"a socket whose listener has gone",
     [](const TempDir& dir) {
         close(test::listen_unix(dir.file("stale.sock")));
         return dir.file("stale.sock");
     }},
};

TEST(SocketPath, NothingListeningGivesOneLine) {
    for (const PathCase& row : PATH_CASES) {
        TempDir dir;
        std::string path = row.make(dir);
        RunResult status = test::run_program(CLI, {"-ipc", path, "status"});
        EXPECT_EQ(status.exit_status, 1) << row.name;
        EXPECT_EQ(status.out, "not running\n") << row.name;
        EXPECT_EQ(status.err, "") << row.name;
        RunResult request = test::run_program(CLI, {"-ipc", path, "toggle-pause"});
        EXPECT_EQ(request.exit_status, 1) << row.name;
        EXPECT_EQ(request.out, "") << row.name;
        EXPECT_EQ(request.err, error_line("failed to connect to \"" + path +
                                          "\". Is Quorvel running with the -ipc option?"))
            << row.name;
    }
}

// Root passes every permission check, so as root the client runs as nobody for this case.
TEST(SocketPath, DirectoryWithoutSearchPermission) {
    constexpr int NOBODY = 65534;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string locked = dir.file("locked");
    mkdir(locked.c_str(), 0755);
    std::string path = locked + "/qvl.sock";
    int listener = test::listen_unix(path);
    chmod(path.c_str(), 0777);  // connecting needs write permission on the socket itself
    RunOptions as_user{.run_as_id = geteuid() == 0 ? NOBODY : -1};

    RunResult reachable = test::run_program(CLI, {"-ipc", path, "status"}, as_user);
    if (reachable.exit_status == 126 || reachable.exit_status == 127) {
        close(listener);
        GTEST_SKIP() << "the unprivileged user cannot run " << CLI;
    }
    EXPECT_EQ(reachable.out, "running\n");

    chmod(locked.c_str(), 0);
    RunResult status = test::run_program(CLI, {"-ipc", path, "status"}, as_user);
    EXPECT_EQ(status.exit_status, 1);
    EXPECT_EQ(status.out, "not running\n");
    RunResult request = test::run_program(CLI, {"-ipc", path, "stop"}, as_user);
    EXPECT_EQ(request.exit_status, 1);
    EXPECT_EQ(request.err, error_line("failed to connect to \"" + path +
                                      "\". Is Quorvel running with the -ipc option?"));
    chmod(locked.c_str(), 0755);
    close(listener);
}

// --- Memory and descriptors under valgrind ------------------------------------------------

constexpr int VALGRIND_ERROR_STATUS = 99;

// A run under memcheck: the client's own streams, and valgrind's report.
struct ValgrindRun {
    RunResult result;
    std::string log;
};

// Runs one row under memcheck. run_program lets only descriptors 0 to 2 cross exec, so every
// descriptor valgrind lists at exit was opened by the client itself. valgrind writes its report
// to standard error, where its "==pid==" prefix tells it apart from the client's lines: a
// --log-file would stay open in the client as descriptor 3 and be listed among them.
// From valgrind 3.24 on, --track-fds=yes also reports a write to a closed descriptor as an
// error, which 3.24 cannot suppress. A row that closes standard output has the client make its
// one write there on purpose, to report the output as lost: such a row runs without the error
// status, and valgrind_findings is told to expect that one report.
ValgrindRun run_under_valgrind(const EndToEndCase& row) {
    ValgrindRun run;
    std::vector<std::string> valgrind = {"/usr/bin/valgrind", "--track-fds=yes", "--log-fd=2"};
    if (!row.options.close_stdout) {
        valgrind.push_back("--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS));
    }
    run.result = run_case(row, valgrind);
    std::string client_err;
    std::istringstream lines(run.result.err);
    const std::regex valgrind_line("^==[0-9]+==.*");
    for (std::string line; std::getline(lines, line);) {
        (std::regex_match(line, valgrind_line) ? run.log : client_err) += line + "\n";
    }
    run.result.err = client_err;
    return run;
}

// What memcheck found wrong in a run: memory errors, any heap allocation, or a descriptor
// besides the three standard ones still open at exit. Empty when nothing. With
// `stdout_closed`, one report of a write to the closed descriptor 1 is expected, not a fault;
// valgrind before 3.24 makes none.
std::string valgrind_findings(const std::string& log, bool stdout_closed = false) {
    std::string findings;
    std::string no_errors = "ERROR SUMMARY: 0 errors";
    if (stdout_closed && log.find("File descriptor 1 was closed already") != std::string::npos) {
        no_errors = "ERROR SUMMARY: 1 errors from 1 contexts";
    }
    if (log.find(no_errors) == std::string::npos) {
        findings += "memory errors; ";
    }
    if (log.find("total heap usage: 0 allocs, 0 frees, 0 bytes allocated") == std::string::npos) {
        findings += "heap use; ";
    }
    // Standard descriptors are counted but not listed; any other open one gets an "Open ..."
    // entry ("Open file descriptor 3: ...", "Open AF_UNIX socket 3: ...").
    if (log.find("FILE DESCRIPTORS:") == std::string::npos) {
        findings += "no descriptor report; ";
    } else if (std::regex_search(log, std::regex("==[0-9]+== Open "))) {
        findings += "a descriptor left open; ";
    }
    return findings.empty() ? findings : findings + "report:\n" + log;
}

// memcheck sees no allocation of a static program (it replaces malloc only in shared
// libraries), and runs only this machine's programs, so these runs are for dynamically linked
// builds for this machine: the suite's own, the release build and the installed package.
bool valgrind_usable() {
    return !SANITIZED && test::program_is_native_dynamic(CLI) && have_tool("valgrind");
}

class FaultUnderValgrind : public testing::TestWithParam<EndToEndCase> {};

TEST_P(FaultUnderValgrind, NoErrorsNoHeapNoDescriptorLeft) {
    if (!valgrind_usable()) {
        GTEST_SKIP() << "needs valgrind and a dynamically linked build for this machine without "
                        "sanitizers";
    }
    const EndToEndCase& row = GetParam();
    ValgrindRun run = run_under_valgrind(row);
    expect_outcome(run.result, row);
    EXPECT_EQ(valgrind_findings(run.log, row.options.close_stdout), "");
}

INSTANTIATE_TEST_SUITE_P(Table, FaultUnderValgrind, testing::ValuesIn(FAULT_CASES), test_name);

// The paths that end before a request is sent: their output is checked in cli_test.cc.
TEST(FaultUnderValgrind, RunsWithoutARequest) {
    if (!valgrind_usable()) {
        GTEST_SKIP() << "needs valgrind and a dynamically linked build for this machine without "
                        "sanitizers";
    }
    const std::string nowhere = "/nonexistent/qvl.sock";
    struct {
        std::vector<std::string> args;
        std::optional<PeerScript> peer;
        int exit_status;
    } const rows[] = {
        {{"-h"}, std::nullopt, 0},
        {{"-ipc", SOCKET, "status"}, PeerScript{}, 0},
        {{"-ipc", nowhere, "status"}, std::nullopt, 1},
        {{"-ipc", nowhere, "stop"}, std::nullopt, 1},
        {{"-ipc", nowhere, "save-replay", "0"}, std::nullopt, 1},
    };
    for (const auto& row : rows) {
        ValgrindRun run = run_under_valgrind({.name = "", .args = row.args, .peer = row.peer});
        EXPECT_EQ(run.result.exit_status, row.exit_status) << row.args.back();
        EXPECT_EQ(valgrind_findings(run.log), "") << row.args.back();
    }
}

}  // namespace
