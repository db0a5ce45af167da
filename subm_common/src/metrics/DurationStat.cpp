/*
 * Collects interval lengths between marks and the share of the overall span they cover. Begin
 * opens an interval, and End measures it and opens the next one at the same mark, so End alone can
 * time back-to-back steps. A mark of 0 means not set. Get and Collect turn the figures into
 * snapshots.
 */
#include "metrics/DurationStat.h"

#include <chrono>

#include "metrics/ClientMetric.h"
#include "metrics/MetricsClock.h"
#include "metrics/StatArithmetic.h"

namespace metrics {

using namespace stat_arith;

template <typename T>
void DurationStat<T>::Begin(T mark) {
    m_beginMark = mark;
    if (m_firstMark == 0)
        m_firstMark = mark;
}

template <typename T>
void DurationStat<T>::End(T mark) {
    static_assert(std::is_same_v<SumType, Sum<T>>);
    if (m_beginMark != 0) {
        T d = Difference(mark, m_beginMark);
        // After a reset the span starts where the first measured interval began.
        if (m_firstMark == 0)
            m_firstMark = m_beginMark;
        AddSample<false>(m_figures, m_total, d);
    } else if (m_firstMark == 0) {
        m_firstMark = mark;
    }
    // For End(100), End(130), Begin(150), End(170) the intervals are 30 and 20 over a span of 70,
    // a ratio of about 0.71.
    m_beginMark = mark;
    m_lastMark = mark;
}

template <typename T>
double DurationStat<T>::Ratio() const {
    // An empty span would otherwise divide by zero.
    if (m_lastMark == m_firstMark)
        return 0.0;
    return static_cast<double>(m_total) /
           (static_cast<double>(m_lastMark) - static_cast<double>(m_firstMark));
}

template <typename T>
DurationStatData<T> DurationStat<T>::Get(bool reset) {
    DurationStatData<T> snapshot;
    // Returning here also skips the reset, so a first mark set by Begin survives.
    if (m_figures.steps == 0)
        return snapshot;
    std::lock_guard<std::mutex> lock(m_mutex);
    CopyFigures<T>(snapshot, m_figures, m_total);
    snapshot.ratio = Ratio();
    if (reset) {
        m_figures.Reset();
        m_total = 0;
        // m_beginMark is kept, so the next End still measures from the last mark and restarts the
        // span there.
        m_firstMark = 0;
        m_lastMark = 0;
    }
    return snapshot;
}

template <typename T>
void DurationStat<T>::Clear() {
    m_figures.Reset();
    m_total = 0;
    m_firstMark = 0;
    m_lastMark = 0;
}

template <typename T>
ClientMetric DurationStat<T>::Collect() const {
    ClientMetric record;
    // Without steps the record keeps its defaults: timestamp 0 and a Counter of 0, not a
    // DurationStat.
    if (m_figures.steps == 0)
        return record;
    record.timestamp = NowMicroseconds();
    std::lock_guard<std::mutex> lock(m_mutex);
    ClientMetric::DurationStat stat;
    stat.steps = m_figures.steps;
    stat.min = ToInt64(m_figures.min);
    stat.max = ToInt64(m_figures.max);
    stat.avg = ToInt64(Average<T>(m_total, m_figures.steps));
    stat.ratio = Ratio();
    stat.maxTimeNs = m_figures.maxTimeNs;
    record.value = stat;
    return record;
}

template class DurationStat<int>;
template class DurationStat<long>;
template class DurationStat<float>;
template class DurationStat<double>;

}  // namespace metrics
