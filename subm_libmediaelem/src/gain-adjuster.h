#pragma once

// The gain adjuster multiplies the audio passing through it by a gain that is set at once or
// follows ramps. Gains are linear factors; times are seconds of audio pulled through the node,
// so a ramp advances only as buffers pass. Only float PCM is changed: integer PCM passes
// unchanged while the ramps advance by its length, compressed audio and video neither change
// nor advance them.
//
// Threads: SetGain, FadeIn, FadeOut, GetCurrentGain, Reset and ConnectMediaSource may come from
// control threads while one thread pulls.

#include <memory>

#include "media-graph-interfaces.h"

namespace media {

class IGainAdjuster : public IMediaProcessor {
public:
    operator IGainAdjuster*() override { return this; }

    // Drops the pending ramps. Time 0 sets the gain at once; any other time (NaN included) ramps
    // linearly from the gain in force to `gain` over that many seconds.
    virtual void SetGain(double gain, double time) = 0;
    // Holds the present gain for `delay`, jumps up to `startGain` when that is higher, then ramps
    // to `endGain` over `duration` when that does not lower the gain. Never lowers the gain.
    virtual void FadeIn(double startGain, double endGain, double delay, double duration) = 0;
    // Holds the present gain for `delay`, ramps down to the smaller of the present gain and
    // `leastGain` over `duration`, then jumps to `finalGain`.
    virtual void FadeOut(double leastGain, double finalGain, double delay, double duration) = 0;
    // The gain in force at the end of the last processed audio (or the gain last set at once).
    virtual double GetCurrentGain() const = 0;
};

std::shared_ptr<IGainAdjuster> CreateGainAdjuster();

}  // namespace media
