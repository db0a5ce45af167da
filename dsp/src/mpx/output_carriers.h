#pragma once

// Pilot, stereo subcarrier and RDS computed straight at the output rate, where the programme's sum
// and difference signals arrive resampled: modulation, clip, pilot and RDS are then one pass over
// the output, the multiplex passes no resampler, and its clip is the last thing to touch it.
//
// Pilot sin t at t = 2 pi 19 kHz k / rate, the 38 kHz subcarrier sin 2t, the 57 kHz carrier at
// its phase against 3t, and the RDS bit clock at 1187.5 bit/s with a bit starting at t = 0.
//
// Pilot, subcarrier, 57 kHz carrier and bit clock repeat after Period(rate) samples (3072 at
// 192 kHz, 19 bits): the carriers and the shaping of the four symbols sounding at each sample,
// for each of their eight sign patterns, are tables of one period, built at construction.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mpx/mpx_encoder.h"
#include "mpx/rds_modulator.h"

namespace mpx {

template <class T>
class OutputCarriers {
public:
    // Samples after which pilot, 57 kHz carrier and bit clock repeat at `rate`.
    static uint64_t Period(uint32_t rate);

    // Builds the tables (the only allocation); without a source only the pilot sounds.
    OutputCarriers(uint32_t rate, std::shared_ptr<IMpxEncoderRdsSource> source, uint32_t phaseDegrees);

    // The phase of the 57 kHz carrier against three times the pilot's, in degrees; no allocation.
    void SetPhase(uint32_t phaseDegrees);
    // The levels of pilot and RDS, in units of 100 % modulation (0 and 0 until the first call);
    // no allocation.
    void SetGains(T gainPilot, T gainRds);
    // The most samples one Fill gives, and how far past them it may write.
    static constexpr size_t kBlock = 1024;
    static constexpr size_t kPad = 16;
    // The next n samples (n <= kBlock) of gainPilot sin t + gainRds rds into out, which holds
    // n + kPad - 1; returns the first one's place in the period, from which Subcarrier() holds n
    // samples on. Made one stretch of a bit at a time, each in whole groups of kPad samples, past
    // its end into the next stretch's place (which that one writes again): a loop without a
    // remainder, and the tables hold kPad samples more than they are read for.
    uint32_t Fill(T* out, size_t n);
    // The 38 kHz subcarrier sin 2t over one period and kBlock samples more.
    const std::vector<T>& Subcarrier() const { return _subcarrier; }

private:
    // What sounds during a bit in one state of the symbols' signs: `waves` (0, 1 or 2) rows of
    // _onCarrier, at these offsets, with their gains; none: the pilot alone.
    struct Sounding {
        unsigned waves = 0;
        size_t first = 0, second = 0;
        T firstGain = 0, secondGain = 0;
    };

    uint32_t _period;
    // Each bit's first sample within the period, and the period last.
    std::vector<uint32_t> _bitStart;
    std::vector<T> _pilot;
    std::vector<T> _scaledPilot;  // times the pilot's gain
    std::vector<T> _subcarrier;
    // The 57 kHz carrier at phase 0 and 90 degrees.
    std::vector<T> _sine57;
    std::vector<T> _cosine57;
    // Per sample, the baseband of the four symbols sounding as wave w of RdsSymbols at
    // _wave[w * period + k], scaled so that no sequence of symbols passes 1; in _onCarrier the
    // same times the 57 kHz carrier at the phase set. A bit then takes one product and one sum
    // per sample, and a load fewer.
    std::vector<T> _wave;
    std::vector<T> _onCarrier;
    // Per state of RdsSymbols, what sounds; rebuilt with the gains.
    std::vector<Sounding> _soundings;
    std::optional<RdsSymbols> _symbols;
    unsigned _state = 0;  // of the current bit; 0: no symbol sounds
    uint32_t _phase = 0;
    uint32_t _pos = 0;  // sample within the period
    uint32_t _bit = 0;  // bit within the period
};

template <class T>
uint32_t OutputCarriers<T>::Fill(T* out, size_t n) {
    const uint32_t first = _pos;
    size_t done = 0;
    while (done < n) {
        // A bit's first sample is reached once: the next one is past it.
        if (_symbols && _pos == _bitStart[_bit]) {
            _symbols->NextBit();
            _state = _symbols->State();
        }
        const uint32_t end = _bitStart[_bit + 1];
        const size_t seg = std::min<size_t>(n - done, end - _pos);
        const size_t padded = (seg + kPad - 1) & ~(kPad - 1);
        const Sounding& sounding = _soundings[_state];
        T* __restrict o = out + done;
        const T* __restrict pilot = _scaledPilot.data() + _pos;
        const T* __restrict w0 = _onCarrier.data() + sounding.first + _pos;
        const T* __restrict w1 = _onCarrier.data() + sounding.second + _pos;
        const T g0 = sounding.firstGain, g1 = sounding.secondGain;
        if (sounding.waves == 0) {
            for (size_t i = 0; i < padded; ++i)
                o[i] = pilot[i];
        } else if (sounding.waves == 1) {
            for (size_t i = 0; i < padded; ++i)
                o[i] = pilot[i] + g0 * w0[i];
        } else {
            for (size_t i = 0; i < padded; ++i)
                o[i] = pilot[i] + (g0 * w0[i] + g1 * w1[i]);
        }
        _pos += uint32_t(seg);
        done += seg;
        if (_pos == end && ++_bit + 1 == _bitStart.size()) {
            _bit = 0;
            _pos = 0;
        }
    }
    return first;
}

extern template class OutputCarriers<float>;
extern template class OutputCarriers<double>;

}  // namespace mpx
