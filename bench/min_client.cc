// The floor for one request: only the system calls a request needs, and nothing from stdio.
//
// usage: bench_min_client <socket_path>
//
// Sends a fixed quick-command request, receives until the newline and writes the reply line to
// standard output in one write. Exits 0 when a whole line came back, 1 otherwise.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr char REQUEST[] = "{\"id\":1,\"name\":\"toggle-pause\"}\n";
constexpr std::size_t REPLY_BUFFER_SIZE = 8192;
constexpr int IO_TIMEOUT_SECONDS = 10;

// Copies `path` into the address; returns false if it does not fit with its terminator.
bool set_path(sockaddr_un* address, const char* path) {
    for (std::size_t i = 0; i < sizeof(address->sun_path); ++i) {
        address->sun_path[i] = path[i];
        if (path[i] == '\0') {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (argc != 2 || !set_path(&address, argv[1])) {
        return 1;
    }
    // The descriptor is closed by the exit; closing it here would be one more system call.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return 1;
    }
    timeval timeout{IO_TIMEOUT_SECONDS, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
        return 1;
    }
    // The request is far smaller than a socket buffer, so one send takes it whole or fails.
    if (send(fd, REQUEST, sizeof(REQUEST) - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof(REQUEST) - 1)) {
        return 1;
    }
    // Bounded by the buffer: every pass either ends or adds at least one byte. Nothing here
    // installs a signal handler, so EINTR cannot occur.
    char reply[REPLY_BUFFER_SIZE];
    std::size_t total = 0;
    while (total < sizeof(reply)) {
        ssize_t n = recv(fd, reply + total, sizeof(reply) - total, 0);
        if (n <= 0) {
            return 1;
        }
        const void* newline = memchr(reply + total, '\n', static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
        if (newline != nullptr) {
            auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - reply) + 1;
            return write(STDOUT_FILENO, reply, length) == static_cast<ssize_t>(length) ? 0 : 1;
        }
    }
    return 1;
}
