#pragma once

// What the web clients are shown of the MPX clipper: the clipper's trigger count of each tick,
// a rise held for 20 ticks (2 s) so that a short burst stays readable, and only changes sent.
//
//     ClipperCountHold hold;
//     if (const auto shown = hold.Next(encoder->GetNumClipperTriggers()))
//         send "mpxc" with *shown
//
// The first tick always sends. One thread.

#include <cstdint>
#include <optional>

namespace VexoPlayer {

class ClipperCountHold {
public:
    static constexpr uint32_t kHoldTicks = 20;

    // The held count when it differs from the one sent last (it is then the one sent last);
    // nothing otherwise. A count above 32 bits is taken as the largest 32-bit count.
    std::optional<uint32_t> Next(uint64_t count);

private:
    uint32_t _held = 0;
    uint32_t _holdTicks = 0;
    std::optional<uint32_t> _lastSent;  // none before the first tick
};

}  // namespace VexoPlayer
