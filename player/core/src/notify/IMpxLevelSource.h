#pragma once

// The MPX output's mean level, which the WebSocket controller (id 10) keeps from its ticks; the
// API controller finds it with FindController<IMpxLevelSource>(ControllerId::WebSocket).

namespace VexoPlayer {

class IMpxLevelSource {
public:
    virtual ~IMpxLevelSource() = default;
    // Any thread: the mean of the MPX output readings since the previous call, and the window
    // emptied.
    virtual float GetMpxAverageLevel() = 0;
};

}  // namespace VexoPlayer
