#pragma once

// Something that collects live metrics into records: a family or a registry.

#include <vector>

#include "metrics/Labels.h"
#include "metrics/MetricFamily.h"

namespace metrics {

class Collectable {
public:
    virtual ~Collectable() = default;
    virtual std::vector<MetricFamily> Collect() const = 0;
    // Only the families whose constant labels include every entry of the map.
    virtual std::vector<MetricFamily> Collect(const Labels& constLabels) const = 0;

protected:
    Collectable() = default;
};

}  // namespace metrics
