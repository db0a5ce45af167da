#include "audio-position.h"

#include <cmath>

#include "json/json_value.h"
#include "position-math.h"
#include "video-position.h"

namespace media {

namespace impl {

bool ConvertCount(int64_t count, const ratio::NaturalRatio32& from, const ratio::NaturalRatio32& to,
                  ratio::Rounding rounding, int64_t& result) {
    return ratio::ResampleCounter(count, from, to, result, rounding);
}

bool ConvertCountInto(int64_t count, const ratio::NaturalRatio32& from, const ratio::NaturalRatio32& to,
                      ratio::Rounding rounding, int64_t& target) {
    int64_t r = 0;
    if (!ConvertCount(count, from, to, rounding, r))
        return false;
    target = r;
    return true;
}

namespace {

// Whole seconds and the remainder over the time's own denominator, both truncated toward zero.
struct SplitTime {
    __int128 whole;
    __int128 remainder;
    uint32_t denominator;
};

SplitTime Split(const ExactTime& t) {
    const int64_t n = t.unit.numerator;
    const int64_t d = t.unit.denominator;
    if (n == 1)
        return {t.count / d, t.count % d, uint32_t(d)};
    const __int128 p = __int128(n) * (t.count % d);
    return {__int128(n) * (t.count / d) + p / d, p % d, uint32_t(d)};
}

}  // namespace

bool ExactTimesEqual(const ExactTime& a, const ExactTime& b) {
    const SplitTime x = Split(a), y = Split(b);
    return x.whole == y.whole && x.remainder * y.denominator == y.remainder * x.denominator;
}

bool ScaledCount(long double value, int64_t& count) {
    // A count that came from a count through seconds lands a hair below the whole number it
    // stands for (35380 / 48000 * 48000 = 35379.99999...); a millionth of a unit of slack keeps
    // such a round trip on its own count without moving any time that was meant.
    constexpr long double kSlack = 1e-6L;
    const long double t = value < 0 ? -std::floor(-value + kSlack) : std::floor(value + kSlack);
    // 2^63 is exact in extended precision; anything at or past it cannot be held.
    if (!(t > -9223372036854775808.0L - 1.0L && t < 9223372036854775808.0L))
        return false;
    count = int64_t(t);
    return true;
}

}  // namespace impl

template class impl::PositionArithmetic<AudioPosition, VideoPosition>;

double AudioPosition::GetSeconds() const {
    return _rate == 0 ? 0.0 : double((long double)_count / (long double)_rate);
}

AudioPosition AudioPosition::FromSeconds(uint32_t rate, double seconds) {
    int64_t count = 0;
    if (rate == 0)
        return {};
    impl::ScaledCount((long double)rate * seconds, count);
    return {count, rate};
}

AudioPosition AudioPosition::FromMillisecs(uint32_t rate, int64_t milliseconds) {
    AudioPosition p(0, rate);
    if (rate != 0 && !p.SetMillisecs(milliseconds))
        p._count = 0;
    return p;
}

AudioPosition AudioPosition::FromMicrosecs(uint32_t rate, int64_t microseconds) {
    AudioPosition p(0, rate);
    if (rate != 0 && !p.SetMicrosecs(microseconds))
        p._count = 0;
    return p;
}

bool AudioPosition::operator==(const AudioPosition& other) const {
    if (!IsValid() || !other.IsValid())
        return IsValid() == other.IsValid();
    if (_rate == other._rate)
        return _count == other._count;
    return impl::ExactTimesEqual({_count, Unit()}, {other._count, other.Unit()});
}

bool AudioPosition::operator<(const AudioPosition& other) const {
    if (!IsValid() || !other.IsValid())
        return false;
    if (_rate == other._rate)
        return _count < other._count;
    // Exact: the cross products of a 64-bit count and a 32-bit rate fit in 128 bits.
    return __int128(_count) * other._rate < __int128(other._count) * _rate;
}

bool AudioPosition::operator==(const VideoPosition& other) const {
    if (!IsValid() || !other.IsValid())
        return IsValid() == other.IsValid();
    return impl::ExactTimesEqual({_count, Unit()}, {other.GetCount(), other.GetFramePeriod()});
}

bool AudioPosition::operator<(const VideoPosition& other) const {
    return IsValid() && other.IsValid() && GetSeconds() < other.GetSeconds();
}

bool AudioPosition::operator>(const VideoPosition& other) const {
    return IsValid() && other.IsValid() && GetSeconds() > other.GetSeconds();
}

void AudioPosition::GetToJson(JSON::Value& value) const {
    value.Clear();
    value.SetTypeObject();
    value[L"pos"] = long(_count);
    value[L"Fs"] = _rate;
}

bool AudioPosition::SetFromJson(const JSON::Value& value) {
    _count = value.TryGet<long>(L"pos", 0);
    _rate = value.TryGet<unsigned int>(L"Fs", 0u);
    return _rate != 0;
}

}  // namespace media
