// quorvel-sim: serves the stand-in recorder on a Unix domain socket, one request per connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ipc.h"
#include "log.h"
#include "sim.h"

namespace {

// clang-format off
constexpr char USAGE_TEXT[] =
    "usage: quorvel-sim -ipc <socket_path> [options]\n"
    "\n"
    "Stands in for Quorvel's control socket: listens on a Unix domain socket and answers each\n"
    "request of qvl-cli as a recorder in the chosen mode would. Saves write a small text file\n"
    "that describes what was saved. Each request and reply is logged to standard error.\n"
    "\n"
    "OPTIONS:\n"
    "  -ipc <socket_path>\n"
    "    The socket to listen on. Required. A stale socket file there is removed; a live\n"
    "    instance, or a file that is not a socket, makes quorvel-sim refuse to start.\n"
    "  -mode recording|replay|stream\n"
    "    What runs: a regular recording that can be paused, a replay buffer that save-replay\n"
    "    saves, or a stream. Default: recording.\n"
    "  -output-dir <directory>\n"
    "    Where saved files go. Default: the current directory.\n"
    "  -save-seconds <seconds>\n"
    "    How long a save takes before its reply, 0 to 3600, with up to three decimals.\n"
    "    Default: 1.\n"
    "  -restart-replay-on-save yes|no\n"
    "    Whether save-replay restarts the replay buffer when the request doesn't say.\n"
    "    Default: no.\n"
    "  -h, --help\n"
    "    Print this text and exit.\n"
    "\n"
    "stop saves the recording (in replay and stream mode only a recording that runs alongside),\n"
    "answers, removes the socket and exits 0, as do SIGINT and SIGTERM. The exit status is 1\n"
    "when quorvel-sim cannot start and 2 for a bad command line.\n"
    "\n"
    "EXAMPLE:\n"
    "  quorvel-sim -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" -mode replay -output-dir ~/Videos &\n"
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay 30\n";
// clang-format on

// The connection table is static, as the server allocates nothing; the descriptor limit
// decides how much of it is used (connection_capacity).
constexpr std::size_t MAX_CONNECTIONS = 1024;
// Descriptors besides the connections: the three standard ones, the listener, a saved file
// being written, and the newcomer accepted while the table is full, before an idle connection
// makes room for it.
constexpr std::size_t RESERVED_DESCRIPTORS = 6;
// Clients that arrive while the server is busy wait here (the kernel caps it at somaxconn).
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// After accept fails (out of descriptors, and no silent connection to close), the listener
// rests until a connection ends or this time has passed.
constexpr std::int64_t ACCEPT_RETRY_MS = 1000;
// At most one warning about failed accepts in this time; the next one counts those between.
constexpr std::int64_t ACCEPT_WARNING_INTERVAL_MS = std::int64_t{10} * 1000;
// A client that doesn't complete its request line in this time is answered with an error.
constexpr std::int64_t REQUEST_TIMEOUT_MS = std::int64_t{10} * 1000;
// Saves in the same second get the suffixes -2 to -99 before the save fails.
constexpr int MAX_FILE_ATTEMPTS = 99;
// Keeps every reply path, even fully escaped, within the client's reply limit.
constexpr std::size_t MAX_OUTPUT_DIR_LENGTH = 1024;
// A byte escapes to at most six ("\u00XX"); the reply's keys fit in what is left.
static_assert((MAX_OUTPUT_DIR_LENGTH + SIM_FILE_NAME_SIZE) * 6 + SIM_MESSAGE_SIZE <=
              REPLY_BUFFER_SIZE);
constexpr int EXIT_USAGE = 2;

volatile sig_atomic_t g_signal = 0;

void on_signal(int signal_number) {
    g_signal = signal_number;
}

// One line per message, in one write to the unbuffered standard error.
void log_to_stderr(LogLevel level, const char* message, void* /*user_data*/) {
    const char* label = level == LOG_ERROR ? "error: " : level == LOG_WARNING ? "warning: " : "";
    (void)fprintf(stderr, "quorvel-sim: %s%s\n", label, message);
}

enum ConnectionPhase : std::uint32_t {
    CONNECTION_FREE,
    CONNECTION_READING,  // waiting for the request line until `deadline_ms`
    CONNECTION_SAVING,   // answered once `save` is written at `deadline_ms`
};

struct Connection {
    ConnectionPhase phase;
    int fd;
    unsigned long long number;  // names the connection in the log
    std::int64_t deadline_ms;
    std::size_t length;  // request bytes held
    char request[SIM_REQUEST_BUFFER_SIZE];
    std::int64_t id;  // what the reply to a save carries
    SimSave save;
    bool ends_session;
};

struct Server {
    SimState state;
    const char* socket_path;
    char output_dir[PATH_MAX];
    int listen_fd;  // -1 once closed
    dev_t socket_device;
    ino_t socket_inode;
    sigset_t poll_mask;  // the mask during ppoll: SIGINT and SIGTERM let through
    unsigned long long connection_count;
    std::size_t capacity;                 // connections served at once, at most MAX_CONNECTIONS
    std::int64_t accept_paused_until_ms;  // 0 while accepting
    std::int64_t accept_warned_ms;        // when the last accept warning went out, -1 for never
    unsigned long long accept_failures;   // failed accepts since that warning
    Connection connections[MAX_CONNECTIONS];
    // One poll's descriptors: the listener, if it is polled, first; `polled` names the
    // connection each of the others belongs to.
    pollfd fds[MAX_CONNECTIONS + 1];
    Connection* polled[MAX_CONNECTIONS + 1];
};

SimClock clock_now() {
    timespec monotonic{};
    timespec wall{};
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    return {monotonic.tv_sec * 1000 + monotonic.tv_nsec / 1000000, wall.tv_sec};
}

// Writes all of `text`. A positive count advances, -1 with EINTR retries, anything else
// fails with errno set. Returns whether every byte went out.
bool write_all(int fd, const char* text, std::size_t length) {
    std::size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, text + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// ---- start and stop

// Leaves the path free for bind: nothing there, or a stale socket that nobody listens on,
// which is removed. A live instance or any other kind of file is left alone and refused.
bool clear_socket_path(const char* path) {
    struct stat info {};
    if (lstat(path, &info) == -1) {
        if (errno == ENOENT) {
            return true;
        }
        log_message(LOG_ERROR, "cannot use the socket path \"%s\": %s", path, strerror(errno));
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        log_message(LOG_ERROR, "\"%s\" exists and is not a socket; refusing to replace it", path);
        return false;
    }
    int fd = ipc_connect(path, IO_TIMEOUT_SECONDS);
    if (fd != -1) {
        close(fd);
        log_message(LOG_ERROR, "another instance is listening on \"%s\"", path);
        return false;
    }
    if (errno != ECONNREFUSED) {
        log_message(LOG_ERROR, "cannot check the socket \"%s\": %s", path, strerror(errno));
        return false;
    }
    if (unlink(path) == -1) {
        log_message(LOG_ERROR, "cannot remove the stale socket \"%s\": %s", path, strerror(errno));
        return false;
    }
    log_message(LOG_INFO, "removed the stale socket \"%s\"", path);
    return true;
}

bool open_listener(Server* server) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The option parser has checked that the path fits.
    (void)snprintf(address.sun_path, sizeof(address.sun_path), "%s", server->socket_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        log_message(LOG_ERROR, "failed to create a socket, error: %s", strerror(errno));
        return false;
    }
    // Only the owner may connect: every request acts on the owner's files.
    mode_t old_mask = umask(077);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int bind_error = errno;
    (void)umask(old_mask);
    if (bound == -1) {
        log_message(LOG_ERROR, "cannot listen on \"%s\": %s", server->socket_path,
                    strerror(bind_error));
        close(fd);
        return false;
    }
    struct stat info {};
    if (listen(fd, LISTEN_BACKLOG) == -1 || lstat(server->socket_path, &info) == -1) {
        log_message(LOG_ERROR, "cannot listen on \"%s\": %s", server->socket_path, strerror(errno));
        close(fd);
        (void)unlink(server->socket_path);
        return false;
    }
    server->listen_fd = fd;
    server->socket_device = info.st_dev;
    server->socket_inode = info.st_ino;
    return true;
}

// Stops listening and removes the socket file, unless another file has taken its place.
void close_listener(Server* server) {
    if (server->listen_fd == -1) {
        return;
    }
    close(server->listen_fd);
    server->listen_fd = -1;
    struct stat info {};
    if (lstat(server->socket_path, &info) == 0 && info.st_dev == server->socket_device &&
        info.st_ino == server->socket_inode) {
        (void)unlink(server->socket_path);
        log_message(LOG_INFO, "removed the socket \"%s\"", server->socket_path);
    }
}

bool resolve_output_dir(Server* server, const char* dir) {
    struct stat info {};
    if (realpath(dir, server->output_dir) == nullptr || stat(server->output_dir, &info) == -1) {
        log_message(LOG_ERROR, "cannot use the output directory \"%s\": %s", dir, strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        log_message(LOG_ERROR, "the output directory \"%s\" is not a directory", dir);
        return false;
    }
    if (strlen(server->output_dir) > MAX_OUTPUT_DIR_LENGTH) {
        log_message(LOG_ERROR, "the output directory is too long, it can be at most %zu characters",
                    MAX_OUTPUT_DIR_LENGTH);
        return false;
    }
    return true;
}

// SIGINT and SIGTERM stay blocked except inside ppoll, so a signal can only end the wait,
// never slip in between the flag test and the wait.
void catch_signals(Server* server) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &signals, &server->poll_mask);
    sigdelset(&server->poll_mask, SIGINT);
    sigdelset(&server->poll_mask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal must interrupt ppoll
    (void)sigaction(SIGINT, &action, nullptr);
    (void)sigaction(SIGTERM, &action, nullptr);
    // Standard error may be a pipe whose reader has gone; a failed log line must not end the
    // server. Sends to clients carry MSG_NOSIGNAL for the same reason.
    action.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &action, nullptr);
}

// How many connections can be open at once: what the descriptor limit leaves besides the
// reserved descriptors, at most the table's size and at least one.
std::size_t connection_capacity() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY) {
        return MAX_CONNECTIONS;
    }
    if (limit.rlim_cur <= RESERVED_DESCRIPTORS) {
        return 1;
    }
    rlim_t usable = limit.rlim_cur - RESERVED_DESCRIPTORS;
    return usable < MAX_CONNECTIONS ? static_cast<std::size_t>(usable) : MAX_CONNECTIONS;
}

bool start_server(Server* server, const SimOptions* options) {
    server->listen_fd = -1;
    server->socket_path = options->socket_path;
    server->capacity = connection_capacity();
    server->accept_warned_ms = -1;
    if (!resolve_output_dir(server, options->output_dir)) {
        return false;
    }
    catch_signals(server);
    if (!clear_socket_path(options->socket_path) || !open_listener(server)) {
        return false;
    }
    server->state = sim_state_init(options, clock_now());
    log_message(LOG_INFO,
                "listening on \"%s\" in %s mode; saves go to \"%s\" and take %" PRId64 ".%03" PRId64
                " s; restart-replay-on-save %s; up to %zu connections at once",
                options->socket_path, sim_mode_name(options->mode), server->output_dir,
                options->save_ms / 1000, options->save_ms % 1000,
                options->restart_replay_on_save ? "yes" : "no", server->capacity);
    return true;
}

// ---- connections

// Closes a connection and frees its slot. The descriptor it frees ends a pause in accepting.
void drop(Server* server, Connection* connection) {
    close(connection->fd);
    connection->phase = CONNECTION_FREE;
    server->accept_paused_until_ms = 0;
}

// The socket is non-blocking and a reply is far smaller than its send buffer, so one send
// normally takes it whole. A positive count advances and EINTR retries; a full buffer (a
// client that doesn't read) or a closed client gives up, as the server never waits on one.
void send_reply(Connection* connection, std::int64_t id, bool ok, const char* data,
                std::size_t data_length) {
    char line[REPLY_BUFFER_SIZE];
    std::size_t length = sim_format_reply(line, sizeof(line), id, ok, data, data_length);
    char printable[LOG_BUFFER_SIZE];
    log_message(LOG_INFO, "[%llu] reply: %s", connection->number,
                sim_printable_text({line, length - 1}, printable, sizeof(printable)));
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(connection->fd, line + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            log_message(LOG_WARNING, "[%llu] could not send the reply: %s", connection->number,
                        strerror(errno));
            return;
        }
    }
}

// Sends the reply and closes the connection; `data` is null for a reply without data.
void answer(Server* server, Connection* connection, std::int64_t id, bool ok, const char* data,
            std::size_t data_length) {
    send_reply(connection, id, ok, data, data_length);
    drop(server, connection);
}

// A failure reply with the request id the client is assumed to use.
void refuse(Server* server, Connection* connection, const char* message) {
    answer(server, connection, REQUEST_ID, false, message, strlen(message));
}

// Creates the file of a save under a name that no file has yet. Returns the descriptor with
// the path in `path`, or -1 with errno set.
int create_save_file(const char* dir, const SimSave* save, char* path, std::size_t path_size) {
    const char* separator = dir[strlen(dir) - 1] == '/' ? "" : "/";
    for (int attempt = 1; attempt <= MAX_FILE_ATTEMPTS; ++attempt) {
        char name[SIM_FILE_NAME_SIZE];
        if (!sim_format_file_name(save, attempt, name, sizeof(name))) {
            errno = ENAMETOOLONG;
            return -1;
        }
        (void)snprintf(path, path_size, "%s%s%s", dir, separator, name);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd != -1 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

void finish_save(Server* server, Connection* connection) {
    const SimSave* save = &connection->save;
    const char* what = save->kind == SIM_SAVE_REPLAY ? "replay" : "recording";
    char path[PATH_MAX];
    char contents[SIM_CONTENTS_SIZE];
    std::size_t length = sim_format_contents(save, contents, sizeof(contents));
    int fd = create_save_file(server->output_dir, save, path, sizeof(path));
    bool saved = fd != -1 && write_all(fd, contents, length);
    int error = errno;
    if (fd != -1) {
        close(fd);
        if (!saved) {
            (void)unlink(path);
        }
    }
    if (saved) {
        log_message(LOG_INFO, "[%llu] saved the %s as \"%s\"", connection->number, what, path);
    }
    // After a stop the socket goes before the reply, so a client that has its answer finds
    // nobody listening any more.
    if (connection->ends_session) {
        close_listener(server);
    }
    if (!saved) {
        char message[sizeof(server->output_dir) + SIM_MESSAGE_SIZE];
        (void)snprintf(message, sizeof(message), "failed to save the %s in %s: %s", what,
                       server->output_dir, strerror(error));
        answer(server, connection, connection->id, false, message, strlen(message));
    } else if (save->reply_with_path) {
        answer(server, connection, connection->id, true, path, strlen(path));
    } else {
        answer(server, connection, connection->id, true, nullptr, 0);
    }
}

void handle_request(Server* server, Connection* connection, std::size_t line_length, SimClock now) {
    char printable[LOG_BUFFER_SIZE];
    std::string_view line(connection->request, line_length);
    log_message(LOG_INFO, "[%llu] request: %s", connection->number,
                sim_printable_text(line, printable, sizeof(printable)));

    SimAction action;
    sim_handle_request(&server->state, line, now, &action);
    if (action.event != nullptr) {
        log_message(LOG_INFO, "[%llu] %s", connection->number, action.event);
    }
    if (action.kind == SIM_ACTION_SAVE) {
        connection->phase = CONNECTION_SAVING;
        connection->deadline_ms = action.save.due_ms;
        connection->id = action.id;
        connection->save = action.save;
        connection->ends_session = action.ends_session;
        return;
    }
    if (action.ends_session) {
        close_listener(server);
    }
    answer(server, connection, action.id, action.ok,
           action.message_length != 0 ? action.message : nullptr, action.message_length);
}

// Takes what one receive call brings. A positive count adds bytes and may complete the line,
// 0 is the client closing its side before its newline (the bytes so far are a cut-off request,
// refused; a client that only shut down its sending side still reads the refusal), -1 with
// EAGAIN or EINTR waits for the next poll, and any other -1 drops the connection.
void read_request(Server* server, Connection* connection, SimClock now) {
    char* end = connection->request + connection->length;
    ssize_t n = recv(connection->fd, end, SIM_REQUEST_BUFFER_SIZE - connection->length, 0);
    if (n == -1) {
        if (errno != EAGAIN && errno != EINTR) {
            log_message(LOG_WARNING, "[%llu] failed to receive the request: %s", connection->number,
                        strerror(errno));
            drop(server, connection);
        }
        return;
    }
    if (n == 0) {
        if (connection->length == 0) {
            log_message(LOG_INFO, "[%llu] closed without a request (a status check)",
                        connection->number);
            drop(server, connection);
        } else {
            log_message(LOG_INFO, "[%llu] closed before the end of its request line",
                        connection->number);
            refuse(server, connection, "the request was cut off before its newline");
        }
        return;
    }
    // Only the new bytes can hold the first newline.
    if (const void* newline = memchr(end, '\n', static_cast<std::size_t>(n))) {
        auto line_length =
            static_cast<std::size_t>(static_cast<const char*>(newline) - connection->request);
        handle_request(server, connection, line_length, now);
        return;
    }
    connection->length += static_cast<std::size_t>(n);
    if (connection->length == SIM_REQUEST_BUFFER_SIZE) {
        log_message(LOG_INFO, "[%llu] sent %zu bytes without a newline", connection->number,
                    connection->length);
        refuse(server, connection, "the request is too large");
    }
}

// ---- accepting

bool is_idle(const Connection* connection) {
    return connection->phase == CONNECTION_READING && connection->length == 0;
}

Connection* free_slot(Server* server) {
    for (std::size_t i = 0; i < server->capacity; ++i) {
        if (server->connections[i].phase == CONNECTION_FREE) {
            return &server->connections[i];
        }
    }
    return nullptr;
}

// The connection that has sent nothing for the longest time, or null if every connection has
// sent part of a request or waits for a save.
Connection* oldest_idle(Server* server) {
    Connection* oldest = nullptr;
    for (std::size_t i = 0; i < server->capacity; ++i) {
        Connection* connection = &server->connections[i];
        if (is_idle(connection) && (oldest == nullptr || connection->number < oldest->number)) {
            oldest = connection;
        }
    }
    return oldest;
}

// Whether the listener is polled: not while accepting rests after a failure, and not while
// every slot holds a connection that has sent something (new clients wait in the backlog).
bool accepting(Server* server, SimClock now) {
    if (server->listen_fd == -1) {
        return false;
    }
    if (server->accept_paused_until_ms != 0) {
        if (now.monotonic_ms < server->accept_paused_until_ms) {
            return false;
        }
        server->accept_paused_until_ms = 0;
    }
    return free_slot(server) != nullptr || oldest_idle(server) != nullptr;
}

// Logs a failed accept, at most once per ACCEPT_WARNING_INTERVAL_MS; the next warning counts
// the failures in between, so a client storm can't flood the log.
void warn_accept_failure(Server* server, int error, SimClock now) {
    ++server->accept_failures;
    if (server->accept_warned_ms != -1 &&
        now.monotonic_ms - server->accept_warned_ms < ACCEPT_WARNING_INTERVAL_MS) {
        return;
    }
    char count[64] = "";
    if (server->accept_failures > 1) {
        (void)snprintf(count, sizeof(count), " (%llu failures since the last warning)",
                       server->accept_failures);
    }
    log_message(LOG_WARNING, "failed to accept a connection: %s%s", strerror(error), count);
    server->accept_warned_ms = now.monotonic_ms;
    server->accept_failures = 0;
}

// Accepts one waiting client into `*fd_out`. EINTR and ECONNABORTED (a client gone while it
// waited) try the next one. Returns 0, or the error: EAGAIN when nobody waits.
int accept_one(const Server* server, int* fd_out) {
    do {
        *fd_out = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (*fd_out == -1 && (errno == EINTR || errno == ECONNABORTED));
    return *fd_out == -1 ? errno : 0;
}

bool is_descriptor_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Closes a connection that has sent nothing, with a failure reply, so a newcomer gets its slot.
void make_room(Server* server, Connection* idle) {
    log_message(LOG_INFO, "[%llu] closed to make room for a new connection", idle->number);
    refuse(server, idle, "too many connections; this one had sent nothing");
}

// Accepts the waiting clients while there is room. When every slot is taken, the newcomer is
// accepted first and the connection that has sent nothing for the longest time makes room for
// it, so clients that connect and stay silent can't lock the others out. The same happens when
// descriptors run out before the table does (some were open before the server started). With
// no silent connection to close, a failed accept rests accepting: the listener stays readable
// while the client waits, so polling it would spin.
void accept_connections(Server* server, SimClock now) {
    for (;;) {
        if (free_slot(server) == nullptr && oldest_idle(server) == nullptr) {
            return;  // every slot serves a client; newcomers wait in the backlog
        }
        int fd = -1;
        int error = accept_one(server, &fd);
        if (is_descriptor_shortage(error) && oldest_idle(server) != nullptr) {
            warn_accept_failure(server, error, now);
            make_room(server, oldest_idle(server));
            error = accept_one(server, &fd);
        }
        if (error == EAGAIN) {
            return;
        }
        if (error != 0) {
            warn_accept_failure(server, error, now);
            server->accept_paused_until_ms = now.monotonic_ms + ACCEPT_RETRY_MS;
            return;
        }
        Connection* slot = free_slot(server);
        if (slot == nullptr) {
            slot = oldest_idle(server);
            make_room(server, slot);
        }
        *slot = {};
        slot->phase = CONNECTION_READING;
        slot->fd = fd;
        slot->number = ++server->connection_count;
        slot->deadline_ms = now.monotonic_ms + REQUEST_TIMEOUT_MS;
    }
}

// ---- the loop

// Answers the clients whose request timed out and the saves that are due.
void run_deadlines(Server* server, SimClock now) {
    for (std::size_t i = 0; i < server->capacity; ++i) {
        Connection* connection = &server->connections[i];
        if (connection->phase == CONNECTION_FREE || now.monotonic_ms < connection->deadline_ms) {
            continue;
        }
        if (connection->phase == CONNECTION_SAVING) {
            finish_save(server, connection);
        } else {
            refuse(server, connection, "timed out waiting for the request");
        }
    }
}

bool has_saves(const Server* server) {
    for (std::size_t i = 0; i < server->capacity; ++i) {
        if (server->connections[i].phase == CONNECTION_SAVING) {
            return true;
        }
    }
    return false;
}

// Fills `timeout` with the time until the nearest deadline, or the end of a pause in accepting.
// Returns false when there is none.
bool next_timeout(const Server* server, SimClock now, timespec* timeout) {
    bool found = server->accept_paused_until_ms != 0 && server->listen_fd != -1;
    std::int64_t nearest = server->accept_paused_until_ms;
    for (std::size_t i = 0; i < server->capacity; ++i) {
        const Connection* connection = &server->connections[i];
        if (connection->phase != CONNECTION_FREE && (!found || connection->deadline_ms < nearest)) {
            nearest = connection->deadline_ms;
            found = true;
        }
    }
    std::int64_t wait_ms = nearest > now.monotonic_ms ? nearest - now.monotonic_ms : 0;
    *timeout = {static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1000000};
    return found;
}

// Serves until a signal arrives, or until a stop has been answered and every save is done.
int serve(Server* server) {
    for (;;) {
        if (g_signal != 0) {
            log_message(LOG_INFO, "stopping on signal %d", static_cast<int>(g_signal));
            return 0;
        }
        if (server->listen_fd == -1 && !has_saves(server)) {
            return 0;
        }
        SimClock before = clock_now();
        bool listening = accepting(server, before);
        nfds_t count = 0;
        if (listening) {
            server->fds[count] = {server->listen_fd, POLLIN, 0};
            server->polled[count++] = nullptr;
        }
        for (std::size_t i = 0; i < server->capacity; ++i) {
            Connection* connection = &server->connections[i];
            if (connection->phase == CONNECTION_READING) {
                server->fds[count] = {connection->fd, POLLIN, 0};
                server->polled[count++] = connection;
            }
        }
        timespec timeout{};
        bool has_timeout = next_timeout(server, before, &timeout);
        if (ppoll(server->fds, count, has_timeout ? &timeout : nullptr, &server->poll_mask) == -1 &&
            errno != EINTR) {
            log_message(LOG_ERROR, "failed to wait for connections: %s", strerror(errno));
            return 1;
        }
        SimClock now = clock_now();
        // Reading first, and accepting only after it: a slot freed while reading must not be
        // mistaken for a newcomer placed in it.
        for (nfds_t i = listening ? 1 : 0; i < count; ++i) {
            Connection* connection = server->polled[i];
            if (server->fds[i].revents != 0 && connection->phase == CONNECTION_READING) {
                read_request(server, connection, now);
            }
        }
        if (listening && server->listen_fd != -1 && server->fds[0].revents != 0) {
            accept_connections(server, now);
        }
        run_deadlines(server, now);
    }
}

void stop_server(Server* server) {
    for (std::size_t i = 0; i < server->capacity; ++i) {
        if (server->connections[i].phase != CONNECTION_FREE) {
            drop(server, &server->connections[i]);
        }
    }
    close_listener(server);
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
    log_set_callback(log_to_stderr, nullptr);
    SimOptions options{};
    char error[SIM_MESSAGE_SIZE];
    SimOptionsStatus status = sim_parse_options(argc, argv, &options, error, sizeof(error));
    if (status == SIM_OPTIONS_HELP) {
        return write_all(STDOUT_FILENO, USAGE_TEXT, sizeof(USAGE_TEXT) - 1) ? 0 : 1;
    }
    if (status == SIM_OPTIONS_ERROR) {
        log_message(LOG_ERROR, "%s", error);
        (void)write_all(STDERR_FILENO, USAGE_TEXT, sizeof(USAGE_TEXT) - 1);
        return EXIT_USAGE;
    }
    static Server server;
    if (!start_server(&server, &options)) {
        return 1;
    }
    int exit_status = serve(&server);
    stop_server(&server);
    return exit_status;
}
