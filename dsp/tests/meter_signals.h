#pragma once

// Test signals of the meter tests, made chunk by chunk into one reused buffer (minutes of audio
// held at once would cost more in first-touch page faults than the measurement itself): the EBU
// loudness test tones (a 1 kHz sine on every channel in level steps) and level-stepped noise,
// interleaved float.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

namespace dsp_test::meter_signals {

struct Step {
    double dbfs;  // peak level
    double seconds;
};

class SteppedSignal {
public:
    // A 1 kHz sine, phase-continuous across the steps.
    static SteppedSignal Sine(std::uint32_t rate, std::uint32_t channels, std::vector<Step> steps) {
        const std::uint32_t period = rate / std::gcd(rate, 1000u);
        SteppedSignal s(rate, channels, period, std::move(steps));
        for (std::uint32_t i = 0; i < period; ++i) {
            const auto x = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
            std::fill_n(s._pattern.begin() + std::size_t{i} * channels, channels, x);
        }
        return s;
    }
    // Uniform noise in [-1, 1), independent per channel, repeating every `period` frames.
    static SteppedSignal Noise(std::uint32_t rate, std::uint32_t channels, std::uint32_t period,
                               std::vector<Step> steps, std::uint64_t seed) {
        SteppedSignal s(rate, channels, period, std::move(steps));
        for (float& x : s._pattern) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            x = static_cast<float>(static_cast<double>(seed >> 11) / static_cast<double>(1ull << 52) - 1.0);
        }
        return s;
    }

    // The next frames (at most `frames`; 0 at the end) into data().
    std::size_t Next(std::size_t frames) {
        _buffer.resize(frames * _channels);
        float* o = _buffer.data();
        std::size_t done = 0;
        while (done < frames && _step < _steps.size()) {
            const Step& st = _steps[_step];
            const auto amp = static_cast<float>(std::pow(10.0, st.dbfs / 20.0));
            const auto length = static_cast<std::uint64_t>(std::llround(st.seconds * _rate));
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, length - _inStep));
            for (std::size_t i = 0; i < n; ++i) {
                const float* p = _pattern.data() + std::size_t{_phase} * _channels;
                _phase = _phase + 1 == _period ? 0 : _phase + 1;
                for (std::uint32_t c = 0; c < _channels; ++c) {
                    *o++ = p[c] * amp;
                }
            }
            done += n;
            _inStep += n;
            if (_inStep == length) {
                ++_step;
                _inStep = 0;
            }
        }
        return done;
    }
    const float* data() const { return _buffer.data(); }

private:
    SteppedSignal(std::uint32_t rate, std::uint32_t channels, std::uint32_t period, std::vector<Step> steps)
        : _rate(rate), _channels(channels), _period(period), _steps(std::move(steps)),
          _pattern(std::size_t{period} * channels) {}

    std::uint32_t _rate, _channels, _period;
    std::vector<Step> _steps;
    std::vector<float> _pattern;
    std::vector<float> _buffer;
    std::size_t _step = 0;
    std::uint64_t _inStep = 0;
    std::uint32_t _phase = 0;
};

// Feeds the whole signal to anything with Process(const float*, frames), in chunks of `chunk`.
template <class Meter>
void FeedAll(Meter& meter, SteppedSignal& signal, std::size_t chunk) {
    while (const std::size_t n = signal.Next(chunk)) {
        meter.Process(signal.data(), static_cast<unsigned>(n));
    }
}

}  // namespace dsp_test::meter_signals
