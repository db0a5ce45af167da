/*
 * Turns pairs of time stamps into scaled integer gaps, counts them in buckets and logs a summary
 * line per period. Setup must come first, as it sizes the buckets; BeginTime and EndTime then feed
 * samples, and EndTime itself checks whether the period is over. Minimum, maximum and count are
 * kept per sample, while mean and deviations are worked out from the buckets on demand. The
 * running figures live in _current and are copied to _last for readers.
 */
#include "stats/Histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"

Histogram::Histogram(std::wstring title, WallClockSeconds clock)
    : _title(std::move(title)), _period(1, clock) {}

void Histogram::Setup(HistogramMode mode, uint32_t periodMinutes, int64_t step, uint32_t divisor,
                      int32_t lower, int32_t upper) {
    if (divisor == 0)
        throw std::invalid_argument("Histogram::Setup: the divisor is 0");
    if (lower >= upper)
        throw std::invalid_argument("Histogram::Setup: the lower bound is not below the upper bound");
    if (step <= 0)
        throw std::invalid_argument("Histogram::Setup: the step is not above 0");
    // The outer buckets stand for lower - 1 and upper + 1, which must be representable.
    if (lower == std::numeric_limits<int32_t>::min() || upper == std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("Histogram::Setup: a bound is at the end of the 32-bit range");

    _mode = mode;
    _period.SetMinuteNum(periodMinutes);
    _step = step;
    _divisor = divisor;
    _halfStep = step >> 1;
    _lowIndex = lower - 1;
    _highIndex = upper + 1;
    // One bucket per value plus the two outer ones: bounds 0 and 10 give 11 + 2 = 13 buckets,
    // standing for -1 to 11. The subtraction is done in 64 bits because the bounds may span nearly
    // the whole 32-bit range.
    _buckets.assign(static_cast<size_t>(static_cast<int64_t>(upper) - lower + 3), 0);
    _Clear();
    _last = _current;
}

void Histogram::BeginTime(int64_t stamp) {
    if (_begin != 0)
        EndTime(stamp);
    // Stored after EndTime, which sets _begin to 0. Stamps 100, 120 and 143 give the gaps 20 and
    // 23; a stamp of 0 reads as no open sample.
    _begin = stamp;
}

// Expects an open sample: _begin is not tested, so without one the stamp itself would be taken as
// the gap.
void Histogram::EndTime(int64_t stamp) {
    const int64_t d = stamp - _begin;
    _begin = 0;
    if (_buckets.empty())
        return;  // not set up: there is nowhere to count the sample

    int64_t value64;
    if (_step == static_cast<int64_t>(_divisor)) {
        value64 = d;
    } else {
        // In 128 bits, so that a long gap times the divisor cannot overflow.
        const __int128 scaled = static_cast<__int128>(d) * static_cast<__int128>(_divisor) + _halfStep;
        // With a step of 1000000000 and a divisor of 1000, a gap of 2600000 scales to 2600000000,
        // becomes 3100000000 with the half step, and divides to 3.
        const __int128 units = scaled / _step;
        value64 = units > std::numeric_limits<int64_t>::max()   ? std::numeric_limits<int64_t>::max()
                  : units < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                                : static_cast<int64_t>(units);
    }
    // A gap beyond the 32-bit range counts at its end rather than wrapping into a wrong bucket.
    const int32_t value = value64 > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                          : value64 < std::numeric_limits<int32_t>::min()
                              ? std::numeric_limits<int32_t>::min()
                              : static_cast<int32_t>(value64);

    const double v = static_cast<double>(value);
    // Strictly greater, so the time kept is that of the first sample to reach the maximum.
    if (v > _current.Max) {
        _current.Max = v;
        _current.MaxTime.SetCurrentLocalTime();
    }
    if (_current.Min > v)
        _current.Min = v;

    // With bounds 0 and 10, -5 goes to bucket 0, 4 to bucket 5, and 50, cut to 11, to the last
    // bucket, 12.
    const size_t index =
        value < _lowIndex
            ? 0
            : static_cast<size_t>(static_cast<int64_t>(std::min(value, _highIndex)) - _lowIndex);
    ++_buckets[index];
    ++_current.Count;

    // Checked after counting, so the sample that reveals a new period still belongs to the line of
    // the old one.
    CheckPrint();
}

void Histogram::IncCounter(const std::wstring& key) {
    ++_counters[key];
}

void Histogram::SetCounter(const std::wstring& key, int32_t value) {
    _counters[key] = value;
}

void Histogram::CalculateStatistics() {
    const uint64_t n = _current.Count;
    double e = 0.0;
    double j = 0.0;
    double s = 0.0;
    // The outer buckets weigh in as lower - 1 and upper + 1, however far out their samples were.
    // Samples 20, 20, 21 and 23 give E = 84 / 4 = 21, J = 4 / 4 = 1 and S = sqrt(6 / 4) = 1.22474.
    if (n != 0) {
        const double count = static_cast<double>(n);
        for (size_t k = 0; k < _buckets.size(); ++k)
            e += static_cast<double>(_lowIndex + static_cast<int64_t>(k)) * static_cast<double>(_buckets[k]);
        e /= count;
        for (size_t k = 0; k < _buckets.size(); ++k) {
            const double diff = static_cast<double>(_lowIndex + static_cast<int64_t>(k)) - e;
            j += std::fabs(diff) * static_cast<double>(_buckets[k]);
            s += diff * diff * static_cast<double>(_buckets[k]);
        }
        j /= count;
        s = std::sqrt(s / count);
    }
    _current.E = e;
    _current.J = j;
    _current.S = s;
    _last = _current;
}

void Histogram::Print() {
    if (!_print)
        return;
    Environment env;
    std::shared_ptr<IDebugLog> log = env->DebugLog();
    if (!log || log->GetLogLevel() <= 2)
        return;
    // Keys outlive a clear, so once a counter exists a period without samples can still be
    // written.
    if (_current.Count == 0 && _counters.empty())
        return;

    std::wostringstream os;
    os.imbue(std::locale::classic());
    os << L"STATISTICS: " << _title << L":";
    for (const auto& [key, value] : _counters)
        os << L" " << key << L"=" << value;
    if (_current.Count != 0) {
        // Also refreshes what GetStat returns; the early returns above leave that untouched.
        CalculateStatistics();
        os << L" N=" << _current.Count << L", E=" << _current.E;
        if (_mode == HistogramModeFull)
            os << L", J=" << _current.J << L", S=" << _current.S;
        wchar_t time[16];
        _current.MaxTime.FormatTime(time, L':');
        os << L", Min=" << _current.Min << L", Max=" << _current.Max << L"(" << time << L")" << L", Unit=1/"
           << _current.Unit;
        PrintHistogram(os);
    }
    log->LogRecord(std::move(os).str());
}

void Histogram::PrintHistogram(std::wostringstream& os) const {
    if (!_printBuckets || _current.Count == 0)
        return;
    os << L" Histogram: ";
    const double count = static_cast<double>(_current.Count);
    for (size_t k = 0; k < _buckets.size(); ++k) {
        if (_buckets[k] == 0)
            continue;
        if (k == 0)
            os << L" least:";
        else if (k + 1 == _buckets.size())
            os << L" greatest:";
        else
            os << L" [" << (_lowIndex + static_cast<int64_t>(k)) << L"]:";
        os << static_cast<double>(_buckets[k]) / count * 100.0;
    }
}

void Histogram::CheckPrint() {
    if (_period.CheckMinue()) {
        Print();
        // Runs even when Print wrote nothing, so unprinted figures do not carry over into the next
        // period.
        _Clear();
    }
}

void Histogram::PrintReset() {
    Print();
    _Clear();
}

void Histogram::_Clear() {
    std::fill(_buckets.begin(), _buckets.end(), 0);
    // An open sample is dropped, so the next BeginTime only opens a new one.
    _begin = 0;
    _current.E = 0.0;
    _current.J = 0.0;
    _current.S = 0.0;
    _current.Min = 2147483647.0;
    _current.Max = -2147483648.0;
    _current.MaxTime.SetCurrentLocalTime();
    _current.Count = 0;
    _current.Unit = _divisor;
    for (auto& counter : _counters)
        counter.second = 0;
}
