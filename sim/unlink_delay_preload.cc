// Test helper preloaded into quorvel-sim: each unlink() says so on standard error, then waits
// QVL_UNLINK_DELAY_MS milliseconds before it removes the file, to widen the gap between a
// server's look at a path and its removal.
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

/// Replaces the C library's unlink(): the removal itself is the system call's.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's name is reserved
extern "C" int unlink(const char* path) {
    constexpr char HELD[] = "unlink held\n";
    (void)write(STDERR_FILENO, HELD, sizeof(HELD) - 1);
    const char* delay = getenv("QVL_UNLINK_DELAY_MS");
    long ms = delay != nullptr ? strtol(delay, nullptr, 10) : 0;
    timespec pause{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) == -1) {
    }
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}
