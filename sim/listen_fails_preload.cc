// Test helper preloaded into quorvel-sim: listen() fails with EADDRINUSE.
#include <cerrno>

/// Replaces the C library's listen(): sets errno to EADDRINUSE and returns -1.
extern "C" int listen(int /*fd*/, int /*backlog*/) {
    errno = EADDRINUSE;
    return -1;
}
