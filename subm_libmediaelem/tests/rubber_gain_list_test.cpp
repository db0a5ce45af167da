/*
 * Checks how a list of gain points is written to JSON and read back, and how it orders and guards
 * its points. In the compact form, GetToJson turns points into hex strings under "ge" for a given
 * sample rate, and SetFromJson must be called with the same rate to restore them. Called without a
 * rate, SetFromJson reads points as objects whose positions are in seconds. The helpers build
 * point strings and compact values, and each test makes its own list, so no state passes between
 * tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "rubber-gain-list.h"
#include "text/text_conv.h"

namespace rubber_gain_list_test {

using media::FadeType;
using media::RubberGainList;

std::wstring Groups(const std::wstring& a, const std::wstring& b, const std::wstring& c, const std::wstring& d) {
    return L"0x" + a + b + c + d;
}

// The limits are left out on purpose of brevity: a reader then falls back to its defaults for
// them. The entries go through a reference into json, so they are part of the value returned.
JSON::Value CompactWith(std::vector<std::wstring> entries) {
    JSON::Value json;
    json[L"GainType"] = 0;
    JSON::Value& ge = json[L"ge"];
    // Comes before the loop so that "ge" is an array even when there are no entries.
    ge.SetTypeArray();
    for (size_t i = 0; i < entries.size(); ++i)
        ge[i] = entries[i];
    return json;
}


TEST(RubberGainList, WritesAndReadsTheWorkedPointStrings) {
    struct Case {
        unsigned rate;
        double position;
        double gain;
        FadeType type;
        std::wstring text;
    };
    // Second row worked through: 2.5 s at 48000 is 120000 samples, 0x0001d4c0, hence c0d40100;
    // gain 0.5 is 8192 units, 0x2000, hence 00200000; FadeType::None is stored as -1, hence
    // ffffffff.
    const Case cases[] = {
        {44100, 1.0, 1.0, FadeType::Linear, Groups(L"44ac0000", L"00400000", L"00400000", L"00000000")},
        {48000, 2.5, 0.5, FadeType::None, Groups(L"c0d40100", L"00200000", L"00200000", L"ffffffff")},
        {48000, 0.25, 2.0, FadeType::DBLinear, Groups(L"e02e0000", L"00800000", L"00800000", L"01000000")},
        // Below 1/16384 the gain has no unit left.
        {44100, 0.0, 0.00003, FadeType::Linear, Groups(L"00000000", L"00000000", L"00000000", L"00000000")},
    };
    for (const Case& c : cases) {
        RubberGainList list;
        list.AddPoint(c.position, c.gain, c.type);
        JSON::Value json;
        list.GetToJson(json, c.rate);
        ASSERT_EQ(json[L"ge"].ArraySize(), 1u);
        const std::wstring written = json[L"ge"][0];
        EXPECT_EQ(written, c.text) << text::UTF16_UTF8(c.text);
        EXPECT_EQ(element_test_kit::JsonToolRefusal(json), "");

        RubberGainList back;
        ASSERT_TRUE(back.SetFromJson(json, c.rate));
        ASSERT_EQ(back.GetNumPoints(), 1u);
        EXPECT_DOUBLE_EQ(back.GetPoint(0).position, c.position);
        // 0.00003 is about 0.49 units, which is stored as 0, so the small gain is lost for good
        // and reads back as 0.0.
        EXPECT_DOUBLE_EQ(back.GetPoint(0).gain, c.gain < 1.0 / 16384 ? 0.0 : c.gain);
        EXPECT_EQ(back.GetPoint(0).type, c.type);
    }
}

TEST(RubberGainList, WritesTypeAndLimitsAsIntegersAndReadsThemBack) {
    struct Case {
        FadeType type;
        double minDb;
        double maxDb;
        long gainType;
        long dbMin;
        long dbMax;
        FadeType readType;
    };
    // Limits lose their fraction towards zero: -18.7 becomes -18, not -19, and -0.5 becomes 0.
    // FadeType::None does not survive the trip, because the list's own type is written as 1 for
    // it, the same number as for DBLinear.
    const Case cases[] = {
        {FadeType::Linear, -18.7, 6.9, 0, -18, 6, FadeType::Linear},
        {FadeType::DBLinear, -24.0, 12.0, 1, -24, 12, FadeType::DBLinear},
        {FadeType::None, -0.5, 0.5, 1, 0, 0, FadeType::DBLinear},
    };
    for (const Case& c : cases) {
        RubberGainList list;
        list.SetFadeType(c.type);
        list.SetMinGainLimit(c.minDb);
        list.SetMaxGainLimit(c.maxDb);
        JSON::Value json;
        json[L"stale"] = 1;  // cleared by the writer
        list.GetToJson(json, 44100);
        EXPECT_EQ(json.FindEx(L"stale").second, nullptr);
        EXPECT_EQ(long(json[L"GainType"]), c.gainType);
        EXPECT_EQ(long(json[L"DbMin"]), c.dbMin);
        EXPECT_EQ(long(json[L"DbMax"]), c.dbMax);
        EXPECT_EQ(json[L"ge"].ArraySize(), 0u);

        RubberGainList back;
        ASSERT_TRUE(back.SetFromJson(json, 44100));
        EXPECT_EQ(back.GetFadeType(), c.readType);
        EXPECT_EQ(back.GetMinGainLimit(), double(c.dbMin));
        EXPECT_EQ(back.GetMaxGainLimit(), double(c.dbMax));
    }
}

TEST(RubberGainList, ReadsOnlyPointStringsOfTheTwoLengths) {
    // One second at 44100, gain 1.0, Linear: 32 hex digits without the prefix, so 34 characters
    // with it.
    const std::wstring good = L"44ac00000040000000400000" L"00000000";
    JSON::Value json = CompactWith({
        L"0x88580100004000000040000000000000",  // 2 s: read, and sorted behind the others
        L"0x" + good,                       // read
        good,                               // 32 characters: read from the first
        L"0X" + good,                       // wrong prefix: skipped
        L"0x" + good.substr(0, 31),         // 33 characters: skipped
        L"",                                // skipped
    });
    RubberGainList list;
    ASSERT_TRUE(list.SetFromJson(json, 44100));
    // Skipped entries do not make the read fail. The first entry holds 0x00015888, or 88200
    // samples, and ends up last because points are kept in order of position, not of arrival.
    ASSERT_EQ(list.GetNumPoints(), 3u);
    EXPECT_DOUBLE_EQ(list.GetPoint(0).position, 1.0);
    EXPECT_DOUBLE_EQ(list.GetPoint(1).position, 1.0);
    EXPECT_DOUBLE_EQ(list.GetPoint(2).position, 2.0);
    EXPECT_EQ(list.GetFadeType(), FadeType::Linear);
}

TEST(RubberGainList, ReportsMalformedMembers) {
    // "ge" that is no array fails, keeping what was read before it.
    JSON::Value noArray;
    noArray[L"GainType"] = 0;
    noArray[L"DbMin"] = -30;
    noArray[L"ge"] = std::wstring(L"0x");
    RubberGainList list;
    list.AddPoint(1.0, 1.0, FadeType::Linear);
    // A failed read is not rolled back: the point added above is gone, while GainType and DbMin
    // already hold the new values. Callers must not expect the old list after false.
    EXPECT_FALSE(list.SetFromJson(noArray, 44100));
    EXPECT_EQ(list.GetNumPoints(), 0u);
    EXPECT_EQ(list.GetFadeType(), FadeType::Linear);
    EXPECT_EQ(list.GetMinGainLimit(), -30.0);

    // Missing "ge", and members of the wrong kind, take their defaults.
    JSON::Value defaults;
    // The text "1" is not converted, or the type would be DBLinear. 1.5 is not a whole number, and
    // 5000000000 does not fit in 32 bits, so both limits fall back too.
    defaults[L"GainType"] = std::wstring(L"1");
    defaults[L"DbMin"] = 1.5;
    defaults[L"DbMax"] = 5000000000L;
    ASSERT_TRUE(list.SetFromJson(defaults, 44100));
    EXPECT_EQ(list.GetFadeType(), FadeType::Linear);
    EXPECT_EQ(list.GetMinGainLimit(), RubberGainList::kDefaultMinGainDb);
    EXPECT_EQ(list.GetMaxGainLimit(), RubberGainList::kDefaultMaxGainDb);

    // A "ge" entry that is no string reaches the caller.
    JSON::Value bad = CompactWith({L"0x44ac000000400000004000000000000"});
    // A string of the wrong shape is skipped, but a number in its place throws, so a caller has to
    // handle both a false result and an exception.
    bad[L"ge"][1] = 7;
    EXPECT_THROW(list.SetFromJson(bad, 44100), JSON::Exception);
}

TEST(RubberGainList, AddsAfterEqualPositionsAndGuardsIndexes) {
    RubberGainList list;
    list.AddPoint(1.0, 0.1, FadeType::Linear);
    list.AddPoint(1.0, 0.2, FadeType::Linear);
    list.AddPoint(0.5, 0.3, FadeType::Linear);
    list.AddPoint(1.0, 0.4, FadeType::None);
    list.AddPoint(2.0, 0.5, FadeType::Linear);
    // The points at 1.0 keep the order in which they were added (0.1, 0.2, 0.4), and 0.5 s moves
    // to the front. Inserting before equal positions would reverse them.
    const double expected[] = {0.3, 0.1, 0.2, 0.4, 0.5};
    ASSERT_EQ(list.GetNumPoints(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(list.GetPoint(i).gain, expected[i]) << i;

    // An index past the end yields a zero point of type DBLinear instead of failing, and deleting
    // at such an index does nothing.
    const media::GainPoint& past = list.GetPoint(5);
    EXPECT_EQ(past.position, 0.0);
    EXPECT_EQ(past.gain, 0.0);
    EXPECT_EQ(past.type, FadeType::DBLinear);
    list.DelPoint(5);
    EXPECT_EQ(list.GetNumPoints(), 5u);
    list.DelPoint(0);
    EXPECT_EQ(list.GetPoint(0).gain, 0.1);

    // Clone hands ownership to the caller. The copy holds its own points: four are left after the
    // deletion above, and clearing the original does not touch them.
    std::unique_ptr<RubberGainList> copy(list.Clone());
    list.Clear();
    EXPECT_EQ(list.GetNumPoints(), 0u);
    EXPECT_EQ(list.GetFadeType(), FadeType::DBLinear);
    EXPECT_EQ(copy->GetNumPoints(), 4u);
}

TEST(RubberGainList, KeepsWholeSamplePositionsThroughTheCompactForm) {
    for (unsigned rate : {44100u, 48000u}) {
        RubberGainList list;
        // Positions are whole sample counts divided by the rate, which a double often cannot hold
        // exactly; multiplying back may land just under the count, and plain truncation would then
        // lose a sample. Gains are multiples of 1/128, or 128 stored units, so they must return
        // exactly. Positions ascend, so indexes match in both lists.
        for (int64_t n = 0; n < 3000; ++n)
            list.AddPoint(double(n * 37) / rate, double(n % 200) / 128.0, FadeType::Linear);
        JSON::Value json;
        list.GetToJson(json, rate);
        RubberGainList back;
        ASSERT_TRUE(back.SetFromJson(json, rate));
        ASSERT_EQ(back.GetNumPoints(), list.GetNumPoints());
        for (size_t i = 0; i < list.GetNumPoints(); ++i) {
            ASSERT_EQ(back.GetPoint(i).position, list.GetPoint(i).position) << rate << " point " << i;
            ASSERT_EQ(back.GetPoint(i).gain, list.GetPoint(i).gain) << rate << " point " << i;
        }
    }
}

TEST(RubberGainList, ReadsThePointObjectForm) {
    // The last entry has no Position, so it goes to 0.0 and sorts first; its Type 7 is unknown and
    // reads as None. The entry with only a Position gets gain 1.0 and type Linear.
    JSON::Value json = element_test_kit::ParseJson(
        LR"({"GainType": 2, "MinGainDb": -12.5, "MaxGainDb": 3.25,
             "Points": [{"Position": 2.0, "Gain": 0.5, "Type": 1}, {"Position": 1.0}, {"Gain": 0.25, "Type": 7}]})");
    RubberGainList list;
    ASSERT_TRUE(list.SetFromJson(json));
    EXPECT_EQ(list.GetFadeType(), FadeType::None);
    EXPECT_EQ(list.GetMinGainLimit(), -12.5);
    EXPECT_EQ(list.GetMaxGainLimit(), 3.25);
    ASSERT_EQ(list.GetNumPoints(), 3u);
    EXPECT_EQ(list.GetPoint(0).position, 0.0);
    EXPECT_EQ(list.GetPoint(0).gain, 0.25);
    EXPECT_EQ(list.GetPoint(0).type, FadeType::None);
    EXPECT_EQ(list.GetPoint(1).position, 1.0);
    EXPECT_EQ(list.GetPoint(1).gain, 1.0);
    EXPECT_EQ(list.GetPoint(1).type, FadeType::Linear);
    EXPECT_EQ(list.GetPoint(2).gain, 0.5);
    EXPECT_EQ(list.GetPoint(2).type, FadeType::DBLinear);

    JSON::Value noArray = element_test_kit::ParseJson(LR"({"GainType": 1, "Points": {}})");
    // As in the compact form, GainType is applied before the wrong kind of "Points" is refused.
    EXPECT_FALSE(list.SetFromJson(noArray));
    EXPECT_EQ(list.GetFadeType(), FadeType::DBLinear);
    // Leaving "Points" out is accepted and means an empty list, unlike giving it the wrong kind.
    EXPECT_TRUE(list.SetFromJson(element_test_kit::ParseJson(L"{}")));
    EXPECT_EQ(list.GetNumPoints(), 0u);
}

}  // namespace rubber_gain_list_test
