// quorvel-sim's commands by name: the seven requests the stand-in knows.
#include "command.h"

namespace {

// In the order of the Command values.
constexpr std::string_view NAMES[] = {
    "toggle-pause",
    "set-paused",
    "toggle-replay-recording",
    "start-replay-recording",
    "stop-replay-recording",
    "save-replay",
    "stop",
};
static_assert(std::size(NAMES) == COMMAND_COUNT);

}  // namespace

int command_index(std::string_view name) {
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
        if (name == NAMES[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
