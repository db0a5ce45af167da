/*
 * Resets the duration figures, prints them as one line and carries them to and from JSON. The
 * field holds the time of the maximum in nanoseconds but the JSON form in microseconds, so a round
 * trip loses the digits below one microsecond. Another T needs an instantiation here and its
 * extern line in the header.
 */
#include "metrics/DurationStatData.h"

#include <chrono>
#include <iomanip>
#include <ostream>

#include "json/json_value.h"
#include "metrics/JsonFields.h"
#include "time/DateTime.h"

namespace metrics {

template <typename T>
void DurationStatData<T>::Reset() {
    steps = 0;
    // -1 marks "nothing measured", because 0 can be a real shortest interval.
    min = T(-1);
    max = T{};
    avg = T{};
    ratio = 0.0;
    maxTimeNs = 0;
}

template <typename T>
std::wostream& DurationStatData<T>::ToStream(std::wostream& os) const {
    if (steps == 0)
        return os << L"steps = " << steps;
    os << L"Steps = " << steps << L" max=" << max;
    std::chrono::system_clock::time_point at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(maxTimeNs))};
    DateTime::PutTime<wchar_t, false, false>(at, L" at %T").ToStream(os);
    return os << L" avg=" << avg << L" min=" << min << L" ratio=" << std::fixed << std::setprecision(6)
              << ratio;
}

template <typename T>
void DurationStatData<T>::GetToJson(JSON::Value& out) const {
    using namespace json_fields;
    WriteNumber(out, L"Steps", steps);
    WriteNumber(out, L"Min", min);
    WriteNumber(out, L"Max", max);
    WriteNumber(out, L"Avg", avg);
    WriteNumber(out, L"Ratio", ratio);
    // Integer division: 1,234,567 ns is written as 1234 and read back as 1,234,000 ns.
    WriteNumber(out, L"MaxTimePoint", maxTimeNs / 1000);
}

template <typename T>
bool DurationStatData<T>::SetFromJson(const JSON::Value& in) {
    using namespace json_fields;
    steps = ReadNumber<unsigned long>(in, L"Steps");
    // A missing member reads as 0, so an absent Min gives 0, not the empty mark -1.
    min = ReadNumber<T>(in, L"Min");
    max = ReadNumber<T>(in, L"Max");
    avg = ReadNumber<T>(in, L"Avg");
    ratio = ReadDouble(in, L"Ratio");
    maxTimeNs = MicrosToNanos(ReadNumber<long>(in, L"MaxTimePoint"));
    return true;
}

template class DurationStatData<int>;
template class DurationStatData<long>;
template class DurationStatData<float>;
template class DurationStatData<double>;

}  // namespace metrics
