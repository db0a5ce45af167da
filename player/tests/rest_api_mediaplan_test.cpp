// The REST bodies of media plans, filler categories and element exchanges.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_exception.h"
#include "rest/replies/RestApiElements.h"
#include "rest/replies/RestApiFillerCategories.h"
#include "rest/replies/RestApiMediaplan.h"
#include "rest_api_test_util.h"

namespace rest_api_mediaplan_test {

using namespace RestApi;
using karbis_rest_api_test::Canonical;
using karbis_rest_api_test::ExpectReadRows;
using karbis_rest_api_test::Parse;
using karbis_rest_api_test::ReadCase;
using karbis_rest_api_test::Written;

// Each member differs from its default, so a reader that leaves one untouched shows up in the rows
// below.
SpotPosition FullSpot() {
    SpotPosition spot;
    spot.BlockId = L"b-17";
    spot.BlockTime = 36000;
    spot.BlockType = 1;
    spot.PositionId = -4;
    spot.ElemId = 99;
    spot.PlacementMethod = PlacementMethodType::LastInBlock;
    spot.SortPosition = 3;
    spot.PhonoType = PhonogramType::Video;
    return spot;
}

const wchar_t* const kFullSpotJson =
    L"{\"BlockId\":\"b-17\",\"BlockTime\":36000,\"BlockType\":1,\"PositionId\":-4,\"ElemId\":99,"
    L"\"PlacementMethod\":\"LastInBlock\",\"SortPosition\":3,\"PhonoType\":\"Video\"}";
// A missing PlacementMethod reads as Unbound, which is value 1, not as the zero value ClockBound.
const wchar_t* const kDefaultSpotJson =
    L"{\"BlockId\":\"\",\"BlockTime\":0,\"BlockType\":0,\"PositionId\":0,\"ElemId\":0,"
    L"\"PlacementMethod\":\"Unbound\",\"SortPosition\":0,\"PhonoType\":\"Undefined\"}";

TEST(RestApiMediaplan, SpotPositionsReadTheirDefaultsAndNamesExactly) {
    // A string that is no known name reads as ClockBound, the zero value, unlike a missing or
    // mistyped member, which gives Unbound. Here the lower-case "unbound" differs by its letter
    // case.
    const std::wstring clockBound =
        L"{\"BlockId\":\"\",\"BlockTime\":0,\"BlockType\":0,\"PositionId\":0,\"ElemId\":0,"
        L"\"PlacementMethod\":\"ClockBound\",\"SortPosition\":0,\"PhonoType\":\"Undefined\"}";
    // Each row pairs a body with the record expected after reading it over FullSpot. A member of
    // the wrong type falls back to its default: BlockTime "1" gives 0. So does a number that does
    // not fit: 2147483648 is one above the largest signed 32-bit integer, and 1.0 is not taken as
    // an integer. A body that is no object resets the whole record.
    const ReadCase rows[] = {
        {L"{}", kDefaultSpotJson},
        {kFullSpotJson, kFullSpotJson},
        {L"{\"PlacementMethod\":\"unbound\"}", clockBound.c_str()},
        {L"{\"PlacementMethod\":1,\"PhonoType\":\"video\",\"BlockId\":17,\"BlockTime\":\"1\"}",
         kDefaultSpotJson},
        {L"{\"PhonoType\":\"Nothing\",\"ElemId\":2147483648,\"SortPosition\":1.0}", kDefaultSpotJson},
        {L"\"no object\"", kDefaultSpotJson},
    };
    ExpectReadRows(FullSpot(), rows);

    // Value 6 has no name in the table and is written as an empty string; the key stays.
    SpotPosition unnamed;
    unnamed.PhonoType = static_cast<PhonogramType>(6);
    EXPECT_EQ(static_cast<const std::wstring&>(Parse(Written(unnamed))[L"PhonoType"]), L"");
}

TEST(RestApiMediaplan, PlansEmptyTheirPositionsAndKeepAMissingStamp) {
    // Three rules meet here: a missing MediaplanId becomes 0, a missing TimeStamp keeps the 77
    // held before, and the positions are emptied even when the body has none. A TimeStamp of the
    // wrong type is not kept but becomes 0.
    Mediaplan start;
    start.MediaplanId = 3;
    start.TimeStamp = 77;
    start.MpPositions = {FullSpot()};
    const std::wstring full = std::wstring(L"{\"MediaplanId\":8,\"TimeStamp\":5,\"MpPositions\":[") +
                              kFullSpotJson + L"," + kDefaultSpotJson + L"]}";
    const ReadCase rows[] = {
        {L"{}", L"{\"MediaplanId\":0,\"TimeStamp\":77,\"MpPositions\":[]}"},
        {L"{\"TimeStamp\":\"5\",\"MpPositions\":{}}",
         L"{\"MediaplanId\":0,\"TimeStamp\":0,\"MpPositions\":[]}"},
        {full.c_str(), full.c_str()},
    };
    ExpectReadRows(start, rows);
}

TEST(RestApiMediaplan, PlanListsReadOnlyFromAnArray) {
    Mediaplans plans;
    plans.Items.resize(1);
    plans.Items[0].MediaplanId = 1;
    const std::wstring before = Written(plans);
    // An object is refused with false and leaves the list as it was.
    EXPECT_FALSE(plans.SetFromJson(Parse(L"{\"MediaplanId\":2}")));
    EXPECT_EQ(Written(plans), before);

    // An array is appended to the plans held, unlike the positions inside a plan: ids 1, then 2
    // and 0 come out in that order.
    EXPECT_TRUE(plans.SetFromJson(Parse(L"[{\"MediaplanId\":2,\"MpPositions\":[{}]},{}]")));
    EXPECT_EQ(Written(plans),
              Canonical(std::wstring(L"[{\"MediaplanId\":1,\"TimeStamp\":0,\"MpPositions\":[]},"
                                     L"{\"MediaplanId\":2,\"TimeStamp\":0,\"MpPositions\":[") +
                        kDefaultSpotJson + L"]},{\"MediaplanId\":0,\"TimeStamp\":0,\"MpPositions\":[]}]"));
    // An entry that is no object is refused like a plan read from it.
    EXPECT_THROW(plans.SetFromJson(Parse(L"[7]")), JSON::Exception);
}

TEST(RestApiFillerCategories, RequestWritesEachCategoryIntoACleanArray) {
    FillerCatRequest request;
    // 9223372036854775809 is 2^63 + 1, too large for a signed 64-bit integer, so it shows that the
    // stamp is written unsigned.
    request.Items = {{-1, 9223372036854775809ull, 12, 5}, {}};
    // The target starts as an object with a key of its own; the result must be an array without
    // it.
    JSON::Value target = Parse(L"{\"Stale\":true}");
    request.GetToJson(target);
    EXPECT_EQ(
        target.GetString(),
        Canonical(L"[{\"CategoryId\":-1,\"CategoryTimeStamp\":9223372036854775809,\"ElemsCount\":12,"
                  L"\"ElemTimeStampMax\":5},"
                  L"{\"CategoryId\":0,\"CategoryTimeStamp\":0,\"ElemsCount\":0,\"ElemTimeStampMax\":0}]"));
    target = Parse(L"{\"Stale\":true}");
    FillerCatInfo{4, 1, 2, 3}.GetToJson(target);
    EXPECT_EQ(target.GetString(), Canonical(L"{\"CategoryId\":4,\"CategoryTimeStamp\":1,\"ElemsCount\":2,"
                                            L"\"ElemTimeStampMax\":3}"));
    EXPECT_EQ(Written(FillerCatRequest()), L"[]");
}

TEST(RestApiFillerCategories, CategoriesReadTheirMembersAndElementIds) {
    struct Case {
        const wchar_t* body;
        int32_t id;
        std::wstring name;
        int32_t sort;
        uint64_t stamp;
        uint64_t elemStampMax;
        bool deleted;
        std::vector<uint32_t> elems;  // after the id 1 held before
    };
    // The param starts with 7s, "old", true and the id 1. Scalars that are missing or mistyped
    // fall back to 0, empty or false, while Elems are appended: [4294967295,0,3] after 1 gives
    // four ids. An object in place of the Elems array adds nothing.
    const Case cases[] = {
        {L"{}", 0, L"", 0, 0, 0, false, {1}},
        {L"{\"CategoryId\":-2,\"CategoryName\":\"Джинглы\",\"SortPosition\":4,"
         L"\"CategoryTimeStamp\":9223372036854775809,\"ElemTimeStampMax\":6,\"IsDeleted\":true,"
         L"\"Elems\":[4294967295,0,3]}",
         -2,
         L"Джинглы",
         4,
         9223372036854775809ull,
         6,
         true,
         {1, 4294967295u, 0, 3}},
        {L"{\"CategoryId\":\"2\",\"CategoryName\":5,\"IsDeleted\":\"yes\",\"Elems\":{\"0\":3}}",
         0,
         L"",
         0,
         0,
         0,
         false,
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.body));
        CatFillerParam param;
        param.CategoryId = 7;
        param.CategoryName = L"old";
        param.SortPosition = 7;
        param.CategoryTimeStamp = 7;
        param.ElemTimeStampMax = 7;
        param.IsDeleted = true;
        param.Elems = {1};
        param.SetFromJson(Parse(c.body));
        EXPECT_EQ(param.CategoryId, c.id);
        EXPECT_EQ(param.CategoryName, c.name);
        EXPECT_EQ(param.SortPosition, c.sort);
        EXPECT_EQ(param.CategoryTimeStamp, c.stamp);
        EXPECT_EQ(param.ElemTimeStampMax, c.elemStampMax);
        EXPECT_EQ(param.IsDeleted, c.deleted);
        EXPECT_EQ(param.Elems, c.elems);
    }
}

TEST(RestApiFillerCategories, AnElementIdThatIsNoNumberRaisesAfterTheIdsBeforeIt) {
    // In each body the third entry is no unsigned number: a string, a negative number or null.
    // Unlike a mistyped scalar it throws, and the 8 behind it is not read.
    const wchar_t* bodies[] = {L"{\"Elems\":[5,6,\"7\",8]}", L"{\"Elems\":[5,6,-7,8]}",
                               L"{\"Elems\":[5,6,null]}"};
    for (const wchar_t* body : bodies) {
        SCOPED_TRACE(text::UTF16_UTF8(body));
        CatFillerParam param;
        EXPECT_THROW(param.SetFromJson(Parse(body)), JSON::Exception);
        // No rollback: the ids read before the exception stay.
        EXPECT_EQ(param.Elems, (std::vector<uint32_t>{5, 6}));
    }
}

TEST(RestApiFillerCategories, ParameterListIsEmptiedAndReadFromItsMember) {
    CatFillerParams params;
    // Two entries are there beforehand; two afterwards, with new contents, show that the list was
    // emptied first and not extended to four.
    params.Items.resize(2);
    EXPECT_TRUE(params.SetFromJson(Parse(L"{\"CatFillerParams\":[{\"CategoryId\":3,\"Elems\":[1]},{}]}")));
    ASSERT_EQ(params.Items.size(), 2u);
    EXPECT_EQ(params.Items[0].CategoryId, 3);
    EXPECT_EQ(params.Items[0].Elems, (std::vector<uint32_t>{1}));
    EXPECT_EQ(params.Items[1].CategoryId, 0);
    EXPECT_TRUE(params.Items[1].Elems.empty());
    // An object in place of the array still returns true and leaves the list empty, where
    // Mediaplans returns false and keeps its plans.
    EXPECT_TRUE(params.SetFromJson(Parse(L"{\"CatFillerParams\":{\"CategoryId\":3}}")));
    EXPECT_TRUE(params.Items.empty());
}

TEST(RestApiElements, ElementsAreDeepCopiesAndShortInfosWriteTheirKeys) {
    JSON::Value source = Parse(L"[{\"Id\":1,\"Meta\":{\"Name\":\"A\"}},[2],\"three\"]");
    const std::wstring text = source.GetString();
    Elements elements;
    elements.Items.resize(4);
    EXPECT_TRUE(elements.SetFromJson(source));
    // Changes a nested value in the source after the read. A shallow copy would show "changed" in
    // the text written below.
    source[0ul][L"Meta"][L"Name"] = L"changed";
    EXPECT_EQ(Written(elements), text);

    EXPECT_TRUE(elements.SetFromJson(Parse(L"{\"Id\":1}")));
    EXPECT_TRUE(elements.Items.empty());
    EXPECT_EQ(Written(elements), L"[]");

    ShortElementsInfo infos;
    infos.Items = {{-5, 9223372036854775809ull}, {6, 0}};
    EXPECT_EQ(Written(infos), Canonical(L"[{\"ElementId\":-5,\"TimeStamp\":9223372036854775809},"
                                        L"{\"ElementId\":6,\"TimeStamp\":0}]"));
}

}  // namespace rest_api_mediaplan_test
