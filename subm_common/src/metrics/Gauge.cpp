/*
 * Turns the gauge's current value into a timestamped record; the conversion to double can round
 * integers beyond 2^53 in magnitude.
 */
#include "metrics/Gauge.h"

#include "metrics/ClientMetric.h"
#include "metrics/MetricsClock.h"

namespace metrics {

template <typename T>
ClientMetric Gauge<T>::Collect() const {
    ClientMetric record;
    record.timestamp = NowMicroseconds();
    record.value = ClientMetric::Gauge(static_cast<double>(Value()));
    return record;
}

template class Gauge<int>;
template class Gauge<long>;
template class Gauge<unsigned long>;

}  // namespace metrics
