/*
 * Produces a sine tone as integer or float PCM from a table holding a quarter wave. SetFrequency
 * builds the table and sets the phase step; GetSinusData then takes one value per frame from
 * implGetNextSinValue, limits it and stores it in the channels the mask selects. Both read the
 * same running phase, so a direct call of implGetNextSinValue moves the next block on by one
 * value. Until SetFrequency is called the output is silence.
 */
#include "generators/audio_sin_gen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

void AUDIO_SIN_GEN::SetFrequency(uint32_t sampleRate, uint32_t frequency) {
    // Four equal quarters need a multiple of 4: 11025 becomes 11024. A rate below 4 becomes 0,
    // which implGetNextSinValue answers with 0.0 before it would divide by the quarter length.
    const uint32_t rate = sampleRate & ~3u;
    if (rate != _tableRate) {
        _tableRate = rate;
        _phase = 0;
        const uint32_t quarter = rate / 4;
        // One point more than the quarter's length, so that the mirrored read at quarter - i finds
        // the peak when i is 0.
        _quarter.assign(quarter + 1, 0.0);
        for (uint32_t i = 0; i <= quarter && quarter > 0; ++i)
            _quarter[i] = std::sin(static_cast<double>(i) * (std::numbers::pi / 2) / quarter);
    }
    _frequency = frequency;
    _step = _tableRate == 0 ? 0 : frequency % _tableRate;
}

void AUDIO_SIN_GEN::SetGainDB(double db) {
    _gain = std::pow(10.0, db / 20.0);
}

double AUDIO_SIN_GEN::implGetNextSinValue() {
    if (_tableRate == 0 || _frequency == 0)
        return 0.0;
    const uint32_t quarter = _tableRate / 4;
    // At rate 48000 a quarter is 12000 steps; phase 13000 gives q = 1 and i = 1000, read backwards
    // as _quarter[11000].
    const uint32_t q = _phase / quarter;
    const uint32_t i = _phase % quarter;
    double v = 0.0;
    switch (q) {
    case 0: v = _quarter[i]; break;
    case 1: v = _quarter[quarter - i]; break;
    case 2: v = -_quarter[i]; break;
    default: v = -_quarter[quarter - i]; break;
    }
    _phase += _step;
    // Phase and step are both below the rate, so one subtraction is enough.
    if (_phase >= _tableRate)
        _phase -= _tableRate;
    return _gain * v;
}

namespace {

template <class Out>
void SinGenWrite(AUDIO_SIN_GEN& gen, uint8_t* dst, uint32_t frames, uint32_t channels,
                 uint64_t mask, Out&& out, uint32_t bytes) {
    for (uint32_t f = 0; f < frames; ++f) {
        const double v = std::clamp(gen.implGetNextSinValue(), -1.0, 1.0);
        for (uint32_t c = 0; c < channels; ++c, dst += bytes) {
            // The test for 64 comes first because shifting a 64-bit mask that far is undefined.
            const bool on = c >= 64 || ((mask >> c) & 1u) != 0;
            out(dst, on ? v : 0.0);
        }
    }
}

}  // namespace

bool AUDIO_SIN_GEN::GetSinusData(void* dst, uint32_t frames, uint32_t channels, uint32_t bits,
                                 bool isFloat, uint64_t channelMask) {
    auto* p = static_cast<uint8_t*>(dst);
    if (isFloat) {
        if (bits == 32) {
            SinGenWrite(*this, p, frames, channels, channelMask,
                        [](uint8_t* d, double v) { const float s = static_cast<float>(v); std::memcpy(d, &s, 4); }, 4);
            return true;
        }
        if (bits == 64) {
            SinGenWrite(*this, p, frames, channels, channelMask,
                        [](uint8_t* d, double v) { std::memcpy(d, &v, 8); }, 8);
            return true;
        }
        return false;
    }
    switch (bits) {
    case 8:
        // Silence is 128, with peaks at 1 and 255.
        SinGenWrite(*this, p, frames, channels, channelMask,
                    [](uint8_t* d, double v) { *d = static_cast<uint8_t>(128 + std::lround(v * 127.0)); }, 1);
        return true;
    case 16:
        SinGenWrite(*this, p, frames, channels, channelMask, [](uint8_t* d, double v) {
            const int16_t s = static_cast<int16_t>(std::lround(v * 32767.0));
            std::memcpy(d, &s, 2);
        }, 2);
        return true;
    case 24:
        SinGenWrite(*this, p, frames, channels, channelMask, [](uint8_t* d, double v) {
            const int32_t s = static_cast<int32_t>(std::lround(v * 8388607.0));
            // Low byte first, whatever the machine's byte order.
            d[0] = static_cast<uint8_t>(s);
            d[1] = static_cast<uint8_t>(s >> 8);
            d[2] = static_cast<uint8_t>(s >> 16);
        }, 3);
        return true;
    case 32:
        SinGenWrite(*this, p, frames, channels, channelMask, [](uint8_t* d, double v) {
            const int32_t s = static_cast<int32_t>(std::llround(v * 2147483647.0));
            std::memcpy(d, &s, 4);
        }, 4);
        return true;
    default:
        return false;
    }
}
