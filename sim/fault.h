// quorvel-sim's faults on request: the rules a test gives on the command line or in a scenario
// file, read from their one-line form, and the pure choice of the rule for each request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "command.h"

/// Most rules one server takes.
inline constexpr std::size_t FAULT_MAX_RULES = 32;
/// Room for one rule's text, and for its error.
inline constexpr std::size_t FAULT_TEXT_SIZE = 256;
/// The command index of a rule that matches any request.
inline constexpr int FAULT_ANY_COMMAND = -1;

/// What a rule makes the server do with a request it matches.
enum FaultKind : std::uint32_t {
    FAULT_NONE = 0,      // serve it as usual
    FAULT_REFUSE = 1,    // answer with a failure and the rule's text; nothing is carried out
    FAULT_DELAY = 2,     // carry it out, and answer that much later
    FAULT_HANG = 3,      // carry it out and never answer; the connection stays open
    FAULT_CLOSE = 4,     // carry it out and close without answering, when the answer was due
    FAULT_NOT_JSON = 5,  // answer with a line that is not JSON
    FAULT_WRONG_ID = 6,  // answer with an id other than the request's
    FAULT_CUT = 7,       // answer with only the reply line's first bytes, then close
    FAULT_EXIT = 8,      // answer, then stop as stop does: the socket file is removed
    FAULT_CRASH = 9,     // answer, then exit at once, leaving the socket file stale
};

/// One rule: which requests it matches, and what it does to them.
struct FaultRule {
    int command;                 // the command's index (command_index), or FAULT_ANY_COMMAND
    unsigned long long nth;      // only the nth request it could match, counted from 1; 0 for all
    std::int64_t after_ms;       // a timed rule: exit or crash this long after the start; else -1
    FaultKind kind;              // what it does
    std::int64_t delay_ms;       // FAULT_DELAY: how much later the answer comes
    std::size_t cut_bytes;       // FAULT_CUT: how many bytes of the reply line are sent
    char text[FAULT_TEXT_SIZE];  // FAULT_REFUSE: the failure text
};

/// The rules in force, in the order given, and the requests counted so far.
struct FaultTable {
    std::size_t count;
    FaultRule rules[FAULT_MAX_RULES];
    unsigned long long requests;                   // complete request lines so far
    unsigned long long by_command[COMMAND_COUNT];  // of those, each command's
};

/// A request's place in the counts: where it stands among those a rule can match.
struct FaultPlace {
    int command;                    // its command's index, or -1 when it names none
    unsigned long long nth;         // its place among all requests, from 1
    unsigned long long nth_of_its;  // its place among those naming its command, from 1
};

/// Reads one rule: "COMMAND WHEN FAULT [ARGUMENT]" or "after SECONDS exit|crash". COMMAND is a
/// command name or "any"; WHEN is "always", "once" or a request number; FAULT is refuse TEXT,
/// delay SECONDS, hang, close, not-json, wrong-id, cut BYTES, exit or crash. Words are separated
/// by spaces or tabs. Returns false with a one-line message in `error` for anything else,
/// including a rule that holds a control byte other than a tab; the message shows control bytes
/// and bytes that are not ASCII as \xHH.
bool fault_parse_rule(std::string_view text, FaultRule* rule, char* error, std::size_t error_size);

/// Adds the rule `text` to the table. Returns false with a message in `error` when it is not
/// a rule or the table is full.
bool fault_add_rule(FaultTable* table, std::string_view text, char* error, std::size_t error_size);

/// Room for the message about a rule or a scenario line.
inline constexpr std::size_t FAULT_ERROR_SIZE = 4 * FAULT_TEXT_SIZE + 256;

/// Adds each rule of the scenario `text`, read from the file `name`: one per line, a carriage
/// return before the newline ignored; blank lines (spaces and tabs) and lines whose first other
/// byte is '#' are skipped. Returns false with a message, naming the file and line, on the
/// first line that is not a rule.
bool fault_add_scenario(FaultTable* table, std::string_view text, const char* name, char* error,
                        std::size_t error_size);

/// Counts a complete request line naming `command` (-1 for none) and returns where it stands.
FaultPlace fault_count(FaultTable* table, int command);

/// Returns the first rule, in the order given, that matches the request at `place`, or null.
/// Timed rules match no request. Pure.
const FaultRule* fault_pick(const FaultTable* table, FaultPlace place);

/// Returns the earliest timed rule, or null when there is none.
const FaultRule* fault_timed_rule(const FaultTable* table);

/// Returns the word a rule uses for `kind`.
const char* fault_kind_name(FaultKind kind);
