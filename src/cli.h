// Command-line front end: the shape of the command line, the usage text, status and requests.
#pragma once

#include <cstddef>
#include <cstdint>

/// Room for one request line; the longest is 83 bytes with its newline.
inline constexpr std::size_t CLI_REQUEST_BUFFER_SIZE = 256;

/// One request: the command's name and what its "data" member holds, if anything.
struct CliRequest {
    const char* name;
    const char* data_word = nullptr;       // a JSON literal (set-paused's true or false), or null
    bool has_seconds = false;              // save-replay: "seconds" is in the data object
    std::int64_t seconds = 0;              // its value
    const char* restart_replay = nullptr;  // save-replay: "restart-replay" true or false, or null
};

/// Writes the request line with its newline and a terminator into `out`. Returns its length
/// without the terminator, or 0 (with `out` terminated when `size` allows) if it does not fit.
std::size_t cli_format_request(const CliRequest* request, char* out, std::size_t size);

/// Runs one command line (`argv[0]` is the program name). Returns the exit status, 0 or 1.
int cli_main(int argc, char** argv);
