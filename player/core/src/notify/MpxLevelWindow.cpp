#include "notify/MpxLevelWindow.h"

namespace VexoPlayer {

void MpxLevelWindow::Add(float reading) {
    if (_count == kLength) {
        _oldest = (_oldest + 1) % kLength;
        --_count;
    }
    _readings[(_oldest + _count) % kLength] = reading;
    ++_count;
}

float MpxLevelWindow::TakeAverage() {
    if (_count == 0)
        return 0.0f;
    // Summed from the held readings on each read: a running sum that readings enter and leave
    // for days would drift (and could go below 0 on a silent output).
    double sum = 0.0;
    for (size_t k = 0; k < _count; ++k)
        sum += _readings[(_oldest + k) % kLength];
    const float mean = static_cast<float>(sum / static_cast<double>(_count));
    _oldest = 0;
    _count = 0;
    return mean;
}

}  // namespace VexoPlayer
