// quorvel-sim's reply line and journal line: the reply's JSON with its data as well-formed
// UTF-8, spoilt as a fault asks.
#include "reply.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "ipc.h"
#include "json.h"

namespace {

// Room a reply line needs besides its escaped data: the longest id, the keys and the newline.
constexpr std::size_t REPLY_FRAME_SIZE = 64;

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 if there is none
// there (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view text) {
    auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = at(0);
    if (lead < 0x80) {
        return 1;
    }
    // The second byte's range narrows for the leads that could start an invalid code point.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(at(i))) {
            return 0;
        }
    }
    return length;
}

// Copies `text` into `out` with each byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so that the reply is valid JSON whatever bytes a request or a path holds. Cuts at
// `out_size`, never inside a character. Returns the length.
std::size_t copy_as_utf8(std::string_view text, char* out, std::size_t out_size) {
    static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::size_t length = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t sequence = utf8_sequence_length(bytes_slice(text, p));
        const char* piece = sequence != 0 ? text.data() + p : REPLACEMENT;
        std::size_t piece_length = sequence != 0 ? sequence : sizeof(REPLACEMENT) - 1;
        if (length + piece_length > out_size) {
            break;
        }
        std::memcpy(out + length, piece, piece_length);
        length += piece_length;
        p += sequence != 0 ? sequence : 1;
    }
    return length;
}

// Writes `text` as a JSON string body into `out`: as UTF-8, escaped, cut to fit.
void escape_as_utf8(std::string_view text, char* out, std::size_t out_size) {
    char valid[IPC_REPLY_BUFFER_SIZE];
    std::size_t length = copy_as_utf8(text, valid, sizeof(valid));
    json_escape_string(out, out_size, {valid, length});
}

}  // namespace

std::size_t reply_format(char* out, std::size_t out_size, std::int64_t id, bool ok,
                         const char* data, std::size_t data_length) {
    const char* result = ok ? "ok" : "error";
    int length = 0;
    if (data == nullptr) {
        length = snprintf(out, out_size, "{\"id\":%" PRId64 ",\"result\":\"%s\"}\n", id, result);
    } else {
        // The frame's room is kept back, so the escaped data never pushes the newline out.
        char text[IPC_REPLY_BUFFER_SIZE];
        std::size_t text_length = copy_as_utf8({data, data_length}, text, sizeof(text));
        char escaped[IPC_REPLY_BUFFER_SIZE];
        std::size_t escaped_size = out_size > REPLY_FRAME_SIZE ? out_size - REPLY_FRAME_SIZE : 1;
        json_escape_string(escaped, escaped_size < sizeof(escaped) ? escaped_size : sizeof(escaped),
                           {text, text_length});
        length = snprintf(out, out_size, "{\"id\":%" PRId64 ",\"result\":\"%s\",\"data\":\"%s\"}\n",
                          id, result, escaped);
    }
    if (length < 0) {
        return 0;
    }
    return static_cast<std::size_t>(length) < out_size ? static_cast<std::size_t>(length)
                                                       : out_size - 1;
}

std::size_t reply_format_faulty(char* out, std::size_t out_size, const FaultRule* fault,
                                std::int64_t id, bool ok, const char* data,
                                std::size_t data_length) {
    FaultKind kind = fault != nullptr ? fault->kind : FAULT_NONE;
    if (kind == FAULT_NOT_JSON) {
        int length = snprintf(out, out_size, "%s", REPLY_NOT_JSON);
        return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), out_size - 1);
    }
    // The id after the request's, or before it for the largest, which has none after it.
    std::int64_t reply_id = id;
    if (kind == FAULT_WRONG_ID) {
        reply_id = id == INT64_MAX ? id - 1 : id + 1;
    }
    std::size_t length = reply_format(out, out_size, reply_id, ok, data, data_length);
    if (kind == FAULT_CUT && fault->cut_bytes < length) {
        length = fault->cut_bytes;
        out[length] = '\0';
    }
    return length;
}

std::size_t reply_format_journal(char* out, std::size_t out_size, unsigned long long connection,
                                 std::int64_t ms, std::string_view request, const char* reply,
                                 std::size_t reply_length, const char* fault) {
    char request_text[IPC_REPLY_BUFFER_SIZE];
    escape_as_utf8(request, request_text, sizeof(request_text));
    // Only quotes and backslashes are escaped in a reply line, which has escaped the rest.
    char reply_text[2 * IPC_REPLY_BUFFER_SIZE] = "";
    if (reply != nullptr) {
        escape_as_utf8({reply, reply_length}, reply_text, sizeof(reply_text));
    }
    char fault_member[64] = "";
    if (fault != nullptr) {
        (void)snprintf(fault_member, sizeof(fault_member), ",\"fault\":\"%s\"", fault);
    }
    int length = snprintf(
        out, out_size,
        "{\"connection\":%llu,\"ms\":%" PRId64 ",\"request\":\"%s\",\"reply\":%s%s%s%s}\n",
        connection, ms, request_text, reply != nullptr ? "\"" : "",
        reply != nullptr ? reply_text : "null", reply != nullptr ? "\"" : "", fault_member);
    if (length < 0) {
        return 0;
    }
    return std::min(static_cast<std::size_t>(length), out_size - 1);
}
