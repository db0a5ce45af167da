#include "mpx/rds_modulator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mpx {

namespace {

// g(x) = x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
constexpr uint32_t kRdsGenerator = 0x5B9;

// The shaping of one biphase impulse: cos(4 pi t / Td) / (1 - 64 t^2 / Td^2), the time function
// of the cosine-shaped spectrum cos(pi f Td / 4) up to 2 / Td, with its removable gaps at
// t = +-Td / 8 filled (pi / 4).
double RdsImpulse(double u) {  // u = t / Td
    const double d = 1.0 - 64.0 * u * u;
    if (std::fabs(d) < 1e-9)
        return std::numbers::pi / 4.0;
    return std::cos(4.0 * std::numbers::pi * u) / d;
}

}  // namespace

double RdsSymbolShape(double x) {
    const double u = x - 1.75;
    return RdsImpulse(u) - RdsImpulse(u - 0.5);
}

uint16_t RdsCheckWord(uint16_t info) {
    uint32_t reg = uint32_t(info) << 10;
    for (int bit = 25; bit >= 10; --bit)
        if (reg & (1u << bit))
            reg ^= kRdsGenerator << (bit - 10);
    return uint16_t(reg & 0x3FF);
}

template <class T>
RdsModulator<T>::RdsModulator(std::shared_ptr<IMpxEncoderRdsSource> source, unsigned multiple19k,
                              uint32_t phaseDegrees)
    : _symbols(std::move(source)), _multiple(multiple19k), _samplesPerBit(16 * multiple19k) {
    const size_t length = size_t(kSpanBits) * _samplesPerBit;
    std::vector<double> shape(length);
    for (size_t k = 0; k < length; ++k)
        shape[k] = RdsSymbolShape(double(k) / _samplesPerBit);
    double peak = 0.0;
    for (unsigned k = 0; k < _samplesPerBit; ++k) {
        double sum = 0.0;
        for (unsigned j = 0; j < kSpanBits; ++j)
            sum += std::fabs(shape[j * _samplesPerBit + k]);
        peak = std::max(peak, sum);
    }
    // 57 kHz is three cycles of the pilot, and the pilot has `_multiple` samples per cycle.
    const double step = 2.0 * std::numbers::pi * 3.0 / _multiple;
    _onSine.resize(length);
    _onCosine.resize(length);
    for (size_t k = 0; k < length; ++k) {
        const double v = shape[k] / peak, x = step * double(k % _multiple);
        _onSine[k] = v * std::sin(x);
        _onCosine[k] = v * std::cos(x);
    }
    _table.resize(size_t(RdsSymbols::kWaves) * _samplesPerBit);
    _phase = phaseDegrees + 1;  // differs, so that SetPhase fills the table
    SetPhase(phaseDegrees);
}

template <class T>
void RdsModulator<T>::SetPhase(uint32_t phaseDegrees) {
    if (phaseDegrees == _phase)
        return;
    _phase = phaseDegrees;
    const double phi = double(phaseDegrees % 360) * std::numbers::pi / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    for (unsigned w = 0; w < RdsSymbols::kWaves; ++w) {
        for (unsigned k = 0; k < _samplesPerBit; ++k) {
            double sum = 0.0;
            for (unsigned j = 0; j < kSpanBits; ++j) {
                const size_t at = size_t(j) * _samplesPerBit + k;
                sum += RdsSymbols::WaveSign(w, j) * (_onSine[at] * c + _onCosine[at] * s);
            }
            _table[size_t(w) * _samplesPerBit + k] = T(sum);
        }
    }
}

void RdsSymbols::_FetchGroup() {
    std::array<uint16_t, 4> words{};
    bool cPrime = false;
    _groupActive = _source && _source->GetNextGroup(words, cPrime);
    if (!_groupActive)
        return;
    const uint16_t offsets[4] = {kRdsOffsetA, kRdsOffsetB, cPrime ? kRdsOffsetCPrime : kRdsOffsetC, kRdsOffsetD};
    unsigned n = 0;
    for (int block = 0; block < 4; ++block) {
        const uint32_t word = (uint32_t(words[block]) << 10) | (RdsCheckWord(words[block]) ^ offsets[block]);
        for (int bit = 25; bit >= 0; --bit)
            _bits[n++] = uint8_t((word >> bit) & 1u);
    }
}

template class RdsModulator<float>;
template class RdsModulator<double>;

}  // namespace mpx
