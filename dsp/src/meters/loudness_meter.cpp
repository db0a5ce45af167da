/*
 * Measures loudness by filtering each channel, summing the squared output over blocks of a tenth
 * of a second and combining the channels into one energy per block. Run cuts the input at block
 * borders and EndBlock does the rest: it updates the 4-block and 30-block means and records them
 * in two ring histories. The gated results are computed from those histories, either at block ends
 * or, with kGatedOnRead, when they are read. Setup has to succeed first and leaves the meter
 * stopped; Run ignores input until _running is set.
 */
#include "meters/loudness_meter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace BS1770 {
namespace {

constexpr double kLoudnessFloor = -6140.0;
// -70 LUFS as a block energy: 10^((-70 + 0.691) / 10).
const double kAbsoluteGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
constexpr double kIntegratedRelative = 0.1;  // -10 LU
constexpr double kRangeRelative = 0.01;      // -20 LU
constexpr double kRangeLowQuantile = 0.10;
constexpr double kRangeHighQuantile = 0.95;
constexpr double kRangeBottom = -70.0, kRangeTop = 7.0;
constexpr unsigned kRangeBins = 770;  // 0.1 LU
// Filter states below this are flushed to 0 at every block end, so that silence does not run on
// subnormal numbers.
constexpr double kLoudnessTinyState = 1e-20;

// Zero energy has no logarithm and reads as the floor, and so does NaN, which fails the
// comparison. An energy of 1 gives -0.691, and kAbsoluteGate is the inverse of this formula at
// -70.
double EnergyToLufs(double energy) {
    return energy > 0 ? -0.691 + 10.0 * std::log10(energy) : kLoudnessFloor;
}

// The K-weighting stages for a sample rate, from the analogue prototypes whose bilinear
// transforms give the 48 kHz coefficients of the recommendation.
void DesignKWeighting(double rate, dsp::_BiquadCoeffs<double>& shelf, dsp::_BiquadCoeffs<double>& highPass) {
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        // The tangent pre-warps the corner frequency, so that the bilinear transform puts it at f0
        // for this sample rate.
        const double k = std::tan(std::numbers::pi * f0 / rate);
        const double vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf.b0 = (vh + vb * k / q + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - vh) / a0;
        shelf.b2 = (vh - vb * k / q + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / q + k * k) / a0;
        shelf.type = dsp::BiquadFilterType::HPS;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(std::numbers::pi * f0 / rate);
        const double a0 = 1.0 + k / q + k * k;
        // This numerator is not divided by a0, and KWeightedSquares has 1, -2, 1 written into its
        // loop instead of reading these fields. A change here has to be made there too.
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / q + k * k) / a0;
        highPass.type = dsp::BiquadFilterType::HPF;
    }
}

// Both stages over `frames` samples of one channel, `stride` apart, in the direct form II of
// dsp::_BiquadFilterBase; returns the sum of the squared output.
template <class T>
double KWeightedSquares(const T* x, unsigned frames, unsigned stride, const dsp::_BiquadCoeffs<double>& s,
                        const dsp::_BiquadCoeffs<double>& h, double* state) {
    const double sa1 = s.a1, sa2 = s.a2, sb0 = s.b0, sb1 = s.b1, sb2 = s.b2;
    const double ha1 = h.a1, ha2 = h.a2;
    // Each channel owns four values: two delays of the shelf, then two of the high-pass. They
    // carry over between calls, so a block may arrive in pieces of any size.
    double w1 = state[0], w2 = state[1], v1 = state[2], v2 = state[3];
    double sum = 0;
    for (unsigned i = 0; i < frames; ++i, x += stride) {
        const double w = static_cast<double>(*x) - sa1 * w1 - sa2 * w2;
        const double y = sb0 * w + sb1 * w1 + sb2 * w2;
        w2 = w1;
        w1 = w;
        const double v = y - ha1 * v1 - ha2 * v2;
        const double z = v - 2.0 * v1 + v2;
        v2 = v1;
        v1 = v;
        sum += z * z;
    }
    state[0] = w1;
    state[1] = w2;
    state[2] = v1;
    state[3] = v2;
    return sum;
}

}  // namespace

AudioLoudnessMeter::AudioLoudnessMeter(unsigned historySeconds, unsigned components) : _components(components) {
    AllocateHistories(historySeconds, _rangePeriod);
    _histogram.Setup(kRangeBottom, kRangeTop, kRangeBins);
}

AudioLoudnessMeter::~AudioLoudnessMeter() = default;

void AudioLoudnessMeter::AllocateHistories(unsigned historySeconds, unsigned rangePeriod) {
    if (historySeconds == 0 || historySeconds > kMaxHistorySeconds) {
        historySeconds = kMaxHistorySeconds;
    }
    // One entry for each tenth of a second: 86400 s need 864000. The short-term history takes one
    // entry per rangePeriod blocks, so a period of 10 gives 86401.
    const std::size_t gating = std::size_t{historySeconds} * 10;
    const std::size_t shortTerm = gating / rangePeriod + 1;
    // Storage only grows, and a smaller history reuses it with a lower capacity. New arrays are
    // neither filled nor given the old entries, so the counts must be cleared afterwards, as Setup
    // does through ClearEverything.
    if (gating > _gatingAllocated) {
        _gating.reset(new double[gating]);
        _gatingAllocated = gating;
    }
    if (shortTerm > _shortAllocated) {
        _shortTerm.reset(new double[shortTerm]);
        _shortAllocated = shortTerm;
    }
    _gatingCapacity = gating;
    _shortCapacity = shortTerm;
    _historySeconds = historySeconds;
}

bool AudioLoudnessMeter::Setup(unsigned sampleRate, unsigned channels, unsigned integratedPeriod, unsigned rangePeriod,
                               unsigned components, unsigned historySeconds, const double* channelWeightsDb) {
    // Below 10 Hz the block length would be 0 frames and the loop in Run would never advance. A
    // refused call leaves the previous setup untouched.
    if (channels == 0 || sampleRate < 10) {
        return false;
    }
    _rate = sampleRate;
    _channels = channels;
    _blockFrames = sampleRate / 10;
    _integratedPeriod = std::max(integratedPeriod, 1u);
    _rangePeriod = std::max(rangePeriod, 1u);
    _components = components;
    AllocateHistories(historySeconds, _rangePeriod);
    DesignKWeighting(sampleRate, _shelf, _highPass);
    _state.assign(std::size_t{channels} * 4, 0.0);
    _acc.assign(channels, 0.0);
    _weights.assign(channels, 1.0);
    if (channelWeightsDb != nullptr) {
        for (unsigned c = 0; c < channels; ++c) {
            // The divisor is 10 and not 20 because the weight multiplies squared samples: -3 dB
            // becomes about 0.501.
            _weights[c] = std::pow(10.0, channelWeightsDb[c] / 10.0);
        }
    }
    _running = false;
    ClearEverything();
    return true;
}

void AudioLoudnessMeter::ClearEverything() {
    std::fill(_state.begin(), _state.end(), 0.0);
    std::fill(_acc.begin(), _acc.end(), 0.0);
    std::fill(std::begin(_recent), std::end(_recent), 0.0);
    _blockPos = 0;
    _blocks = 0;
    _m = kLoudnessFloor;
    _s = kLoudnessFloor;
    _gatingCount = _gatingNext = 0;
    _shortCount = _shortNext = 0;
    _integrated = kLoudnessFloor;
    _range = 0.0;
    _rangeHigh = kLoudnessFloor;
    // Marks the cleared results as current, so a read before the next block returns them without a
    // computation.
    _integratedAt = _updates;
    _rangeAt = _updates;
}

void AudioLoudnessMeter::Process(const float* frames, unsigned count) {
    Run(frames, count, 1.0, nullptr);
}

void AudioLoudnessMeter::Process(const double* frames, unsigned count) {
    Run(frames, count, 1.0, nullptr);
}

// The scales are linear power factors, applied to the squares after filtering. A gain change
// between calls therefore causes no jump in the filter states, and it affects only the part of a
// block that this call delivers.
void AudioLoudnessMeter::ProcessScaled(const float* frames, unsigned count, double powerScale,
                                       const double* channelPowerScale) {
    Run(frames, count, powerScale, channelPowerScale);
}

void AudioLoudnessMeter::ProcessScaled(const double* frames, unsigned count, double powerScale,
                                       const double* channelPowerScale) {
    Run(frames, count, powerScale, channelPowerScale);
}

template <class T>
void AudioLoudnessMeter::Run(const T* frames, unsigned count, double powerScale, const double* channelPowerScale) {
    if (!_running || frames == nullptr || _channels == 0) {
        return;
    }
    const unsigned channels = _channels;
    while (count > 0) {
        // With 4800 frames per block, 4000 already taken and 2000 arriving, the first pass takes
        // 800 and ends the block; the second takes 1200.
        const unsigned n = std::min(count, _blockFrames - _blockPos);
        for (unsigned c = 0; c < channels; ++c) {
            const double squares = KWeightedSquares(frames + c, n, channels, _shelf, _highPass, &_state[4 * c]);
            const double scale = channelPowerScale != nullptr ? powerScale * channelPowerScale[c] : powerScale;
            _acc[c] += squares * scale;
        }
        frames += std::size_t{n} * channels;
        count -= n;
        _blockPos += n;
        if (_blockPos == _blockFrames) {
            EndBlock();
        }
    }
}

void AudioLoudnessMeter::EndBlock() {
    double energy = 0;
    for (unsigned c = 0; c < _channels; ++c) {
        energy += _weights[c] * _acc[c];
        _acc[c] = 0;
    }
    energy /= _blockFrames;
    _blockPos = 0;
    if (!std::isfinite(energy)) {
        // A sample that was NaN or infinite would poison the filters for good: the block counts
        // as silence and the filters start again.
        energy = 0;
        std::fill(_state.begin(), _state.end(), 0.0);
    }
    for (double& w : _state) {
        w = std::fabs(w) < kLoudnessTinyState ? 0.0 : w;
    }
    // The ring holds the last 30 block energies, which is 3 seconds.
    _recent[_blocks % 30] = energy;
    ++_blocks;
    ++_updates;

    // With this flag a full history keeps its oldest entries and takes no more; without it, new
    // entries overwrite the oldest. The momentary and short-term values go on either way.
    const bool full = (_components & kStopWhenFull) != 0;
    if (_blocks >= 4) {
        double sum = 0;
        // After 32 blocks k runs from 28 to 31 and reads slots 28, 29, 0 and 1. Successive means
        // share three of their four blocks.
        for (std::uint64_t k = _blocks - 4; k < _blocks; ++k) {
            sum += _recent[k % 30];
        }
        const double momentary = sum / 4;
        _m = EnergyToLufs(momentary);
        if ((_components & kIntegrated) != 0 && !(full && _gatingCount == _gatingCapacity)) {
            _gating[_gatingNext] = momentary;
            _gatingNext = (_gatingNext + 1) % _gatingCapacity;
            _gatingCount = std::min(_gatingCount + 1, _gatingCapacity);
        }
    }
    bool rangeStep = false;
    if (_blocks >= 30) {
        double sum = 0;
        for (double e : _recent) {
            sum += e;
        }
        const double shortTerm = sum / 30;
        _s = EnergyToLufs(shortTerm);
        // With a period of 10 this holds at blocks 30, 40, 50 and so on.
        rangeStep = (_blocks - 30) % _rangePeriod == 0;
        if ((_components & kRange) != 0 && rangeStep && !(full && _shortCount == _shortCapacity)) {
            _shortTerm[_shortNext] = shortTerm;
            _shortNext = (_shortNext + 1) % _shortCapacity;
            _shortCount = std::min(_shortCount + 1, _shortCapacity);
        }
    }
    // Each computation walks its whole history, which can be long; kGatedOnRead moves that cost
    // from the processing call to the reader.
    if ((_components & kGatedOnRead) == 0) {
        if ((_components & kIntegrated) != 0 && _blocks % _integratedPeriod == 0) {
            ComputeIntegrated();
        }
        if ((_components & kRange) != 0 && rangeStep) {
            ComputeRange();
        }
    }
}

// The first pass averages the entries above the absolute gate, and a tenth of that average becomes
// the gate of the second. Energies 0.01, 0.01 and 0.0001 average 0.0067, so the gate is 0.00067,
// the third drops out and the result is -20.691. Order does not matter, so the ring is read from
// index 0.
void AudioLoudnessMeter::ComputeIntegrated() const {
    _integratedAt = _updates;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < _gatingCount; ++k) {
        const double e = _gating[k];
        if (e >= kAbsoluteGate) {
            sum += e;
            ++n;
        }
    }
    if (n == 0) {
        _integrated = kLoudnessFloor;
        return;
    }
    const double gate = std::max(kAbsoluteGate, sum / n * kIntegratedRelative);
    double gated = 0;
    std::size_t m = 0;
    for (std::size_t k = 0; k < _gatingCount; ++k) {
        const double e = _gating[k];
        if (e >= gate) {
            gated += e;
            ++m;
        }
    }
    _integrated = m == 0 ? kLoudnessFloor : EnergyToLufs(gated / m);
}

void AudioLoudnessMeter::ComputeRange() const {
    _rangeAt = _updates;
    // Set before the early returns, so that a history with nothing above the gate reads as range 0
    // with the upper bound at the floor.
    _range = 0.0;
    _rangeHigh = kLoudnessFloor;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < _shortCount; ++k) {
        const double e = _shortTerm[k];
        if (e >= kAbsoluteGate) {
            sum += e;
            ++n;
        }
    }
    if (n == 0) {
        return;
    }
    const double gate = std::max(kAbsoluteGate, sum / n * kRangeRelative);
    _histogram.Reset();
    for (std::size_t k = 0; k < _shortCount; ++k) {
        const double e = _shortTerm[k];
        if (e >= gate) {
            // Entries louder than the top bin are not binned but still count in the ranks of both
            // quantiles.
            _histogram.SieveNextSample(EnergyToLufs(e));
        }
    }
    const double low = _histogram.GetQuantile(kRangeLowQuantile);
    const double high = _histogram.GetQuantile(kRangeHighQuantile);
    if (std::isnan(low) || std::isnan(high)) {
        return;
    }
    // Both quantiles are normally bin centres, so the range moves in steps of 0.1, and a steady
    // level that stays within one bin gives 0.
    _range = high - low;
    _rangeHigh = high;
}

double AudioLoudnessMeter::Loudness_I_rel() const {
    // Recomputes only if a block has ended since the last computation, so repeated reads in
    // between are cheap. Without kGatedOnRead the value from the last periodic computation is
    // returned.
    if ((_components & (kGatedOnRead | kIntegrated)) == (kGatedOnRead | kIntegrated) && _integratedAt != _updates) {
        ComputeIntegrated();
    }
    return _integrated;
}

double AudioLoudnessMeter::LoudnessRange() const {
    if ((_components & (kGatedOnRead | kRange)) == (kGatedOnRead | kRange) && _rangeAt != _updates) {
        ComputeRange();
    }
    return _range;
}

double AudioLoudnessMeter::LoudnessRangeHBound() const {
    // Called for its side effect: a computation that is due refreshes _rangeHigh together with the
    // range.
    LoudnessRange();
    return _rangeHigh;
}

}  // namespace BS1770
