#pragma once

// The smoother of the panel's level meters: a rise shows at once, a fall proceeds at fallRange
// per recoveryTime seconds (20 dB per 1.7 s), never below the value it falls to. A shown value
// below -37 means the indication is at rest and takes the next value at once. The clock is a
// seam (the monotonic clock by default) so that a fall can be followed without waiting for it.

#include <cstdint>
#include <functional>

namespace DotMatrix {

class MeterFallDownCalc {
public:
    using Clock = std::function<uint64_t()>;  // nanoseconds, monotonic

    MeterFallDownCalc();
    virtual ~MeterFallDownCalc() = default;

    // One step towards `value`; the value to show.
    float SetValue(float value);
    // One step towards the last value given.
    void Update() { _Step(); }
    float GetValue() const { return _shownValue; }
    // A recovery time of 0 or less shows every fall at once.
    void SetRecoveryTime(float seconds) { _recoveryTime = seconds; }
    // At rest again; the recovery time and fall range stay.
    void Reset();
    void SetClock(Clock clock) { _clock = std::move(clock); }

private:
    void _Step();

    float _recoveryTime = 1.7f;
    float _fallRange = 20.0f;
    float _shownValue = -38.0f;
    float _targetValue = -38.0f;
    uint64_t _lastClock = 0;
    Clock _clock;
};

}  // namespace DotMatrix
