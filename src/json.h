// JSON support: a pull reader that tokenizes a byte range in place, and helpers on its tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// Token kinds. The order is relied upon: a kind greater than JSON_END is a real value.
enum JsonKind : std::uint32_t {
    JSON_ERROR = 0,   // the reader has failed; its error text says why
    JSON_END = 1,     // a closing bracket, '}' or ']'
    JSON_ARRAY = 2,   // an opening '['
    JSON_OBJECT = 3,  // an opening '{'
    JSON_NUMBER = 4,  // digits and + - . e E, shape unchecked
    JSON_STRING = 5,  // the bytes between the quotes, escapes as written
    JSON_BOOL = 6,    // true or false
    JSON_NULL = 7,    // null
};

/// Reader state over a caller-owned byte range; never needs the input NUL-terminated.
struct JsonReader {
    const char* data;    // first input byte
    const char* cur;     // next unread byte
    const char* end;     // one past the last input byte
    std::int32_t depth;  // nesting level; -1 only next to a "stray" error
    const char* error;   // static message of the first failure, null until then; sticky
};

/// One token: a view into the reader's input.
struct JsonValue {
    JsonKind kind;
    const char* start;   // first byte of the token's text
    const char* end;     // one past its last byte
    std::int32_t depth;  // for containers, the depth after the opening bracket; otherwise 0
};

/// Returns a reader at the start of `length` bytes at `data`, at depth 0 and without error.
JsonReader json_reader_init(const char* data, std::size_t length);

/// Returns the next token, or JSON_ERROR (setting the reader's error) at a bad byte or the end.
JsonValue json_read_value(JsonReader* reader);

/// Moves to the next member of `object`, skipping the rest of any nested value before it.
/// Returns false at the object's end or on an error; `key_out` is written on every call.
bool json_next_member(JsonReader* reader, const JsonValue* object, JsonValue* key_out,
                      JsonValue* value_out);

/// Moves to the next element of `array`, skipping the rest of any nested value before it.
/// Returns false at the array's end or on an error; `value_out` is written on every call.
bool json_next_element(JsonReader* reader, const JsonValue* array, JsonValue* value_out);

/// Stores the 1-based line and column of the reader's next unread byte.
void json_position(const JsonReader* reader, std::int32_t* line_out, std::int32_t* column_out);

/// Returns whether the token's text is exactly `text` (a string compares its raw escapes).
/// Inline, so that a comparison with a literal compiles to a length check and a few loads.
inline bool json_value_equals(const JsonValue* value, const char* text) {
    return std::string_view(value->start, static_cast<std::size_t>(value->end - value->start)) ==
           text;
}

/// Converts a number token that is a whole base-10 int64 of at most 31 bytes into `*out`.
/// Returns false, leaving `*out` untouched, for any other token or an out-of-range value.
bool json_value_to_int64(const JsonValue* value, std::int64_t* out);

/// The digits of a \u escape, lower case; also those of the stand-in's \x log escapes.
inline constexpr char JSON_HEX_DIGITS[] = "0123456789abcdef";

/// Writes `text` escaped as a JSON string body (no quotes) into `out`, always NUL-terminated;
/// a NUL byte in `text` is escaped like any control byte. An escape that does not fit whole
/// with the terminator is dropped with all that follows.
void json_escape_string(char* out, std::size_t out_size, std::string_view text);

/// Decodes the escapes of a string token's raw text into `out`, which must hold text.size()
/// bytes (decoding never lengthens the text) and must not overlap it. \uXXXX becomes UTF-8,
/// surrogate pairs combined; a lone surrogate or a \u without four hex digits is copied as written.
/// Returns the length.
std::size_t json_unescape_string(std::string_view text, char* out);
