/*
 * Follows the highest count seen, restarting the hold on a strictly higher one, and returns a
 * value only when it differs from the last returned.
 */
#include "notify/ClipperCountHold.h"

namespace VexoPlayer {

std::optional<uint32_t> ClipperCountHold::Next(uint64_t count) {
    const uint32_t now = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    if (now > _held) {
        _held = now;
        _holdTicks = kHoldTicks;
    } else if (_holdTicks != 0 && --_holdTicks == 0) {
        _held = now;
    }
    if (_lastSent == _held)
        return std::nullopt;
    _lastSent = _held;
    return _held;
}

}  // namespace VexoPlayer
