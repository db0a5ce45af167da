#pragma once

// Pilot and RDS computed straight at the output rate, to be added to the audio part of the
// multiplex after the output stage has resampled and the output clip has limited it: the
// carriers then cost no resampling, and the audio part is clipped alone.
//
// libsoxr's fixed-ratio stage is linear-phase and keeps output sample k at time k / rate of the
// input's clock (a tone comes out at the phase it had going in), so carriers computed for time
// k / rate keep the phase the work rate gave the 38 kHz subcarrier: pilot sin t at t = 2 pi
// 19 kHz k / rate, the RDS bit clock at 1187.5 bit/s with a bit starting at t = 0, as at the
// work rate.
//
// Pilot, 57 kHz carrier and bit clock repeat after Period(rate) samples (3072 at 192 kHz, 19
// bits): the carriers and the shaping of the four symbols sounding at each sample are tables
// of one period, built at construction.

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
    // The next n samples of gainPilot sin t + gainRds rds, in units of 100 % modulation.
    void Generate(T* out, size_t n, T gainPilot, T gainRds);

private:
    uint32_t _period;
    // Each bit's first sample within the period, and the period last.
    std::vector<uint32_t> _bitStart;
    std::vector<T> _pilot;
    // The 57 kHz carrier at phase 0 and 90 degrees, and at the phase set.
    std::vector<T> _sine57;
    std::vector<T> _cosine57;
    std::vector<T> _carrier;
    // Per sample, the baseband of the symbol j bits old at _shape[j * period + k], scaled so that
    // no sequence of symbols passes 1.
    std::vector<T> _shape;
    std::optional<RdsSymbols> _symbols;
    uint32_t _phase = 0;
    uint32_t _pos = 0;  // sample within the period
    uint32_t _bit = 0;  // bit within the period
};

extern template class OutputCarriers<float>;
extern template class OutputCarriers<double>;

}  // namespace mpx
