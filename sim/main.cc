// quorvel-sim: serves the stand-in recorder on a Unix domain socket, one request per connection;
// the serving loop, its signals, and main.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "options.h"
#include "server.h"

// glibc before 2.37 fortifies ppoll by calling its entry point for a 32-bit time_t even in a
// build with a 64-bit one (32-bit targets, _TIME_BITS=64): the timeout is then read as whole
// seconds and no nanoseconds, so a wait of under a second ends at once and the loop spins until
// it is due. There ppoll is called through its address, which is the C library's 64-bit entry
// point, not the inline wrapper; the wrapper's check, that the count fits the array, holds by
// construction (server_poll_set).
#if defined(__GLIBC__) && defined(__USE_TIME_BITS64) && __TIMESIZE == 32 && __USE_FORTIFY_LEVEL > 0
#if !__GLIBC_PREREQ(2, 37)
#define QVL_PPOLL_BY_ADDRESS 1
#endif
#endif

namespace {

constexpr int EXIT_USAGE = 2;

// The last signal caught, and how many have been caught.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signal_count = 0;

void on_signal(int signal_number) {
    g_signal = signal_number;
    g_signal_count = g_signal_count + 1;
}

// ppoll, with a timeout of the build's time_t.
int loop_wait(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
#ifdef QVL_PPOLL_BY_ADDRESS
    // volatile, so that the compiler cannot see through the pointer to the wrapper.
    int (*volatile call)(pollfd*, nfds_t, const timespec*, const sigset_t*) = ppoll;
    return call(fds, count, timeout, mask);
#else
    return ppoll(fds, count, timeout, mask);
#endif
}

// The loop's own state besides the server's.
struct Loop {
    sigset_t signals;              // SIGINT and SIGTERM
    sigset_t poll_mask;            // the mask during ppoll: SIGINT and SIGTERM let through
    sig_atomic_t signals_handled;  // signals the loop has acted on
    pollfd fds[SERVER_POLL_SIZE];  // one poll's descriptors, as the server lays them out
};

// SIGINT and SIGTERM stay blocked except inside ppoll, so a signal can only end the wait,
// never slip in between the flag test and the wait.
void catch_signals(Loop* loop) {
    sigset_t& signals = loop->signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &signals, &loop->poll_mask);
    sigdelset(&loop->poll_mask, SIGINT);
    sigdelset(&loop->poll_mask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_mask = signals;  // one handler at a time, so the count is never lost
    action.sa_flags = 0;       // no SA_RESTART: the signal must interrupt ppoll
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    // Standard error may be a pipe whose reader has gone; a failed log line must not end the
    // server. Sends to clients carry MSG_NOSIGNAL for the same reason.
    action.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &action, nullptr);
    // A save past the file size limit fails with EFBIG and a failure reply instead of ending
    // the server.
    (void)sigaction(SIGXFSZ, &action, nullptr);
}

// ppoll lets a blocked signal in only when it has nothing to return at once: while clients keep
// the listener readable it returns the ready descriptors, and the signal stays pending. So each
// round also takes the signals that wait, without waiting, and counts them as the handler does.
void take_pending_signals(const Loop* loop) {
    timespec no_wait{};
    int signal_number = 0;
    while ((signal_number = sigtimedwait(&loop->signals, nullptr, &no_wait)) > 0) {
        on_signal(signal_number);
    }
}

// Acts on the signals caught since the last look. The first stops accepting and answers the
// clients whose request is not complete, and those still queued; the saves in progress still
// finish. Another one ends those too, each answered with a failure. Returns whether the server
// is to exit at once.
bool on_signals(Server* server, Loop* loop) {
    sig_atomic_t count = g_signal_count;
    if (count == loop->signals_handled) {
        return false;
    }
    bool first = loop->signals_handled == 0;
    loop->signals_handled = count;
    if (first) {
        log_message(LOG_INFO, "stopping on signal %d", static_cast<int>(g_signal));
        server_stop(server);
    }
    if (count > 1) {
        log_message(LOG_INFO, "stopping at once on signal %d", static_cast<int>(g_signal));
        server_stop_at_once(server);
        return true;
    }
    return false;
}

// Serves until a signal or a stop ends it: once the listener is closed, the saves in progress
// are finished, and the clients whose request is not complete then are answered with a failure.
// Each round of serving is bounded, so the loop is back in ppoll, where a signal is let in,
// within a fraction of a second however fast clients arrive.
int serve(Server* server, Loop* loop) {
    for (;;) {
        take_pending_signals(loop);
        if (on_signals(server, loop) || server_finished(server)) {
            return 0;
        }
        std::int64_t wait_ms = 0;
        std::size_t count = server_poll_set(server, loop->fds, &wait_ms);
        timespec timeout{.tv_sec = static_cast<time_t>(wait_ms / 1000),
                         .tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000};
        int ready =
            loop_wait(loop->fds, count, wait_ms != -1 ? &timeout : nullptr, &loop->poll_mask);
        if (ready == -1 && errno != EINTR) {
            log_message(LOG_ERROR, "failed to wait for connections: %s", log_error_text(errno));
            return 1;
        }
        server_take_events(server, loop->fds, count);
    }
}

// Opens /dev/null on each standard descriptor that was closed at start; otherwise a socket
// would take its number and log lines meant for standard error would go to a client.
void fill_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free number, which is this one.
            (void)open("/dev/null", O_RDWR);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fill_standard_descriptors();
    log_set_program("quorvel-sim: ", LOG_WARNING);
    Options options{};
    char error[OPTIONS_ERROR_SIZE];
    OptionsStatus status = options_parse(argc, argv, &options, error, sizeof(error));
    if (status == OPTIONS_HELP) {
        return options_write_usage(STDOUT_FILENO) ? 0 : 1;
    }
    if (status == OPTIONS_ERROR) {
        log_message(LOG_ERROR, "%s", error);
        (void)options_write_usage(STDERR_FILENO);
        return EXIT_USAGE;
    }
    static Server server;
    static Loop loop;
    catch_signals(&loop);
    if (!server_start(&server, &options)) {
        return 1;
    }
    int exit_status = serve(&server, &loop);
    server_close(&server);
    return exit_status;
}
