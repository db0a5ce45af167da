#include "mpx/output_carriers.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace mpx {

namespace {

// Bits per second times 2, a whole number: 1187.5 bit/s = 2375 / 2.
constexpr uint64_t kTwiceBitRate = 2375;

// Bits in one period of `rate`.
uint64_t OutputCarrierPeriodBits(uint32_t rate) {
    return kTwiceBitRate / std::gcd(2ull * rate, kTwiceBitRate);
}

// sin and cos of 2 pi cycles / rate for a whole number of cycles times `rate`, reduced first so
// that the phase is exact however long the period.
double OutputCarrierPhase(uint64_t frequency, uint64_t k, uint32_t rate) {
    return 2.0 * std::numbers::pi * double((frequency * k) % rate) / double(rate);
}

}  // namespace

template <class T>
uint64_t OutputCarriers<T>::Period(uint32_t rate) {
    // n samples hold n * 2375 / (2 rate) bits, a whole number first when n is 2 rate / gcd;
    // every bit holds 16 pilot and 48 RDS carrier periods.
    return 2ull * rate / std::gcd(2ull * rate, kTwiceBitRate);
}

template <class T>
OutputCarriers<T>::OutputCarriers(uint32_t rate, std::shared_ptr<IMpxEncoderRdsSource> source,
                                  uint32_t phaseDegrees)
    : _period(uint32_t(Period(rate))) {
    const uint64_t bits = OutputCarrierPeriodBits(rate);
    // Bit i starts at the first sample at or after its time, i * period / bits samples.
    _bitStart.resize(bits + 1);
    for (uint64_t i = 0; i <= bits; ++i)
        _bitStart[i] = uint32_t((i * _period + bits - 1) / bits);
    _pilot.resize(_period);
    _scaledPilot.resize(_period);
    _subcarrier.resize(_period);
    _soundings.resize(RdsSymbols::kStates);
    for (uint32_t k = 0; k < _period; ++k) {
        _pilot[k] = T(std::sin(OutputCarrierPhase(19000, k, rate)));
        _subcarrier[k] = T(std::sin(OutputCarrierPhase(38000, k, rate)));
    }
    if (!source)
        return;
    _sine57.resize(_period);
    _cosine57.resize(_period);
    for (uint32_t k = 0; k < _period; ++k) {
        const double x = OutputCarrierPhase(57000, k, rate);
        _sine57[k] = T(std::sin(x));
        _cosine57[k] = T(std::cos(x));
    }
    // The symbol j bits old at sample k is at j + (its position within its bit) of its window.
    constexpr unsigned kSpan = RdsSymbols::kSpanBits;
    std::vector<double> shape(size_t(kSpan) * _period);
    double peak = 0.0;
    for (uint32_t k = 0; k < _period; ++k) {
        const double within = double((uint64_t(k) * bits) % _period) / double(_period);
        double sum = 0.0;
        for (unsigned j = 0; j < kSpan; ++j) {
            const double v = RdsSymbolShape(double(j) + within);
            shape[size_t(j) * _period + k] = v;
            sum += std::fabs(v);
        }
        peak = std::max(peak, sum);
    }
    constexpr unsigned kWaves = RdsSymbols::kWaves;
    _wave.resize(size_t(kWaves) * _period);
    for (unsigned w = 0; w < kWaves; ++w) {
        for (uint32_t k = 0; k < _period; ++k) {
            double sum = 0.0;
            for (unsigned j = 0; j < kSpan; ++j)
                sum += RdsSymbols::WaveSign(w, j) * shape[size_t(j) * _period + k];
            _wave[size_t(w) * _period + k] = T(sum / peak);
        }
    }
    _onCarrier.resize(_wave.size());
    _symbols.emplace(std::move(source));
    _phase = phaseDegrees + 1;  // differs, so that SetPhase fills the carrier
    SetPhase(phaseDegrees);
}

template <class T>
void OutputCarriers<T>::SetPhase(uint32_t phaseDegrees) {
    if (!_symbols || phaseDegrees == _phase)
        return;
    _phase = phaseDegrees;
    const double phi = double(phaseDegrees % 360) * std::numbers::pi / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    for (uint32_t k = 0; k < _period; ++k) {
        const T carrier = T(double(_sine57[k]) * c + double(_cosine57[k]) * s);
        for (unsigned w = 0; w < RdsSymbols::kWaves; ++w) {
            const size_t at = size_t(w) * _period + k;
            _onCarrier[at] = carrier * _wave[at];
        }
    }
}

template <class T>
void OutputCarriers<T>::SetGains(T gainPilot, T gainRds) {
    for (uint32_t k = 0; k < _period; ++k)
        _scaledPilot[k] = gainPilot * _pilot[k];
    if (!_symbols)
        return;
    for (unsigned state = 0; state < _soundings.size(); ++state) {
        const RdsWaves waves = RdsSymbols::WavesOf(state);
        Sounding& sounding = _soundings[state];
        sounding = {};
        if (waves.firstSign == 0)
            continue;
        sounding.waves = waves.two ? 2 : 1;
        sounding.first = size_t(waves.first) * _period;
        sounding.firstGain = gainRds * T(waves.firstSign);
        if (waves.two) {
            sounding.second = size_t(waves.second) * _period;
            sounding.secondGain = gainRds * T(waves.secondSign);
        }
    }
}

template class OutputCarriers<float>;
template class OutputCarriers<double>;

}  // namespace mpx
