#pragma once

// Call-duration statistics of graph nodes that run on device and pull threads: a duration
// statistic under a spin lock, switched on and off by its owner, filled by scope guards and read
// by the thread that collects statistics. Switched off, a measured call costs one flag test: no
// clock read, no lock.
//
//     media::impl::DuraMeasureWrapper measure(_pullStatistic);   // first line of GetMediaData

#include <atomic>
#include <cstdint>
#include <string>

#include "os/SpinLock.h"
#include "stats/Statistics.h"

namespace media::impl {

class TimeStatistics {
public:
    // The period and the scale go to DurStatistic::Init; graph nodes pass 1 and microseconds per
    // clock tick (MicrosecondsPerClockTick), so that durations read in microseconds.
    TimeStatistics(std::wstring name, int32_t period, double scale);
    TimeStatistics(const TimeStatistics&) = delete;
    TimeStatistics& operator=(const TimeStatistics&) = delete;

    void Enable(bool enable) { _enabled.store(enable, std::memory_order_relaxed); }
    bool IsEnabled() const { return _enabled.load(std::memory_order_relaxed); }

    // One measured interval, when enabled. A start of 0 adds no step.
    void AddMeasure(int64_t start, int64_t end);
    // When enabled: the figures since the previous read, and a new interval starts. When not
    // enabled `data` is left as the caller made it.
    void GetStatistics(DurStatData& data);

private:
    SpinLock _lock;
    DurStatistic _statistic;
    std::atomic<bool> _enabled{false};
};

// 1,000,000 / clock frequency.
double MicrosecondsPerClockTick();

// Measures its own lifetime into the statistic, when the statistic is on at both ends.
class DuraMeasureWrapper {
public:
    explicit DuraMeasureWrapper(TimeStatistics& statistic);
    ~DuraMeasureWrapper();
    DuraMeasureWrapper(const DuraMeasureWrapper&) = delete;
    DuraMeasureWrapper& operator=(const DuraMeasureWrapper&) = delete;

private:
    TimeStatistics& _statistic;
    int64_t _start = 0;
};

}  // namespace media::impl
