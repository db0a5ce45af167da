/*
 * Checks how metric records travel as JSON: they are filled by hand or collected from a Registry,
 * written into a tree with GetToJson, turned into text, parsed and read back with SetFromJson.
 * ThroughText runs that whole path, while ParseText and ReadMetric start from hand-written text to
 * reach the reading rules alone: defaults, refused input and exceptions. The expectations fix the
 * written format itself as well as what is lost on the way. Lookups with Find after reading show
 * that the label table is usable without a further call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "json/json_value.h"
#include "metrics/ClientMetric.h"
#include "metrics/Counter.h"
#include "metrics/DurationStatData.h"
#include "metrics/Family.h"
#include "metrics/Histogram.h"
#include "metrics/Labels.h"
#include "metrics/MetricFamily.h"
#include "metrics/Registry.h"
#include "metrics/Summary.h"
#include "metrics/ValueStatData.h"
#include "text/text_conv.h"

namespace metrics_json_test {

using namespace metrics;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes the record as text and parses the text into a fresh tree, as the transport does.
template <typename Record>
JSON::Value ThroughText(const Record& record) {
    JSON::Value out;
    record.GetToJson(out);
    JSON::Value parsed;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. After a parse failure the caller goes on with whatever the tree
    // holds, so later failures may be mere consequences.
    EXPECT_TRUE(JSON::Value::Parse(out.GetString(), parsed));
    return parsed;
}

JSON::Value ParseText(const std::wstring& text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << std::string(text.begin(), text.end());
    return v;
}

// The default timestamp is in microseconds and too large for 32 bits, so a record that leaves it
// alone still exercises the 64-bit path.
ClientMetric Record(ClientMetric::Variant value, std::vector<ClientMetric::Label> labels = {},
                    int64_t timestamp = 1700000000123456) {
    ClientMetric m;
    m.labels = std::move(labels);
    m.value = std::move(value);
    m.timestamp = timestamp;
    return m;
}

// Returns the metric even when reading is expected to fail, so that callers can check what a
// refused text leaves behind in a fresh record.
ClientMetric ReadMetric(const std::wstring& text, bool expectOk = true) {
    ClientMetric m;
    EXPECT_EQ(m.SetFromJson(ParseText(text)), expectOk) << std::string(text.begin(), text.end());
    return m;
}

}  // namespace

TEST(MetricsJson, EveryKindRoundTripsThroughTextWithSixtyFourBitValues) {
    const uint64_t big = 3000000000000000000ull;    // beyond 32 bits, below 2^63
    const uint64_t huge = 18000000000000000000ull;  // 2^63 and above

    ClientMetric::Summary summary;
    summary.count = big;
    summary.sum = 2.5;
    summary.period = 12000000;
    summary.avg = 2.5;
    summary.max = 4;
    summary.min = 1;
    // NaN stands for a quantile without a value. JSON has no such number, so it is written as null
    // and has to come back as NaN.
    summary.quantiles = {{0.5, 1.25}, {0.99, kNaN}};

    ClientMetric::DurationStat duration;
    duration.steps = huge;
    duration.min = -5000000000;
    duration.max = 9000000000000;
    duration.avg = 3000000000;
    duration.ratio = 0.6875;
    // The last three digits are there to be lost: the time is carried in microseconds, so
    // 1700000000123456789 ns is written as 1700000000123456 and read back as 1700000000123456000.
    duration.maxTimeNs = 1700000000123456789;

    ClientMetric::ValueStat valueStat;
    valueStat.steps = 5000000000;
    valueStat.min = -1.5;
    valueStat.max = 1e300;
    valueStat.avg = 0.1;
    valueStat.maxTimeNs = 1234567;

    ClientMetric::Histogram histogram;
    histogram.count = huge;
    histogram.sum = 2.5;
    // Two counts lie beyond 32 bits and one of them beyond the signed 64-bit range, which a reader
    // going through int64_t or double would damage. The infinite bound travels as null.
    histogram.buckets = {{3000000000, 1}, {big, 5.5}, {huge, kInf}};

    MetricFamily family;
    family.type = 0;
    family.name = "mixed:kinds_total";
    // Mixes non-ASCII letters, quotes and a line break, so both the UTF-8 conversion and the
    // escaping have to be undone exactly.
    family.help = "Каждый вид \"метрик\"\n";
    family.metrics = {
        Record(ClientMetric::Counter(3000000000), {{"a", "1"}}),
        Record(ClientMetric::Counter(std::numeric_limits<int64_t>::min()), {{"a", "2"}}),
        Record(ClientMetric::Gauge(-0.125), {{"a", "3"}}),
        Record(summary, {{"a", "4"}, {"b", "x"}}),
        Record(duration, {{"a", "5"}}),
        Record(valueStat, {{"a", "6"}}),
        Record(histogram, {{"a", "7"}}),
        Record(ClientMetric::Info("версия 1.2 ✓"), {{"a", "8"}, {"name", "Ünïcødé"}}),
        Record(ClientMetric::Untyped(42.75), {{"a", "9"}}, -1),
    };
    // The Find call at the end goes to the family that was read, so it depends on the table built
    // by SetFromJson and not on this one.
    family.UpdateLookupTables();

    MetricFamily back;
    ASSERT_TRUE(back.SetFromJson(ThroughText(family)));
    EXPECT_EQ(back.type, 0);
    EXPECT_EQ(back.name, family.name);
    EXPECT_EQ(back.help, family.help);
    ASSERT_EQ(back.metrics.size(), family.metrics.size());
    // The index is streamed into each message to tell which of the nine records differs. The last
    // one carries the timestamp -1, so negative times are compared too.
    for (size_t i = 0; i < back.metrics.size(); ++i) {
        EXPECT_EQ(back.metrics[i].Kind(), family.metrics[i].Kind()) << i;
        EXPECT_EQ(back.metrics[i].labels, family.metrics[i].labels) << i;
        EXPECT_EQ(back.metrics[i].timestamp, family.metrics[i].timestamp) << i;
    }
    const auto& m = back.metrics;
    EXPECT_EQ(std::get<ClientMetric::Counter>(m[0].value).value, 3000000000);
    EXPECT_EQ(std::get<ClientMetric::Counter>(m[1].value).value, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(std::get<ClientMetric::Gauge>(m[2].value).value, -0.125);

    const auto& s = std::get<ClientMetric::Summary>(m[3].value);
    EXPECT_EQ(s.count, big);
    EXPECT_EQ(s.sum, 2.5);
    // Period, average and extremes are written but not read back.
    EXPECT_EQ(s.period, 0u);
    EXPECT_EQ(s.avg, 0.0);
    EXPECT_EQ(s.max, 0.0);
    EXPECT_EQ(s.min, 0.0);
    ASSERT_EQ(s.quantiles.size(), 2u);
    EXPECT_EQ(s.quantiles[0].quantile, 0.5);
    EXPECT_EQ(s.quantiles[0].value, 1.25);
    EXPECT_EQ(s.quantiles[1].quantile, 0.99);
    EXPECT_TRUE(std::isnan(s.quantiles[1].value));

    const auto& d = std::get<ClientMetric::DurationStat>(m[4].value);
    EXPECT_EQ(d.steps, huge);
    EXPECT_EQ(d.min, -5000000000);
    EXPECT_EQ(d.max, 9000000000000);
    EXPECT_EQ(d.avg, 3000000000);
    EXPECT_EQ(d.ratio, 0.6875);
    EXPECT_EQ(d.maxTimeNs, 1700000000123456000);

    const auto& v = std::get<ClientMetric::ValueStat>(m[5].value);
    EXPECT_EQ(v.steps, 5000000000u);
    EXPECT_EQ(v.min, -1.5);
    EXPECT_EQ(v.max, 1e300);
    // 0.1 has no exact binary form, so plain equality holds only if the text carries enough digits
    // to restore the same double.
    EXPECT_EQ(v.avg, 0.1);
    // 1234567 ns becomes 1234 µs in the text and 1234000 ns after reading; the remainder is cut
    // off, not rounded.
    EXPECT_EQ(v.maxTimeNs, 1234000);

    const auto& h = std::get<ClientMetric::Histogram>(m[6].value);
    EXPECT_EQ(h.count, huge);
    EXPECT_EQ(h.sum, 2.5);
    ASSERT_EQ(h.buckets.size(), 3u);
    EXPECT_EQ(h.buckets[0].cumulativeCount, 3000000000u);
    EXPECT_EQ(h.buckets[0].upperBound, 1.0);
    EXPECT_EQ(h.buckets[1].cumulativeCount, big);
    EXPECT_EQ(h.buckets[1].upperBound, 5.5);
    EXPECT_EQ(h.buckets[2].cumulativeCount, huge);
    EXPECT_EQ(h.buckets[2].upperBound, kInf);

    EXPECT_EQ(std::get<ClientMetric::Info>(m[7].value).value, "версия 1.2 ✓");
    EXPECT_EQ(std::get<ClientMetric::Untyped>(m[8].value).value, 42.75);

    // The labels are given in the opposite order to the one in the record, so the lookup must not
    // depend on label order.
    const ClientMetric* found = back.Find({{"name", "Ünïcødé"}, {"a", "8"}});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Kind(), 6);
}

// Pins the exact text, which a round trip cannot do because a matching change in writer and reader
// would go unnoticed. Members come out in alphabetical order, doubles keep a decimal point even
// when whole (3.0), and infinity and NaN both become null.
TEST(MetricsJson, WrittenTextOfAMetric) {
    ClientMetric::Histogram histogram;
    histogram.count = 2;
    histogram.sum = 3;
    histogram.buckets = {{1, 1}, {2, kInf}};
    JSON::Value out;
    Record(histogram, {{"k", "v"}}, 77).GetToJson(out);
    EXPECT_EQ(out.GetString(),
              L"{\"Labels\":[{\"Name\":\"k\",\"Value\":\"v\"}],\"Timestamp\":77,\"Type\":\"Histogram\","
              L"\"Value\":{\"Buckets\":[{\"CumulativeCount\":1,\"UpperBound\":1.0},"
              L"{\"CumulativeCount\":2,\"UpperBound\":null}],\"Count\":2,\"Sum\":3.0},\"VarType\":5}");

    ClientMetric::Summary summary;
    summary.count = 1;
    summary.quantiles = {{0.5, kNaN}};
    // The tree is reused, so it is emptied first; otherwise the summary would be written into the
    // histogram's object.
    out.Clear();
    Record(summary, {}, 0).GetToJson(out);
    EXPECT_EQ(out.GetString(),
              L"{\"Labels\":[],\"Timestamp\":0,\"Type\":\"Summary\",\"Value\":{\"Avg\":0.0,\"Count\":1,"
              L"\"Max\":0.0,\"Min\":0.0,\"Period\":0,\"Quantiles\":[{\"Q\":0.5,\"V\":null}],\"Sum\":0.0},"
              L"\"VarType\":2}");

    // The position in this array is the kind number written as "VarType". The loop below runs up
    // to kKindCount and indexes the array, so a new kind needs a name here and a case in the
    // switch.
    const wchar_t* names[] = {L"Counter",   L"Gauge",     L"Summary", L"DurationStat",
                              L"ValueStat", L"Histogram", L"Info",    L"Untyped"};
    for (int kind = 0; kind < ClientMetric::kKindCount; ++kind) {
        ClientMetric m;
        switch (kind) {
            case 1:
                m.value.emplace<ClientMetric::Gauge>();
                break;
            case 2:
                m.value.emplace<ClientMetric::Summary>();
                break;
            case 3:
                m.value.emplace<ClientMetric::DurationStat>();
                break;
            case 4:
                m.value.emplace<ClientMetric::ValueStat>();
                break;
            case 5:
                m.value.emplace<ClientMetric::Histogram>();
                break;
            case 6:
                m.value.emplace<ClientMetric::Info>();
                break;
            case 7:
                m.value.emplace<ClientMetric::Untyped>();
                break;
            // Kind 0 needs no assignment, since a default-constructed ClientMetric already holds a
            // Counter.
            default:
                break;
        }
        JSON::Value v;
        m.GetToJson(v);
        EXPECT_EQ(static_cast<const std::wstring&>(v[L"Type"]), names[kind]);
        EXPECT_EQ(static_cast<int>(v[L"VarType"]), kind);
    }

    // Only an undefined value or an object can take a record.
    JSON::Value number;
    // The assignment turns the undefined value into an integer, which has no members to fill, so
    // writing a record into it throws.
    number = 5;
    EXPECT_THROW(Record(ClientMetric::Counter(1)).GetToJson(number), JSON::Exception);
}

// Python's own JSON reader as an independent check of the written text.
TEST(MetricsJson, WrittenFamiliesAreReadByPython) {
    // A trial import decides whether the test can run at all. Without a working interpreter it is
    // skipped, so a machine lacking Python does not report a failure.
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    Registry registry;
    Family& family = registry.Add(Metric::Type::Histogram, "latency_ms", "Latency", {{CompId, "7"}});
    // With bounds 10 and 100 the four observations fall into different places: 5 counts up to 10,
    // 50 up to 100, and 500 and 5000000000 go into the last bucket. The cumulative counts are 1,
    // 2, 4 and the sum is 5000000555, which does not fit 32 bits.
    Histogram<long>& h = family.Add<Histogram<long>>({{"route", "/a"}}, std::vector<long>{10, 100});
    for (long v : {5L, 50L, 500L, 5000000000L})
        h.Observe(v);

    JSON::Array families;
    auto collected = registry.Collect();
    // The array gets its size first, so that each element exists as an undefined value for
    // GetToJson to fill.
    families.SetArraySize(collected.size());
    for (size_t i = 0; i < collected.size(); ++i)
        collected[i].GetToJson(families[i]);

    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("metrics_json_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto in = dir / "families.json";
    auto out = dir / "answer.txt";
    {
        // The inner scope closes the stream, which flushes it, before Python opens the file.
        // Binary mode keeps the bytes as produced.
        std::ofstream f(in, std::ios::binary);
        f << text::UTF16_UTF8(families.GetString());
    }
    // The script prints one line of chosen fields. It sorts the labels, so the comparison does not
    // rest on their order in the text, and shows a null bound as None.
    std::string cmd =
        "python3 -c \"import json,sys; f=json.load(open(sys.argv[1])); m=f[0]['Metrics'][0]; "
        "print(f[0]['Name'], f[0]['Type'], m['Type'], m['Value']['Count'], m['Value']['Sum'], "
        "[b['CumulativeCount'] for b in m['Value']['Buckets']], "
        "[b['UpperBound'] for b in m['Value']['Buckets']], "
        "sorted((l['Name'], l['Value']) for l in m['Labels']))\" " +
        in.string() + " > " + out.string();
    int rc = std::system(cmd.c_str());
    std::string answer;
    std::getline(std::ifstream(out), answer);
    // The directory is removed before the exit code is asserted, because a failing ASSERT leaves
    // the test at once and would leave the files behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(answer,
              "latency_ms 5 Histogram 4 5000000555.0 [1, 2, 4] [10.0, 100.0, None] "
              "[('comp_id', '7'), ('route', '/a')]");
}

// Reading goes in steps, and the point of failure decides what has changed. Without "Type" the
// type becomes -1 and the name is already taken over, but the old metric stays because the
// "Metrics" array is not reached.
TEST(MetricsJson, FamilyWithoutTypeFailsAndKeepsItsMetrics) {
    MetricFamily family;
    family.type = 1;
    family.metrics = {Record(ClientMetric::Gauge(1))};
    EXPECT_FALSE(family.SetFromJson(ParseText(L"{\"Name\":\"n\",\"Help\":\"h\",\"Metrics\":[]}")));
    EXPECT_EQ(family.type, -1);
    EXPECT_EQ(family.name, "n");
    EXPECT_EQ(family.metrics.size(), 1u);

    // "Metrics" missing: the document model's exception.
    EXPECT_THROW(family.SetFromJson(ParseText(L"{\"Type\":1}")), JSON::Exception);
    // "Metrics" not an array: a failure, with the metrics emptied.
    EXPECT_FALSE(family.SetFromJson(ParseText(L"{\"Type\":1,\"Metrics\":7}")));
    EXPECT_TRUE(family.metrics.empty());
}

// Each row is read into a fresh metric. A value of the wrong form is not an error and gives zero:
// 2.5 for a counter, the string "7" for a gauge. An unknown or absent "VarType" and a label
// without a name are errors, after which the metric is still the default counter holding 0, hence
// kind 0 in those rows.
TEST(MetricsJson, MetricReadsByKindWithDefaults) {
    struct Case {
        const wchar_t* text;
        bool ok;
        int kind;
        double value;  // counter, gauge or untyped value
    } cases[] = {
        {L"{\"Labels\":[],\"VarType\":0,\"Value\":5}", true, 0, 5},
        {L"{\"Labels\":[],\"VarType\":0,\"Value\":3000000000}", true, 0, 3000000000.0},
        {L"{\"Labels\":[],\"VarType\":0,\"Value\":-3000000000}", true, 0, -3000000000.0},
        {L"{\"Labels\":[],\"VarType\":0,\"Value\":2.5}", true, 0, 0},
        {L"{\"Labels\":[],\"VarType\":0}", true, 0, 0},
        {L"{\"Labels\":[],\"VarType\":1,\"Value\":7}", true, 1, 7.0},
        {L"{\"Labels\":[],\"VarType\":1,\"Value\":\"7\"}", true, 1, 0.0},
        {L"{\"Labels\":[],\"VarType\":7,\"Value\":-2.25}", true, 7, -2.25},
        {L"{\"Labels\":[],\"VarType\":9,\"Value\":1}", false, 0, 0},
        {L"{\"Labels\":[],\"VarType\":-1,\"Value\":1}", false, 0, 0},
        {L"{\"Labels\":[],\"Value\":1}", false, 0, 0},
        {L"{\"Labels\":[{\"Value\":\"v\"}],\"VarType\":1,\"Value\":1}", false, 0, 0},
        {L"{\"Labels\":[{\"Name\":\"\",\"Value\":\"v\"}],\"VarType\":1,\"Value\":1}", false, 0, 0},
        {L"{\"Labels\":{},\"VarType\":1,\"Value\":1}", false, 0, 0},
    };
    for (const Case& c : cases) {
        ClientMetric m = ReadMetric(c.text, c.ok);
        // This has to be an ASSERT: std::get below picks the alternative from the expected kind
        // and would throw if the metric held another one.
        ASSERT_EQ(m.Kind(), c.kind) << std::string(c.text, c.text + wcslen(c.text));
        double v = c.kind == 0   ? double(std::get<ClientMetric::Counter>(m.value).value)
                   : c.kind == 1 ? std::get<ClientMetric::Gauge>(m.value).value
                                 : std::get<ClientMetric::Untyped>(m.value).value;
        EXPECT_EQ(v, c.value) << std::string(c.text, c.text + wcslen(c.text));
    }

    ClientMetric info = ReadMetric(
        L"{\"Labels\":[{\"Name\":\"n\",\"Value\":\"\\u00e9\"}],\"Timestamp\":9000000000000,"
        L"\"VarType\":6,\"Value\":\"\\u041f\"}");
    EXPECT_EQ(std::get<ClientMetric::Info>(info.value).value, "\xD0\x9F");
    EXPECT_EQ(info.labels[0].value, "\xC3\xA9");
    EXPECT_EQ(info.timestamp, 9000000000000);

    // A failing kind keeps the previous value; labels and timestamp are as read.
    ClientMetric keep = Record(ClientMetric::Gauge(4.5));
    EXPECT_FALSE(keep.SetFromJson(
        ParseText(L"{\"Labels\":[{\"Name\":\"x\",\"Value\":\"y\"}],\"Timestamp\":12,\"VarType\":5,"
                  L"\"Value\":{\"Count\":1,\"Sum\":1,\"Buckets\":5}}")));
    EXPECT_EQ(std::get<ClientMetric::Gauge>(keep.value).value, 4.5);
    EXPECT_EQ(keep.timestamp, 12);
    ASSERT_EQ(keep.labels.size(), 1u);
}

TEST(MetricsJson, MissingContainersRaiseTheDocumentModelException) {
    ClientMetric m;
    EXPECT_THROW(m.SetFromJson(ParseText(L"{\"VarType\":1,\"Value\":1}")), JSON::Exception);
    // Kinds with a structured value need their containers: "Value" itself for kinds 2, 3 and 4,
    // "Buckets" for a histogram and "Quantiles" for a summary. A counter, in contrast, reads an
    // absent "Value" as 0. A container of the wrong type makes SetFromJson return false, while an
    // absent one throws.
    for (const wchar_t* text :
         {L"{\"Labels\":[],\"VarType\":4}", L"{\"Labels\":[],\"VarType\":3}",
          L"{\"Labels\":[],\"VarType\":2}", L"{\"Labels\":[],\"VarType\":5,\"Value\":{}}",
          L"{\"Labels\":[],\"VarType\":2,\"Value\":{\"Count\":1}}"})
        EXPECT_THROW(m.SetFromJson(ParseText(text)), JSON::Exception)
            << std::string(text, text + wcslen(text));

    // Inside a family's loop the exception counts as a failure of that metric.
    MetricFamily family;
    EXPECT_FALSE(family.SetFromJson(
        ParseText(L"{\"Type\":4,\"Metrics\":[{\"Labels\":[],\"VarType\":4,\"Value\":{\"Steps\":1}},"
                  L"{\"Labels\":[],\"VarType\":4}]}")));
    // The metric that raised the exception stays in the list as the second element, after the one
    // that was read completely.
    ASSERT_EQ(family.metrics.size(), 2u);
    EXPECT_EQ(std::get<ClientMetric::ValueStat>(family.metrics[0].value).steps, 1u);
}

TEST(MetricsJson, FamilyKeepsWhatWasReadUpToAFailingMetric) {
    MetricFamily family;
    EXPECT_FALSE(family.SetFromJson(ParseText(
        L"{\"Type\":0,\"Name\":\"c\",\"Metrics\":["
        L"{\"Labels\":[{\"Name\":\"a\",\"Value\":\"1\"}],\"Timestamp\":5,\"VarType\":0,\"Value\":11},"
        L"{\"Labels\":[{\"Name\":\"a\",\"Value\":\"2\"}],\"Timestamp\":6,\"VarType\":9,\"Value\":12},"
        L"{\"Labels\":[{\"Name\":\"a\",\"Value\":\"3\"}],\"Timestamp\":7,\"VarType\":0,\"Value\":13}]}")));
    // Reading stops at the second metric, whose kind 9 is unknown: it remains with its labels and
    // timestamp but with the default counter value 0 instead of 12. The third metric is not added.
    ASSERT_EQ(family.metrics.size(), 2u);
    EXPECT_EQ(std::get<ClientMetric::Counter>(family.metrics[0].value).value, 11);
    const ClientMetric& second = family.metrics[1];
    EXPECT_EQ(second.Kind(), 0);
    EXPECT_EQ(std::get<ClientMetric::Counter>(second.value).value, 0);
    EXPECT_EQ(second.timestamp, 6);
    EXPECT_EQ(family.Find({{"a", "2"}}), &second);  // the table is rebuilt from what was read
}

TEST(MetricsJson, StatisticDataForEveryElementType) {
    // Takes the record by value and reads it back into the same type. The flag tells whether the
    // figures must be stored as JSON integers, which keeps large 64-bit values exact, or as
    // doubles. The result is returned so that a caller can look at fields not compared here.
    auto check = [](auto data, bool integerFigures) {
        using Data = decltype(data);
        JSON::Value tree = ThroughText(data);
        EXPECT_EQ(tree[L"Min"].Type(), integerFigures ? JSON::ObjectType_Integer : JSON::ObjectType_Double);
        EXPECT_EQ(tree[L"Avg"].Type(), integerFigures ? JSON::ObjectType_Integer : JSON::ObjectType_Double);
        EXPECT_EQ(static_cast<long>(tree[L"MaxTimePoint"]), 1234);
        Data back;
        EXPECT_TRUE(back.SetFromJson(tree));
        EXPECT_EQ(back.steps, data.steps);
        EXPECT_EQ(back.min, data.min);
        EXPECT_EQ(back.max, data.max);
        EXPECT_EQ(back.avg, data.avg);
        EXPECT_EQ(back.maxTimeNs, 1234000);
        return back;
    };
    // The type of the first argument selects the element type, so the literal suffixes in the
    // calls below matter: 0u tests unsigned int, -1.5f tests float.
    auto value = [](auto min, auto max, auto avg) {
        ValueStatData<decltype(min)> d;
        d.steps = 4000000000;
        d.min = min;
        d.max = max;
        d.avg = avg;
        d.maxTimeNs = 1234567;
        d.precision = 3;
        return d;
    };
    auto duration = [](auto min, auto max, auto avg) {
        DurationStatData<decltype(min)> d;
        d.steps = 7;
        d.min = min;
        d.max = max;
        d.avg = avg;
        d.ratio = 0.25;
        // Chosen just below the next microsecond: rounding would give 1235, while the expected
        // 1234 shows that the time is cut off.
        d.maxTimeNs = 1234999;
        return d;
    };
    EXPECT_EQ(check(value(-2000000000, 2000000000, 5), true).precision, 0);  // not carried
    check(value(0u, 4000000000u, 3000000000u), true);
    check(value(-9000000000000L, 9000000000000L, -1L), true);
    check(value(0UL, 18000000000000000000UL, 9000000000000000000UL), true);
    check(value(-1.5f, 3.25f, 0.5f), false);
    check(value(-1e-300, 1e300, 0.1), false);
    EXPECT_EQ(check(duration(-1, 2000000000, 7), true).ratio, 0.25);
    check(duration(-1L, 9000000000000L, 3L), true);
    check(duration(0.5f, 2.5f, 1.5f), false);
    check(duration(0.001, 1e10, 2.5), false);

    // Out of range for the element type: the default.
    ValueStatData<int> narrow;
    // 3000000000 does not fit an int and 2.5 is not an integer, so both become 0, while -7 is read
    // normally. One bad figure does not spoil the others.
    narrow.SetFromJson(ParseText(L"{\"Steps\":1,\"Min\":3000000000,\"Max\":2.5,\"Avg\":-7}"));
    EXPECT_EQ(narrow.min, 0);
    EXPECT_EQ(narrow.max, 0);
    EXPECT_EQ(narrow.avg, -7);
    // A time of the maximum beyond the nanosecond range stays at its limit.
    narrow.SetFromJson(ParseText(L"{\"MaxTimePoint\":9223372036854775807}"));
    EXPECT_EQ(narrow.maxTimeNs, std::numeric_limits<int64_t>::max());
    narrow.SetFromJson(ParseText(L"{\"MaxTimePoint\":-9223372036854775807}"));
    EXPECT_EQ(narrow.maxTimeNs, std::numeric_limits<int64_t>::min());
}

// Takes the route of live data: metrics are updated, collected into families and sent through
// text. The family's own labels are merged into those of each metric, so a lookup has to name both
// sets.
TEST(MetricsJson, CollectedRegistryRoundTripsAndIsFoundByLabels) {
    Registry registry;
    Family& counters = registry.Add(Metric::Type::Counter, "frames_total", "Frames", {{DeviceId, "card0"}});
    counters.Add<Counter<unsigned long>>({{"dir", "in"}}).Increment(5000000000UL);
    counters.Add<Counter<unsigned long>>({{"dir", "out"}}).Increment(7);
    Family& summaries = registry.Add(Metric::Type::Summary, "cycle_ms", "Cycle", {});
    Summary& summary = summaries.Add<Summary>({});
    for (int i = 1; i <= 100; ++i)
        summary.Observe(i);

    auto collected = registry.Collect();
    ASSERT_EQ(collected.size(), 2u);
    std::vector<MetricFamily> back(collected.size());
    for (size_t i = 0; i < collected.size(); ++i)
        ASSERT_TRUE(back[i].SetFromJson(ThroughText(collected[i])));

    const ClientMetric* in = back[0].Find({{"dir", "in"}, {DeviceId, "card0"}});
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::get<ClientMetric::Counter>(in->value).value, 5000000000);
    // Compares with the family that was collected, not with the current time, because the time of
    // collection has to survive the text unchanged.
    EXPECT_EQ(in->timestamp, collected[0].Find({{"dir", "in"}, {DeviceId, "card0"}})->timestamp);
    // A metric without labels is found under the empty label set.
    const ClientMetric* cycle = back[1].Find({});
    ASSERT_NE(cycle, nullptr);
    const auto& s = std::get<ClientMetric::Summary>(cycle->value);
    EXPECT_EQ(s.count, 100u);
    EXPECT_EQ(s.sum, 5050.0);
    ASSERT_EQ(s.quantiles.size(), 1u);
    // The quantile is an estimate within an error bound, so it is checked with a tolerance, unlike
    // the sum 1 + 2 + ... + 100 = 5050, which is exact.
    EXPECT_NEAR(s.quantiles[0].value, 50, 5);
}

}  // namespace metrics_json_test
