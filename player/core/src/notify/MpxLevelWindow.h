#pragma once

// The short average of the MPX output level that the player API reports: the last 10 readings
// the web data sender took (one a tick while clients are connected). Reading the average
// empties the window, so each report covers the readings since the previous one (at most 10).
// Not locked: its owner guards it.

#include <array>
#include <cstddef>

namespace VexoPlayer {

class MpxLevelWindow {
public:
    static constexpr size_t kLength = 10;

    // The reading becomes the newest; with 10 held the oldest leaves first.
    void Add(float reading);
    // The mean of the held readings (0 with none), and the window emptied.
    float TakeAverage();
    size_t Count() const { return _count; }

private:
    std::array<float, kLength> _readings{};
    size_t _oldest = 0;
    size_t _count = 0;
};

}  // namespace VexoPlayer
