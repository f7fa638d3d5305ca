// Fuzz target: quorvel-sim's request handling on arbitrary bytes, with the fault rules that the
// bytes give in force, then its reply, file-name, contents, log-text and journal formatters on
// whatever the handler decided, and its connection table through the operations the bytes pick.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fault.h"
#include "ipc.h"
#include "json.h"
#include "log.h"
#include "printable.h"
#include "reply.h"
#include "save_file.h"
#include "seconds.h"
#include "sim.h"
#include "table.h"

namespace {

// The clock moves on this much between requests, so saves overlap and come due.
constexpr std::int64_t STEP_MS = 400;
// At most this many requests per input, so one input stays quick.
constexpr int MAX_REQUESTS = 32;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Whether `text` is well-formed UTF-8, decoded code point by code point: no overlong form, no
// surrogate, nothing past U+10FFFF, nothing cut short.
bool is_utf8(std::string_view text) {
    std::size_t p = 0;
    while (p < text.size()) {
        auto byte = static_cast<unsigned char>(text[p]);
        std::size_t length = byte < 0x80       ? 1
                             : byte >> 5 == 6  ? 2
                             : byte >> 4 == 14 ? 3
                             : byte >> 3 == 30 ? 4
                                               : 0;
        if (length == 0 || p + length > text.size()) {
            return false;
        }
        std::uint32_t code_point = length == 1 ? byte : byte & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) {
            auto next = static_cast<unsigned char>(text[p + i]);
            if (next >> 6 != 2) {
                return false;
            }
            code_point = code_point << 6 | (next & 0x3F);
        }
        constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code_point < LEAST[length] || code_point > 0x10FFFF ||
            (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

// A reply line is one line that the client reads back: its id, its result and its data.
void check_reply(std::int64_t id, bool ok, const char* data, std::size_t data_length) {
    char line[IPC_REPLY_BUFFER_SIZE];
    std::size_t length = reply_format(line, sizeof(line), id, ok, data, data_length);
    check(length > 0 && length < sizeof(line));
    check(line[length - 1] == '\n');
    std::string_view reply(line, length - 1);
    check(reply.find('\n') == std::string_view::npos);
    check(reply.find('\0') == std::string_view::npos);
    check(is_utf8(reply));

    IpcReply verdict = ipc_judge_reply(reply);
    if (id != IPC_REQUEST_ID) {
        check(verdict.status == IPC_REPLY_OTHER_REQUEST);
        return;
    }
    check(verdict.status == (ok ? IPC_REPLY_OK : IPC_REPLY_FAILED));
    check(verdict.has_data == (data != nullptr));
    if (data != nullptr) {
        std::unique_ptr<char[]> decoded(new char[verdict.data.size() + 1]);
        std::size_t decoded_length = json_unescape_string(verdict.data, decoded.get());
        // Data this short is never cut to fit the client's limit; bytes that are not UTF-8
        // come back as U+FFFD, so only well-formed data comes back as it was.
        std::string_view read_back(decoded.get(), decoded_length);
        check(is_utf8(read_back));
        check(read_back == std::string_view(data, data_length) || !is_utf8({data, data_length}));
    }

    char printable[LOG_BUFFER_SIZE];
    printable_text(reply, printable, sizeof(printable));
    for (const char* p = printable; *p != '\0'; ++p) {
        check(*p >= 0x20 && *p < 0x7f);
    }
}

// A save's file name is a plain name in the output directory; its contents fit their buffer.
void check_save(const SimSave* save, std::int64_t now_ms) {
    check(save->due_ms >= now_ms);
    for (int attempt : {1, 2, 99}) {
        char name[SAVE_FILE_NAME_SIZE];
        check(save_file_format_name(save, attempt, name, sizeof(name)));
        for (const char* p = name; *p != '\0'; ++p) {
            check((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' || *p == '-' ||
                  *p == '.');
        }
    }
    char contents[SAVE_FILE_CONTENTS_SIZE];
    std::size_t length = save_file_format_contents(save, contents, sizeof(contents));
    check(length > 0 && length < sizeof(contents) && contents[length - 1] == '\n');
    const char path[] = "/out/replay_2023-11-14_22-13-20_30s.txt";
    check_reply(IPC_REQUEST_ID, true, path, sizeof(path) - 1);
}

// The table's answers agree with each other and with its slots.
void check_table(const Table* table, std::int64_t now_ms) {
    std::size_t free_slot = table_free_slot(table);
    std::size_t gives_way = table_give_way(table, now_ms);
    check(free_slot == TABLE_NONE || table->slots[free_slot].phase == TABLE_FREE);
    if (gives_way != TABLE_NONE) {
        const TableSlot* chosen = &table->slots[gives_way];
        check(gives_way < table->capacity && chosen->phase == TABLE_READING);
        check(now_ms - chosen->accepted_ms >= TABLE_GRACE_MS);
        // Nobody else past the grace goes first: silent before not, then the older.
        for (std::size_t i = 0; i < table->capacity; ++i) {
            const TableSlot* other = &table->slots[i];
            if (i != gives_way && other->phase == TABLE_READING &&
                now_ms - other->accepted_ms >= TABLE_GRACE_MS) {
                check(!(other->length == 0 && chosen->length != 0));
                check((other->length == 0) != (chosen->length == 0) ||
                      other->number > chosen->number);
            }
        }
    }
    // Room goes to a waiting client only: a free slot first, else the one that gives way.
    TableRoom room = table_room(table, true, now_ms);
    check(room.slot == (free_slot != TABLE_NONE ? free_slot : gives_way));
    check(room.gives_way == (free_slot == TABLE_NONE && gives_way != TABLE_NONE));
    check(table_room(table, false, now_ms).slot == TABLE_NONE);
    bool resting = table->accept_paused_until_ms != 0 && now_ms < table->accept_paused_until_ms;
    check(table_accepting(table, now_ms) ==
          (table->listening && !resting && (free_slot != TABLE_NONE || gives_way != TABLE_NONE)));
    std::int64_t wake = table_next_wake(table, now_ms);
    for (std::size_t i = 0; i < table->capacity; ++i) {
        if (table->slots[i].phase != TABLE_FREE) {
            check(wake != -1 && wake <= table->slots[i].deadline_ms);
        }
    }
}

// A rule read from a line is whole and within its bounds.
void check_rule(const FaultRule* rule) {
    check(rule->kind != FAULT_NONE);
    check(rule->command == FAULT_ANY_COMMAND ||
          (rule->command >= 0 && rule->command < static_cast<int>(COMMAND_COUNT)));
    check(rule->after_ms == -1 || rule->kind == FAULT_EXIT || rule->kind == FAULT_CRASH);
    check(rule->delay_ms >= 0 && rule->delay_ms <= SECONDS_MAX_MS);
    check(rule->kind != FAULT_CUT || rule->cut_bytes >= 1);
    check(rule->kind != FAULT_REFUSE || rule->text[0] != '\0');
}

// What a rule did to an answer: a refusal answers with its text and nothing else; a delay moves
// the reply or the save; the spoilt reply and the journal line stay within their buffers.
void check_fault(const SimAction* action, const SimClock* now, std::string_view request) {
    const FaultRule* rule = action->fault;
    if (rule == nullptr) {
        check(action->reply_due_ms == now->monotonic_ms);
        return;
    }
    check_rule(rule);
    if (rule->kind == FAULT_REFUSE) {
        check(action->kind == SIM_ACTION_REPLY && !action->ok && !action->ends_session);
        check(std::string_view(action->message, action->message_length) == rule->text);
    }
    if (action->kind == SIM_ACTION_REPLY) {
        check(action->reply_due_ms ==
              now->monotonic_ms + (rule->kind == FAULT_DELAY ? rule->delay_ms : 0));
    }
    char line[IPC_REPLY_BUFFER_SIZE];
    std::size_t length = reply_format_faulty(line, sizeof(line), rule, action->id, action->ok,
                                             action->message, action->message_length);
    check(length < sizeof(line) && line[length] == '\0');
    check(rule->kind != FAULT_CUT || length <= rule->cut_bytes);
    char journal[REPLY_JOURNAL_SIZE];
    std::size_t journal_length = reply_format_journal(journal, sizeof(journal), 1, 0, request, line,
                                                      length, fault_kind_name(rule->kind));
    check(journal_length > 0 && journal[journal_length - 1] == '\n');
}

// One table operation, picked by a request line's first byte, as the server would make it.
void step_table(Table* table, std::string_view line, std::int64_t now_ms) {
    std::uint8_t pick = line.empty() ? 0 : static_cast<std::uint8_t>(line[0]);
    std::size_t slot = line.size() % table->capacity;
    switch (pick % 6) {
        case 0: {
            TableRoom room = table_room(table, true, now_ms);
            if (room.gives_way) {
                table_free(table, room.slot);
            }
            std::size_t free_slot = room.slot;
            if (free_slot != TABLE_NONE) {
                unsigned long long before = table->accepted;
                check(table_accept(table, free_slot, now_ms) == before + 1);
                check(table_due(&table->slots[free_slot], now_ms) == TABLE_DUE_NOTHING);
            }
            break;
        }
        case 1:
            if (table->slots[slot].phase == TABLE_READING) {
                table->slots[slot].length += line.size();
            }
            break;
        case 2:
            if (table->slots[slot].phase == TABLE_READING) {
                table_start_save(table, slot, now_ms + static_cast<std::int64_t>(pick));
                check(table_has_saves(table));
            }
            break;
        case 3:
            if (table->slots[slot].phase != TABLE_FREE) {
                table_free(table, slot);
                check(table_free_slot(table) != TABLE_NONE);
            }
            break;
        case 4:
            table_accept_failed(table, now_ms);
            check(!table_accepting(table, now_ms));
            break;
        default:
            table->listening = pick < 0x80;
            break;
    }
    for (std::size_t i = 0; i < table->capacity; ++i) {
        if (table_due(&table->slots[i], now_ms) != TABLE_DUE_NOTHING) {
            table_free(table, i);
        }
    }
}

}  // namespace

// The first byte sets up the recorder (mode, restart default, save time); every line after it
// is one request, handled in order against the same state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint8_t setup = data[0];
    SimClock now{.monotonic_ms = 1000, .wall_seconds = 1700000000};
    SimState state = sim_state_init(static_cast<SimMode>(setup % 3), (setup >> 3) * STEP_MS / 4,
                                    (setup & 4) != 0, now);
    // A small table, so that it is often full.
    static Table table;
    table_init(&table, 1 + (setup >> 5) % 4);
    std::int64_t table_ms = 1000;
    // A line that starts with '!' is a fault rule, in force for the requests after it.
    static FaultTable faults;
    faults = {};

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (int count = 0; count < MAX_REQUESTS && !rest.empty(); ++count) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty() && line[0] == '!') {
            char text[FAULT_TEXT_SIZE * 2];
            std::string_view rule = line.substr(1, sizeof(text) - 1);
            std::memcpy(text, rule.data(), rule.size());
            text[rule.size()] = '\0';
            char error[FAULT_TEXT_SIZE * 2];
            std::size_t before = faults.count;
            if (fault_add_rule(&faults, text, error, sizeof(error))) {
                check(faults.count == before + 1);
                check_rule(&faults.rules[before]);
            } else {
                check(faults.count == before && strlen(error) < sizeof(error));
            }
            continue;
        }

        // An exactly sized copy: AddressSanitizer reports any read past the line.
        std::unique_ptr<char[]> request(new char[line.size()]);
        std::memcpy(request.get(), line.data(), line.size());
        std::string_view request_line(request.get(), line.size());
        // Counted and picked as the server does; the handler is given the rule.
        int command = sim_request_command(request_line);
        check(command >= -1 && command < static_cast<int>(COMMAND_COUNT));
        const FaultRule* rule =
            faults.count != 0 ? fault_pick(&faults, fault_count(&faults, command)) : nullptr;
        SimAction action;
        sim_handle_request(&state, request_line, now, rule, &action);
        check(action.fault == rule);
        check(action.command == -1 || action.command == command);

        check(action.kind == SIM_ACTION_REPLY || action.kind == SIM_ACTION_SAVE);
        check(action.message_length < sizeof(action.message));
        check(action.message[action.message_length] == '\0');
        if (action.kind == SIM_ACTION_SAVE) {
            check(action.ok && action.message_length == 0);
            check_save(&action.save, now.monotonic_ms);
        } else {
            check(action.ok == (action.message_length == 0));
            check_reply(action.id, action.ok, action.message_length != 0 ? action.message : nullptr,
                        action.message_length);
        }
        check(!action.ends_session || state.stopping);
        check_fault(&action, &now, line);

        // The table's clock moves by less than two graces a step, so graces end, or not,
        // between steps.
        table_ms += static_cast<std::int64_t>(line.size()) % (2 * TABLE_GRACE_MS);
        step_table(&table, line, table_ms);
        check_table(&table, table_ms);
        now.monotonic_ms += STEP_MS;
        now.wall_seconds += 1;
    }
    return 0;
}
