// Control socket client: connects to Quorvel, sends one request line and judges the reply line.
#include "ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "bytes.h"
#include "io.h"
#include "json.h"
#include "log.h"

namespace {

// Owns a descriptor for the length of a scope, so every return path closes it.
struct ScopedDescriptor {
    int fd;
    explicit ScopedDescriptor(int descriptor) : fd(descriptor) {}
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ~ScopedDescriptor() { close(fd); }
};

// Receives until a newline arrives. A return of 0 is the peer closing, -1 with EINTR is
// retried, -1 with EAGAIN is the receive timeout of `timeout_seconds` (the one set on the
// socket) running out. Returns the length of the reply before the newline, or -1 after logging
// why there is none.
ssize_t receive_reply(int fd, char* buffer, std::size_t size, std::int32_t timeout_seconds) {
    std::size_t total = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer + total, size - total, 0);
        if (n == 0) {
            log_message(LOG_ERROR, "Quorvel closed the connection before replying");
            return -1;
        }
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                log_message(LOG_ERROR, "timed out after %d seconds waiting for a reply",
                            timeout_seconds);
            } else {
                log_message(LOG_ERROR, "failed to receive the reply, error: %s",
                            log_error_text(errno));
            }
            return -1;
        }
        // Only the new bytes can hold the first newline.
        const char* received_end = buffer + total + n;
        const char* newline = bytes_find(buffer + total, received_end, '\n');
        if (newline != received_end) {
            return newline - buffer;
        }
        total += static_cast<std::size_t>(n);
        if (total == size) {
            log_message(LOG_ERROR, "the reply is too large");
            return -1;
        }
    }
}

// Writes the decoded data and its newline in one writev(2), bypassing stdio, whose first use
// would cost a buffer and a flush. Data without a backslash has nothing to decode and goes out
// from the reply as it stands.
int write_data(std::string_view data) {
    char text[IPC_REPLY_BUFFER_SIZE];  // decoding never lengthens
    std::string_view shown = bytes_slice(data, 0, IPC_REPLY_BUFFER_SIZE);
    if (bytes_find(shown.data(), shown.data() + shown.size(), '\\') !=
        shown.data() + shown.size()) {
        shown = {text, json_unescape_string(shown, text)};
    }
    iovec pieces[] = {io_piece(shown), io_piece("\n")};
    if (!io_write_all(STDOUT_FILENO, pieces, static_cast<int>(std::size(pieces)), IO_WRITE)) {
        log_message(LOG_ERROR, "failed to write the output, error: %s", log_error_text(errno));
        return 1;
    }
    return 0;
}

// Copies `path` with its terminator into the address; returns false, leaving the address
// unterminated, when it is longer than IPC_MAX_SOCKET_PATH_LENGTH.
bool copy_socket_path(sockaddr_un* address, const char* path) {
    std::size_t length = strlen(path);
    if (length > IPC_MAX_SOCKET_PATH_LENGTH) {
        return false;
    }
    memcpy(address->sun_path, path, length + 1);
    return true;
}

// Recognises the two success replies Quorvel sends, byte for byte: {"id":1,"result":"ok"} and
// the same with a "data" string that holds no quote or backslash. Returns false for any other
// line, which the reader then judges in full (also these replies with other spacing or member
// order); for these two the reader's verdict is the same, which the tests check.
// A shortcut for the reader's cost: PERFORMANCE.md, "Why the code is shaped so".
bool judge_usual_success(std::string_view reply, IpcReply* verdict) {
    static_assert(IPC_REQUEST_ID == 1, "the replies below carry the request's id");
    constexpr std::string_view OK = R"({"id":1,"result":"ok"})";
    constexpr std::string_view OK_DATA_START = R"({"id":1,"result":"ok","data":")";
    constexpr std::string_view OK_DATA_END = R"("})";
    if (reply == OK) {
        *verdict = {.status = IPC_REPLY_OK, .parse_error = nullptr, .has_data = false, .data = {}};
        return true;
    }
    if (reply.size() < OK_DATA_START.size() + OK_DATA_END.size() ||
        !bytes_starts_with(reply, OK_DATA_START) || !bytes_ends_with(reply, OK_DATA_END)) {
        return false;
    }
    std::string_view data = bytes_slice(reply, OK_DATA_START.size(),
                                        reply.size() - OK_DATA_START.size() - OK_DATA_END.size());
    // Only the reader can tell where a string with a quote or backslash in it ends.
    const char* end = data.data() + data.size();
    if (bytes_find(data.data(), end, '"') != end || bytes_find(data.data(), end, '\\') != end) {
        return false;
    }
    *verdict = {.status = IPC_REPLY_OK, .parse_error = nullptr, .has_data = true, .data = data};
    return true;
}

int print_length(std::string_view text) {
    return static_cast<int>(text.size());
}

}  // namespace

int ipc_connect(const char* socket_path, std::int32_t reply_timeout_seconds) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!copy_socket_path(&address, socket_path)) {
        log_message(LOG_ERROR,
                    "the ipc socket path is too long, it can be at most %d characters: \"%s\"",
                    IPC_MAX_SOCKET_PATH_LENGTH, socket_path);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        log_message(LOG_ERROR, "failed to create a socket, error: %s", log_error_text(errno));
        return -1;
    }
    // With a standard descriptor closed at start, the socket would take its number and output
    // meant for that stream would go to Quorvel; keep it above them.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int saved_errno = errno;
        close(fd);
        if (moved == -1) {
            log_message(LOG_ERROR, "failed to create a socket, error: %s",
                        log_error_text(saved_errno));
            return -1;
        }
        fd = moved;
    }
    // Both timeouts are in place before connect; a failure to set them is not fatal.
    if (reply_timeout_seconds != 0) {
        timeval receive_timeout{reply_timeout_seconds, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
    }
    timeval send_timeout{IPC_TIMEOUT_SECONDS, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    // 0 is connected. -1 with EINTR (a stop and continue interrupts a connect waiting on a full
    // backlog, even without a signal handler) leaves a Unix stream socket unconnected, so the
    // same call is made again, with the send timeout starting afresh. Any other -1 fails.
    int connected = -1;
    do {
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (connected == -1 && errno == EINTR);
    if (connected == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

int ipc_send_request(const char* socket_path, std::string_view request_line,
                     std::int32_t reply_timeout_seconds) {
    int fd = ipc_connect(socket_path, reply_timeout_seconds);
    if (fd == -1) {
        log_message(LOG_ERROR,
                    "failed to connect to \"%s\". Is Quorvel running with the -ipc option?",
                    socket_path);
        return 1;
    }
    ScopedDescriptor connection{fd};
    // A timeout shows as EAGAIN; a peer gone before the request as EPIPE.
    if (!io_write_text(fd, request_line, IO_SEND)) {
        log_message(LOG_ERROR, "failed to send the request, error: %s", log_error_text(errno));
        return 1;
    }
    char buffer[IPC_REPLY_BUFFER_SIZE];
    ssize_t length = receive_reply(fd, buffer, sizeof(buffer), reply_timeout_seconds);
    if (length < 0) {
        return 1;
    }
    std::string_view reply(buffer, static_cast<std::size_t>(length));
    IpcReply verdict = ipc_judge_reply(reply);
    return ipc_report_reply(&verdict, reply);
}

IpcReply ipc_judge_reply(std::string_view reply) {
    IpcReply verdict{
        .status = IPC_REPLY_NOT_OBJECT, .parse_error = nullptr, .has_data = false, .data = {}};
    if (judge_usual_success(reply, &verdict)) {
        return verdict;
    }
    JsonReader reader = json_reader_init(reply.data(), reply.size());
    JsonValue object = json_read_value(&reader);
    if (object.kind != JSON_OBJECT) {
        return verdict;
    }
    // Only the object's own members count; the iterator skips nested content. When a key
    // repeats, the last occurrence decides.
    bool id_valid = false;
    std::int64_t id = 0;
    JsonValue result{};
    JsonValue data{};
    JsonValue key{};
    JsonValue value{};
    while (json_next_member(&reader, &object, &key, &value)) {
        if (json_value_equals(&key, "id")) {
            id_valid = json_value_to_int64(&value, &id);
        } else if (json_value_equals(&key, "result")) {
            result = value;
        } else if (json_value_equals(&key, "data")) {
            data = value;
        }
    }
    if (reader.error != nullptr) {
        verdict.status = IPC_REPLY_PARSE_ERROR;
        verdict.parse_error = reader.error;
    } else if (!id_valid || id != IPC_REQUEST_ID) {
        verdict.status = IPC_REPLY_OTHER_REQUEST;
    } else if (result.kind != JSON_STRING) {
        verdict.status = IPC_REPLY_NO_RESULT;
    } else {
        verdict.status = json_value_equals(&result, "ok") ? IPC_REPLY_OK : IPC_REPLY_FAILED;
        verdict.has_data = data.kind == JSON_STRING;
        if (verdict.has_data) {
            verdict.data = {data.start, static_cast<std::size_t>(data.end - data.start)};
        }
    }
    return verdict;
}

int ipc_report_reply(const IpcReply* verdict, std::string_view reply) {
    switch (verdict->status) {
        case IPC_REPLY_OK:
            return verdict->has_data ? write_data(verdict->data) : 0;
        case IPC_REPLY_NOT_OBJECT:
            log_message(LOG_ERROR, "expected the reply to be a json object, got: %.*s",
                        print_length(reply), reply.data());
            return 1;
        case IPC_REPLY_PARSE_ERROR:
            log_message(LOG_ERROR, "failed to parse the reply: %s", verdict->parse_error);
            return 1;
        case IPC_REPLY_OTHER_REQUEST:
            log_message(LOG_ERROR, "received a reply to another request: %.*s", print_length(reply),
                        reply.data());
            return 1;
        case IPC_REPLY_NO_RESULT:
            log_message(LOG_ERROR, "the reply is missing the 'result' field: %.*s",
                        print_length(reply), reply.data());
            return 1;
        case IPC_REPLY_FAILED:
            // Quorvel's own message becomes the error line, escapes as written so it stays one
            // line.
            if (verdict->has_data) {
                log_message(LOG_ERROR, "%.*s", print_length(verdict->data), verdict->data.data());
            } else {
                log_message(LOG_ERROR, "the request failed: %.*s", print_length(reply),
                            reply.data());
            }
            return 1;
    }
    return 1;
}
