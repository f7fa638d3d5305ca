// quorvel-sim: serves the stand-in recorder on a Unix domain socket, one request per connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// Connections served at once; more wait in the listen backlog until a slot frees.
constexpr std::size_t MAX_CONNECTIONS = 16;
constexpr int LISTEN_BACKLOG = 16;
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
    Connection connections[MAX_CONNECTIONS];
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

// Copies `text` for the log with each control byte and each byte that is not ASCII written
// as \xHH, so a request is logged on one line whatever it holds. Cuts at `out_size` - 1.
const char* printable_text(std::string_view text, char* out, std::size_t out_size) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::size_t length = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte >= 0x20 && byte < 0x7f;
        std::size_t needed = plain ? 1 : 4;
        if (length + needed >= out_size) {
            break;
        }
        if (plain) {
            out[length++] = c;
        } else {
            out[length++] = '\\';
            out[length++] = 'x';
            out[length++] = HEX_DIGITS[byte >> 4];
            out[length++] = HEX_DIGITS[byte & 0xF];
        }
    }
    out[length] = '\0';
    return out;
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

bool start_server(Server* server, const SimOptions* options) {
    server->listen_fd = -1;
    server->socket_path = options->socket_path;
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
                " s; restart-replay-on-save %s",
                options->socket_path, sim_mode_name(options->mode), server->output_dir,
                options->save_ms / 1000, options->save_ms % 1000,
                options->restart_replay_on_save ? "yes" : "no");
    return true;
}

// ---- connections

void drop(Connection* connection) {
    close(connection->fd);
    connection->phase = CONNECTION_FREE;
}

// The socket is non-blocking and a reply is far smaller than its send buffer, so one send
// normally takes it whole. A positive count advances and EINTR retries; a full buffer (a
// client that doesn't read) or a closed client gives up, as the server never waits on one.
void send_reply(Connection* connection, std::int64_t id, bool ok, const char* data) {
    char line[REPLY_BUFFER_SIZE];
    std::size_t length = sim_format_reply(line, sizeof(line), id, ok, data);
    log_message(LOG_INFO, "[%llu] reply: %.*s", connection->number, static_cast<int>(length - 1),
                line);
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

void answer(Connection* connection, std::int64_t id, bool ok, const char* data) {
    send_reply(connection, id, ok, data);
    drop(connection);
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
        answer(connection, connection->id, false, message);
    } else {
        answer(connection, connection->id, true, save->reply_with_path ? path : nullptr);
    }
}

void handle_request(Server* server, Connection* connection, std::size_t line_length, SimClock now) {
    char printable[LOG_BUFFER_SIZE];
    std::string_view line(connection->request, line_length);
    log_message(LOG_INFO, "[%llu] request: %s", connection->number,
                printable_text(line, printable, sizeof(printable)));

    SimAction action;
    sim_handle_request(&server->state, {connection->request, line_length}, now, &action);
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
    answer(connection, action.id, action.ok, action.message[0] != '\0' ? action.message : nullptr);
}

// Takes what one receive call brings. A positive count adds bytes and may complete the line,
// 0 is the client leaving before its newline, -1 with EAGAIN or EINTR waits for the next poll,
// and any other -1 drops the connection.
void read_request(Server* server, Connection* connection, SimClock now) {
    char* end = connection->request + connection->length;
    ssize_t n = recv(connection->fd, end, SIM_REQUEST_BUFFER_SIZE - connection->length, 0);
    if (n == -1) {
        if (errno != EAGAIN && errno != EINTR) {
            log_message(LOG_WARNING, "[%llu] failed to receive the request: %s", connection->number,
                        strerror(errno));
            drop(connection);
        }
        return;
    }
    if (n == 0) {
        log_message(LOG_INFO, "[%llu] %s", connection->number,
                    connection->length == 0 ? "closed without a request (a status check)"
                                            : "closed before the end of its request line");
        drop(connection);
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
        answer(connection, REQUEST_ID, false, "the request is too large");
    }
}

void accept_connections(Server* server, SimClock now) {
    for (Connection& connection : server->connections) {
        if (connection.phase != CONNECTION_FREE) {
            continue;
        }
        int fd = -1;
        do {
            fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (fd == -1 && (errno == EINTR || errno == ECONNABORTED));
        if (fd == -1) {
            if (errno != EAGAIN) {
                log_message(LOG_WARNING, "failed to accept a connection: %s", strerror(errno));
            }
            return;
        }
        connection = {};
        connection.phase = CONNECTION_READING;
        connection.fd = fd;
        connection.number = ++server->connection_count;
        connection.deadline_ms = now.monotonic_ms + REQUEST_TIMEOUT_MS;
    }
}

// Answers the clients whose request timed out and the saves that are due.
void run_deadlines(Server* server, SimClock now) {
    for (Connection& connection : server->connections) {
        if (connection.phase == CONNECTION_FREE || now.monotonic_ms < connection.deadline_ms) {
            continue;
        }
        if (connection.phase == CONNECTION_SAVING) {
            finish_save(server, &connection);
        } else {
            answer(&connection, REQUEST_ID, false, "timed out waiting for the request");
        }
    }
}

bool has_free_slot(const Server* server) {
    for (const Connection& connection : server->connections) {
        if (connection.phase == CONNECTION_FREE) {
            return true;
        }
    }
    return false;
}

bool has_saves(const Server* server) {
    for (const Connection& connection : server->connections) {
        if (connection.phase == CONNECTION_SAVING) {
            return true;
        }
    }
    return false;
}

// Fills `timeout` with the time until the nearest deadline. Returns false when there is none.
bool next_timeout(const Server* server, SimClock now, timespec* timeout) {
    bool found = false;
    std::int64_t nearest = 0;
    for (const Connection& connection : server->connections) {
        if (connection.phase != CONNECTION_FREE && (!found || connection.deadline_ms < nearest)) {
            nearest = connection.deadline_ms;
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
        pollfd fds[MAX_CONNECTIONS + 1];
        nfds_t count = 0;
        if (server->listen_fd != -1 && has_free_slot(server)) {
            fds[count++] = {server->listen_fd, POLLIN, 0};
        }
        for (const Connection& connection : server->connections) {
            if (connection.phase == CONNECTION_READING) {
                fds[count++] = {connection.fd, POLLIN, 0};
            }
        }
        timespec timeout{};
        bool has_timeout = next_timeout(server, clock_now(), &timeout);
        if (ppoll(fds, count, has_timeout ? &timeout : nullptr, &server->poll_mask) == -1 &&
            errno != EINTR) {
            log_message(LOG_ERROR, "failed to wait for connections: %s", strerror(errno));
            return 1;
        }
        SimClock now = clock_now();
        // Reading first: a connection freed below must not be mistaken for its successor.
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0 || fds[i].fd == server->listen_fd) {
                continue;
            }
            for (Connection& connection : server->connections) {
                if (connection.phase == CONNECTION_READING && connection.fd == fds[i].fd) {
                    read_request(server, &connection, now);
                    break;
                }
            }
        }
        if (server->listen_fd != -1 && count > 0 && fds[0].fd == server->listen_fd &&
            fds[0].revents != 0) {
            accept_connections(server, now);
        }
        run_deadlines(server, now);
    }
}

void stop_server(Server* server) {
    for (Connection& connection : server->connections) {
        if (connection.phase != CONNECTION_FREE) {
            drop(&connection);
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
