/*
 * Compares video positions, converts them to seconds and stores them as JSON. Comparisons settle
 * invalid operands first and use the integer counts where the periods allow it; only ordering
 * across periods of different value goes through floating-point seconds.
 */
#include "video-position.h"

#include "json/json_value.h"
#include "position-math.h"

namespace media {

template class impl::PositionArithmetic<VideoPosition, AudioPosition>;

namespace {

// Periods of equal value, by cross-multiplication.
bool SamePeriodValue(const ratio::NaturalRatio32& a, const ratio::NaturalRatio32& b) {
    // Widened before multiplying, so the products of 32-bit terms do not overflow: 1/25 and 2/50
    // both give 50.
    return uint64_t(a.numerator) * b.denominator == uint64_t(b.numerator) * a.denominator;
}

}  // namespace

double VideoPosition::GetSeconds() const {
    return IsValid() ? double((long double)_count * _period.GetValue()) : 0.0;
}

bool VideoPosition::operator==(const VideoPosition& other) const {
    if (!IsValid() || !other.IsValid())
        return IsValid() == other.IsValid();
    if (_period.numerator == other._period.numerator && _period.denominator == other._period.denominator)
        return _count == other._count;
    return impl::ExactTimesEqual({_count, _period}, {other._count, other._period});
}

bool VideoPosition::operator<(const VideoPosition& other) const {
    // An invalid position is neither before nor after another, although == holds two invalid ones
    // equal.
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
    // The count is replaced even when the period then fails to read.
    _count = value.TryGet<long>(L"pos", 0);
    const JSON::Value* period = value.Type() == JSON::ObjectType_Object ? value.Find(L"FP") : nullptr;
    return period && _period.SetFromJson(*period);
}

}  // namespace media
