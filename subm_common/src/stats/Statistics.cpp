/*
 * Turns raw steps and samples into printable figures. The recording calls update only the live
 * data and stamps; ReadStatData then builds a separate snapshot in which average, ratio, scale and
 * divisor are applied, so reading never alters what was recorded. GetStatData can clear after
 * taking that snapshot, and the string, stream and log calls of both statistics go through it with
 * reset set, so each of them ends the period. A duration step left open outlives such a clear,
 * whereas Init drops it.
 */
#include "stats/Statistics.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "time/DateTime.h"

namespace {

// A scaled figure converted back to an integer type, truncating toward zero. Values beyond the
// type's range stick at its ends (a plain conversion would be undefined), NaN reads as 0.
template <class T>
T FromScaled(double value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        if (std::isnan(value))
            return T(0);
        // The largest int64_t has no exact double and rounds up to 2 to the power 63, itself out
        // of range; hence >= rather than >, so that this value never reaches the cast below.
        if (value >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        if (value <= static_cast<double>(std::numeric_limits<T>::lowest()))
            return std::numeric_limits<T>::lowest();
        return static_cast<T>(value);
    }
}

void WriteToProcessLog(std::wstring&& text) {
    Environment env;
    if (std::shared_ptr<IDebugLog> log = env->DebugLog())
        log->LogRecord(std::move(text));
}

// Records are system texts: never grouped digits or a local decimal comma.
std::wostringstream MakeStream() {
    std::wostringstream os;
    os.imbue(std::locale::classic());
    return os;
}

void PutMaxTime(std::wostream& os, std::chrono::system_clock::time_point maxTime) {
    DateTime::PutTime<wchar_t, false, false>(maxTime, L" at %T").ToStream(os);
}

}  // namespace

// ---- DurStatData ----------------------------------------------------------------------------

std::wostream& DurStatData::ToStream(std::wostream& os) const {
    if (!Name)
        return os;
    os << *Name << L": steps=" << Steps;
    // Without steps there are no extremes to show, so the line ends after "steps=0".
    if (Steps != 0) {
        os << L" max=" << Max;
        PutMaxTime(os, MaxTime);
        os << L" avg=" << Avg << L" min=" << Min << L" ratio=" << std::fixed << std::setprecision(6) << Ratio;
    }
    return os;
}

std::wstring DurStatData::ToString() const {
    std::wostringstream os = MakeStream();
    ToStream(os);
    return std::move(os).str();
}

void DurStatData::ToLog() const {
    WriteToProcessLog(ToString());
}

std::wostream& operator<<(std::wostream& os, const DurStatData& data) {
    return data.ToStream(os);
}

// ---- DurStatistic ---------------------------------------------------------------------------

DurStatistic::DurStatistic(std::wstring name) {
    _data.Name = std::make_shared<const std::wstring>(std::move(name));
}

void DurStatistic::Init(int32_t divisor, double scale) {
    Clear();
    // Clear deliberately leaves an open step alone, so a full restart has to drop it here.
    _begin = 0;
    _divisor = divisor;
    _scale = scale;
}

void DurStatistic::Clear() {
    _data.Steps = 0;
    // A negative minimum tells _RecordStep that no length has been taken yet; 0 would not do, as
    // it is a valid length that no later step could undercut.
    _data.Min = -1;
    _data.Max = 0;
    _data.Total = 0;
    // Steps of length 0 never exceed the starting maximum of 0, so a period made only of them
    // reports this moment as its maximum time.
    _data.MaxTime = std::chrono::system_clock::now();
    _first = 0;
    _last = 0;
}

void DurStatistic::_RecordStep(int64_t length, int64_t end) {
    ++_data.Steps;
    _data.Total += length;
    if (length > _data.Max) {
        _data.Max = length;
        _data.MaxTime = std::chrono::system_clock::now();
    }
    // Lengths 15 and then 5 move the minimum from -1 to 15 to 5.
    if (length < _data.Min || _data.Min < 0)
        _data.Min = length;
    // The end of this step opens the next one, which is what lets End alone measure successive
    // gaps.
    _begin = end;
    _last = end;
}

void DurStatistic::Begin(int64_t stamp) {
    // A step already open is replaced without being counted.
    _begin = stamp;
    if (_first == 0)
        _first = stamp;
}

void DurStatistic::End(int64_t stamp) {
    // End(100), End(110), End(125) on a fresh statistic: the first call only opens a step, the
    // others record 10 and 15, giving a total of 25 over a span of 25 and a ratio of 1.
    if (_begin != 0) {
        // A step left open across a reset starts the span of the new period.
        if (_first == 0)
            _first = _begin;
        _RecordStep(stamp - _begin, stamp);
        return;
    }
    if (_first == 0)
        _first = stamp;
    _begin = stamp;
    _last = stamp;
}

void DurStatistic::AddStep(int64_t begin, int64_t end) {
    _begin = begin;
    // A begin of 0 means there is no earlier stamp to measure from. AddStep(0, 50) counts no step
    // but leaves 50 as the open stamp, so a following End(60) records 10.
    if (begin == 0) {
        if (_first == 0)
            _first = end;
        _begin = end;
        _last = end;
        return;
    }
    if (_first == 0)
        _first = begin;
    _RecordStep(end - begin, end);
}

DurStatData DurStatistic::ReadStatData() const {
    DurStatData out;
    out.Name = _data.Name;
    // The defaults stay as they are, so the -1 that marks a missing minimum is not scaled or
    // divided.
    if (_data.Steps == 0)
        return out;
    out.Steps = _data.Steps;
    out.Min = _data.Min;
    out.Max = _data.Max;
    out.Total = _data.Total;
    out.MaxTime = _data.MaxTime;
    // Integer division, done before scaling: a total of 29 over 3 steps gives 9.
    out.Avg = _data.Total / _data.Steps;
    out.Span = _last - _first;
    // Taken from the unscaled figures, so later truncation does not affect it. Steps 100 to 120
    // and 150 to 160 give 30 / 60 = 0.5. The span is 0 when the only step has length 0.
    out.Ratio = out.Span != 0 ? static_cast<double>(out.Total) / static_cast<double>(out.Span) : 0.0;
    if (_scale != 1.0) {
        // Each figure is truncated by itself, so they need not agree exactly afterwards: with
        // scale 0.5 a total of 29 becomes 14 and an average of 9 becomes 4.
        for (int64_t* figure : {&out.Max, &out.Min, &out.Avg, &out.Total, &out.Span})
            *figure = FromScaled<int64_t>(static_cast<double>(*figure) * _scale);
    }
    if (_divisor > 1) {
        // Also truncates: 1999 with divisor 1000 reads as 1.
        for (int64_t* figure : {&out.Max, &out.Min, &out.Avg, &out.Total, &out.Span})
            *figure /= _divisor;
    }
    return out;
}

DurStatData DurStatistic::GetStatData(bool reset) {
    // The snapshot must come first, since Clear wipes the figures it is made from.
    DurStatData out = ReadStatData();
    if (reset)
        Clear();
    return out;
}

std::wstring DurStatistic::StatDataToString() {
    return GetStatData(true).ToString();
}

std::wostream& DurStatistic::StatDataToStream(std::wostream& os) {
    return GetStatData(true).ToStream(os);
}

void DurStatistic::Log() {
    GetStatData(true).ToLog();
}

std::wostream& operator<<(std::wostream& os, DurStatistic& statistic) {
    return statistic.StatDataToStream(os);
}

// ---- ValStatData ----------------------------------------------------------------------------

template <class T>
void ValStatData<T>::Reset() {
    // MaxTime keeps its old value, which ToStream does not print while Steps is 0.
    Steps = 0;
    Avg = 0.0;
    Min = T();
    Max = T();
}

template <class T>
std::wostream& ValStatData<T>::ToStream(std::wostream& os) const {
    if (!Name)
        return os;
    os << *Name << L": steps=" << Steps;
    if (Steps != 0) {
        // Floating figures are widened so that float and double print alike.
        using Printed = std::conditional_t<std::is_floating_point_v<T>, double, T>;
        // For an integer T the precision shows only in the average, as in avg=7.33 with precision
        // 2.
        os << std::fixed << std::setprecision(Precision);
        os << L" max=" << static_cast<Printed>(Max);
        PutMaxTime(os, MaxTime);
        os << L" avg=" << Avg << L" min=" << static_cast<Printed>(Min);
    }
    return os;
}

template <class T>
std::wstring ValStatData<T>::ToString() const {
    std::wostringstream os = MakeStream();
    ToStream(os);
    return std::move(os).str();
}

template <class T>
void ValStatData<T>::ToLog() const {
    WriteToProcessLog(ToString());
}

// ---- ValStatistic ---------------------------------------------------------------------------

template <class T>
ValStatistic<T>::ValStatistic(std::wstring_view name, double scale, int32_t precision) : _scale(scale) {
    _data.Name = std::make_shared<const std::wstring>(name);
    _data.Precision = precision;
}

template <class T>
void ValStatistic<T>::AddVal(T value) {
    // The first value of a period overwrites sum and both extremes, which is why Clear needs to
    // reset nothing but Steps.
    if (_data.Steps == 0) {
        _sum = value;
        _data.Min = value;
        _data.Max = value;
        _data.MaxTime = std::chrono::system_clock::now();
        _data.Steps = 1;
        return;
    }
    // Written as comparisons that a NaN fails, so that it moves neither end.
    if (_data.Min > value)
        _data.Min = value;
    if (value > _data.Max) {
        _data.Max = value;
        _data.MaxTime = std::chrono::system_clock::now();
    }
    if constexpr (std::is_integral_v<T>) {
        // Wraps like the unsigned types rather than leaving a signed overflow undefined.
        using U = std::make_unsigned_t<T>;
        _sum = static_cast<T>(static_cast<U>(static_cast<U>(_sum) + static_cast<U>(value)));
    } else {
        _sum = _sum + value;
    }
    ++_data.Steps;
}

template <class T>
ValStatData<T> ValStatistic<T>::ReadStatData() const {
    ValStatData<T> out;
    out.Name = _data.Name;
    // After Clear the live extremes still hold the previous period's figures, so they must not be
    // copied while the count is 0.
    if (_data.Steps == 0)
        return out;
    out.Steps = _data.Steps;
    out.Min = _data.Min;
    out.Max = _data.Max;
    out.MaxTime = _data.MaxTime;
    out.Precision = _data.Precision;
    if (_scale != 1.0) {
        out.Min = FromScaled<T>(static_cast<double>(_data.Min) * _scale);
        out.Max = FromScaled<T>(static_cast<double>(_data.Max) * _scale);
    }
    // Computed in double from the raw sum, not from the truncated extremes: integers 5 and 10 with
    // scale 0.5 give an average of 3.75, while the minimum reads 2 and the maximum 5.
    out.Avg = static_cast<double>(_sum) * _scale / static_cast<double>(_data.Steps);
    return out;
}

template <class T>
ValStatData<T> ValStatistic<T>::GetStatData(bool reset) {
    ValStatData<T> out = ReadStatData();
    if (reset)
        Clear();
    return out;
}

template <class T>
std::wstring ValStatistic<T>::StatDataToString() {
    return GetStatData(true).ToString();
}

template <class T>
std::wostream& ValStatistic<T>::StatDataToStream(std::wostream& os) {
    return GetStatData(true).ToStream(os);
}

template <class T>
void ValStatistic<T>::Log() {
    GetStatData(true).ToLog();
}

// The member bodies are visible only in this source, so a further T needs its own lines here and
// in the header's extern list, or its users fail to link.
template struct ValStatData<double>;
template struct ValStatData<float>;
template struct ValStatData<uint32_t>;
template struct ValStatData<int32_t>;
template struct ValStatData<uint64_t>;
template struct ValStatData<int64_t>;
template class ValStatistic<double>;
template class ValStatistic<float>;
template class ValStatistic<uint32_t>;
template class ValStatistic<int32_t>;
template class ValStatistic<uint64_t>;
template class ValStatistic<int64_t>;

// ---- Statistics -----------------------------------------------------------------------------

void Statistics::Clear() {
    Count1 = 0;
    Count2 = 0;
    Count3 = 0;
    Sum = 0.0;
    Reserved = 0;
    // The extremes start crossed over, so that comparing any figure strictly between these bounds
    // replaces both.
    Min = 2147483647.0;
    Max = -2147483648.0;
    StartTime.SetCurrentLocalTime();
}
