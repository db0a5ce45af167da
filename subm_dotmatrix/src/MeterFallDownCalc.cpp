#include "MeterFallDownCalc.h"

#include <algorithm>
#include <cmath>

#include "time/hrt.h"

namespace DotMatrix {

MeterFallDownCalc::MeterFallDownCalc() : _clock(hrt::GetClock) {}

float MeterFallDownCalc::SetValue(float value) {
    _targetValue = value;
    _Step();
    return _shownValue;
}

void MeterFallDownCalc::Reset() {
    _lastClock = 0;
    _shownValue = -38.0f;
    _targetValue = -38.0f;
}

void MeterFallDownCalc::_Step() {
    const uint64_t now = _clock();
    const uint64_t freq = hrt::GetClockFreq();
    // Compared in tenths truncated toward zero, so a fall that stays within the shown tenth is
    // no fall; bounded, so that no level (infinite or not a number) overflows the conversion.
    const auto tenths = [](float v) {
        const float t = v * 10.0f;
        return std::isnan(t) ? int64_t{0} : static_cast<int64_t>(std::trunc(std::clamp(t, -1e15f, 1e15f)));
    };
    // A shown value that is not a number counts as at rest, so one bad reading cannot stick.
    if (!(_shownValue >= -37.0f) || !(_recoveryTime > 0.0f))
        _shownValue = _targetValue;
    else if (tenths(_targetValue) < tenths(_shownValue)) {
        const float elapsed = static_cast<float>(now - _lastClock) / static_cast<float>(freq);
        _shownValue = std::max(_shownValue - elapsed * _fallRange / _recoveryTime, _targetValue);
    } else
        _shownValue = _targetValue;
    _lastClock = now;
}

}  // namespace DotMatrix
