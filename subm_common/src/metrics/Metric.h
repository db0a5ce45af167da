#pragma once

// Base of every live metric: a kind tag, a snapshot into a collected record and a reset.

#include <cstdint>

namespace metrics {

class ClientMetric;

class Metric {
public:
    enum class Type : int32_t {
        Counter = 0,
        Gauge = 1,
        Summary = 2,
        DurationStat = 3,
        ValueStat = 4,
        Histogram = 5,
    };

    virtual ~Metric() = default;
    // A snapshot of the running figures, without labels (the family adds them).
    virtual ClientMetric Collect() const = 0;
    // Resets the running figures; each kind says which.
    virtual void Clear() = 0;

    Type GetType() const { return m_type; }

    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

protected:
    explicit Metric(Type type) : m_type(type) {}

private:
    Type m_type;
};

}  // namespace metrics
