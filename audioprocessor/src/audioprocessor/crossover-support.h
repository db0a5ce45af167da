#pragma once

// Pieces the Linkwitz-Riley crossover elements share: the held band loudness that the level
// displays read, and the wait of a control thread before it replaces a coefficient request.

#include <atomic>
#include <cstdint>

#include "os/MyThread.h"
#include "smoothing/par_group_xp.h"

namespace audioprocessor {

// The highest value a processing side has seen since a reader last released it. The processing
// side raises it after every frame; a read releases it to the floor once the maximum is older than
// the hold time, so a display polling slower than the hold still sees every peak once.
template <class T>
class HeldMaximum {
public:
    explicit HeldMaximum(T floor) : _floor(floor), _value(floor) {}

    // Processing side, once per frame.
    void Update(T v) {
        if (v > _value.load(std::memory_order_relaxed)) {
            _value.store(v, std::memory_order_relaxed);
            _age.store(1, std::memory_order_relaxed);
        } else {
            _age.store(_age.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }
    // Reading side: the held value; released afterwards when older than holdFrames.
    T Read(uint32_t holdFrames) {
        const T v = _value.load(std::memory_order_relaxed);
        if (_age.load(std::memory_order_relaxed) > holdFrames)
            _value.store(_floor, std::memory_order_relaxed);
        return v;
    }

private:
    const T _floor;
    std::atomic<T> _value;
    std::atomic<uint32_t> _age{0};
};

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
