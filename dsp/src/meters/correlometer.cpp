/*
 * Keeps running means of the cross product and the squares of one channel pair, and divides them
 * into a normalised value. Both Process overloads share one template, which works on local copies
 * and stores the means and value once per call. SetIntegrationTime also drops the gate, so the
 * gate has to be set after the time.
 */
#include "meters/correlometer.h"

#include <algorithm>
#include <cmath>

#include "levels/level_helpers.h"

namespace dsp {

AudioCorrelometer::AudioCorrelometer(unsigned sampleRate, unsigned channels)
    : _rate(sampleRate), _channels(channels), _selected(channels >= 2) {
    SetIntegrationTime(300);
}

bool AudioCorrelometer::Select(unsigned a, unsigned b) {
    if (a >= _channels || b >= _channels) {
        return false;
    }
    _a = a;
    _b = b;
    _selected = true;
    return true;
}

void AudioCorrelometer::SetIntegrationTime(unsigned ms) {
    _timeMs = std::clamp(ms, kMinIntegrationMs, kMaxIntegrationMs);
    const double frames = _timeMs * 0.001 * _rate;
    // For 300 ms at 48000 Hz this is 14400 frames and a step of about 0.0000694. At one frame or
    // less the step is 1 and the means simply equal the last frame.
    _factor = frames > 1.0 ? 1.0 - std::exp(-1.0 / frames) : 1.0;
    _gateDb = min_Db_value;
    _gate = 0;
    Clear();
}

void AudioCorrelometer::SetGateThreshold(double db) {
    _gateDb = db;
    // No magnitude is below a linear gate of 0, so every frame then counts.
    _gate = db <= min_Db_value ? 0.0 : DbToValue(db);
}

void AudioCorrelometer::Clear() {
    _ab = _aa = _bb = 0;
    _value = 0;
}

void AudioCorrelometer::Process(const float* frames, unsigned count) {
    Run(frames, count);
}

void AudioCorrelometer::Process(const double* frames, unsigned count) {
    Run(frames, count);
}

template <class T>
void AudioCorrelometer::Run(const T* frames, unsigned count) {
    if (!_selected || frames == nullptr || count == 0) {
        return;
    }
    const double k = _factor, gate = _gate;
    double ab = _ab, aa = _aa, bb = _bb;
    const T* pa = frames + _a;
    const T* pb = frames + _b;
    const std::size_t stride = _channels;
    for (unsigned i = 0; i < count; ++i, pa += stride, pb += stride) {
        const double a = static_cast<double>(*pa), b = static_cast<double>(*pb);
        if (std::fabs(a) < gate && std::fabs(b) < gate) {
            continue;
        }
        // The means start at 0 and share one step, which cancels in the ratio: a first frame of
        // 0.5 and -0.5 already gives -1.
        ab += k * (a * b - ab);
        aa += k * (a * a - aa);
        bb += k * (b * b - bb);
    }
    if (!(aa >= kTiny) || !(bb >= kTiny) || !std::isfinite(ab + aa + bb)) {
        // A channel without signal over the whole time: no correlation to speak of. A NaN or
        // infinite sample would stay in the means for good: they start again.
        _ab = _aa = _bb = 0;
        _value = 0;
        return;
    }
    _ab = ab;
    _aa = aa;
    _bb = bb;
    const double r = ab / std::sqrt(aa * bb);
    _value = r != r ? 0.0 : std::clamp(r, -1.0, 1.0);
}

}  // namespace dsp
