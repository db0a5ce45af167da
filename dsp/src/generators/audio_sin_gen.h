#pragma once

// Table sine oscillator: a quarter-wave table per sample rate, read by symmetry, with a phase
// that runs on from one call to the next, so consecutive blocks join without a step.
//
//     AUDIO_SIN_GEN sine;
//     sine.SetFrequency(48000, 1000);
//     sine.SetGainDB(-6.0);
//     sine.GetSinusData(block, 480, 2, 16, false, ~0ull);  // 480 frames of 16-bit stereo
//
// Nothing allocates after SetFrequency, so the generator may run on a real-time thread.

#include <cstdint>
#include <vector>

class AUDIO_SIN_GEN {
public:
    // No table and frequency 0: every value is 0 until a frequency is set. Gain 1.0.
    AUDIO_SIN_GEN() = default;
    ~AUDIO_SIN_GEN() = default;

    // A sample rate (rounded down to a multiple of 4) other than the table's rebuilds the table
    // and restarts the phase; with the same rate the phase carries on, so retuning has no step.
    void SetFrequency(uint32_t sampleRate, uint32_t frequency);
    uint32_t GetFrequency() const { return _frequency; }
    // Linear factor on every value.
    void SetGain(double gain) { _gain = gain; }
    // 10^(dB/20).
    void SetGainDB(double db);
    double GetGain() const { return _gain; }

    // The next value (gain included, not limited) and one step on.
    double implGetNextSinValue();

    // `frames` interleaved frames of `channels` channels: the same value in every channel whose
    // bit is set in `channelMask` (channels beyond 64 count as set) and 0 in the others. Integer
    // PCM of 8 (unsigned), 16, 24 (three bytes) or 32 bits, or 32- or 64-bit float, limited to
    // full scale. Another sample kind writes nothing and returns false.
    bool GetSinusData(void* dst, uint32_t frames, uint32_t channels, uint32_t bits, bool isFloat,
                      uint64_t channelMask);

private:
    std::vector<double> _quarter;  // _tableRate / 4 + 1 points of the first quarter wave
    uint32_t _tableRate = 0;       // the rate the table was built for, a multiple of 4
    uint32_t _frequency = 0;
    uint32_t _step = 0;   // phase advance per value: the frequency modulo the table rate
    uint32_t _phase = 0;  // in [0, _tableRate)
    double _gain = 1.0;
};
