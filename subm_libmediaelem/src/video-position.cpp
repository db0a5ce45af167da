#include "video-position.h"

#include "json/json_value.h"
#include "position-math.h"

namespace media {

namespace {

constexpr ratio::NaturalRatio32 kVideoMillisecond{1, 1000};
constexpr ratio::NaturalRatio32 kVideoMicrosecond{1, 1000000};

ratio::NaturalRatio32 SampleUnit(uint32_t rate) {
    return {1, rate};
}

// Periods of equal value, by cross-multiplication.
bool SamePeriodValue(const ratio::NaturalRatio32& a, const ratio::NaturalRatio32& b) {
    return uint64_t(a.numerator) * b.denominator == uint64_t(b.numerator) * a.denominator;
}

bool VideoOperandFrames(const VideoPosition& self, const VideoPosition& other, ratio::Rounding rounding,
                        int64_t& count) {
    if (!self.IsValid() || !other.IsValid())
        return false;
    if (other.GetCount() == 0 || SamePeriodValue(self.GetFramePeriod(), other.GetFramePeriod())) {
        count = other.GetCount();
        return true;
    }
    return impl::ConvertCount(other.GetCount(), other.GetFramePeriod(), self.GetFramePeriod(), rounding, count);
}

bool AudioOperandFrames(const VideoPosition& self, const AudioPosition& other, ratio::Rounding rounding,
                        int64_t& count) {
    if (!self.IsValid() || !other.IsValid())
        return false;
    if (other.GetCount() == 0) {
        count = 0;
        return true;
    }
    return impl::ConvertCount(other.GetCount(), SampleUnit(other.GetSampleRate()), self.GetFramePeriod(), rounding,
                              count);
}

}  // namespace

bool VideoPosition::Quantify(uint32_t n) {
    if (n == 0)
        return false;
    _count -= _count % int64_t(n);
    return true;
}

double VideoPosition::GetSeconds() const {
    return IsValid() ? double((long double)_count * _period.GetValue()) : 0.0;
}

int64_t VideoPosition::GetMillisecs() const {
    int64_t r = 0;
    return IsValid() && impl::ConvertCount(_count, _period, kVideoMillisecond, ratio::RoundUp, r) ? r : 0;
}

int64_t VideoPosition::GetMicrosecs() const {
    int64_t r = 0;
    return IsValid() && impl::ConvertCount(_count, _period, kVideoMicrosecond, ratio::RoundUp, r) ? r : 0;
}

// Seconds x denominator / numerator in extended precision: dividing by the period's value as a
// double would land whole frames just below themselves (2 s at 1/25 as 49.999...).
static long double FramesInSeconds(double seconds, const ratio::NaturalRatio32& period) {
    return (long double)seconds * period.denominator / period.numerator;
}

bool VideoPosition::SetSeconds(double seconds) {
    return IsValid() && impl::ScaledCount(FramesInSeconds(seconds, _period), _count);
}

bool VideoPosition::SetMillisecs(int64_t milliseconds) {
    return IsValid() && impl::ConvertCountInto(milliseconds, kVideoMillisecond, _period, ratio::RoundDown, _count);
}

bool VideoPosition::SetMicrosecs(int64_t microseconds) {
    return IsValid() && impl::ConvertCountInto(microseconds, kVideoMicrosecond, _period, ratio::RoundDown, _count);
}

bool VideoPosition::Set(const VideoPosition& other) {
    if (!IsValid() || !other.IsValid())
        return false;
    if (SamePeriodValue(_period, other._period)) {
        _count = other._count;
        return true;
    }
    return impl::ConvertCountInto(other._count, other._period, _period, ratio::RoundDown, _count);
}

bool VideoPosition::Set(const AudioPosition& other) {
    if (!IsValid() || !other.IsValid())
        return false;
    return impl::ConvertCountInto(other.GetCount(), SampleUnit(other.GetSampleRate()), _period, ratio::RoundDown,
                                  _count);
}

VideoPosition& VideoPosition::AddSeconds(double seconds) {
    int64_t delta = 0;
    if (IsValid() && impl::ScaledCount(FramesInSeconds(seconds, _period), delta))
        _count += delta;
    return *this;
}

VideoPosition& VideoPosition::SubtractSeconds(double seconds) {
    int64_t delta = 0;
    if (IsValid() && impl::ScaledCount(FramesInSeconds(seconds, _period), delta))
        _count -= delta;
    return *this;
}

VideoPosition& VideoPosition::operator+=(const VideoPosition& other) {
    int64_t n = 0;
    if (VideoOperandFrames(*this, other, ratio::RoundDown, n))
        _count += n;
    return *this;
}

VideoPosition& VideoPosition::operator-=(const VideoPosition& other) {
    int64_t n = 0;
    if (VideoOperandFrames(*this, other, ratio::RoundUp, n))
        _count -= n;
    return *this;
}

VideoPosition& VideoPosition::operator+=(const AudioPosition& other) {
    int64_t n = 0;
    if (AudioOperandFrames(*this, other, ratio::RoundDown, n))
        _count += n;
    return *this;
}

VideoPosition& VideoPosition::operator-=(const AudioPosition& other) {
    int64_t n = 0;
    if (AudioOperandFrames(*this, other, ratio::RoundDown, n))
        _count -= n;
    return *this;
}

VideoPosition VideoPosition::operator+(const VideoPosition& other) const {
    int64_t n = 0;
    return VideoOperandFrames(*this, other, ratio::RoundDown, n) ? VideoPosition(_count + n, _period) : VideoPosition();
}

VideoPosition VideoPosition::operator-(const VideoPosition& other) const {
    int64_t n = 0;
    return VideoOperandFrames(*this, other, ratio::RoundUp, n) ? VideoPosition(_count - n, _period) : VideoPosition();
}

VideoPosition VideoPosition::operator+(const AudioPosition& other) const {
    int64_t n = 0;
    return AudioOperandFrames(*this, other, ratio::RoundDown, n) ? VideoPosition(_count + n, _period) : VideoPosition();
}

VideoPosition VideoPosition::operator-(const AudioPosition& other) const {
    int64_t n = 0;
    return AudioOperandFrames(*this, other, ratio::RoundDown, n) ? VideoPosition(_count - n, _period) : VideoPosition();
}

bool VideoPosition::operator==(const VideoPosition& other) const {
    if (!IsValid() || !other.IsValid())
        return IsValid() == other.IsValid();
    if (_period.numerator == other._period.numerator && _period.denominator == other._period.denominator)
        return _count == other._count;
    return impl::ExactTimesEqual({_count, _period}, {other._count, other._period});
}

bool VideoPosition::operator<(const VideoPosition& other) const {
    if (!IsValid() || !other.IsValid())
        return false;
    if (SamePeriodValue(_period, other._period))
        return _count < other._count;
    return GetSeconds() < other.GetSeconds();
}

void VideoPosition::GetToJson(JSON::Value& value) const {
    value.Clear();
    value.SetTypeObject();
    value[L"pos"] = long(_count);
    _period.GetToJson(value[L"FP"]);
}

bool VideoPosition::SetFromJson(const JSON::Value& value) {
    _count = value.TryGet<long>(L"pos", 0);
    const JSON::Value* period = value.Type() == JSON::ObjectType_Object ? value.Find(L"FP") : nullptr;
    return period && _period.SetFromJson(*period);
}

}  // namespace media
