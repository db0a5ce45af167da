#pragma once

// Snapshot of a duration statistic: number of measured intervals, extremes, average, share of
// measured time in the time spanned by the marks and when the maximum occurred, with a one-line
// text form and a JSON form.

#include <cstdint>
#include <iosfwd>

#include "metrics/IJsonSerializable.h"

namespace metrics {

template <typename T>
class DurationStatData : public IJsonSerializable {
public:
    uint64_t steps = 0;
    T min = T(-1);  // -1 while nothing was measured
    T max{};
    T avg{};
    double ratio = 0.0;     // measured time / time spanned by the marks
    int64_t maxTimeNs = 0;  // when max was measured, nanoseconds since 1970

    // Back to the empty figures (min -1, everything else 0).
    void Reset();

    // "Steps = N max=M at HH:MM:SS avg=A min=m ratio=R.RRRRRR"; "steps = 0" when empty. Leaves
    // the stream in fixed notation with 6 decimals.
    std::wostream& ToStream(std::wostream& os) const;

    void GetToJson(JSON::Value& out) const override;
    bool SetFromJson(const JSON::Value& in) override;
};

extern template class DurationStatData<int>;
extern template class DurationStatData<long>;
extern template class DurationStatData<float>;
extern template class DurationStatData<double>;

}  // namespace metrics
