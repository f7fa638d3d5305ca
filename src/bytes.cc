// Scanning a byte range: the one search for a byte (a newline, a quote, a backslash) that the
// JSON reader, the reply judge and the reply's receive loop share; the one decimal reader.
#include "bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Eight bytes at a time, never past `end`: replies are short, and a call to memchr costs more in
// setting up than in scanning them. In a word xor-ed with the byte a match is a zero byte, which
// (w - 0x01..) & ~w & 0x80.. flags; the lowest flag is always exact, as a false one needs a
// borrow from a zero byte below it.
const char* bytes_find(const char* p, const char* end, char byte) {
    static_assert(std::endian::native == std::endian::little, "the lowest flag is the first byte");
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGHS = 0x8080808080808080;
    const std::uint64_t pattern = ONES * static_cast<unsigned char>(byte);
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof(std::uint64_t))) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof(word));
        word ^= pattern;
        std::uint64_t flags = (word - ONES) & ~word & HIGHS;
        if (flags != 0) {
            return p + std::countr_zero(flags) / 8;
        }
        p += sizeof(word);
    }
    while (p != end && *p != byte) {
        ++p;
    }
    return p;
}

// Written out rather than calling strtoll, for its cost: PERFORMANCE.md, "Why the code is shaped
// so". Summed as a negative number, whose range reaches INT64_MIN.
bool bytes_parse_int64(const char* p, const char* end, std::int64_t* out) {
    while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) {
        ++p;
    }
    if (p == end) {
        return false;
    }
    std::int64_t number = 0;
    for (; p != end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        int digit = *p - '0';
        if (number < (INT64_MIN + digit) / 10) {
            return false;
        }
        number = number * 10 - digit;
    }
    if (!negative) {
        if (number == INT64_MIN) {
            return false;
        }
        number = -number;
    }
    *out = number;
    return true;
}
