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
    // A stretch of up to one bit: its samples at + i for i < count are pilot[i] plus, with
    // waves > 0, firstGain first[i] and, with waves > 1, secondGain second[i] (in that order:
    // pilot[i] + (firstGain first[i] + secondGain second[i])); a row not sounding is null. pos is
    // its first sample within the period (its index in Subcarrier()).
    struct Stretch {
        size_t at, count, pos;
        unsigned waves;
        const T* pilot;
        const T* first;
        const T* second;
        T firstGain, secondGain;
    };
    // The next n samples of gainPilot sin t + gainRds rds handed to use(stretch) one stretch at
    // a time.
    template <class Use>
    void Generate(size_t n, Use&& use);
    // The 38 kHz subcarrier sin 2t over one period.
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
template <class Use>
void OutputCarriers<T>::Generate(size_t n, Use&& use) {
    size_t done = 0;
    while (done < n) {
        // A bit's first sample is reached once: the next one is past it.
        if (_symbols && _pos == _bitStart[_bit]) {
            _symbols->NextBit();
            _state = _symbols->State();
        }
        const uint32_t end = _bitStart[_bit + 1];
        const size_t seg = std::min<size_t>(n - done, end - _pos);
        const uint32_t pos = _pos;
        const Sounding& sounding = _soundings[_state];
        Stretch stretch{done, seg, pos, sounding.waves, _scaledPilot.data() + pos, nullptr, nullptr,
                        sounding.firstGain, sounding.secondGain};
        // Without a source there are no rows.
        if (sounding.waves > 0)
            stretch.first = _onCarrier.data() + sounding.first + pos;
        if (sounding.waves > 1)
            stretch.second = _onCarrier.data() + sounding.second + pos;
        use(stretch);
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
