// Fuzz target: quorvel-sim's fault rules and scenario text, which come from files and command
// lines a user writes, read from arbitrary bytes; then the choice of a rule for requests that
// the bytes name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "command.h"
#include "fault.h"
#include "seconds.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// A message is one line of printable ASCII: control bytes and bytes that are not ASCII, from
// the file or its name, are shown as \xHH.
void check_message(const char* error, std::size_t size) {
    std::size_t length = strnlen(error, size);
    check(length < size);
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(error[i]);
        check(byte >= 0x20 && byte < 0x7f);
    }
}

// A rule read from a line is whole and within its bounds.
void check_rule(const FaultRule* rule) {
    check(rule->kind != FAULT_NONE);
    check(std::strcmp(fault_kind_name(rule->kind), "none") != 0);
    check(rule->command == FAULT_ANY_COMMAND ||
          (rule->command >= 0 && rule->command < static_cast<int>(COMMAND_COUNT)));
    check(rule->after_ms == -1 || ((rule->kind == FAULT_EXIT || rule->kind == FAULT_CRASH) &&
                                   rule->after_ms <= SECONDS_MAX_MS));
    check(rule->delay_ms >= 0 && rule->delay_ms <= SECONDS_MAX_MS);
    check(rule->kind == FAULT_DELAY || rule->delay_ms == 0);
    check(rule->kind != FAULT_CUT || rule->cut_bytes >= 1);
    std::size_t text_length = strnlen(rule->text, sizeof(rule->text));
    check(text_length < sizeof(rule->text));
    check((rule->kind == FAULT_REFUSE) == (text_length != 0));
    for (std::size_t i = 0; i < text_length; ++i) {
        auto byte = static_cast<unsigned char>(rule->text[i]);
        check((byte >= 0x20 && byte != 0x7f) || byte == '\t');
    }
}

}  // namespace

// The bytes up to the first 0xFF are a scenario; each byte after it names the command of one
// request (its value modulo the count, or none), counted and matched against the rules read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    const void* end = std::memchr(data, 0xFF, size);
    std::size_t text_size =
        end != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - data)
                       : size;
    // Exactly sized copies: AddressSanitizer reports any read past their ends.
    std::unique_ptr<char[]> text(new char[text_size]);
    std::memcpy(text.get(), bytes, text_size);
    std::string_view scenario(text.get(), text_size);

    static FaultTable table;
    table = {};
    char error[FAULT_ERROR_SIZE];
    error[0] = '\0';
    bool read = fault_add_scenario(&table, scenario, "scenario\x1b", error, sizeof(error));
    check(table.count <= FAULT_MAX_RULES);
    if (!read) {
        check_message(error, sizeof(error));
        check(std::strncmp(error, "scenario\\x1b:", 13) == 0);
    }
    for (std::size_t i = 0; i < table.count; ++i) {
        check_rule(&table.rules[i]);
    }

    // The first line alone, as -fault gives it, is read as the scenario read it.
    std::string_view first = scenario.substr(0, scenario.find('\n'));
    std::unique_ptr<char[]> line(new char[first.size()]);
    std::memcpy(line.get(), first.data(), first.size());
    FaultRule rule{};
    char rule_error[FAULT_ERROR_SIZE];
    rule_error[0] = '\0';
    if (fault_parse_rule({line.get(), first.size()}, &rule, rule_error, sizeof(rule_error))) {
        check_rule(&rule);
    } else {
        check_message(rule_error, sizeof(rule_error));
    }

    // The rule picked for a request matches it, and none before it in the order given does.
    const FaultRule* timed = fault_timed_rule(&table);
    check(timed == nullptr || timed->after_ms != -1);
    for (std::size_t i = text_size + 1; i < size; ++i) {
        int command = data[i] % (COMMAND_COUNT + 1) == COMMAND_COUNT
                          ? -1
                          : static_cast<int>(data[i] % (COMMAND_COUNT + 1));
        FaultPlace place = fault_count(&table, command);
        check(place.nth == i - text_size);
        const FaultRule* picked = fault_pick(&table, place);
        if (picked != nullptr) {
            check(picked >= table.rules && picked < table.rules + table.count);
            check(picked->after_ms == -1);
            check(picked->command == FAULT_ANY_COMMAND || picked->command == command);
            std::size_t nth = picked->command == FAULT_ANY_COMMAND ? place.nth : place.nth_of_its;
            check(picked->nth == 0 || picked->nth == nth);
        }
    }
    return 0;
}
