#pragma once

// Run-time figures of the service: DurStatistic measures durations between time stamps its
// owner passes in (steps of work, gaps between events); ValStatistic<T> keeps count, minimum,
// maximum and average of sampled values. Each hands out a snapshot (DurStatData,
// ValStatData<T>) that renders itself as one line:
//
//     Net (mks): steps=4 max=15 at 10:00:01 avg=9 min=5 ratio=0.250000
//     Queue: steps=3 max=12 at 14:03:07 avg=7.33 min=3
//
// Neither decides when to report: the owner reads or logs the statistic when its own period
// has passed (usually when a MinuteDetector fires), which also starts the next period. Owners
// name their statistics "STATISTICS: <what> (<unit>)" and pass monotonic-clock stamps with a
// scale that turns ticks into that unit.
//
// DurStatistic and ValStatistic are not synchronised; the ...Locked wrappers allow one writing
// thread and any number of readers without blocking the writer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "os/SpinLock.h"
#include "time/UnpackedValue.h"

using StatName = std::shared_ptr<const std::wstring>;

// A computed snapshot of a DurStatistic. Times are in the owner's unit after scale and divisor.
struct DurStatData {
    StatName Name;  // shared with the statistic; null only in a default-made value
    int32_t Steps = 0;
    int64_t Min = -1;  // -1 while no step was measured
    int64_t Max = 0;
    int64_t Avg = 0;
    int64_t Total = 0;
    int64_t Span = 0;    // start of the first step to the end of the last one
    double Ratio = 0.0;  // Total / Span, the share of the span spent inside steps
    std::chrono::system_clock::time_point MaxTime{};  // when the maximum was recorded

    // Writes nothing when the name is null. Leaves the stream in fixed notation, precision 6.
    std::wostream& ToStream(std::wostream& os) const;
    std::wstring ToString() const;
    // One record to the process debug log; nothing without one.
    void ToLog() const;
};

std::wostream& operator<<(std::wostream& os, const DurStatData& data);

class DurStatistic {
public:
    explicit DurStatistic(std::wstring name);

    // Restarts the period (also dropping an open step) and sets how figures are read: each is
    // multiplied by scale (unless exactly 1.0), then divided by divisor (when above 1).
    void Init(int32_t divisor, double scale);
    // Starts a new period; an open step survives, so a step across a report is not lost.
    void Clear();

    // Opens a step.
    void Begin(int64_t stamp);
    // Closes the open step and opens the next one at the same stamp. Fed only with End, the
    // statistic measures the gaps between calls, the first call only starting the first gap.
    void End(int64_t stamp);
    // One step given both ends; a begin of 0 records nothing but starts the span at end.
    void AddStep(int64_t begin, int64_t end);

    DurStatData ReadStatData() const;
    // The snapshot, then Clear when reset is set.
    DurStatData GetStatData(bool reset);
    // The following read with reset.
    std::wstring StatDataToString();
    std::wostream& StatDataToStream(std::wostream& os);
    void Log();

private:
    void _RecordStep(int64_t length, int64_t end);

    DurStatData _data;  // live: Name, Steps, Min, Max, Total, MaxTime
    int32_t _divisor = 1;
    double _scale = 1.0;
    int64_t _begin = 0;  // stamp of the open step; 0 = none
    int64_t _first = 0;  // start of the first step of the period; 0 = none yet
    int64_t _last = 0;   // end of the last step of the period
};

// Writes the statistic's text and starts its next period.
std::wostream& operator<<(std::wostream& os, DurStatistic& statistic);

// A computed snapshot of a ValStatistic<T>.
template <class T>
struct ValStatData {
    StatName Name;
    uint64_t Steps = 0;
    double Avg = 0.0;  // scaled mean
    T Min = T();       // scaled when read
    T Max = T();
    std::chrono::system_clock::time_point MaxTime{};
    int32_t Precision = 0;  // digits after the point in the text form

    // Steps, Avg, Min and Max back to 0.
    void Reset();
    // Leaves the stream in fixed notation with Precision when there are steps.
    std::wostream& ToStream(std::wostream& os) const;
    std::wstring ToString() const;
    void ToLog() const;
};

template <class T>
std::wostream& operator<<(std::wostream& os, const ValStatData<T>& data) {
    return data.ToStream(os);
}

// Instantiated for double, float and signed and unsigned 32- and 64-bit integers. The sum of
// one period is kept in T, so an owner keeps it within the range of T.
template <class T>
class ValStatistic {
public:
    ValStatistic(std::wstring_view name, double scale, int32_t precision);

    void AddVal(T value);
    // The next AddVal restarts sum, minimum and maximum.
    void Clear() { _data.Steps = 0; }
    bool IsEmpty() const { return _data.Steps == 0; }
    const StatName& GetId() const { return _data.Name; }
    void SetLogScale(double scale) { _scale = scale; }
    double GetLogScale() const { return _scale; }
    void SetPrecision(int32_t precision) { _data.Precision = precision; }
    int32_t GetPrecision() const { return _data.Precision; }

    ValStatData<T> ReadStatData() const;
    ValStatData<T> GetStatData(bool reset);
    // The following read with reset.
    std::wstring StatDataToString();
    std::wstring GetLogStr() { return StatDataToString(); }
    std::wostream& StatDataToStream(std::wostream& os);
    void Log();

private:
    double _scale;
    T _sum = T();
    ValStatData<T> _data;  // live: Name, Steps, Min, Max, MaxTime, Precision
};

extern template struct ValStatData<double>;
extern template struct ValStatData<float>;
extern template struct ValStatData<uint32_t>;
extern template struct ValStatData<int32_t>;
extern template struct ValStatData<uint64_t>;
extern template struct ValStatData<int64_t>;
extern template class ValStatistic<double>;
extern template class ValStatistic<float>;
extern template class ValStatistic<uint32_t>;
extern template class ValStatistic<int32_t>;
extern template class ValStatistic<uint64_t>;
extern template class ValStatistic<int64_t>;

// A DurStatistic updated by one thread and read by any. A reader's reset is only requested:
// the writer carries it out at its next update, and until then every reader sees an empty
// snapshot that carries the name.
template <class Lock>
class DurStatisticLocked {
public:
    explicit DurStatisticLocked(std::wstring name)
        : _statistic(std::move(name)), _name(_statistic.ReadStatData().Name) {}

    // Writer side.
    void Init(int32_t divisor, double scale) {
        _Update([&] { _statistic.Init(divisor, scale); });
    }
    void Begin(int64_t stamp) {
        _Update([&] { _statistic.Begin(stamp); });
    }
    void End(int64_t stamp) {
        _Update([&] { _statistic.End(stamp); });
    }
    void AddStep(int64_t begin, int64_t end) {
        _Update([&] { _statistic.AddStep(begin, end); });
    }

    // Any thread.
    DurStatData GetStatData(bool reset) {
        DurStatData result;
        _lock.Read([&] {
            if (_resetRequested.load()) {
                result = DurStatData();
                result.Name = _name;
            } else {
                result = _statistic.ReadStatData();
            }
        });
        if (reset)
            _resetRequested.store(true);
        return result;
    }

private:
    template <class F>
    void _Update(F&& update) {
        _lock.LockWrite();
        if (_resetRequested.load()) {
            _statistic.Clear();
            _resetRequested.store(false);
        }
        update();
        _lock.UnlockWrite();
    }

    Lock _lock;
    DurStatistic _statistic;
    std::atomic<bool> _resetRequested{false};
    const StatName _name;
};

// A ValStatistic<T> updated by one thread and read by any; resets as in DurStatisticLocked.
template <class Lock, class T>
class ValStatisticLocked {
public:
    ValStatisticLocked(std::wstring_view name, double scale, int32_t precision)
        : _statistic(name, scale, precision) {}

    // Writer side.
    void AddVal(T value) {
        _lock.LockWrite();
        if (_resetRequested.load()) {
            _statistic.Clear();
            _resetRequested.store(false);
        }
        _statistic.AddVal(value);
        _lock.UnlockWrite();
    }

    // Any thread.
    ValStatData<T> GetStatData(bool reset) {
        ValStatData<T> result;
        _lock.Read([&] {
            result = ValStatData<T>();
            if (_resetRequested.load())
                result.Name = _statistic.GetId();
            else
                result = _statistic.ReadStatData();
        });
        if (reset)
            _resetRequested.store(true);
        return result;
    }

private:
    Lock _lock;
    ValStatistic<T> _statistic;
    std::atomic<bool> _resetRequested{false};
};

// A plain record of counters and extremes from an earlier reporting scheme. Nothing in the
// service fills it any more; it is kept for code that still stores it.
struct Statistics {
    uint64_t Count1 = 0;
    uint64_t Count2 = 0;
    uint64_t Count3 = 0;
    double Sum = 0.0;
    double Min = 0.0;
    double Max = 0.0;
    DateTime::UnpackedValue StartTime;
    uint64_t Reserved = 0;

    // Counters, sum and the trailing field 0, minimum 2147483647.0, maximum -2147483648.0,
    // start time now (local).
    void Clear();
};
