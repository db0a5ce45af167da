/*
 * Finds collected records by label hash and converts a family to and from JSON. The table is not
 * kept up to date by itself: after a change to metrics or their labels, UpdateLookupTables must
 * run before Find.
 */
#include "metrics/MetricFamily.h"

#include <algorithm>

#include "json/json_value.h"
#include "metrics/Family.h"
#include "metrics/JsonFields.h"

namespace metrics {

using namespace json_fields;

void MetricFamily::UpdateLookupTables() {
    lookupTable.clear();
    for (size_t i = 0; i < metrics.size(); ++i) {
        std::vector<ClientMetric::Label>& labels = metrics[i].labels;
        // The vector hash depends on order, so labels b, a must become a, b, the order in which a
        // Labels map is hashed by Find.
        std::sort(labels.begin(), labels.end());
        lookupTable.emplace(Family::HashLabels(labels), i);
    }
}

const ClientMetric* MetricFamily::Find(const Labels& labels) const {
    auto it = lookupTable.find(Family::HashLabels(labels));
    // The range check covers a metrics list that was shortened after the table was built.
    if (it == lookupTable.end() || it->second >= metrics.size())
        return nullptr;
    return &metrics[it->second];
}

ClientMetric* MetricFamily::Find(const Labels& labels) {
    return const_cast<ClientMetric*>(static_cast<const MetricFamily*>(this)->Find(labels));
}

void MetricFamily::GetToJson(JSON::Value& out) const {
    WriteText(out, L"Name", name);
    WriteText(out, L"Help", help);
    out[L"Type"] = static_cast<int>(type);
    JSON::Value& arr = WriteArray(out, L"Metrics", metrics.size());
    for (size_t i = 0; i < metrics.size(); ++i)
        metrics[i].GetToJson(arr[i]);
}

bool MetricFamily::SetFromJson(const JSON::Value& in) {
    name = ReadText(in, L"Name");
    help = ReadText(in, L"Help");
    type = in.TryGet<int>(L"Type", -1);
    if (type == -1)
        return false;

    const JSON::Value& arr = in[L"Metrics"];
    metrics.clear();
    bool ok = true;
    try {
        size_t n = arr.ArraySize();
        // Stops at the first record that fails.
        for (size_t i = 0; i < n && ok; ++i) {
            metrics.emplace_back();
            ok = metrics.back().SetFromJson(arr[i]);
        }
    } catch (const JSON::Exception&) {
        ok = false;
    }
    // Runs after a failure too, so the table matches the records that were kept.
    UpdateLookupTables();
    return ok;
}

}  // namespace metrics
