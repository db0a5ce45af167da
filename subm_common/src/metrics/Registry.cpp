/*
 * Owns the families and joins their collected records into one list. Collecting locks the registry
 * first and then each family in turn, so code holding a family's mutex must not call the registry.
 */
#include "metrics/Registry.h"

#include <iterator>

namespace metrics {

namespace {

void MoveAppend(std::vector<MetricFamily>& to, std::vector<MetricFamily>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Registry::Registry() = default;

Registry::~Registry() {
    // Resets one by one because the vector's own destructor guarantees no element order.
    for (auto& family : m_families)
        family.reset();
}

Family& Registry::Add(Metric::Type type, std::string name, std::string help, Labels constantLabels) {
    // Built before locking, so a refused name leaves the list unchanged.
    auto family = std::make_unique<Family>(type, std::move(name), std::move(help), std::move(constantLabels));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_families.push_back(std::move(family));
    // The reference stays valid as the vector grows, since only the owning pointers move.
    return *m_families.back();
}

std::vector<MetricFamily> Registry::Collect() const {
    std::vector<MetricFamily> result;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& family : m_families)
        MoveAppend(result, family->Collect());
    return result;
}

std::vector<MetricFamily> Registry::Collect(const Labels& constLabels) const {
    std::vector<MetricFamily> result;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& family : m_families)
        if (family->HasConstLabels(constLabels))
            MoveAppend(result, family->Collect());
    return result;
}

}  // namespace metrics
