#include "dtmf/dtmf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dsp {

namespace dtmf_impl {

constexpr std::array<double, 8> kFrequencies{697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0};
constexpr char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
// 102 samples at 8 kHz: the adjacent tones of a group fall near the first null of each filter.
constexpr double kBlockSeconds = 102.0 / 8000.0;

double DbToPower(double db) {
    return std::pow(10.0, db / 10.0);
}

}  // namespace dtmf_impl

Dtmf::Dtmf(const DtmfConfig& config, uint32_t sampleRate) : _config(config) {
    const double rate = sampleRate ? double(sampleRate) : 8000.0;
    const size_t length = std::max<size_t>(16, size_t(std::lround(rate * dtmf_impl::kBlockSeconds)));
    _block.assign(length, 0.0);
    _hop = std::max<size_t>(1, length / 2);
    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < _coefficients.size(); ++i)
        _coefficients[i] = 2.0 * std::cos(2.0 * pi * dtmf_impl::kFrequencies[i] / rate);
}

bool Dtmf::GetChars(const float* samples, size_t bytes, std::string& text) {
    if (!samples)
        return false;
    const size_t count = bytes / sizeof(float);
    const size_t before = text.size();
    for (size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, samples + i, sizeof value);
        double v = double(value) * _config.Gain * 32767.0;
        // The bytes need not be samples at all: NaN and infinities become silence and full scale.
        if (std::isnan(v))
            v = 0.0;
        v = std::clamp(v, -32768.0, 32767.0);
        _Push(double(int16_t(std::lrint(v))), text);
    }
    return text.size() > before;
}

bool Dtmf::GetChars(const int16_t* samples, size_t count, std::string& text) {
    if (!samples)
        return false;
    const size_t before = text.size();
    for (size_t i = 0; i < count; ++i) {
        _Push(double(samples[i]), text);
    }
    return text.size() > before;
}

void Dtmf::_Push(double value, std::string& text) {
    _block[_write] = value;
    _write = (_write + 1) % _block.size();
    if (_held < _block.size())
        ++_held;
    if (++_sinceAnalysis >= _hop && _held == _block.size()) {
        _sinceAnalysis = 0;
        _Analyse(text);
    }
}

void Dtmf::_Analyse(std::string& text) {
    const char key = _ClassifyBlock();
    if (key == 0 || key != _candidate) {
        _candidate = key;
        _candidateBlocks = key ? 1 : 0;
        _reported = false;
    } else {
        ++_candidateBlocks;
    }
    if (_candidate && !_reported && _candidateBlocks >= std::max<uint32_t>(1, _config.MinBlocks)) {
        text.push_back(_candidate);
        _reported = true;
    }
}

char Dtmf::_ClassifyBlock() const {
    const size_t n = _block.size();
    // The window in time order: the oldest sample sits at the write position.
    double energy = 0.0;
    for (double v : _block)
        energy += v * v;
    if (energy <= 0.0)
        return 0;
    // Goertzel power of each filter, normalised so that a whole-block sine of amplitude A reads
    // A^2 / 2, its mean power: comparable with the block's mean power and with levels.
    std::array<double, 8> power{};
    for (size_t f = 0; f < power.size(); ++f) {
        const double c = _coefficients[f];
        double s1 = 0.0, s2 = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double v = _block[(_write + i) % n];
            const double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double raw = s1 * s1 + s2 * s2 - c * s1 * s2;
        power[f] = 2.0 * raw / (double(n) * double(n));
    }
    const auto strongest = [&](size_t first) {
        size_t best = first;
        for (size_t i = first + 1; i < first + 4; ++i)
            if (power[i] > power[best])
                best = i;
        return best;
    };
    const size_t row = strongest(0);
    const size_t col = strongest(4);
    const double rowPower = power[row];
    const double colPower = power[col];
    // Mean power of a full-scale sine is 32767^2 / 2.
    const double least = 32767.0 * 32767.0 / 2.0 * dtmf_impl::DbToPower(_config.MinToneLevelDb);
    if (rowPower < least || colPower < least)
        return 0;
    if (colPower * dtmf_impl::DbToPower(_config.NormalTwistDb) < rowPower)
        return 0;
    if (rowPower * dtmf_impl::DbToPower(_config.ReverseTwistDb) < colPower)
        return 0;
    const double lead = dtmf_impl::DbToPower(_config.RelativePeakDb);
    for (size_t i = 0; i < 4; ++i) {
        if (i != row && power[i] * lead > rowPower)
            return 0;
        if (i + 4 != col && power[i + 4] * lead > colPower)
            return 0;
    }
    if (rowPower + colPower < _config.MinEnergyRatio * energy / double(n))
        return 0;
    return dtmf_impl::kKeys[row][col - 4];
}

}  // namespace dsp
