/*
 * Holds the figures of a statistic as plain fields and converts them to text, and to JSON and
 * back. The time of the maximum is kept in nanoseconds but travels in JSON as microseconds. The
 * precision is not part of the JSON, so an object filled from it keeps its own.
 */
#include "metrics/ValueStatData.h"

#include <chrono>
#include <iomanip>
#include <ostream>

#include "json/json_value.h"
#include "metrics/JsonFields.h"
#include "time/DateTime.h"

namespace metrics {

template <typename T>
void ValueStatData<T>::Reset() {
    // maxTimeNs and precision stay as they are; in ValueStat the first sample after a reset sets
    // the time anew.
    steps = 0;
    avg = T{};
    min = T{};
    max = T{};
}

template <typename T>
std::wostream& ValueStatData<T>::ToStream(std::wostream& os) const {
    if (steps == 0)
        return os << L": steps=" << steps;
    // Fixed notation and precision affect only the floating-point types: with precision 2 a double
    // 1.5 prints as 1.50, while an int 15 stays 15.
    os << L" steps=" << steps << std::fixed << std::setprecision(precision) << L" max=" << max;
    std::chrono::system_clock::time_point at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(maxTimeNs))};
    DateTime::PutTime<wchar_t, false, false>(at, L" at %T").ToStream(os);
    return os << L" avg=" << avg << L" min=" << min;
}

template <typename T>
void ValueStatData<T>::GetToJson(JSON::Value& out) const {
    using namespace json_fields;
    WriteNumber(out, L"Steps", steps);
    WriteNumber(out, L"Min", min);
    WriteNumber(out, L"Max", max);
    WriteNumber(out, L"Avg", avg);
    // Integer division drops the part below a microsecond: 1999 ns is written as 1.
    WriteNumber(out, L"MaxTimePoint", maxTimeNs / 1000);
}

template <typename T>
bool ValueStatData<T>::SetFromJson(const JSON::Value& in) {
    using namespace json_fields;
    steps = ReadNumber<unsigned long>(in, L"Steps");
    min = ReadNumber<T>(in, L"Min");
    max = ReadNumber<T>(in, L"Max");
    avg = ReadNumber<T>(in, L"Avg");
    maxTimeNs = MicrosToNanos(ReadNumber<long>(in, L"MaxTimePoint"));
    return true;
}

// The member templates are defined only here, so a further T must be instantiated here to link.
template class ValueStatData<int>;
template class ValueStatData<unsigned int>;
template class ValueStatData<long>;
template class ValueStatData<unsigned long>;
template class ValueStatData<float>;
template class ValueStatData<double>;

}  // namespace metrics
