// Tests of the faults on request: reading rules and scenarios, the choice of the rule for each
// request, what the request handling does with it, and the spoilt replies and journal lines.
#include "fault.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ipc.h"
#include "reply.h"
#include "sim.h"
#include "test_support.h"

namespace {

// Takes fault rules from their text to their effect: rules are parsed, gathered into a table,
// counted and picked for requests, and then passed to the request handler and to the formatters of
// replies and journal lines. The results are compared exactly, messages and numbers included, so a
// change of wording or of a limit shows up here. Tables are local to their test, so neither rules
// nor counts carry over between tests. Inside a test the order matters, because counting a request
// advances the table and an earlier rule hides a later one that matches too.
FaultRule parsed(const char* text) {
    FaultRule rule{};
    char error[FAULT_TEXT_SIZE] = "";
    // An ASSERT can't be used in a function that returns a value, so a refused text is reported
    // here with its error and the test goes on with whatever the parser left in the rule.
    EXPECT_TRUE(fault_parse_rule(text, &rule, error, sizeof(error))) << text << ": " << error;
    return rule;
}

// The expected numbers come from a lookup by name, so a new order of the commands leaves the
// tables below valid.
int index_of(const char* command) {
    return command_index(command);
}

// Each row spells out all the fields, so a value left in a field that the kind doesn't use fails
// too. The refusal text starts at the first byte after the blanks that follow its keyword and
// keeps its own blanks: "refuse  two  spaces " gives "two  spaces ", trailing space included.
TEST(SimFault, ReadsEachFormOfRule) {
    const struct {
        const char* text;
        long command;  // as wide as the fields around it, so the rows pack without padding
        // Zero stands for "always", and "once" is stored as 1, the same as a request number of 1.
        unsigned long long nth;
        // -1 marks a rule tied to requests. Zero can't do that, as it is a real time: "after 0
        // crash" gives 0 and "after 1.5 exit" gives 1500.
        std::int64_t after_ms;
        long kind;
        std::int64_t delay_ms;
        std::size_t cut_bytes;
        const char* refusal;
    } rows[] = {
        {"save-replay always refuse Failed to save replay: no space left on device",
         index_of("save-replay"), 0, -1, FAULT_REFUSE, 0, 0,
         "Failed to save replay: no space left on device"},
        {"save-replay once refuse  two  spaces ", index_of("save-replay"), 1, -1, FAULT_REFUSE, 0,
         0, "two  spaces "},
        {"toggle-pause 3 delay 2.5", index_of("toggle-pause"), 3, -1, FAULT_DELAY, 2500, 0, ""},
        {"any always hang", FAULT_ANY_COMMAND, 0, -1, FAULT_HANG, 0, 0, ""},
        {"  stop   once   close  ", index_of("stop"), 1, -1, FAULT_CLOSE, 0, 0, ""},
        {"\tstop\tonce \t cut\t7\t", index_of("stop"), 1, -1, FAULT_CUT, 0, 7, ""},
        {"stop once refuse\ttabbed\ttext", index_of("stop"), 1, -1, FAULT_REFUSE, 0, 0,
         "tabbed\ttext"},
        {"set-paused always not-json", index_of("set-paused"), 0, -1, FAULT_NOT_JSON, 0, 0, ""},
        {"any 2 wrong-id", FAULT_ANY_COMMAND, 2, -1, FAULT_WRONG_ID, 0, 0, ""},
        {"save-replay always cut 12", index_of("save-replay"), 0, -1, FAULT_CUT, 0, 12, ""},
        {"any 5 exit", FAULT_ANY_COMMAND, 5, -1, FAULT_EXIT, 0, 0, ""},
        {"stop 1000000000 cut 1000000000", index_of("stop"), 1000000000, -1, FAULT_CUT, 0,
         1000000000, ""},
        {"toggle-replay-recording once crash", index_of("toggle-replay-recording"), 1, -1,
         FAULT_CRASH, 0, 0, ""},
        {"after 1.5 exit", FAULT_ANY_COMMAND, 0, 1500, FAULT_EXIT, 0, 0, ""},
        {"after 0 crash", FAULT_ANY_COMMAND, 0, 0, FAULT_CRASH, 0, 0, ""},
    };
    for (const auto& row : rows) {
        FaultRule rule = parsed(row.text);
        EXPECT_EQ(rule.command, row.command) << row.text;
        EXPECT_EQ(rule.nth, row.nth) << row.text;
        EXPECT_EQ(rule.after_ms, row.after_ms) << row.text;
        EXPECT_EQ(rule.kind, row.kind) << row.text;
        EXPECT_EQ(rule.delay_ms, row.delay_ms) << row.text;
        EXPECT_EQ(rule.cut_bytes, row.cut_bytes) << row.text;
        // Compares the characters; rows without a refusal expect an empty text, not a null one.
        EXPECT_STREQ(rule.text, row.refusal) << row.text;
    }
}

// The message names the first thing wrong and quotes what stood in its place, '' when nothing did.
// An argument is quoted with all that follows it, so "delay 1 2" reports '1 2'. Control bytes are
// looked for before any word is judged: "bogus" followed by an escape byte is refused for byte 6,
// counted from 1, and not for its unknown command name.
TEST(SimFault, NamesWhatIsWrongWithARule) {
    const struct {
        const char* text;
        const char* error;
    } rows[] = {
        {"", "expected a command name, 'any' or 'after', got: ''"},
        {"save-replays always hang",
         "expected a command name, 'any' or 'after', got: 'save-replays'"},
        {"stop", "expected always, once or a request number from 1, got: ''"},
        {"stop 0 hang", "expected always, once or a request number from 1, got: '0'"},
        {"stop twice hang", "expected always, once or a request number from 1, got: 'twice'"},
        {"stop 2x hang", "expected always, once or a request number from 1, got: '2x'"},
        {"stop 1000000001 hang",
         "expected always, once or a request number from 1, got: '1000000001'"},
        {"stop once cut 1000000001", "cut needs a number of bytes from 1, got: '1000000001'"},
        {"stop once",
         "expected a fault (refuse, delay, hang, close, not-json, wrong-id, cut, "
         "exit or crash), got: ''"},
        {"stop once explode",
         "expected a fault (refuse, delay, hang, close, not-json, wrong-id, "
         "cut, exit or crash), got: 'explode'"},
        {"stop once refuse", "refuse needs its failure text, of at most 255 bytes"},
        {"stop once delay",
         "delay needs seconds from 0 to 3600 with at most three decimals, "
         "got: ''"},
        {"stop once delay 3601",
         "delay needs seconds from 0 to 3600 with at most three "
         "decimals, got: '3601'"},
        {"stop once delay 1 2",
         "delay needs seconds from 0 to 3600 with at most three decimals, "
         "got: '1 2'"},
        {"stop once cut 0", "cut needs a number of bytes from 1, got: '0'"},
        {"stop once cut -1", "cut needs a number of bytes from 1, got: '-1'"},
        {"stop once hang now", "hang takes no argument, got: 'now'"},
        {"after soon exit",
         "after needs seconds from 0 to 3600 with at most three decimals, "
         "got: 'soon'"},
        {"after 1 hang", "a timed rule ends with exit or crash"},
        {"after 1 exit now", "a timed rule ends with exit or crash"},
        // What comes from a file or the command line is shown with its control bytes and its
        // bytes that are not ASCII escaped, and a rule holds no control byte but a tab.
        {"bogus\x1b[2J", "a rule holds no control bytes but tabs, got \\x1b at byte 6"},
        {"stop once refuse bell\a", "a rule holds no control bytes but tabs, got \\x07 at byte 22"},
        {"stop once refuse del\x7f",
         "a rule holds no control bytes but tabs, got \\x7f at byte 21"},
        {"stop once explod\xc3\xa9",
         "expected a fault (refuse, delay, hang, close, not-json, wrong-id, cut, exit or "
         "crash), got: 'explod\\xc3\\xa9'"},
    };
    for (const auto& row : rows) {
        FaultRule rule{};
        char error[FAULT_TEXT_SIZE] = "";
        EXPECT_FALSE(fault_parse_rule(row.text, &rule, error, sizeof(error))) << row.text;
        EXPECT_STREQ(error, row.error) << row.text;
    }
    // A message longer than its buffer is cut to the buffer less its terminator, and so is the
    // table's message that quotes it.
    FaultTable table{};
    std::string long_word(2 * FAULT_TEXT_SIZE, 'x');
    // Has to hold the quoted rule, a little over two text sizes long, and the parser's message of
    // up to one more, so that any cut seen below comes from the parser's own buffer and not from
    // this one.
    char long_error[4 * FAULT_TEXT_SIZE] = "";
    EXPECT_FALSE(
        fault_add_rule(&table, ("stop once " + long_word).c_str(), long_error, sizeof(long_error)));
    // The closing quote is left off because it never gets out: the long word alone exceeds the
    // limit, so the cut falls inside it.
    std::string detail =
        "expected a fault (refuse, delay, hang, close, not-json, wrong-id, cut, "
        "exit or crash), got: '" +
        long_word;
    // The two parts are treated differently: the rule is quoted whole, while the detail behind it
    // ends after FAULT_TEXT_SIZE - 1 bytes.
    EXPECT_EQ(std::string(long_error),
              "the fault rule 'stop once " + long_word +
                  "' is not valid: " + detail.substr(0, FAULT_TEXT_SIZE - 1));
    // The limit from both sides: a refusal text of FAULT_TEXT_SIZE - 1 bytes is kept whole,
    // leaving one byte for the terminator.
    std::string longest(FAULT_TEXT_SIZE - 1, 'x');
    EXPECT_EQ(parsed(("stop once refuse " + longest).c_str()).text, longest);
    FaultRule rule{};
    char error[FAULT_TEXT_SIZE] = "";
    // One byte more is refused rather than cut, so a rule never answers with a shortened text.
    EXPECT_FALSE(
        fault_parse_rule(("stop once refuse x" + longest).c_str(), &rule, error, sizeof(error)));
}

// The first rule in the order given that matches wins: a command's own count for a named
// command, the count of all requests for any; timed rules match no request.
TEST(SimFault, PicksTheFirstRuleThatMatches) {
    FaultTable table{};
    char error[FAULT_TEXT_SIZE * 2] = "";
    // The rows below refer to these rules by position, 0 to 4, so a rule put in between shifts the
    // expected indices.
    for (const char* text : {"after 1 crash", "save-replay 2 hang", "save-replay always refuse no",
                             "any 3 close", "toggle-pause once delay 1"}) {
        // Stops the test on a failure, because the later checks index the table and would look at
        // the wrong rules.
        ASSERT_TRUE(fault_add_rule(&table, text, error, sizeof(error))) << error;
    }
    int save = index_of("save-replay");
    int pause = index_of("toggle-pause");
    int stop = index_of("stop");
    // On the third save-replay, being also the third request, both rule 2 and "any 3 close" match,
    // and rule 2 wins by standing earlier. The second one takes rule 1, which stands before the
    // "always" rule. The second toggle-pause finds its "once" rule spent and gets none.
    const struct {
        FaultPlace place;
        int rule;  // its index in the table, -1 for none
    } rows[] = {
        {{.command = save, .nth = 1, .nth_of_its = 1}, 2},
        {{.command = save, .nth = 2, .nth_of_its = 2}, 1},
        {{.command = save, .nth = 3, .nth_of_its = 3}, 2},
        {{.command = stop, .nth = 3, .nth_of_its = 1}, 3},
        {{.command = -1, .nth = 3, .nth_of_its = 0}, 3},
        {{.command = -1, .nth = 4, .nth_of_its = 0}, -1},
        {{.command = pause, .nth = 1, .nth_of_its = 1}, 4},
        {{.command = pause, .nth = 7, .nth_of_its = 2}, -1},
        {{.command = stop, .nth = 1, .nth_of_its = 1}, -1},
    };
    for (const auto& row : rows) {
        // The places are written by hand, so the picking is tested apart from the table's
        // counters.
        const FaultRule* picked = fault_pick(&table, row.place);
        // The pick is a pointer into the table, so the comparison is by address and tells apart
        // rules with equal contents.
        const FaultRule* expected = row.rule == -1 ? nullptr : &table.rules[row.rule];
        EXPECT_EQ(picked, expected) << "command " << row.place.command << ", request "
                                    << row.place.nth << ", its " << row.place.nth_of_its;
    }
    EXPECT_EQ(fault_timed_rule(&table), &table.rules[0]);
    // The earliest timed rule comes first, wherever it stands in the order given.
    for (const char* text : {"after 60 exit", "after 0.5 crash", "after 2 exit"}) {
        ASSERT_TRUE(fault_add_rule(&table, text, error, sizeof(error))) << error;
    }
    // The rule for 0.5 seconds is the seventh in the table, yet it beats the 1000 ms of the first
    // one.
    EXPECT_EQ(fault_timed_rule(&table)->after_ms, 500);
}

// A request that names no known command, given as -1, still advances the total but has no count of
// its own and gets 0. The save-replay requests are therefore numbers 1, 3 and 5 of all while being
// 1, 2 and 3 of their own.
TEST(SimFault, CountsEachCommandAndAllRequests) {
    FaultTable table{};
    int save = index_of("save-replay");
    int stop = index_of("stop");
    const struct {
        int command;
        unsigned long long nth;
        unsigned long long nth_of_its;
    } rows[] = {{save, 1, 1}, {-1, 2, 0}, {save, 3, 2}, {stop, 4, 1}, {save, 5, 3}};
    for (const auto& row : rows) {
        // Counting changes the table as well as returning the place, so the rows depend on being
        // run in this order, once each.
        FaultPlace place = fault_count(&table, row.command);
        EXPECT_EQ(place.nth, row.nth);
        EXPECT_EQ(place.nth_of_its, row.nth_of_its);
    }
}

// Empty lines and comments give no rule but still count as lines in the messages. The last line
// needs no newline, and the carriage return of a CRLF ending is dropped before the rule is read;
// kept, it would be refused as a control byte.
TEST(SimFault, ScenarioOneRulePerLine) {
    FaultTable table{};
    char error[FAULT_ERROR_SIZE] = "";
    ASSERT_TRUE(
        fault_add_scenario(&table,
                           "# the disk fills up\n\n   \nsave-replay once refuse No space\r\n"
                           "  # then Quorvel hangs\nany 3 hang",
                           "scenario", error, sizeof(error)))
        << error;
    // The checks after this one index the rules, so a wrong count ends the test here.
    ASSERT_EQ(table.count, 2u);
    EXPECT_STREQ(table.rules[0].text, "No space");
    EXPECT_EQ(table.rules[1].kind, FAULT_HANG);

    // Tabs are blanks as spaces are: a line of them is skipped, and a rule may be indented with
    // them. A NUL byte inside a line makes it no rule, rather than cutting it short.
    FaultTable tabbed{};
    ASSERT_TRUE(fault_add_scenario(&tabbed, "\t\t\n\t# indented comment\n\tstop\tonce\thang\r\n",
                                   "scenario", error, sizeof(error)))
        << error;
    ASSERT_EQ(tabbed.count, 1u);
    EXPECT_EQ(tabbed.rules[0].kind, FAULT_HANG);
    FaultTable nul{};
    // The length is given because a view made from the literal alone would end at the NUL: 8 bytes
    // of comment line, 17 up to the NUL, the NUL itself, 7 of "garbage" and the newline make 34.
    EXPECT_FALSE(fault_add_scenario(&nul,
                                    std::string_view("# a NUL\nstop always close\0garbage\n", 34),
                                    "scenario", error, sizeof(error)));
    EXPECT_STREQ(error,
                 "scenario:2: the fault rule 'stop always close\\x00garbage' is not valid: a rule "
                 "holds no control bytes but tabs, got \\x00 at byte 18");

    FaultTable again{};
    // The scenario's name is escaped in the message just as the rule's text is.
    EXPECT_FALSE(fault_add_scenario(&again, "stop once hang\nstop sometimes hang\n", "dir/s\x1b",
                                    error, sizeof(error)));
    EXPECT_STREQ(error,
                 "dir/s\\x1b:2: the fault rule 'stop sometimes hang' is not valid: expected "
                 "always, once or a request number from 1, got: 'sometimes'");
    // Reading ends at the bad line, and the rule before it stays in the table: a failed call
    // doesn't restore the table to what it was.
    EXPECT_EQ(again.count, 1u);
    std::string long_line(FAULT_TEXT_SIZE + 32, 'x');
    // Refused for its length, without the text being quoted. The table is used a second time, but
    // line numbers start again at 1 with each call.
    EXPECT_FALSE(fault_add_scenario(&again, long_line, "s", error, sizeof(error)));
    EXPECT_STREQ(error, "s:1: the line is too long");

    FaultTable full{};
    for (std::size_t i = 0; i < FAULT_MAX_RULES; ++i) {
        // Equal rules are not merged; each copy takes a place, which lets the same text fill the
        // table.
        ASSERT_TRUE(fault_add_rule(&full, "any always hang", error, sizeof(error)));
    }
    EXPECT_FALSE(fault_add_rule(&full, "any always hang", error, sizeof(error)));
    // The number is spelled out here, so a change of FAULT_MAX_RULES has to be made in this text
    // too.
    EXPECT_STREQ(error, "at most 32 fault rules can be given");
}

// A refused request changes nothing and answers with the rule's text; a delay moves the reply
// or the save later; the other faults go to the server with the answer decided as usual.
TEST(SimFault, RequestHandlingAppliesTheRule) {
    FaultTable table{};
    char error[FAULT_TEXT_SIZE * 2] = "";
    // The last rule matches any request, so it takes those that the three before it leave,
    // including repeats of their commands.
    for (const char* text : {"stop once refuse Quorvel can't stop now", "save-replay 1 delay 2",
                             "toggle-pause once delay 0.25", "any always hang"}) {
        ASSERT_TRUE(fault_add_rule(&table, text, error, sizeof(error))) << error;
    }
    SimClock now{.monotonic_ms = 1000, .wall_seconds = 1700000000};
    // The 500 is the time a save takes; it comes back in the due time checked below.
    SimState state = sim_state_init(SIM_MODE_REPLAY, 500, false, now);
    SimAction action;
    // As the server does: the request counted by the command it names, the rule picked, and
    // the handler given it. The handler itself leaves the table alone.
    auto handle = [&](std::string_view line) {
        // Counting comes first, as the pick needs the place it returns. The table and the state
        // are captured by reference, so each call builds on the requests handled before it.
        const FaultRule* rule = fault_pick(&table, fault_count(&table, sim_request_command(line)));
        sim_handle_request(&state, line, now, rule, &action);
    };

    handle(R"({"id":1,"name":"stop"})");
    EXPECT_EQ(action.kind, SIM_ACTION_REPLY);
    EXPECT_FALSE(action.ok);
    EXPECT_FALSE(action.ends_session);
    EXPECT_EQ(std::string(action.message, action.message_length), "Quorvel can't stop now");
    // The refusal comes before the command takes effect, which leaves the state fit for the
    // requests that follow.
    EXPECT_FALSE(state.stopping);

    handle(R"({"id":1,"name":"save-replay"})");
    EXPECT_EQ(action.kind, SIM_ACTION_SAVE);
    // The delay is added to the save and not to a reply: the clock's 1000, the save's own 500 and
    // the rule's 2000 make 3500.
    EXPECT_EQ(action.save.due_ms, 1000 + 500 + 2000);
    // The rule for the first save is spent, so the hang rule is picked. The handler still works
    // out the usual answer, a failure because the first save is pending, and hands the fault on
    // beside it.
    handle(R"({"id":1,"name":"save-replay"})");
    EXPECT_EQ(std::string(action.message, action.message_length),
              "a replay is already being saved");
    EXPECT_EQ(action.fault, &table.rules[3]);

    handle(R"({"id":1,"name":"toggle-pause"})");
    // A quarter of a second after the clock's 1000. The rule is also kept in the action, although
    // its delay is already in the due time.
    EXPECT_EQ(action.reply_due_ms, 1250);
    EXPECT_EQ(action.fault, &table.rules[2]);

    // Text that can't be read as a request names no command, so only a rule for any command can
    // match it. A hang adds no delay, and the reply is due at once, at 1000.
    handle("not json");
    EXPECT_EQ(action.command, -1);
    EXPECT_EQ(action.fault, &table.rules[3]);
    EXPECT_EQ(action.reply_due_ms, 1000);

    // The longest refusal a rule can hold is answered whole.
    FaultTable longest{};
    std::string text(FAULT_TEXT_SIZE - 1, 'n');
    ASSERT_TRUE(
        fault_add_rule(&longest, ("any always refuse " + text).c_str(), error, sizeof(error)));
    // The rule is handed over directly, without counting or picking, so this checks the action's
    // room for the message alone.
    sim_handle_request(&state, R"({"id":1,"name":"stop"})", now, &longest.rules[0], &action);
    EXPECT_EQ(std::string(action.message, action.message_length), text);
}

// The whole line is 48 bytes with its newline. A cut at 47 therefore loses just the newline, at 48
// it loses nothing, and at 1000 it is longer than the line and leaves it as it is. A refuse rule
// changes nothing here, since its work is done in the request handler.
TEST(SimFault, SpoiltReplies) {
    const char data[] = "/out/replay.txt";
    const struct {
        const char* rule;  // null for none
        std::string line;
    } rows[] = {
        {nullptr, "{\"id\":1,\"result\":\"ok\",\"data\":\"/out/replay.txt\"}\n"},
        {"any always refuse x", "{\"id\":1,\"result\":\"ok\",\"data\":\"/out/replay.txt\"}\n"},
        {"any always not-json", REPLY_NOT_JSON},
        {"any always wrong-id", "{\"id\":2,\"result\":\"ok\",\"data\":\"/out/replay.txt\"}\n"},
        {"any always cut 9", "{\"id\":1,\""},
        {"any always cut 47", "{\"id\":1,\"result\":\"ok\",\"data\":\"/out/replay.txt\"}"},
        {"any always cut 48", "{\"id\":1,\"result\":\"ok\",\"data\":\"/out/replay.txt\"}\n"},
        {"any always cut 1000", "{\"id\":1,\"result\":\"ok\",\"data\":\"/out/replay.txt\"}\n"},
    };
    for (const auto& row : rows) {
        FaultRule rule{};
        const FaultRule* fault = row.rule != nullptr ? &rule : nullptr;
        if (fault != nullptr) {
            // Fills the object that the fault pointer already points to; without a rule the
            // pointer stays null and the reply is the ordinary one.
            rule = parsed(row.rule);
        }
        char line[IPC_REPLY_BUFFER_SIZE];
        std::size_t length = reply_format_faulty(line, sizeof(line), fault, IPC_REQUEST_ID, true,
                                                 data, sizeof(data) - 1);
        EXPECT_EQ(std::string(line, length), row.line) << (row.rule ? row.rule : "no rule");
        // A cut reply is terminated too, and the returned length leaves the terminator out.
        EXPECT_EQ(line[length], '\0');
    }
    // The largest id has no id after it: the one before it is used, never a wrapped one.
    FaultRule wrong_id = parsed("any always wrong-id");
    char line[IPC_REPLY_BUFFER_SIZE];
    // Null data of length 0 leaves the "data" field out of the reply altogether.
    std::size_t length =
        reply_format_faulty(line, sizeof(line), &wrong_id, INT64_MAX, true, nullptr, 0);
    EXPECT_EQ(std::string(line, length), "{\"id\":9223372036854775806,\"result\":\"ok\"}\n");
    // At the other end the usual step to the next id still works, as the smallest id has one after
    // it.
    length = reply_format_faulty(line, sizeof(line), &wrong_id, INT64_MIN, true, nullptr, 0);
    EXPECT_EQ(std::string(line, length), "{\"id\":-9223372036854775807,\"result\":\"ok\"}\n");
}

TEST(SimFault, JournalLines) {
    char line[REPLY_JOURNAL_SIZE];
    const char reply[] = "{\"id\":1,\"result\":\"ok\"}";
    // The request and the reply are stored as JSON strings, so their quotes are escaped. A null
    // fault leaves the "fault" key out.
    std::size_t length =
        reply_format_journal(line, sizeof(line), 3, 1250, "{\"id\":1,\"name\":\"stop\"}", reply,
                             sizeof(reply) - 1, nullptr);
    EXPECT_EQ(std::string(line, length),
              R"({"connection":3,"ms":1250,"request":"{\"id\":1,\"name\":\"stop\"}",)"
              R"("reply":"{\"id\":1,\"result\":\"ok\"}"})"
              "\n");
    // The length of 4 takes in the NUL at the end. A null reply is written as null, not as an
    // empty string. The newline and the NUL are escaped, and the byte 0xff, which is not valid
    // UTF-8, becomes the replacement character EF BF BD.
    length = reply_format_journal(line, sizeof(line), 4, 7, std::string_view("a\n\xff\0", 4),
                                  nullptr, 0, "hang");
    EXPECT_EQ(std::string(line, length),
              "{\"connection\":4,\"ms\":7,\"request\":\"a\\n\xEF\xBF\xBD\\u0000\",\"reply\":null,"
              "\"fault\":\"hang\"}\n");
    // The longest request and reply fit whole.
    std::string request(SIM_REQUEST_BUFFER_SIZE, '"');
    std::string long_reply(IPC_REPLY_BUFFER_SIZE - 1, '\\');
    length = reply_format_journal(line, sizeof(line), 1, 1, request, long_reply.data(),
                                  long_reply.size(), "cut");
    std::string escaped_request;
    for (std::size_t i = 0; i < request.size(); ++i) {
        escaped_request += "\\\"";
    }
    // Compared inside EXPECT_TRUE, so that a failure prints the short message below instead of two
    // very long strings.
    EXPECT_TRUE(std::string(line, length) ==
                "{\"connection\":1,\"ms\":1,\"request\":\"" + escaped_request + "\",\"reply\":\"" +
                    std::string(2 * long_reply.size(), '\\') + "\",\"fault\":\"cut\"}\n")
        << "the longest request and reply, escaped whole";
}

}  // namespace
