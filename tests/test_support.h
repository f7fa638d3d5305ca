// Test fixtures shared by the suites: temporary directories, a scripted Unix-socket peer,
// running a built program as a process, and capturing the log sink and standard output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes
/// (and, with its programs, by a watcher if the test process is killed).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// Returns path()/name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/// Polls `condition` (every few milliseconds, starting at once) until it holds or `limit` has
/// passed. Returns whether it held. Tests wait for an event this way, never for a fixed time.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

/// The whole of the file at `path`, or "" if it can't be read.
std::string read_file(const std::string& path);

/// What quorvel-sim logs once its socket takes connections: the line comes after listen(), so
/// a client can connect from then on.
inline constexpr const char* SIM_LISTENING = "quorvel-sim: listening on";

/// Waits until quorvel-sim, the child process `pid`, has logged that it listens, reading its
/// log (standard error) with `log` on each poll. Returns false once the process has ended
/// (left for the caller to reap) or `limit` has passed without the line.
bool wait_for_sim(int pid, const std::function<std::string()>& log,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

/// A test's name made from a table row's description: letters and digits stay, every other
/// byte becomes '_'.
std::string name_for_test(const char* description);

/// Creates a listening Unix stream socket at `path`; returns its descriptor (asserts on failure).
int listen_unix(const std::string& path);

/// What a scripted peer does with the one connection it accepts.
struct PeerScript {
    /// Read the request line (up to its newline) before replying; false replies at once.
    bool read_request = true;
    /// Wait this long after reading the request before the first chunk.
    std::chrono::milliseconds delay{0};
    /// Sent in order, each with `gap` before it (except the first), then the peer closes.
    std::vector<std::string> chunks{};
    std::chrono::milliseconds gap{0};
    /// With no chunks: keep the connection open until the client closes it.
    bool hold_open = false;
    /// After the chunks, read until the client closes, adding what arrives to the recorded
    /// request: a client sends nothing after its request line.
    bool record_until_close = false;
    /// Make the close a reset: wait until the request line has arrived but leave it unread, play
    /// the chunks, then close with SO_LINGER 0. On a Unix stream socket SO_LINGER 0 alone still
    /// ends the connection in order; close reports ECONNRESET to the other end only when it
    /// leaves unread bytes behind. Overrides `read_request`.
    bool reset = false;
};

/// A peer in a thread that listens at a path, accepts one connection, records the exact bytes
/// of the request and plays its script.
class ScriptedPeer {
public:
    ScriptedPeer(const std::string& path, PeerScript script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;
    /// Waits for the peer to finish and returns the bytes it received.
    const std::string& request();

private:
    void serve();
    int listener_;
    PeerScript script_;
    std::string request_;
    std::thread thread_;
};

/// The outcome of running a program to its end.
struct RunResult {
    int exit_status = -1;  // the exit code, or 128 + signal number
    std::string out;
    std::string err;
};

/// Options for `run_program`.
struct RunOptions {
    /// Path standard output goes to instead of being captured (e.g. "/dev/full").
    std::string stdout_path{};
    /// Standard output is a pipe whose read end is already closed.
    bool stdout_closed_pipe = false;
    /// Start with standard output closed.
    bool close_stdout = false;
    /// A descriptor of this process to give the program as standard output (e.g. one end of a
    /// socket pair), or -1.
    int stdout_fd = -1;
    /// Path standard error goes to instead of being captured (e.g. "/dev/full").
    std::string stderr_path{};
    /// Start with standard error closed.
    bool close_stderr = false;
    /// Close standard input instead of giving the child /dev/null.
    bool close_stdin = false;
    /// Run as this user and group id instead of the test's own, when that differs (needs root).
    int run_as_id = -1;
    /// Start with this descriptor limit (soft and hard), or the test's own when -1.
    int descriptor_limit = -1;
    /// Start with this limit on the size of a file it writes, in bytes, and SIGXFSZ ignored, so
    /// a write past it fails with EFBIG; -1 keeps the test's own.
    long file_size_limit = -1;
    /// How long `finish_program` waits before it kills the program and fails the test.
    std::chrono::milliseconds time_limit = std::chrono::minutes(1);
    /// Variables ("NAME=value") added to the environment, replacing any of the same name.
    std::vector<std::string> environment{};
};

/// A program started by `start_program` and not yet waited for.
struct Child {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string program;
    std::chrono::milliseconds time_limit = std::chrono::minutes(1);
};

/// Starts `program` with `args` (argv[1...]), capturing stdout and stderr. The child inherits
/// only its three standard descriptors, so a descriptor count taken in it is its own.
Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

/// Waits for a started program (killing it, and failing the test, once its time limit has
/// passed) and returns what it wrote.
RunResult finish_program(Child& child);

/// Runs `program` with `args` (argv[1...]) and waits for it; captures stdout and stderr.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

/// The program the process-level tests run for `built_path`: that one, or, when the environment
/// variable QVL_TEST_PROGRAMS names a directory, the program of the same file name there. CI
/// sets it to run the same tests against the static release build.
std::string program_under_test(const std::string& built_path);

/// Whether QVL_TEST_PROGRAMS is set, so the programs under test are not the suite's own build.
bool other_build_under_test();

/// Whether `program` is built for another architecture than this test, so that the kernel runs it
/// through an emulator (qemu-user, registered with binfmt_misc). False if it cannot be read.
bool runs_emulated(const std::string& program);

/// Whether the program at `path` is linked statically (has no program interpreter), so it loads
/// no preloaded library and memcheck cannot count its allocations.
bool program_is_static(const std::string& path);

/// Whether the program at `path` is dynamically linked and built for this machine, so that a
/// library of the suite's own build can be preloaded into it and valgrind can run it.
bool program_is_native_dynamic(const std::string& path);

/// `text` with each error name in angle brackets ("<EPIPE>") replaced by that error's text in
/// the C library `program` was built with, which test_strerror, a helper built beside it with
/// the same C library, prints. glibc and musl word some errors differently.
std::string with_error_texts(const std::string& program, const std::string& text);

/// The number of descriptors this process has open, or with a `pid`, that process (-1 if it
/// cannot be read).
int open_descriptor_count(int pid = 0);

/// Collects log lines through the log module's sink for the lifetime of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    /// Every message so far, each followed by a newline.
    std::string text() const;
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static void sink(unsigned level, const char* message, void* self);
    std::vector<std::string> lines_;
};

/// Redirects this process's standard output into a file for the lifetime of the object.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    /// Flushes standard output and returns everything written to it so far.
    std::string text();

private:
    int saved_fd_;
    int file_fd_;
};

}  // namespace test
