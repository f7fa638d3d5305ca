// quorvel-sim's printable text: bytes from a client, a file or the command line made safe to
// show on a terminal, one line of plain ASCII.
#pragma once

#include <cstddef>
#include <string_view>

/// Copies `text` into `out`, each control byte and each byte that is not ASCII written as
/// \xHH, so that it stays one line of plain text. Cuts at `out_size` - 1 bytes, never inside
/// an escape. Returns `out`.
const char* printable_text(std::string_view text, char* out, std::size_t out_size);
