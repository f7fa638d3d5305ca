// quorvel-sim: serves the stand-in recorder on a Unix domain socket, one request per connection;
// the serving loop, its signals, and main.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "options.h"
#include "server.h"

namespace {

constexpr int EXIT_USAGE = 2;

// The last signal caught, and how many have been caught.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signal_count = 0;

void on_signal(int signal_number) {
    g_signal = signal_number;
    g_signal_count = g_signal_count + 1;
}

// The loop's own state besides the server's.
struct Loop {
    sigset_t poll_mask;            // the mask during ppoll: SIGINT and SIGTERM let through
    sig_atomic_t signals_handled;  // signals the loop has acted on
    // One poll's descriptors: the listener, if it is polled, first; `polled` names the slot
    // each of the others belongs to.
    pollfd fds[TABLE_MAX_SLOTS + 1];
    std::size_t polled[TABLE_MAX_SLOTS + 1];
};

// SIGINT and SIGTERM stay blocked except inside ppoll, so a signal can only end the wait,
// never slip in between the flag test and the wait.
void catch_signals(Loop* loop) {
    sigset_t signals;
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
        server->state.stopping = true;
        // The listener goes first, so a client told that Quorvel is stopping finds no socket
        // to come back to.
        server_stop_listening(server);
        server_refuse_all(server, TABLE_READING, SIM_STOPPING_MESSAGE);
    }
    if (count > 1) {
        log_message(LOG_INFO, "stopping at once on signal %d", static_cast<int>(g_signal));
        server_refuse_all(server, TABLE_SAVING, "Quorvel stopped before the save was written");
        return true;
    }
    return false;
}

// Serves until a signal or a stop ends it: once the listener is closed, the saves in progress
// are finished, and the clients whose request is not complete then are answered with a failure.
int serve(Server* server, Loop* loop) {
    for (;;) {
        if (on_signals(server, loop)) {
            return 0;
        }
        if (!server->table.listening && !table_has_saves(&server->table)) {
            server_refuse_all(server, TABLE_READING, SIM_STOPPING_MESSAGE);
            return 0;
        }
        SimClock before = server_clock_now();
        bool listening = table_accepting(&server->table, before.monotonic_ms);
        nfds_t count = 0;
        if (listening) {
            loop->fds[count] = {.fd = server->listener.fd, .events = POLLIN, .revents = 0};
            loop->polled[count++] = TABLE_NONE;
        }
        for (std::size_t i = 0; i < server->table.capacity; ++i) {
            if (server->table.slots[i].phase == TABLE_READING) {
                loop->fds[count] = {
                    .fd = server->connections[i].fd, .events = POLLIN, .revents = 0};
                loop->polled[count++] = i;
            }
        }
        std::int64_t wake_ms = table_next_wake(&server->table, before.monotonic_ms);
        std::int64_t wait_ms = std::max<std::int64_t>(wake_ms - before.monotonic_ms, 0);
        timespec timeout{.tv_sec = static_cast<time_t>(wait_ms / 1000),
                         .tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000};
        if (ppoll(loop->fds, count, wake_ms != -1 ? &timeout : nullptr, &loop->poll_mask) == -1 &&
            errno != EINTR) {
            log_message(LOG_ERROR, "failed to wait for connections: %s", strerror(errno));
            return 1;
        }
        SimClock now = server_clock_now();
        // Reading first, and accepting only after it: a slot freed while reading must not be
        // mistaken for a newcomer placed in it.
        for (nfds_t i = listening ? 1 : 0; i < count; ++i) {
            std::size_t slot = loop->polled[i];
            if (loop->fds[i].revents != 0 && server->table.slots[slot].phase == TABLE_READING) {
                server_receive(server, slot, now);
            }
        }
        if (listening && server->table.listening && loop->fds[0].revents != 0) {
            server_accept(server, now);
        }
        server_run_deadlines(server, now);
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
        save_file_release(&server.files);
        return 1;
    }
    int exit_status = serve(&server, &loop);
    server_close(&server);
    return exit_status;
}
