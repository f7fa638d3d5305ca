// Tests of the byte scan: the first match at every length and alignment, never a read past the
// end of the range.
#include "bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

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

}  // namespace
