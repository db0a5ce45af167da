#pragma once

// The RDS part of the multiplex: groups from the sequencer become blocks with check words
// (offsets A, B, C or C', D), differentially coded bits and shaped biphase symbols at
// 1187.5 bit/s on a 57 kHz carrier locked to three times the pilot.
//
// At the work rate (19 kHz times Multiple_19K) one bit lasts 16 * Multiple_19K samples, a whole
// number of periods of pilot, 38 kHz and 57 kHz carriers alike, so that every bit starts at the
// same carrier phase: the modulated symbol is a table per position in the bit. A symbol reaches
// over four bits (its shaping decays as 1/t^2), so four symbols sound at each sample; their sum
// for each of the eight sign patterns relative to the newest is a table of one bit, so that a
// sample takes one table value (two while a group is missing).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mpx/mpx_encoder.h"

namespace mpx {

// The ten-bit check word of a block's information word, before its offset is added.
uint16_t RdsCheckWord(uint16_t info);

// Offset words.
constexpr uint16_t kRdsOffsetA = 0x0FC;
constexpr uint16_t kRdsOffsetB = 0x198;
constexpr uint16_t kRdsOffsetC = 0x168;
constexpr uint16_t kRdsOffsetCPrime = 0x350;
constexpr uint16_t kRdsOffsetD = 0x1B4;

// The four symbols sounding during a bit, summed with their signs, as one or two of the eight
// waves: wave w is the newest symbol positive and the symbol j bits old negative where bit
// j - 1 of w is set. A symbol without a sign (no group) is the mean of the wave with it
// positive and the wave with it negative.
struct RdsWaves {
    unsigned first = 0, second = 0;
    double firstSign = 0, secondSign = 0;  // 0 and 0 while no symbol sounds
    bool two = false;                      // second and secondSign count
};

// The symbols of the groups from the sequencer: check words, differential coding, one symbol
// sign per bit (+1, -1, or 0 while there is no group), for the modulators at either rate.
class RdsSymbols {
public:
    static constexpr unsigned kSpanBits = 4;
    static constexpr unsigned kGroupBits = 104;
    static constexpr unsigned kWaves = 1u << (kSpanBits - 1);

    explicit RdsSymbols(std::shared_ptr<IMpxEncoderRdsSource> source) : _source(std::move(source)) {}
    // At each bit's first sample: the next symbol starts, the oldest one has ended.
    void NextBit();
    // False while no symbol sounds.
    bool Sounding() const { return _present != 0; }
    // The current bit's symbols as waves.
    RdsWaves Waves() const { return WavesOf(State()); }
    // The signs of the symbols sounding, below kStates: all that Waves() depends on.
    static constexpr unsigned kStates = 1u << (2 * kSpanBits);
    unsigned State() const { return _present << kSpanBits | _negative; }
    static RdsWaves WavesOf(unsigned state);
    // The sign (+1 or -1) of the symbol j bits old in wave w.
    static double WaveSign(unsigned w, unsigned j) { return j > 0 && (w >> (j - 1)) & 1u ? -1.0 : 1.0; }

private:
    void _FetchGroup();

    std::shared_ptr<IMpxEncoderRdsSource> _source;
    // Bit j for the symbol j bits old (the newest in bit 0): it has a sign; its sign is -1.
    unsigned _present = 0;
    unsigned _negative = 0;
    std::array<uint8_t, kGroupBits> _bits{};
    unsigned _bitIndex = 0;
    bool _groupActive = false;
    uint8_t _lastCoded = 0;
};

// Once a bit, inlined into the modulators' loops over the bits.
inline void RdsSymbols::NextBit() {
    constexpr unsigned kAll = (1u << kSpanBits) - 1;
    _present = (_present << 1) & kAll;
    _negative = (_negative << 1) & kAll;
    if (_bitIndex == 0)
        _FetchGroup();
    if (_groupActive) {
        _lastCoded ^= _bits[_bitIndex];
        _present |= 1u;
        _negative |= _lastCoded ? 0u : 1u;
    }
    if (++_bitIndex == kGroupBits)
        _bitIndex = 0;
}

inline RdsWaves RdsSymbols::WavesOf(unsigned state) {
    // With +1, then with -1, in place of each symbol without a sign.
    constexpr unsigned kAll = (1u << kSpanBits) - 1;
    const unsigned present = state >> kSpanBits, negative = state & kAll;
    RdsWaves waves;
    if (present == 0)
        return waves;
    // The wave of the symbols whose sign bits are `signs`, and the newest one's sign.
    auto wave = [](unsigned signs, unsigned& index) {
        const unsigned newest = signs & 1u;
        index = ((signs ^ (newest ? kAll : 0u)) >> 1) & (kWaves - 1);
        return newest ? -1.0 : 1.0;
    };
    waves.two = present != kAll;
    waves.firstSign = wave(negative & present, waves.first);
    if (waves.two) {
        waves.secondSign = 0.5 * wave(negative | (~present & kAll), waves.second);
        waves.firstSign *= 0.5;
    }
    return waves;
}

// The baseband of one symbol x bits from the start of its window (0 <= x <= kSpanBits), before
// it is scaled: a biphase impulse and an opposite one half a bit later, whose shaping decays as
// 1/t^2; the window starts 1.75 bits before the first, so that the symbol's centre is in the
// middle.
double RdsSymbolShape(double x);

template <class T>
class RdsModulator {
public:
    static constexpr unsigned kSpanBits = RdsSymbols::kSpanBits;

    // Builds the tables (the only allocation); `multiple19k` is the work rate over 19 kHz.
    RdsModulator(std::shared_ptr<IMpxEncoderRdsSource> source, unsigned multiple19k, uint32_t phaseDegrees);

    unsigned SamplesPerBit() const { return _samplesPerBit; }
    // Recomputes the carrier of the tables for a new phase: no allocation, and no sine per
    // entry (sums of two precomputed tables).
    void SetPhase(uint32_t phaseDegrees);
    // At each bit's first sample: the next symbol starts, the oldest one has ended.
    void NextBit() {
        _symbols.NextBit();
        _waves = _symbols.Waves();
    }
    // The current bit's rds from position pos on is WaveSign(0) * Wave(0, pos)[i] plus, when
    // TwoWaves(), WaveSign(1) * Wave(1, pos)[i].
    const T* Wave(unsigned k, unsigned pos) const {
        return _table.data() + size_t(k == 0 ? _waves.first : _waves.second) * _samplesPerBit + pos;
    }
    T WaveSign(unsigned k) const { return T(k == 0 ? _waves.firstSign : _waves.secondSign); }
    // Which of the kWaves waves Wave(k, pos) reads.
    unsigned WaveIndex(unsigned k) const { return k == 0 ? _waves.first : _waves.second; }
    // Wave w of one bit, whatever sounds now.
    const T* Row(unsigned w) const { return _table.data() + size_t(w) * _samplesPerBit; }
    bool TwoWaves() const { return _waves.two; }
    // False while no symbol sounds.
    bool Sounding() const { return _waves.firstSign != 0; }

private:
    RdsSymbols _symbols;
    RdsWaves _waves;
    unsigned _multiple;
    unsigned _samplesPerBit;
    uint32_t _phase = 0;
    // The symbol's baseband, kSpanBits bits long and scaled so that no sequence of symbols passes
    // 1, on the carrier at phase 0 and at 90 degrees: a symbol j bits old on the carrier at phase
    // phi is _onSine cos(phi) + _onCosine sin(phi) from j * samples per bit on.
    std::vector<double> _onSine;
    std::vector<double> _onCosine;
    // The kWaves waves of one bit on the carrier, one after the other.
    std::vector<T> _table;
};

extern template class RdsModulator<float>;
extern template class RdsModulator<double>;

}  // namespace mpx
