// Fuzz target: quorvel-sim's request handling on arbitrary bytes, then its reply, file-name,
// contents and log-text formatters on whatever the handler decided.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "ipc.h"
#include "json.h"
#include "log.h"
#include "sim.h"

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

// A reply line is one line that the client reads back: its id, its result and its data.
void check_reply(std::int64_t id, bool ok, const char* data, std::size_t data_length) {
    char line[REPLY_BUFFER_SIZE];
    std::size_t length = sim_format_reply(line, sizeof(line), id, ok, data, data_length);
    check(length > 0 && length < sizeof(line));
    check(line[length - 1] == '\n');
    std::string_view reply(line, length - 1);
    check(reply.find('\n') == std::string_view::npos);
    check(reply.find('\0') == std::string_view::npos);

    IpcReply verdict = ipc_judge_reply(reply);
    if (id != REQUEST_ID) {
        check(verdict.status == IPC_REPLY_OTHER_REQUEST);
        return;
    }
    check(verdict.status == (ok ? IPC_REPLY_OK : IPC_REPLY_FAILED));
    check(verdict.has_data == (data != nullptr));
    if (data != nullptr) {
        std::unique_ptr<char[]> decoded(new char[verdict.data.size() + 1]);
        std::size_t decoded_length = json_unescape_string(verdict.data, decoded.get());
        // Data this short is never cut to fit the client's limit.
        check(std::string_view(decoded.get(), decoded_length) ==
              std::string_view(data, data_length));
    }

    char printable[LOG_BUFFER_SIZE];
    sim_printable_text(reply, printable, sizeof(printable));
    for (const char* p = printable; *p != '\0'; ++p) {
        check(*p >= 0x20 && *p < 0x7f);
    }
}

// A save's file name is a plain name in the output directory; its contents fit their buffer.
void check_save(const SimSave* save, std::int64_t now_ms) {
    check(save->due_ms >= now_ms);
    for (int attempt : {1, 2, 99}) {
        char name[SIM_FILE_NAME_SIZE];
        check(sim_format_file_name(save, attempt, name, sizeof(name)));
        for (const char* p = name; *p != '\0'; ++p) {
            check((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' || *p == '-' ||
                  *p == '.');
        }
    }
    char contents[SIM_CONTENTS_SIZE];
    std::size_t length = sim_format_contents(save, contents, sizeof(contents));
    check(length > 0 && length < sizeof(contents) && contents[length - 1] == '\n');
    const char path[] = "/out/replay_2023-11-14_22-13-20_30s.txt";
    check_reply(REQUEST_ID, true, path, sizeof(path) - 1);
}

}  // namespace

// The first byte sets up the recorder (mode, restart default, save time); every line after it
// is one request, handled in order against the same state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint8_t setup = data[0];
    SimOptions options{"s", ".", static_cast<SimMode>(setup % 3), (setup >> 3) * STEP_MS / 4,
                       (setup & 4) != 0};
    SimClock now{1000, 1700000000};
    SimState state = sim_state_init(&options, now);

    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (int count = 0; count < MAX_REQUESTS && !rest.empty(); ++count) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

        // An exactly sized copy: AddressSanitizer reports any read past the line.
        std::unique_ptr<char[]> request(new char[line.size()]);
        std::memcpy(request.get(), line.data(), line.size());
        SimAction action;
        sim_handle_request(&state, {request.get(), line.size()}, now, &action);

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
        now.monotonic_ms += STEP_MS;
        now.wall_seconds += 1;
    }
    return 0;
}
