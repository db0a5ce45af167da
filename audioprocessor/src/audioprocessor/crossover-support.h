#pragma once

// Pieces the Linkwitz-Riley crossover elements share: the held band loudness that the level
// displays read, and the wait of a control thread before it replaces a coefficient request.

#include <atomic>
#include <cstdint>

#include "audioprocessor/held-extreme.h"
#include "os/MyThread.h"
#include "smoothing/par_group_xp.h"

namespace audioprocessor {

// The held short-term loudness of a band: -70 LUFS when released.
template <class T>
class HeldLoudness : public HeldMaximum<T> {
public:
    HeldLoudness() : HeldMaximum<T>(T(-70)) {}
};

// Control side, before a coefficient request: while a cycle runs and has not yet taken the last
// request, wait for it in 1 ms steps, so that a change made in a hurry still passes through its
// predecessor's glide. The group never loses the last request, so the wait only paces.
inline void WaitForCoefficientHandOver(const dsp::ParGroupXP<double>& group, const std::atomic<bool>& cycleRunning) {
    // Bounded: a cycle that stalls does not hold the control thread for more than a second.
    for (int i = 0; i < 1000 && cycleRunning.load(std::memory_order_acquire) && group.ChangePending(); ++i)
        os::MyThread::Sleep(1);
}

}  // namespace audioprocessor
