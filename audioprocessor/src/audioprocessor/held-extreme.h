#pragma once

// The held extreme of a per-frame value that a display reads: the highest (or lowest) value the
// processing side has seen since a reader last released it. The processing side updates it once
// per frame; a read releases it to its floor once the extreme is older than the hold time, so a
// display polling slower than the hold still sees every peak once.

#include <atomic>
#include <cstdint>

namespace audioprocessor {

template <class T, bool kHighest>
class HeldExtreme {
public:
    explicit HeldExtreme(T floor) : _floor(floor), _value(floor) {}

    // Processing side, once per frame: a value beyond the held one is held from this frame on;
    // otherwise the hold ages by the frame.
    void Update(T v) {
        const T held = _value.load(std::memory_order_relaxed);
        if (kHighest ? v > held : v < held) {
            _value.store(v, std::memory_order_relaxed);
            _age.store(1, std::memory_order_relaxed);
        } else {
            Age();
        }
    }
    // Processing side: a frame without a value to compare.
    void Age() { _age.store(_age.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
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

template <class T>
using HeldMaximum = HeldExtreme<T, true>;
template <class T>
using HeldMinimum = HeldExtreme<T, false>;

}  // namespace audioprocessor
