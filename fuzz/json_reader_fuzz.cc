// Fuzz target: walks arbitrary bytes with the JSON reader and its iterators, checking the
// reader's invariants after every step.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "json.h"

namespace {

// Nesting deeper than this is left to the iterators' skipping instead of being walked.
constexpr int MAX_WALK_LEVEL = 64;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// How the input is walked, chosen by its first byte.
enum WalkMode : unsigned {
    WALK_TOKENS,      // json_read_value until the first error
    WALK_DESCEND,     // iterate containers, descending into every nested one
    WALK_RANDOM,      // iterate, descending or leaving a container early at random
    WALK_CALL_AGAIN,  // as WALK_RANDOM, and call an iterator again after it returned false
    WALK_MODE_COUNT,
};

// The reader under test and what was last seen of it, to check each step against the last.
struct Walk {
    JsonReader reader;
    const char* last_cur;
    const char* error;  // the first error seen, which must then never change
    const char* error_cur;
    std::int32_t error_depth;
    WalkMode mode;
    std::uint32_t random;  // xorshift state for the random decisions, seeded from the input
};

bool decide(Walk* walk, unsigned one_in) {
    walk->random ^= walk->random << 13;
    walk->random ^= walk->random >> 17;
    walk->random ^= walk->random << 5;
    return walk->random % one_in == 0;
}

void check_value(const Walk* walk, const JsonValue& value) {
    const JsonReader& reader = walk->reader;
    check(value.kind <= JSON_NULL);
    check(reader.data <= value.start && value.start <= value.end && value.end <= reader.end);
    if (value.kind == JSON_ERROR) {
        check(reader.error != nullptr);
        check(value.start == reader.cur && value.end == reader.cur);
    } else {
        // A token lies wholly before the reader's next byte; only a string may be empty.
        check(value.end <= reader.cur);
        check(value.start < value.end || value.kind == JSON_STRING);
    }
    if (value.kind == JSON_ARRAY || value.kind == JSON_OBJECT) {
        check(value.depth > 0);
    }
    std::int64_t number = 0;
    if (json_value_to_int64(&value, &number)) {
        check(value.kind == JSON_NUMBER && value.end - value.start < 32);
    }
}

// Checks the reader after any step: cur moves forward within the range, depth is negative
// only next to an error, and an error once set freezes the reader.
void check_reader(Walk* walk) {
    const JsonReader& reader = walk->reader;
    check(reader.data <= reader.cur && reader.cur <= reader.end);
    check(reader.cur >= walk->last_cur);
    walk->last_cur = reader.cur;
    if (reader.error == nullptr) {
        check(walk->error == nullptr);
        check(reader.depth >= 0);
        return;
    }
    if (walk->error == nullptr) {
        walk->error = reader.error;
        walk->error_cur = reader.cur;
        walk->error_depth = reader.depth;
    }
    check(reader.error == walk->error && reader.cur == walk->error_cur &&
          reader.depth == walk->error_depth);
}

JsonValue read(Walk* walk) {
    JsonValue value = json_read_value(&walk->reader);
    check_reader(walk);
    check_value(walk, value);
    return value;
}

// One iterator step over `container`; checks what the iterator promises about its outputs.
bool next(Walk* walk, const JsonValue& container, JsonValue* value) {
    bool more = false;
    if (container.kind == JSON_OBJECT) {
        JsonValue key{};
        more = json_next_member(&walk->reader, &container, &key, value);
        check_reader(walk);
        check_value(walk, key);
        if (!more && walk->reader.error == nullptr) {
            check(key.kind == JSON_END);
        }
        if (key.kind == JSON_ERROR || key.kind == JSON_END) {
            return more;
        }
    } else {
        more = json_next_element(&walk->reader, &container, value);
        check_reader(walk);
        if (!more && walk->reader.error == nullptr) {
            check(value->kind == JSON_END);
        }
    }
    check_value(walk, *value);
    check(more == (value->kind > JSON_END && walk->reader.error == nullptr));
    return more;
}

void walk_container(Walk* walk, const JsonValue& container, int level) {
    JsonValue value{};
    while (next(walk, container, &value)) {
        bool nested = value.kind == JSON_ARRAY || value.kind == JSON_OBJECT;
        bool descend = walk->mode == WALK_DESCEND || decide(walk, 2);
        if (nested && level < MAX_WALK_LEVEL && descend) {
            walk_container(walk, value, level + 1);
        }
        if (walk->mode != WALK_DESCEND && decide(walk, 8)) {
            return;  // leave the rest for the caller's iterator to skip
        }
    }
    if (walk->mode == WALK_CALL_AGAIN && decide(walk, 2)) {
        (void)next(walk, container, &value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // An exactly sized copy: AddressSanitizer reports any read past the end.
    std::size_t length = size - 1;
    std::unique_ptr<char[]> input(new char[length]);
    std::memcpy(input.get(), data + 1, length);

    Walk walk{};
    walk.reader = json_reader_init(input.get(), length);
    walk.last_cur = walk.reader.cur;
    walk.mode = static_cast<WalkMode>(data[0] % WALK_MODE_COUNT);
    walk.random = 0x9E3779B9U ^ data[0];
    for (;;) {
        JsonValue value = read(&walk);
        if (value.kind == JSON_ERROR) {
            break;
        }
        if (walk.mode != WALK_TOKENS && (value.kind == JSON_ARRAY || value.kind == JSON_OBJECT)) {
            walk_container(&walk, value, 1);
        }
    }
    // The error sticks through further reads and iterator calls.
    JsonValue again = read(&walk);
    check(again.kind == JSON_ERROR);
    JsonValue container{
        .kind = JSON_OBJECT, .start = walk.reader.data, .end = walk.reader.data, .depth = 1};
    JsonValue value{};
    check(!next(&walk, container, &value));
    container.kind = JSON_ARRAY;
    check(!next(&walk, container, &value));

    std::int32_t line = 0;
    std::int32_t column = 0;
    json_position(&walk.reader, &line, &column);
    check(line >= 1 && column >= 1);
    return 0;
}
