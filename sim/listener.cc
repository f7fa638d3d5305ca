// quorvel-sim's listening socket: the descriptor budget of its connections, clearing its path,
// opening it ready to accept before the path appears, accepting, warning about failed accepts
// and closing it.
#include "listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc.h"
#include "log.h"

namespace {

// Clients that arrive while the server is busy wait here (the kernel caps it at somaxconn).
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// At most one warning about failed accepts in this time; the next one counts those between.
constexpr std::int64_t WARNING_INTERVAL_MS = std::int64_t{10} * 1000;
// renameat2's flag that fails with EEXIST rather than replace what is at the new name.
constexpr unsigned RENAME_NO_REPLACE = 1;

// Puts the temporary name the socket is bound under into `out`: a hidden name beside `path`,
// made unique by the process id, or a shorter one when that doesn't fit the address. Returns
// false when not even that fits; the socket is then bound at `path` itself.
bool temporary_name(const char* path, char* out, std::size_t out_size) {
    const char* slash = strrchr(path, '/');
    int dir_length = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
    const char* base = path + dir_length;
    auto pid = static_cast<long>(getpid());
    int length = snprintf(out, out_size, "%.*s.%s.%ld", dir_length, path, base, pid);
    if (length > 0 && static_cast<std::size_t>(length) < out_size) {
        return true;
    }
    length = snprintf(out, out_size, "%.*s.%ld", dir_length, path, pid);
    return length > 0 && static_cast<std::size_t>(length) < out_size;
}

// Moves the socket from `from` to `to` unless a file has appeared at `to` since the path was
// cleared (another instance starting at the same time); a file system that can't tell is
// given a plain rename.
bool move_into_place(const char* from, const char* to) {
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NO_REPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    return rename(from, to) == 0;
}

}  // namespace

std::size_t listener_capacity(std::size_t most) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY) {
        return most;
    }
    // F_GETFD fails with EBADF exactly for a number that is free. The count stops once it has
    // found all the numbers it could use.
    std::size_t wanted = most + LISTENER_RESERVED_DESCRIPTORS;
    std::size_t free = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur && free < wanted; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) {
            ++free;
        }
    }
    if (free < LISTENER_RESERVED_DESCRIPTORS + 1) {
        // Every number below the limit that is not free is open.
        unsigned long long taken = limit.rlim_cur - free;
        unsigned long long smallest = taken + LISTENER_RESERVED_DESCRIPTORS + 1;
        log_message(LOG_ERROR,
                    "the descriptor limit of %llu is too small to serve a client and a save "
                    "together; it must be at least %llu",
                    static_cast<unsigned long long>(limit.rlim_cur), smallest);
        return 0;
    }
    return free - LISTENER_RESERVED_DESCRIPTORS;
}

bool listener_clear_path(const char* path) {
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

bool listener_open(Listener* listener, const char* path) {
    *listener = {.fd = -1, .path = path, .device = 0, .inode = 0, .warned_ms = -1, .failures = 0};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool renamed = temporary_name(path, address.sun_path, sizeof(address.sun_path));
    if (!renamed) {
        // The option parser has checked that the path itself fits.
        (void)snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    }
    const char* bound_path = address.sun_path;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        log_message(LOG_ERROR, "failed to create a socket, error: %s", strerror(errno));
        return false;
    }
    // A socket left at the temporary name by an instance that had this process id and died.
    struct stat info {};
    if (renamed && lstat(bound_path, &info) == 0 && S_ISSOCK(info.st_mode)) {
        (void)unlink(bound_path);
    }
    // Only the owner may connect: every request acts on the owner's files.
    mode_t old_mask = umask(077);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int bind_error = errno;
    (void)umask(old_mask);
    if (bound == -1) {
        log_message(LOG_ERROR, "cannot listen on \"%s\": %s", path, strerror(bind_error));
        close(fd);
        return false;
    }
    if (listen(fd, LISTEN_BACKLOG) == -1 || lstat(bound_path, &info) == -1 ||
        (renamed && !move_into_place(bound_path, path))) {
        log_message(LOG_ERROR, "cannot listen on \"%s\": %s", path, strerror(errno));
        close(fd);
        (void)unlink(bound_path);
        return false;
    }
    listener->fd = fd;
    listener->device = info.st_dev;
    listener->inode = info.st_ino;
    return true;
}

bool listener_has_queued(const Listener* listener) {
    pollfd entry{.fd = listener->fd, .events = POLLIN, .revents = 0};
    return poll(&entry, 1, 0) == 1;
}

int listener_accept(const Listener* listener, int* fd_out) {
    do {
        *fd_out = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (*fd_out == -1 && (errno == EINTR || errno == ECONNABORTED));
    return *fd_out == -1 ? errno : 0;
}

void listener_warn_accept_failure(Listener* listener, int error, std::int64_t now_ms) {
    ++listener->failures;
    if (listener->warned_ms != -1 && now_ms - listener->warned_ms < WARNING_INTERVAL_MS) {
        return;
    }
    char count[64] = "";
    if (listener->failures > 1) {
        (void)snprintf(count, sizeof(count), " (%llu failures since the last warning)",
                       listener->failures);
    }
    log_message(LOG_WARNING, "failed to accept a connection: %s%s", strerror(error), count);
    listener->warned_ms = now_ms;
    listener->failures = 0;
}

void listener_close(Listener* listener) {
    if (listener->fd == -1) {
        return;
    }
    close(listener->fd);
    listener->fd = -1;
    struct stat info {};
    if (lstat(listener->path, &info) == 0 && info.st_dev == listener->device &&
        info.st_ino == listener->inode) {
        (void)unlink(listener->path);
        log_message(LOG_INFO, "removed the socket \"%s\"", listener->path);
    }
}
