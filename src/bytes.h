// Scanning a byte range: the one search for a byte (a newline, a quote, a backslash) that the
// JSON reader, the reply judge and the reply's receive loop share, and the one way to take a
// part of a string view or compare one (std::string_view's own substr, starts_with and
// ends_with call into the C++ runtime wherever the compiler cannot prove the range; the
// programs never link it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// Returns the first `byte` in [p, end), or `end` when there is none. Reads only that range.
const char* bytes_find(const char* p, const char* end, char byte);

/// Reads [p, end) whole as a signed 64-bit decimal number, as strtoll in base 10 would: C
/// white space (blank, \t, \n, \v, \f, \r), one sign, then digits to the end. Returns false,
/// leaving `out` alone, for anything else or a number out of range.
bool bytes_parse_int64(const char* p, const char* end, std::int64_t* out);

/// Returns the part of `text` that starts at `start` (its end when `start` is past it) and
/// holds at most `length` bytes. std::string_view::substr does the same for a start inside the
/// text, but throws std::out_of_range for one past it.
constexpr std::string_view bytes_slice(std::string_view text, std::size_t start,
                                       std::size_t length = std::string_view::npos) {
    if (start > text.size()) {
        start = text.size();
    }
    std::size_t rest = text.size() - start;
    return {text.data() + start, length < rest ? length : rest};
}

/// Returns whether `text` begins with `prefix`.
constexpr bool bytes_starts_with(std::string_view text, std::string_view prefix) {
    return bytes_slice(text, 0, prefix.size()) == prefix;
}

/// Returns whether `text` ends with `suffix`.
constexpr bool bytes_ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && bytes_slice(text, text.size() - suffix.size()) == suffix;
}
