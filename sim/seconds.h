// quorvel-sim's durations as they are written: whole seconds with up to three decimals, within
// the one limit that save times, delays and timed rules share.
#pragma once

#include <cstdint>
#include <string_view>

/// Milliseconds in a second.
inline constexpr std::int64_t SECONDS_MS_PER_SECOND = 1000;
/// Longest duration an option or a rule may ask for, in milliseconds (one hour).
inline constexpr std::int64_t SECONDS_MAX_MS = std::int64_t{3600} * SECONDS_MS_PER_SECOND;
/// The range as messages and the usage text say it.
inline constexpr char SECONDS_RANGE[] = "0 to 3600";

/// Reads "N" or "N.d", "N.dd", "N.ddd" seconds, from 0 to SECONDS_MAX_MS, into milliseconds;
/// the whole of `text`, nothing before or after. Returns false, leaving `*ms_out` untouched,
/// for anything else.
bool seconds_parse(std::string_view text, std::int64_t* ms_out);
