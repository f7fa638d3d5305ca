// Tests of the json module: the pull reader, its iterators and the helpers on its tokens.
#include "json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Holds a copy of the input in a buffer of exactly its length, so that under AddressSanitizer
// any read past `end` is reported instead of finding a terminator.
class Input {
public:
    explicit Input(const std::string& text) : bytes_(text.begin(), text.end()) {}
    JsonReader reader() const { return json_reader_init(bytes_.data(), bytes_.size()); }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<char> bytes_;
};

std::string text_of(const JsonValue& value) {
    return {value.start, static_cast<std::size_t>(value.end - value.start)};
}

// One token in a compact form: containers carry their depth, strings their quotes, numbers a #,
// literals their text. What no row should show is spelt out: a literal whose kind does not fit
// its text, or a depth on a token that is not a container.
std::string describe(const JsonValue& value) {
    std::string text;
    switch (value.kind) {
        case JSON_ARRAY:
        case JSON_OBJECT:
            return text_of(value) + std::to_string(value.depth);
        case JSON_NUMBER:
            text = "#" + text_of(value);
            break;
        case JSON_STRING:
            text = "\"" + text_of(value) + "\"";
            break;
        case JSON_NULL:
        case JSON_BOOL:
            text = text_of(value);
            if ((value.kind == JSON_NULL) != (text == "null")) {
                text += "(kind " + std::to_string(value.kind) + ")";
            }
            break;
        default:
            text = text_of(value);
    }
    return value.depth == 0 ? text : text + "(depth " + std::to_string(value.depth) + ")";
}

// Reads tokens until the first error; returns them and the error as "<text>@<offset> d<depth>".
std::string read_all(const std::string& text) {
    Input input(text);
    JsonReader reader = input.reader();
    std::string tokens;
    for (;;) {
        const char* before = reader.cur;
        JsonValue value = json_read_value(&reader);
        if (value.kind == JSON_ERROR) {
            EXPECT_EQ(value.start, reader.cur);
            EXPECT_EQ(value.end, reader.cur);
            EXPECT_NE(reader.error, nullptr);
            return tokens + "!" + (reader.error != nullptr ? reader.error : "(none)") + "@" +
                   std::to_string(reader.cur - input.data()) + " d" + std::to_string(reader.depth);
        }
        EXPECT_GT(reader.cur, before) << "a token consumes at least one byte";
        EXPECT_EQ(reader.error, nullptr);
        tokens += describe(value) + " ";
    }
}

// Commas and colons are white space; every failure has its own text and position.
TEST(JsonReader, TokensAndErrors) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", "!unexpected eof@0 d0"},
        {" \t\r\n,:", "!unexpected eof@6 d0"},
        {"{}", "{1 } !unexpected eof@2 d0"},
        {"{\"id\":1,\"result\":\"ok\"}", "{1 \"id\" #1 \"result\" \"ok\" } !unexpected eof@22 d0"},
        {"{\"a\" 1 \"b\" [true false null]}",
         "{1 \"a\" #1 \"b\" [2 true false null ] } !unexpected eof@29 d0"},
        {"[{[", "[1 {2 [3 !unexpected eof@3 d3"},
        {"[}", "[1 } !unexpected eof@2 d0"},
        {"{]", "{1 ] !unexpected eof@2 d0"},
        {"}", "!stray '}'@0 d-1"},
        {"]", "!stray ']'@0 d-1"},
        {" []]", "[1 ] !stray ']'@3 d-1"},
        {"{}}", "{1 } !stray '}'@2 d-1"},
        {"-12.5e+3 0 -", "#-12.5e+3 #0 #- !unexpected eof@12 d0"},
        {"1-2e+.E", "#1-2e+.E !unexpected eof@7 d0"},
        {"+1", "!unknown token@0 d0"},
        {".5", "!unknown token@0 d0"},
        {"1x", "#1 !unknown token@1 d0"},
        {"\"\"", "\"\" !unexpected eof@2 d0"},
        {"\"abc", "!unclosed string@4 d0"},
        {"\"ab\\\"", "!unclosed string@5 d0"},
        {"\"ab\\", "!unclosed string@4 d0"},
        {"\"a\\\"b\"", "\"a\\\"b\" !unexpected eof@6 d0"},
        {"\"a\\\\\"", "\"a\\\\\" !unexpected eof@5 d0"},
        {"\"\\u00e9 \xc3\xa9\"", "\"\\u00e9 \xc3\xa9\" !unexpected eof@11 d0"},
        {"true false null", "true false null !unexpected eof@15 d0"},
        {"true1", "true #1 !unexpected eof@5 d0"},
        {"nullx", "null !unknown token@4 d0"},
        {"[falsetrue]", "[1 false true ] !unexpected eof@11 d0"},
        {"tru", "!unknown token@0 d0"},
        {"nul", "!unknown token@0 d0"},
        {"fals", "!unknown token@0 d0"},
        {"t", "!unknown token@0 d0"},
        {"nulL", "!unknown token@0 d0"},
        {"True", "!unknown token@0 d0"},
        {"[1 x]", "[1 #1 !unknown token@3 d1"},
        {"\xc3\xa9", "!unknown token@0 d0"},
        {"'a'", "!unknown token@0 d0"},
        {"\"a\0b\""s, "\"a\0b\" !unexpected eof@5 d0"s},
        {"1\0"s, "#1 !unknown token@1 d0"},
        {"\0"s, "!unknown token@0 d0"},
        {"\"abc\0"s, "!unclosed string@5 d0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.input), c.expected) << "input: " << c.input;
    }
}

// Only `end` bounds the reading: a token cut off by the length fails even when the bytes
// that would complete it lie just past the end.
TEST(JsonReader, LengthBoundsTokens) {
    struct Case {
        std::string buffer;
        std::size_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"null", 3, "!unknown token@0 d0"},        {"true", 3, "!unknown token@0 d0"},
        {"false", 4, "!unknown token@0 d0"},       {"\"ab\"", 3, "!unclosed string@3 d0"},
        {"\"a\\\"\"", 4, "!unclosed string@4 d0"}, {"123", 2, "#12 !unexpected eof@2 d0"},
        {"[1]", 2, "[1 #1 !unexpected eof@2 d1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all(c.buffer.substr(0, c.length)), c.expected) << "input: " << c.buffer;
    }
}

// Once an error is set, every read returns JSON_ERROR at the same place and changes nothing.
TEST(JsonReader, ErrorIsSticky) {
    const std::string inputs[] = {"", "\"abc", "}", "]", "nul", "x", "[1 ?", "{\"a\":"};
    for (const std::string& text : inputs) {
        Input input(text);
        JsonReader reader = input.reader();
        JsonValue value{};
        do {
            value = json_read_value(&reader);
        } while (value.kind != JSON_ERROR);
        const JsonReader failed = reader;
        for (int i = 0; i < 3; ++i) {
            value = json_read_value(&reader);
            EXPECT_EQ(value.kind, JSON_ERROR) << text;
            EXPECT_EQ(value.start, failed.cur) << text;
            EXPECT_EQ(value.end, failed.cur) << text;
            EXPECT_EQ(reader.cur, failed.cur) << text;
            EXPECT_EQ(reader.error, failed.error) << text;
            EXPECT_EQ(reader.depth, failed.depth) << text;
        }
    }
}

// The members of an object in order, keys and values described; nested values are skipped.
std::string members_of(const std::string& text) {
    Input input(text);
    JsonReader reader = input.reader();
    JsonValue object = json_read_value(&reader);
    EXPECT_EQ(object.kind, JSON_OBJECT) << text;
    std::string members;
    JsonValue key{};
    JsonValue value{};
    while (json_next_member(&reader, &object, &key, &value)) {
        members += describe(key) + "=" + describe(value) + " ";
    }
    return members + (reader.error != nullptr ? "!"s + reader.error : "end"s);
}

// The closing quote of a string is the first one that no backslash takes along; a backslash
// always takes the next byte. Checked against that rule, written as a byte loop, over every text
// of up to seven bytes made of quotes, backslashes and letters, each in a buffer of its exact
// length.
TEST(JsonReader, StringEndsAtTheFirstQuoteNoBackslashTakes) {
    auto rule = [](const std::string& body) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '"') {
                return static_cast<std::ptrdiff_t>(i);
            }
            if (body[i] == '\\') {
                ++i;
            }
        }
        return -1;  // unclosed
    };
    const char alphabet[] = {'"', '\\', 'a'};
    for (int length = 0, combinations = 1; length <= 7; ++length, combinations *= 3) {
        for (int n = 0; n < combinations; ++n) {
            std::string body;
            for (int i = 0, rest = n; i < length; ++i, rest /= 3) {
                body += alphabet[rest % 3];
            }
            Input input("\"" + body);
            JsonReader reader = input.reader();
            JsonValue value = json_read_value(&reader);
            std::ptrdiff_t end = rule(body);
            if (end < 0) {
                EXPECT_EQ(value.kind, JSON_ERROR) << body;
                EXPECT_STREQ(reader.error, "unclosed string") << body;
                EXPECT_EQ(reader.cur, input.data() + input.size()) << body;
            } else {
                ASSERT_EQ(value.kind, JSON_STRING) << body;
                EXPECT_EQ(value.start, input.data() + 1) << body;
                EXPECT_EQ(value.end, input.data() + 1 + end) << body;
                EXPECT_EQ(reader.cur, value.end + 1) << body;
            }
        }
    }
}

TEST(JsonIterators, MembersSkipNestedValues) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"{}", "end"},
        {"{\"a\":1,\"b\":\"x\"}", "\"a\"=#1 \"b\"=\"x\" end"},
        {"{\"a\":{\"b\":[1,2,{\"c\":3}]},\"d\":4}", "\"a\"={2 \"d\"=#4 end"},
        {"{\"a\":[[[]]],\"b\":{},\"c\":null}", "\"a\"=[2 \"b\"={2 \"c\"=null end"},
        {"{\"id\" 1 \"result\" \"ok\"}", "\"id\"=#1 \"result\"=\"ok\" end"},
        {"{1:true}", "#1=true end"},
        {"{\"a\"}", "!unexpected object end"},
        {"{\"a\":1,\"b\"]", "\"a\"=#1 !unexpected object end"},
        {"{\"a\":", "!unexpected eof"},
        {"{\"a\":1", "\"a\"=#1 !unexpected eof"},
        {"{\"a\":{\"b\":1}", "\"a\"={2 !unexpected eof"},
        {"{\"a\":\"x", "!unclosed string"},
        {"{\"a\":tr}", "!unknown token"},
        {"{\"a\":[1}, \"b\":2]", "\"a\"=[2 \"b\"=#2 end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(members_of(c.input), c.expected) << "input: " << c.input;
    }
}

// key_out is written on every call; value_out only when a key was read.
TEST(JsonIterators, MemberOutputsOnFalse) {
    const JsonValue sentinel{.kind = JSON_NULL, .start = nullptr, .end = nullptr, .depth = 42};
    struct Case {
        std::string input;
        JsonKind key_kind;
        JsonKind value_kind;
    };
    const Case cases[] = {
        {"{}", JSON_END, JSON_NULL},
        {"{", JSON_ERROR, JSON_NULL},
        {"{\"a\"}", JSON_STRING, JSON_END},
        {"{\"a\"", JSON_STRING, JSON_ERROR},
    };
    for (const Case& c : cases) {
        Input input(c.input);
        JsonReader reader = input.reader();
        JsonValue object = json_read_value(&reader);
        JsonValue key = sentinel;
        JsonValue value = sentinel;
        EXPECT_FALSE(json_next_member(&reader, &object, &key, &value)) << c.input;
        EXPECT_EQ(key.kind, c.key_kind) << c.input;
        EXPECT_EQ(value.kind, c.value_kind) << c.input;
        if (c.value_kind == JSON_NULL) {
            EXPECT_EQ(value.depth, 42) << "value_out left untouched: " << c.input;
        }
    }
}

// An object that is closed cleanly leaves no error and the reader back at depth 0.
TEST(JsonIterators, EmptyObjectEndsWithoutError) {
    Input input("{}");
    JsonReader reader = input.reader();
    JsonValue object = json_read_value(&reader);
    EXPECT_EQ(object.kind, JSON_OBJECT);
    EXPECT_EQ(object.depth, 1);
    JsonValue key{};
    JsonValue value{};
    EXPECT_FALSE(json_next_member(&reader, &object, &key, &value));
    EXPECT_EQ(reader.error, nullptr);
    EXPECT_EQ(reader.depth, 0);
}

// The elements of an array; `descend` walks into the first nested array for one element only,
// leaving the rest for the outer iterator to skip.
TEST(JsonIterators, ElementsSkipWhatTheCallerLeft) {
    Input input("[[1,2,[3]],{\"a\":[4]},5,\"s\"]");
    JsonReader reader = input.reader();
    JsonValue array = json_read_value(&reader);
    JsonValue element{};
    std::string seen;
    while (json_next_element(&reader, &array, &element)) {
        seen += describe(element) + " ";
        if (element.kind == JSON_ARRAY) {
            JsonValue inner{};
            EXPECT_TRUE(json_next_element(&reader, &element, &inner));
            // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "(" + s + ") ".
            seen.append("(").append(describe(inner)).append(") ");
        }
    }
    EXPECT_EQ(seen, "[2 (#1) {2 #5 \"s\" ");
    EXPECT_EQ(element.kind, JSON_END);
    EXPECT_EQ(reader.error, nullptr);
    EXPECT_EQ(reader.depth, 0);
}

// The skip stops at the first error instead of reading on.
TEST(JsonIterators, SkipStopsAtError) {
    Input input("[[1,2");
    JsonReader reader = input.reader();
    JsonValue array = json_read_value(&reader);
    JsonValue element{};
    EXPECT_TRUE(json_next_element(&reader, &array, &element));
    EXPECT_FALSE(json_next_element(&reader, &array, &element));
    EXPECT_EQ(element.kind, JSON_ERROR);
    EXPECT_STREQ(reader.error, "unexpected eof");
    EXPECT_FALSE(json_next_element(&reader, &array, &element));
    EXPECT_EQ(element.kind, JSON_ERROR);
}

// Iteration relies on depth alone: called again after false, an iterator reads on until the
// depth matches again, here into the next object of the array.
TEST(JsonIterators, CallAfterFalseReadsOn) {
    Input input("[{\"a\":1},{\"b\":2}]");
    JsonReader reader = input.reader();
    JsonValue array = json_read_value(&reader);
    JsonValue first{};
    ASSERT_TRUE(json_next_element(&reader, &array, &first));
    JsonValue key{};
    JsonValue value{};
    ASSERT_TRUE(json_next_member(&reader, &first, &key, &value));
    EXPECT_EQ(text_of(key), "a");
    EXPECT_FALSE(json_next_member(&reader, &first, &key, &value));
    EXPECT_EQ(key.kind, JSON_END);
    ASSERT_TRUE(json_next_member(&reader, &first, &key, &value));
    EXPECT_EQ(text_of(key), "b");
    EXPECT_EQ(text_of(value), "2");
    EXPECT_FALSE(json_next_member(&reader, &first, &key, &value));
    EXPECT_FALSE(json_next_element(&reader, &array, &first));
    EXPECT_EQ(first.kind, JSON_END);
    EXPECT_FALSE(json_next_element(&reader, &array, &first));
    EXPECT_EQ(first.kind, JSON_ERROR);
    EXPECT_STREQ(reader.error, "unexpected eof");
}

// Line and column of the next unread byte, both counted from 1.
TEST(JsonReader, Position) {
    struct Case {
        std::string input;
        std::size_t offset;
        std::int32_t line;
        std::int32_t column;
    };
    const Case cases[] = {
        {"", 0, 1, 1},     {"abc", 3, 1, 4},       {"a\nb", 2, 2, 1},
        {"a\nb", 1, 1, 2}, {"\n\n\r\tx", 4, 3, 3}, {"{\n  \"a\": 1\n}", 10, 2, 9},
    };
    for (const Case& c : cases) {
        Input input(c.input);
        JsonReader reader = input.reader();
        reader.cur = input.data() + c.offset;
        std::int32_t line = 0;
        std::int32_t column = 0;
        json_position(&reader, &line, &column);
        EXPECT_EQ(line, c.line) << c.input << " at " << c.offset;
        EXPECT_EQ(column, c.column) << c.input << " at " << c.offset;
    }
    // After a read the position is where the reader stopped.
    Input input("[1,\n x]");
    JsonReader reader = input.reader();
    while (json_read_value(&reader).kind != JSON_ERROR) {
    }
    std::int32_t line = 0;
    std::int32_t column = 0;
    json_position(&reader, &line, &column);
    EXPECT_EQ(line, 2);
    EXPECT_EQ(column, 2);
}

JsonValue value_over(JsonKind kind, const std::string& text) {
    return {.kind = kind, .start = text.data(), .end = text.data() + text.size(), .depth = 0};
}

// Compares the raw text, whatever the kind; escapes are not decoded.
TEST(JsonValueHelpers, EqualsComparesRawText) {
    struct Case {
        std::string token;
        const char* text;
        JsonKind kind;
        bool equal;
    };
    const Case cases[] = {
        {"id", "id", JSON_STRING, true},        {"id", "i", JSON_STRING, false},
        {"id", "idx", JSON_STRING, false},      {"", "", JSON_STRING, true},
        {"", "a", JSON_STRING, false},          {"1", "1", JSON_NUMBER, true},
        {"o\\u006b", "ok", JSON_STRING, false}, {"a\0"s, "a", JSON_STRING, false},
        {"ID", "id", JSON_STRING, false},
    };
    for (const Case& c : cases) {
        JsonValue value = value_over(c.kind, c.token);
        EXPECT_EQ(json_value_equals(&value, c.text), c.equal) << c.token << " vs " << c.text;
    }
}

// Only a number token whose whole text of 1 to 31 bytes is a base-10 int64 converts.
TEST(JsonValueHelpers, ToInt64) {
    constexpr std::int64_t UNTOUCHED = 0x5EED;
    struct Case {
        std::string token;
        JsonKind kind;
        bool converts;
        std::int64_t expected;
    };
    const std::string zeros_then_one_31 = std::string(30, '0') + "1";
    const Case cases[] = {
        {"1", JSON_NUMBER, true, 1},
        {"0", JSON_NUMBER, true, 0},
        {"-7", JSON_NUMBER, true, -7},
        {"007", JSON_NUMBER, true, 7},
        {"9223372036854775807", JSON_NUMBER, true, INT64_MAX},
        {"-9223372036854775808", JSON_NUMBER, true, INT64_MIN},
        {"9223372036854775808", JSON_NUMBER, false, 0},
        {"-9223372036854775809", JSON_NUMBER, false, 0},
        {std::string(31, '9'), JSON_NUMBER, false, 0},
        {zeros_then_one_31, JSON_NUMBER, true, 1},
        {"0" + zeros_then_one_31, JSON_NUMBER, false, 0},
        {std::string(32, '1'), JSON_NUMBER, false, 0},
        {std::string(100, '0'), JSON_NUMBER, false, 0},
        {"", JSON_NUMBER, false, 0},
        {"-", JSON_NUMBER, false, 0},
        {"1.0", JSON_NUMBER, false, 0},
        {"1e3", JSON_NUMBER, false, 0},
        {"1+2", JSON_NUMBER, false, 0},
        {"1-", JSON_NUMBER, false, 0},
        {"1", JSON_STRING, false, 0},
        {"1", JSON_BOOL, false, 0},
        {"1", JSON_NULL, false, 0},
        {"1", JSON_ERROR, false, 0},
        {"1", JSON_END, false, 0},
    };
    for (const Case& c : cases) {
        Input input(c.token);
        JsonValue value{
            .kind = c.kind, .start = input.data(), .end = input.data() + input.size(), .depth = 0};
        std::int64_t out = UNTOUCHED;
        // A stale errno from earlier work must not turn a good conversion into a failure.
        errno = ERANGE;
        EXPECT_EQ(json_value_to_int64(&value, &out), c.converts) << c.token;
        EXPECT_EQ(out, c.converts ? c.expected : UNTOUCHED) << c.token;
    }
}

// json_value_to_int64 takes a number text exactly as strtoll in base 10 would take it whole,
// so an id is accepted or refused the same way whatever does the converting.
TEST(JsonValueHelpers, ToInt64AgreesWithStrtoll) {
    auto strtoll_reads_whole = [](const std::string& text, std::int64_t* out) {
        if (text.empty() || text.size() > 31) {
            return false;
        }
        char* parsed_end = nullptr;
        errno = 0;
        long long number = std::strtoll(text.c_str(), &parsed_end, 10);
        if (errno != 0 || parsed_end != text.c_str() + text.size()) {
            return false;
        }
        *out = number;
        return true;
    };
    const std::string texts[] = {
        "1",
        "01",
        "0",
        "-0",
        "+1",
        "-1",
        "+-1",
        "--1",
        "+",
        "",
        " 1",
        "\t\n\v\f\r1",
        "1 ",
        " ",
        " -7",
        "- 7",
        "0x10",
        "1\0"s,
        "\0"
        "1"s,
        "9223372036854775807",
        "9223372036854775808",
        "+9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "99999999999999999999",
        "\x80"s + "1",
    };
    for (const std::string& text : texts) {
        Input input(text);
        JsonValue value{.kind = JSON_NUMBER,
                        .start = input.data(),
                        .end = input.data() + input.size(),
                        .depth = 0};
        std::int64_t expected = 0x5EED;
        bool converts = strtoll_reads_whole(text, &expected);
        std::int64_t out = 0x5EED;
        EXPECT_EQ(json_value_to_int64(&value, &out), converts) << '"' << text << '"';
        EXPECT_EQ(out, expected) << '"' << text << '"';
    }
}

std::string escape(const std::string& text, std::size_t out_size) {
    std::vector<char> out(out_size, 'Z');
    json_escape_string(out.data(), out.size(), text.c_str());
    auto terminator = std::find(out.begin(), out.end(), '\0');
    EXPECT_NE(terminator, out.end()) << "output is NUL-terminated";
    return {out.begin(), terminator};
}

// The length of the escaped piece for one input byte.
std::size_t piece_length(unsigned char byte) {
    if (byte == '"' || byte == '\\' || byte == '\t' || byte == '\n' || byte == '\r') {
        return 2;
    }
    return byte < 0x20 ? 6 : 1;
}

TEST(JsonValueHelpers, EscapeString) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain /text", "plain /text"},
        {"a\"b", "a\\\"b"},
        {"C:\\dir", "C:\\\\dir"},
        {"\t\n\r", "\\t\\n\\r"},
        {"\b\f", "\\u0008\\u000c"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"\x7f\x80\xc3\xa9\xff", "\x7f\x80\xc3\xa9\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape(c.text, 64), c.escaped) << c.text;
    }
    // Every control byte other than tab, newline and carriage return becomes \u00XX, lowercase.
    for (int byte = 1; byte < 0x20; ++byte) {
        if (byte == '\t' || byte == '\n' || byte == '\r') {
            continue;
        }
        char expected[8];
        (void)std::snprintf(expected, sizeof(expected), "\\u%04x", static_cast<unsigned>(byte));
        EXPECT_EQ(escape(std::string(1, static_cast<char>(byte)), 8), expected) << byte;
    }
    // Bytes 127 to 255 pass unchanged.
    for (int byte = 127; byte < 256; ++byte) {
        std::string text(1, static_cast<char>(byte));
        EXPECT_EQ(escape(text, 2), text) << byte;
    }
}

// A piece is written whole with room for the terminator, or it and all that follows is
// dropped: the output is the longest run of whole pieces that fits.
TEST(JsonValueHelpers, EscapeStringTruncatesAtPieces) {
    EXPECT_EQ(escape("a\"b", 5), "a\\\"b");
    EXPECT_EQ(escape("a\"b", 4), "a\\\"");
    EXPECT_EQ(escape("a\"b", 3), "a");
    const std::string texts[] = {"a\"b", "\x01x\ty\\\x1f\xff", "ab\n\x02\x03z", "\x10"};
    for (const std::string& text : texts) {
        const std::string full = escape(text, 6 * text.size() + 1);
        std::vector<std::size_t> boundaries = {0};
        for (char byte : text) {
            boundaries.push_back(boundaries.back() +
                                 piece_length(static_cast<unsigned char>(byte)));
        }
        ASSERT_EQ(boundaries.back(), full.size()) << text;
        for (std::size_t out_size = 1; out_size <= full.size() + 1; ++out_size) {
            std::size_t fits = 0;
            for (std::size_t boundary : boundaries) {
                if (boundary < out_size) {
                    fits = boundary;
                }
            }
            EXPECT_EQ(escape(text, out_size), full.substr(0, fits))
                << "text " << text << ", out_size " << out_size;
        }
    }
}

std::string unescape(const std::string& raw) {
    // Exactly the raw length: decoding never makes the text longer.
    std::vector<char> out(raw.size());
    std::size_t length = json_unescape_string(raw, out.data());
    EXPECT_LE(length, raw.size()) << raw;
    return {out.data(), std::min(length, out.size())};
}

TEST(JsonValueHelpers, UnescapeString) {
    struct Case {
        std::string raw;
        std::string decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\\\"\\\\\\/", "\"\\/"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"a\\tb", "a\tb"},
        {"\\x\\'\\a", "x'a"},
        {"\\\\u0041", "\\u0041"},
        {"\\u0041\\u00e9\\u00E9", "A\xc3\xa9\xc3\xa9"},
        {"\\u0000"s, "\0"s},
        {"\\u007f\\u0080\\u07ff", "\x7f\xc2\x80\xdf\xbf"},
        {"\\u0800\\u20AC\\uffff", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"\\uD800\\uDC00\\uDBFF\\uDFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // Not valid stays visible, exactly as written.
        {"\\ud83d", "\\ud83d"},
        {"\\ud83dx", "\\ud83dx"},
        {"\\ude00\\ud83d", "\\ude00\\ud83d"},
        {"\\ud83d\\u0041", "\\ud83dA"},
        {"\\ud83d\\ud83d\\ude00", "\\ud83d\xf0\x9f\x98\x80"},
        {"\\ud83d\\n", "\\ud83d\n"},
        // Only a \u escape can finish a pair: "\tdc00" is a tab and plain text.
        {"\\ud83d\\tdc00.mp4", "\\ud83d\tdc00.mp4"},
        {"\\ud83d\\ude0", "\\ud83d\\ude0"},
        {"\\u12", "\\u12"},
        {"\\u12g4", "\\u12g4"},
        {"\\u", "\\u"},
        {"\\u-123", "\\u-123"},
        {"ab\\", "ab\\"},
        {"\\", "\\"},
        {"\xc3\xa9\x80\0\xff"s, "\xc3\xa9\x80\0\xff"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unescape(c.raw), c.decoded) << "raw: " << c.raw;
    }
}

// A \u escape cut short by the end of the text is copied as written, whatever bytes lie past
// the end: here the rest of the escape, which a decoder reading past its view would decode.
TEST(JsonValueHelpers, UnescapeStopsAtTheEndOfItsView) {
    for (const std::string full : {"\\u0041", "\\ud83d\\ude00", "x\\u00e9"}) {
        for (std::size_t length = 0; length < full.size(); ++length) {
            std::string_view cut(full.data(), length);
            std::vector<char> out(length + 1);
            std::size_t written = json_unescape_string(cut, out.data());
            EXPECT_EQ(std::string(out.data(), written), cut) << full << " cut at " << length;
        }
    }
}

// What the escaper writes, the decoder reads back: every byte 1 to 255.
TEST(JsonValueHelpers, EscapeThenUnescapeRoundTrips) {
    std::string all;
    for (int byte = 1; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const std::string escaped = escape(all, 6 * all.size() + 1);
    EXPECT_EQ(unescape(escaped), all);
}

// Text escaped to ASCII by a common JSON writer (\u escapes, a surrogate pair for U+1F600)
// decodes to its UTF-8, and so does the string token the reader hands out for it.
TEST(JsonValueHelpers, UnescapeAsciiEscapedText) {
    const std::string line = R"({"data": "caf\u00e9 \u20ac \ud83d\ude00"})";
    Input input(line);
    JsonReader reader = input.reader();
    JsonValue object = json_read_value(&reader);
    JsonValue key{};
    JsonValue value{};
    ASSERT_TRUE(json_next_member(&reader, &object, &key, &value));
    EXPECT_EQ(unescape(text_of(value)), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
}

}  // namespace
