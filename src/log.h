// Diagnostic messages: a level filter, bounded printf-style formatting and a replaceable sink.
#pragma once

#include <cstdint>

/// Message severity; values other than the four named ones print as "unknown".
using LogLevel = std::uint32_t;

enum : LogLevel {
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARNING = 2,
    LOG_ERROR = 3,
};

/// A sink: receives each message that passes the filter; the text is valid only during the call.
using LogCallback = void (*)(LogLevel level, const char* message, void* user_data);

/// Size of the stack buffer a message is formatted into; longer texts are cut to one byte less.
inline constexpr int LOG_BUFFER_SIZE = 4096;

/// Formats a message and hands it to the current sink, unless its level is below the minimum.
void log_message(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Sets the minimum level; messages below it are dropped before formatting.
void log_set_level(LogLevel level);

/// Installs a sink and its user data; a null callback restores `log_default_callback`.
void log_set_callback(LogCallback callback, void* user_data);

/// Sets how the default sink starts each line, once at start: `prefix` (kept, not copied),
/// then "<level name>: " for the levels from `labelled_from` up. The start state is "qvl ",
/// every level labelled: "qvl error: <message>".
void log_set_program(const char* prefix, LogLevel labelled_from);

/// The C library's untranslated description of error number `error`, as strerror gives it in
/// the C locale ("Unknown error N" for a number without one), got without allocating: glibc's
/// strerror asks gettext for a translation, which allocates from glibc 2.41 on. The text
/// lives until the next call.
const char* log_error_text(int error);

/// Writes "<prefix>[<level name>: ]<message>\n" to standard error in one write; ignores
/// user_data.
void log_default_callback(LogLevel level, const char* message, void* user_data);
