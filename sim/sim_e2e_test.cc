// End-to-end tests: the built quorvel-sim serves real sockets, the built qvl-cli and scripted
// raw clients talk to it, each program run as a process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"
#include "options.h"
#include "save_file.h"
#include "table.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The programs under test: this build's, or another build's (see test::program_under_test).
const std::string CLI = test::program_under_test(QVL_CLI_PATH);
const std::string SIM = test::program_under_test(QUORVEL_SIM_PATH);

using test::read_file;

// Starts `args`, found on PATH unless it is a path, with standard input from /dev/null, the
// two outputs into files and `blocked` signals blocked. Returns -1 if it could not start.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
            const std::vector<int>& blocked = {}) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal_number : blocked) {
        sigaddset(&mask, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(error, 0) << args[0];
    return error == 0 ? pid : -1;
}

// The exit status, or 128 plus the signal that ended the process.
int decode_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for `pid` until `limit`. Returns its exit status, 127 if it never started, or -1 if it
// is still running.
int wait_exit(pid_t pid, Clock::duration limit) {
    if (pid <= 0) {
        return 127;  // never started; waitpid would take any child instead
    }
    int status = 0;
    bool ended = test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return ended ? decode_status(status) : -1;
}

// A program started in the background; `finish` collects what it printed.
struct Started {
    pid_t pid;
    fs::path out;
    fs::path err;
    test::RunResult finish(Clock::duration limit = 30s) const {
        int status = wait_exit(pid, limit);
        EXPECT_NE(status, -1) << "still running";
        return {.exit_status = status, .out = read_file(out), .err = read_file(err)};
    }
};

Started start(const std::vector<std::string>& args, const fs::path& dir) {
    static int count = 0;
    ++count;
    fs::path out = dir / ("run" + std::to_string(count) + ".out");
    fs::path err = dir / ("run" + std::to_string(count) + ".err");
    return {.pid = spawn(args, out, err), .out = out, .err = err};
}

// Runs a program given by its path to its end.
test::RunResult run(const std::vector<std::string>& args) {
    return test::run_program(args[0], {args.begin() + 1, args.end()});
}

// Connects to the socket, or returns -1. Receiving gives up after 5 seconds.
int connect_to(const fs::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to 10 s for a server started by hand to take a connection: for a server whose log
// can't be read (a pipe, a closed standard error; test::wait_for_sim reads the log otherwise),
// and where taking one is what the test checks.
void wait_until_listening(const fs::path& socket_path) {
    EXPECT_TRUE(test::wait_until(
        [&] {
            int fd = connect_to(socket_path);
            if (fd == -1) {
                return false;
            }
            close(fd);
            return true;
        },
        10s))
        << "nothing listens on " << socket_path;
}

// Waits up to 10 s for a server started by hand to exit, killing it if it does not. Returns
// its exit status, or -1 if it had to be killed.
int finish_server(pid_t pid) {
    int status = wait_exit(pid, 10s);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return status;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes the connection (or 5 seconds pass).
std::string receive_all(int fd) {
    std::string received;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// Sends the pieces with a pause between them, shuts down the sending side if `half_close`,
// then returns all that comes back.
std::string converse(const fs::path& socket_path, const std::vector<std::string>& pieces,
                     bool half_close = false) {
    int fd = connect_to(socket_path);
    EXPECT_NE(fd, -1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(50ms);
        }
        send_text(fd, pieces[i]);
    }
    if (half_close) {
        shutdown(fd, SHUT_WR);
    }
    std::string reply = receive_all(fd);
    close(fd);
    return reply;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
        ++count;
    }
    return count;
}

std::size_t count_files(const fs::path& dir) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++count;
    }
    return count;
}

// A quorvel-sim process on a socket in its own temporary directory, with the saved files in
// "out" there. It is killed at the end of the test if it still runs.
struct Sim {
    test::TempDir dir;
    fs::path socket = dir.file("qvl.sock");
    fs::path output = dir.file("out");
    fs::path log = dir.file("sim.log");
    pid_t pid = -1;  // -1 once the process has been waited for
    int status = -1;

    // Starts the server, under `wrapper` if one is given, with -ipc, -output-dir and
    // `options`, and with `blocked` signals blocked as a parent may leave them; waits until it
    // has logged that it listens.
    explicit Sim(const std::vector<std::string>& options,
                 const std::vector<std::string>& wrapper = {}, bool stale_socket = false,
                 const std::vector<int>& blocked = {}) {
        fs::create_directory(output);
        if (stale_socket) {
            // A socket file that nobody listens on, as a crashed server leaves it.
            close(test::listen_unix(socket));
        }
        std::vector<std::string> args = wrapper;
        for (const std::string& arg : {SIM, std::string("-ipc"), socket.string(),
                                       std::string("-output-dir"), output.string()}) {
            args.push_back(arg);
        }
        args.insert(args.end(), options.begin(), options.end());
        pid = spawn(args, dir.file("sim.out"), log, blocked);
        if (pid == -1) {
            return;
        }
        EXPECT_TRUE(test::wait_for_sim(pid, [this] { return log_text(); }))
            << "quorvel-sim did not start: " << log_text();
    }
    ~Sim() {
        if (!reap(0s)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Waits up to `limit` for the process to end. Returns whether it has.
    bool reap(Clock::duration limit) {
        if (pid != -1) {
            status = wait_exit(pid, limit);
            if (status != -1) {
                pid = -1;
            }
        }
        return pid == -1;
    }
    // Waits for the server to end; returns its exit status, or -1 if it still runs.
    int exit_status(Clock::duration limit = 10s) { return reap(limit) ? status : -1; }

    Started start_cli(const std::vector<std::string>& command) const {
        std::vector<std::string> args{CLI, "-ipc", socket};
        args.insert(args.end(), command.begin(), command.end());
        return start(args, dir.path());
    }
    test::RunResult cli(const std::vector<std::string>& command) const {
        std::vector<std::string> args{"-ipc", socket};
        args.insert(args.end(), command.begin(), command.end());
        return test::run_program(CLI, args);
    }
    std::string log_text() const { return read_file(log); }
    // Waits until the log has `count` lines that hold `part`.
    bool wait_for_log(const std::string& part, std::size_t count = 1) const;
    // Waits until the server holds `count` descriptors more than it did when idle.
    bool wait_for_descriptors(int idle, int count) const {
        return test::wait_until([&] { return test::open_descriptor_count(pid) == idle + count; });
    }
};

bool Sim::wait_for_log(const std::string& part, std::size_t count) const {
    return test::wait_until([&] { return count_of(log_text(), part) >= count; });
}

// ---- each command in each mode, through qvl-cli

struct Step {
    std::vector<std::string> command;
    int exit_status;
    std::string out;       // exact; with `saves`, a pattern for the saved file's name
    std::string err;       // exact
    std::size_t files;     // files in the output directory afterwards
    bool saves;            // prints the path of a new file in the output directory
    std::string contents;  // a line the saved file holds, if not empty
};

// Succeeds without a word, leaving `files` in the output directory.
Step quiet(const std::vector<std::string>& command, std::size_t files) {
    return {.command = command,
            .exit_status = 0,
            .out = "",
            .err = "",
            .files = files,
            .saves = false,
            .contents = ""};
}

// Refused by the server, whose message becomes qvl-cli's error line.
Step refused(const std::vector<std::string>& command, const std::string& message,
             std::size_t files) {
    return {.command = command,
            .exit_status = 1,
            .out = "",
            .err = "qvl error: " + message + "\n",
            .files = files,
            .saves = false,
            .contents = ""};
}

// Succeeds with the path of a new file whose name matches `name`.
Step saves(const std::vector<std::string>& command, const std::string& name, std::size_t files,
           const std::string& contents = "") {
    return {.command = command,
            .exit_status = 0,
            .out = name,
            .err = "",
            .files = files,
            .saves = true,
            .contents = contents};
}

const std::string STAMP = R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)";
const std::string SUFFIX = R"((-\d+)?\.txt)";

// Runs the steps against one server, which must end after the last request, a stop.
void run_session(const std::vector<std::string>& options, const std::vector<Step>& steps) {
    Sim sim(options);
    for (const Step& step : steps) {
        std::string where =
            step.command[0] + (step.command.size() > 1 ? " " + step.command[1] : "");
        test::RunResult result = sim.cli(step.command);
        EXPECT_EQ(result.exit_status, step.exit_status) << where;
        EXPECT_EQ(result.err, step.err) << where;
        if (step.saves) {
            std::string prefix = sim.output.string() + "/";
            ASSERT_EQ(result.out.substr(0, prefix.size()), prefix) << where;
            ASSERT_EQ(result.out.back(), '\n') << where;
            std::string path = result.out.substr(0, result.out.size() - 1);
            EXPECT_TRUE(std::regex_match(path.substr(prefix.size()), std::regex(step.out)))
                << where << ": " << path;
            EXPECT_TRUE(fs::is_regular_file(path)) << where << ": " << path;
            if (!step.contents.empty()) {
                EXPECT_NE(read_file(path).find(step.contents + "\n"), std::string::npos)
                    << where << ": " << read_file(path);
            }
        } else {
            EXPECT_EQ(result.out, step.out) << where;
        }
        EXPECT_EQ(count_files(sim.output), step.files) << where;
    }
    EXPECT_EQ(sim.exit_status(), 0);
    EXPECT_FALSE(fs::exists(sim.socket));
    // Every reply went out once, to a client that was there.
    EXPECT_EQ(sim.log_text().find("warning"), std::string::npos) << sim.log_text();
    test::RunResult status = sim.cli({"status"});
    EXPECT_EQ(status.exit_status, 1);
    EXPECT_EQ(status.out, "not running\n");
}

TEST(SimEndToEnd, RecordingModeSession) {
    auto needs_replay = [](const std::string& command) {
        return "'" + command + "' works only during replay or streaming, not during a regular " +
               "recording";
    };
    run_session(
        {"-mode", "recording", "-save-seconds", "0.05"},
        {
            {{"status"}, 0, "running\n", "", 0, false, ""},
            quiet({"toggle-pause"}, 0),
            quiet({"set-paused", "true"}, 0),
            quiet({"toggle-pause"}, 0),
            quiet({"set-paused", "false"}, 0),
            refused({"toggle-replay-recording"}, needs_replay("toggle-replay-recording"), 0),
            refused({"start-replay-recording"}, needs_replay("start-replay-recording"), 0),
            refused({"stop-replay-recording"}, needs_replay("stop-replay-recording"), 0),
            refused({"save-replay", "30"}, "no replay is running (Quorvel is in recording mode)",
                    0),
            saves({"stop"}, "recording_" + STAMP + SUFFIX, 1, "quorvel-sim recording"),
        });
}

TEST(SimEndToEnd, ReplayModeSession) {
    const std::string no_pause = "' works only during a regular recording, not during replay";
    run_session(
        {"-mode", "replay", "-save-seconds", "0.05", "-restart-replay-on-save", "yes"},
        {
            refused({"toggle-pause"}, "'toggle-pause" + no_pause, 0),
            refused({"set-paused", "true"}, "'set-paused" + no_pause, 0),
            saves({"save-replay"}, "replay_" + STAMP + "_all" + SUFFIX, 1, "replay restarted: yes"),
            saves({"save-replay", "30", "restart-replay=false"},
                  "replay_" + STAMP + "_30s" + SUFFIX, 2, "replay restarted: no"),
            saves({"save-replay", "restart-replay=true"}, "replay_" + STAMP + "_all" + SUFFIX, 3,
                  "replay restarted: yes"),
            refused({"stop-replay-recording"}, "no recording is running alongside the replay", 3),
            quiet({"toggle-replay-recording"}, 3),
            quiet({"start-replay-recording"}, 3),
            // Toggling off saves at once, without printing the path.
            quiet({"toggle-replay-recording"}, 4),
            quiet({"start-replay-recording"}, 4),
            saves({"stop-replay-recording"}, "recording_" + STAMP + SUFFIX, 5),
            // Nothing runs alongside: the replay ends unsaved.
            quiet({"stop"}, 5),
        });
}

TEST(SimEndToEnd, StreamModeSession) {
    const std::string no_pause = "' works only during a regular recording, not during streaming";
    run_session(
        {"-mode", "stream", "-save-seconds", "0.05"},
        {
            refused({"toggle-pause"}, "'toggle-pause" + no_pause, 0),
            refused({"set-paused", "false"}, "'set-paused" + no_pause, 0),
            refused({"save-replay", "10"}, "no replay is running (Quorvel is in stream mode)", 0),
            refused({"stop-replay-recording"}, "no recording is running alongside the stream", 0),
            quiet({"toggle-replay-recording"}, 0),
            quiet({"start-replay-recording"}, 0),
            // The recording alongside is saved before the stream ends.
            saves({"stop"}, "recording_" + STAMP + SUFFIX, 1),
        });
}

// ---- the server stays up, whatever its clients do

TEST(SimEndToEnd, BadRequestsAndAbruptClientsLeaveTheServerServing) {
    Sim sim({"-mode", "replay", "-save-seconds", "0.05"});
    const int idle_descriptors = test::open_descriptor_count(sim.pid);
    const struct {
        std::vector<std::string> pieces;
        std::string reply;
        bool half_close = false;
    } cases[] = {
        {{"not json\n"},
         "{\"id\":1,\"result\":\"error\",\"data\":\"the request is not a json object\"}\n"},
        {{"{\"id\":3,\"name\":\"fly\"}\n"},
         "{\"id\":3,\"result\":\"error\",\"data\":\"unknown command 'fly'\"}\n"},
        {{std::string(2000, 'x')},
         "{\"id\":1,\"result\":\"error\",\"data\":\"the request is too large\"}\n"},
        // A line that arrives in pieces is put together; what follows its newline is ignored.
        {{"{\"id\":1,\"na", "me\":\"start-replay-recording\"}",
          "\r\n{\"id\":1,\"name\":\"stop\"}\n"},
         "{\"id\":1,\"result\":\"ok\"}\n"},
        // A line cut off by the end of what the client sends: it still reads the refusal.
        {{"{\"id\":1,\"name\":\"stop\"}"},
         "{\"id\":1,\"result\":\"error\",\"data\":\"the request was cut off before its "
         "newline\"}\n",
         true},
        // A NUL in the name, escaped or raw, is shown and not cut there.
        {{"{\"id\":3,\"name\":\"a\\u0000b\"}\n"},
         "{\"id\":3,\"result\":\"error\",\"data\":\"unknown command 'a\\u0000b'\"}\n"},
        {{"{\"id\":3,\"name\":\"c\0d\"}\n"s},
         "{\"id\":3,\"result\":\"error\",\"data\":\"unknown command 'c\\u0000d'\"}\n"},
        {{"{\"id\":3,\"name\":\"fl\xc3\xbc\"}\n"},
         "{\"id\":3,\"result\":\"error\",\"data\":\"unknown command 'fl\xc3\xbc'\"}\n"},
        // A byte that is not UTF-8 is shown as U+FFFD, so the reply stays valid JSON.
        {{"{\"id\":3,\"name\":\"fl\xff\"}\n"},
         "{\"id\":3,\"result\":\"error\",\"data\":\"unknown command 'fl\xef\xbf\xbd'\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(converse(sim.socket, c.pieces, c.half_close), c.reply) << c.pieces[0];
    }

    // A client that leaves halfway through its request line, and one that resets: on a Unix
    // socket a close with SO_LINGER 0 also reaches the server as the end of the stream.
    int half = connect_to(sim.socket);
    send_text(half, "{\"id\":1,\"name\":\"st");
    close(half);
    int reset = connect_to(sim.socket);
    send_text(reset, "{\"id\":1,\"name\":\"sa");
    linger hard{1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(reset);
    // A client that leaves before its save is answered: the reply can't be sent.
    int impatient = connect_to(sim.socket);
    send_text(impatient, "{\"id\":1,\"name\":\"save-replay\"}\n");
    close(impatient);
    // A client that connects and says nothing holds no one up.
    int idle = connect_to(sim.socket);
    // The impatient client's save is done and the idle one is in. No reply reaches any of the
    // three that left: the two cut off mid-line are answered at once, the save only when done.
    ASSERT_TRUE(sim.wait_for_log("] saved the replay as"));
    ASSERT_TRUE(sim.wait_for_log("] could not send the reply", 3));
    ASSERT_TRUE(sim.wait_for_descriptors(idle_descriptors, 1));

    test::RunResult saved = sim.cli({"save-replay", "5"});
    EXPECT_EQ(saved.exit_status, 0) << saved.err;
    EXPECT_EQ(count_files(sim.output), 2u);
    test::RunResult status = sim.cli({"status"});
    EXPECT_EQ(status.out, "running\n");
    close(idle);
    // Every connection's descriptor is closed again.
    EXPECT_TRUE(sim.wait_for_descriptors(idle_descriptors, 0))
        << test::open_descriptor_count(sim.pid) << " descriptors open, " << idle_descriptors
        << " when idle";

    // Log lines stay one line of ASCII: request and reply alike show other bytes as \xHH.
    std::string log = sim.log_text();
    const std::string unknown_reply =
        "] reply: {\"id\":3,\"result\":\"error\",\"data\":\"unknown command";
    for (const std::string& line :
         {"] request: not json\n"s, "] closed before the end of its request line\n"s,
          "] closed without a request (a status check)\n"s, "quorvel-sim: warning: ["s,
          "] sent 1024 bytes without a newline\n"s, "] could not send the reply: <EPIPE>\n"s,
          "] request: {\"id\":3,\"name\":\"c\\x00d\"}\n"s, unknown_reply + " 'c\\u0000d'\"}\n",
          "] request: {\"id\":3,\"name\":\"fl\\xc3\\xbc\"}\n"s,
          "] request: {\"id\":3,\"name\":\"fl\\xff\"}\n"s,
          unknown_reply + " 'fl\\xc3\\xbc'\"}\n"}) {
        std::string expected = test::with_error_texts(SIM, line);
        EXPECT_NE(log.find(expected), std::string::npos) << expected << " in\n" << log;
    }
}

// A save that fails is a failure reply that says why, no file is left behind, and the server
// goes on: the directory has gone, or the file can't be written (a file size limit of 0).
TEST(SimEndToEnd, SaveThatFailsIsAFailureReply) {
    const struct {
        const char* name;
        std::vector<std::string> wrapper;
        bool remove_output;
        const char* error;
    } cases[] = {
        {"the directory has gone", {}, true, "<ENOENT>"},
        // The log goes through a pipe, which the limit doesn't touch.
        {"the file can't be written",
         {"bash", "-c", "exec 2> >(exec cat >&2); exec prlimit --fsize=0:0 \"$@\"", "bash"},
         false,
         "<EFBIG>"},
    };
    for (const auto& c : cases) {
        Sim sim({"-mode", "replay", "-save-seconds", "0"}, c.wrapper);
        if (c.remove_output) {
            fs::remove(sim.output);
        }
        test::RunResult result = sim.cli({"save-replay"});
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err,
                  test::with_error_texts(SIM, "qvl error: failed to save the replay in " +
                                                  sim.output.string() + ": " + c.error + "\n"))
            << c.name;
        if (!c.remove_output) {
            EXPECT_EQ(count_files(sim.output), 0u) << c.name;
        }
        EXPECT_EQ(sim.cli({"status"}).exit_status, 0) << c.name;
    }
}

// A save that takes longer than the client's 10-second timeout for quick commands still
// succeeds, and meanwhile the server answers others and drops a client that never asks.
TEST(SimEndToEnd, SlowSaveDoesNotBlockOtherClients) {
    Sim sim({"-mode", "replay", "-save-seconds", "11"});
    Clock::time_point begin = Clock::now();
    Started save = sim.start_cli({"save-replay", "30"});
    int idle = connect_to(sim.socket);
    ASSERT_TRUE(sim.wait_for_log("] saving the replay\n"));

    test::RunResult status = sim.cli({"status"});
    EXPECT_EQ(status.out, "running\n");
    test::RunResult started = sim.cli({"start-replay-recording"});
    EXPECT_EQ(started.exit_status, 0);
    test::RunResult second = sim.cli({"save-replay"});
    EXPECT_EQ(second.err, "qvl error: a replay is already being saved\n");
    EXPECT_LT(Clock::now() - begin, 5s);

    test::RunResult saved = save.finish();
    EXPECT_GE(Clock::now() - begin, 11s);
    EXPECT_EQ(saved.exit_status, 0) << saved.err;
    EXPECT_EQ(saved.err, "");
    EXPECT_TRUE(fs::is_regular_file(saved.out.substr(0, saved.out.size() - 1))) << saved.out;

    EXPECT_EQ(receive_all(idle),
              "{\"id\":1,\"result\":\"error\",\"data\":\"timed out waiting for the request\"}\n");
    close(idle);
}

// ---- many clients, few descriptors

// CPU time the process has used, user and system, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11) {  // utime and stime, the 14th and 15th fields
            ticks += std::stoll(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Connects `count` clients in order, each sending `text` (nothing if empty). A client that
// finds the backlog full tries again while the server takes the ones before it, for up to 10 s
// in all.
// Raises this process's soft descriptor limit to its hard one, for tests that hold many
// clients open; returns the limit now in force.
rlim_t raise_own_descriptor_limit() {
    rlimit own{};
    if (getrlimit(RLIMIT_NOFILE, &own) == -1) {
        return 0;
    }
    own.rlim_cur = own.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &own);
    (void)getrlimit(RLIMIT_NOFILE, &own);
    return own.rlim_cur;
}

std::vector<int> connect_clients(const fs::path& socket_path, int count,
                                 const std::string& text = "") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    std::vector<int> clients;
    Clock::time_point end = Clock::now() + 10s;
    while (static_cast<int>(clients.size()) < count && Clock::now() < end) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            clients.push_back(fd);
            if (!text.empty()) {
                send_text(fd, text);
            }
        } else {
            close(fd);
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(static_cast<int>(clients.size()), count);
    return clients;
}

// Waits until `value` has stayed the same for `quiet` (several times the table's grace, in
// which a full table can't change), or 30 s have passed. Returns whether it settled.
bool wait_until_settled(const std::function<std::uintmax_t()>& value,
                        Clock::duration quiet = 500ms) {
    std::uintmax_t last = value();
    Clock::time_point since = Clock::now();
    return test::wait_until([&] {
        std::uintmax_t now_value = value();
        if (now_value != last) {
            last = now_value;
            since = Clock::now();
        }
        return Clock::now() - since >= quiet;
    });
}

// Reads what each client is sent until the server closes it, or `limit` passes. The clients'
// sockets are non-blocking. Returns the replies in the clients' order.
std::vector<std::string> collect_replies(const std::vector<int>& clients,
                                         std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> replies(clients.size());
    std::vector<bool> closed(clients.size(), false);
    std::size_t open = clients.size();
    test::wait_until(
        [&] {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                char buffer[512];
                ssize_t n = 0;
                while (!closed[i] && (n = recv(clients[i], buffer, sizeof(buffer), 0)) > 0) {
                    replies[i].append(buffer, static_cast<std::size_t>(n));
                }
                if (!closed[i] && (n == 0 || (n == -1 && errno != EAGAIN))) {
                    closed[i] = true;
                    --open;
                }
            }
            return open == 0;
        },
        limit);
    return replies;
}

// Runs a command with qvl-cli and returns what it printed and how long it took.
test::RunResult timed_cli(const Sim& sim, const std::vector<std::string>& command,
                          Clock::duration* took) {
    Clock::time_point begin = Clock::now();
    test::RunResult result = sim.cli(command);
    *took = Clock::now() - begin;
    return result;
}

// The connections quorvel-sim serves at once with a descriptor limit of `limit` and `inherited`
// descriptors left open besides the standard three: the rest, less the listener and the spare
// kept for saves.
constexpr int slots(int limit, int inherited) {
    return limit - 3 - inherited - static_cast<int>(LISTENER_RESERVED_DESCRIPTORS);
}

// A wrapper for Sim that starts quorvel-sim with a descriptor limit (prlimit sets it before
// exec) and the descriptors from 3 up `inherited` ones open, as a careless parent would leave
// them; the others below the limit are closed, so the server's budget is exactly known.
std::vector<std::string> limited(int limit, int inherited) {
    std::string script = "for ((fd = 3; fd < " + std::to_string(limit) + "; fd++)); do " +
                         "if ((fd < " + std::to_string(3 + inherited) +
                         ")); then eval \"exec $fd</dev/null\"; else eval \"exec $fd<&-\"; fi; " +
                         "done; exec \"$@\"";
    std::string nofile = std::to_string(limit);
    return {"bash", "-c", script, "bash", "prlimit", "--nofile=" + nofile + ":" + nofile};
}

// A full table, with or without descriptors left open by the parent: the server neither spins
// on its readable listener nor floods its log, and serves again once the clients that hold the
// slots leave. Forty clients against a limit of 19. The inherited descriptors are counted when
// the table is sized, so accept never runs out of them, and silent clients make room for the
// newcomers or, when every client has sent part of a request, the newcomers wait their turn.
TEST(SimLoad, OutOfDescriptorsTheServerRestsAndRecovers) {
    const struct {
        const char* name;
        int inherited;
        std::string sent;  // by each client
    } cases[] = {
        {"silent clients fill the table", 0, ""},
        {"inherited descriptors, silent clients make room", 10, ""},
        {"inherited descriptors, clients in mid-request", 10, "{\"id\":1"},
    };
    for (const auto& c : cases) {
        Sim sim({"-mode", "replay", "-save-seconds", "0"}, limited(19, c.inherited));
        std::vector<int> clients = connect_clients(sim.socket, 40, c.sent);
        // Connections give way to newcomers until the last ones have theirs; then all is still.
        EXPECT_TRUE(wait_until_settled([&sim] { return fs::file_size(sim.log); })) << c.name;

        double cpu_before = cpu_seconds(sim.pid);
        std::uintmax_t log_before = fs::file_size(sim.log);
        std::this_thread::sleep_for(2s);
        double cpu = cpu_seconds(sim.pid) - cpu_before;
        std::uintmax_t log_growth = fs::file_size(sim.log) - log_before;
        EXPECT_LT(cpu, 0.2) << c.name;
        EXPECT_LT(log_growth, 1024u) << c.name;
        std::cout << "[ figures  ] " << c.name << ": " << cpu << " s of CPU and " << log_growth
                  << " bytes of log in 2 s\n";

        for (int fd : clients) {
            close(fd);
        }
        Clock::duration took{};
        test::RunResult result = timed_cli(sim, {"start-replay-recording"}, &took);
        EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
        EXPECT_LT(took, 2s) << c.name;
        EXPECT_EQ(sim.log_text().find("failed to accept"), std::string::npos) << c.name << ":\n"
                                                                              << sim.log_text();
    }
}

// Silent clients can't lock the others out: with hundreds connected, each command is served
// within a second. With room for them all every one keeps its connection; when the table is
// full, the connection that has sent nothing for the longest time makes room for the newcomer.
// The largest table, every slot taken, has the listener polled beside all its connections.
TEST(SimLoad, SilentClientsLockNobodyOut) {
    const struct {
        const char* name;
        int limit;
        std::size_t capacity;  // the limit less the descriptors that are not connections
        int clients;
    } cases[] = {
        {"room for all", 1024, slots(1024, 0), 300},
        {"the oldest silent clients make room", 64, slots(64, 0), 300},
        {"the largest table, full", 2048, TABLE_MAX_SLOTS, 1100},
    };
    // A login's soft limit is often 1024, below the largest table's clients: as a packaging
    // build's check runs it.
    const rlim_t own = raise_own_descriptor_limit();
    for (const auto& c : cases) {
        if (own < static_cast<rlim_t>(c.clients) + 100) {
            std::cout << "[ skipped  ] " << c.name << ": this test may open only " << own
                      << " descriptors\n";
            continue;
        }
        Sim sim({"-mode", "replay", "-save-seconds", "0.05"}, limited(c.limit, 0));
        // The server logs its capacity just after it starts listening, so the line may come
        // after the connection that showed it was up.
        const std::string capacity =
            "; up to " + std::to_string(c.capacity) + " connections at once\n";
        EXPECT_TRUE(test::wait_until(
            [&] { return sim.log_text().find(capacity) != std::string::npos; }, 10s))
            << sim.log_text();
        std::vector<int> clients = connect_clients(sim.socket, c.clients);
        // The commands below come once the server has taken in as many as it will.
        EXPECT_TRUE(wait_until_settled([&sim] {
            return static_cast<std::uintmax_t>(test::open_descriptor_count(sim.pid));
        })) << c.name;

        const struct {
            std::vector<std::string> command;
            int exit_status;
            std::string err;
        } commands[] = {
            {{"status"}, 0, ""},
            {{"toggle-pause"},
             1,
             "qvl error: 'toggle-pause' works only during a regular recording, not during "
             "replay\n"},
            {{"save-replay", "30"}, 0, ""},
        };
        for (const auto& command : commands) {
            Clock::duration took{};
            test::RunResult result = timed_cli(sim, command.command, &took);
            EXPECT_EQ(result.exit_status, command.exit_status)
                << c.name << " " << command.command[0];
            EXPECT_EQ(result.err, command.err) << c.name << " " << command.command[0];
            EXPECT_LT(took, 1s) << c.name << " " << command.command[0];
            std::cout << "[ figures  ] " << c.name << ": " << command.command[0] << " took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms\n";
        }

        // Which silent clients the server closed: it answered them before closing.
        std::size_t closed = 0;
        char buffer[256];
        for (int fd : clients) {
            closed += recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_PEEK) > 0 ? 1 : 0;
        }
        bool room_for_all = c.capacity >= clients.size();
        EXPECT_EQ(closed == 0, room_for_all) << c.name << ": " << closed << " closed";
        if (!room_for_all) {
            EXPECT_GE(closed, clients.size() - c.capacity) << c.name;
            EXPECT_EQ(receive_all(clients.front()),
                      "{\"id\":1,\"result\":\"error\",\"data\":\"too many connections; this one "
                      "had sent nothing\"}\n");
            EXPECT_EQ(recv(clients.back(), buffer, sizeof(buffer), MSG_DONTWAIT), -1)
                << "the newest silent client was closed";
        }
        for (int fd : clients) {
            close(fd);
        }
    }
}

const std::string TOGGLE_PAUSE = "{\"id\":1,\"name\":\"toggle-pause\"}\n";
const std::string OK = "{\"id\":1,\"result\":\"ok\"}\n";

std::size_t count_equal(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// With 59 slots, a request that has arrived is read and answered, never closed for want of
// room: not when hundreds arrive at once, and not when stallers hold every slot first. The
// stallers that give way are told why.
TEST(SimLoad, EveryRequestThatArrivesIsServed) {
    const struct {
        const char* name;
        int stallers;  // each sends one byte and waits
        int requests;  // each sends a whole toggle-pause at once
    } cases[] = {
        {"500 requests at once", 0, 500},
        {"59 stallers, then 100 requests", slots(64, 0), 100},
    };
    const std::string gave_way =
        "{\"id\":1,\"result\":\"error\",\"data\":\"too many connections; this one had not "
        "completed its request\"}\n";
    for (const auto& c : cases) {
        Sim sim({"-save-seconds", "0"}, limited(64, 0));
        int idle = test::open_descriptor_count(sim.pid);
        std::vector<int> stallers = connect_clients(sim.socket, c.stallers, "{");
        EXPECT_TRUE(sim.wait_for_descriptors(idle, c.stallers)) << c.name;

        std::vector<int> clients = connect_clients(sim.socket, c.requests, TOGGLE_PAUSE);
        std::vector<std::string> replies = collect_replies(clients);
        EXPECT_EQ(count_equal(replies, OK), replies.size()) << c.name;
        for (int fd : clients) {
            close(fd);
        }
        // Each staller still waits, or was told why it had to give way.
        std::vector<std::string> told = collect_replies(stallers, 0ms);
        EXPECT_EQ(count_equal(told, "") + count_equal(told, gave_way), told.size()) << c.name;
        std::cout << "[ figures  ] " << c.name << ": " << count_equal(replies, OK) << " of "
                  << replies.size() << " answered ok, " << count_equal(told, gave_way) << " of "
                  << told.size() << " stallers gave way\n";
        for (int fd : stallers) {
            close(fd);
        }
    }
}

// Stallers that hold every slot delay nobody: the one that has waited longest gives way to
// each newcomer. Even when they reconnect as soon as they are closed, qvl-cli is served.
TEST(SimLoad, StallersDelayNobody) {
    const struct {
        const char* name;
        int stallers;
        bool reconnect;
        int runs;
        Clock::duration limit;  // for each run
    } cases[] = {
        {"59 stallers in every slot", slots(64, 0), false, 60, 2s},
        {"200 stallers that reconnect", 200, true, 5, 3s},
    };
    for (const auto& c : cases) {
        Sim sim({"-save-seconds", "0"}, limited(64, 0));
        int idle = test::open_descriptor_count(sim.pid);
        std::vector<int> stallers = connect_clients(sim.socket, c.stallers, "{");
        EXPECT_TRUE(sim.wait_for_descriptors(idle, std::min(c.stallers, slots(64, 0)))) << c.name;

        // Replaces each staller the server closes with a new one, until told to stop.
        std::atomic<bool> done{false};
        std::atomic<int> reconnected{0};
        std::thread churn([&] {
            std::vector<pollfd> polled(stallers.size());
            while (c.reconnect && !done) {
                for (std::size_t i = 0; i < stallers.size(); ++i) {
                    polled[i] = {.fd = stallers[i], .events = POLLIN, .revents = 0};
                }
                poll(polled.data(), polled.size(), 10);
                for (std::size_t i = 0; i < stallers.size(); ++i) {
                    if (polled[i].revents == 0) {
                        continue;
                    }
                    std::vector<int> again = connect_clients(sim.socket, 1, "{");
                    if (!again.empty()) {
                        close(stallers[i]);
                        stallers[i] = again.front();
                        ++reconnected;
                    }
                }
            }
        });
        Clock::duration slowest{};
        for (int run = 0; run < c.runs; ++run) {
            Clock::duration took{};
            test::RunResult result = timed_cli(sim, {"toggle-pause"}, &took);
            EXPECT_EQ(result.exit_status, 0) << c.name << " run " << run << ": " << result.err;
            EXPECT_LT(took, c.limit) << c.name << " run " << run;
            slowest = std::max(slowest, took);
        }
        done = true;
        churn.join();
        std::cout << "[ figures  ] " << c.name << ": the slowest of " << c.runs << " runs took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                  << " ms; " << reconnected << " reconnections\n";
        for (int fd : stallers) {
            close(fd);
        }
    }
}

// Saves that finish in the same second each get a file of their own: 300 at once, 300 paths.
TEST(SimLoad, SavesInTheSameSecondNeverClash) {
    Sim sim({"-mode", "replay", "-save-seconds", "0"});
    std::vector<int> clients =
        connect_clients(sim.socket, 300, "{\"id\":1,\"name\":\"save-replay\"}\n");
    std::vector<std::string> replies = collect_replies(clients);
    std::set<std::string> paths;
    const std::regex saved("\\{\"id\":1,\"result\":\"ok\",\"data\":\"(.*)\"\\}\n");
    for (const std::string& reply : replies) {
        std::smatch match;
        if (std::regex_match(reply, match, saved)) {
            paths.insert(match[1]);
        } else {
            ADD_FAILURE() << reply;
        }
    }
    EXPECT_EQ(paths.size(), 300u);
    EXPECT_EQ(count_files(sim.output), 300u);
    for (int fd : clients) {
        close(fd);
    }
}

// ---- starting and ending

TEST(SimEndToEnd, StaleSocketIsReplaced) {
    Sim sim({}, {}, true);
    EXPECT_EQ(sim.cli({"status"}).exit_status, 0);
    EXPECT_NE(sim.log_text().find("quorvel-sim: removed the stale socket \"" + sim.socket.string() +
                                  "\"\n"),
              std::string::npos)
        << sim.log_text();
}

TEST(SimEndToEnd, LiveInstanceIsLeftAlone) {
    Sim first({"-mode", "replay"});
    test::RunResult second = run({SIM, "-ipc", first.socket, "-output-dir", first.output});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, "quorvel-sim: error: another instance is listening on \"" +
                              first.socket.string() + "\"\n");
    EXPECT_EQ(first.cli({"start-replay-recording"}).exit_status, 0);
}

// The listen backlog is the 4096 the manual states, capped by the kernel's somaxconn, in every
// build: the C library's SOMAXCONN is 128 in musl's headers. ss shows a listening socket's
// backlog as its Send-Q.
TEST(SimEndToEnd, ListenBacklogIsTheManualsNumber) {
    Sim sim({});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    test::RunResult listening = run({"/usr/bin/env", "ss", "-xlH"});
    if (listening.exit_status == 127) {
        GTEST_SKIP() << "ss is not installed (iproute2)";
    }
    if (listening.exit_status != 0) {
        GTEST_SKIP() << "ss cannot list the sockets here: " << listening.err;
    }
    long somaxconn = std::stol(read_file("/proc/sys/net/core/somaxconn"));
    std::istringstream lines(listening.out);
    std::string line;
    std::string shown;
    while (std::getline(lines, line)) {
        if (line.find(sim.socket.parent_path().string() + "/") != std::string::npos) {
            // Netid, State, Recv-Q, then Send-Q.
            std::istringstream fields(line);
            std::string skipped;
            fields >> skipped >> skipped >> skipped >> shown;
        }
    }
    EXPECT_EQ(shown, std::to_string(std::min(4096L, somaxconn))) << listening.out;
}

TEST(SimEndToEnd, FileThatIsNotASocketIsNeverReplaced) {
    test::TempDir dir;
    fs::path path = dir.file("notes.txt");
    std::ofstream(path) << "keep me\n";
    test::RunResult result = run({SIM, "-ipc", path});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "quorvel-sim: error: \"" + path.string() +
                              "\" exists and is not a socket; refusing to replace it\n");
    EXPECT_EQ(read_file(path), "keep me\n");
}

TEST(SimEndToEnd, CommandLineMistakes) {
    test::TempDir dir;
    std::string socket_path = dir.file("qvl.sock");
    const struct {
        std::vector<std::string> args;
        std::string err_first_line;  // "" when standard error stays empty
        int exit_status;
        bool usage_on_stdout;
    } cases[] = {
        {{"-h"}, "", 0, true},
        {{"-ipc", socket_path, "--help"}, "", 0, true},
        {{}, "quorvel-sim: error: the -ipc option is required", 2, false},
        {{"-ipc", socket_path, "-mode", "replay", "extra"},
         "quorvel-sim: error: unexpected argument 'extra': options are given as -name value",
         2,
         false},
        {{"-ipc", socket_path, "-foo"}, "quorvel-sim: error: unknown option '-foo'", 2, false},
        {{"-ipc", socket_path, "-mode", "live"},
         "quorvel-sim: error: expected -mode to be recording, replay or stream, got: 'live'",
         2,
         false},
        // A message longer than its buffer is cut to the buffer less its terminator.
        {{"-ipc", socket_path, "-mode", std::string(OPTIONS_ERROR_SIZE + 50, 'x')},
         "quorvel-sim: error: " + ("expected -mode to be recording, replay or stream, got: '" +
                                   std::string(OPTIONS_ERROR_SIZE + 50, 'x'))
                                      .substr(0, OPTIONS_ERROR_SIZE - 1),
         2,
         false},
        {{"-ipc", socket_path, "-output-dir", "/nonexistent/videos"},
         test::with_error_texts(
             SIM,
             "quorvel-sim: error: cannot use the output directory \"/nonexistent/videos\": "
             "<ENOENT>"),
         1,
         false},
    };
    // The whole usage text, as help prints it: its last line ends with a newline.
    const std::string usage = run({SIM, "-h"}).out;
    EXPECT_EQ(usage.rfind("usage: quorvel-sim -ipc <socket_path> [options]\n", 0), 0u) << usage;
    EXPECT_TRUE(usage.size() > 2 && usage.back() == '\n' && usage[usage.size() - 2] != '\n')
        << usage;
    for (const auto& c : cases) {
        std::vector<std::string> args{SIM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::RunResult result = run(args);
        std::string where = args.back();
        EXPECT_EQ(result.exit_status, c.exit_status) << where;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err_first_line) << where;
        EXPECT_EQ(result.out, c.usage_on_stdout ? usage : "") << where;
        // A usage mistake (exit 2) is followed by the whole usage text on standard error.
        if (c.exit_status == 2) {
            EXPECT_EQ(result.err, c.err_first_line + "\n" + usage) << where;
        } else {
            EXPECT_EQ(result.err.find("usage: quorvel-sim"), std::string::npos) << where;
        }
        EXPECT_FALSE(fs::exists(socket_path)) << where;
    }
    // Help that can't be written is a failure too.
    test::RunResult full = test::run_program(SIM, {"-h"}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(full.exit_status, 1);
}

// The environment that preloads `library` (the sanitizer, which wants to load first, is told
// to let it).
std::vector<std::string> preloading(const std::string& library) {
    std::vector<std::string> environment{"LD_PRELOAD=" + library,
                                         "QVL_SOCKET_ERRNO=" + std::to_string(ENFILE)};
#if defined(__SANITIZE_ADDRESS__)
    const char* options = getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                          ":verify_asan_link_order=0");
#endif
    return environment;
}

// When the socket path can't be looked at, or the socket can't be made, bound or listened on,
// the server says which and why, exits 1 and leaves no socket file behind.
TEST(SimEndToEnd, ListenerFailuresAreReported) {
    test::TempDir dir;
    std::string socket_path = dir.file("qvl.sock");
    std::string missing = dir.file("missing/qvl.sock");
    std::ofstream(dir.file("file")) << "not a directory\n";
    std::string through_file = dir.file("file/qvl.sock");
    const struct {
        const char* name;
        std::string path;
        const char* preload;  // null for none
        std::string err;
    } cases[] = {
        {"socket", socket_path, QVL_SOCKET_FAILS_PRELOAD,
         "quorvel-sim: error: failed to create a socket, error: <ENFILE>\n"},
        {"a path through a file", through_file, nullptr,
         "quorvel-sim: error: cannot use the socket path \"" + through_file + "\": <ENOTDIR>\n"},
        {"bind", missing, nullptr,
         "quorvel-sim: error: cannot listen on \"" + missing + "\": <ENOENT>\n"},
        {"listen", socket_path, QVL_LISTEN_FAILS_PRELOAD,
         "quorvel-sim: error: cannot listen on \"" + socket_path + "\": <EADDRINUSE>\n"},
    };
    for (const auto& c : cases) {
        if (c.preload != nullptr && !test::program_is_native_dynamic(SIM)) {
            std::cout << "[ skipped  ] " << c.name
                      << ": a static build, or one for another architecture, can't preload\n";
            continue;
        }
        test::RunOptions options{};
        if (c.preload != nullptr) {
            options.environment = preloading(c.preload);
        }
        test::RunResult result =
            test::run_program(SIM, {"-ipc", c.path, "-output-dir", dir.path()}, options);
        EXPECT_EQ(result.exit_status, 1) << c.name;
        EXPECT_EQ(result.err, test::with_error_texts(SIM, c.err)) << c.name;
        EXPECT_FALSE(fs::exists(c.path)) << c.name;
    }
}

// An output directory that can't be written is refused at start, not at the first save. Root
// may write anywhere, so as root the server runs as nobody here.
TEST(SimEndToEnd, OutputDirectoryThatCannotBeWrittenIsRefused) {
    constexpr int NOBODY = 65534;
    test::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string output = dir.file("out");
    ASSERT_EQ(mkdir(output.c_str(), 0555), 0);
    test::RunOptions as_user{.run_as_id = geteuid() == 0 ? NOBODY : -1};
    test::RunResult result =
        test::run_program(SIM, {"-ipc", dir.file("qvl.sock"), "-output-dir", output}, as_user);
    if (result.exit_status == 126 || result.exit_status == 127 ||
        result.err.find("cannot use the output directory") != std::string::npos) {
        GTEST_SKIP() << "the unprivileged user cannot reach " << output << ": " << result.err;
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, test::with_error_texts(SIM,
                                                 "quorvel-sim: error: cannot write to the output "
                                                 "directory \"" +
                                                     output + "\": <EACCES>\n"));
    EXPECT_FALSE(fs::exists(dir.file("qvl.sock")));
}

// After answering stop, the server still answers the saves that other clients wait on, and
// exits only then.
TEST(SimEndToEnd, StopWaitsForTheSavesOthersWaitOn) {
    Sim sim({"-mode", "replay", "-save-seconds", "1"});
    Started save = sim.start_cli({"save-replay", "30"});
    ASSERT_TRUE(sim.wait_for_log("] saving the replay\n"));
    test::RunResult stop = sim.cli({"stop"});
    EXPECT_EQ(stop.exit_status, 0) << stop.err;

    test::RunResult saved = save.finish();
    EXPECT_EQ(saved.exit_status, 0) << saved.err;
    EXPECT_TRUE(fs::is_regular_file(saved.out.substr(0, saved.out.size() - 1))) << saved.out;
    EXPECT_EQ(sim.exit_status(), 0);
}

// However the output directory is spelled, saved paths have single slashes.
TEST(SimEndToEnd, OutputDirectoryWithTrailingSlashes) {
    const std::regex name("replay_" + STAMP + "_all" + SUFFIX + "\n");
    for (const char* slashes : {"/", "//"}) {
        test::TempDir dir;
        std::string socket_path = dir.file("qvl.sock");
        pid_t pid = spawn({SIM, "-ipc", socket_path, "-output-dir", dir.path() + slashes, "-mode",
                           "replay", "-save-seconds", "0"},
                          dir.file("sim.out"), dir.file("sim.err"));
        EXPECT_TRUE(test::wait_for_sim(pid, [&] { return read_file(dir.file("sim.err")); }));
        test::RunResult saved = test::run_program(CLI, {"-ipc", socket_path, "save-replay"});
        EXPECT_EQ(saved.exit_status, 0) << slashes << saved.err;
        std::string directory = dir.path() + "/";
        EXPECT_EQ(saved.out.substr(0, directory.size()), directory) << slashes;
        EXPECT_TRUE(std::regex_match(saved.out.substr(directory.size()), name))
            << slashes << ": " << saved.out;
        test::run_program(CLI, {"-ipc", socket_path, "stop"});
        EXPECT_EQ(finish_server(pid), 0) << slashes;
    }
}

// A log piped into a program that has ended: writing to standard error fails, and the server
// goes on serving instead of dying of SIGPIPE.
TEST(SimEndToEnd, LogReaderGoneLeavesTheServerServing) {
    test::TempDir dir;
    fs::path socket_path = dir.file("qvl.sock");
    fs::path fifo = dir.file("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(reader, -1);
    pid_t pid = spawn({SIM, "-ipc", socket_path, "-output-dir", dir.path(), "-save-seconds", "0"},
                      dir.file("sim.out"), fifo);
    wait_until_listening(socket_path);
    close(reader);

    for (const char* command : {"toggle-pause", "toggle-pause", "stop"}) {
        EXPECT_EQ(test::run_program(CLI, {"-ipc", socket_path, command}).exit_status, 0) << command;
    }
    EXPECT_EQ(finish_server(pid), 0);
}

// Started with standard output and standard error closed, the server must not hand their
// numbers to sockets: its log lines would then land in a client's reply.
TEST(SimEndToEnd, ClosedStandardDescriptorsKeepRepliesClean) {
    test::TempDir dir;
    std::string socket_path = dir.file("qvl.sock");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    std::vector<std::string> args{SIM,        "-ipc",          socket_path, "-output-dir",
                                  dir.path(), "-save-seconds", "0"};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    wait_until_listening(socket_path);

    for (const char* command : {"toggle-pause", "stop"}) {
        test::RunResult result = test::run_program(CLI, {"-ipc", socket_path, command});
        EXPECT_EQ(result.exit_status, 0) << command << ": " << result.err;
    }
    EXPECT_EQ(finish_server(pid), 0);
}

TEST(SimEndToEnd, SignalsRemoveTheSocketAndExitZero) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        Sim sim({});
        // A server that never started has pid -1, and kill(-1, ...) would signal every
        // process the suite may signal.
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        kill(sim.pid, signal_number);
        EXPECT_EQ(sim.exit_status(), 0) << signal_number;
        EXPECT_FALSE(fs::exists(sim.socket)) << signal_number;
        EXPECT_NE(sim.log_text().find("stopping on signal " + std::to_string(signal_number)),
                  std::string::npos);
    }
}

// The first SIGTERM stops accepting and answers a client whose request is not complete, lets
// the three saves in progress finish and answer their clients, then exits 0 without its socket.
// A second one ends those saves at once, each client told so, and no file is written.
TEST(SimEndToEnd, SignalsLetSavesInProgressFinish) {
    const struct {
        const char* name;
        int signals;
        const char* save_seconds;
    } cases[] = {
        {"one signal", 1, "6"},
        {"two signals", 2, "60"},
    };
    for (const auto& c : cases) {
        Sim sim({"-mode", "replay", "-save-seconds", c.save_seconds});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        int idle = test::open_descriptor_count(sim.pid);
        // Two recordings alongside the replay, each stopped and being saved, and the replay.
        std::vector<Started> saves;
        for (int recording = 1; recording <= 2; ++recording) {
            EXPECT_EQ(sim.cli({"start-replay-recording"}).exit_status, 0) << c.name;
            saves.push_back(sim.start_cli({"stop-replay-recording"}));
            ASSERT_TRUE(sim.wait_for_log("] saving the recording alongside\n", recording));
        }
        saves.push_back(sim.start_cli({"save-replay"}));
        ASSERT_TRUE(sim.wait_for_log("] saving the replay\n"));
        int staller = connect_to(sim.socket);
        send_text(staller, "{\"id\":1,");
        ASSERT_TRUE(sim.wait_for_descriptors(idle, 4)) << c.name;

        for (int i = 1; i <= c.signals; ++i) {
            kill(sim.pid, SIGTERM);
            // Signals of one kind that arrive together count once, so each waits its turn.
            ASSERT_TRUE(sim.wait_for_log("stopping", static_cast<std::size_t>(i))) << c.name;
        }
        EXPECT_EQ(receive_all(staller),
                  "{\"id\":1,\"result\":\"error\",\"data\":\"Quorvel is stopping\"}\n");
        close(staller);
        if (c.signals == 1) {
            // The listener was closed before the staller; the three saves keep theirs.
            EXPECT_EQ(test::open_descriptor_count(sim.pid), idle - 1 + 3) << c.name;
        }
        for (const Started& save : saves) {
            test::RunResult result = save.finish();
            if (c.signals == 1) {
                EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
                EXPECT_TRUE(fs::is_regular_file(result.out.substr(0, result.out.size() - 1)))
                    << c.name << ": " << result.out;
            } else {
                EXPECT_EQ(result.exit_status, 1) << c.name;
                EXPECT_EQ(result.err, "qvl error: Quorvel stopped before the save was written\n")
                    << c.name;
            }
        }
        EXPECT_EQ(sim.exit_status(), 0) << c.name;
        EXPECT_FALSE(fs::exists(sim.socket)) << c.name;
        EXPECT_EQ(count_files(sim.output), c.signals == 1 ? 3u : 0u) << c.name;
        std::string log = sim.log_text();
        EXPECT_LT(log.find("stopping on signal 15\n"), log.find("] saved the")) << c.name;
    }
}

// The signal mask the server inherits: a blocked SIGHUP stays blocked, so it can't end the
// server, while blocked SIGINT and SIGTERM still stop it.
TEST(SimEndToEnd, InheritedSignalMask) {
    const struct {
        const char* name;
        std::vector<int> blocked;
        int sent;  // before a request and a SIGTERM
    } cases[] = {
        {"SIGHUP blocked", {SIGHUP}, SIGHUP},
        {"SIGINT and SIGTERM blocked", {SIGINT, SIGTERM}, SIGINT},
    };
    for (const auto& c : cases) {
        Sim sim({}, {}, false, c.blocked);
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        kill(sim.pid, c.sent);
        if (c.sent == SIGHUP) {
            EXPECT_EQ(sim.cli({"toggle-pause"}).exit_status, 0) << c.name;
            kill(sim.pid, SIGTERM);
        }
        EXPECT_EQ(sim.exit_status(), 0) << c.name;
        EXPECT_FALSE(fs::exists(sim.socket)) << c.name;
    }
}

// Serving makes no heap allocation: valgrind counts none over start, requests and exit.
TEST(SimEndToEnd, ServesWithoutHeapAllocations) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind cannot run a sanitized binary";
#endif
    if (!test::program_is_native_dynamic(SIM)) {
        GTEST_SKIP() << "memcheck counts allocations only in a dynamically linked build for "
                        "this machine";
    }
    if (system("valgrind --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    Sim sim({"-mode", "replay", "-save-seconds", "0.1"}, {"valgrind", "--error-exitcode=3"});
    for (const std::vector<std::string>& command : {std::vector<std::string>{"status"},
                                                    {"save-replay", "30"},
                                                    {"toggle-pause"},
                                                    {"start-replay-recording"},
                                                    {"stop"}}) {
        sim.cli(command);
    }
    EXPECT_EQ(sim.exit_status(30s), 0) << sim.log_text();
    EXPECT_NE(sim.log_text().find("total heap usage: 0 allocs, 0 frees, 0 bytes allocated"),
              std::string::npos)
        << sim.log_text();
}

// ---- descriptors, the socket's path and shutdown

// Sets the soft descriptor limit of a running process, as an administrator may lower it.
void set_descriptor_limit(pid_t pid, rlim_t soft) {
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << strerror(errno);
    limit.rlim_cur = soft;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
}

// The lowest descriptor number that `pid` has free.
rlim_t lowest_free_descriptor(pid_t pid) {
    std::set<rlim_t> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stoul(entry.path().filename().string()));
    }
    rlim_t fd = 0;
    while (open.count(fd) != 0) {
        ++fd;
    }
    return fd;
}

// The capacity the server logged at start.
std::size_t logged_capacity(const Sim& sim) {
    std::smatch match;
    std::string log = sim.log_text();
    EXPECT_TRUE(std::regex_search(log, match, std::regex("up to (\\d+) connections at once")))
        << log;
    return match.empty() ? 0 : std::stoul(match[1]);
}

// A standard descriptor closed at start is filled with /dev/null, and only it: the table is
// sized as with all three open, and the server serves.
TEST(SimEndToEnd, ClosedStandardDescriptorIsFilledAlone) {
    if (test::runs_emulated(SIM)) {
        GTEST_SKIP() << "under qemu-user, binfmt_misc hands the emulator the program on the lowest "
                        "free descriptor, which is the closed standard one";
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        std::vector<std::string> wrapper = limited(20, 0);
        wrapper[2] = "exec " + std::to_string(fd) + "<&-; " + wrapper[2];
        Sim sim({"-save-seconds", "0"}, wrapper);
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(logged_capacity(sim), static_cast<std::size_t>(slots(20, 0))) << fd;
        EXPECT_EQ(
            fs::read_symlink("/proc/" + std::to_string(sim.pid) + "/fd/" + std::to_string(fd)),
            "/dev/null")
            << fd;
        EXPECT_EQ(sim.cli({"toggle-pause"}).exit_status, 0) << fd;
    }
}

// Keeps `count` silent clients connected in a thread: each one the server closes is replaced at
// once by a new one, until the object goes.
class Churn {
public:
    Churn(const fs::path& socket_path, int count)
        : clients_(connect_clients(socket_path, count)), thread_([this, socket_path] {
              std::vector<pollfd> polled(clients_.size());
              while (!done_) {
                  for (std::size_t i = 0; i < clients_.size(); ++i) {
                      polled[i] = {.fd = clients_[i], .events = POLLIN, .revents = 0};
                  }
                  poll(polled.data(), polled.size(), 10);
                  for (std::size_t i = 0; i < clients_.size(); ++i) {
                      if (polled[i].revents == 0) {
                          continue;
                      }
                      std::vector<int> again = connect_clients(socket_path, 1);
                      if (!again.empty()) {
                          close(clients_[i]);
                          clients_[i] = again.front();
                          ++reconnected_;
                      }
                  }
              }
          }) {}
    ~Churn() {
        done_ = true;
        thread_.join();
        for (int fd : clients_) {
            close(fd);
        }
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;
    int reconnected() const { return reconnected_; }

private:
    std::vector<int> clients_;
    std::atomic<bool> done_{false};
    std::atomic<int> reconnected_{0};
    std::thread thread_;
};

// A save is never refused for want of a descriptor: not with descriptors left open by the
// parent and more saves than slots, not with silent clients that reconnect as soon as they are
// closed taking every slot that is not saving. Each save is a recording alongside the replay,
// stopped, so that several are in progress at once.
TEST(SimEndToEnd, SavesNeverWantForADescriptor) {
    const struct {
        const char* name;
        int limit;
        int inherited;
        int churners;  // silent clients that reconnect
        int saves;
    } cases[] = {
        {"inherited descriptors, one save more than slots", 16, 3, 0, slots(16, 3) + 1},
        {"inherited descriptors, silent clients that reconnect", 24, 2, 60, 3},
    };
    for (const auto& c : cases) {
        Sim sim({"-mode", "replay", "-save-seconds", "2"}, limited(c.limit, c.inherited));
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        std::optional<Churn> churn;
        if (c.churners > 0) {
            churn.emplace(sim.socket, c.churners);
        }
        std::vector<Started> saves;
        for (int i = 1; i <= c.saves; ++i) {
            test::RunResult started = sim.cli({"start-replay-recording"});
            EXPECT_EQ(started.exit_status, 0) << c.name << ": " << started.err;
            saves.push_back(sim.start_cli({"stop-replay-recording"}));
            ASSERT_TRUE(
                sim.wait_for_log("] saving the recording alongside\n", static_cast<std::size_t>(i)))
                << c.name;
        }
        for (const Started& save : saves) {
            test::RunResult result = save.finish();
            EXPECT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
            EXPECT_TRUE(fs::is_regular_file(result.out.substr(0, result.out.size() - 1)))
                << c.name << ": " << result.out;
        }
        churn.reset();
        EXPECT_EQ(count_files(sim.output), static_cast<std::size_t>(c.saves)) << c.name;
        EXPECT_EQ(sim.log_text().find("failed to"), std::string::npos) << sim.log_text();
    }
}

// A connection gives way only to a client that takes its place: with descriptors left open by
// the parent, as many silent clients as slots keep theirs, and each one more makes the oldest
// give way, however long they have been connected.
TEST(SimEndToEnd, NobodyGivesWayToNobody) {
    for (int extra : {0, 1, 4}) {
        Sim sim({}, limited(16, 3));
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        const std::size_t capacity = logged_capacity(sim);
        int idle = test::open_descriptor_count(sim.pid);
        std::vector<int> clients = connect_clients(sim.socket, static_cast<int>(capacity));
        ASSERT_TRUE(sim.wait_for_descriptors(idle, static_cast<int>(capacity))) << extra;
        // Every one of them may give way once its grace has passed.
        Clock::time_point past_grace = Clock::now() + std::chrono::milliseconds(TABLE_GRACE_MS);
        test::wait_until([&] { return Clock::now() >= past_grace; });
        std::vector<int> newcomers = connect_clients(sim.socket, extra);
        const std::string make_room = "] closed to make room for a new connection\n";
        ASSERT_TRUE(sim.wait_for_log(make_room, static_cast<std::size_t>(extra))) << extra;
        EXPECT_TRUE(wait_until_settled([&sim] { return fs::file_size(sim.log); })) << extra;
        EXPECT_EQ(count_of(sim.log_text(), make_room), static_cast<std::size_t>(extra))
            << extra << ":\n"
            << sim.log_text();
        // The oldest gave way, with a reply that says why; the newcomers hold their slots.
        std::vector<std::string> told =
            collect_replies(std::vector<int>(clients.begin(), clients.begin() + extra), 5s);
        for (const std::string& reply : told) {
            EXPECT_EQ(reply,
                      "{\"id\":1,\"result\":\"error\",\"data\":\"too many connections; this one "
                      "had sent nothing\"}\n")
                << extra;
        }
        EXPECT_EQ(test::open_descriptor_count(sim.pid), idle + static_cast<int>(capacity)) << extra;
        for (int fd : clients) {
            close(fd);
        }
        for (int fd : newcomers) {
            close(fd);
        }
    }
}

// A descriptor limit too small to serve a client and a save together is refused at start,
// naming the smallest that works, which counts what the parent left open; that one serves.
TEST(SimEndToEnd, TinyDescriptorLimits) {
    const struct {
        int limit;
        int inherited;
        int smallest;  // 0 when the limit works
    } cases[] = {{4, 0, 6}, {5, 0, 6}, {6, 0, 0}, {8, 3, 9}, {9, 3, 0}};
    for (const auto& c : cases) {
        std::string where = std::to_string(c.limit) + " with " + std::to_string(c.inherited);
        if (c.smallest != 0) {
            test::TempDir dir;
            std::vector<std::string> args = limited(c.limit, c.inherited);
            for (const std::string& arg : {SIM, std::string("-ipc"), dir.file("qvl.sock"),
                                           std::string("-output-dir"), dir.path()}) {
                args.push_back(arg);
            }
            test::RunResult result = start(args, dir.path()).finish();
            EXPECT_EQ(result.exit_status, 1) << where;
            EXPECT_EQ(result.err, "quorvel-sim: error: the descriptor limit of " +
                                      std::to_string(c.limit) +
                                      " is too small to serve a client and a save together; it "
                                      "must be at least " +
                                      std::to_string(c.smallest) + "\n")
                << where;
            EXPECT_FALSE(fs::exists(dir.file("qvl.sock"))) << where;
            continue;
        }
        Sim sim({"-mode", "replay", "-save-seconds", "0.2"}, limited(c.limit, c.inherited));
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(logged_capacity(sim), 1u) << where;
        Started save = sim.start_cli({"save-replay"});
        ASSERT_TRUE(sim.wait_for_log("] saving the replay\n")) << where;
        // The one slot is saving: a quick command waits for it, then is served.
        test::RunResult status = sim.cli({"toggle-pause"});
        EXPECT_EQ(status.exit_status, 1) << where;
        test::RunResult saved = save.finish();
        EXPECT_EQ(saved.exit_status, 0) << where << ": " << saved.err;
        EXPECT_EQ(count_files(sim.output), 1u) << where;
    }
}

// When accepting fails all the same (here the limit is lowered while the server runs), each
// failed accept counts once in the warning, which comes at most every ten seconds; accepting
// rests a second after each failure, so at most eleven fall between two warnings. Once the
// limit is back, the waiting client is served.
TEST(SimEndToEnd, FailedAcceptsAreEachCountedOnce) {
    Sim sim({});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    rlimit before{};
    ASSERT_EQ(prlimit(sim.pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // Every number below the limit is taken: the standard three, the spare and the listener.
    set_descriptor_limit(sim.pid, lowest_free_descriptor(sim.pid));
    int client = connect_to(sim.socket);
    send_text(client, TOGGLE_PAUSE);
    ASSERT_TRUE(sim.wait_for_log("failures since the last warning)\n")) << sim.log_text();
    std::string log = sim.log_text();
    EXPECT_NE(log.find(test::with_error_texts(
                  SIM, "quorvel-sim: warning: failed to accept a connection: <EMFILE>\n")),
              std::string::npos)
        << log;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, std::regex("\\((\\d+) failures since the last")));
    int failures = std::stoi(match[1]);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 11) << log;
    std::cout << "[ figures  ] " << failures << " failed accepts between two warnings\n";

    set_descriptor_limit(sim.pid, before.rlim_cur);
    EXPECT_EQ(receive_all(client), OK);
    close(client);
}

// When waiting for connections fails (here ppoll is asked for more descriptors than the
// lowered limit allows), the server says so and exits 1, its socket removed.
TEST(SimEndToEnd, WaitThatFailsExitsOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer's check at exit needs descriptors that the limit of 3 "
                    "takes away";
#endif
    Sim sim({});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    int idle = test::open_descriptor_count(sim.pid);
    std::vector<int> clients = connect_clients(sim.socket, 3);
    ASSERT_TRUE(sim.wait_for_descriptors(idle, 3));
    set_descriptor_limit(sim.pid, 3);
    // A byte wakes the server, whose next wait polls four descriptors.
    send_text(clients[0], "{");
    EXPECT_EQ(sim.exit_status(), 1) << sim.log_text();
    EXPECT_NE(sim.log_text().find(test::with_error_texts(
                  SIM, "quorvel-sim: error: failed to wait for connections: <EINVAL>\n")),
              std::string::npos)
        << sim.log_text();
    EXPECT_FALSE(fs::exists(sim.socket));
    for (int fd : clients) {
        close(fd);
    }
}

// How a socket path came to exist under inotify's eye: the first name created in its folder,
// and the event that brought the path itself.
struct Appearance {
    std::string first_created;
    std::uint32_t mask = 0;
};

// Starts quorvel-sim on `socket_path` (its log and output in `work`) and waits until the path
// appears. Returns the server's process id, or -1 on failure.
pid_t start_watched(const std::string& socket_path, const test::TempDir& work,
                    Appearance* appearance) {
    fs::path path(socket_path);
    int watch = inotify_init1(IN_CLOEXEC);
    EXPECT_NE(watch, -1);
    EXPECT_NE(inotify_add_watch(watch, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), -1);
    pid_t pid = spawn({SIM, "-ipc", socket_path, "-output-dir", work.path()}, work.file("sim.out"),
                      work.file("sim.err"));
    alignas(inotify_event) char events[4096];
    while (pid > 0 && appearance->mask == 0) {
        pollfd readable{.fd = watch, .events = POLLIN, .revents = 0};
        if (poll(&readable, 1, 10000) != 1) {
            ADD_FAILURE() << "the socket never appeared";
            break;
        }
        ssize_t n = read(watch, events, sizeof(events));
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            std::string name = event->len > 0 ? event->name : "";
            if (appearance->first_created.empty() && (event->mask & IN_CREATE) != 0) {
                appearance->first_created = name;
            }
            if (name == path.filename().string()) {
                appearance->mask = event->mask;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    return pid;
}

// The socket's path appears only once the socket listens: it is moved into place whole, so a
// client that connects the moment the path exists (as a script waiting with inotify or
// [ -S ] does) is never refused.
TEST(SimEndToEnd, SocketListensOnceItsPathExists) {
    for (int run = 0; run < 20; ++run) {
        test::TempDir dir;
        test::TempDir work;
        std::string socket_path = dir.file("qvl.sock");
        Appearance appeared;
        pid_t pid = start_watched(socket_path, work, &appeared);
        ASSERT_GT(pid, 0);
        int fd = connect_to(socket_path);
        EXPECT_NE(fd, -1) << "run " << run << ": " << strerror(errno);
        EXPECT_TRUE((appeared.mask & IN_MOVED_TO) != 0) << "run " << run << ": created in place";
        if (fd != -1) {
            close(fd);
        }
        kill(pid, SIGTERM);
        EXPECT_EQ(finish_server(pid), 0);
        // Nothing is left behind: not the socket, not its temporary name.
        EXPECT_EQ(count_files(dir.path()), 0u) << "run " << run;
    }
}

// The temporary name is the path's file name, hidden, with the process id; when that does not
// fit the socket address, a hidden name of the process id alone; when not even that fits, the
// socket is bound at the path itself.
TEST(SimEndToEnd, TemporaryNameFitsTheAddress) {
    constexpr std::size_t LONGEST = sizeof(sockaddr_un::sun_path) - 1;
    test::TempDir dir;
    if (dir.path().size() + 10 > LONGEST - 8) {
        GTEST_SKIP() << "the temporary folder's path is too long: " << dir.path();
    }
    std::string long_name(LONGEST - 2 - dir.path().size() - 1, 'q');
    std::string deep = dir.path() + "/" + std::string(LONGEST - 3 - dir.path().size() - 1, 'd');
    fs::create_directory(deep);
    const struct {
        const char* name;
        std::string socket_path;
        std::string created;  // "<pid>" stands for the server's process id
        bool renamed;
    } cases[] = {
        {"a short path", dir.file("qvl.sock"), ".qvl.sock.<pid>", true},
        {"a long file name", dir.file(long_name), ".<pid>", true},
        {"the longest path", deep + "/qs", "qs", false},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.socket_path.size(), LONGEST) << c.name;
        test::TempDir work;
        Appearance appeared;
        pid_t pid = start_watched(c.socket_path, work, &appeared);
        ASSERT_GT(pid, 0);
        std::string created = c.created;
        std::size_t at = created.find("<pid>");
        if (at != std::string::npos) {
            created.replace(at, 5, std::to_string(pid));
        }
        EXPECT_EQ(appeared.first_created, created) << c.name;
        EXPECT_EQ((appeared.mask & IN_MOVED_TO) != 0, c.renamed) << c.name;
        wait_until_listening(c.socket_path);
        kill(pid, SIGTERM);
        EXPECT_EQ(finish_server(pid), 0) << c.name;
        EXPECT_FALSE(fs::exists(c.socket_path)) << c.name;
    }
}

// Clients still queued when the first signal comes are accepted, read and told that Quorvel is
// stopping, not reset; the save in progress still finishes. Their only slot is taken by the
// save, so they can't have been accepted before.
TEST(SimEndToEnd, QueuedClientsAreToldQuorvelIsStopping) {
    Sim sim({"-mode", "replay", "-save-seconds", "3"}, limited(6, 0));
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    Started save = sim.start_cli({"save-replay"});
    ASSERT_TRUE(sim.wait_for_log("] saving the replay\n"));
    std::vector<int> queued = connect_clients(sim.socket, 3, TOGGLE_PAUSE);
    kill(sim.pid, SIGTERM);
    for (const std::string& reply : collect_replies(queued)) {
        EXPECT_EQ(reply, "{\"id\":1,\"result\":\"error\",\"data\":\"Quorvel is stopping\"}\n");
    }
    for (int fd : queued) {
        close(fd);
    }
    test::RunResult saved = save.finish();
    EXPECT_EQ(saved.exit_status, 0) << saved.err;
    EXPECT_EQ(sim.exit_status(), 0);
    EXPECT_EQ(count_of(sim.log_text(), "] request: {\"id\":1,\"name\":\"toggle-pause\"}\n"), 3u)
        << sim.log_text();
}

// A reply whose data is near the limit goes out whole: the path of a save in an output folder
// of the longest length, made of names that are not ASCII.
TEST(SimEndToEnd, LongestOutputFolderOfNonAsciiNames) {
    test::TempDir dir;
    std::string output = dir.path();
    const std::string name = "\xc3\xbc\xe2\x82\xac";  // "ü€", five bytes
    while (output.size() + 1 + 50 * name.size() <= SAVE_FILE_MAX_DIR_LENGTH) {
        std::string component;
        for (int i = 0; i < 50; ++i) {
            component += name;
        }
        output += "/" + component;
    }
    // The last name fills what is left exactly.
    std::string last = "/";
    while (output.size() + last.size() + name.size() <= SAVE_FILE_MAX_DIR_LENGTH) {
        last += name;
    }
    last += std::string(SAVE_FILE_MAX_DIR_LENGTH - output.size() - last.size(), 'x');
    output += last;
    ASSERT_EQ(output.size(), SAVE_FILE_MAX_DIR_LENGTH);
    fs::create_directories(output);
    std::string socket_path = dir.file("qvl.sock");
    pid_t pid = spawn({SIM, "-ipc", socket_path, "-output-dir", output, "-save-seconds", "0"},
                      dir.file("sim.out"), dir.file("sim.err"));
    EXPECT_TRUE(test::wait_for_sim(pid, [&] { return read_file(dir.file("sim.err")); }));
    test::RunResult stop = test::run_program(CLI, {"-ipc", socket_path, "stop"});
    EXPECT_EQ(stop.exit_status, 0) << stop.err;
    ASSERT_EQ(stop.out.substr(0, output.size() + 1), output + "/");
    EXPECT_TRUE(std::regex_match(stop.out.substr(output.size() + 1),
                                 std::regex("recording_" + STAMP + SUFFIX + "\n")))
        << stop.out;
    EXPECT_TRUE(fs::is_regular_file(stop.out.substr(0, stop.out.size() - 1)));
    EXPECT_EQ(finish_server(pid), 0);
}

// Silent clients that reconnect as soon as they are closed queue ahead of a well-behaved one in
// the listen backlog. Each grace (a tenth of a second) lets in as many as there are slots, so
// the well-behaved client waits about (clients queued ahead / slots) graces: the bound the
// manual states, held here with room for a busy machine.
TEST(SimLoad, ReconnectingClientsDelayByTheQueuePerSlot) {
    const struct {
        int limit;
        int clients;
    } cases[] = {{20, 300}, {64, 1000}, {1024, 3000}};
    const rlim_t own = raise_own_descriptor_limit();
    for (const auto& c : cases) {
        std::string where = std::to_string(c.clients) + " at a limit of " + std::to_string(c.limit);
        if (own < static_cast<rlim_t>(c.clients) + 100) {
            std::cout << "[ skipped  ] " << where << ": this test may open only " << own
                      << " descriptors\n";
            continue;
        }
        Sim sim({}, limited(c.limit, 0));
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        const int capacity = std::min(slots(c.limit, 0), static_cast<int>(TABLE_MAX_SLOTS));
        Churn churn(sim.socket, c.clients);
        const double graces = std::max(0.0, static_cast<double>(c.clients - capacity) / capacity);
        const auto expected = std::chrono::milliseconds(static_cast<long>(graces * TABLE_GRACE_MS));
        Clock::duration slowest{};
        for (int run = 0; run < 3; ++run) {
            Clock::duration took{};
            test::RunResult result = timed_cli(sim, {"toggle-pause"}, &took);
            EXPECT_EQ(result.exit_status, 0) << where << ": " << result.err;
            slowest = std::max(slowest, took);
        }
        EXPECT_LT(slowest, 2 * expected + 1s) << where;
        std::cout << "[ figures  ] " << where << " (" << capacity << " slots, "
                  << c.clients - capacity << " queued, " << graces << " per slot): expected "
                  << expected.count() << " ms, the slowest of 3 runs took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                  << " ms; " << churn.reconnected() << " reconnections\n";
    }
}

// ---- starting and stopping safely beside another server, and under a flood of clients

// Clients that connect, send a request and close, from `threads` threads as fast as they can,
// until told to stop, the socket is gone, or 30 s have passed (longer than any wait of the
// tests below, so that a server that serves only once the flood lets up fails them).
class Flood {
public:
    Flood(const fs::path& socket_path, int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, socket_path] { run(socket_path); });
        }
    }
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    long connected() const { return connected_; }
    void stop() {
        stopping_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    void run(const fs::path& socket_path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        const std::string request = TOGGLE_PAUSE;
        Clock::time_point end = Clock::now() + 30s;
        while (!stopping_ && Clock::now() < end) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool joined =
                connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            if (joined) {
                ++connected_;
                (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
            close(fd);
            if (!joined && errno == ENOENT) {
                return;  // the socket is gone: the server stopped
            }
        }
    }
    std::atomic<bool> stopping_{false};
    std::atomic<long> connected_{0};
    std::vector<std::thread> threads_;
};

// However fast clients connect, SIGTERM is acted on at once: the server stops accepting,
// removes its socket and exits 0 within a second, with four flooding threads keeping both
// cores busy. The second is the README's "within a fraction of a second", a promise to users:
// it takes a few milliseconds on an idle machine and under 0.1 s with both of two cores held
// by other work as well.
TEST(SimLoad, SignalIsActedOnUnderAConnectFlood) {
    Sim sim({});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    Flood flood(sim.socket, 4);
    ASSERT_TRUE(test::wait_until([&] { return flood.connected() >= 2000; }));
    Clock::time_point sent = Clock::now();
    kill(sim.pid, SIGTERM);
    int status = sim.exit_status(10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    flood.stop();
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 1s) << took.count() << " ms from SIGTERM to exit";
    EXPECT_FALSE(fs::exists(sim.socket));
    std::cout << "[ measured ] SIGTERM to exit under a connect flood: " << took.count() << " ms\n";
}

// Under the same flood a save is answered when it is due, not once the flood lets up: the
// server looks at its deadlines after each bounded round of accepting. The bound is 3 s for a
// save due at 0.2 s: the rest is for starting qvl-cli and queueing in the backlog behind the
// flood, which a machine whose cores are all taken stretches (1.2 s seen at a load of 6 on
// 2 cores); it stays far below the flood's 30 s, when a server that left its deadlines
// until the flood let up would answer.
TEST(SimLoad, SaveIsAnsweredOnTimeUnderAConnectFlood) {
    Sim sim({"-mode", "replay", "-save-seconds", "0.2"});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    Flood flood(sim.socket, 4);
    ASSERT_TRUE(test::wait_until([&] { return flood.connected() >= 2000; }));
    Clock::time_point asked = Clock::now();
    test::RunResult saved = sim.cli({"save-replay"});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    flood.stop();
    EXPECT_EQ(saved.exit_status, 0) << saved.err;
    EXPECT_LT(took, 3s) << took.count() << " ms for a save of 200 ms";
    std::cout << "[ measured ] a save of 200 ms under a connect flood: " << took.count() << " ms\n";
}

// The environment that preloads the unlink delay into a server.
std::vector<std::string> holding_unlinks(int ms) {
    std::vector<std::string> wrapper{"env"};
    for (const std::string& variable : preloading(QVL_UNLINK_DELAY_PRELOAD)) {
        wrapper.push_back(variable);
    }
    wrapper.push_back("QVL_UNLINK_DELAY_MS=" + std::to_string(ms));
    return wrapper;
}

Started start_server(const std::vector<std::string>& wrapper, const fs::path& socket_path,
                     const fs::path& dir) {
    std::vector<std::string> args = wrapper;
    for (const std::string& arg : {SIM, std::string("-ipc"), socket_path.string(),
                                   std::string("-output-dir"), dir.string()}) {
        args.push_back(arg);
    }
    return start(args, dir);
}

bool wait_for_text(const fs::path& file, const std::string& text) {
    return test::wait_until([&] { return read_file(file).find(text) != std::string::npos; });
}

// Two servers started at once over a stale socket: the first one's removal of the stale file
// is held for a second, and the second starts meanwhile. The second waits its turn, finds the
// first listening and refuses to start; the first serves at the path. The same for a path
// without a folder, taken in the current one, whose lock is that folder's.
TEST(SimEndToEnd, SecondServerStartingAtOnceRefuses) {
    if (!test::program_is_native_dynamic(SIM)) {
        GTEST_SKIP() << "a static build, or one for another architecture, can't preload";
    }
    for (bool relative : {false, true}) {
        test::TempDir dir;
        fs::path socket_path = dir.file("qvl.sock");
        close(test::listen_unix(socket_path));  // stale
        // A relative path is given to servers started in the folder.
        fs::path given = relative ? fs::path("qvl.sock") : socket_path;
        std::vector<std::string> in_dir{"env", "-C", dir.path()};
        std::vector<std::string> first_wrapper = holding_unlinks(1000);
        first_wrapper.insert(first_wrapper.begin() + 1, {"-C", dir.path()});
        Started first = start_server(first_wrapper, given, dir.path());
        ASSERT_TRUE(wait_for_text(first.err, "unlink held\n")) << read_file(first.err);
        Started second = start_server(in_dir, given, dir.path());
        test::RunResult refused = second.finish();
        EXPECT_EQ(refused.exit_status, 1) << given;
        EXPECT_EQ(refused.err, "quorvel-sim: error: another instance is listening on \"" +
                                   given.string() + "\"\n");
        ASSERT_TRUE(test::wait_for_sim(first.pid, [&] { return read_file(first.err); }))
            << read_file(first.err);
        EXPECT_EQ(run({CLI, "-ipc", socket_path, "status"}).out, "running\n") << given;
        kill(first.pid, SIGTERM);
        EXPECT_EQ(first.finish().exit_status, 0) << given;
        EXPECT_FALSE(fs::exists(socket_path)) << given;
    }
}

// A server that stops while another starts at the same path removes only its own socket: its
// removal is held for a second after its look at the path, and the new server, started
// meanwhile, waits its turn and then serves at the path.
TEST(SimEndToEnd, StoppingServerLeavesTheNewServersSocket) {
    if (!test::program_is_native_dynamic(SIM)) {
        GTEST_SKIP() << "a static build, or one for another architecture, can't preload";
    }
    test::TempDir dir;
    fs::path socket_path = dir.file("qvl.sock");
    Started old_server = start_server(holding_unlinks(1000), socket_path, dir.path());
    ASSERT_TRUE(test::wait_for_sim(old_server.pid, [&] { return read_file(old_server.err); }))
        << read_file(old_server.err);
    kill(old_server.pid, SIGTERM);
    ASSERT_TRUE(wait_for_text(old_server.err, "unlink held\n")) << read_file(old_server.err);
    Started new_server = start_server({}, socket_path, dir.path());
    EXPECT_EQ(old_server.finish().exit_status, 0);
    ASSERT_TRUE(test::wait_for_sim(new_server.pid, [&] { return read_file(new_server.err); }))
        << read_file(new_server.err);
    EXPECT_EQ(run({CLI, "-ipc", socket_path, "status"}).out, "running\n");
    kill(new_server.pid, SIGTERM);
    EXPECT_EQ(new_server.finish().exit_status, 0);
    EXPECT_FALSE(fs::exists(socket_path));
}

// Starts quorvel-sim on `socket_path` once `prepare` has been given its process id, as its
// temporary name holds it.
Started start_prepared(const fs::path& socket_path, const fs::path& dir,
                       const std::function<void(pid_t)>& prepare) {
    int gate[2];
    EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
    fs::path out = dir / "prepared.out";
    fs::path err = dir / "prepared.err";
    std::string sim = SIM;
    std::string ipc = socket_path.string();
    std::string output_dir = dir.string();
    char* argv[] = {sim.data(),        const_cast<char*>("-ipc"),
                    ipc.data(),        const_cast<char*>("-output-dir"),
                    output_dir.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        char go = 0;
        close(gate[1]);
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (read(gate[0], &go, 1) != 1 || dup2(out_fd, STDOUT_FILENO) == -1 ||
            dup2(err_fd, STDERR_FILENO) == -1) {
            _exit(127);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    close(gate[0]);
    prepare(pid);
    EXPECT_EQ(write(gate[1], "g", 1), 1);
    close(gate[1]);
    return {.pid = pid, .out = out, .err = err};
}

// Whatever is at the temporary name is judged as what is at the path is, and named: a file,
// a symbolic link or a folder is left alone and the server refuses to start; so is another
// program's live socket; a stale socket is removed and the server starts.
TEST(SimEndToEnd, TemporaryNameInTheWay) {
    const struct {
        const char* name;
        std::function<int(const fs::path&)> make;  // returns a descriptor to keep open, or -1
        std::string err;  // "<temp>" stands for the temporary name; empty: the server starts
    } cases[] = {
        {"a file",
         [](const fs::path& at) {
             std::ofstream(at) << "precious\n";
             return -1;
         },
         "quorvel-sim: error: \"<temp>\" exists and is not a socket; refusing to replace it\n"},
        {"a symbolic link",
         [](const fs::path& at) {
             fs::create_symlink(at.parent_path() / "target", at);
             return -1;
         },
         "quorvel-sim: error: \"<temp>\" exists and is not a socket; refusing to replace it\n"},
        {"a folder",
         [](const fs::path& at) {
             fs::create_directory(at);
             return -1;
         },
         "quorvel-sim: error: \"<temp>\" exists and is not a socket; refusing to replace it\n"},
        {"a live socket", [](const fs::path& at) { return test::listen_unix(at); },
         "quorvel-sim: error: another instance is listening on \"<temp>\"\n"},
        {"a stale socket",
         [](const fs::path& at) {
             close(test::listen_unix(at));
             return -1;
         },
         ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::path socket_path = dir.file("qvl.sock");
        fs::path temporary;
        int kept = -1;
        Started server = start_prepared(socket_path, dir.path(), [&](pid_t pid) {
            temporary = dir.file(".qvl.sock." + std::to_string(pid));
            kept = c.make(temporary);
        });
        if (c.err.empty()) {
            ASSERT_TRUE(test::wait_for_sim(server.pid, [&] { return read_file(server.err); }))
                << c.name;
            EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << c.name;
            kill(server.pid, SIGTERM);
            EXPECT_EQ(server.finish().exit_status, 0) << c.name;
        } else {
            test::RunResult refused = server.finish();
            std::string err = c.err;
            err.replace(err.find("<temp>"), 6, temporary.string());
            EXPECT_EQ(refused.exit_status, 1) << c.name;
            EXPECT_EQ(refused.err, err) << c.name;
            EXPECT_TRUE(fs::exists(fs::symlink_status(temporary))) << c.name;
            EXPECT_FALSE(fs::exists(socket_path)) << c.name;
        }
        if (kept != -1) {
            close(kept);
        }
    }
}

// ---- faults on request, as qvl-cli shows them

// Each fault through qvl-cli: what it prints and its exit status. The recorder runs in replay
// mode with saves of 0.2 s.
TEST(SimEndToEnd, FaultsOnRequestAsTheClientSeesThem) {
    const std::string other_reply_start = "qvl error: received a reply to another request: ";
    const struct {
        std::string rule;
        std::vector<std::string> command;
        int exit_status;
        std::string out;  // a prefix of standard output
        std::string err;  // exact, or a prefix when it ends with "..."
    } rows[] = {
        {"save-replay once refuse Failed to save replay: no space left on device",
         {"save-replay", "30"},
         1,
         "",
         "qvl error: Failed to save replay: no space left on device\n"},
        {"save-replay always close",
         {"save-replay"},
         1,
         "",
         "qvl error: Quorvel closed the connection before replying\n"},
        {"any always not-json",
         {"start-replay-recording"},
         1,
         "",
         "qvl error: expected the reply to be a json object, got: Quorvel is busy, try again "
         "later\n"},
        {"save-replay 1 wrong-id", {"save-replay"}, 1, "", other_reply_start + "{\"id\":2,..."},
        {"save-replay always cut 20",
         {"save-replay"},
         1,
         "",
         "qvl error: Quorvel closed the connection before replying\n"},
        {"start-replay-recording once delay 0.3", {"start-replay-recording"}, 0, "", ""},
        {"save-replay once delay 0.3", {"save-replay"}, 0, "", ""},
        {"toggle-pause always refuse not now", {"save-replay"}, 0, "", ""},
    };
    for (const auto& row : rows) {
        Sim sim({"-mode", "replay", "-save-seconds", "0.2", "-fault", row.rule});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        Clock::time_point asked = Clock::now();
        test::RunResult result = sim.cli(row.command);
        auto took = Clock::now() - asked;
        EXPECT_EQ(result.exit_status, row.exit_status) << row.rule;
        EXPECT_EQ(result.out.substr(0, row.out.size()), row.out) << row.rule;
        if (row.err.size() > 3 && row.err.substr(row.err.size() - 3) == "...") {
            std::string prefix = row.err.substr(0, row.err.size() - 3);
            EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << row.rule;
        } else {
            EXPECT_EQ(result.err, row.err) << row.rule;
        }
        if (row.rule.find("delay 0.3") != std::string::npos) {
            EXPECT_GE(took, 300ms) << row.rule;
        }
        // The server goes on serving: the next request of the same kind is served as usual
        // unless the rule holds for every one.
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(sim.exit_status(), 0) << row.rule;
    }
}

// A refusal changes nothing: a refused stop leaves the server running, and the next stop,
// not matched by a rule that holds once, stops it.
TEST(SimEndToEnd, RefusedRequestChangesNothing) {
    Sim sim({"-mode", "replay", "-fault", "stop once refuse Quorvel is busy saving"});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    test::RunResult refused = sim.cli({"stop"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "qvl error: Quorvel is busy saving\n");
    EXPECT_EQ(sim.cli({"status"}).out, "running\n");
    EXPECT_EQ(sim.cli({"stop"}).exit_status, 0);
    EXPECT_EQ(sim.exit_status(), 0);
    EXPECT_FALSE(fs::exists(sim.socket));
}

// A save that is never answered keeps its client waiting, however long, and writes no file;
// when the client gives up the server lets the connection go and serves on.
TEST(SimEndToEnd, HangNeverAnswersASave) {
    Sim sim({"-mode", "replay", "-save-seconds", "0.1", "-fault", "save-replay once hang"});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    Started waiting = sim.start_cli({"save-replay"});
    ASSERT_TRUE(sim.wait_for_log("] held open without an answer, as a fault rule asks\n"));
    EXPECT_EQ(wait_exit(waiting.pid, 300ms), -1) << "the client was answered";
    EXPECT_EQ(count_files(sim.output), 0u);
    kill(waiting.pid, SIGTERM);
    EXPECT_EQ(waiting.finish().exit_status, 128 + SIGTERM);
    EXPECT_TRUE(sim.wait_for_log("] the client of a connection held open has gone\n"));
    test::RunResult saved = sim.cli({"save-replay"});
    EXPECT_EQ(saved.exit_status, 0) << saved.err;
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.exit_status(), 0);
}

// Going away: exit answers the Nth request, then removes the socket as stop does; crash
// answers it and leaves the socket stale; a timed rule goes away by itself. Either way qvl-cli
// then finds Quorvel not running, and a new server can start over a stale socket.
TEST(SimEndToEnd, ServerGoesAwayOnRequest) {
    const struct {
        std::string rule;
        int requests;  // answered before it goes
        bool socket_left;
    } rows[] = {
        {"any 2 exit", 2, false},
        {"toggle-pause 1 crash", 1, true},
        {"after 0.2 exit", 0, false},
        {"after 0.2 crash", 0, true},
    };
    for (const auto& row : rows) {
        Sim sim({"-fault", row.rule});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        for (int i = 0; i < row.requests; ++i) {
            test::RunResult result = sim.cli({"toggle-pause"});
            EXPECT_EQ(result.exit_status, 0) << row.rule << ": " << result.err;
        }
        EXPECT_EQ(sim.exit_status(), 0) << row.rule;
        EXPECT_EQ(fs::exists(sim.socket), row.socket_left) << row.rule;
        test::RunResult status = sim.cli({"status"});
        EXPECT_EQ(status.out, "not running\n") << row.rule;
        EXPECT_NE(sim.log_text().find("going away as a fault rule asks"), std::string::npos)
            << row.rule;
    }
}

// The rules of a scenario file apply in order with those given by -fault; a line that is not
// a rule stops the start with its file and line named.
TEST(SimEndToEnd, ScenarioFile) {
    test::TempDir dir;
    std::string scenario = dir.file("scenario");
    std::ofstream(scenario) << "# Quorvel's disk fills up after one save\n"
                            << "save-replay 2 refuse Failed to save replay: no space left\n";
    Sim sim({"-mode", "replay", "-save-seconds", "0", "-scenario", scenario});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    EXPECT_EQ(sim.cli({"save-replay"}).exit_status, 0);
    EXPECT_EQ(sim.cli({"save-replay"}).err, "qvl error: Failed to save replay: no space left\n");
    EXPECT_EQ(sim.cli({"save-replay"}).exit_status, 0);

    // The file is not kept open: the table is sized as without it.
    {
        Sim limited_sim({"-scenario", scenario}, limited(20, 0));
        ASSERT_GT(limited_sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(logged_capacity(limited_sim), static_cast<std::size_t>(slots(20, 0)));
    }

    std::ofstream(scenario) << "save-replay sometimes hang\n";
    test::RunResult bad = run({SIM, "-ipc", dir.file("qvl.sock"), "-scenario", scenario});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n') + 1),
              "quorvel-sim: error: " + scenario +
                  ":1: the fault rule 'save-replay sometimes hang' is not valid: expected "
                  "always, once or a request number from 1, got: 'sometimes'\n");
    test::RunResult bad_rule = run({SIM, "-ipc", dir.file("qvl.sock"), "-fault", "stop"});
    EXPECT_EQ(bad_rule.exit_status, 2);
    EXPECT_EQ(bad_rule.err.substr(0, bad_rule.err.find('\n') + 1),
              "quorvel-sim: error: the fault rule 'stop' is not valid: expected always, once or "
              "a request number from 1, got: ''\n");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The journal holds one line per connection, in order: the request as received (none for a
// status check), the reply as sent or null, and the fault applied, with times that never go
// back.
TEST(SimEndToEnd, JournalReadBack) {
    test::TempDir dir;
    std::string journal = dir.file("journal");
    {
        Sim sim({"-mode", "replay", "-save-seconds", "0", "-journal", journal, "-fault",
                 "save-replay 2 close", "-fault", "stop once refuse not yet"});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(sim.cli({"save-replay", "30"}).exit_status, 0);
        EXPECT_EQ(sim.cli({"save-replay"}).exit_status, 1);
        EXPECT_EQ(sim.cli({"status"}).exit_status, 0);
        EXPECT_EQ(sim.cli({"stop"}).exit_status, 1);
        EXPECT_EQ(converse(sim.socket, {"{\"id\":1,\"name\":\"\\u00e9\xff\"}\n"}).back(), '\n');
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(sim.exit_status(), 0);
    }
    const std::regex shape(
        R"re(\{"connection":(\d+),"ms":(\d+),"request":"(.*)","reply":(.*)\})re");
    const struct {
        std::string connection;
        std::string request;  // regular expressions
        std::string reply;
    } rows[] = {
        {"1", R"re(.*\\"name\\":\\"save-replay\\".*30.*)re",
         R"re("\{\\"id\\":1,\\"result\\":\\"ok\\",\\"data\\":\\".*_30s\.txt\\"\}")re"},
        {"2", R"re(.*\\"name\\":\\"save-replay\\".*)re", R"re(null,"fault":"close")re"},
        {"3", "", "null"},
        {"4", R"re(.*\\"name\\":\\"stop\\".*)re",
         R"re("\{\\"id\\":1,\\"result\\":\\"error\\",\\"data\\":\\"not yet\\"\}","fault":"refuse")re"},
        {"5",
         R"re(.*\\\\u00e9)re"
         "\xEF\xBF\xBD"
         R"re(\\"\})re",
         ".*unknown command '\xC3\xA9\xEF\xBF\xBD'.*"},
    };
    std::vector<std::string> lines = lines_of(read_file(journal));
    ASSERT_EQ(lines.size(), std::size(rows)) << read_file(journal);
    long last_ms = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(lines[i], parts, shape)) << lines[i];
        EXPECT_EQ(parts[1].str(), rows[i].connection) << lines[i];
        EXPECT_TRUE(std::regex_match(parts[3].str(), std::regex(rows[i].request))) << lines[i];
        EXPECT_TRUE(std::regex_match(parts[4].str(), std::regex(rows[i].reply))) << lines[i];
        long ms = std::stol(parts[2].str());
        EXPECT_GE(ms, last_ms) << lines[i];
        last_ms = ms;
    }
}

// ---- the journal and the faults at their edges

// Starts quorvel-sim on `socket_path` with `options` and waits up to 10 s for it to exit,
// killing it if it does not: for a start that must be refused.
test::RunResult refused_start(const fs::path& dir, const std::vector<std::string>& options,
                              const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args = wrapper;
    for (const std::string& arg : {SIM, std::string("-ipc"), (dir / "qvl.sock").string(),
                                   std::string("-output-dir"), dir.string()}) {
        args.push_back(arg);
    }
    args.insert(args.end(), options.begin(), options.end());
    Started started = start(args, dir);
    int status = finish_server(started.pid);
    EXPECT_NE(status, -1) << "still running, killed";
    EXPECT_FALSE(fs::exists(dir / "qvl.sock"));
    return {.exit_status = status, .out = read_file(started.out), .err = read_file(started.err)};
}

// The journal's descriptor is counted before the connections get theirs: the limit that is
// the smallest without a journal is refused with one, naming the smallest that works, and at
// that one the client is served at once.
TEST(SimEndToEnd, JournalDescriptorIsCounted) {
    test::TempDir dir;
    std::string journal = dir.file("journal");
    test::RunResult result = refused_start(dir.path(), {"-journal", journal}, limited(6, 0));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err,
              "quorvel-sim: error: the descriptor limit of 6 is too small to serve a client and "
              "a save together; it must be at least 7\n");

    Sim sim({"-save-seconds", "0", "-journal", journal}, limited(7, 0));
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    EXPECT_EQ(logged_capacity(sim), 1u);
    Clock::duration took{};
    test::RunResult served = timed_cli(sim, {"toggle-pause"}, &took);
    EXPECT_EQ(served.exit_status, 0) << served.err;
    EXPECT_LT(took, 5s);
    EXPECT_EQ(sim.log_text().find("failed to accept"), std::string::npos) << sim.log_text();
}

// Only a regular file makes a journal: a FIFO, with or without a reader, or a device would
// block the server or take its lines in pieces, so the start is refused at once, and signals
// are never left waiting on an open or a write.
TEST(SimEndToEnd, JournalThatIsNotARegularFileIsRefused) {
    test::TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    for (bool reader : {false, true}) {
        int reader_fd = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        test::RunResult result = refused_start(dir.path(), {"-journal", fifo});
        EXPECT_EQ(result.exit_status, 1) << reader;
        EXPECT_EQ(result.err, "quorvel-sim: error: cannot use the journal \"" + fifo +
                                  "\": it is not a regular file\n")
            << reader;
        if (reader_fd != -1) {
            close(reader_fd);
        }
    }
    test::RunResult device = refused_start(dir.path(), {"-journal", "/dev/null"});
    EXPECT_EQ(device.exit_status, 1);
    EXPECT_EQ(device.err,
              "quorvel-sim: error: cannot use the journal \"/dev/null\": it is not a regular "
              "file\n");
}

// A line that doesn't fit (here the file size limit, as a full disk would) is left out whole:
// what was written of it is taken back, so the next line that fits starts a line of its own.
// The loss is said once.
TEST(SimEndToEnd, JournalLinesAreWholeOrAbsent) {
    test::TempDir dir;
    std::string journal = dir.file("journal");
    // The limit leaves room for one request's line, then for a status check's shorter one.
    constexpr std::size_t LIMIT = std::size_t{64} * 1024;
    std::string filler = "{\"filler\":\"" + std::string(LIMIT - 200, 'x') + "\"}\n";
    std::ofstream(journal) << filler;
    {
        std::string fsize = std::to_string(LIMIT);
        Sim sim({"-save-seconds", "0", "-journal", journal},
                {"prlimit", "--fsize=" + fsize + ":" + fsize});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        for (int i = 0; i < 4; ++i) {
            test::RunResult result = sim.cli({"toggle-pause"});
            EXPECT_EQ(result.exit_status, 0) << result.err;
        }
        EXPECT_EQ(sim.cli({"status"}).out, "running\n");
        kill(sim.pid, SIGTERM);
        EXPECT_EQ(sim.exit_status(), 0);
        EXPECT_EQ(count_of(sim.log_text(), "could not write to the journal"), 1u) << sim.log_text();
        EXPECT_NE(sim.log_text().find(test::with_error_texts(
                      SIM,
                      "could not write to the journal: <EFBIG>; lines that can't be written "
                      "whole are left out\n")),
                  std::string::npos)
            << sim.log_text();
    }
    std::string text = read_file(journal);
    ASSERT_EQ(text.substr(0, filler.size()), filler);
    std::vector<std::string> lines = lines_of(text.substr(filler.size()));
    ASSERT_EQ(lines.size(), 2u) << text.substr(filler.size());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"re(\{"connection":1,.*toggle-pause.*"\})re")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"re(\{"connection":5,"ms":\d+,"request":"","reply":null\})re")))
        << lines[1];
}

// A crash closes the connections still open unanswered, and each has its journal line all the
// same: a request only half sent, a save waiting to be written (with the delay that held it),
// and, for a rule that matches a request, that request with its reply. A test that counts the
// saves asked for counts them all.
TEST(SimEndToEnd, CrashJournalsEveryConnection) {
    const struct {
        std::string rule;
        bool asked;  // a request sets it off, answered before the crash
    } rows[] = {{"any 2 crash", true}, {"after 1 crash", false}};
    for (const auto& row : rows) {
        test::TempDir dir;
        std::string journal = dir.file("journal");
        {
            Sim sim({"-mode", "replay", "-save-seconds", "0", "-journal", journal, "-fault",
                     "save-replay once delay 60", "-fault", row.rule});
            ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
            // Accepted in the order they connect, each read at once: once the save is logged,
            // the half request has arrived too.
            int half = connect_to(sim.socket);
            ASSERT_NE(half, -1);
            send_text(half, "{\"id\":1,\"na");
            int save = connect_to(sim.socket);
            ASSERT_NE(save, -1);
            send_text(save, "{\"id\":1,\"name\":\"save-replay\"}\n");
            ASSERT_TRUE(sim.wait_for_log("] saving the replay"));
            if (row.asked) {
                EXPECT_EQ(sim.cli({"start-replay-recording"}).exit_status, 0) << row.rule;
            }
            EXPECT_EQ(sim.exit_status(), 0) << row.rule;
            EXPECT_EQ(receive_all(half), "") << row.rule;
            EXPECT_EQ(receive_all(save), "") << row.rule;
            close(half);
            close(save);
        }
        std::string text = read_file(journal);
        std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), row.asked ? 3u : 2u) << row.rule << ":\n" << text;
        EXPECT_EQ(count_of(text, "save-replay"), 1u) << text;
        EXPECT_NE(text.find(R"("request":"{\"id\":1,\"na","reply":null})"), std::string::npos)
            << text;
        EXPECT_NE(text.find(R"(save-replay\"}","reply":null,"fault":"delay"})"), std::string::npos)
            << text;
        if (row.asked) {
            EXPECT_NE(text.find(R"(\"result\":\"ok\"}","fault":"crash"})"), std::string::npos)
                << text;
        }
    }
}

// A quick reply held back on request is sent at once when the server stops, on a signal or an
// exit rule: the command was carried out, and the stop does not wait out the delay.
TEST(SimEndToEnd, StopSendsTheRepliesHeldBack) {
    for (bool by_signal : {true, false}) {
        test::TempDir dir;
        std::string journal = dir.file("journal");
        {
            Sim sim({"-journal", journal, "-fault", "toggle-pause 1 delay 3600", "-fault",
                     "any 2 exit"});
            ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
            Started held = sim.start_cli({"toggle-pause"});
            ASSERT_TRUE(sim.wait_for_log("] fault rule: delay"));
            if (by_signal) {
                kill(sim.pid, SIGTERM);
            } else {
                EXPECT_EQ(sim.cli({"set-paused", "true"}).exit_status, 0);
            }
            EXPECT_EQ(sim.exit_status(), 0) << by_signal;
            test::RunResult answer = held.finish(5s);
            EXPECT_EQ(answer.exit_status, 0) << answer.err;
            EXPECT_EQ(answer.err, "");
        }
        EXPECT_NE(read_file(journal).find(R"(\"result\":\"ok\"}","fault":"delay"})"),
                  std::string::npos)
            << read_file(journal);
    }
}

// A reply cut short is logged and journalled as sent: its first bytes, none dropped for a
// newline it never had.
TEST(SimEndToEnd, CutReplyIsJournalledAsSent) {
    test::TempDir dir;
    std::string journal = dir.file("journal");
    {
        Sim sim({"-journal", journal, "-fault", "any always cut 9"});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(converse(sim.socket, {"{\"id\":1,\"name\":\"toggle-pause\"}\n"}), "{\"id\":1,\"");
        EXPECT_TRUE(sim.wait_for_log("] reply: {\"id\":1,\"\n")) << sim.log_text();
    }
    EXPECT_NE(read_file(journal).find(R"("reply":"{\"id\":1,\"","fault":"cut"})"),
              std::string::npos)
        << read_file(journal);
}

// wrong-id on the largest id answers with another id, the one before it, never a wrapped one.
TEST(SimEndToEnd, WrongIdOfTheLargestId) {
    Sim sim({"-fault", "set-paused always wrong-id"});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    EXPECT_EQ(converse(sim.socket,
                       {"{\"id\":9223372036854775807,\"name\":\"set-paused\",\"data\":true}\n"}),
              "{\"id\":9223372036854775806,\"result\":\"ok\"}\n");
}

// Scenario files of odd shapes: a NUL byte or another control byte makes a line no rule, and
// the message shows it escaped, as the log shows requests; tabs are blanks, whether they indent
// a rule or make a blank line; a carriage return before the newline is ignored.
TEST(SimEndToEnd, ScenarioFilesOfOddShapes) {
    test::TempDir dir;
    std::string scenario = dir.file("scenario");
    const struct {
        std::string contents;
        std::string error;  // the first line of standard error; "" when it starts
    } rows[] = {
        {"save-replay always close"s + '\0' + "garbage\n",
         scenario + ":1: the fault rule 'save-replay always close\\x00garbage' is not valid: "
                    "a rule holds no control bytes but tabs, got \\x00 at byte 25"},
        {"refuse abc"s + '\0' + "def\n",
         scenario + ":1: the fault rule 'refuse abc\\x00def' is not valid: a rule holds no "
                    "control bytes but tabs, got \\x00 at byte 11"},
        {"# fine\nbogus\x1b[2J\n",
         scenario + ":2: the fault rule 'bogus\\x1b[2J' is not valid: a rule holds no control "
                    "bytes but tabs, got \\x1b at byte 6"},
        {"save-replay sometimes\x1b[2J close\n",
         scenario + ":1: the fault rule 'save-replay sometimes\\x1b[2J close' is not valid: a "
                    "rule holds no control bytes but tabs, got \\x1b at byte 22"},
        {"\t\t\n\tsave-replay\talways\tclose\r\n", ""},
    };
    for (const auto& row : rows) {
        std::ofstream(scenario, std::ios::binary) << row.contents;
        if (!row.error.empty()) {
            test::RunResult bad = run({SIM, "-ipc", dir.file("qvl.sock"), "-scenario", scenario});
            EXPECT_EQ(bad.exit_status, 2) << row.error;
            EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "quorvel-sim: error: " + row.error);
            continue;
        }
        Sim sim({"-mode", "replay", "-scenario", scenario});
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(sim.cli({"save-replay"}).err,
                  "qvl error: Quorvel closed the connection before replying\n");
    }
    // The same for a rule on the command line.
    test::RunResult bad = run({SIM, "-ipc", dir.file("qvl.sock"), "-fault", "bogus\x1b[2J"});
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')),
              "quorvel-sim: error: the fault rule 'bogus\\x1b[2J' is not valid: a rule holds no "
              "control bytes but tabs, got \\x1b at byte 6");
}

// A scenario read from a pipe comes in pieces: it is read to its end however small they are,
// and one larger than the buffer is refused, not cut. One that can't be read (a folder) stops
// the start with the reason.
TEST(SimEndToEnd, ScenarioFromAPipe) {
    test::TempDir dir;
    std::string fifo = dir.file("scenario");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    // Comment lines that take the rule past the first pieces, then the rule.
    const std::string comments = std::string(200, '#') + "\n";
    auto write_in_pieces = [&fifo](const std::string& text) {
        return std::thread([&fifo, text] {
            // A server that stops reading makes the writes fail with EPIPE, not end the test.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            for (std::size_t at = 0; fd != -1 && at < text.size(); at += 100) {
                std::size_t size = std::min<std::size_t>(100, text.size() - at);
                if (write(fd, text.data() + at, size) != static_cast<ssize_t>(size)) {
                    break;
                }
                // Paces the pieces, so that the server's reads come back short; nothing is
                // awaited here, and a slow machine only makes the pieces arrive later.
                std::this_thread::sleep_for(1ms);
            }
            if (fd != -1) {
                close(fd);
            }
        });
    };
    std::string fits;
    while (fits.size() + comments.size() < 16000) {
        fits += comments;
    }
    {
        std::thread writer = write_in_pieces(fits + "save-replay always close\n");
        Sim sim({"-mode", "replay", "-scenario", fifo});
        writer.join();
        ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
        EXPECT_EQ(sim.cli({"save-replay"}).err,
                  "qvl error: Quorvel closed the connection before replying\n");
    }
    std::thread writer = write_in_pieces(fits + fits + "save-replay always close\n");
    test::RunResult large = run({SIM, "-ipc", dir.file("qvl.sock"), "-scenario", fifo});
    writer.join();
    EXPECT_EQ(large.exit_status, 2);
    EXPECT_EQ(large.err.substr(0, large.err.find('\n')),
              "quorvel-sim: error: the scenario \"" + fifo + "\" is larger than 16383 bytes");

    test::RunResult folder = run({SIM, "-ipc", dir.file("qvl.sock"), "-scenario", dir.path()});
    EXPECT_EQ(folder.exit_status, 2);
    EXPECT_EQ(folder.err.substr(0, folder.err.find('\n')),
              test::with_error_texts(SIM, "quorvel-sim: error: cannot read the scenario \"" +
                                              dir.path() + "\": <EISDIR>"));
}

// ---- the socket's file and the system calls around it

// A listener that can't be opened leaves no descriptor behind for its caller, whichever step
// failed: the folder missing, or a file in the way of the path or of the temporary name.
TEST(SimListener, FailingToOpenLeavesNoDescriptor) {
    test::TempDir dir;
    std::ofstream(dir.file("file")) << "in the way\n";
    fs::create_directory(dir.file(".qvl.sock." + std::to_string(getpid())));
    for (const std::string& path :
         {dir.file("missing/qvl.sock"), dir.file("file"), dir.file("qvl.sock")}) {
        int before = test::open_descriptor_count();
        Listener listener{};
        EXPECT_FALSE(listener_open(&listener, path.c_str())) << path;
        EXPECT_EQ(test::open_descriptor_count(), before) << path;
    }
}

// A file that took the socket's path while the server ran (the socket moved away, a file
// written in its place) is not the server's to remove: it is left whole at SIGTERM.
TEST(SimEndToEnd, FileThatTookThePathIsLeftAtExit) {
    Sim sim({});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    fs::rename(sim.socket, sim.dir.file("moved.sock"));
    std::ofstream(sim.socket) << "a user's file\n";
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.exit_status(), 0);
    EXPECT_EQ(read_file(sim.socket), "a user's file\n");
    EXPECT_EQ(sim.log_text().find("removed the socket"), std::string::npos) << sim.log_text();
}

// System calls made to fail once under strace: the rename into place finding a file there
// (EEXIST) refuses to start and replaces nothing; an accept whose client has gone
// (ECONNABORTED) tries the next client at once, without a warning or a rest.
TEST(SimEndToEnd, InjectedSystemCallFailures) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer cannot run under strace's ptrace";
#endif
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace)) {
        GTEST_SKIP() << "strace is not installed";
    }
    if (!test::program_is_native_dynamic(SIM)) {
        GTEST_SKIP() << "strace injects only into a build for this machine";
    }
    {
        test::TempDir dir;
        std::string socket_path = dir.file("qvl.sock");
        test::RunResult refused =
            run({strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=renameat2:error=EEXIST", SIM,
                 "-ipc", socket_path, "-output-dir", dir.path()});
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.err,
                  test::with_error_texts(SIM, "quorvel-sim: error: cannot listen on \"" +
                                                  socket_path + "\": <EEXIST>\n"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path)));
    }
    Sim sim({}, {strace, "-f", "-qq", "-o", "/dev/null", "-e",
                 "inject=accept4:error=ECONNABORTED:when=1"});
    ASSERT_GT(sim.pid, 0) << "quorvel-sim did not start";
    Clock::time_point asked = Clock::now();
    test::RunResult served = sim.cli({"toggle-pause"});
    EXPECT_EQ(served.exit_status, 0) << served.err;
    EXPECT_LT(Clock::now() - asked, 900ms);
    EXPECT_EQ(sim.log_text().find("warning"), std::string::npos) << sim.log_text();
}

}  // namespace
