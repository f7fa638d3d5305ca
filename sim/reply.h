// quorvel-sim's reply line and log text: the reply's JSON with its data as well-formed UTF-8,
// and request or reply bytes made printable for a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// Writes the reply line {"id":..,"result":"ok"|"error"[,"data":..]} with its newline into
/// `out`; the `data_length` bytes of `data` (null for none; NUL bytes allowed) are escaped, and
/// each byte that is not part of well-formed UTF-8 is shown as U+FFFD. Returns the line's length.
std::size_t reply_format(char* out, std::size_t out_size, std::int64_t id, bool ok,
                         const char* data, std::size_t data_length);

/// Copies `text` into `out` for a log line, each control byte and each byte that is not ASCII
/// written as \xHH, so that the line stays one line of plain text. Cuts at `out_size` - 1
/// bytes, never inside an escape. Returns `out`.
const char* reply_printable_text(std::string_view text, char* out, std::size_t out_size);
