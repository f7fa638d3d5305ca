// Fuzz target: judges arbitrary bytes as a reply line and decodes the data it finds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "ipc.h"
#include "json.h"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly sized copies: AddressSanitizer reports any access past their ends.
    std::unique_ptr<char[]> input(new char[size]);
    std::memcpy(input.get(), data, size);
    std::string_view reply(input.get(), size);

    IpcReply verdict = ipc_judge_reply(reply);
    check(verdict.status <= IPC_REPLY_FAILED);
    // The usual success replies are recognised by their bytes; a blank after the opening brace
    // makes the reader judge the same line token by token, which must agree.
    if (size > 0 && reply[0] == '{') {
        std::unique_ptr<char[]> spaced(new char[size + 1]);
        spaced[0] = '{';
        spaced[1] = ' ';
        std::memcpy(spaced.get() + 2, data + 1, size - 1);
        IpcReply read = ipc_judge_reply(std::string_view(spaced.get(), size + 1));
        check(read.status == verdict.status && read.has_data == verdict.has_data &&
              read.data == verdict.data);
    }
    check((verdict.status == IPC_REPLY_PARSE_ERROR) == (verdict.parse_error != nullptr));
    if (!verdict.has_data) {
        check(verdict.data.empty());
        return 0;
    }
    check(verdict.status == IPC_REPLY_OK || verdict.status == IPC_REPLY_FAILED);
    check(reply.data() <= verdict.data.data() &&
          verdict.data.data() + verdict.data.size() <= reply.data() + reply.size());

    // The data gets its own exact copy too, so a read past the view is caught even where the
    // reply's closing quote would follow it.
    std::unique_ptr<char[]> raw(new char[verdict.data.size()]);
    std::memcpy(raw.get(), verdict.data.data(), verdict.data.size());
    std::unique_ptr<char[]> decoded(new char[verdict.data.size()]);
    std::size_t length =
        json_unescape_string(std::string_view(raw.get(), verdict.data.size()), decoded.get());
    check(length <= verdict.data.size());
    return 0;
}
