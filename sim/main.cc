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

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io.h"
#include "ipc.h"
#include "log.h"
#include "sim.h"
#include "table.h"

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
    "    Where saved files go; it must be writable. Default: the current directory.\n"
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
    "answers, removes the socket and exits 0. SIGINT or SIGTERM stops accepting, lets the saves\n"
    "in progress finish and exits 0; a second one ends them at once. When every connection is\n"
    "taken, the one that has waited longest without completing its request gives way to a\n"
    "newcomer. The exit status is 1 when quorvel-sim cannot start and 2 for a bad command line.\n"
    "\n"
    "EXAMPLE:\n"
    "  quorvel-sim -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" -mode replay -output-dir ~/Videos &\n"
    "  qvl-cli -ipc \"$XDG_RUNTIME_DIR/qvl.sock\" save-replay 30\n";
// clang-format on

// Descriptors besides the connections: the three standard ones, the listener, a saved file
// being written, and the newcomer accepted while the table is full, before a connection
// gives way to it.
constexpr std::size_t RESERVED_DESCRIPTORS = 6;
// Clients that arrive while the server is busy wait here (the kernel caps it at somaxconn).
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// At most one warning about failed accepts in this time; the next one counts those between.
constexpr std::int64_t ACCEPT_WARNING_INTERVAL_MS = std::int64_t{10} * 1000;
// Saves that would take the same name get the suffixes -2, -3 and so on; past this many a
// save fails with EEXIST, as the directory is then full of names nobody else should be using.
constexpr int MAX_FILE_ATTEMPTS = 1000000;
// Keeps every reply path, even fully escaped, within the client's reply limit.
constexpr std::size_t MAX_OUTPUT_DIR_LENGTH = 1024;
// A byte escapes to at most six ("\u00XX"); the reply's keys fit in what is left.
static_assert((MAX_OUTPUT_DIR_LENGTH + SIM_FILE_NAME_SIZE) * 6 + SIM_MESSAGE_SIZE <=
              IPC_REPLY_BUFFER_SIZE);
constexpr int EXIT_USAGE = 2;
constexpr char STOPPING_MESSAGE[] = "Quorvel is stopping";

// The last signal caught, and how many have been caught.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_signal_count = 0;

void on_signal(int signal_number) {
    g_signal = signal_number;
    g_signal_count = g_signal_count + 1;
}

// One line per message, in one write to the unbuffered standard error.
void log_to_stderr(LogLevel level, const char* message, void* /*user_data*/) {
    const char* label = level == LOG_ERROR ? "error: " : level == LOG_WARNING ? "warning: " : "";
    (void)fprintf(stderr, "quorvel-sim: %s%s\n", label, message);
}

// What the server keeps for a connection besides its slot in the table, at the same index.
struct Connection {
    int fd;
    char request[SIM_REQUEST_BUFFER_SIZE];  // the slot's length says how much is held
    std::int64_t id;                        // what the reply to a save carries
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
    sigset_t poll_mask;                  // the mask during ppoll: SIGINT and SIGTERM let through
    sig_atomic_t signals_handled;        // signals the loop has acted on
    std::int64_t accept_warned_ms;       // when the last accept warning went out, -1 for never
    unsigned long long accept_failures;  // failed accepts since that warning
    // The name the last save would have had on its first attempt, and the attempt it took: a
    // save with the same name starts after it instead of trying every taken name again.
    char last_save_name[SIM_FILE_NAME_SIZE];
    int last_save_attempt;
    Table table;
    Connection connections[TABLE_MAX_SLOTS];
    // One poll's descriptors: the listener, if it is polled, first; `polled` names the slot
    // each of the others belongs to.
    pollfd fds[TABLE_MAX_SLOTS + 1];
    std::size_t polled[TABLE_MAX_SLOTS + 1];
};

SimClock clock_now() {
    timespec monotonic{};
    timespec wall{};
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    return {.monotonic_ms = monotonic.tv_sec * 1000 + monotonic.tv_nsec / 1000000,
            .wall_seconds = wall.tv_sec};
}

// Writes all of `text` with write(2); false with errno set if some of it could not go out.
bool write_all(int fd, const char* text, std::size_t length) {
    return io_write_text(fd, {text, length}, IO_WRITE);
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
    int fd = ipc_connect(path, IPC_TIMEOUT_SECONDS);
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
    server->table.listening = false;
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
    // Found now rather than at the first save, whose client would get the error instead.
    if (access(server->output_dir, W_OK | X_OK) == -1) {
        log_message(LOG_ERROR, "cannot write to the output directory \"%s\": %s", dir,
                    strerror(errno));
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

// How many connections can be open at once: what the descriptor limit leaves besides the
// reserved descriptors, at most the table's size and at least one.
std::size_t connection_capacity() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY) {
        return TABLE_MAX_SLOTS;
    }
    if (limit.rlim_cur <= RESERVED_DESCRIPTORS) {
        return 1;
    }
    rlim_t usable = limit.rlim_cur - RESERVED_DESCRIPTORS;
    return usable < TABLE_MAX_SLOTS ? static_cast<std::size_t>(usable) : TABLE_MAX_SLOTS;
}

bool start_server(Server* server, const SimOptions* options) {
    server->listen_fd = -1;
    server->socket_path = options->socket_path;
    table_init(&server->table, connection_capacity());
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
                options->restart_replay_on_save ? "yes" : "no", server->table.capacity);
    return true;
}

// ---- connections

unsigned long long number_of(const Server* server, std::size_t slot) {
    return server->table.slots[slot].number;
}

// Closes a connection and frees its slot.
void drop(Server* server, std::size_t slot) {
    close(server->connections[slot].fd);
    table_free(&server->table, slot);
}

// The socket is non-blocking and a reply is far smaller than its send buffer, so one send
// normally takes it whole; a full buffer (a client that doesn't read, EAGAIN) or a closed
// client gives up, as the server never waits on one.
void send_reply(int fd, unsigned long long number, std::int64_t id, bool ok, const char* data,
                std::size_t data_length) {
    char line[IPC_REPLY_BUFFER_SIZE];
    std::size_t length = sim_format_reply(line, sizeof(line), id, ok, data, data_length);
    char printable[LOG_BUFFER_SIZE];
    log_message(LOG_INFO, "[%llu] reply: %s", number,
                sim_printable_text({line, length - 1}, printable, sizeof(printable)));
    if (!io_write_text(fd, {line, length}, IO_SEND)) {
        log_message(LOG_WARNING, "[%llu] could not send the reply: %s", number, strerror(errno));
    }
}

// Sends the reply and closes the connection; `data` is null for a reply without data.
void answer(Server* server, std::size_t slot, std::int64_t id, bool ok, const char* data,
            std::size_t data_length) {
    send_reply(server->connections[slot].fd, number_of(server, slot), id, ok, data, data_length);
    drop(server, slot);
}

// A failure reply with the request id the client is assumed to use.
void refuse(Server* server, std::size_t slot, const char* message) {
    answer(server, slot, IPC_REQUEST_ID, false, message, strlen(message));
}

// Creates the file of a save under a name that no file has yet: each name is created
// exclusively, and a name that is taken moves on to the next suffix. Returns the descriptor
// with the path in `path`, or -1 with errno set.
int create_save_file(Server* server, const SimSave* save, char* path, std::size_t path_size) {
    const char* dir = server->output_dir;
    const char* separator = dir[strlen(dir) - 1] == '/' ? "" : "/";
    char first_name[SIM_FILE_NAME_SIZE];
    if (!sim_format_file_name(save, 1, first_name, sizeof(first_name))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    bool same_name = strcmp(first_name, server->last_save_name) == 0;
    for (int attempt = same_name ? server->last_save_attempt + 1 : 1; attempt <= MAX_FILE_ATTEMPTS;
         ++attempt) {
        char name[SIM_FILE_NAME_SIZE];
        if (!sim_format_file_name(save, attempt, name, sizeof(name))) {
            errno = ENAMETOOLONG;
            return -1;
        }
        (void)snprintf(path, path_size, "%s%s%s", dir, separator, name);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd != -1) {
            (void)memcpy(server->last_save_name, first_name, sizeof(first_name));
            server->last_save_attempt = attempt;
        }
        if (fd != -1 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Writes the file of the save that `slot` waits for and answers with its path, or with why it
// could not be written (a file that could not be written whole is removed).
void finish_save(Server* server, std::size_t slot) {
    const Connection* connection = &server->connections[slot];
    const SimSave* save = &connection->save;
    const char* what = save->kind == SIM_SAVE_REPLAY ? "replay" : "recording";
    char path[PATH_MAX];
    char contents[SIM_CONTENTS_SIZE];
    std::size_t length = sim_format_contents(save, contents, sizeof(contents));
    int fd = create_save_file(server, save, path, sizeof(path));
    bool saved = fd != -1 && write_all(fd, contents, length);
    int error = errno;
    if (fd != -1) {
        close(fd);
        if (!saved) {
            (void)unlink(path);
        }
    }
    if (saved) {
        log_message(LOG_INFO, "[%llu] saved the %s as \"%s\"", number_of(server, slot), what, path);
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
        answer(server, slot, connection->id, false, message, strlen(message));
    } else if (save->reply_with_path) {
        answer(server, slot, connection->id, true, path, strlen(path));
    } else {
        answer(server, slot, connection->id, true, nullptr, 0);
    }
}

void handle_request(Server* server, std::size_t slot, std::size_t line_length, SimClock now) {
    Connection* connection = &server->connections[slot];
    char printable[LOG_BUFFER_SIZE];
    std::string_view line(connection->request, line_length);
    log_message(LOG_INFO, "[%llu] request: %s", number_of(server, slot),
                sim_printable_text(line, printable, sizeof(printable)));

    SimAction action;
    sim_handle_request(&server->state, line, now, &action);
    if (action.event != nullptr) {
        log_message(LOG_INFO, "[%llu] %s", number_of(server, slot), action.event);
    }
    if (action.kind == SIM_ACTION_SAVE) {
        table_start_save(&server->table, slot, action.save.due_ms);
        connection->id = action.id;
        connection->save = action.save;
        connection->ends_session = action.ends_session;
        return;
    }
    if (action.ends_session) {
        close_listener(server);
    }
    answer(server, slot, action.id, action.ok,
           action.message_length != 0 ? action.message : nullptr, action.message_length);
}

// Takes what one receive call brings. A positive count adds bytes and may complete the line,
// 0 is the client closing its side before its newline (the bytes so far are a cut-off request,
// refused; a client that only shut down its sending side still reads the refusal), -1 with
// EAGAIN or EINTR waits for the next poll, and any other -1 drops the connection.
void read_request(Server* server, std::size_t slot, SimClock now) {
    Connection* connection = &server->connections[slot];
    std::size_t* length = &server->table.slots[slot].length;
    char* end = connection->request + *length;
    ssize_t n = recv(connection->fd, end, sizeof(connection->request) - *length, 0);
    if (n == -1) {
        if (errno != EAGAIN && errno != EINTR) {
            log_message(LOG_WARNING, "[%llu] failed to receive the request: %s",
                        number_of(server, slot), strerror(errno));
            drop(server, slot);
        }
        return;
    }
    if (n == 0) {
        if (*length == 0) {
            log_message(LOG_INFO, "[%llu] closed without a request (a status check)",
                        number_of(server, slot));
            drop(server, slot);
        } else {
            log_message(LOG_INFO, "[%llu] closed before the end of its request line",
                        number_of(server, slot));
            refuse(server, slot, "the request was cut off before its newline");
        }
        return;
    }
    // Only the new bytes can hold the first newline.
    if (const void* newline = memchr(end, '\n', static_cast<std::size_t>(n))) {
        auto line_length =
            static_cast<std::size_t>(static_cast<const char*>(newline) - connection->request);
        handle_request(server, slot, line_length, now);
        return;
    }
    *length += static_cast<std::size_t>(n);
    if (*length == sizeof(connection->request)) {
        log_message(LOG_INFO, "[%llu] sent %zu bytes without a newline", number_of(server, slot),
                    *length);
        refuse(server, slot, "the request is too large");
    }
}

// ---- accepting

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

// Frees a slot, and its descriptor, for a newcomer: the connection the table names gives way
// with a failure reply that says why. Its request may have arrived since the last poll, so it
// is read first; one that is then complete is served, and the next in line gives way instead.
// Returns false when nobody may give way.
bool make_room(Server* server, SimClock now) {
    for (;;) {
        std::size_t slot = table_give_way(&server->table, now.monotonic_ms);
        if (slot == TABLE_NONE) {
            return false;
        }
        read_request(server, slot, now);
        const TableSlot* entry = &server->table.slots[slot];
        if (entry->phase == TABLE_READING) {
            log_message(LOG_INFO, "[%llu] closed to make room for a new connection", entry->number);
            refuse(server, slot, table_give_way_reason(entry));
            return true;
        }
        if (entry->phase == TABLE_FREE) {
            return true;
        }
    }
}

// Accepts the waiting clients while the table has room or someone may give way to them, and
// reads each newcomer at once: its request has usually arrived with it. When descriptors run
// out before the table does (some were open before the server started), a connection gives
// way to the newcomer just the same. With nobody to give way, a failed accept rests accepting:
// the listener stays readable while the client waits, so polling it would spin.
void accept_connections(Server* server, SimClock now) {
    while (table_accepting(&server->table, now.monotonic_ms)) {
        int fd = -1;
        int error = accept_one(server, &fd);
        if (is_descriptor_shortage(error)) {
            warn_accept_failure(server, error, now);
            if (make_room(server, now)) {
                error = accept_one(server, &fd);
            }
        }
        if (error == EAGAIN) {
            return;
        }
        if (error != 0) {
            warn_accept_failure(server, error, now);
            table_accept_failed(&server->table, now.monotonic_ms);
            return;
        }
        std::size_t slot = table_free_slot(&server->table);
        if (slot == TABLE_NONE && make_room(server, now)) {
            slot = table_free_slot(&server->table);
        }
        if (slot == TABLE_NONE) {
            // Whoever was to give way completed its request meanwhile.
            unsigned long long number = ++server->table.accepted;
            log_message(LOG_INFO, "[%llu] no room for a new connection", number);
            send_reply(fd, number, IPC_REQUEST_ID, false, "too many connections",
                       strlen("too many connections"));
            close(fd);
            return;
        }
        server->connections[slot].fd = fd;
        (void)table_accept(&server->table, slot, now.monotonic_ms);
        read_request(server, slot, now);
    }
}

// ---- the loop

// Answers the clients whose request timed out and the saves that are due.
void run_deadlines(Server* server, SimClock now) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        switch (table_due(&server->table.slots[i], now.monotonic_ms)) {
            case TABLE_DUE_SAVE:
                finish_save(server, i);
                break;
            case TABLE_DUE_TIMED_OUT:
                refuse(server, i, "timed out waiting for the request");
                break;
            case TABLE_DUE_NOTHING:
                break;
        }
    }
}

// Answers every connection in `phase` with a failure reply.
void refuse_all(Server* server, TablePhase phase, const char* message) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        if (server->table.slots[i].phase == phase) {
            refuse(server, i, message);
        }
    }
}

// Acts on the signals caught since the last look. The first stops accepting and answers the
// clients whose request is not complete; the saves in progress still finish. Another one ends
// those too, each answered with a failure. Returns whether the server is to exit at once.
bool on_signals(Server* server) {
    sig_atomic_t count = g_signal_count;
    if (count == server->signals_handled) {
        return false;
    }
    bool first = server->signals_handled == 0;
    server->signals_handled = count;
    if (first) {
        log_message(LOG_INFO, "stopping on signal %d", static_cast<int>(g_signal));
        close_listener(server);
        server->state.stopping = true;
        refuse_all(server, TABLE_READING, STOPPING_MESSAGE);
    }
    if (count > 1) {
        log_message(LOG_INFO, "stopping at once on signal %d", static_cast<int>(g_signal));
        refuse_all(server, TABLE_SAVING, "Quorvel stopped before the save was written");
        return true;
    }
    return false;
}

// Serves until a signal or a stop ends it: once the listener is closed, the saves in progress
// are finished, and the clients whose request is not complete then are answered with a failure.
int serve(Server* server) {
    for (;;) {
        if (on_signals(server)) {
            return 0;
        }
        if (!server->table.listening && !table_has_saves(&server->table)) {
            refuse_all(server, TABLE_READING, STOPPING_MESSAGE);
            return 0;
        }
        SimClock before = clock_now();
        bool listening = table_accepting(&server->table, before.monotonic_ms);
        nfds_t count = 0;
        if (listening) {
            server->fds[count] = {.fd = server->listen_fd, .events = POLLIN, .revents = 0};
            server->polled[count++] = TABLE_NONE;
        }
        for (std::size_t i = 0; i < server->table.capacity; ++i) {
            if (server->table.slots[i].phase == TABLE_READING) {
                server->fds[count] = {
                    .fd = server->connections[i].fd, .events = POLLIN, .revents = 0};
                server->polled[count++] = i;
            }
        }
        std::int64_t wake_ms = table_next_wake(&server->table, before.monotonic_ms);
        std::int64_t wait_ms = std::max<std::int64_t>(wake_ms - before.monotonic_ms, 0);
        timespec timeout{.tv_sec = static_cast<time_t>(wait_ms / 1000),
                         .tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000};
        if (ppoll(server->fds, count, wake_ms != -1 ? &timeout : nullptr, &server->poll_mask) ==
                -1 &&
            errno != EINTR) {
            log_message(LOG_ERROR, "failed to wait for connections: %s", strerror(errno));
            return 1;
        }
        SimClock now = clock_now();
        // Reading first, and accepting only after it: a slot freed while reading must not be
        // mistaken for a newcomer placed in it.
        for (nfds_t i = listening ? 1 : 0; i < count; ++i) {
            std::size_t slot = server->polled[i];
            if (server->fds[i].revents != 0 && server->table.slots[slot].phase == TABLE_READING) {
                read_request(server, slot, now);
            }
        }
        if (listening && server->table.listening && server->fds[0].revents != 0) {
            accept_connections(server, now);
        }
        run_deadlines(server, now);
    }
}

// Closes what is still open: connections that were answered on the way out, and the listener.
void stop_server(Server* server) {
    for (std::size_t i = 0; i < server->table.capacity; ++i) {
        if (server->table.slots[i].phase != TABLE_FREE) {
            drop(server, i);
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
