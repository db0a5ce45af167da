#pragma once

// The families of the service's metrics, collected in the order they were added.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/Collectable.h"
#include "metrics/Family.h"
#include "metrics/Labels.h"
#include "metrics/Metric.h"

namespace metrics {

class Registry : public Collectable {
public:
    Registry();
    // Destroys the families in the order they were added.
    ~Registry() override;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Adds a new family; throws std::invalid_argument as the Family constructor.
    Family& Add(Metric::Type type, std::string name, std::string help, Labels constantLabels = {});

    // Every family's records, in the order of the families.
    std::vector<MetricFamily> Collect() const override;
    // The same, limited to the families whose constant labels include the map.
    std::vector<MetricFamily> Collect(const Labels& constLabels) const override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Family>> m_families;
};

}  // namespace metrics
