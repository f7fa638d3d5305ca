// quorvel-sim's command line: the options, their checks, and the usage text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fault.h"
#include "sim.h"

/// Room for an option error.
inline constexpr std::size_t OPTIONS_ERROR_SIZE = 640;

/// The command line, as parsed; the strings point into argv.
struct Options {
    const char* socket_path;      // -ipc, required
    const char* output_dir;       // -output-dir, "." unless given
    SimMode mode;                 // -mode, recording unless given
    std::int64_t save_ms;         // -save-seconds in milliseconds, 1000 unless given
    bool restart_replay_on_save;  // -restart-replay-on-save, no unless given
    const char* journal_path;     // -journal, null unless given
    FaultTable faults;            // each -fault rule and each rule of each -scenario, in order
};

/// Outcome of reading the command line.
enum OptionsStatus : std::uint32_t {
    OPTIONS_RUN,    // start serving
    OPTIONS_HELP,   // -h or --help: print the usage text and exit 0
    OPTIONS_ERROR,  // the message says what is wrong
};

/// Parses the words after the program name into `*options`. On OPTIONS_ERROR `error` holds a
/// one-line message; it is left untouched otherwise.
OptionsStatus options_parse(int argc, char** argv, Options* options, char* error,
                            std::size_t error_size);

/// Writes the usage text to `fd`. Returns false, with errno set, if it could not be written
/// whole.
bool options_write_usage(int fd);
