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
    // The next n samples of gainPilot sin t + gainRds rds, in units of 100 % modulation, handed
    // to use(at, count, pos, carrier) one stretch of a bit at a time: carrier(i) is sample at + i,
    // and pos the stretch's first sample within the period (its index in Subcarrier()).
    template <class Use>
    void Generate(size_t n, T gainPilot, T gainRds, Use&& use);
    // The 38 kHz subcarrier sin 2t over one period.
    const std::vector<T>& Subcarrier() const { return _subcarrier; }

private:
    uint32_t _period;
    // Each bit's first sample within the period, and the period last.
    std::vector<uint32_t> _bitStart;
    std::vector<T> _pilot;
    std::vector<T> _subcarrier;
    // The 57 kHz carrier at phase 0 and 90 degrees, and at the phase set.
    std::vector<T> _sine57;
    std::vector<T> _cosine57;
    std::vector<T> _carrier;
    // Per sample, the baseband of the four symbols sounding as wave w of RdsSymbols at
    // _wave[w * period + k], scaled so that no sequence of symbols passes 1.
    std::vector<T> _wave;
    std::optional<RdsSymbols> _symbols;
    RdsWaves _waves;  // of the current bit
    uint32_t _phase = 0;
    uint32_t _pos = 0;  // sample within the period
    uint32_t _bit = 0;  // bit within the period
};

template <class T>
template <class Use>
void OutputCarriers<T>::Generate(size_t n, T gainPilot, T gainRds, Use&& use) {
    size_t done = 0;
    while (done < n) {
        // A bit's first sample is reached once: the next one is past it.
        if (_symbols && _pos == _bitStart[_bit]) {
            _symbols->NextBit();
            _waves = _symbols->Waves();
        }
        const uint32_t end = _bitStart[_bit + 1];
        const size_t seg = std::min<size_t>(n - done, end - _pos);
        const uint32_t pos = _pos;
        const T* __restrict pilot = _pilot.data() + pos;
        if (_waves.firstSign != 0) {
            const T* __restrict carrier = _carrier.data() + _pos;
            const T g0 = gainRds * T(_waves.firstSign);
            const T* __restrict w0 = _wave.data() + size_t(_waves.first) * _period + _pos;
            if (_waves.two) {
                const T g1 = gainRds * T(_waves.secondSign);
                const T* __restrict w1 = _wave.data() + size_t(_waves.second) * _period + _pos;
                use(done, seg, pos, [=](size_t i) { return gainPilot * pilot[i] + carrier[i] * (g0 * w0[i] + g1 * w1[i]); });
            } else {
                use(done, seg, pos, [=](size_t i) { return gainPilot * pilot[i] + carrier[i] * (g0 * w0[i]); });
            }
        } else {
            use(done, seg, pos, [=](size_t i) { return gainPilot * pilot[i]; });
        }
        _pos += uint32_t(seg);
        done += seg;
        if (_pos == end && ++_bit + 1 == _bitStart.size()) {
            _bit = 0;
            _pos = 0;
        }
    }
}

extern template class OutputCarriers<float>;
extern template class OutputCarriers<double>;

}  // namespace mpx
