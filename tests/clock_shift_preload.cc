// Test helper preloaded into a dynamically linked program of a 32-bit glibc target (armhf): its
// wall clock reads QVL_CLOCK_SHIFT seconds ahead, so that a test can show what the program does
// after January 2038. Built by tests/time64_test.sh with the target's cross compiler.
//
// glibc has two entry points for the clock there: clock_gettime, for a 32-bit time_t, and
// __clock_gettime64, which a build with _TIME_BITS=64 calls. Both are replaced and both ask the
// kernel for the 64-bit time. Like glibc's own, the 32-bit one fails with EOVERFLOW for a time
// it cannot hold, which is what such a program meets after 2038.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// glibc's struct __timespec64 on a 32-bit target, and the 32-bit struct timespec.
struct Timespec64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t padding;
};
struct Timespec32 {
    std::int32_t tv_sec;
    std::int32_t tv_nsec;
};

constexpr int CLOCK_REALTIME_ID = 0;

// The kernel's 64-bit clock, with CLOCK_REALTIME moved by QVL_CLOCK_SHIFT seconds.
int shifted_clock(int clock, Timespec64* out) {
    if (syscall(SYS_clock_gettime64, clock, out) == -1) {
        return -1;
    }
    const char* shift = getenv("QVL_CLOCK_SHIFT");
    if (clock == CLOCK_REALTIME_ID && shift != nullptr) {
        out->tv_sec += strtoll(shift, nullptr, 10);
    }
    return 0;
}

}  // namespace

/// Replaces glibc's clock_gettime for a 64-bit time_t, under glibc's own name.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name of the function it replaces
extern "C" int __clock_gettime64(int clock, Timespec64* out) {
    return shifted_clock(clock, out);
}

/// Replaces glibc's clock_gettime for a 32-bit time_t: EOVERFLOW when the time does not fit.
extern "C" int clock_gettime(int clock, Timespec32* out) {
    Timespec64 wide{};
    if (shifted_clock(clock, &wide) == -1) {
        return -1;
    }
    if (wide.tv_sec > INT32_MAX || wide.tv_sec < INT32_MIN) {
        errno = EOVERFLOW;
        return -1;
    }
    out->tv_sec = static_cast<std::int32_t>(wide.tv_sec);
    out->tv_nsec = wide.tv_nsec;
    return 0;
}
