// Diagnostic messages: a level filter, bounded printf-style formatting and a replaceable sink.
#include "log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "io.h"

namespace {

// Process-wide state; the tool is single-threaded, so plain globals suffice.
LogLevel g_min_level = LOG_INFO;
// Null stands for log_default_callback: a pointer to a function in static data would be one
// more relocation at start in the static build.
LogCallback g_callback = nullptr;
void* g_user_data = nullptr;
// How the default sink starts a line: the program, then the level from this one up.
const char* g_prefix = "qvl ";
LogLevel g_labelled_from = LOG_DEBUG;

const char* level_name(LogLevel level) {
    switch (level) {
        case LOG_DEBUG:
            return "debug";
        case LOG_INFO:
            return "info";
        case LOG_WARNING:
            return "warning";
        case LOG_ERROR:
            return "error";
        default:
            return "unknown";
    }
}

}  // namespace

void log_message(LogLevel level, const char* format, ...) {
    if (level < g_min_level) {
        return;
    }
    char message[LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    // vsnprintf always terminates, cutting a longer text to LOG_BUFFER_SIZE - 1 bytes.
    (void)vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    (g_callback != nullptr ? g_callback : log_default_callback)(level, message, g_user_data);
}

void log_set_level(LogLevel level) {
    g_min_level = level;
}

void log_set_callback(LogCallback callback, void* user_data) {
    g_callback = callback;
    g_user_data = user_data;
}

void log_set_program(const char* prefix, LogLevel labelled_from) {
    g_prefix = prefix;
    g_labelled_from = labelled_from;
}

const char* log_error_text(int error) {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 32)
    // strerrordesc_np returns the English text straight from glibc's table, with no lookup of
    // a translation, and null for a number the table does not hold.
    const char* text = strerrordesc_np(error);
    if (text != nullptr) {
        return text;
    }
    // The same words glibc's strerror uses for such a number, in a buffer sized for any int.
    static char unknown[sizeof("Unknown error -2147483648")];
    (void)snprintf(unknown, sizeof(unknown), "Unknown error %d", error);
    return unknown;
#else
    return strerror(error);
#endif
#else
    // musl's strerror reads a fixed table and allocates nothing.
    return strerror(error);
#endif
}

void log_default_callback(LogLevel level, const char* message, void* /*user_data*/) {
    // The line goes out in one writev(2) (a second only after a short count), so it reaches the
    // descriptor whole whatever the C library does with an unbuffered stream (musl's fprintf
    // writes one to standard error in pieces), and standard error is never touched through
    // stdio. A failure drops the rest of the line: there is nowhere left to report it.
    bool labelled = level >= g_labelled_from;
    std::string_view name = labelled ? level_name(level) : "";
    // A text passed in directly is cut where a formatted one would be.
    std::string_view text(message, strnlen(message, LOG_BUFFER_SIZE - 1));
    iovec pieces[] = {io_piece(g_prefix), io_piece(name), io_piece(labelled ? ": " : ""),
                      io_piece(text), io_piece("\n")};
    (void)io_write_all(STDERR_FILENO, pieces, static_cast<int>(std::size(pieces)), IO_WRITE);
}
