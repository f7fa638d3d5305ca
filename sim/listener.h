// quorvel-sim's listening socket: the descriptor budget of its connections, clearing its path,
// opening it ready to accept before the path appears, accepting, warning about failed accepts
// and closing it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// The listening socket and what is known about its file.
struct Listener {
    int fd;            // -1 once closed
    const char* path;  // the socket file; points into argv
    dev_t device;      // the file's identity, to remove it at exit only if it is still this one
    ino_t inode;
    bool path_removed;            // the socket file has been removed, or found to be another's
    std::int64_t warned_ms;       // when the last accept warning went out, -1 for never
    unsigned long long failures;  // failed accepts since that warning
};

/// Clients that arrive while the server is busy wait in a queue this long; the kernel caps it
/// at /proc/sys/net/core/somaxconn (4096 by default since Linux 5.4). The number itself, not
/// SOMAXCONN: that is 4096 in glibc's headers but 128 in musl's, so the static builds would
/// queue 128.
inline constexpr int LISTENER_BACKLOG = 4096;

/// Descriptors a server needs besides its connections that are not open yet when the budget is
/// counted: the listener and the spare kept for saves.
inline constexpr std::size_t LISTENER_RESERVED_DESCRIPTORS = 2;

/// Returns how many connections can be open at once: every descriptor number below the limit
/// that is free now, less LISTENER_RESERVED_DESCRIPTORS, at most `most`. Whatever the parent
/// left open is counted, so an accept never takes the number a save needs. Returns 0, having
/// logged the smallest limit that works, when that leaves no room for a single client.
std::size_t listener_capacity(std::size_t most);

/// Leaves `path` free for the socket: nothing there, or a stale socket that nobody listens on,
/// which is removed. A live instance or any other kind of file is left alone. Logs why and
/// returns false when the path can't be used.
bool listener_clear_path(const char* path);

/// Opens the socket at `path`, owner-only, listening before the path appears: the path and the
/// temporary name in the same folder are cleared (listener_clear_path), the socket is bound and
/// listens under the temporary name, then is renamed into place. Instances that start or stop
/// at the same time in one folder take turns, so at most one owns the path. Logs why and returns
/// false when it can't; nothing is left at the path then.
bool listener_open(Listener* listener, const char* path);

/// Whether a client waits in the listener's queue, without taking it.
bool listener_has_queued(const Listener* listener);

/// Accepts one waiting client into `*fd_out`, non-blocking and close-on-exec. EINTR and
/// ECONNABORTED (a client gone while it waited) try the next one. Returns 0, or the error:
/// EAGAIN when nobody waits.
int listener_accept(const Listener* listener, int* fd_out);

/// Counts a failed accept, and logs it at most once in a while; the next warning says how many
/// failed in between, so a client storm can't flood the log.
void listener_warn_accept_failure(Listener* listener, int error, std::int64_t now_ms);

/// Removes the socket file, unless another file has taken its place, while still listening:
/// no client can connect any more, and those already queued can still be accepted. Does
/// nothing once done.
void listener_remove_path(Listener* listener);

/// Removes the socket file as listener_remove_path does, and stops listening. Does nothing
/// once closed.
void listener_close(Listener* listener);

/// Stops listening and leaves the socket file where it is, stale, as a server that died would.
void listener_abandon(Listener* listener);
