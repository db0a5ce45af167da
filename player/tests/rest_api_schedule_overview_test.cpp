// The REST bodies of the schedule overview: hours with their blocks and elements, counts per
// hour, networks and schedules.

#include <gtest/gtest.h>

#include <string>

#include "media-elem-types.h"
#include "media-elems-block.h"
#include "rest/replies/RestApiScheduleOverview.h"
#include "rest_api_test_util.h"

namespace rest_api_schedule_overview_test {

using namespace RestApi;
using karbis_rest_api_test::Canonical;
using karbis_rest_api_test::Parse;
using karbis_rest_api_test::Written;

TEST(RestApiClocks, ElementTypesWriteTheWebInterfacesPhonoTypeNames) {
    struct Case {
        uint32_t elemType;
        const wchar_t* phonoType;
    };
    // An element type has its own mapping to PhonoType names: 5 is written as an empty string
    // here, although PHONO_TYPE_CONV calls its own value 5 "Block". Passing the number straight to
    // that table would break this row.
    const Case cases[] = {
        {0, L"Undefined"},  {3, L"Pause"},       {4, L"Phonogram"}, {16, L"Video"},
        {19, L"VertVideo"}, {20, L"HorizVideo"}, {5, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elemType);
        ElemInfo elem;
        elem.ElemType = static_cast<media::MediaElemType>(c.elemType);
        // Reads back a single key, so the other members can stay at their defaults.
        const JSON::Value json = Parse(Written(elem));
        EXPECT_EQ(static_cast<const std::wstring&>(json[L"PhonoType"]), c.phonoType);
    }
}

TEST(RestApiClocks, FullRecordsWriteTheirKeysAndEmptyHoursAreFree) {
    ElemInfo elem;
    elem.Id = 3;
    // Milliseconds from midnight: 36000000 is 10:00, which fits the clock with Hour 10 below.
    elem.StartTimeMs = 36000000;
    elem.DurationMs = 180500;
    elem.Title = L"Title";
    elem.Artist = L"Artist";
    elem.MediaType = media::PhonoElemType::Jingles;
    // Written as "Phonogram" under the key PhonoType, not under the enumerator's name.
    elem.ElemType = media::MediaElemType::Phono;
    elem.FilePath = L"/media/a.mp3";
    elem.FileState = L"Captured";
    const std::wstring elemJson =
        L"{\"Id\":3,\"StartTimeMs\":36000000,\"DurationMs\":180500,\"Title\":\"Title\",\"Artist\":\"Artist\","
        L"\"MediaType\":\"Jingles\",\"PhonoType\":\"Phonogram\",\"FilePath\":\"/media/a.mp3\","
        L"\"FileState\":\"Captured\"}";

    BlockInfo block;
    block.Id = 12;
    block.Stamp = 9223372036854775809ull;
    block.Name = L"News at ten";
    block.StartTimeMs = 36000000;
    block.DurationTimeMs = 600000;
    // Equals the duration of the one element. The records are filled by hand here, and the writer
    // is expected to put out the values as they stand.
    block.ElemsDurationTimeMs = 180500;
    block.Type = media::MediaElemBlockType::News;
    // Set apart from the default, which the empty BlockInfo row shows to be BroadCast.
    block.Behaviour = media::MediaElemBlockBehaviour::Unknown;
    block.Elems = {elem};
    const std::wstring blockJson =
        L"{\"Id\":12,\"Stamp\":9223372036854775809,\"Name\":\"News at ten\",\"StartTimeMs\":36000000,"
        L"\"DurationTimeMs\":600000,\"ElemsDurationTimeMs\":180500,\"Type\":\"News\",\"Behaviour\":"
        L"\"Unknown\","
        L"\"Elems\":[" +
        elemJson + L"]}";

    Clock overfull;
    overfull.Hour = 10;
    overfull.UsedTimeMs = 3700000;
    // 3600000 ms in an hour minus 3700000 used gives -100000; the sign must survive, not be cut to
    // 0.
    overfull.FreeTimeMs = -100000;
    overfull.Blocks = {block};
    Clocks clocks;
    // A default Clock has the full 3600000 ms free, not 0.
    clocks.Items = {overfull, Clock()};

    ClockSizeInfos sizes;
    sizes.Items = {{7, 2, 31}, {23, 1, 1}};
    Networks networks;
    // Id 4000000000 needs an unsigned 32-bit or wider integer, and the stamp, 2^63 + 1, an
    // unsigned 64-bit one.
    networks.Items = {{1, L"Default", 0}, {4000000000u, L"Сеть", 9223372036854775809ull}};
    Schedules schedules;
    schedules.Items = {{5, L"Day", L"editor", 1, 42, true}, {6, L"", L"", 2, 0, false}};

    struct Case {
        const char* record;
        std::wstring written;
        std::wstring expected;
    };
    // The rows without content show that empty lists are written as [] and that zero or empty
    // members keep their keys.
    const Case cases[] = {
        {"BlockInfo", Written(block), blockJson},
        {"Clocks", Written(clocks),
         L"[{\"Hour\":10,\"UsedTimeMs\":3700000,\"FreeTimeMs\":-100000,\"Blocks\":[" + blockJson +
             L"]},{\"Hour\":0,\"UsedTimeMs\":0,\"FreeTimeMs\":3600000,\"Blocks\":[]}]"},
        {"empty BlockInfo", Written(BlockInfo()),
         L"{\"Id\":0,\"Stamp\":0,\"Name\":\"\",\"StartTimeMs\":0,\"DurationTimeMs\":0,"
         L"\"ElemsDurationTimeMs\":0,"
         L"\"Type\":\"Invalid\",\"Behaviour\":\"BroadCast\",\"Elems\":[]}"},
        {"ClockSizeInfos", Written(sizes),
         L"[{\"Hour\":7,\"BlocksCount\":2,\"ElemsCount\":31},{\"Hour\":23,\"BlocksCount\":1,\"ElemsCount\":1}"
         L"]"},
        {"Networks", Written(networks),
         L"[{\"Id\":1,\"Name\":\"Default\",\"Stamp\":0},"
         L"{\"Id\":4000000000,\"Name\":\"Сеть\",\"Stamp\":9223372036854775809}]"},
        {"Schedules", Written(schedules),
         L"[{\"Id\":5,\"Name\":\"Day\",\"UserName\":\"editor\",\"NetworkId\":1,\"Stamp\":42,\"IsActive\":"
         L"true},"
         L"{\"Id\":6,\"Name\":\"\",\"UserName\":\"\",\"NetworkId\":2,\"Stamp\":0,\"IsActive\":false}]"},
        {"empty Clocks", Written(Clocks()), L"[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.written, Canonical(c.expected));
    }
}

TEST(RestApiClocks, ListRepliesReplaceWhatTheTargetHeld) {
    // The target is an object first and a filled array second. Writing must drop the old content
    // in both cases.
    JSON::Value target = Parse(L"{\"Stale\":1}");
    Networks networks;
    networks.Items = {{2, L"N", 3}};
    networks.GetToJson(target);
    EXPECT_EQ(target.GetString(), Canonical(L"[{\"Id\":2,\"Name\":\"N\",\"Stamp\":3}]"));
    target = Parse(L"[{\"Stale\":1}]");
    // An empty list has to clear the old entry too; if the writer just added items, Stale would
    // remain.
    Schedules().GetToJson(target);
    EXPECT_EQ(target.GetString(), L"[]");
}

}  // namespace rest_api_schedule_overview_test
