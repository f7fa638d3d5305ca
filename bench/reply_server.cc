// Benchmark peer: answers every connection on each of its sockets with that socket's fixed line.
//
// usage: bench_reply_server <max_seconds> <socket_path> <reply_file> [<socket_path>
// <reply_file>]...
//
// Each reply file holds one reply line, sent as it stands. The server prints "ready" once every
// socket listens, and stops by itself when its standard input closes or after max_seconds,
// removing its sockets. One connection at a time: the clients being measured run one by one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "io.h"

namespace {

constexpr int MAX_SOCKETS = 4;
// A reply line may be as long as the client accepts, and a little longer to test refusal.
constexpr std::size_t MAX_REPLY_SIZE = 16384;
constexpr std::size_t REQUEST_BUFFER_SIZE = 4096;
// A client that stops sending without a newline cannot hold the server longer than this.
constexpr int CLIENT_TIMEOUT_SECONDS = 2;
constexpr int LISTEN_BACKLOG = 64;
constexpr long MAX_SECONDS = 24L * 3600;

struct ReplySocket {
    const char* path;
    int fd;
    char reply[MAX_REPLY_SIZE];
    std::size_t reply_length;
};

ReplySocket g_sockets[MAX_SOCKETS];

// Reads a whole reply file into `socket->reply`. Returns false if it is missing or too large.
bool load_reply(ReplySocket* socket, const char* reply_path) {
    FILE* file = fopen(reply_path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "bench_reply_server: cannot open %s: %s\n", reply_path, strerror(errno));
        return false;
    }
    socket->reply_length = fread(socket->reply, 1, sizeof(socket->reply), file);
    bool whole = feof(file) != 0 && ferror(file) == 0;
    (void)fclose(file);
    if (!whole || socket->reply_length == 0) {
        fprintf(stderr, "bench_reply_server: %s is empty or larger than %zu bytes\n", reply_path,
                sizeof(socket->reply) - 1);
        return false;
    }
    return true;
}

// Returns a listening descriptor at `path`, or -1 after saying why.
int listen_at(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (snprintf(address.sun_path, sizeof(address.sun_path), "%s", path) >=
        static_cast<int>(sizeof(address.sun_path))) {
        fprintf(stderr, "bench_reply_server: socket path too long: %s\n", path);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        fprintf(stderr, "bench_reply_server: socket: %s\n", strerror(errno));
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1 ||
        listen(fd, LISTEN_BACKLOG) == -1) {
        fprintf(stderr, "bench_reply_server: cannot listen at %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the request up to its newline, so that closing never discards unread bytes (which
// would reset the client's side). Stops at a newline, the peer closing (a status check sends
// nothing), an error or the timeout; the bytes themselves are not looked at.
void drain_request(int fd) {
    char buffer[REQUEST_BUFFER_SIZE];
    for (std::size_t total = 0; total < sizeof(buffer);) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) {
            return;
        }
        total += static_cast<std::size_t>(n);
    }
}

// Sends all of the reply; a client that went away is its own problem.
void send_reply(int fd, const ReplySocket* socket) {
    (void)io_write_text(fd, {socket->reply, socket->reply_length}, IO_SEND);
}

void serve_one(const ReplySocket* socket) {
    int fd = accept4(socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) {
        return;
    }
    timeval timeout{CLIENT_TIMEOUT_SECONDS, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    drain_request(fd);
    send_reply(fd, socket);
    close(fd);
}

long long now_milliseconds() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Serves until standard input reaches its end or the deadline passes.
void serve(int socket_count, long long deadline) {
    pollfd fds[MAX_SOCKETS + 1];
    fds[0] = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    for (int i = 0; i < socket_count; ++i) {
        fds[i + 1] = {g_sockets[i].fd, POLLIN, 0};
    }
    for (long long left = deadline - now_milliseconds(); left > 0;
         left = deadline - now_milliseconds()) {
        int ready = poll(fds, static_cast<nfds_t>(socket_count) + 1, static_cast<int>(left));
        if (ready == -1 && errno != EINTR) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            char ignored[64];
            if (read(STDIN_FILENO, ignored, sizeof(ignored)) <= 0) {
                return;
            }
        }
        for (int i = 0; i < socket_count; ++i) {
            if ((fds[i + 1].revents & POLLIN) != 0) {
                serve_one(&g_sockets[i]);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0 || (argc - 2) / 2 > MAX_SOCKETS) {
        fprintf(stderr,
                "usage: bench_reply_server <max_seconds> <socket_path> <reply_file> "
                "[<socket_path> <reply_file>]... (at most %d sockets)\n",
                MAX_SOCKETS);
        return 2;
    }
    char* parsed_end = nullptr;
    long max_seconds = strtol(argv[1], &parsed_end, 10);
    if (*parsed_end != '\0' || max_seconds < 1 || max_seconds > MAX_SECONDS) {
        fprintf(stderr, "bench_reply_server: max_seconds must be 1 to %ld, got '%s'\n", MAX_SECONDS,
                argv[1]);
        return 2;
    }
    int socket_count = (argc - 2) / 2;
    int listening = 0;
    bool ok = true;
    while (ok && listening < socket_count) {
        ReplySocket* socket = &g_sockets[listening];
        socket->path = argv[2 + 2 * listening];
        ok = load_reply(socket, argv[3 + 2 * listening]) &&
             (socket->fd = listen_at(socket->path)) != -1;
        if (ok) {
            ++listening;
        }
    }
    if (ok) {
        (void)puts("ready");
        (void)fflush(stdout);
        serve(socket_count, now_milliseconds() + max_seconds * 1000);
    }
    for (int i = 0; i < listening; ++i) {
        close(g_sockets[i].fd);
        (void)unlink(g_sockets[i].path);
    }
    return ok ? 0 : 1;
}
