// JSON support: a pull reader that tokenizes a byte range in place, and helpers on its tokens.
#include "json.h"

#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace {

constexpr const char* JSON_ERROR_EOF = "unexpected eof";
constexpr const char* JSON_ERROR_UNCLOSED_STRING = "unclosed string";
constexpr const char* JSON_ERROR_STRAY_BRACE = "stray '}'";
constexpr const char* JSON_ERROR_STRAY_BRACKET = "stray ']'";
constexpr const char* JSON_ERROR_UNKNOWN_TOKEN = "unknown token";
constexpr const char* JSON_ERROR_OBJECT_END = "unexpected object end";

// Number texts of more bytes than this are refused, whatever their value.
constexpr std::size_t NUMBER_MAX_LENGTH = 31;

JsonValue fail(JsonReader* reader, const char* message) {
    reader->error = message;
    return {.kind = JSON_ERROR, .start = reader->cur, .end = reader->cur, .depth = 0};
}

bool is_number_byte(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || byte == '+' || byte == '-' || byte == '.' ||
           byte == 'e' || byte == 'E';
}

JsonValue read_number(JsonReader* reader) {
    const char* start = reader->cur;
    do {
        ++reader->cur;
    } while (reader->cur != reader->end &&
             is_number_byte(static_cast<unsigned char>(*reader->cur)));
    return {.kind = JSON_NUMBER, .start = start, .end = reader->cur, .depth = 0};
}

// Scans to the closing quote. A backslash always takes the byte after it along, so a quote is
// escaped exactly when an odd run of backslashes stands right before it. The scan jumps from
// quote to quote; the runs looked back over lie between quotes and never overlap, so the work
// stays linear.
JsonValue read_string(JsonReader* reader) {
    const char* text = reader->cur + 1;
    for (const char* p = text; p != reader->end; ++p) {
        p = bytes_find(p, reader->end, '"');
        if (p == reader->end) {
            break;
        }
        const char* run = p;
        while (run != text && run[-1] == '\\') {
            --run;
        }
        if ((p - run) % 2 == 0) {
            reader->cur = p + 1;
            return {.kind = JSON_STRING, .start = text, .end = p, .depth = 0};
        }
    }
    reader->cur = reader->end;
    return fail(reader, JSON_ERROR_UNCLOSED_STRING);
}

JsonValue read_open(JsonReader* reader, JsonKind kind) {
    ++reader->depth;
    const char* start = reader->cur++;
    return {.kind = kind, .start = start, .end = reader->cur, .depth = reader->depth};
}

// Either closing bracket closes either kind of container; only the depth is checked.
JsonValue read_close(JsonReader* reader) {
    if (--reader->depth < 0) {
        return fail(reader,
                    *reader->cur == '}' ? JSON_ERROR_STRAY_BRACE : JSON_ERROR_STRAY_BRACKET);
    }
    const char* start = reader->cur++;
    return {.kind = JSON_END, .start = start, .end = reader->cur, .depth = 0};
}

// A literal matches only with all of its bytes present, so a cut-off literal never does.
JsonValue read_literal(JsonReader* reader) {
    std::string_view literal = *reader->cur == 'n'   ? "null"
                               : *reader->cur == 't' ? "true"
                                                     : "false";
    auto available = static_cast<std::size_t>(reader->end - reader->cur);
    if (available < literal.size() ||
        std::memcmp(reader->cur, literal.data(), literal.size()) != 0) {
        return fail(reader, JSON_ERROR_UNKNOWN_TOKEN);
    }
    const char* start = reader->cur;
    reader->cur += literal.size();
    return {.kind = literal[0] == 'n' ? JSON_NULL : JSON_BOOL,
            .start = start,
            .end = reader->cur,
            .depth = 0};
}

// Reads and discards tokens until the reader is back at the container's level.
void skip_to_depth(JsonReader* reader, std::int32_t depth) {
    while (reader->depth != depth) {
        if (json_read_value(reader).kind == JSON_ERROR) {
            return;
        }
    }
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the code unit of a "\uXXXX" escape at `p`, or returns -1 when it is not one.
long read_unicode_escape(std::string_view text, std::size_t p) {
    if (p + 6 > text.size() || text[p] != '\\' || text[p + 1] != 'u') {
        return -1;
    }
    long unit = 0;
    for (std::size_t i = p + 2; i < p + 6; ++i) {
        int digit = hex_digit_value(text[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

std::size_t write_utf8(unsigned long code_point, char* out) {
    auto byte = [](unsigned long bits) {
        return static_cast<char>(static_cast<unsigned char>(bits));
    };
    if (code_point < 0x80) {
        out[0] = byte(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = byte(0xC0 | (code_point >> 6));
        out[1] = byte(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = byte(0xE0 | (code_point >> 12));
        out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = byte(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = byte(0xF0 | (code_point >> 18));
    out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = byte(0x80 | (code_point & 0x3F));
    return 4;
}

bool is_high_surrogate(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The byte a two-character escape stands for; any byte without a meaning stands for itself.
char simple_escape_byte(char c) {
    switch (c) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;
    }
}

}  // namespace

JsonReader json_reader_init(const char* data, std::size_t length) {
    return {.data = data, .cur = data, .end = data + length, .depth = 0, .error = nullptr};
}

JsonValue json_read_value(JsonReader* reader) {
    if (reader->error != nullptr) {
        return {.kind = JSON_ERROR, .start = reader->cur, .end = reader->cur, .depth = 0};
    }
    for (;;) {
        if (reader->cur == reader->end) {
            return fail(reader, JSON_ERROR_EOF);
        }
        switch (*reader->cur) {
            case '\t':
            case '\n':
            case '\r':
            case ' ':
            case ',':
            case ':':
                ++reader->cur;
                continue;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return read_number(reader);
            case '"':
                return read_string(reader);
            case '{':
                return read_open(reader, JSON_OBJECT);
            case '[':
                return read_open(reader, JSON_ARRAY);
            case '}':
            case ']':
                return read_close(reader);
            case 'n':
            case 't':
            case 'f':
                return read_literal(reader);
            default:
                return fail(reader, JSON_ERROR_UNKNOWN_TOKEN);
        }
    }
}

bool json_next_member(JsonReader* reader, const JsonValue* object, JsonValue* key_out,
                      JsonValue* value_out) {
    skip_to_depth(reader, object->depth);
    *key_out = json_read_value(reader);
    if (key_out->kind == JSON_ERROR || key_out->kind == JSON_END) {
        return false;
    }
    *value_out = json_read_value(reader);
    if (value_out->kind == JSON_END) {
        reader->error = JSON_ERROR_OBJECT_END;
        return false;
    }
    return value_out->kind != JSON_ERROR;
}

bool json_next_element(JsonReader* reader, const JsonValue* array, JsonValue* value_out) {
    skip_to_depth(reader, array->depth);
    *value_out = json_read_value(reader);
    return value_out->kind != JSON_ERROR && value_out->kind != JSON_END;
}

void json_position(const JsonReader* reader, std::int32_t* line_out, std::int32_t* column_out) {
    std::int32_t line = 1;
    std::int32_t column = 1;
    for (const char* p = reader->data; p != reader->cur; ++p) {
        if (*p == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    *line_out = line;
    *column_out = column;
}

// Accepts exactly what strtoll in base 10 and the C locale would read whole: white space, one
// sign, then digits to the end, within range. Written out because strtoll's first call (its
// symbol lookup, then errno's) costs more than judging a whole reply.
bool json_value_to_int64(const JsonValue* value, std::int64_t* out) {
    if (value->kind != JSON_NUMBER) {
        return false;
    }
    auto length = static_cast<std::size_t>(value->end - value->start);
    if (length == 0 || length > NUMBER_MAX_LENGTH) {
        return false;
    }
    return bytes_parse_int64(value->start, value->end, out);
}

void json_escape_string(char* out, std::size_t out_size, std::string_view text) {
    out[0] = '\0';
    std::size_t position = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        char piece[8];
        std::size_t piece_length = 2;
        piece[0] = '\\';
        switch (byte) {
            case '"':
            case '\\':
                piece[1] = static_cast<char>(byte);
                break;
            case '\t':
                piece[1] = 't';
                break;
            case '\n':
                piece[1] = 'n';
                break;
            case '\r':
                piece[1] = 'r';
                break;
            default:
                if (byte < 0x20) {
                    // \u00XX: the upper byte is always zero for a control byte.
                    piece[1] = 'u';
                    piece[2] = '0';
                    piece[3] = '0';
                    piece[4] = JSON_HEX_DIGITS[byte >> 4];
                    piece[5] = JSON_HEX_DIGITS[byte & 0xF];
                    piece_length = 6;
                } else {
                    piece[0] = static_cast<char>(byte);
                    piece_length = 1;
                }
        }
        // The piece goes in whole, with room for the terminator after it, or not at all.
        if (position + piece_length >= out_size) {
            return;
        }
        std::memcpy(out + position, piece, piece_length);
        position += piece_length;
        out[position] = '\0';
    }
}

std::size_t json_unescape_string(std::string_view text, char* out) {
    std::size_t written = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        // The plain text up to the next backslash goes over in one copy.
        const char* rest = text.data() + p;
        auto run =
            static_cast<std::size_t>(bytes_find(rest, text.data() + text.size(), '\\') - rest);
        std::memcpy(out + written, text.data() + p, run);
        written += run;
        p += run;
        if (p == text.size()) {
            break;
        }
        if (p + 1 == text.size()) {
            out[written++] = text[p++];  // a backslash that ends the text stays as it is
            continue;
        }
        if (text[p + 1] != 'u') {
            out[written++] = simple_escape_byte(text[p + 1]);
            p += 2;
            continue;
        }
        long unit = read_unicode_escape(text, p);
        std::size_t escape_length = 6;
        if (is_high_surrogate(unit)) {
            long low = read_unicode_escape(text, p + 6);
            unit = is_low_surrogate(low) ? 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00) : -1;
            escape_length = 12;
        } else if (is_low_surrogate(unit)) {
            unit = -1;
        }
        if (unit < 0) {
            // Not a valid escape: "\u" is kept as written and what follows it is plain text.
            out[written++] = text[p++];
            out[written++] = text[p++];
            continue;
        }
        written += write_utf8(static_cast<unsigned long>(unit), out + written);
        p += escape_length;
    }
    return written;
}
