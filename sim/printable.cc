// quorvel-sim's printable text: bytes from a client, a file or the command line made safe to
// show on a terminal, one line of plain ASCII.
#include "printable.h"

#include "json.h"

const char* printable_text(std::string_view text, char* out, std::size_t out_size) {
    std::size_t length = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte >= 0x20 && byte < 0x7f;
        std::size_t needed = plain ? 1 : 4;
        if (length + needed >= out_size) {
            break;
        }
        if (plain) {
            out[length++] = c;
        } else {
            out[length++] = '\\';
            out[length++] = 'x';
            out[length++] = JSON_HEX_DIGITS[byte >> 4];
            out[length++] = JSON_HEX_DIGITS[byte & 0xF];
        }
    }
    out[length] = '\0';
    return out;
}
