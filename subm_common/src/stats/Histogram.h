#pragma once

// Sorts integer samples (typically the gap between successive events in milliseconds) into one
// bucket per value between two bounds, plus one bucket below and one above, keeps mean, mean
// absolute deviation, standard deviation, minimum and maximum, carries named counters, and
// writes one line per print period to the debug log:
//
//     STATISTICS: X.Recv: N=4, E=21, J=1, S=1.22474, Min=20, Max=23(14:03:07.250), Unit=1/1000
//
// The line is written only when the debug log's level is above 2.
//
// Not synchronised: one owner thread, or the owner's lock.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "stats/MinuteDetector.h"
#include "time/UnpackedValue.h"

enum HistogramMode : int32_t {
    HistogramModeFull = 0,          // the line includes the deviations J and S
    HistogramModeNoDeviations = 1,  // any value other than 0 leaves them out
};

struct HistogramStat {
    uint64_t Unit = 0;  // sample units per step, printed as "Unit=1/" and the number
    double E = 0.0;     // mean
    double J = 0.0;     // mean absolute deviation
    double S = 0.0;     // standard deviation
    double Min = 2147483647.0;
    double Max = -2147483648.0;
    DateTime::UnpackedValue MaxTime;  // local time of the maximum
    uint64_t Count = 0;
};

class Histogram {
public:
    explicit Histogram(std::wstring title, WallClockSeconds clock = &SystemWallClockSeconds);

    void SetTitle(std::wstring title) { _title = std::move(title); }

    // A sample value is a time difference d converted to units: d itself when step equals the
    // divisor, otherwise d * divisor / step rounded to the nearest unit (step = clock ticks per
    // second with divisor 1000 gives milliseconds). Values from lower to upper get one bucket
    // each. Throws std::invalid_argument, changing nothing, for a divisor of 0, lower not below
    // upper or a step not above 0. A period of 0 minutes is taken as 1.
    void Setup(HistogramMode mode, uint32_t periodMinutes, int64_t step, uint32_t divisor, int32_t lower,
               int32_t upper);

    // Opens a sample at the stamp, or closes the open one there and opens the next.
    void BeginTime(int64_t stamp);
    // Adds the time since the open sample as one sample (before Setup, samples are dropped),
    // then prints and clears when a new print period has begun.
    void EndTime(int64_t stamp);
    void CancelTime() { _begin = 0; }

    void IncCounter(const std::wstring& key);
    void SetCounter(const std::wstring& key, int32_t value);

    // Computes E, J and S of the running period and copies its figures to those GetStat gives.
    void CalculateStatistics();
    const HistogramStat& GetStat() const { return _last; }

    // Off: nothing is ever written (on by default).
    void SetPrintEnabled(bool enabled) { _print = enabled; }
    // On: the line ends with each bucket's share of the samples (off by default).
    void SetBucketPrintEnabled(bool enabled) { _printBuckets = enabled; }

    // Writes the period's line when printing is on, the debug log's level is above 2 and the
    // period has a sample or a named counter.
    void Print();
    // Appends the bucket part when bucket printing is on.
    void PrintHistogram(std::wostringstream& os) const;
    // Print and start a new period when a new print period has begun.
    void CheckPrint();
    // Print and start a new period (when the owner stops).
    void PrintReset();
    // Starts a new period: buckets, figures and named counters to 0 (the keys stay).
    void _Clear();

private:
    std::wstring _title;
    std::vector<uint64_t> _buckets;  // below the range, one per value lower..upper, above
    int64_t _step = 0;
    uint64_t _divisor = 0;
    int32_t _lowIndex = 0;   // lower - 1, the value the first bucket stands for
    int32_t _highIndex = 0;  // upper + 1, the value the last bucket stands for
    int64_t _halfStep = 0;
    int64_t _begin = 0;  // stamp of the open sample; 0 = none
    HistogramStat _current;
    HistogramStat _last;
    std::map<std::wstring, int32_t> _counters;
    HistogramMode _mode = HistogramModeFull;
    MinuteDetector _period;
    bool _print = true;
    bool _printBuckets = false;
};
