// Test helper preloaded into qvl-cli: socket() fails with the error number in QVL_SOCKET_ERRNO.
#include <cerrno>
#include <cstdlib>

/// Replaces the C library's socket(): sets errno from QVL_SOCKET_ERRNO (EMFILE if unset or not
/// a number) and returns -1.
extern "C" int socket(int /*domain*/, int /*type*/, int /*protocol*/) {
    const char* text = getenv("QVL_SOCKET_ERRNO");
    char* end = nullptr;
    long number = text != nullptr ? strtol(text, &end, 10) : 0;
    errno = text != nullptr && end != text && *end == '\0' && number > 0 && number < 4096
                ? static_cast<int>(number)
                : EMFILE;
    return -1;
}
