#pragma once

// One collected family: its kind, name, help and one record per metric, with a table that finds
// a record by its labels. A plain value; it has a JSON form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/ClientMetric.h"
#include "metrics/IJsonSerializable.h"
#include "metrics/Labels.h"

namespace metrics {

class MetricFamily : public IJsonSerializable {
public:
    int32_t type = -1;  // a Metric::Type; -1 when read from JSON without one
    std::string name;
    std::string help;
    std::vector<ClientMetric> metrics;
    // Label-set hash -> index into metrics; filled by UpdateLookupTables.
    std::unordered_map<uint64_t, size_t> lookupTable;

    // Sorts each record's labels and rebuilds the table; of records with equal labels the first
    // one is found.
    void UpdateLookupTables();
    // The record whose labels (constant and variable together) equal the map, or null.
    const ClientMetric* Find(const Labels& labels) const;
    ClientMetric* Find(const Labels& labels);

    void GetToJson(JSON::Value& out) const override;
    // False without a "Type" (the metrics stay untouched) or when a metric fails to read (the
    // metrics read so far stay, the failing one included). A missing "Metrics" throws
    // JSON::Exception.
    bool SetFromJson(const JSON::Value& in) override;
};

}  // namespace metrics
