// The REST bodies of the player's state and queue, and the name tables of the REST bodies.

#include <gtest/gtest.h>

#include <string>

#include "records/PlayerEnums.h"
#include "rest/replies/RestApiEnums.h"
#include "rest/replies/RestApiPlayerState.h"
#include "rest_api_test_util.h"
#include "text/EnumConvert.h"

namespace rest_api_player_state_test {

using namespace RestApi;
using karbis_rest_api_test::Canonical;
using karbis_rest_api_test::ReadCase;
using karbis_rest_api_test::Written;

TEST(RestApiEnums, NamesAreExactAndUnnamedValuesWriteEmpty) {
    struct Case {
        const cmn::EnumConvert* table;
        int64_t value;
        const wchar_t* name;
    };
    // Each pair is checked both ways. The rows take the lowest and highest named values of each
    // table and some between them.
    const Case named[] = {
        {&SCHEDULE_ITEM_MODE_CONV, 0, L"Changed"}, {&SCHEDULE_ITEM_MODE_CONV, 1, L"Removed"},
        {&PLACEMENT_TYPE_CONV, 0, L"ClockBound"},  {&PLACEMENT_TYPE_CONV, 1, L"Unbound"},
        {&PLACEMENT_TYPE_CONV, 5, L"LastInBlock"}, {&PHONO_TYPE_CONV, 0, L"Undefined"},
        {&PHONO_TYPE_CONV, 5, L"Block"},           {&PHONO_TYPE_CONV, 7, L"Clock"},
        {&PHONO_TYPE_CONV, 18, L"PauseMike"},      {&PHONO_TYPE_CONV, 21, L"KeyFrame"},
    };
    for (const Case& c : named) {
        SCOPED_TRACE(text::UTF16_UTF8(c.name));
        EXPECT_EQ(c.table->ValueToName(c.value), c.name);
        // The fallback -1 is none of the expected values, so a name that is not found cannot be
        // mistaken for value 0.
        EXPECT_EQ(c.table->ToValue(std::wstring_view(c.name), int64_t{-1}), c.value);
    }
    // The counts fail when a name is added or dropped, which the sample above would miss.
    EXPECT_EQ(SCHEDULE_ITEM_MODE_CONV.Names().size(), 2u);
    EXPECT_EQ(PLACEMENT_TYPE_CONV.Names().size(), 6u);
    // Values 0 to 21 are 22 numbers; 6 has no name, which leaves 21.
    EXPECT_EQ(PHONO_TYPE_CONV.Names().size(), 21u);

    // 6 is a gap inside the range and 22 lies past its end; both write an empty name.
    EXPECT_EQ(FromPhonogramType(static_cast<PhonogramType>(6)), L"");
    EXPECT_EQ(FromPhonogramType(static_cast<PhonogramType>(22)), L"");
    EXPECT_EQ(FromPlacementMethodType(static_cast<PlacementMethodType>(6)), L"");
    EXPECT_EQ(FromPlacementMethodType(PlacementMethodType::ThirdInBlock), L"ThirdInBlock");
    EXPECT_EQ(FromScheduleItemMode(ScheduleItemMode::Removed), L"Removed");
    // Another letter case is no name and reads as 0.
    EXPECT_EQ(ToPlacementMethodType(L"unbound"), PlacementMethodType::ClockBound);
    EXPECT_EQ(ToPlacementMethodType(L"Unbound"), PlacementMethodType::Unbound);
    // Undefined, Changed and ClockBound are the zero values, so an unknown name cannot be told
    // from the real one after reading.
    EXPECT_EQ(ToPhonogramType(L"video"), PhonogramType::Undefined);
    EXPECT_EQ(ToPhonogramType(L"HorizVideo"), PhonogramType::HorizVideo);
    EXPECT_EQ(ToScheduleItemMode(L"Removed"), ScheduleItemMode::Removed);
    EXPECT_EQ(ToScheduleItemMode(L"removed"), ScheduleItemMode::Changed);
}

TEST(RestApiPlayerState, MissingMistypedOrUnknownMembersReadAsManualAndNotPlaying) {
    PlayerState start;
    // Both members start away from the expected fallback, so a member left unread would show.
    start.Mode = VexoPlayer::PlayMode::Auto;
    start.IsPlaying = true;
    // A number is not taken as a mode, so 2 gives Manual, and names are matched with their letter
    // case. IsPlaying does accept a number: 1 reads as true, whereas the string "yes" reads as
    // false. An array in place of the object gives both fallbacks.
    const ReadCase rows[] = {
        {L"{}", L"{\"Mode\":\"Manual\",\"IsPlaying\":false}"},
        {L"{\"Mode\":\"Live\",\"IsPlaying\":true}", L"{\"Mode\":\"Live\",\"IsPlaying\":true}"},
        {L"{\"Mode\":\"live\",\"IsPlaying\":1}", L"{\"Mode\":\"Manual\",\"IsPlaying\":true}"},
        {L"{\"Mode\":\"Standby\"}", L"{\"Mode\":\"Manual\",\"IsPlaying\":false}"},
        {L"{\"Mode\":2,\"IsPlaying\":\"yes\"}", L"{\"Mode\":\"Manual\",\"IsPlaying\":false}"},
        {L"[\"Auto\"]", L"{\"Mode\":\"Manual\",\"IsPlaying\":false}"},
    };
    karbis_rest_api_test::ExpectReadRows(start, rows);
}

TEST(RestApiPlayerState, FullRecordsWriteTheirKeys) {
    PlayerState state;
    state.Mode = VexoPlayer::PlayMode::Live;
    state.IsPlaying = true;

    RetrState retr;
    retr.RetrMode = L"Scheduled";
    // The largest unsigned 32-bit value; taken as signed it would be written as -1.
    retr.RetrChanNum = 4294967295u;
    retr.IsRetrSignal = true;
    retr.Channels = {{1, false}, {2, true}};

    PlayerQueueItem item;
    // Above 2147483647, the largest signed 32-bit value; BlockDbId below exceeds the signed 64-bit
    // limit in the same way.
    item.DbId = 4000000000u;
    item.BlockDbId = 9223372036854775809ull;
    item.BlockName = L"Утро";
    item.BlockTime = L"14:03:07.250";
    item.Artist = L"Artist";
    item.Title = L"Title";
    item.Start = L"14:03:07.250";
    item.Stop = L"14:06:10.000";
    // The numbers agree with each other: 12.5 - 10.25 = 2.25 is the Position, 193.0 - 10.25 =
    // 182.75 the Duration, which is also Stop minus Start in seconds. They have exact binary
    // forms, so the written text does not depend on rounding.
    item.TimelineCurPos = 12.5;
    item.StartOnTimeline = 10.25;
    item.StopOnTimeline = 193.0;
    item.Duration = 182.75;
    item.Position = 2.25;
    item.IsPlaying = true;
    item.BlockElemId = 7;
    item.BlockElemPos = 2;
    item.IsManualLoad = true;
    const wchar_t* itemJson =
        L"{\"DbId\":4000000000,\"BlockDbId\":9223372036854775809,\"BlockName\":\"Утро\","
        L"\"BlockTime\":\"14:03:07.250\",\"Artist\":\"Artist\",\"Title\":\"Title\",\"Start\":\"14:03:07."
        L"250\","
        L"\"Stop\":\"14:06:10.000\",\"TimelineCurPos\":12.5,\"StartOnTimeline\":10.25,\"StopOnTimeline\":193."
        L"0,"
        L"\"Duration\":182.75,\"Position\":2.25,\"IsPlaying\":true,\"BlockElemId\":7,\"BlockElemPos\":2,"
        L"\"IsManualLoad\":true}";
    const wchar_t* retrJson =
        L"{\"RetrMode\":\"Scheduled\",\"RetrChanNum\":4294967295,\"IsRetrSignal\":true,"
        L"\"Channels\":[{\"RetrChanNum\":1,\"IsRetrSignal\":false},{\"RetrChanNum\":2,\"IsRetrSignal\":true}]"
        L"}";

    PlayerStateAndQueue all;
    all.State = state;
    all.RetrState = retr;
    // The second, default item shows that its keys are written with zeros and empty strings
    // instead of being left out.
    all.Queue = {item, PlayerQueueItem()};

    struct Case {
        const char* record;
        std::wstring written;
        std::wstring expected;
    };
    // The combined record is built from the same texts as its parts, so a part has to be written
    // the same alone and nested. The expected text passes through Canonical before the comparison.
    const Case cases[] = {
        {"PlayerState", Written(state), L"{\"Mode\":\"Live\",\"IsPlaying\":true}"},
        {"RetrChannelState", Written(RetrChannelState{3, true}),
         L"{\"RetrChanNum\":3,\"IsRetrSignal\":true}"},
        {"RetrState", Written(retr), retrJson},
        {"PlayerQueueItem", Written(item), itemJson},
        {"PlayerStateAndQueue", Written(all),
         std::wstring(L"{\"State\":{\"Mode\":\"Live\",\"IsPlaying\":true},\"RetrState\":") + retrJson +
             L",\"Queue\":[" + itemJson +
             L",{\"DbId\":0,\"BlockDbId\":0,\"BlockName\":\"\",\"BlockTime\":\"\",\"Artist\":\"\",\"Title\":"
             L"\"\","
             L"\"Start\":\"\",\"Stop\":\"\",\"TimelineCurPos\":0.0,\"StartOnTimeline\":0.0,"
             L"\"StopOnTimeline\":0.0,"
             L"\"Duration\":0.0,\"Position\":0.0,\"IsPlaying\":false,\"BlockElemId\":0,\"BlockElemPos\":0,"
             L"\"IsManualLoad\":false}]}"},
        // Empty lists keep their keys.
        {"empty PlayerStateAndQueue", Written(PlayerStateAndQueue()),
         L"{\"State\":{\"Mode\":\"Manual\",\"IsPlaying\":false},\"RetrState\":{\"RetrMode\":\"\","
         L"\"RetrChanNum\":0,\"IsRetrSignal\":false,\"Channels\":[]},\"Queue\":[]}"},
    };
    for (const Case& c : cases) {
        // EXPECT goes on after a mismatch, so the trace is what tells which record failed.
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.written, Canonical(c.expected));
    }
}

}  // namespace rest_api_player_state_test
