// Diagnostic messages: a level filter, bounded printf-style formatting and a replaceable sink.
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Process-wide state; the tool is single-threaded, so plain globals suffice.
LogLevel g_min_level = LOG_INFO;
LogCallback g_callback = log_default_callback;
void* g_user_data = nullptr;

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
    g_callback(level, message, g_user_data);
}

void log_set_level(LogLevel level) {
    g_min_level = level;
}

void log_set_callback(LogCallback callback, void* user_data) {
    g_callback = callback != nullptr ? callback : log_default_callback;
    g_user_data = user_data;
}

void log_default_callback(LogLevel level, const char* message, void* /*user_data*/) {
    // One formatted write: standard error is unbuffered, so the line reaches the
    // descriptor whole and needs no flush.
    (void)fprintf(stderr, "qvl %s: %s\n", level_name(level), message);
}
