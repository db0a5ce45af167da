/*
 * Times calls in raw clock ticks: a guard reads the clock at both ends of its scope and hands the
 * pair to a statistic that one lock shares between measuring threads and the reader.
 */
#include "time-statistics.h"

#include <utility>

#include "_libmediaelem-init.h"
#include "time/hrt.h"

namespace media::impl {

namespace {
const LibraryInitTerm time_statistics_library_holder;
}

TimeStatistics::TimeStatistics(std::wstring name, int32_t period, double scale) : _statistic(std::move(name)) {
    _statistic.Init(period, scale);
}

void TimeStatistics::AddMeasure(int64_t start, int64_t end) {
    // Tested before the lock, so an add already past this point still lands after a concurrent
    // switch-off.
    if (!IsEnabled())
        return;
    _lock.Lock();
    _statistic.AddStep(start, end);
    _lock.Unlock();
}

void TimeStatistics::GetStatistics(DurStatData& data) {
    if (!IsEnabled())
        return;
    _lock.Lock();
    DurStatData figures = _statistic.GetStatData(true);
    _lock.Unlock();
    // Assigned after the unlock, so its cost never keeps a measuring thread spinning.
    data = std::move(figures);
}

double MicrosecondsPerClockTick() {
    // At 10,000,000 ticks per second this gives 0.1.
    return 1000000.0 / double(hrt::GetClockFreq());
}

DuraMeasureWrapper::DuraMeasureWrapper(TimeStatistics& statistic) : _statistic(statistic) {
    if (_statistic.IsEnabled())
        _start = int64_t(hrt::GetClock());
}

DuraMeasureWrapper::~DuraMeasureWrapper() {
    if (!_statistic.IsEnabled())
        return;
    // A start of 0 (switched on during the call) only starts the statistic's span.
    _statistic.AddMeasure(_start, int64_t(hrt::GetClock()));
}

}  // namespace media::impl
