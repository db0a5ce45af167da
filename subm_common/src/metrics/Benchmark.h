#pragma once

// Times one activity: the length of the last finished Start-Stop pair. One thread starts and
// stops it. Collected as a counter of whole seconds, so it lives in counter families.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "metrics/Metric.h"
#include "metrics/MetricsClock.h"

namespace metrics {

class Benchmark : public Metric {
public:
    // The clock defaults to the system clock.
    explicit Benchmark(Clock clock = {});

    // Ignored while a measurement is under way.
    void Start();
    // Ignored while idle.
    void Stop();
    // The last measured duration in whole seconds, truncated.
    int64_t Get() const;

    ClientMetric Collect() const override;
    void Clear() override;

private:
    std::atomic<bool> m_running{false};
    std::chrono::system_clock::time_point m_start{};
    std::chrono::nanoseconds m_duration{0};
    Clock m_clock;
};

}  // namespace metrics
