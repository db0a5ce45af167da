#pragma once

// A wall clock that the metrics tests move by hand.

#include <chrono>
#include <memory>

#include "metrics/MetricsClock.h"

namespace metrics_test {

class ManualClock {
public:
    // Starts at a fixed instant in 2023.
    ManualClock()
        : m_now(std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1700000000))) {}

    metrics::Clock Fn() const {
        auto now = m_now;
        return [now] { return *now; };
    }
    std::chrono::system_clock::time_point Now() const { return *m_now; }
    void Advance(std::chrono::nanoseconds d) {
        *m_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    void Set(std::chrono::system_clock::time_point t) { *m_now = t; }

private:
    std::shared_ptr<std::chrono::system_clock::time_point> m_now;
};

}  // namespace metrics_test
