// Command-line front end: the shape of the command line, the usage text, status and requests.
#pragma once

#include <cstddef>

/// Room for one request line; the longest is 83 bytes with its newline.
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 256;

/// Writes the usage text to standard output and flushes it.
void print_usage();

/// Runs one command line (`argv[0]` is the program name). Returns the exit status, 0 or 1.
int cli_main(int argc, char** argv);
