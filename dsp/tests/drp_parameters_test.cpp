/*
 * Checks how the dynamics parameter record is filled, validated, compared and carried through
 * JSON. The tests start from one of two built-in sets, change fields directly or through FromJson,
 * and judge the result with Check, operator== or single fields. Curve and filter names go through
 * lookup tables, whose fallback for unknown names also shapes what FromJson stores. Equality
 * leaves out the shelf level, so a test that cares about it has to read that field itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "dynamics/drp_parameters.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace drp_parameters_test {

using dsp::DrpCurveType;

// A text that does not parse fails the calling test but does not stop it; the value is then
// returned as Parse left it.
JSON::Value ParseJson(const wchar_t* text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), v)) << text;
    return v;
}

// The lookup is case-sensitive and reports no error. An unknown name gives the default, Fix_0dB
// for curves and Off for filters, and a number without a name gives an empty string, so a caller
// cannot tell a misspelt name from the default one.
TEST(DrpNames, CurveAndFilterTypesThroughTheirTables) {
    EXPECT_EQ(dsp::String2DrpCurveType(L"Fix_1_1"), DrpCurveType::Fix_1_1);
    EXPECT_EQ(dsp::String2DrpCurveType(L"Fix_0dB"), DrpCurveType::Fix_0dB);
    EXPECT_EQ(dsp::String2DrpCurveType(L"fix_1_1"), DrpCurveType::Fix_0dB);
    EXPECT_EQ(dsp::String2DrpCurveType(L""), DrpCurveType::Fix_0dB);
    EXPECT_EQ(dsp::DrpCurveType2String(DrpCurveType::Fix_1_1), L"Fix_1_1");
    EXPECT_EQ(dsp::DrpCurveType2String(DrpCurveType(2)), L"");
    EXPECT_EQ(dsp::drp_curve_type_dict.Names().size(), 2u);

    EXPECT_EQ(dsp::drp_curve_type_convertor.defaultValue, DrpCurveType::Fix_0dB);
    EXPECT_EQ(dsp::drp_curve_type_convertor.toValue(L"Fix_1_1"), DrpCurveType::Fix_1_1);
    EXPECT_EQ(dsp::biquad_type_convertor.defaultValue, dsp::BiquadFilterType::Off);
    // The position in this array is the enumerator's numeric value, from 0 for Off to 8 for BND,
    // so moving an enumerator breaks the pairs.
    const wchar_t* names[] = {L"Off", L"LPF", L"HPF", L"LPS", L"HPS", L"RES", L"REJ", L"ROT", L"BND"};
    for (uint32_t t = 0; t < 9; ++t) {
        EXPECT_EQ(dsp::biquad_type_convertor.toName(dsp::BiquadFilterType(t)), names[t]);
        EXPECT_EQ(dsp::biquad_type_convertor.toValue(names[t]), dsp::BiquadFilterType(t));
    }
    EXPECT_EQ(dsp::biquad_type_convertor.toName(dsp::BiquadFilterType(9)), L"");
    EXPECT_EQ(dsp::biquad_type_convertor.toValue(L"lpf"), dsp::BiquadFilterType::Off);
}

TEST(DrpParameters, BuiltInSets) {
    dsp::DrpParameters zero, one;
    zero.Init(dsp::DrpParSet::Set0);
    one.Init(dsp::DrpParSet::Set1);
    EXPECT_TRUE(zero.Check());
    EXPECT_TRUE(one.Check());
    EXPECT_TRUE(zero.bypass);
    EXPECT_FALSE(one.bypass);
    EXPECT_EQ(zero.filter.freq, 0.0020833334f);
    EXPECT_EQ(one.filter.freq, 0.0016666667f);
    EXPECT_EQ(one.time.releaseMs, 26.0f);
    EXPECT_EQ(one.curve.thresholdExpander, -39.7f);
    EXPECT_EQ(one.curve.slopeLimitter, 0.001f);
    // Any other set value is set 0.
    dsp::DrpParameters other;
    other.Init(dsp::DrpParSet(7));
    EXPECT_TRUE(other == zero);
    EXPECT_FALSE(one == zero);
    // The shelf level is not compared.
    other.filter.shelfDb = -3.0f;
    EXPECT_TRUE(other == zero);
}

// Each case breaks one rule in a set that otherwise passes, so the refusal can be put down to that
// change. Some limits depend on other fields: the limiter threshold of set 0 is -12, so a
// compressor threshold of -11 lies above it and is refused.
TEST(DrpParameters, CheckRefusesInvalidRecords) {
    const struct {
        const char* name;
        void (*change)(dsp::DrpParameters&);
    } cases[] = {
        {"compressor slope 1", [](dsp::DrpParameters& p) { p.curve.slopeCompressor = 1.0f; }},
        {"expander slope 1", [](dsp::DrpParameters& p) { p.curve.slopeExpander = 1.0f; }},
        {"limiter slope = compressor slope", [](dsp::DrpParameters& p) { p.curve.slopeLimitter = p.curve.slopeCompressor; }},
        {"limiter slope 0", [](dsp::DrpParameters& p) { p.curve.slopeLimitter = 0.0f; }},
        {"reference above 0", [](dsp::DrpParameters& p) { p.curve.referenceLevel = 0.5f; }},
        {"limiter level above 0", [](dsp::DrpParameters& p) { p.curve.thresholdLimitter = 12.5f; }},
        {"gate level above 0", [](dsp::DrpParameters& p) { p.curve.thresholdGate = 13.0f; }},
        {"compressor above limiter", [](dsp::DrpParameters& p) { p.curve.thresholdCompressor = -11.0f; }},
        {"expander above compressor", [](dsp::DrpParameters& p) { p.curve.thresholdExpander = -31.0f; }},
        {"infinite reference", [](dsp::DrpParameters& p) { p.curve.referenceLevel = -1.0f / 0.0f; }},
        {"attack 0", [](dsp::DrpParameters& p) { p.time.attackMs = 0.0f; }},
        {"release negative", [](dsp::DrpParameters& p) { p.time.releaseMs = -1.0f; }},
        {"hold 0", [](dsp::DrpParameters& p) { p.time.ngDelayMs = 0.0f; }},
        {"frequency 0.5", [](dsp::DrpParameters& p) { p.filter.freq = 0.5f; }},
        {"frequency 0", [](dsp::DrpParameters& p) { p.filter.freq = 0.0f; }},
        {"gain 41 dB", [](dsp::DrpParameters& p) { p.filter.gainDb = 41.0f; }},
        {"quality 0.005", [](dsp::DrpParameters& p) { p.filter.qual = 0.005f; }},
        {"shelf above 0", [](dsp::DrpParameters& p) { p.filter.shelfDb = 1.0f; }},
        {"shelf below -70", [](dsp::DrpParameters& p) { p.filter.shelfDb = -71.0f; }},
        {"type 9", [](dsp::DrpParameters& p) { p.filter.type = dsp::BiquadFilterType(9); }},
    };
    for (const auto& c : cases) {
        dsp::DrpParameters p;
        p.Init(dsp::DrpParSet::Set0);
        c.change(p);
        EXPECT_FALSE(p.Check()) << c.name;
    }
    // The gate threshold is not compared with the expander threshold.
    dsp::DrpParameters p;
    p.Init(dsp::DrpParSet::Set0);
    // The expander threshold of set 0 is below -31, since -31 already lies above the compressor
    // threshold. A gate at -20 is therefore above the expander and still accepted.
    p.curve.thresholdGate = -20.0f;
    EXPECT_TRUE(p.Check());
}

TEST(DrpParameters, FromJsonWithAndWithoutDefaults) {
    dsp::DrpParameters set0, p;
    set0.Init(dsp::DrpParSet::Set0);
    // Starting from set 1 tells the two modes apart: a kept value comes from set 1, a default from
    // set 0.
    p.Init(dsp::DrpParSet::Set1);
    const dsp::DrpParameters before = p;
    // Empty object: nothing changes, or everything takes the set-0 values and bypass true.
    EXPECT_TRUE(p.FromJson(ParseJson(L"{}"), false));
    EXPECT_TRUE(p == before);
    EXPECT_TRUE(p.FromJson(ParseJson(L"{}"), true));
    EXPECT_TRUE(p == set0);
    EXPECT_EQ(p.filter.shelfDb, -40.0f);

    // Some keys: the others keep their values or take the defaults; unknown names read as 0.
    const wchar_t* partial =
        L"{\"Filter\":{\"Type\":\"HPF\",\"Freq\":0.01},\"Time\":{\"Attack\":\"fast\",\"Release\":50},"
        L"\"Curve\":{\"CurveType\":\"fix_1_1\",\"SlopeExpander\":2},\"Bypass\":false}";
    // The same text is read twice from the same start, and the flag alone decides about keys that
    // are absent or unreadable. Attack holds a text, so it stays as it was here and becomes 0.3 in
    // the second run.
    p = before;
    EXPECT_TRUE(p.FromJson(ParseJson(partial), false));
    EXPECT_EQ(p.filter.type, dsp::BiquadFilterType::HPF);
    EXPECT_EQ(p.filter.freq, 0.01f);
    EXPECT_EQ(p.filter.qual, before.filter.qual);
    EXPECT_EQ(p.time.attackMs, before.time.attackMs);  // a text is no number
    EXPECT_EQ(p.time.releaseMs, 50.0f);
    EXPECT_EQ(p.time.ngDelayMs, before.time.ngDelayMs);
    // A present but unknown name is not treated like a missing key: the table's default is stored.
    EXPECT_EQ(p.curve.curveType, DrpCurveType::Fix_0dB);
    EXPECT_EQ(p.curve.slopeExpander, 2.0f);
    EXPECT_EQ(p.curve.thresholdGate, before.curve.thresholdGate);
    EXPECT_FALSE(p.bypass);
    p = before;
    EXPECT_TRUE(p.FromJson(ParseJson(partial), true));
    EXPECT_EQ(p.filter.qual, 1.0f);
    EXPECT_EQ(p.time.attackMs, 0.3f);
    EXPECT_EQ(p.time.ngDelayMs, 500.0f);
    EXPECT_EQ(p.curve.thresholdGate, -50.0f);
    EXPECT_EQ(p.curve.thresholdLimitter, -12.0f);
    EXPECT_FALSE(p.bypass);
    // A bypass that is no boolean: true with defaults, unchanged without.
    p = before;
    // Set 1 has bypass false, so the true below comes from the default and not from the starting
    // record.
    EXPECT_TRUE(p.FromJson(ParseJson(L"{\"Bypass\":\"yes\"}"), true));
    EXPECT_TRUE(p.bypass);
    p = before;
    EXPECT_TRUE(p.FromJson(ParseJson(L"{\"Bypass\":\"yes\"}"), false));
    EXPECT_EQ(p.bypass, before.bypass);
}

// A sub-record that reads into an invalid record keeps all its values and makes the result
// false; the other sub-records keep what they read.
TEST(DrpParameters, FromJsonRefusalsKeepTheSubRecord) {
    // In the first case the compressor threshold of -2 lies above set 1's limiter threshold of -4,
    // so the curve is refused and the result is false, while the release of 40 still replaces 26.
    // Unreadable values are no refusal: the last two cases change nothing and return true.
    const struct {
        const wchar_t* json;
        bool ok, filterKept, timeKept, curveKept;
    } cases[] = {
        {L"{\"Curve\":{\"ThresholdCompressor\":-2},\"Time\":{\"Release\":40}}", false, true, false, true},
        {L"{\"Curve\":{\"SlopeCompressor\":1.0}}", false, true, true, true},
        {L"{\"Time\":{\"NgDelay\":0},\"Curve\":{\"SlopeExpander\":4}}", false, true, true, false},
        {L"{\"Filter\":{\"Freq\":0.7},\"Time\":{\"Attack\":1}}", false, true, false, true},
        // Beyond the float range: not readable, so the field stays.
        {L"{\"Filter\":{\"Qual\":1e300}}", true, true, true, true},
        // No object: nothing in it is readable.
        {L"{\"Filter\":5}", true, true, true, true},
    };
    for (const auto& c : cases) {
        dsp::DrpParameters p;
        p.Init(dsp::DrpParSet::Set1);
        // The default quality is 1, so a filter reset to defaults instead of kept would differ
        // from the copy taken next.
        p.filter.qual = 2.0f;
        const dsp::DrpParameters before = p;
        const std::wstring json(c.json);
        const std::string name(json.begin(), json.end());
        EXPECT_EQ(p.FromJson(ParseJson(c.json), false), c.ok) << name;
        EXPECT_EQ(p.filter == before.filter, c.filterKept) << name;
        EXPECT_EQ(p.time == before.time, c.timeKept) << name;
        EXPECT_EQ(p.curve == before.curve, c.curveKept) << name;
    }
}

TEST(DrpParameters, JsonRoundTripWithTheNames) {
    dsp::DrpParameters p;
    p.Init(dsp::DrpParSet::Set1);
    p.filter.type = dsp::BiquadFilterType::LPS;
    p.filter.gainDb = -6.5f;
    p.curve.curveType = DrpCurveType::Fix_1_1;
    JSON::Value json;
    p.ToJson(json);
    const std::wstring text = json.GetString();
    // Values are spelled out where a float holds them exactly, such as -6.5 or -89. The digits of
    // others, such as the expander threshold of -39.7, depend on rounding, so just their keys are
    // searched for.
    for (const wchar_t* part :
         {L"\"Filter\":{\"Freq\":", L"\"Type\":\"LPS\"", L"\"Gain\":-6.5", L"\"Qual\":1", L"\"Bypass\":false",
          L"\"Time\":{\"Attack\":", L"\"NgDelay\":500", L"\"Release\":26", L"\"CurveType\":\"Fix_1_1\"",
          L"\"ReferenceLevel\":-12", L"\"SlopeExpander\":", L"\"ThresholdGate\":-89", L"\"ThresholdLimitter\":-4",
          L"\"ThresholdCompressor\":-34", L"\"ThresholdExpander\":", L"\"SlopeLimitter\":", L"\"SlopeCompressor\":"})
        EXPECT_NE(text.find(part), std::wstring::npos) << std::wstring(part).size();
    // The shelf level is not written, so the round trip does not carry it; the equality below
    // holds because the comparison ignores it too.
    EXPECT_EQ(text.find(L"Shelf"), std::wstring::npos);

    JSON::Value back;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(text), back));
    dsp::DrpParameters q;
    // q starts from the other set and takes no defaults, so a key missing from the text would
    // leave a set-0 value behind and show wherever the sets differ.
    q.Init(dsp::DrpParSet::Set0);
    EXPECT_TRUE(q.FromJson(back, false));
    EXPECT_TRUE(q == p);
}

}  // namespace drp_parameters_test
