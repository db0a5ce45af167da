/*
 * Tests the metadata object along its ways in and out: properties by name, element JSON, database
 * rows and cloning. Loads replace the predefined fields, while extra properties set by name stay.
 * Writing fills in containers that the target element already has, so the tests prepare FONO_INFO
 * and ValStorage before calling GetToJson. Several tests reuse one object through a series of
 * loads, so the order of their statements matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "media-metadata-impl.h"
#include "media-metadata.h"

namespace media_metadata_test {

using element_test_kit::JsonToolRefusal;
using element_test_kit::ParseJson;

// An element object whose string info holds the given members.
JSON::Value ElementWithStringInfo(const std::wstring& members, const std::wstring& top = L"") {
    // The text in top is pasted in front of the FONO_INFO member, so it has to end with its own
    // comma, as in "Type":"x", while members goes in without a trailing one.
    return ParseJson(L"{" + top + LR"("FONO_INFO":{"FONO_STRING_INFO":{)" + members + L"}}}");
}

TEST(MediaMetadata, GetAndSetByName) {
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer; each ties a property name to the getter that must show the same value.
        std::wstring (*field)(const media::IMediaMetadata&);
    };
    const Case cases[] = {
        {L"Album", L"Al", [](const media::IMediaMetadata& m) { return m.GetAlbum(); }},
        {L"Artist", L"A;B", [](const media::IMediaMetadata& m) { return m.GetArtist(); }},
        {L"Author", L"Au", [](const media::IMediaMetadata& m) { return m.GetAuthor(); }},
        {L"Category", L"C;;D", [](const media::IMediaMetadata& m) { return m.GetCategory(); }},
        {L"Comment", L"Co", [](const media::IMediaMetadata& m) { return m.GetComment(); }},
        {L"DbName", L"Db", [](const media::IMediaMetadata& m) { return m.GetDbName(); }},
        {L"Name", L"Na", [](const media::IMediaMetadata& m) { return m.GetName(); }},
        {L"AlbumArtist", L"AA", [](const media::IMediaMetadata& m) { return m.GetAlbumArtist(); }},
        {L"Title", L"Ti", [](const media::IMediaMetadata& m) { return m.GetTitle(); }},
        {L"Genre", L"Ge", [](const media::IMediaMetadata& m) { return m.GetGenre(); }},
    };
    // One object takes all the table's values in turn, and the splitting checks further down build
    // on what this loop leaves in Artist and Author.
    auto meta = media::CreateMediaMetadataObject();
    for (const Case& c : cases) {
        // The trace shows the length of the name, a number that prints in a narrow stream, where a
        // wide string would not.
        SCOPED_TRACE(std::wstring(c.name).size());
        meta->Set(c.name, c.value);
        EXPECT_EQ(c.field(*meta), c.value);
        EXPECT_EQ(meta->Get(c.name), c.value);
    }
    // Names outside the table are extra properties, also a number's name and other letter case.
    meta->Set(L"Year", L"2001");
    EXPECT_EQ(meta->GetYear(), 0u);
    EXPECT_EQ(meta->Get(L"Year"), L"2001");
    EXPECT_EQ(meta->Get(L"artist"), L"");
    meta->Set(L"", L"empty name");
    EXPECT_EQ(meta->Get(L""), L"empty name");
    // The cast gives the null pointer the character pointer type; a null name is an error, unlike
    // the empty name above, which is a valid key.
    EXPECT_THROW(meta->Get(static_cast<const wchar_t*>(nullptr)), std::logic_error);

    // Splitting: an empty text changes nothing; texts append.
    meta->SetArtist(L"");
    meta->Set(L"Artist", L"A;B");
    // The loop already stored A and B, so the second "A;B" is appended without dropping
    // duplicates.
    EXPECT_EQ(meta->GetArtist(), L"A;B;A;B");
    // A separator at the end adds no empty value: "X;" appends just X to the earlier Au. An empty
    // piece in the middle is kept, as the Category value "C;;D" in the table shows.
    meta->SetAuthor(L"X;");
    EXPECT_EQ(meta->GetAuthor(), L"Au;X");

    const media::MetadataPropNames& names = meta->GetPropNames();
    // The ten names fill indexes 0 to 9 in the order of the table above, and the slot after them
    // is empty.
    EXPECT_EQ(names[0], L"Album");
    EXPECT_EQ(names[9], L"Genre");
    EXPECT_EQ(names[10], L"");
}

TEST(MediaMetadata, JsonRoundTripKeepsEveryWrittenField) {
    JSON::Value element = ParseJson(
        LR"({"Type":3,"ValStorage":{},"FONO_INFO":{"FONO_STRING_INFO":{
        "Artists":[{"ID":5,"Name":"X"},{"ID":6,"Name":"Y"}],"Author":"Au1;Au2","Categories":{"ID":9,"Name":"Pop"},
        "Album":"Альбом","Comment":"c\"q","DbName":"db","Name":"n","AlbumArtist":"aa","Title":"t","Genre":"g",
        "ModifyDT":7,"Year":1999,"Archive":1,"EndCode":"e",
        "FirstReportLine":"f","LastReportLine":"l","NextPlayTime":123}},"Other":1})");
    // Members of ValStorage.MediaMetadata come back as extra properties, which is why Encoder is
    // later read with Get.
    element[L"ValStorage"][L"MediaMetadata"][L"Encoder"] = L"lame";
    // This is the largest unsigned 64-bit value. A detour through a double or a signed type would
    // change it, so the check below catches both.
    element[L"FONO_INFO"][L"FONO_STRING_INFO"][L"CreateDT"] = 18446744073709551615ul;

    media::MediaMetadata meta;
    ASSERT_TRUE(meta.SetFromJson(element));
    EXPECT_EQ(meta.GetArtist(), L"X;Y");
    EXPECT_EQ(meta.GetAuthor(), L"Au1;Au2");
    EXPECT_EQ(meta.GetCategory(), L"Pop");
    // The map key and the id held in the entry must agree, since code may reach an entry by
    // either.
    for (const auto& [attr, entry] : meta.GetPredefinedAttrs()) {
        EXPECT_EQ(entry->GetId(), attr);
        for (const auto& value : entry->GetValues())
            EXPECT_EQ(value->GetType(), media::PhonoElemType::Music);  // from the element's "Type"
    }
    EXPECT_EQ(meta.GetDateCreation(), 18446744073709551615ull);
    EXPECT_EQ(meta.GetYear(), 1999u);
    EXPECT_EQ(meta.Get(L"Encoder"), L"lame");

    // Both containers must be present as objects beforehand, because GetToJson does not create a
    // missing ValStorage.
    JSON::Value written = ParseJson(LR"({"FONO_INFO":{},"ValStorage":{}})");
    meta.GetToJson(written);
    EXPECT_EQ(JsonToolRefusal(written), "");
    const JSON::Value& s = written[L"FONO_INFO"][L"FONO_STRING_INFO"];
    EXPECT_EQ(s[L"Artists"].Type(), JSON::ObjectType_Array);
    EXPECT_EQ(s[L"Categories"].Type(), JSON::ObjectType_Object);  // one value: not an array
    EXPECT_EQ(s.Find(L"Author"), nullptr);                        // singular forms never written
    EXPECT_EQ(static_cast<int>(s[L"Archive"]), 1);

    // Type is added by hand so that the second load sees the same element type as the first. It is
    // deleted again before the comparison, because GetToJson does not put it into the rewritten
    // element.
    written[L"Type"] = 3;
    media::MediaMetadata again;
    ASSERT_TRUE(again.SetFromJson(written));
    JSON::Value rewritten = ParseJson(LR"({"FONO_INFO":{},"ValStorage":{}})");
    again.GetToJson(rewritten);
    written.Delete(L"Type");
    // Comparing the texts of two successive writes shows that a load and write cycle loses nothing
    // that was written the first time.
    EXPECT_EQ(rewritten.GetString(), written.GetString());
    auto values = again.GetValuesMap();
    // The values map has its own keys and holds everything as text: the JSON member Year appears
    // as SongYear, and the Archive flag as "1".
    EXPECT_EQ(values["Archive"], L"1");
    EXPECT_EQ(values["NextPlayTime"], L"123");
    EXPECT_EQ(values["SongYear"], L"1999");
}

TEST(MediaMetadata, ValStorageWithoutExtrasWritesAnEmptyObject) {
    media::MediaMetadata meta;
    meta.SetTitle(L"t");
    JSON::Value element = ParseJson(LR"({"FONO_INFO":{},"ValStorage":{"Other":2}})");
    meta.GetToJson(element);
    EXPECT_EQ(element[L"ValStorage"][L"MediaMetadata"].Type(), JSON::ObjectType_Object);
    // The MediaMetadata object is written even when there are no extra properties, and the
    // neighbouring member Other does not prevent it.
    EXPECT_EQ(element[L"ValStorage"][L"MediaMetadata"].ObjectSize(), 0u);
    EXPECT_EQ(JsonToolRefusal(element), "");

    JSON::Value noValStorage = ParseJson(LR"({"FONO_INFO":{}})");
    meta.Set(L"Extra", L"x");
    meta.GetToJson(noValStorage);
    // The extra property is left out here: without a ValStorage in the element there is no place
    // for it, and none is added.
    EXPECT_EQ(noValStorage.Find(L"ValStorage"), nullptr);

    JSON::Value otherValStorage = ParseJson(LR"({"FONO_INFO":{},"ValStorage":[1]})");
    meta.GetToJson(otherValStorage);
    // A ValStorage of another kind stays as it was; the array is neither replaced nor extended.
    EXPECT_EQ(otherValStorage[L"ValStorage"].GetString(), L"[1]");

    JSON::Value noFonoInfo = ParseJson(LR"({"FONO_INFO":7})");
    meta.GetToJson(noFonoInfo);
    // With a FONO_INFO that is not an object, the title is not written and the element keeps its
    // exact text.
    EXPECT_EQ(noFonoInfo.GetString(), L"{\"FONO_INFO\":7}");
}

TEST(MediaMetadata, ArtistsAsObjectEmptyArrayOrString) {
    media::MediaMetadata meta;
    ASSERT_TRUE(meta.SetFromJson(ElementWithStringInfo(LR"("Artists":{"ID":5,"Name":"X"},"Artist":"Z")")));
    // When both forms are present the plural member wins, so the singular "Z" is ignored.
    EXPECT_EQ(meta.GetArtist(), L"X");
    JSON::Value out = ParseJson(LR"({"FONO_INFO":{}})");
    meta.GetToJson(out);
    // A single value goes out as a plain object and keeps its ID 5, matching the form it was read
    // from.
    EXPECT_EQ(out[L"FONO_INFO"][L"FONO_STRING_INFO"][L"Artists"].GetString(), LR"({"ID":5,"Name":"X"})");

    ASSERT_TRUE(meta.SetFromJson(ElementWithStringInfo(LR"("Artists":[])")));
    // Key 2 is the artists entry. An empty array still creates that entry, but it holds no name
    // and leads to no Artists member on writing.
    ASSERT_EQ(meta.GetPredefinedAttrs().count(2), 1u);
    EXPECT_EQ(meta.GetArtist(), L"");
    JSON::Value out2 = ParseJson(LR"({"FONO_INFO":{"FONO_STRING_INFO":[1]}})");
    meta.GetToJson(out2);
    EXPECT_EQ(out2[L"FONO_INFO"][L"FONO_STRING_INFO"].Find(L"Artists"), nullptr);

    ASSERT_TRUE(meta.SetFromJson(ElementWithStringInfo(LR"("Artists":"text")")));
    const auto& values = meta.GetPredefinedAttrs().at(2)->GetValues();
    ASSERT_EQ(values.size(), 1u);
    // A string in place of the object still yields one value, but with id 0 and no name; the text
    // itself is not taken over.
    EXPECT_EQ(values[0]->GetId(), 0u);
    EXPECT_EQ(values[0]->GetName(), L"");
}

TEST(MediaMetadata, ReadingFailsOrThrowsOnlyWhereItMust) {
    media::MediaMetadata meta;
    meta.Set(L"Keep", L"k");
    meta.SetTitle(L"old");
    // A missing FONO_INFO counts as an empty one: the load succeeds and clears the old title. A
    // FONO_INFO or string info of the wrong kind makes the load return false.
    EXPECT_TRUE(meta.SetFromJson(ParseJson(L"{}")));
    EXPECT_EQ(meta.GetTitle(), L"");
    EXPECT_EQ(meta.Get(L"Keep"), L"k");  // extra properties survive every load
    EXPECT_FALSE(meta.SetFromJson(ParseJson(LR"({"FONO_INFO":[]})")));
    EXPECT_FALSE(meta.SetFromJson(ParseJson(LR"({"FONO_INFO":{"FONO_STRING_INFO":"x"}})")));
    // Text fields and Type are lenient: a number, a null or a string of the wrong kind does not
    // make the load fail.
    EXPECT_TRUE(meta.SetFromJson(ElementWithStringInfo(LR"("Title":5,"Album":null)", LR"("Type":"x",)")));

    // Numeric fields are strict. Refused are a number with a fraction part even if it is zero,
    // 4294967296, which is one more than 32 bits can hold, a negative flag, a quoted number and a
    // boolean.
    const wchar_t* throwing[] = {
        LR"("Year":2001.0)",  LR"("Year":4294967296)",   LR"("Archive":-1)",
        LR"("CreateDT":"1")", LR"("NextPlayTime":true)",
    };
    for (const wchar_t* members : throwing)
        EXPECT_THROW(meta.SetFromJson(ElementWithStringInfo(members)), JSON::Exception) << members;
    // Extra properties must be strings, so the number 1 throws. A ValStorage that is an array
    // throws on loading too, although writing merely leaves it alone.
    EXPECT_THROW(meta.SetFromJson(ParseJson(
                     LR"({"ValStorage":{"MediaMetadata":{"A":1}},"FONO_INFO":{"FONO_STRING_INFO":{}}})")),
                 JSON::Exception);
    EXPECT_THROW(meta.SetFromJson(ParseJson(LR"({"ValStorage":[],"FONO_INFO":{"FONO_STRING_INFO":{}}})")),
                 JSON::Exception);
    EXPECT_THROW(meta.SetFromJson(ParseJson(L"[]")), JSON::Exception);

    // The factories report an unusable element with a null result, where SetFromJson on a
    // top-level array throws.
    EXPECT_EQ(media::CreateMediaMetadataObject(ParseJson(L"3")), nullptr);
    EXPECT_NE(media::CreateMediaMetadataObject(ParseJson(L"{}")), nullptr);
    JSON::Value array = ParseJson(L"[]");
    EXPECT_EQ(media::MediaMetadata::Create(&array), nullptr);
    // A null element pointer means "no data" and gives a fresh object; the caller owns the result,
    // hence the unique_ptr.
    std::unique_ptr<media::MediaMetadata> created(media::MediaMetadata::Create(nullptr));
    EXPECT_NE(created, nullptr);
}

TEST(MediaMetadata, ValuesMapAndDatabaseLoad) {
    media::MediaMetadata meta;
    auto values = meta.GetValuesMap();
    // All 14 entries are present even for an empty object, with the text "NULL" for an unset play
    // time and "0" for the flag.
    EXPECT_EQ(values.size(), 14u);
    EXPECT_EQ(values["NextPlayTime"], L"NULL");
    EXPECT_EQ(values["Archive"], L"0");

    meta.SetTitle(L"kept?");
    meta.SetArtist(L"A");
    meta.SetFromDb(std::make_shared<element_test_kit::MapDbLoader>(
        std::map<std::string, std::string>{{"Name", "Имя"},
                                           {"ModifyFT", "77"},
                                           {"Archive", "2"},
                                           {"SongYear", "1985"},
                                           {"Headline", "h"},
                                           {"NextPlayTime", "5"}}));
    // The map is a copy made at the time of the call, so it has to be fetched again after the
    // load.
    values = meta.GetValuesMap();
    EXPECT_EQ(values["Name"], L"Имя");
    EXPECT_EQ(values["ModifyFT"], L"77");
    // The column held "2", but the field is a flag, so any such non-zero number comes out as "1".
    EXPECT_EQ(values["Archive"], L"1");
    EXPECT_EQ(values["SongYear"], L"1985");
    EXPECT_EQ(values["Headline"], L"h");
    EXPECT_EQ(values["NextPlayTime"], L"5");
    EXPECT_EQ(values["Title"], L"");  // not a column: cleared by the load
    EXPECT_EQ(meta.GetArtist(), L"");
}

TEST(MediaMetadata, CloneSharesAttributeObjects) {
    media::MediaMetadata source;
    source.SetArtist(L"A");
    source.Set(L"Extra", L"e");
    std::unique_ptr<media::IMediaMetadata> clone(source.Clone());
    clone->SetArtist(L"Z");
    // The clone holds the same artist entry as its source, so a value appended through one appears
    // in both. Plain text fields such as the title are separate, as the next check shows.
    EXPECT_EQ(source.GetArtist(), L"A;Z");
    clone->SetTitle(L"only the clone");
    EXPECT_EQ(source.GetTitle(), L"");
    EXPECT_EQ(clone->Get(L"Extra"), L"e");
    clone->SetAuthor(L"new entry");  // an entry the source did not have stays the clone's
    EXPECT_EQ(source.GetAuthor(), L"");
}

}  // namespace media_metadata_test
