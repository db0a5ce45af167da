#pragma once

// Snapshot of a value statistic: number of observations, average, extremes and when the
// maximum occurred, with a one-line text form and a JSON form.

#include <cstdint>
#include <iosfwd>

#include "metrics/IJsonSerializable.h"

namespace metrics {

template <typename T>
class ValueStatData : public IJsonSerializable {
public:
    uint64_t steps = 0;
    T avg{};
    T min{};
    T max{};
    int64_t maxTimeNs = 0;  // when max was observed, nanoseconds since 1970
    int32_t precision = 0;  // decimals of the text form

    // Steps, average and extremes back to 0.
    void Reset();

    // " steps=N max=M at HH:MM:SS avg=A min=m"; ": steps=0" when empty. Leaves the stream in
    // fixed notation with the precision.
    std::wostream& ToStream(std::wostream& os) const;

    void GetToJson(JSON::Value& out) const override;
    bool SetFromJson(const JSON::Value& in) override;
};

extern template class ValueStatData<int>;
extern template class ValueStatData<unsigned int>;
extern template class ValueStatData<long>;
extern template class ValueStatData<unsigned long>;
extern template class ValueStatData<float>;
extern template class ValueStatData<double>;

}  // namespace metrics
