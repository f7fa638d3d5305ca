// quorvel-sim's faults on request: the rules a test gives on the command line or in a scenario
// file, read from their one-line form, and the pure choice of the rule for each request.
#include "fault.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "printable.h"
#include "seconds.h"

namespace {

// The kinds a rule names, by the word it uses; the timed rules take only exit and crash.
struct KindName {
    const char* word;
    FaultKind kind;
};

constexpr KindName KIND_NAMES[] = {
    {"refuse", FAULT_REFUSE}, {"delay", FAULT_DELAY},       {"hang", FAULT_HANG},
    {"close", FAULT_CLOSE},   {"not-json", FAULT_NOT_JSON}, {"wrong-id", FAULT_WRONG_ID},
    {"cut", FAULT_CUT},       {"exit", FAULT_EXIT},         {"crash", FAULT_CRASH},
};

__attribute__((format(printf, 3, 4))) bool rule_error(char* error, std::size_t error_size,
                                                      const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)vsnprintf(error, error_size, format, args);
    va_end(args);
    return false;
}

// The views are cut with remove_prefix and by length, never substr, whose range check would
// bring in the C++ runtime library.

// Words are separated by spaces and tabs, alike.
constexpr char BLANKS[] = " \t";

// Room for a word or a rule made printable: each byte may take four.
constexpr std::size_t SHOWN_SIZE = 4 * FAULT_TEXT_SIZE;

// Drops the blanks at the start of `*text`.
void skip_spaces(std::string_view* text) {
    std::size_t start = text->find_first_not_of(BLANKS);
    text->remove_prefix(start == std::string_view::npos ? text->size() : start);
}

// The part of `text` before its first byte of `bytes`, or all of it.
std::string_view before(std::string_view text, const char* bytes) {
    std::size_t end = text.find_first_of(bytes);
    return {text.data(), end == std::string_view::npos ? text.size() : end};
}

// Splits off the next word of `*rest`, skipping the blanks before it.
std::string_view next_word(std::string_view* rest) {
    skip_spaces(rest);
    std::string_view word = before(*rest, BLANKS);
    rest->remove_prefix(word.size());
    return word;
}

// `text` as a message shows it: control bytes and bytes that are not ASCII as \xHH, so that
// what comes from a file or the command line can't drive the terminal.
struct Shown {
    char text[SHOWN_SIZE];
};
Shown shown(std::string_view text) {
    Shown out;
    (void)printable_text(text, out.text, sizeof(out.text));
    return out;
}

// The first control byte in `text` other than a tab, or null.
const char* control_byte(std::string_view text) {
    for (const char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return &c;
        }
    }
    return nullptr;
}

// A whole number from 1 to 10^9, digits only.
bool parse_count(std::string_view word, unsigned long long* out) {
    constexpr unsigned long long MOST = 1000000000;
    unsigned long long value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long long>(c - '0');
        if (value > MOST) {
            return false;
        }
    }
    *out = value;
    return !word.empty() && value >= 1;
}

bool parse_when(std::string_view word, FaultRule* rule) {
    if (word == "always") {
        rule->nth = 0;
        return true;
    }
    if (word == "once") {
        rule->nth = 1;
        return true;
    }
    return parse_count(word, &rule->nth);
}

bool parse_kind(std::string_view word, FaultKind* kind_out) {
    for (const KindName& name : KIND_NAMES) {
        if (word == name.word) {
            *kind_out = name.kind;
            return true;
        }
    }
    return false;
}

// Reads the fault and its argument from `rest`, the words after WHEN.
bool parse_fault(std::string_view rest, FaultRule* rule, char* error, std::size_t error_size) {
    std::string_view word = next_word(&rest);
    if (!parse_kind(word, &rule->kind)) {
        return rule_error(error, error_size,
                          "expected a fault (refuse, delay, hang, close, not-json, wrong-id, cut, "
                          "exit or crash), got: '%s'",
                          shown(word).text);
    }
    std::string_view argument = rest;
    skip_spaces(&argument);
    // A number stands alone, blanks after it aside.
    std::string_view number = before(argument, BLANKS);
    std::string_view after_number = argument;
    after_number.remove_prefix(number.size());
    skip_spaces(&after_number);
    bool lone_number = after_number.empty();
    unsigned long long bytes = 0;
    switch (rule->kind) {
        case FAULT_REFUSE:
            if (argument.empty() || argument.size() >= sizeof(rule->text)) {
                return rule_error(error, error_size,
                                  "refuse needs its failure text, of at most %zu bytes",
                                  sizeof(rule->text) - 1);
            }
            std::memcpy(rule->text, argument.data(), argument.size());
            rule->text[argument.size()] = '\0';
            return true;
        case FAULT_DELAY:
            if (!lone_number || !seconds_parse(number, &rule->delay_ms)) {
                return rule_error(error, error_size,
                                  "delay needs seconds from %s with at most three decimals, "
                                  "got: '%s'",
                                  SECONDS_RANGE, shown(argument).text);
            }
            return true;
        case FAULT_CUT:
            if (!lone_number || !parse_count(number, &bytes)) {
                return rule_error(error, error_size,
                                  "cut needs a number of bytes from 1, got: '%s'",
                                  shown(argument).text);
            }
            rule->cut_bytes = static_cast<std::size_t>(bytes);
            return true;
        default:
            if (!argument.empty()) {
                return rule_error(error, error_size, "%s takes no argument, got: '%s'",
                                  shown(word).text, shown(argument).text);
            }
            return true;
    }
}

// "after SECONDS exit|crash", the words after "after".
bool parse_timed(std::string_view rest, FaultRule* rule, char* error, std::size_t error_size) {
    std::string_view seconds = next_word(&rest);
    std::string_view word = next_word(&rest);
    if (!seconds_parse(seconds, &rule->after_ms)) {
        return rule_error(error, error_size,
                          "after needs seconds from %s with at most three decimals, got: '%s'",
                          SECONDS_RANGE, shown(seconds).text);
    }
    if (!parse_kind(word, &rule->kind) || (rule->kind != FAULT_EXIT && rule->kind != FAULT_CRASH) ||
        !next_word(&rest).empty()) {
        return rule_error(error, error_size, "a timed rule ends with exit or crash");
    }
    return true;
}

bool matches(const FaultRule* rule, FaultPlace place) {
    if (rule->after_ms != -1) {
        return false;
    }
    if (rule->command == FAULT_ANY_COMMAND) {
        return rule->nth == 0 || rule->nth == place.nth;
    }
    return rule->command == place.command && (rule->nth == 0 || rule->nth == place.nth_of_its);
}

}  // namespace

bool fault_parse_rule(std::string_view text, FaultRule* rule, char* error, std::size_t error_size) {
    *rule = {.command = FAULT_ANY_COMMAND,
             .nth = 0,
             .after_ms = -1,
             .kind = FAULT_NONE,
             .delay_ms = 0,
             .cut_bytes = 0,
             .text = ""};
    if (const char* control = control_byte(text)) {
        return rule_error(error, error_size,
                          "a rule holds no control bytes but tabs, got \\x%02x at byte %zu",
                          static_cast<unsigned char>(*control),
                          static_cast<std::size_t>(control - text.data()) + 1);
    }
    std::string_view rest = text;
    std::string_view command = next_word(&rest);
    if (command == "after") {
        return parse_timed(rest, rule, error, error_size);
    }
    if (command != "any") {
        rule->command = command_index(command);
        if (rule->command == -1) {
            return rule_error(error, error_size,
                              "expected a command name, 'any' or 'after', got: '%s'",
                              shown(command).text);
        }
    }
    std::string_view when = next_word(&rest);
    if (!parse_when(when, rule)) {
        return rule_error(error, error_size,
                          "expected always, once or a request number from 1, got: '%s'",
                          shown(when).text);
    }
    return parse_fault(rest, rule, error, error_size);
}

bool fault_add_rule(FaultTable* table, std::string_view text, char* error, std::size_t error_size) {
    if (table->count == FAULT_MAX_RULES) {
        return rule_error(error, error_size, "at most %zu fault rules can be given",
                          FAULT_MAX_RULES);
    }
    char detail[FAULT_TEXT_SIZE];
    if (!fault_parse_rule(text, &table->rules[table->count], detail, sizeof(detail))) {
        return rule_error(error, error_size, "the fault rule '%s' is not valid: %s",
                          shown(text).text, detail);
    }
    ++table->count;
    return true;
}

bool fault_add_scenario(FaultTable* table, std::string_view text, const char* name, char* error,
                        std::size_t error_size) {
    Shown where = shown(name);
    std::string_view rest = text;
    for (int number = 1; !rest.empty(); ++number) {
        std::string_view line = before(rest, "\n");
        rest.remove_prefix(line.size() < rest.size() ? line.size() + 1 : line.size());
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::size_t start = line.find_first_not_of(BLANKS);
        if (start == std::string_view::npos || line[start] == '#') {
            continue;
        }
        if (line.size() >= FAULT_TEXT_SIZE + 32) {
            return rule_error(error, error_size, "%s:%d: the line is too long", where.text, number);
        }
        char detail[FAULT_ERROR_SIZE];
        if (!fault_add_rule(table, line, detail, sizeof(detail))) {
            return rule_error(error, error_size, "%s:%d: %s", where.text, number, detail);
        }
    }
    return true;
}

FaultPlace fault_count(FaultTable* table, int command) {
    ++table->requests;
    FaultPlace place{.command = command, .nth = table->requests, .nth_of_its = 0};
    if (command >= 0 && command < static_cast<int>(COMMAND_COUNT)) {
        place.nth_of_its = ++table->by_command[command];
    }
    return place;
}

const FaultRule* fault_pick(const FaultTable* table, FaultPlace place) {
    for (std::size_t i = 0; i < table->count; ++i) {
        if (matches(&table->rules[i], place)) {
            return &table->rules[i];
        }
    }
    return nullptr;
}

const FaultRule* fault_timed_rule(const FaultTable* table) {
    const FaultRule* first = nullptr;
    for (std::size_t i = 0; i < table->count; ++i) {
        const FaultRule* rule = &table->rules[i];
        if (rule->after_ms != -1 && (first == nullptr || rule->after_ms < first->after_ms)) {
            first = rule;
        }
    }
    return first;
}

const char* fault_kind_name(FaultKind kind) {
    for (const KindName& name : KIND_NAMES) {
        if (name.kind == kind) {
            return name.word;
        }
    }
    return "none";
}
