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
    for (uint32_t k = 0; k < _period; ++k)
        _pilot[k] = T(std::sin(OutputCarrierPhase(19000, k, rate)));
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
    _shape.resize(shape.size());
    for (size_t i = 0; i < shape.size(); ++i)
        _shape[i] = T(shape[i] / peak);
    _carrier.resize(_period);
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
    for (uint32_t k = 0; k < _period; ++k)
        _carrier[k] = T(double(_sine57[k]) * c + double(_cosine57[k]) * s);
}

template <class T>
void OutputCarriers<T>::Generate(T* out, size_t n, T gainPilot, T gainRds) {
    size_t done = 0;
    while (done < n) {
        // A bit's first sample is reached once: the next one is past it.
        if (_symbols && _pos == _bitStart[_bit])
            _symbols->NextBit();
        const uint32_t end = _bitStart[_bit + 1];
        const size_t seg = std::min<size_t>(n - done, end - _pos);
        T* __restrict o = out + done;
        const T* __restrict pilot = _pilot.data() + _pos;
        if (_symbols && _symbols->Sounding()) {
            static_assert(RdsSymbols::kSpanBits == 4);
            const T c0 = gainRds * T(_symbols->Sign(0)), c1 = gainRds * T(_symbols->Sign(1)),
                    c2 = gainRds * T(_symbols->Sign(2)), c3 = gainRds * T(_symbols->Sign(3));
            const T* __restrict s0 = _shape.data() + _pos;
            const T* __restrict s1 = s0 + _period;
            const T* __restrict s2 = s1 + _period;
            const T* __restrict s3 = s2 + _period;
            const T* __restrict carrier = _carrier.data() + _pos;
            for (size_t i = 0; i < seg; ++i)
                o[i] = gainPilot * pilot[i] + carrier[i] * (c0 * s0[i] + c1 * s1[i] + c2 * s2[i] + c3 * s3[i]);
        } else {
            for (size_t i = 0; i < seg; ++i)
                o[i] = gainPilot * pilot[i];
        }
        _pos += uint32_t(seg);
        done += seg;
        if (_pos == end && ++_bit + 1 == _bitStart.size()) {
            _bit = 0;
            _pos = 0;
        }
    }
}

template class OutputCarriers<float>;
template class OutputCarriers<double>;

}  // namespace mpx
