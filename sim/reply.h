// quorvel-sim's reply line and journal line: the reply's JSON with its data as well-formed
// UTF-8, spoilt as a fault asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fault.h"

/// Writes the reply line {"id":..,"result":"ok"|"error"[,"data":..]} with its newline into
/// `out`; the `data_length` bytes of `data` (null for none; NUL bytes allowed) are escaped, and
/// each byte that is not part of well-formed UTF-8 is shown as U+FFFD. Returns the line's length.
std::size_t reply_format(char* out, std::size_t out_size, std::int64_t id, bool ok,
                         const char* data, std::size_t data_length);

/// The line a not-json fault sends in place of the reply.
inline constexpr char REPLY_NOT_JSON[] = "Quorvel is busy, try again later\n";

/// Writes the reply line as reply_format does, then spoils it as `fault` asks: not-json puts
/// REPLY_NOT_JSON in its place, wrong-id gives it the id after `id` (the one before it for the
/// largest id), cut keeps only its first `cut_bytes` bytes (its newline may be cut off with the
/// rest). No fault, or any other, leaves it whole. Returns the length.
std::size_t reply_format_faulty(char* out, std::size_t out_size, const FaultRule* fault,
                                std::int64_t id, bool ok, const char* data,
                                std::size_t data_length);

/// Room for a journal line whatever its request and reply.
inline constexpr std::size_t REPLY_JOURNAL_SIZE = 3 * 8192 + 256;

/// Writes one journal line with its newline: {"connection":N,"ms":T,"request":"..",
/// "reply":".."|null[,"fault":".."]}. `request` and `reply` (null when none was sent) are
/// escaped, with bytes that are not UTF-8 shown as U+FFFD and cut to fit; `fault` is the name
/// of the fault applied, or null. Returns the line's length.
std::size_t reply_format_journal(char* out, std::size_t out_size, unsigned long long connection,
                                 std::int64_t ms, std::string_view request, const char* reply,
                                 std::size_t reply_length, const char* fault);
