/*
 * Checks how rotation settings and zone lists are read and written: hex text for the table of 168
 * day restriction bytes, JSON for both types, and a database loader and value map for the
 * settings. The hex text leaves out zero bytes at the end, so an all-zero table is an empty text.
 * When settings are read from JSON, a number that is missing or unfit keeps its old value, but a
 * missing table is cleared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "phono-rotator-info.h"

namespace rotation_zone_test {

using element_test_kit::JsonToolRefusal;
using element_test_kit::ParseJson;

TEST(PhonoRotatorInfo, RestrictionTexts) {
    struct Case {
        std::wstring text;
        std::vector<uint8_t> leading;  // the table starts with these, the rest is 0
        std::wstring readBack;
    };
    // 200 pairs are more than the table holds: the first 168, or 336 digits, are used and the
    // other 32 ignored.
    std::wstring digits400;
    for (int i = 0; i < 200; ++i)
        digits400 += L"1f";
    const Case cases[] = {
        {L"0x01ff", {1, 255}, L"01ff"},
        {L"01ff", {1, 255}, L"01ff"},
        {L"0X01", {0, 1}, L"0001"},
        {L"abc", {0xab, 0x0c}, L"ab0c"},
        {L"zz01", {0, 1}, L"0001"},
        {L"", {}, L""},
        {L"0x", {}, L""},
        {digits400, std::vector<uint8_t>(168, 0x1f), digits400.substr(0, 336)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        media::PhonoRotatorInfo info;
        // Filled with 9 so that leftovers show: an update must zero the bytes its text does not
        // reach.
        info.dayRestrictions.fill(9);
        info.UpdateDayRestrictions(c.text);
        std::vector<uint8_t> expected = c.leading;
        expected.resize(168, 0);
        EXPECT_EQ(std::vector<uint8_t>(info.dayRestrictions.begin(), info.dayRestrictions.end()), expected);
        EXPECT_EQ(info.GetDayRestrictions(), c.readBack);
    }
    media::PhonoRotatorInfo last;
    // With only the last byte set no zero can be left out, so 167 pairs, or 334 digits, stand
    // before 5a.
    last.dayRestrictions[167] = 0x5a;
    std::wstring text = last.GetDayRestrictions();
    ASSERT_EQ(text.size(), 336u);
    EXPECT_EQ(text, std::wstring(334, L'0') + L"5a");
}

TEST(PhonoRotatorInfo, JsonWritesEverythingAndReadsWhatIsThere) {
    media::PhonoRotatorInfo fresh;
    JSON::Value json = ParseJson(L"[1]");  // a value of another kind is replaced
    fresh.GetToJson(json);
    EXPECT_EQ(JsonToolRefusal(json), "");
    // The empty table is written as a bare 0x. The comparison is of whole texts, so it relies on
    // the keys coming out in alphabetical order.
    EXPECT_EQ(json.GetString(),
              LR"({"DayRestrictions":"0x","Energy":3,"Mood":3,"RotationDateAllow":0,"RotationDateDisable":0,)"
              LR"("RotationDateUseYear":0,"TempoEnd":3,"TempoStart":3,"TextureEnd":3,"TextureStart":3})");

    media::PhonoRotatorInfo info;
    info.energy = 4;
    info.dayRestrictions[0] = 7;
    // Energy and the table are both missing from this object: energy keeps its 4, while the 7 in
    // the table is cleared.
    ASSERT_TRUE(info.SetFromJson(ParseJson(LR"({"Mood":5})")));
    EXPECT_EQ(info.mood, 5u);
    EXPECT_EQ(info.energy, 4u);
    EXPECT_EQ(info.GetDayRestrictions(), L"");
    // None of the three fits an unsigned 32-bit number: a fraction, a negative value, and
    // 4294967296, which is one above the largest.
    ASSERT_TRUE(info.SetFromJson(ParseJson(LR"({"Mood":5.5,"Energy":-1,"TempoStart":4294967296})")));
    EXPECT_EQ(info.mood, 5u);
    EXPECT_EQ(info.energy, 4u);
    EXPECT_EQ(info.tempoStart, 3u);
    info.dayRestrictions[3] = 1;
    // A value that is no object still returns true and acts like an empty one: numbers stay, the
    // table is cleared.
    EXPECT_TRUE(info.SetFromJson(ParseJson(L"\"not an object\"")));
    EXPECT_EQ(info.mood, 5u);
    EXPECT_EQ(info.GetDayRestrictions(), L"");

    info.rotationDateAllow = 20240101;
    // Needs all 64 bits, more than the 53 a double can hold, so it survives only if JSON carries
    // it as an integer.
    info.rotationDateDisable = 0xFFFFFFFFFFFFFFFFull;
    info.rotationDateUseYear = true;
    info.UpdateDayRestrictions(L"00ff");
    JSON::Value out;
    info.GetToJson(out);
    EXPECT_EQ(JsonToolRefusal(out), "");
    media::PhonoRotatorInfo back;
    ASSERT_TRUE(back.SetFromJson(out));
    EXPECT_EQ(back.mood, 5u);
    EXPECT_EQ(back.rotationDateAllow, 20240101u);
    EXPECT_EQ(back.rotationDateDisable, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(back.rotationDateUseYear);
    EXPECT_EQ(back.GetDayRestrictions(), L"00ff");
}

TEST(PhonoRotatorInfo, DatabaseLoadAndValuesMap) {
    media::PhonoRotatorInfo info;
    auto values = info.GetValuesMap();
    EXPECT_EQ(values.size(), 7u);
    // An empty table becomes the word NULL in the map; one with content is written with the 0x
    // prefix, as checked below.
    EXPECT_EQ(values["DayRestrictions"], L"NULL");
    EXPECT_EQ(values["Tempo_End"], L"3");

    info.rotationDateAllow = 11;
    info.SetFromDb(std::make_shared<element_test_kit::MapDbLoader>(std::map<std::string, std::string>{
        {"Mood", "1"}, {"Tempo", "2"}, {"Texture_End", "-1"}, {"DayRestrictions", "0x0102"}}));
    EXPECT_EQ(info.mood, 1u);
    EXPECT_EQ(info.energy, 0u);  // missing column: the loader's default
    EXPECT_EQ(info.tempoStart, 2u);
    // The column text -1 wraps to the largest unsigned value, which the map then writes as
    // 4294967295.
    EXPECT_EQ(info.textureEnd, 0xFFFFFFFFu);
    // Has no column in this load either, yet keeps its value instead of falling to a default as
    // energy does.
    EXPECT_EQ(info.rotationDateAllow, 11u);
    values = info.GetValuesMap();
    EXPECT_EQ(values["DayRestrictions"], L"0x0102");
    EXPECT_EQ(values["Texture_End"], L"4294967295");
}

TEST(MediaZoneInfo, ZonesReadAndWritten) {
    media::MediaZoneInfo zones;
    JSON::Value empty = ParseJson(L"5");
    zones.GetToJson(empty);
    EXPECT_EQ(empty.GetString(), L"{}");
    EXPECT_TRUE(zones.SetFromJson(ParseJson(L"{}")));
    EXPECT_TRUE(zones.zones.empty());

    // An entry of the wrong kind still takes its place as a zone of defaults: index 0, begin and
    // end -1. Within an entry each member stands alone: -4 and the text "1" fall back to defaults,
    // while 2.5 beside them is read.
    ASSERT_TRUE(zones.SetFromJson(ParseJson(
        LR"({"ZoneValue":[{"ZoneIndex":2,"ZoneBegin":1},"x",{"ZoneIndex":-4,"ZoneBegin":"1","ZoneEnd":2.5}]})")));
    ASSERT_EQ(zones.zones.size(), 3u);
    EXPECT_EQ(zones.zones[0].index, 2);
    EXPECT_EQ(zones.zones[0].begin, 1.0);
    EXPECT_EQ(zones.zones[0].end, -1.0);
    EXPECT_EQ(zones.zones[1].index, 0);
    EXPECT_EQ(zones.zones[1].begin, -1.0);
    EXPECT_EQ(zones.zones[2].index, 0);
    EXPECT_EQ(zones.zones[2].begin, -1.0);
    EXPECT_EQ(zones.zones[2].end, 2.5);

    JSON::Value out;
    zones.GetToJson(out);
    EXPECT_EQ(JsonToolRefusal(out), "");
    // This begin was read from the integer 1 but must be written as a double.
    EXPECT_EQ(out[L"ZoneValue"][0][L"ZoneBegin"].Type(), JSON::ObjectType_Double);
    media::MediaZoneInfo back;
    ASSERT_TRUE(back.SetFromJson(out));
    ASSERT_EQ(back.zones.size(), 3u);
    EXPECT_EQ(back.zones[2].end, 2.5);

    // The containers are stricter than their entries: a ZoneValue that is no array and a root that
    // is an array throw, although an absent ZoneValue is accepted above.
    EXPECT_THROW(back.SetFromJson(ParseJson(LR"({"ZoneValue":{}})")), JSON::Exception);
    EXPECT_THROW(back.SetFromJson(ParseJson(L"[]")), JSON::Exception);
}

}  // namespace rotation_zone_test
