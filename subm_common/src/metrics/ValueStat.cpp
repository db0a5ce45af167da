/*
 * Samples are folded into running figures and a separate wide sum; the average is computed only
 * when Get or Collect reads them. Observe and Clear take no lock: the mutex only serializes the
 * readers with one another, so callers must keep the observing thread apart from them.
 */
#include "metrics/ValueStat.h"

#include <chrono>

#include "metrics/ClientMetric.h"
#include "metrics/MetricsClock.h"
#include "metrics/StatArithmetic.h"

namespace metrics {

using namespace stat_arith;

template <typename T>
void ValueStat<T>::Observe(T value) {
    // The header spells the sum type with long; this stops the build where that differs from the
    // type the shared arithmetic uses.
    static_assert(std::is_same_v<SumType, Sum<T>>);
    AddSample<true>(m_figures, m_sum, value);
}

template <typename T>
ValueStatData<T> ValueStat<T>::Get(bool reset) {
    ValueStatData<T> snapshot;
    if (m_figures.steps == 0)
        return snapshot;
    std::lock_guard<std::mutex> lock(m_mutex);
    CopyFigures<T>(snapshot, m_figures, m_sum);
    snapshot.precision = m_figures.precision;
    // Clear must not lock m_mutex, which is held here and is not recursive.
    if (reset)
        Clear();
    return snapshot;
}

template <typename T>
void ValueStat<T>::Clear() {
    // m_sum keeps its old total: with steps at 0, Get and Collect return before reading it, and
    // the next sample assigns it instead of adding.
    m_figures.Reset();
}

template <typename T>
ClientMetric ValueStat<T>::Collect() const {
    ClientMetric record;
    if (m_figures.steps == 0)
        return record;
    record.timestamp = NowMicroseconds();
    std::lock_guard<std::mutex> lock(m_mutex);
    ClientMetric::ValueStat stat;
    stat.steps = m_figures.steps;
    // The division runs in T before widening: for int, samples 1 and 2 give 3 / 2 = 1, reported as
    // 1.0.
    stat.avg = static_cast<double>(Average<T>(m_sum, m_figures.steps));
    stat.min = static_cast<double>(m_figures.min);
    stat.max = static_cast<double>(m_figures.max);
    stat.maxTimeNs = m_figures.maxTimeNs;
    stat.precision = 0;
    record.value = stat;
    return record;
}

template class ValueStat<int>;
template class ValueStat<unsigned int>;
template class ValueStat<long>;
template class ValueStat<unsigned long>;
template class ValueStat<float>;
template class ValueStat<double>;

}  // namespace metrics
