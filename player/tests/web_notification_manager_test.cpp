// The collector of block notifications for web clients: what one "note" message holds, when one
// is due, and the JSON form of a notification.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreBaseBrain.h"
#include "json/json_value.h"
#include "media-elems-block.h"
#include "notify/WebNotificationManager.h"
#include "notify/WebSocketController.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleBlock.h"
#include "wait_until.h"

namespace web_notification_manager_test {

using VexoPlayer::WebNotifyObjectStateType;

// As UTC this is 2024-05-01 00:00, the day that the expected JSON shows as BlockDate.
constexpr int64_t kMay1 = 1714521600000;  // local midnight, wall-clock milliseconds

// beginSec counts from the midnight of kMay1, so 14 * 3600 + 120 = 50520 means 14:02 and comes out
// as BlockHour 14. In the JSON dbId appears as BlockId.
std::shared_ptr<VexoPlayer::ScheduleBlockValue> Stored(uint32_t scheduleId, uint32_t dbId, double beginSec) {
    auto block = std::make_shared<media::MediaElemsBlock>();
    block->SetScheduleID(scheduleId);
    block->SetDbId(dbId);
    block->SetPlannedBlockBeginSec(beginSec);
    auto value = std::make_shared<VexoPlayer::ScheduleBlockValue>();
    value->Init(kMay1, block);
    return value;
}

// The "note" texts a WebSocket controller would send.
struct NoteSink {
    // Declared before webSocket, which is built on a reference to it: members are constructed in
    // this order and destroyed in reverse.
    Core::BaseBrain brain;
    VexoPlayer::WebSocketController webSocket{brain};
    std::vector<std::string> notes;

    NoteSink() {
        // The sink captures this, so a NoteSink has to stay where it was constructed.
        webSocket.SetMessageSink([this](const std::vector<uint8_t>& message) {
            // Four bytes of tag, four of length and the closing zero are the least a text message
            // can have. A shorter one leaves the lambda here, before the iterator arithmetic below
            // could run out of range.
            ASSERT_GE(message.size(), 9u);
            EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "note");
            notes.emplace_back(message.begin() + 8, message.end() - 1);
        });
    }
};

TEST(WebNotificationManager, OneMessageKeepsTheFirstNotificationOfEachBlockHour) {
    NoteSink sink;
    VexoPlayer::WebNotificationManager manager;
    EXPECT_FALSE(manager.CanSendNotify());
    // With nothing collected, no message goes out at all, not even an empty array.
    manager.SendNotifyCollect(sink.webSocket);
    EXPECT_TRUE(sink.notes.empty());

    // Two schedules, the same day and hour: only the first reaches the clients.
    manager.CollectNotify(VexoPlayer::CreateBlockChangedNotify(Stored(5, 14, 14 * 3600 + 120), WebNotifyObjectStateType::Created));
    manager.CollectNotify(VexoPlayer::CreateBlockChangedNotify(Stored(6, 15, 14 * 3600 + 900), WebNotifyObjectStateType::Deleted));
    // Exactly 15 * 3600 already belongs to hour 15, so this one is kept beside the 14:02 block
    // although the schedule is the same.
    manager.CollectNotify(VexoPlayer::CreateBlockChangedNotify(Stored(5, 16, 15 * 3600), WebNotifyObjectStateType::Changed));
    // Three notifications are far below the hundred used further down, so the test polls until
    // they become due.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return manager.CanSendNotify(); }));
    manager.SendNotifyCollect(sink.webSocket);
    ASSERT_EQ(sink.notes.size(), 1u);
    // The comparison is on the whole text, so key order, spacing and the order of collection all
    // matter.
    EXPECT_EQ(sink.notes[0],
              "[{\"BlockDate\":\"2024-05-01\",\"BlockHour\":14,\"BlockId\":14,\"NotifyType\":\"BlockChanged\","
              "\"ObjectStateType\":\"Created\",\"ScheduleId\":5},"
              "{\"BlockDate\":\"2024-05-01\",\"BlockHour\":15,\"BlockId\":16,\"NotifyType\":\"BlockChanged\","
              "\"ObjectStateType\":\"Changed\",\"ScheduleId\":5}]");
    // Sending has emptied the collection.
    EXPECT_FALSE(manager.CanSendNotify());

    // A hundred are due at once.
    for (uint32_t i = 0; i < 100; ++i)
        manager.CollectNotify(VexoPlayer::CreateBlockChangedNotify(Stored(5, i + 1, 0), WebNotifyObjectStateType::Created));
    // All hundred share one day and hour, so what counts here is the number collected, not the
    // single entry that would be left in a message.
    EXPECT_TRUE(manager.CanSendNotify());
}

TEST(WebNotificationManager, StateOutsideTheTableIsWrittenEmptyAndOtherValuesMakeNone) {
    NoteSink sink;
    const auto notify =
        VexoPlayer::CreateBlockChangedNotify(Stored(5, 9, 3600), static_cast<WebNotifyObjectStateType>(7));
    ASSERT_NE(notify, nullptr);
    // Goes straight to the socket without a manager object, so neither collecting nor waiting is
    // involved.
    VexoPlayer::WebNotificationManager::SendNotifyDirectly(sink.webSocket, notify);
    ASSERT_EQ(sink.notes.size(), 1u);
    EXPECT_NE(sink.notes[0].find("\"ObjectStateType\":\"\""), std::string::npos) << sink.notes[0];
    // A value that is no schedule block gives a null pointer, which a caller has to expect.
    EXPECT_EQ(VexoPlayer::CreateBlockChangedNotify(std::make_shared<VexoPlayer::PlayerStateValue>(),
                                                   WebNotifyObjectStateType::Created),
              nullptr);
}

}  // namespace web_notification_manager_test
