/*
 * Fires element events at an initialised brain and checks the name its statistics controller then
 * reports, and separately checks how a statistics record reads and writes JSON. The controller
 * belongs to the brain and is reached by its number after Init. Its record is read straight after
 * each event returns, so the handler must have run by then.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PlayerElement.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "playlog/StatisticsController.h"

namespace statistics_controller_test {

// With metadata false the element carries no metadata object at all, a different case from one
// whose artist and name are both empty.
std::shared_ptr<media::MediaElem> ElemNamed(const std::wstring& artist, const std::wstring& name, bool metadata = true) {
    auto elem = std::make_shared<media::MediaElem>();
    if (metadata) {
        auto data = media::CreateMediaMetadataObject();
        data->SetArtist(artist);
        data->SetName(name);
        elem->SetMetadata(data);
    }
    return elem;
}

TEST(StatisticsController, RemembersArtistAndNameOfTheLastStartedElement) {
    karbis_test::BrainTestFolder folder;
    VexoPlayer::BrainInfo info;
    // Assigns just the base part, leaving the fields BrainInfo adds as constructed. TestMode is
    // set afterwards so that this assignment cannot overwrite it.
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    VexoPlayer::Brain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    auto* stats = brain.FindController<VexoPlayer::StatisticsController>(8);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->GetStatistics().ActiveScheduleElemName, L"");

    struct Row {
        std::shared_ptr<media::MediaElem> elem;
        const wchar_t* name;
    };
    // Row order matters, because one controller takes them in turn: the null row expects the name
    // left by the row before. The hyphen stays even when artist, name or the metadata itself is
    // missing.
    const Row rows[] = {
        {ElemNamed(L"A", L"Song"), L"A-Song"},
        {nullptr, L"A-Song"},  // no element: unchanged
        {ElemNamed(L"", L""), L"-"},
        {ElemNamed(L"", L"Solo"), L"-Solo"},
        {ElemNamed(L"", L"", false), L"-"},
    };
    for (const Row& row : rows) {
        auto element = std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), nullptr, row.elem,
                                                                   DateTime::Time(), nullptr);
        brain.FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(element));
        EXPECT_EQ(stats->GetStatistics().ActiveScheduleElemName, row.name);
    }
    brain.FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(nullptr));
    EXPECT_EQ(stats->GetStatistics().ActiveScheduleElemName, L"-");
    EXPECT_EQ(stats->GetStatistics().ActiveBrgElemName, L"");
    EXPECT_FALSE(stats->GetStatistics().IsGapFillerElem);
    brain.Deinit();
}

TEST(StatisticsRecord, JsonFormReadsLeniently) {
    VexoPlayer::Statistics record;
    JSON::Value json;
    ASSERT_TRUE(JSON::Value::Parse(L"{\"IsGapFillerElem\": true, \"ActiveBrgElemName\": 5}", json));
    record.ActiveScheduleElemName = L"old";
    // A missing or non-string value empties a string field, so "old" and the number 5 both end as
    // "", and the read still succeeds.
    EXPECT_TRUE(record.SetFromJson(json));
    EXPECT_EQ(record.ActiveScheduleElemName, L"");
    EXPECT_EQ(record.ActiveBrgElemName, L"");
    EXPECT_TRUE(record.IsGapFillerElem);

    JSON::Value empty;
    ASSERT_TRUE(JSON::Value::Parse(L"{}", empty));
    // Unlike the strings, an absent flag keeps its earlier value, here true.
    EXPECT_TRUE(record.SetFromJson(empty));
    EXPECT_TRUE(record.IsGapFillerElem);

    record.ActiveScheduleElemName = L"A-Song";
    JSON::Value out;
    record.GetToJson(out);
    EXPECT_EQ(out.GetString(), L"{\"ActiveBrgElemName\":\"\",\"ActiveScheduleElemName\":\"A-Song\",\"IsGapFillerElem\":true}");
}

}  // namespace statistics_controller_test
