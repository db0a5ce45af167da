#pragma once

// One collected metric: its labels, a snapshot of its figures in one of eight kinds, and when
// the snapshot was taken. A plain value that owns nothing live; it has a JSON form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "metrics/DurationStatData.h"
#include "metrics/IJsonSerializable.h"
#include "metrics/ValueStatData.h"

namespace metrics {

class ClientMetric : public IJsonSerializable {
public:
    struct Label : IJsonSerializable {
        std::string name;
        std::string value;

        Label() {}
        Label(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
        // By name, then by value (byte comparison).
        bool operator<(const Label& other) const {
            return name != other.name ? name < other.name : value < other.value;
        }
        bool operator==(const Label& other) const { return name == other.name && value == other.value; }

        void GetToJson(JSON::Value& out) const override;
        // False when the name is empty.
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct Counter : IJsonSerializable {
        int64_t value = 0;

        Counter() {}
        explicit Counter(int64_t v) : value(v) {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct Gauge : IJsonSerializable {
        double value = 0.0;

        Gauge() {}
        explicit Gauge(double v) : value(v) {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct Quantile : IJsonSerializable {
        double quantile = 0.0;  // 0..1
        double value = 0.0;     // the estimate; NaN when nothing was observed

        Quantile() {}
        Quantile(double q, double v) : quantile(q), value(v) {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    // GetToJson and SetFromJson take the metric's object: the figures sit under its "Value".
    struct Summary : IJsonSerializable {
        uint64_t count = 0;
        double sum = 0.0;
        double avg = 0.0;
        double max = 0.0;
        double min = 0.0;
        uint64_t period = 0;    // age-bucket rotation interval, microseconds
        int64_t maxTimeUs = 0;  // when max was observed, microseconds since 1970; not in JSON
        std::vector<Quantile> quantiles;

        Summary() {}
        void GetToJson(JSON::Value& out) const override;
        // Reads count, sum and the quantiles; period, avg, max and min stay as they are.
        bool SetFromJson(const JSON::Value& in) override;
    };

    // GetToJson and SetFromJson take the metric's object: the figures sit under its "Value".
    struct DurationStat : DurationStatData<long> {
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct ValueStat : ValueStatData<double> {
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct Bucket : IJsonSerializable {
        uint64_t cumulativeCount = 0;  // observations in this bucket and all lower ones
        double upperBound = 0.0;       // +infinity for the last bucket

        Bucket() {}
        Bucket(uint64_t c, double bound) : cumulativeCount(c), upperBound(bound) {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    // GetToJson and SetFromJson take the metric's object: the figures sit under its "Value".
    struct Histogram : IJsonSerializable {
        uint64_t count = 0;
        double sum = 0.0;
        std::vector<Bucket> buckets;  // lowest first

        Histogram() {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct Info : IJsonSerializable {
        std::string value;

        Info() {}
        explicit Info(std::string v) : value(std::move(v)) {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    struct Untyped : IJsonSerializable {
        double value = 0.0;

        Untyped() {}
        explicit Untyped(double v) : value(v) {}
        void GetToJson(JSON::Value& out) const override;
        bool SetFromJson(const JSON::Value& in) override;
    };

    // User-provided default constructors above: the kinds' member initializers are only usable
    // once ClientMetric is complete, and the variant asks before that.

    // The alternative's index is the kind index ("VarType").
    using Variant = std::variant<Counter, Gauge, Summary, DurationStat, ValueStat, Histogram, Info, Untyped>;
    static constexpr int kKindCount = 8;

    std::vector<Label> labels;
    Variant value;
    int64_t timestamp = 0;  // microseconds since 1970 UTC; 0 when not set

    int Kind() const { return static_cast<int>(value.index()); }
    // The "Type" text of a kind index; empty for an index out of range.
    static const wchar_t* KindName(int kind);

    void GetToJson(JSON::Value& out) const override;
    // False for a label without a name, a kind index outside 0-7 or a kind that fails to read;
    // what was read before the failure stays. A missing "Labels", or a missing "Value" of a
    // nested kind, throws JSON::Exception.
    bool SetFromJson(const JSON::Value& in) override;
};

}  // namespace metrics
