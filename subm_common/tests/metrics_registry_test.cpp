/*
 * Checks the path from live metrics to collected records. A registry holds families, a family
 * holds metrics told apart by their labels, and collecting turns them into plain records that can
 * be searched by label set. The tests cover name rules, duplicate and mismatched adds, filtering
 * by constant labels, and the label hash shared by live metrics and records. The last larger test
 * runs adds, increments and collects on several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/Benchmark.h"
#include "metrics/Counter.h"
#include "metrics/Family.h"
#include "metrics/Gauge.h"
#include "metrics/MetricFamily.h"
#include "metrics/Registry.h"

namespace metrics_registry_test {

using namespace metrics;

namespace {

// Keeps the order of the record's labels, so a comparison with the result also checks their
// sorting.
std::vector<std::pair<std::string, std::string>> LabelPairs(const ClientMetric& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : m.labels)
        out.emplace_back(l.name, l.value);
    return out;
}

// Builds a family just to see whether the constructor refuses it. Only std::invalid_argument is
// turned into text; another exception type would leave the helper and fail the test.
std::string ThrownMessage(Metric::Type type, const std::string& name, const Labels& constLabels) {
    try {
        Family family(type, name, "help", constLabels);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

}  // namespace

TEST(MetricsNames, MetricAndLabelNameChecks) {
    // Metric and label names differ in one point here: a colon is fine in a metric name but not in
    // a label name. A leading digit, a leading double underscore, and characters outside ASCII
    // letters, digits and underscore fail for both, including the two UTF-8 bytes in the last
    // rejected entry.
    struct Case {
        const char* name;
        bool metricOk;
        bool labelOk;
    } cases[] = {
        {"", false, false},    {"1x", false, false},  {"9x", false, false},  {"__x", false, false},
        {"a-b", false, false}, {"a b", false, false}, {"a.b", false, false}, {"a\xC3\xA9", false, false},
        {"_", true, true},     {"a:b", true, false},  {":a", true, false},   {"x9", true, true},
        {"_x_", true, true},   {"Ab_9", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Family::CheckMetricName(c.name), c.metricOk) << "'" << c.name << "'";
        EXPECT_EQ(Family::CheckLabelName(c.name), c.labelOk) << "'" << c.name << "'";
    }
    EXPECT_TRUE(Family::nameStartsValid("_"));
    EXPECT_TRUE(Family::nameStartsValid("a-b"));  // only the start is judged
    EXPECT_FALSE(Family::nameStartsValid("__"));
}

TEST(MetricsFamily, ConstructorRejectsInvalidNamesWithTheirMessages) {
    EXPECT_EQ(ThrownMessage(Metric::Type::Counter, "a b", {}), "Invalid metric name");
    EXPECT_EQ(ThrownMessage(Metric::Type::Counter, "ok_name", {{"a.b", "x"}}), "Invalid label name");
    // One valid label does not make up for an invalid one beside it.
    EXPECT_EQ(ThrownMessage(Metric::Type::Counter, "ok_name", {{"good", "x"}, {"__bad", "y"}}),
              "Invalid label name");
    // Only label names are restricted; a value may hold spaces.
    EXPECT_EQ(ThrownMessage(Metric::Type::Counter, "ok_name", {{"good", "any value at all"}}),
              "(nothing thrown)");

    Registry registry;
    EXPECT_THROW(registry.Add(Metric::Type::Gauge, "1bad", "h"), std::invalid_argument);
    EXPECT_TRUE(registry.Collect().empty());
}

TEST(MetricsFamily, EmptyFamiliesAndRegistriesCollectNothing) {
    Family family(Metric::Type::Counter, "empty", "h", {{"a", "1"}});
    EXPECT_TRUE(family.Collect().empty());
    // The filter matches the constant labels, yet a family without metrics still yields no record.
    EXPECT_TRUE(family.Collect({{"a", "1"}}).empty());

    Registry registry;
    EXPECT_TRUE(registry.Collect().empty());
    registry.Add(Metric::Type::Counter, "c", "h");
    registry.Add(Metric::Type::Gauge, "g", "h");
    // Two families are registered, but without metrics they are left out instead of appearing as
    // empty entries.
    EXPECT_TRUE(registry.Collect().empty());
    EXPECT_TRUE(registry.Collect({{"x", "y"}}).empty());
}

TEST(MetricsFamily, HasConstLabels) {
    Family family(Metric::Type::Gauge, "g", "h", {{CompId, "7"}, {DeviceId, "dev"}});
    Family bare(Metric::Type::Gauge, "g2", "h", {});
    // The filter asks for a subset: no wanted labels match any family, even one without constant
    // labels.
    EXPECT_TRUE(family.HasConstLabels({}));
    EXPECT_TRUE(bare.HasConstLabels({}));
    EXPECT_TRUE(family.HasConstLabels({{CompId, "7"}}));
    EXPECT_TRUE(family.HasConstLabels({{CompId, "7"}, {DeviceId, "dev"}}));
    EXPECT_FALSE(family.HasConstLabels({{CompId, "8"}}));
    // One pair that is missing is enough to fail, although the other one matches.
    EXPECT_FALSE(family.HasConstLabels({{CompId, "7"}, {ParamId, "x"}}));
    EXPECT_FALSE(bare.HasConstLabels({{CompId, "7"}}));
}

TEST(MetricsFamily, AddFindHasRemove) {
    Family family(Metric::Type::Counter, "requests_total", "Requests", {});
    Counter<long>& a = family.Add<Counter<long>>({{"path", "/a"}});
    Counter<long>& again = family.Add<Counter<long>>({{"path", "/a"}});
    // Adding the same labels twice gives back the stored metric, so callers may use Add as a
    // lookup that creates on demand.
    EXPECT_EQ(&a, &again);
    Counter<long>& b = family.Add<Counter<long>>({{"path", "/b"}, {"code", "200"}});
    EXPECT_NE(&a, &b);
    // A benchmark collects as a counter and lives in counter families.
    family.Add<Benchmark>({{"path", "/bench"}});

    EXPECT_EQ(family.Find({{"path", "/a"}}), &a);
    // The labels are given in another order than at the add; identity does not depend on it.
    EXPECT_EQ(family.Find({{"code", "200"}, {"path", "/b"}}), &b);
    EXPECT_EQ(family.Find({{"path", "/c"}}), nullptr);
    EXPECT_TRUE(family.Has({{"path", "/a"}}));
    // Lookup of a metric wants the exact label set. An empty set matches only a metric without
    // labels, unlike the subset rule of HasConstLabels.
    EXPECT_FALSE(family.Has({}));

    family.Remove(&a);
    EXPECT_FALSE(family.Has({{"path", "/a"}}));
    EXPECT_EQ(family.Find({{"path", "/a"}}), nullptr);
    // Has no labels and belongs to no family, so removal must go by the object itself and leave
    // the stored ones alone.
    Counter<long> stranger;
    family.Remove(&stranger);  // not stored: nothing changes
    family.Remove(nullptr);
    ASSERT_EQ(family.Collect().size(), 1u);
    // Three metrics were added and "/a" was removed, which leaves "/b" and the benchmark.
    EXPECT_EQ(family.Collect()[0].metrics.size(), 2u);
}

TEST(MetricsFamily, AddRejectsBadLabelNamesAndMetricsOfAnotherKind) {
    Family family(Metric::Type::Counter, "c", "h", {});
    EXPECT_THROW(family.Add<Counter<int>>({{"bad-name", "x"}}), std::invalid_argument);
    EXPECT_THROW(family.Add<Gauge<int>>({{"k", "x"}}), std::invalid_argument);
    family.Add<Counter<int>>({{"k", "x"}});
    // The labels are taken by a Counter<int>, which cannot be handed out as a Counter<long>
    // reference, so the add has to throw instead of returning the stored object.
    EXPECT_THROW(family.Add<Counter<long>>({{"k", "x"}}), std::invalid_argument);
    ASSERT_EQ(family.Collect().size(), 1u);
    // The three refused adds left nothing behind.
    EXPECT_EQ(family.Collect()[0].metrics.size(), 1u);
}

TEST(MetricsFamily, CollectedRecordsCarrySortedConstantAndVariableLabels) {
    Family family(Metric::Type::Gauge, "temperature", "Degrees", {{"z", "const"}, {"m", "mid"}});
    family.Add<Gauge<int>>({{"a", "var"}}).Set(21);
    family.Add<Gauge<int>>({{"b", "other"}}).Set(-4);

    auto collected = family.Collect();
    ASSERT_EQ(collected.size(), 1u);
    const MetricFamily& mf = collected[0];
    // The record carries the family type as a plain number, which is 1 for a gauge.
    EXPECT_EQ(mf.type, 1);
    EXPECT_EQ(mf.name, "temperature");
    EXPECT_EQ(mf.help, "Degrees");
    ASSERT_EQ(mf.metrics.size(), 2u);

    const ClientMetric* first = mf.Find({{"z", "const"}, {"a", "var"}, {"m", "mid"}});
    ASSERT_NE(first, nullptr);
    using P = std::vector<std::pair<std::string, std::string>>;
    // Variable and constant labels are merged into one list sorted by name, whichever group they
    // come from.
    EXPECT_EQ(LabelPairs(*first), (P{{"a", "var"}, {"m", "mid"}, {"z", "const"}}));
    // Gauge values become double in the record, whatever number type the live gauge has.
    EXPECT_EQ(std::get<ClientMetric::Gauge>(first->value).value, 21.0);
    EXPECT_GT(first->timestamp, 0);

    const ClientMetric* second = mf.Find({{"b", "other"}, {"m", "mid"}, {"z", "const"}});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::get<ClientMetric::Gauge>(second->value).value, -4.0);
    // Only the variable labels: the record holds the constant ones too.
    EXPECT_EQ(mf.Find({{"a", "var"}}), nullptr);

    EXPECT_EQ(family.Collect({{"z", "const"}}).size(), 1u);
    // The name matches but the value does not, so the whole family is filtered out.
    EXPECT_TRUE(family.Collect({{"z", "other"}}).empty());
}

TEST(MetricsMetricFamily, LookupFindsFirstOfEqualLabelsInAnyOrder) {
    MetricFamily mf;
    // Fills the records by hand, without a family, so their labels are unsorted and no lookup
    // table exists yet.
    auto add = [&](std::vector<ClientMetric::Label> labels, int64_t v) {
        ClientMetric m;
        m.labels = std::move(labels);
        m.value = ClientMetric::Counter(v);
        mf.metrics.push_back(m);
    };
    add({{"z", "1"}, {"a", "2"}}, 10);
    add({{"a", "2"}, {"z", "1"}}, 20);  // the same labels again
    add({{"a", "2"}, {"a", "1"}}, 30);  // one name twice: ordered by value
    // Sorts the labels inside the records and builds the table that Find uses, so it has to run
    // after the last record is added.
    mf.UpdateLookupTables();

    const ClientMetric* found = mf.Find({{"a", "2"}, {"z", "1"}});
    ASSERT_NE(found, nullptr);
    // Two records share these labels; the earlier one, with 10, wins over the later one with 20.
    EXPECT_EQ(std::get<ClientMetric::Counter>(found->value).value, 10);
    EXPECT_EQ(mf.metrics[2].labels[0].value, "1");
    EXPECT_EQ(mf.Find({{"a", "2"}}), nullptr);
    EXPECT_EQ(mf.Find({}), nullptr);

    // A copy carries its table.
    MetricFamily copy = mf;
    ASSERT_NE(copy.Find({{"z", "1"}, {"a", "2"}}), nullptr);
    // The copy must point into its own records. A table holding pointers to the source's records
    // would fail here.
    EXPECT_EQ(copy.Find({{"z", "1"}, {"a", "2"}}), &copy.metrics[0]);
}

TEST(MetricsFamily, HashesOfMapAndSortedRecordLabelsMeet) {
    Labels map{{"b", "2"}, {"a", "1"}, {"c", ""}};
    std::vector<ClientMetric::Label> vec{{"a", "1"}, {"b", "2"}, {"c", ""}};
    // Equal hashes let a lookup by label map find a record that stores its labels as a sorted
    // list.
    EXPECT_EQ(Family::HashLabels(map), Family::HashLabels(vec));
    EXPECT_EQ(Family::HashLabels(Labels{}), 0u);
    // Name and value are hashed apart: moving text between them changes the identity.
    EXPECT_NE(Family::HashLabels(Labels{{"ab", "c"}}), Family::HashLabels(Labels{{"a", "bc"}}));
}

TEST(MetricsRegistry, CollectsFamiliesInOrderAndFiltersByConstantLabels) {
    Registry registry;
    Family& a = registry.Add(Metric::Type::Counter, "a_total", "A", {{CompId, "1"}});
    Family& b = registry.Add(Metric::Type::Gauge, "b", "B", {{CompId, "2"}});
    Family& c = registry.Add(Metric::Type::Counter, "c_total", "C", {{CompId, "1"}, {DeviceId, "d"}});
    // An empty label set is valid; this metric is identified by its family alone.
    a.Add<Counter<int>>({}).Increment(3);
    b.Add<Gauge<long>>({{"x", "1"}}).Set(5);
    c.Add<Counter<unsigned long>>({{"x", "1"}}).Increment();

    auto all = registry.Collect();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "a_total");
    EXPECT_EQ(all[1].name, "b");
    EXPECT_EQ(all[2].name, "c_total");

    auto comp1 = registry.Collect({{CompId, "1"}});
    // The gauge family between the two matches drops out, and the remaining ones keep the order in
    // which they were added.
    ASSERT_EQ(comp1.size(), 2u);
    EXPECT_EQ(comp1[0].name, "a_total");
    EXPECT_EQ(comp1[1].name, "c_total");
    EXPECT_EQ(registry.Collect({{CompId, "1"}, {DeviceId, "d"}}).size(), 1u);
    EXPECT_TRUE(registry.Collect({{CompId, "3"}}).empty());

    // Records outlive the live objects.
    MetricFamily kept = all[2];
    c.Remove(c.Find({{"x", "1"}}));
    // The copied record still holds its constant and variable labels after the live counter was
    // removed.
    ASSERT_NE(kept.Find({{CompId, "1"}, {DeviceId, "d"}, {"x", "1"}}), nullptr);
}

TEST(MetricsRegistry, ConcurrentAddsIncrementsAndCollects) {
    Registry registry;
    Family& family = registry.Add(Metric::Type::Counter, "hits_total", "Hits", {});
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<bool> done{false};
    // Collects without pause while the workers add and increment, so reading overlaps with changes
    // to the family.
    std::thread collector([&] {
        while (!done.load())
            registry.Collect();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            // The shifted index sends every worker through all four label sets, so they compete to
            // create the same counters as well as to increment them. Each worker hits each counter
            // 500 times.
            for (int i = 0; i < kPerThread; ++i)
                family.Add<Counter<long>>({{"worker", std::to_string((t + i) % kThreads)}}).Increment();
        });
    // The workers are joined before the collector is told to stop, so it keeps reading until the
    // last increment.
    for (auto& w : workers)
        w.join();
    done.store(true);
    collector.join();

    auto collected = registry.Collect();
    ASSERT_EQ(collected.size(), 1u);
    // Racing adds of equal labels must end in one metric per label set, hence four and not more.
    ASSERT_EQ(collected[0].metrics.size(), size_t(kThreads));
    int64_t total = 0;
    for (const auto& m : collected[0].metrics)
        total += std::get<ClientMetric::Counter>(m.value).value;
    // 4 * 2000 = 8000; a lost increment or a counter created twice and dropped would make the sum
    // smaller.
    EXPECT_EQ(total, int64_t(kThreads) * kPerThread);
}

TEST(MetricsLabels, NamedConstants) {
    // The label keys are spelled out as literals, so a changed constant fails here.
    EXPECT_EQ(ParamId, "param_id");
    EXPECT_EQ(CompId, "comp_id");
    EXPECT_EQ(DeviceId, "device_id");
    EXPECT_EQ(LabelDescription.first, "param_id");
    EXPECT_EQ(LabelDescription.second, "description");
}

}  // namespace metrics_registry_test
