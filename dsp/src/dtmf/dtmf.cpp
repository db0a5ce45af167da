#include "dtmf/dtmf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "debuglog/RtLog.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsp {

namespace dtmf_impl {

constexpr std::array<double, 8> kFrequencies{697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0};
constexpr char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
constexpr double kBlockSeconds = 0.005;
constexpr size_t kWindowBlocks = 3;
// How much weaker the high-group tone may be than the low-group one (normal twist) and the other
// way round (reverse twist), and how far each tone must stand above the others of its group, dB.
constexpr double kNormalTwistDb = 8.0;
constexpr double kReverseTwistDb = 8.0;
constexpr double kRelativePeakDb = 6.0;
// Largest frequency deviation of an accepted tone: between the 1.5 % that must pass and the
// 3.5 % that must not.
constexpr double kMaxDeviation = 0.025;
// Interruptions of a tone shorter than this are bridged.
constexpr double kBridgeMs = 10.0;
constexpr int kLogLevel = 2;

double DbToPower(double db) {
    return std::pow(10.0, db / 10.0);
}

double Magnitude(double re, double im) {
    return std::sqrt(re * re + im * im);
}

}  // namespace dtmf_impl

Dtmf::Dtmf(const DtmfConfig& config, uint32_t sampleRate) : _config(config) {
    _rate = sampleRate ? double(sampleRate) : 8000.0;
    _gain = std::isfinite(config.Gain) ? std::pow(10.0, double(config.Gain) / 20.0) : 1.0;
    _blockLength = std::max<size_t>(8, size_t(std::lround(_rate * dtmf_impl::kBlockSeconds)));
    _windowLength = double(_blockLength * dtmf_impl::kWindowBlocks);
    _stepMs = _Ms(double(_blockLength));
    for (size_t i = 0; i < 8; ++i) {
        const double w = 2.0 * std::numbers::pi * dtmf_impl::kFrequencies[i] / _rate;
        _cos[i] = std::cos(w);
        _sin[i] = std::sin(w);
        _coefficients[i] = 2.0 * _cos[i];
        const double tail = w * double(_blockLength - 1);
        _tail[i] = {std::cos(tail), -std::sin(tail)};
        const double step = w * double(_blockLength);
        _blockRotation[i] = {std::cos(step), -std::sin(step)};
        _reference[i] = {1.0, 0.0};
    }
}

namespace dtmf_impl {

// The analysed value of a stereo frame: the channel mix scaled, NaN made silence, saturated to
// 16 bits and rounded to nearest, halves away from zero.
template <DtmfChannelsMode Mode, class V>
inline V Mix(V left, V right) {
    if constexpr (Mode == DtmfChannelsMode::StereoInv)
        return (left - right) * 0.5;
    else if constexpr (Mode == DtmfChannelsMode::MonoLeft)
        return left;
    else if constexpr (Mode == DtmfChannelsMode::MonoRight)
        return right;
    else
        return (left + right) * 0.5;
}

template <DtmfChannelsMode Mode>
inline double ToAnalysed(float left, float right, double scale) {
    double v = Mix<Mode>(double(left), double(right)) * scale;
    // The bytes need not be samples at all: NaN becomes silence, the rest saturates.
    v = std::isnan(v) ? 0.0 : std::clamp(v, -32768.0, 32767.0);
    return double(int32_t(v >= 0.0 ? v + 0.5 : v - 0.5));
}

// A run of frames to analysed values. The selects of the rule have no branches here: the signs
// of the samples change at random, and the compiler keeps a branch for each select of the
// portable form (it may not assume that compares raise no floating-point flags).
template <DtmfChannelsMode Mode>
void ConvertFrames(const float* frames, size_t count, double scale, double* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d factor = _mm_set1_pd(scale);
    const __m128d low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0);
    const __m128d sign = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5);
    for (; k + 2 <= count; k += 2) {
        const __m128 pair = _mm_loadu_ps(frames + 2 * k);  // L0 R0 L1 R1
        const __m128d first = _mm_cvtps_pd(pair), second = _mm_cvtps_pd(_mm_movehl_ps(pair, pair));
        const __m128d left = _mm_unpacklo_pd(first, second), right = _mm_unpackhi_pd(first, second);
        __m128d v;
        if constexpr (Mode == DtmfChannelsMode::StereoInv)
            v = _mm_mul_pd(_mm_sub_pd(left, right), half);
        else if constexpr (Mode == DtmfChannelsMode::MonoLeft)
            v = left;
        else if constexpr (Mode == DtmfChannelsMode::MonoRight)
            v = right;
        else
            v = _mm_mul_pd(_mm_add_pd(left, right), half);
        v = _mm_mul_pd(v, factor);
        v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
        v = _mm_min_pd(_mm_max_pd(v, low), high);
        // v + 0.5 with the sign of v, truncated: the halves go away from zero.
        v = _mm_add_pd(v, _mm_or_pd(_mm_and_pd(v, sign), half));
        _mm_storeu_pd(out + k, _mm_cvtepi32_pd(_mm_cvttpd_epi32(v)));
    }
#endif
    for (; k < count; ++k)
        out[k] = ToAnalysed<Mode>(frames[2 * k], frames[2 * k + 1], scale);
}

void ConvertFrames(DtmfChannelsMode mode, const float* frames, size_t count, double scale, double* out) {
    switch (mode) {
    case DtmfChannelsMode::StereoInv:
        return ConvertFrames<DtmfChannelsMode::StereoInv>(frames, count, scale, out);
    case DtmfChannelsMode::MonoLeft:
        return ConvertFrames<DtmfChannelsMode::MonoLeft>(frames, count, scale, out);
    case DtmfChannelsMode::MonoRight:
        return ConvertFrames<DtmfChannelsMode::MonoRight>(frames, count, scale, out);
    default:
        return ConvertFrames<DtmfChannelsMode::Stereo>(frames, count, scale, out);
    }
}

}  // namespace dtmf_impl

bool Dtmf::GetChars(const float* samples, size_t bytes, std::string& text) {
    if (!samples)
        return false;
    const size_t before = text.size();
    const size_t count = bytes / sizeof(float);
    const double scale = _gain * 32767.0;
    const auto mode = _config.ChannelsMode;
    // The samples are copied before they are read: a byte buffer need not be aligned for floats.
    float raw[2 * kChunk];
    double values[kChunk];
    size_t i = 0;
    if (_hasPendingLeft && count > 0) {
        raw[0] = _pendingLeft;
        std::memcpy(&raw[1], samples, sizeof(float));
        dtmf_impl::ConvertFrames(mode, raw, 1, scale, values);
        _Feed(values, 1, text);
        _hasPendingLeft = false;
        i = 1;
    }
    // A chunk is converted whole and then filtered: the conversion runs in vector registers, and
    // the filters' recursions wait on nothing but themselves.
    size_t frames = (count - i) / 2;
    while (frames > 0) {
        const size_t n = std::min(frames, kChunk);
        std::memcpy(raw, samples + i, 2 * n * sizeof(float));
        dtmf_impl::ConvertFrames(mode, raw, n, scale, values);
        _Feed(values, n, text);
        i += 2 * n;
        frames -= n;
    }
    if (i < count) {
        std::memcpy(&_pendingLeft, samples + i, sizeof(float));
        _hasPendingLeft = true;
    }
    return text.size() > before;
}

bool Dtmf::GetChars(const int16_t* samples, size_t count, std::string& text) {
    if (!samples)
        return false;
    const size_t before = text.size();
    int16_t values[kChunk];
    size_t held = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!_hasPendingLeft16) {
            _pendingLeft16 = samples[i];
            _hasPendingLeft16 = true;
            continue;
        }
        _hasPendingLeft16 = false;
        const int left = _pendingLeft16;
        const int right = samples[i];
        int v;
        switch (_config.ChannelsMode) {
        case DtmfChannelsMode::StereoInv:
            v = (left - right) / 2;
            break;
        case DtmfChannelsMode::MonoLeft:
            v = left;
            break;
        case DtmfChannelsMode::MonoRight:
            v = right;
            break;
        default:
            v = (left + right) / 2;
            break;
        }
        values[held++] = int16_t(std::clamp(v, -32768, 32767));
        if (held == kChunk) {
            _Analyse(values, held, text);
            held = 0;
        }
    }
    _Analyse(values, held, text);
    return text.size() > before;
}

void Dtmf::_Analyse(const int16_t* values, size_t count, std::string& text) {
    double converted[kChunk];
    for (size_t k = 0; k < count; ++k)
        converted[k] = double(values[k]);
    _Feed(converted, count, text);
}

void Dtmf::_Feed(const double* values, size_t count, std::string& text) {
    // Two filters a vector; written as vectors because the compiler's own grouping of the eight
    // recursions comes and goes with the shape of the loop.
    using Pair = double __attribute__((vector_size(16)));
    while (count > 0) {
        const size_t n = std::min(count, _blockLength - _filled);
        // The filters' state in locals for the run, so that it stays in registers.
        Pair s1[4], s2[4], c[4];
        for (size_t p = 0; p < 4; ++p) {
            s1[p] = Pair{_s1[2 * p], _s1[2 * p + 1]};
            s2[p] = Pair{_s2[2 * p], _s2[2 * p + 1]};
            c[p] = Pair{_coefficients[2 * p], _coefficients[2 * p + 1]};
        }
        double energy = _energy;
        for (size_t i = 0; i < n; ++i) {
            const double x = values[i];
            const Pair xx = {x, x};
            for (size_t p = 0; p < 4; ++p) {
                // x - s2 does not wait for the previous step's result: only the product and one
                // sum lie on the recursion's chain.
                const Pair s0 = (xx - s2[p]) + c[p] * s1[p];
                s2[p] = s1[p];
                s1[p] = s0;
            }
            energy += x * x;
        }
        for (size_t p = 0; p < 4; ++p) {
            for (size_t h = 0; h < 2; ++h) {
                _s1[2 * p + h] = s1[p][h];
                _s2[2 * p + h] = s2[p][h];
            }
        }
        _energy = energy;
        _filled += n;
        values += n;
        count -= n;
        if (_filled == _blockLength)
            _EndBlock(text);
    }
}

void Dtmf::_EndBlock(std::string& text) {
    // Each filter's sum over the block, sum x[m] e^(-j w m), then referred to the absolute time
    // of the block's first sample, so that the blocks of a steady tone add up coherently and a
    // tone off its frequency turns by the same angle from block to block.
    Block& block = _recent[_blocks % dtmf_impl::kWindowBlocks];
    for (size_t f = 0; f < 8; ++f) {
        const double yr = _s1[f] - _cos[f] * _s2[f];
        const double yi = _sin[f] * _s2[f];
        const double tr = _tail[f].re * yr - _tail[f].im * yi;
        const double ti = _tail[f].re * yi + _tail[f].im * yr;
        const Phasor& ref = _reference[f];
        block.bins[f] = {ref.re * tr - ref.im * ti, ref.re * ti + ref.im * tr};
        const Phasor& rot = _blockRotation[f];
        double nr = ref.re * rot.re - ref.im * rot.im;
        double ni = ref.re * rot.im + ref.im * rot.re;
        const double norm = 1.0 / dtmf_impl::Magnitude(nr, ni);
        _reference[f] = {nr * norm, ni * norm};
        _s1[f] = 0.0;
        _s2[f] = 0.0;
    }
    block.energy = _energy;
    _energy = 0.0;
    _filled = 0;
    ++_blocks;
    if (_blocks < dtmf_impl::kWindowBlocks)
        return;

    std::array<Phasor, 8> window{};
    double energy = 0.0;
    for (const Block& b : _recent) {
        for (size_t f = 0; f < 8; ++f) {
            window[f].re += b.bins[f].re;
            window[f].im += b.bins[f].im;
        }
        energy += b.energy;
    }
    const Block& older = _recent[(_blocks - 2) % dtmf_impl::kWindowBlocks];
    // The window covers samples [(blocks - 3) L, blocks L).
    const double centre = double(_blocks) * double(_blockLength) - _windowLength / 2.0;
    int row = -1, col = -1;
    const bool key = _Classify(window, energy, row, col);
    const double w = _windowLength;
    const auto fraction = [&](int r, int c) {
        const double fr = dtmf_impl::Magnitude(window[r].re, window[r].im) / std::max(_run.refRow, 1e-300);
        const double fc = dtmf_impl::Magnitude(window[c + 4].re, window[c + 4].im) / std::max(_run.refCol, 1e-300);
        return std::clamp(0.5 * (fr + fc), 0.0, 1.0);
    };
    const auto sameKey = [&] { return key && row == _run.row && col == _run.col; };

    if (_state == State::Tone || _state == State::Gap)
        _AddAdvance(block, older);

    if (_state == State::Tone) {
        if (sameKey()) {
            _run.refRow = std::max(_run.refRow, dtmf_impl::Magnitude(window[row].re, window[row].im));
            _run.refCol = std::max(_run.refCol, dtmf_impl::Magnitude(window[col + 4].re, window[col + 4].im));
            _run.lastRow = dtmf_impl::Magnitude(window[row].re, window[row].im);
            _run.lastCol = dtmf_impl::Magnitude(window[col + 4].re, window[col + 4].im);
            _run.lastCentre = centre;
            return;
        }
        _state = State::Gap;
    }
    if (_state == State::Gap) {
        const double lastFraction = std::clamp(
            0.5 * (_run.lastRow / std::max(_run.refRow, 1e-300) + _run.lastCol / std::max(_run.refCol, 1e-300)), 0.0,
            1.0);
        _run.end = _run.lastCentre + (lastFraction - 0.5) * w;
        const double bridge = dtmf_impl::kBridgeMs * _rate / 1000.0;
        if (sameKey()) {
            const double resumed = centre + (0.5 - fraction(row, col)) * w;
            if (resumed - _run.end < bridge) {
                _state = State::Tone;
                _run.lastRow = dtmf_impl::Magnitude(window[row].re, window[row].im);
                _run.lastCol = dtmf_impl::Magnitude(window[col + 4].re, window[col + 4].im);
                _run.lastCentre = centre;
                return;
            }
        } else if (!key && centre + double(_blockLength) - w / 2.0 - _run.end < bridge) {
            return;  // the tone may still come back in time
        }
        _state = State::Idle;
        _FinishRun(text);
    }
    // Idle: no tone open.
    if (_keyCount > 0) {
        // The earliest start a later tone could have.
        const double nextStart = key ? centre - w / 2.0 : centre + double(_blockLength) - w / 2.0;
        if (_Ms(nextStart - _lastEnd) > double(_config.MaxBreak) + _stepMs)
            _Report(text);
    }
    if (key) {
        _StartRun(row, col, window, centre);
        // The pairs of blocks inside the first window.
        _AddAdvance(_recent[(_blocks - 2) % dtmf_impl::kWindowBlocks], _recent[(_blocks - 3) % dtmf_impl::kWindowBlocks]);
        _AddAdvance(block, older);
        _state = State::Tone;
    }
}

bool Dtmf::_Classify(const std::array<Phasor, 8>& window, double energy, int& row, int& col) const {
    if (energy <= 0.0)
        return false;
    const double n = _windowLength;
    // Mean power of each tone: a sine of amplitude A over the window reads A^2 / 2.
    std::array<double, 8> power{};
    for (size_t f = 0; f < 8; ++f)
        power[f] = 2.0 * (window[f].re * window[f].re + window[f].im * window[f].im) / (n * n);
    const auto strongest = [&](size_t first) {
        size_t best = first;
        for (size_t i = first + 1; i < first + 4; ++i)
            if (power[i] > power[best])
                best = i;
        return best;
    };
    const size_t r = strongest(0);
    const size_t c = strongest(4);
    const double rowPower = power[r];
    const double colPower = power[c];
    // 0 dB is a full-scale sine, mean power 32767^2 / 2.
    const double least = 32767.0 * 32767.0 / 2.0 * dtmf_impl::DbToPower(double(_config.Threshold));
    if (rowPower < least || colPower < least)
        return false;
    if (colPower * dtmf_impl::DbToPower(dtmf_impl::kNormalTwistDb) < rowPower)
        return false;
    if (rowPower * dtmf_impl::DbToPower(dtmf_impl::kReverseTwistDb) < colPower)
        return false;
    const double lead = dtmf_impl::DbToPower(dtmf_impl::kRelativePeakDb);
    for (size_t i = 0; i < 4; ++i) {
        if (i != r && power[i] * lead > rowPower)
            return false;
        if (i + 4 != c && power[i + 4] * lead > colPower)
            return false;
    }
    if (rowPower + colPower < double(_config.SsnRatio) / 100.0 * energy / n)
        return false;
    row = int(r);
    col = int(c) - 4;
    return true;
}

void Dtmf::_StartRun(int row, int col, const std::array<Phasor, 8>& window, double centre) {
    _run = Run();
    _run.row = row;
    _run.col = col;
    _run.firstRow = _run.lastRow = _run.refRow = dtmf_impl::Magnitude(window[row].re, window[row].im);
    _run.firstCol = _run.lastCol = _run.refCol = dtmf_impl::Magnitude(window[col + 4].re, window[col + 4].im);
    _run.firstCentre = _run.lastCentre = centre;
}

void Dtmf::_AddAdvance(const Block& newer, const Block& older) {
    const size_t bins[2] = {size_t(_run.row), size_t(_run.col) + 4};
    for (size_t k = 0; k < 2; ++k) {
        const Phasor& a = newer.bins[bins[k]];
        const Phasor& b = older.bins[bins[k]];
        _run.advance[k].re += a.re * b.re + a.im * b.im;
        _run.advance[k].im += a.im * b.re - a.re * b.im;
    }
}

bool Dtmf::_FinishRun(std::string& text) {
    const double firstFraction = std::clamp(
        0.5 * (_run.firstRow / std::max(_run.refRow, 1e-300) + _run.firstCol / std::max(_run.refCol, 1e-300)), 0.0,
        1.0);
    _run.start = _run.firstCentre + (0.5 - firstFraction) * _windowLength;
    const char key = dtmf_impl::kKeys[_run.row][_run.col];
    const double toneMs = _Ms(_run.end - _run.start);
    if (toneMs < double(_config.MinSignal) - _stepMs || toneMs > double(_config.MaxSignal) + _stepMs) {
        _DropText("tone length (ms)", toneMs);
        return false;
    }
    const double blockSeconds = double(_blockLength) / _rate;
    const double nominal[2] = {dtmf_impl::kFrequencies[size_t(_run.row)], dtmf_impl::kFrequencies[size_t(_run.col) + 4]};
    for (size_t k = 0; k < 2; ++k) {
        const double turn = std::atan2(_run.advance[k].im, _run.advance[k].re);
        const double deviation = turn / (2.0 * std::numbers::pi * blockSeconds) / nominal[k];
        if (!(std::fabs(deviation) <= dtmf_impl::kMaxDeviation)) {
            _DropText("frequency deviation (%)", deviation * 100.0);
            return false;
        }
    }
    bool reported = false;
    if (_keyCount > 0) {
        const double pauseMs = _Ms(_run.start - _lastEnd);
        if (pauseMs > double(_config.MaxBreak) + _stepMs) {
            reported = _Report(text);  // that text ended; this key begins the next
        } else if (pauseMs < double(_config.MinBreak) - _stepMs) {
            _DropText("pause length (ms)", pauseMs);
            return false;
        }
    }
    if (_keyCount == kMaxTextKeys) {
        _DropText("keys in the text", double(_keyCount + 1));
        return reported;
    }
    _keys[_keyCount++] = key;
    _lastEnd = _run.end;
    if (_config.VerboseMode)
        rtlog::Write(dtmf_impl::kLogLevel, "DTMF: key '%c' accepted: tone %.1f ms, text of %u keys", key, toneMs,
                     unsigned(_keyCount));
    return reported;
}

bool Dtmf::_Report(std::string& text) {
    if (_keyCount == 0)
        return false;
    if (_config.VerboseMode)
        rtlog::Write(dtmf_impl::kLogLevel, "DTMF: text of %u keys ended", unsigned(_keyCount));
    text.append(_keys.data(), _keyCount);
    _keyCount = 0;
    return true;
}

void Dtmf::_DropText(const char* why, double value) {
    if (_config.VerboseMode)
        rtlog::Write(dtmf_impl::kLogLevel, "DTMF: key '%c' refused, text of %u keys dropped: %s %.1f outside its window",
                     dtmf_impl::kKeys[_run.row][_run.col], unsigned(_keyCount), why, value);
    _keyCount = 0;
}

}  // namespace dsp
