// quorvel-sim's durations as they are written: whole seconds with up to three decimals, within
// the one limit that save times, delays and timed rules share.
#include "seconds.h"

#include <cstddef>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool seconds_parse(std::string_view text, std::int64_t* ms_out) {
    std::int64_t ms = 0;
    std::size_t p = 0;
    // Whole seconds: at least one digit; the range check keeps the sum far from overflow.
    for (; p < text.size() && is_digit(text[p]); ++p) {
        ms = ms * 10 + (text[p] - '0') * SECONDS_MS_PER_SECOND;
        if (ms > SECONDS_MAX_MS) {
            return false;
        }
    }
    if (p == 0) {
        return false;
    }
    if (p < text.size() && text[p] == '.') {
        ++p;
        std::int64_t scale = SECONDS_MS_PER_SECOND / 10;
        std::size_t decimals = p;
        for (; p < text.size() && is_digit(text[p]) && scale > 0; ++p, scale /= 10) {
            ms += (text[p] - '0') * scale;
        }
        if (p == decimals) {
            return false;
        }
    }
    if (p != text.size() || ms > SECONDS_MAX_MS) {
        return false;
    }
    *ms_out = ms;
    return true;
}
