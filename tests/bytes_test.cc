// Tests of the byte scan: the first match at every length and alignment, never a read past the
// end of the range; and of the string view parts and comparisons at and past the ends.
#include "bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

namespace {

// The scan reads eight bytes at a time while eight remain, then byte by byte. Each buffer here
// is an allocation of its own that ends where the scanned range ends, at every start alignment,
// so a scan that read one word too many is reported by AddressSanitizer (the asan preset) and
// not only when it returns a wrong answer.
TEST(BytesFind, FindsTheFirstMatchAtEveryLengthAndAlignmentUpToTheEnd) {
    // Bytes one bit away from the quote, which a wrong bit trick would take for it.
    constexpr char NEAR_MISSES[] = "# b\xa2";
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length <= 24; ++length) {
            // -1: the byte is absent; otherwise where it first occurs, with another at the end.
            for (std::ptrdiff_t at = -1; at < static_cast<std::ptrdiff_t>(length); ++at) {
                const std::size_t size = offset + length;
                if (size == 0) {
                    continue;  // no allocation to end at; other offsets cover length 0
                }
                std::unique_ptr<char[]> buffer(new char[size]);
                for (std::size_t i = 0; i < size; ++i) {
                    buffer[i] = NEAR_MISSES[i % (sizeof(NEAR_MISSES) - 1)];
                }
                if (at >= 0) {
                    buffer[size - 1] = '"';
                    buffer[offset + static_cast<std::size_t>(at)] = '"';
                }
                const char* begin = buffer.get() + offset;
                const char* end = begin + length;
                const char* expected = at >= 0 ? begin + at : end;
                EXPECT_EQ(bytes_find(begin, end, '"'), expected)
                    << "offset " << offset << ", length " << length << ", at " << at;
            }
        }
    }
}

// A part of a view is what substr gives for a start inside it, and empty, at the view's end, for
// a start past it, where substr would throw.
TEST(BytesSlice, TakesWhatSubstrTakesAndClampsAStartPastTheEnd) {
    constexpr std::string_view TEXT = "abcdef";
    struct Row {
        std::size_t start;
        std::size_t length;
        std::string_view expected;
    };
    const Row rows[] = {
        {0, std::string_view::npos, "abcdef"},
        {2, 3, "cde"},
        {4, 100, "ef"},
        {6, 1, ""},
        {7, 1, ""},
        {std::string_view::npos, 0, ""},
    };
    for (const Row& row : rows) {
        std::string_view part = bytes_slice(TEXT, row.start, row.length);
        EXPECT_EQ(part, row.expected) << row.start << ", " << row.length;
        EXPECT_EQ(part.data(), TEXT.data() + std::min(row.start, TEXT.size()));
    }
}

TEST(BytesStartsEndsWith, CompareTheEndsOnly) {
    struct Row {
        std::string_view text;
        std::string_view affix;
        bool starts;
        bool ends;
    };
    const Row rows[] = {
        {"restart-replay", "restart", true, false},
        {"restart-replay", "replay", false, true},
        {"ab", "ab", true, true},
        {"ab", "abc", false, false},  // longer than the text
        {"ab", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bytes_starts_with(row.text, row.affix), row.starts)
            << row.text << " " << row.affix;
        EXPECT_EQ(bytes_ends_with(row.text, row.affix), row.ends) << row.text << " " << row.affix;
    }
}

}  // namespace
