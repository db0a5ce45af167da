#pragma once

// The ids under which the player's controllers are registered in the brain's controller table
// and found again (Core::BaseBrain::FindController). Id 3 is not used.

#include <cstdint>

namespace VexoPlayer {

enum class ControllerId : uint32_t {
    Api = 1,
    Rest = 2,
    Schedule = 4,
    PlayLog = 5,
    Player = 6,
    Retransmission = 7,
    Statistics = 8,
    FileKeeper = 9,
    WebSocket = 10,
    GapFiller = 11,
    MpxRds = 12,
    FrontPanel = 13,
    Network = 14,
};

constexpr unsigned int ToUnsigned(ControllerId id) {
    return static_cast<unsigned int>(id);
}

}  // namespace VexoPlayer
