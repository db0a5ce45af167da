/*
 * Checks how elements save their parameters to JSON and load them back, through the values left in
 * the element, the result of FromJson and the exact warning texts. AllTypesElement supplies the
 * parameter types and two value groups, while a simple gain and an element without parameters
 * cover the smaller cases. Loading makes a first pass over "params" and, while entries fail,
 * further passes, up to one per entry; the expected warning counts rest on this. A false result
 * does not mean that nothing was loaded: entries that succeeded keep their effect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "all_types_element.h"
#include "audioprocessor/simple-gain-element.h"
#include "json/json_value.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// EXPECT is used because ASSERT cannot return from a function with a result, so after a parse
// failure the caller goes on with whatever the value holds. The message narrows character by
// character, which suits the ASCII texts used here.
JSON::Value ParseSettings(std::wstring_view text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << std::string(text.begin(), text.end());
    return v;
}

// Builds the expected list for an entry that fails on n passes and gives the same warning on each.
std::vector<std::string> Times(size_t n, const std::string& text) {
    return std::vector<std::string>(n, text);
}

TEST(ElementSettings, RoundTripOfEveryParameterType) {
    TestArranger a;
    auto* src = a.Add<AllTypesElement>("src", 2u);
    src->mode = 1;
    src->count = -7;
    // 2 to the power 40 does not fit in 32 bits, so a narrowing step on the way out or back would
    // show.
    src->big = int64_t(1) << 40;
    // The fractions used here are exact in binary, which lets the JSON text and the reloaded
    // values be compared without a tolerance.
    src->level = -6.5f;
    src->fine = 0.25;
    src->curve[0] = 1.5f;
    src->curve[2] = -2.0f;
    src->shape[1] = 0.125;

    JSON::Value json;
    src->ToJson(json);
    // The whole text is compared, so key order and number format count. Const parameters are
    // written without a value, the None parameter as an empty object, and the untouched curve[1]
    // and shape[0] as 0.0.
    EXPECT_EQ(json.GetString(),
              L"{\"params\":[{\"name\":\"Mode\",\"type\":\"Enum32\",\"value\":\"On\"},"
              L"{\"name\":\"State\",\"type\":\"ConstEnum32\"},"
              L"{\"name\":\"Count\",\"type\":\"Int32\",\"value\":-7},"
              L"{\"name\":\"Big\",\"type\":\"Int64\",\"value\":1099511627776},"
              L"{\"name\":\"Level\",\"type\":\"Float32\",\"value\":-6.5},"
              L"{\"name\":\"Fine\",\"type\":\"Float64\",\"value\":0.25},"
              L"{\"name\":\"Meter\",\"type\":\"ConstFloat32\"},"
              L"{\"name\":\"MeterD\",\"type\":\"ConstFloat64\"},"
              L"{}],"
              L"\"pargroups\":[{\"name\":\"Curve\",\"type\":\"Float32\",\"values\":[1.5,0.0,-2.0]},"
              L"{\"name\":\"Shape\",\"type\":\"Float64\",\"values\":[0.0,0.125]}]}");

    // Loading it back: the None entry and ConstEnum32 without "value" are the two failing entries;
    // a failing entry warns again on every retry pass (one per entry of "params").
    auto* dst = a.Add<AllTypesElement>("dst", 2u);
    std::vector<std::string> warnings;
    // The result is false although the values below all arrive: a failing entry does not undo or
    // block the others.
    EXPECT_FALSE(dst->FromJson(json, false, &warnings));
    EXPECT_EQ(dst->mode, 1);
    EXPECT_EQ(dst->count, -7);
    EXPECT_EQ(dst->big, int64_t(1) << 40);
    EXPECT_EQ(dst->level, -6.5f);
    EXPECT_EQ(dst->fine, 0.25);
    EXPECT_EQ(dst->curve[0], 1.5f);
    EXPECT_EQ(dst->curve[2], -2.0f);
    EXPECT_EQ(dst->shape[1], 0.125);
    // Nine entries give one first pass and nine retries, hence ten warnings for index 8. The
    // ConstEnum32 entry fails on those passes too, but without a warning.
    EXPECT_EQ(warnings, Times(10, "Karbis:dst parameter 8 in JSON missing name and/or type (mandatory fields)"));

    // A simple gain saves its one parameter and loads it back whole.
    auto* g1 = a.Add<SimpleGainElement<double>>("g1", 2u);
    auto* g2 = a.Add<SimpleGainElement<double>>("g2", 2u);
    g1->SetGainDb(-6.0);
    JSON::Value gj;
    g1->ToJson(gj);
    // A null warning list is accepted when the caller wants just the result.
    EXPECT_TRUE(g2->FromJson(gj, false, nullptr));
    double db = 0;
    ASSERT_TRUE(g2->GetParameterValue(0, db));
    EXPECT_NEAR(db, -6.0, 1e-12);
}

// One load into a fresh element: the JSON text, how it is loaded, and what must be returned,
// reported and stored.
struct FromJsonCase {
    const char* what;
    const wchar_t* json;
    // True finds the parameter by the entry's name; false expects the entry at position i to
    // describe parameter i.
    bool byName;
    bool result;
    // Exact texts in the order given, including repeats from retry passes; an empty list also
    // demands that a failure stays silent.
    std::vector<std::string> warnings;
    // Checked after failed loads too, since entries that succeeded remain set; 0 is the starting
    // value of both fields.
    int32_t mode;   // afterwards
    int32_t count;  // afterwards
};

TEST(ElementSettings, FromJsonTable) {
    // An entry that keeps failing with a warning is reported 1 + n times for n entries: one entry
    // gives 2, and the wrong Count in a list of three gives 4. In the retry case "Auto" is refused
    // while State is not yet on, then accepted on the second pass, which leaves one warning and a
    // true result. Ten entries against nine parameters are refused before anything is set, so Mode
    // stays 0 although its entry is valid. Entries found by name at another index warn but still
    // load.
    const FromJsonCase cases[] = {
        {"enum value given as a number", LR"({"params":[{"type":"Enum32","name":"Mode","value":1}]})", false, false,
         Times(2, "Karbis:el parameter 0 with name \"Mode\" has wrong value type in JSON"), 0, 0},
        {"int value given as text",
         LR"({"params":[{"type":"Enum32","name":"Mode","value":"On"},{"type":"ConstEnum32","name":"State","value":"Off"},
             {"type":"Int32","name":"Count","value":"3"}]})",
         false, false, Times(4, "Karbis:el parameter 2 with name \"Count\" has wrong value type in JSON"), 1, 0},
        {"more entries than parameters set nothing",
         LR"({"params":[{"type":"Enum32","name":"Mode","value":"On"},{},{},{},{},{},{},{},{},{}]})", false, false, {},
         0, 0},
        {"params not an array", LR"({"params":{"type":"Enum32","name":"Mode","value":"On"}})", false, false, {}, 0, 0},
        {"fewer entries leave the rest", LR"({"params":[{"type":"Enum32","name":"Mode","value":"On"}]})", false, true,
         {}, 1, 0},
        {"no params at all", LR"({})", false, true, {}, 0, 0},
        {"reordered entries by name",
         LR"({"params":[{"type":"Int32","name":"Count","value":4},{"type":"Enum32","name":"Mode","value":"On"}]})",
         true, true,
         {"Karbis:el parameter 0 in JSON with name \"Count\" in this element has index 2",
          "Karbis:el parameter 1 in JSON with name \"Mode\" in this element has index 0"},
         1, 4},
        {"reordered entries without byName",
         LR"({"params":[{"type":"Int32","name":"Count","value":4}]})", false, false,
         Times(2, "Karbis:el name/type mismatch for parameter 0 name \"Mode\", in JSON \"Count\""), 0, 0},
        {"unknown name by name", LR"({"params":[{"type":"Int32","name":"Volume","value":4}]})", true, false,
         Times(2, "Karbis:el parameter 0 in JSON with name \"Volume\" does not exist in this element"), 0, 0},
        {"missing type", LR"({"params":[{"name":"Mode","value":"On"}]})", false, false,
         Times(2, "Karbis:el parameter 0 in JSON missing name and/or type (mandatory fields)"), 0, 0},
        {"a retry pass sets what depends on a later entry",
         LR"({"params":[{"type":"Enum32","name":"Mode","value":"Auto"},{"type":"ConstEnum32","name":"State","value":"On"},
             {"type":"Int32","name":"Count","value":5}]})",
         false, true, {"Karbis:el parameter 0 with name \"Mode\" setting error from JSON value"}, 2, 5},
        {"a refusal on every pass",
         LR"({"params":[{"type":"Enum32","name":"Mode","value":"Auto"}]})", false, false,
         {"Karbis:el parameter 0 with name \"Mode\" setting error from JSON value",
          "Karbis:el parameter 0 with name \"Mode\" setting error from JSON value"},
         0, 0},
        {"an unknown enumeration name throws inside and fails the entry",
         LR"({"params":[{"type":"Enum32","name":"Mode","value":"Bogus"}]})", false, false, {}, 0, 0},
        {"const types: float without value loads, enum without value fails",
         LR"({"params":[{"type":"Enum32","name":"Mode","value":"On"},{"type":"ConstEnum32","name":"State"},
             {"type":"Int32","name":"Count","value":1},{"type":"Int64","name":"Big","value":1},
             {"type":"Float32","name":"Level","value":1},{"type":"Float64","name":"Fine","value":0.5},
             {"type":"ConstFloat32","name":"Meter"},{"type":"ConstFloat64","name":"MeterD","value":7}]})",
         false, false, {}, 1, 1},
        {"groups of the wrong count", LR"({"pargroups":[]})", false, false, {}, 0, 0},
        {"a group entry with a non-number leaves 0 and fails",
         LR"({"pargroups":[{"type":"Float32","name":"Curve","values":[1,2,"x"]},
             {"type":"Float64","name":"Shape","values":[3,4]}]})",
         false, false, {}, 0, 0},
        {"groups of the right form",
         LR"({"pargroups":[{"type":"Float32","name":"Curve","values":[1,2,3]},
             {"type":"Float64","name":"Shape","values":[3,4]}]})",
         false, true, {}, 0, 0},
        {"a group of another name", LR"({"pargroups":[{"type":"Float32","name":"Curv","values":[1,2,3]},
             {"type":"Float64","name":"Shape","values":[3,4]}]})",
         false, false, {}, 0, 0},
    };
    for (const FromJsonCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new arranger and element for each case, so no value set by one case can satisfy the
        // next.
        TestArranger a;
        auto* el = a.Add<AllTypesElement>("el", 2u);
        std::vector<std::string> warnings;
        // The element is named "el", which together with the arranger's name forms the "Karbis:el"
        // prefix of the warnings.
        EXPECT_EQ(el->FromJson(ParseSettings(c.json), c.byName, &warnings), c.result);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(el->mode, c.mode);
        EXPECT_EQ(el->count, c.count);
    }
}

TEST(ElementSettings, GroupValuesAndStrayGroups) {
    TestArranger a;
    auto* el = a.Add<AllTypesElement>("el", 2u);
    // The text "x" makes the first group fail, yet its numbers are stored, the bad place holds 0,
    // and the second group is still loaded.
    EXPECT_FALSE(el->FromJson(ParseSettings(LR"({"pargroups":[{"type":"Float32","name":"Curve","values":[1,2,"x"]},
             {"type":"Float64","name":"Shape","values":[3,4]}]})"),
                              false, nullptr));
    EXPECT_EQ(el->curve[0], 1.0f);
    EXPECT_EQ(el->curve[1], 2.0f);
    EXPECT_EQ(el->curve[2], 0.0f);
    EXPECT_EQ(el->shape[0], 3.0);

    // An element without groups accepts only an empty "pargroups".
    auto* g = a.Add<SimpleGainElement<float>>("g", 2u);
    // The number of groups must match the element: the empty array passes here with no groups, but
    // fails in the table above for AllTypesElement, which has two. An object in place of the array
    // is refused even when empty.
    EXPECT_TRUE(g->FromJson(ParseSettings(LR"({"pargroups":[]})"), false, nullptr));
    EXPECT_FALSE(g->FromJson(ParseSettings(LR"({"pargroups":[{}]})"), false, nullptr));
    EXPECT_FALSE(g->FromJson(ParseSettings(LR"({"pargroups":{}})"), false, nullptr));
    // Nothing to load and nothing to save for an element without parameters.
    auto* bare = a.Add<BareElement>("bare", 2u);
    JSON::Value empty;
    // Neither "params" nor "pargroups" is added for this element, so the value still prints as an
    // empty object.
    bare->ToJson(empty);
    EXPECT_EQ(empty.GetString(), L"{}");
}

TEST(ElementSettings, LongWarningIsCutAt2046) {
    TestArranger a;
    auto* el = a.Add<AllTypesElement>("el", 2u);
    // The name alone is longer than the limit, so the cut falls inside it and the end of the
    // message is lost.
    const std::wstring longName(3000, L'x');
    JSON::Value json;
    // Indexing creates the missing array and its first entry, and the reference lets the lines
    // below fill that entry in place.
    JSON::Value& entry = json[L"params"][0];
    entry[L"type"] = L"Int32";
    entry[L"name"] = longName;
    entry[L"value"] = 1;
    std::vector<std::string> warnings;
    // Loading by name leads to the warning that quotes the unknown name, which is how the long
    // text gets into the message.
    EXPECT_FALSE(el->FromJson(json, true, &warnings));
    // ASSERT, because the lines below index the list and must not run on an empty one.
    ASSERT_EQ(warnings.size(), 2u);  // the first pass and the retry
    EXPECT_EQ(warnings[0].size(), 2046u);
    // A search limited to position 0 works as a starts-with test: the beginning of the message has
    // to survive the cut.
    EXPECT_EQ(warnings[0].rfind("Karbis:el parameter 0 in JSON with name \"xxx", 0), 0u);
}

}  // namespace
}  // namespace audioprocessor_test
