#pragma once

// The target of a smoothed value that a control thread sets while the audio thread glides the
// value: the control side stores the new target and then counts the change; the processing side
// takes the target when the count moved, at the start of a block, and restarts its ramp from
// where the value stands. A target equal to the present one (NaN never is) counts nothing, so
// a running ramp keeps going.

#include <atomic>
#include <cstdint>

#include "smoothing/smoothed_value.h"

namespace audioprocessor {

template <class T>
class SharedTarget {
public:
    explicit SharedTarget(T initial = T(1)) : _target(initial) {}

    // Control side. True when the target changed.
    bool Set(T value) {
        if (value == _target.load(std::memory_order_relaxed))
            return false;
        _target.store(value, std::memory_order_relaxed);
        _changes.fetch_add(1, std::memory_order_release);
        return true;
    }
    T Get() const { return _target.load(std::memory_order_relaxed); }

    // Processing side: one load when nothing changed.
    void TakeInto(dsp::SmoothedValue<T>& value) {
        const uint32_t changes = _changes.load(std::memory_order_acquire);
        if (changes == _taken)
            return;
        _taken = changes;
        value.SetTarget(_target.load(std::memory_order_relaxed));
    }

private:
    std::atomic<T> _target;
    std::atomic<uint32_t> _changes{0};
    uint32_t _taken = 0;
};

}  // namespace audioprocessor
