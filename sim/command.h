// quorvel-sim's commands by name: the seven requests the stand-in knows.
#pragma once

#include <cstddef>
#include <string_view>

/// Each command, in the order of its index.
enum Command : int {
    COMMAND_TOGGLE_PAUSE = 0,
    COMMAND_SET_PAUSED = 1,
    COMMAND_TOGGLE_REPLAY_RECORDING = 2,
    COMMAND_START_REPLAY_RECORDING = 3,
    COMMAND_STOP_REPLAY_RECORDING = 4,
    COMMAND_SAVE_REPLAY = 5,
    COMMAND_STOP = 6,
};

/// How many commands there are.
inline constexpr std::size_t COMMAND_COUNT = 7;

/// Returns the index of the command `name`, from 0 to COMMAND_COUNT - 1, or -1 for none.
int command_index(std::string_view name);
