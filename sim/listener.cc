// quorvel-sim's listening socket: the descriptor budget of its connections, clearing its path,
// opening it ready to accept before the path appears, accepting, warning about failed accepts
// and closing it.
#include "listener.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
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

// Takes the lock that quorvel-sim instances hold on the socket's folder while they look at, clear,
// fill or remove a socket path there, so that no instance removes a path another has just put
// in place. Returns the folder's descriptor, to be given to unlock_folder, or -1 when the folder
// can't be opened for reading (the steps then go unguarded, and report their own errors).
int lock_folder(const char* path) {
    const char* slash = strrchr(path, '/');
    char dir[PATH_MAX];
    if (slash == nullptr) {
        (void)snprintf(dir, sizeof(dir), ".");
    } else if (slash == path) {
        (void)snprintf(dir, sizeof(dir), "/");
    } else {
        (void)snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - path), path);
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    // The lock is held for a moment only: EINTR (a signal, which the caller acts on later)
    // tries again.
    while (flock(fd, LOCK_EX) == -1 && errno == EINTR) {
    }
    return fd;
}

void unlock_folder(int fd) {
    if (fd != -1) {
        close(fd);  // closing the last descriptor of the open folder lets the lock go
    }
}

// Binds `fd` to `bound_path`, owner-only (every request acts on the owner's files), listens,
// and moves the socket to `path` when it was bound under another name. Returns 0, or the error.
int bind_and_listen(int fd, const sockaddr_un* address, const char* path, struct stat* info) {
    mode_t old_mask = umask(077);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(address), sizeof(*address));
    int error = errno;
    (void)umask(old_mask);
    if (bound == -1) {
        return error;
    }
    const char* bound_path = address->sun_path;
    if (listen(fd, LISTENER_BACKLOG) == -1 || lstat(bound_path, info) == -1 ||
        (strcmp(bound_path, path) != 0 && !move_into_place(bound_path, path))) {
        error = errno;
        (void)unlink(bound_path);
        return error;
    }
    return 0;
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
        log_message(LOG_ERROR, "cannot use the socket path \"%s\": %s", path,
                    log_error_text(errno));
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
        log_message(LOG_ERROR, "cannot check the socket \"%s\": %s", path, log_error_text(errno));
        return false;
    }
    if (unlink(path) == -1) {
        log_message(LOG_ERROR, "cannot remove the stale socket \"%s\": %s", path,
                    log_error_text(errno));
        return false;
    }
    log_message(LOG_INFO, "removed the stale socket \"%s\"", path);
    return true;
}

bool listener_open(Listener* listener, const char* path) {
    *listener = {.fd = -1,
                 .path = path,
                 .device = 0,
                 .inode = 0,
                 .path_removed = false,
                 .warned_ms = -1,
                 .failures = 0};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!temporary_name(path, address.sun_path, sizeof(address.sun_path))) {
        // The option parser has checked that the path itself fits.
        (void)snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        log_message(LOG_ERROR, "failed to create a socket, error: %s", log_error_text(errno));
        return false;
    }
    // Whatever is at the temporary name is judged as what is at the path is: a stale socket
    // (an instance that had this process id died) is removed, anything else stays and is named.
    int folder = lock_folder(path);
    bool cleared = listener_clear_path(path) &&
                   (strcmp(address.sun_path, path) == 0 || listener_clear_path(address.sun_path));
    struct stat info {};
    int error = cleared ? bind_and_listen(fd, &address, path, &info) : 0;
    unlock_folder(folder);
    if (!cleared || error != 0) {
        if (error != 0) {
            log_message(LOG_ERROR, "cannot listen on \"%s\": %s", path, log_error_text(error));
        }
        close(fd);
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
    log_message(LOG_WARNING, "failed to accept a connection: %s%s", log_error_text(error), count);
    listener->warned_ms = now_ms;
    listener->failures = 0;
}

void listener_remove_path(Listener* listener) {
    if (listener->path_removed || listener->fd == -1) {
        return;
    }
    listener->path_removed = true;
    // Under the folder's lock, so that a server starting at the same path can't put its own
    // socket there between the look and the removal.
    int folder = lock_folder(listener->path);
    struct stat info {};
    if (lstat(listener->path, &info) == 0 && info.st_dev == listener->device &&
        info.st_ino == listener->inode) {
        (void)unlink(listener->path);
        log_message(LOG_INFO, "removed the socket \"%s\"", listener->path);
    }
    unlock_folder(folder);
}

void listener_close(Listener* listener) {
    if (listener->fd == -1) {
        return;
    }
    listener_remove_path(listener);
    close(listener->fd);
    listener->fd = -1;
}

void listener_abandon(Listener* listener) {
    if (listener->fd != -1) {
        close(listener->fd);
        listener->fd = -1;
    }
}
