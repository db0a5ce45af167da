#pragma once

// One scalar that glides to a new target on the processing side, one step per frame, and lands
// on it exactly after a fixed number of steps.
//
//     dsp::SmoothedValue<double> gain;
//     gain.Init(dsp::ExpPullFactor<double>(1.5, 48000), 1.0);
//     gain.SetTarget(0.5);
//     for (...) { out = in * gain.current; gain.Step(); }
//
// Single-threaded: the owner sets targets on the thread that steps it.

#include <cstdint>

#include "smoothing/exp_pull_factor.h"

namespace dsp {

template <class T>
struct SmoothedValue {
    T target = 0;
    T current = 0;
    T factor = 1;
    uint32_t remaining = 0;  // frames left in the present ramp; 0 when settled
    uint32_t steps = 1;      // ramp length of every new target

    // Settled on `value`, gliding with `pull` from now on.
    void Init(ExpPullFactor<T> pull, T value) {
        factor = pull.value;
        steps = pull.GlideSteps();
        target = value;
        current = value;
        remaining = 0;
    }
    // Restarts the ramp toward `value` from the present value (also for an unchanged target;
    // the owner compares first when it should not).
    void SetTarget(T value) {
        target = value;
        remaining = steps;
    }
    // Once per frame, after the frame was computed with `current`.
    void Step() {
        if (remaining == 0)
            return;
        if (--remaining == 0)
            current = target;
        else
            current = (target - current) * factor + current;
    }
};

}  // namespace dsp
