/*
 * Start stores a clock reading and Stop turns it into a duration, while Get and Collect report the
 * last stored duration even during a new measurement.
 */
#include "metrics/Benchmark.h"

#include "metrics/ClientMetric.h"

namespace metrics {

Benchmark::Benchmark(Clock clock) : Metric(Type::Counter), m_clock(SystemClockOr(std::move(clock))) {}

void Benchmark::Start() {
    if (m_running.load())
        return;
    m_running.store(true);
    m_start = m_clock();
}

void Benchmark::Stop() {
    if (!m_running.load())
        return;
    m_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock() - m_start);
    m_running.store(false);
}

int64_t Benchmark::Get() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_duration).count();
}

ClientMetric Benchmark::Collect() const {
    ClientMetric record;
    record.timestamp = ToMicroseconds(m_clock());
    record.value = ClientMetric::Counter(Get());
    return record;
}

void Benchmark::Clear() {
    // Dropping the flag abandons a measurement under way: a later Stop is ignored until Start runs
    // again.
    m_running.store(false);
    m_start = std::chrono::system_clock::time_point{};
    m_duration = std::chrono::nanoseconds(0);
}

}  // namespace metrics
