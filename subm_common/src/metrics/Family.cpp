/*
 * Keeps the metrics of one name, each found by a hash of its variable labels, and turns them into
 * one collected record set. Three maps work together: hash to metric, hash to labels and metric
 * address to hash; AddMetric and Remove change all three under the one mutex, so they stay in
 * step. The name, help, type and constant labels are const and are read without the lock. Collect
 * merges both label sets into each record and then builds the lookup table that MetricFamily::Find
 * needs.
 */
#include "metrics/Family.h"

#include <functional>

namespace metrics {

namespace {

bool IsAsciiLetter(char c) {
    // Plain range checks do not depend on the locale, and bytes of multi-byte UTF-8 characters
    // fail them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

inline void Combine(uint64_t& h, const std::string& text) {
    // The shifts of the running hash make the result depend on order, so equal label sets must be
    // fed in the same order to match. std::hash differs between library implementations, so these
    // values suit in-memory lookup only.
    h ^= static_cast<uint64_t>(std::hash<std::string>{}(text)) + 0x9e3779b9u + (h << 6) + (h >> 2);
}

}  // namespace

Family::Family(Metric::Type type, std::string name, std::string help, Labels constantLabels)
    : m_type(type),
      m_name(std::move(name)),
      m_help(std::move(help)),
      m_constantLabels(std::move(constantLabels)) {
    if (!CheckMetricName(m_name))
        throw std::invalid_argument("Invalid metric name");
    for (const auto& label : m_constantLabels)
        if (!CheckLabelName(label.first))
            throw std::invalid_argument("Invalid label name");
}

Family::~Family() = default;

bool Family::nameStartsValid(const std::string& name) {
    if (name.empty() || IsDigit(name[0]))
        return false;
    // Compares at most two characters, so "_" and "_a" pass while "__a" is refused.
    return name.compare(0, 2, "__") != 0;
}

bool Family::CheckMetricName(const std::string& name) {
    if (!nameStartsValid(name))
        return false;
    for (char c : name)
        if (!IsAsciiLetter(c) && !IsDigit(c) && c != '_' && c != ':')
            return false;
    return true;
}

bool Family::CheckLabelName(const std::string& name) {
    if (!nameStartsValid(name))
        return false;
    for (char c : name)
        if (!IsAsciiLetter(c) && !IsDigit(c) && c != '_')
            return false;
    return true;
}

uint64_t Family::HashLabels(const Labels& labels) {
    uint64_t h = 0;
    for (const auto& [name, value] : labels) {
        Combine(h, name);
        Combine(h, value);
    }
    return h;
}

uint64_t Family::HashLabels(const std::vector<ClientMetric::Label>& labels) {
    uint64_t h = 0;
    for (const ClientMetric::Label& label : labels) {
        Combine(h, label.name);
        Combine(h, label.value);
    }
    return h;
}

Metric& Family::AddMetric(const Labels& labels, const std::function<std::unique_ptr<Metric>()>& make) {
    for (const auto& label : labels)
        if (!CheckLabelName(label.first))
            throw std::invalid_argument("Invalid label name");
    // Hashing needs no shared state and is done before the lock is taken.
    uint64_t hash = HashLabels(labels);

    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_metrics.find(hash);
    // An existing metric is returned as it is; make is not called, so the new constructor
    // arguments have no effect.
    if (it != m_metrics.end())
        return *it->second;
    // make runs with the mutex held, so a metric's constructor must not call back into this
    // family. The type check comes before the maps are touched, so a mismatch leaves them
    // unchanged.
    std::unique_ptr<Metric> metric = make();
    // The collected records carry the family's type for every metric.
    if (metric->GetType() != m_type)
        throw std::invalid_argument("Metric type does not match the family type");
    Metric& stored = *metric;
    m_labels.emplace(hash, labels);
    // Moving the unique_ptr below does not move the metric itself, so this address and the
    // returned reference stay valid until Remove or the family's end.
    m_reverse.emplace(&stored, hash);
    m_metrics.emplace(hash, std::move(metric));
    return stored;
}

Metric* Family::Find(const Labels& labels) const {
    uint64_t hash = HashLabels(labels);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_metrics.find(hash);
    return it == m_metrics.end() ? nullptr : it->second.get();
}

bool Family::Has(const Labels& labels) const {
    uint64_t hash = HashLabels(labels);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metrics.count(hash) != 0;
}

bool Family::HasConstLabels(const Labels& labels) const {
    for (const auto& [name, value] : labels) {
        auto it = m_constantLabels.find(name);
        if (it == m_constantLabels.end() || it->second != value)
            return false;
    }
    return true;
}

void Family::Remove(Metric* metric) {
    // Declared outside the locked block so that the metric's destructor runs after the mutex is
    // released.
    std::unique_ptr<Metric> doomed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Looks up the address only and never dereferences it, so a pointer to an already removed
        // metric is not read through.
        auto rev = m_reverse.find(metric);
        if (rev == m_reverse.end())
            return;
        uint64_t hash = rev->second;
        m_reverse.erase(rev);
        m_labels.erase(hash);
        auto it = m_metrics.find(hash);
        doomed = std::move(it->second);
        m_metrics.erase(it);
    }
}

std::vector<MetricFamily> Family::Collect() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<MetricFamily> result;
    // A family without metrics contributes no entry at all, not an entry with an empty list.
    if (m_metrics.empty())
        return result;

    MetricFamily family;
    family.type = static_cast<int32_t>(m_type);
    family.name = m_name;
    family.help = m_help;
    family.metrics.reserve(m_metrics.size());
    for (const auto& [hash, metric] : m_metrics) {
        // The metric's own Collect runs under the family mutex; a metric that locks its own mutex
        // there must not call the family while holding it.
        ClientMetric record = metric->Collect();
        for (const auto& [name, value] : m_constantLabels)
            record.labels.emplace_back(name, value);
        auto labels = m_labels.find(hash);
        if (labels != m_labels.end())
            for (const auto& [name, value] : labels->second)
                record.labels.emplace_back(name, value);
        family.metrics.push_back(std::move(record));
    }
    // Must follow the last push_back: it sorts the labels appended above and indexes the finished
    // records. The table holds indexes, so it survives the move into result.
    family.UpdateLookupTables();
    result.push_back(std::move(family));
    return result;
}

std::vector<MetricFamily> Family::Collect(const Labels& constLabels) const {
    if (!HasConstLabels(constLabels))
        return {};
    return Collect();
}

}  // namespace metrics
