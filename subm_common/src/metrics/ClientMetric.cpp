/*
 * Writes metric records to JSON and reads them back. A record's object holds the labels, the
 * timestamp and a numeric kind index, and the active kind adds its own type text and value to that
 * same object. Reading goes by the numeric index alone; the type text is written but not
 * consulted. Nested kinds keep their figures in an object under "Value", while the single-value
 * kinds store the value there directly.
 */
#include "metrics/ClientMetric.h"

#include <limits>

#include "json/json_value.h"
#include "metrics/JsonFields.h"

namespace metrics {

using namespace json_fields;

namespace {

// Indexed by the variant's alternative index, so the order must match ClientMetric::Variant, the
// literal indexes passed to KindName below and the cases in ClientMetric::SetFromJson. Moving one
// entry alone would put the wrong type text on a record.
const wchar_t* const kKindNames[ClientMetric::kKindCount] = {
    L"Counter", L"Gauge", L"Summary", L"DurationStat", L"ValueStat", L"Histogram", L"Info", L"Untyped",
};

}  // namespace

const wchar_t* ClientMetric::KindName(int kind) {
    return kind >= 0 && kind < kKindCount ? kKindNames[kind] : L"";
}

// ---------------------------------------------------------------- Label

void ClientMetric::Label::GetToJson(JSON::Value& out) const {
    WriteText(out, L"Name", name);
    WriteText(out, L"Value", value);
}

bool ClientMetric::Label::SetFromJson(const JSON::Value& in) {
    name = ReadText(in, L"Name");
    value = ReadText(in, L"Value");
    // Both fields are assigned before this check, so a rejected label still holds whatever value
    // was read.
    return !name.empty();
}

// ---------------------------------------------------------------- single-value kinds

void ClientMetric::Counter::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(0);
    out[L"Value"] = static_cast<long>(value);
}

bool ClientMetric::Counter::SetFromJson(const JSON::Value& in) {
    value = ReadNumber<long>(in, L"Value");
    return true;
}

void ClientMetric::Gauge::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(1);
    out[L"Value"] = value;
}

bool ClientMetric::Gauge::SetFromJson(const JSON::Value& in) {
    value = ReadDouble(in, L"Value");
    return true;
}

void ClientMetric::Untyped::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(7);
    out[L"Value"] = value;
}

bool ClientMetric::Untyped::SetFromJson(const JSON::Value& in) {
    value = ReadDouble(in, L"Value");
    return true;
}

void ClientMetric::Info::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(6);
    WriteText(out, L"Value", value);
}

bool ClientMetric::Info::SetFromJson(const JSON::Value& in) {
    value = ReadText(in, L"Value");
    return true;
}

// ---------------------------------------------------------------- summary

void ClientMetric::Quantile::GetToJson(JSON::Value& out) const {
    out[L"Q"] = quantile;
    out[L"V"] = value;
}

bool ClientMetric::Quantile::SetFromJson(const JSON::Value& in) {
    quantile = ReadDouble(in, L"Q");
    value = ReadDouble(in, L"V");
    return true;
}

void ClientMetric::Summary::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(2);
    // The reference points into the caller's object, so the figures land under "Value", next to
    // "Type".
    JSON::Value& v = out[L"Value"];
    v[L"Period"] = static_cast<unsigned long>(period);
    v[L"Count"] = static_cast<unsigned long>(count);
    v[L"Sum"] = sum;
    v[L"Avg"] = avg;
    v[L"Max"] = max;
    v[L"Min"] = min;
    JSON::Value& arr = WriteArray(v, L"Quantiles", quantiles.size());
    for (size_t i = 0; i < quantiles.size(); ++i)
        quantiles[i].GetToJson(arr[i]);
}

bool ClientMetric::Summary::SetFromJson(const JSON::Value& in) {
    // This lookup and the one for "Quantiles" stand outside the try block, so an exception from
    // either reaches the caller instead of becoming a false result.
    const JSON::Value& v = in[L"Value"];
    count = ReadNumber<unsigned long>(v, L"Count");
    sum = ReadDouble(v, L"Sum");
    const JSON::Value& arr = v[L"Quantiles"];
    // Clearing first makes a repeated read replace the quantiles rather than append to them. If an
    // element throws later, count, sum and the quantiles added so far remain.
    quantiles.clear();
    try {
        size_t n = arr.ArraySize();
        for (size_t i = 0; i < n; ++i) {
            quantiles.emplace_back();
            quantiles.back().SetFromJson(arr[i]);
        }
    } catch (const JSON::Exception&) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- histogram

void ClientMetric::Bucket::GetToJson(JSON::Value& out) const {
    out[L"CumulativeCount"] = static_cast<unsigned long>(cumulativeCount);
    out[L"UpperBound"] = upperBound;
}

bool ClientMetric::Bucket::SetFromJson(const JSON::Value& in) {
    cumulativeCount = ReadNumber<unsigned long>(in, L"CumulativeCount");
    // Only the last bucket has a non-finite bound.
    upperBound = ReadDouble(in, L"UpperBound", 0.0, std::numeric_limits<double>::infinity());
    return true;
}

void ClientMetric::Histogram::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(5);
    JSON::Value& v = out[L"Value"];
    v[L"Count"] = static_cast<unsigned long>(count);
    v[L"Sum"] = sum;
    JSON::Value& arr = WriteArray(v, L"Buckets", buckets.size());
    for (size_t i = 0; i < buckets.size(); ++i)
        buckets[i].GetToJson(arr[i]);
}

bool ClientMetric::Histogram::SetFromJson(const JSON::Value& in) {
    const JSON::Value& v = in[L"Value"];
    count = ReadNumber<unsigned long>(v, L"Count");
    sum = ReadDouble(v, L"Sum");
    const JSON::Value& arr = v[L"Buckets"];
    // Same pattern as the summary: old buckets go first, and a failure part-way keeps the new
    // count and sum with the buckets added up to then.
    buckets.clear();
    try {
        size_t n = arr.ArraySize();
        for (size_t i = 0; i < n; ++i) {
            buckets.emplace_back();
            buckets.back().SetFromJson(arr[i]);
        }
    } catch (const JSON::Exception&) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- statistics

void ClientMetric::DurationStat::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(3);
    // The qualified name selects the base class's version. An unqualified call would be this
    // override again and would recurse without end.
    DurationStatData<long>::GetToJson(out[L"Value"]);
}

bool ClientMetric::DurationStat::SetFromJson(const JSON::Value& in) {
    return DurationStatData<long>::SetFromJson(in[L"Value"]);
}

void ClientMetric::ValueStat::GetToJson(JSON::Value& out) const {
    out[L"Type"] = KindName(4);
    ValueStatData<double>::GetToJson(out[L"Value"]);
}

bool ClientMetric::ValueStat::SetFromJson(const JSON::Value& in) {
    // Qualified for the same reason as in DurationStat, and handed the nested object because the
    // base reads the figures without the metric's envelope.
    return ValueStatData<double>::SetFromJson(in[L"Value"]);
}

// ---------------------------------------------------------------- the metric

void ClientMetric::GetToJson(JSON::Value& out) const {
    out[L"VarType"] = Kind();
    out[L"Timestamp"] = static_cast<long>(timestamp);
    JSON::Value& arr = WriteArray(out, L"Labels", labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
        labels[i].GetToJson(arr[i]);
    // Each alternative receives the whole metric object, not a sub-object, because it adds both
    // "Type" and "Value" itself.
    std::visit([&out](const auto& kind) { kind.GetToJson(out); }, value);
}

bool ClientMetric::SetFromJson(const JSON::Value& in) {
    const JSON::Value& arr = in[L"Labels"];
    // Labels are replaced before anything else is read, so a failure here leaves the previous
    // timestamp and value in place next to a partial label list.
    labels.clear();
    try {
        size_t n = arr.ArraySize();
        for (size_t i = 0; i < n; ++i) {
            labels.emplace_back();
            // The label is already in the list when its read fails, so the nameless entry stays as
            // the last element.
            if (!labels.back().SetFromJson(arr[i]))
                return false;
        }
    } catch (const JSON::Exception&) {
        return false;
    }
    timestamp = ReadNumber<long>(in, L"Timestamp");

    // A missing "VarType" yields -1 and ends in the default case, which returns false with the
    // labels and timestamp already updated but the old value kept.
    switch (in.TryGet<int>(L"VarType", -1)) {
        case 0:
            value = Counter(ReadNumber<long>(in, L"Value"));
            return true;
        case 1:
            value = Gauge(ReadDouble(in, L"Value"));
            return true;
        case 2: {
            // Reading into a local keeps the old value if the summary fails. The local starts from
            // zeros and the summary reader skips period, avg, max and min, so those are 0 in the
            // result whatever the JSON holds.
            Summary summary;
            if (!summary.SetFromJson(in))
                return false;
            value = std::move(summary);
            return true;
        }
        case 3: {
            DurationStat stat;
            stat.DurationStatData<long>::SetFromJson(in[L"Value"]);
            value = stat;
            return true;
        }
        case 4: {
            ValueStat stat;
            stat.ValueStatData<double>::SetFromJson(in[L"Value"]);
            value = stat;
            return true;
        }
        case 5: {
            // Filled separately and moved in only on success, so a failed read cannot leave a
            // half-read histogram as the value.
            Histogram histogram;
            if (!histogram.SetFromJson(in))
                return false;
            value = std::move(histogram);
            return true;
        }
        case 6:
            value = Info(ReadText(in, L"Value"));
            return true;
        case 7:
            value = Untyped(ReadDouble(in, L"Value"));
            return true;
        default:
            return false;
    }
}

}  // namespace metrics
