#pragma once

// Metrics of one kind under one name and help text, with constant labels shared by all of them
// and one metric per set of variable labels.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/ClientMetric.h"
#include "metrics/Collectable.h"
#include "metrics/Labels.h"
#include "metrics/Metric.h"

namespace metrics {

class Family : public Collectable {
public:
    // Throws std::invalid_argument "Invalid metric name" or "Invalid label name".
    Family(Metric::Type type, std::string name, std::string help, Labels constantLabels);
    ~Family() override;
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    // Not empty, not starting with a digit or "__".
    static bool nameStartsValid(const std::string& name);
    // Letters, digits, "_" and ":".
    static bool CheckMetricName(const std::string& name);
    // Letters, digits and "_".
    static bool CheckLabelName(const std::string& name);

    // The identity of a label set; a map is taken in name order, a vector in its own order.
    static uint64_t HashLabels(const Labels& labels);
    static uint64_t HashLabels(const std::vector<ClientMetric::Label>& labels);

    // The metric stored under the labels, made from the arguments when there is none. Throws
    // std::invalid_argument for an invalid label name, a metric whose type is not the family's,
    // or a stored metric of another class.
    template <class T, class... Args>
    T& Add(const Labels& labels, Args&&... args) {
        Metric& stored = AddMetric(labels, [&]() -> std::unique_ptr<Metric> {
            return std::make_unique<T>(std::forward<Args>(args)...);
        });
        T* metric = dynamic_cast<T*>(&stored);
        if (metric == nullptr)
            throw std::invalid_argument("Metric of another class stored under these labels");
        return *metric;
    }

    Metric* Find(const Labels& labels) const;
    bool Has(const Labels& labels) const;
    // Every entry of the map is a constant label with an equal value; true for an empty map.
    bool HasConstLabels(const Labels& labels) const;
    // Forgets and destroys the metric; a pointer that is not stored changes nothing.
    void Remove(Metric* metric);

    std::vector<MetricFamily> Collect() const override;
    std::vector<MetricFamily> Collect(const Labels& constLabels) const override;

    Metric::Type GetType() const { return m_type; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetHelp() const { return m_help; }
    const Labels& GetConstantLabels() const { return m_constantLabels; }

private:
    Metric& AddMetric(const Labels& labels, const std::function<std::unique_ptr<Metric>()>& make);

    const Metric::Type m_type;
    const std::string m_name;
    const std::string m_help;
    const Labels m_constantLabels;
    std::unordered_map<uint64_t, std::unique_ptr<Metric>> m_metrics;
    std::unordered_map<uint64_t, Labels> m_labels;
    std::unordered_map<const Metric*, uint64_t> m_reverse;
    mutable std::mutex m_mutex;
};

}  // namespace metrics
