/*
 * Snapshots the live count into a record stamped with the current time, and instantiates the
 * template for the three types declared extern in the header.
 */
#include "metrics/Counter.h"

#include <cstdint>

#include "metrics/ClientMetric.h"
#include "metrics/MetricsClock.h"

namespace metrics {

template <typename T>
ClientMetric Counter<T>::Collect() const {
    ClientMetric record;
    record.timestamp = NowMicroseconds();
    record.value = ClientMetric::Counter(static_cast<int64_t>(Value()));
    return record;
}

template class Counter<int>;
template class Counter<long>;
template class Counter<unsigned long>;

}  // namespace metrics
