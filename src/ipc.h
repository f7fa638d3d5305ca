// Control socket client: connects to Quorvel, sends one request line and judges the reply line.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

/// The id of every request, and the id a reply must carry.
inline constexpr int IPC_REQUEST_ID = 1;
/// Send timeout of every call, receive timeout of the quick commands, in seconds.
inline constexpr int IPC_TIMEOUT_SECONDS = 10;
/// The longest socket path that fits `sun_path` with its terminator.
inline constexpr int IPC_MAX_SOCKET_PATH_LENGTH =
    static_cast<int>(sizeof(sockaddr_un::sun_path)) - 1;
/// Room for the reply line; at most one byte less may come before its newline.
inline constexpr std::size_t IPC_REPLY_BUFFER_SIZE = 8192;

/// Connects to the socket at `socket_path`, with a receive timeout unless
/// `reply_timeout_seconds` is 0. Returns the close-on-exec descriptor, or -1: an over-long
/// path or a failed socket() is logged, a failed connect() is left to the caller to report.
int ipc_connect(const char* socket_path, std::int32_t reply_timeout_seconds);

/// Sends `request_line` (ending in its newline), waits for the reply line, prints its data on
/// success and logs every failure. Returns the exit status, 0 or 1.
int ipc_send_request(const char* socket_path, std::string_view request_line,
                     std::int32_t reply_timeout_seconds);

/// What a reply line says, in the order it is judged.
enum IpcReplyStatus : std::uint32_t {
    IPC_REPLY_OK,             // "result" is "ok"
    IPC_REPLY_NOT_OBJECT,     // the first token is not an object
    IPC_REPLY_PARSE_ERROR,    // the reader failed while walking the object
    IPC_REPLY_OTHER_REQUEST,  // "id" missing, not a whole number, or not IPC_REQUEST_ID
    IPC_REPLY_NO_RESULT,      // "result" missing or not a string
    IPC_REPLY_FAILED,         // "result" is a string other than "ok"
};

/// The verdict on a reply line; views point into the judged bytes.
struct IpcReply {
    IpcReplyStatus status;
    const char* parse_error;  // the reader's message, for IPC_REPLY_PARSE_ERROR
    bool has_data;            // the last "data" member is a string
    std::string_view data;    // its raw text, escapes as written
};

/// Judges a reply line (without its newline). Pure: reads only the given bytes.
IpcReply ipc_judge_reply(std::string_view reply);

/// Acts on a verdict: writes the decoded data of a success and a newline to standard output
/// (a failed write is logged and gives 1), or logs the failure, quoting `reply` where the message
/// needs it. Returns the exit status.
int ipc_report_reply(const IpcReply* verdict, std::string_view reply);
