#pragma once

// Test support for the schedule views over a started brain: elements with a length and
// metadata, blocks stored into the schedule controller's storage, a wait until a day holds
// them, and the requests the database-service stand-ins received.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DbClient/IDoubleServerDbClient.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-metadata.h"
#include "schedule/ScheduleBlock.h"
#include "schedule/ScheduleController.h"
#include "schedule_brain_harness.h"
#include "schedule_test_util.h"
#include "storage/OperationInfo.h"
#include "wait_until.h"

namespace schedule_store_test_util {

inline constexpr int64_t kDayMs = 24 * 3600 * 1000;
// Local midnight of 2024-05-01 in wall-clock milliseconds.
inline constexpr int64_t kMay1 = 1714521600000;
inline constexpr double kHour = 3600;

// An element with a marking of the given length and, when titled, metadata.
inline std::shared_ptr<media::MediaElem> TimedElem(const std::wstring& path, double seconds,
                                                   const std::wstring& title = L"", const std::wstring& artist = L"") {
    auto elem = karbis_schedule_test::Elem(path);
    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetSourceDuration(seconds);
    elem->SetMarking(marking);
    if (!title.empty()) {
        auto metadata = media::CreateMediaMetadataObject();
        metadata->SetName(title);
        metadata->SetArtist(artist);
        elem->SetMetadata(metadata);
    }
    return elem;
}

struct StoredBlockRow {
    uint32_t dbId = 0;
    int64_t dayMs = kMay1;
    double beginSec = 0;
    std::vector<std::shared_ptr<media::MediaElem>> elems;
    media::MediaElemBlockBehaviour behaviour = media::MediaElemBlockBehaviour::BroadCast;
    uint32_t flags = 0;
};

// An hour-long music block of schedule 5, named "Block <id>", stamped 1000 + id.
inline void StoreBlock(VexoPlayer::ScheduleController& schedule, StoredBlockRow row) {
    auto block = karbis_schedule_test::Block(row.dbId, std::move(row.elems), row.flags);
    block->SetBlockBehaviour(row.behaviour);
    block->SetPlannedBlockBeginSec(row.beginSec);
    block->SetPlannedBlockDurationSec(kHour);
    block->SetScheduleID(5);
    block->SetBlockType(media::MediaElemBlockType::Music);  // a block without a type does not read back
    block->SetName(L"Block " + std::to_wstring(row.dbId));
    block->SetDbTimestamp(1000 + row.dbId);
    auto value = std::make_shared<VexoPlayer::ScheduleBlockValue>();
    value->Init(row.dayMs, block);
    schedule.GetScheduleStorageProxy()->SetAnyTypeValue(std::to_wstring(row.dbId), std::move(value),
                                                        Storage::OperationInfo::CreateSystem(L"TestBlock"));
}

// Stored blocks reach the index on the brain thread: waits until the day counts them all.
inline bool DayHolds(VexoPlayer::ScheduleController& schedule, const std::wstring& date, uint64_t count) {
    return karbis_test::WaitUntil([&] { return schedule.GetScheduleBlocksCount(date) == count; });
}

// The service's client has a connection (to either stand-in).
inline bool Connected(karbis_schedule_harness::ScheduleBrainHarness& h) {
    return karbis_test::WaitUntil([&] {
        const auto client = h.Schedule()->GetDbServiceClient();
        return client && client->IsAtLeastOneConnection();
    });
}

// The requests of that kind both stand-ins received.
inline std::vector<JSON::Value> Received(karbis_schedule_harness::ScheduleBrainHarness& h, const std::wstring& kind) {
    std::vector<JSON::Value> all = h.ServerA().Messages(L"in", kind);
    for (JSON::Value& message : h.ServerB().Messages(L"in", kind))
        all.push_back(std::move(message));
    return all;
}

// The service's settings change under `key` carrying one fixed start time: the element of the
// block starts at the local wall-clock millisecond given (16 bytes: element id, block id, local
// file time in 100 ns since 1601, little-endian).
inline JSON::Value StartTimeFixEvent(const std::wstring& key, uint32_t blockId, uint32_t elemId, int64_t localMs) {
    const uint64_t fileTime = static_cast<uint64_t>((localMs + 11644473600000LL) * 10000);
    JSON::Value msg;
    msg[L"msg"] = L"settings_changed_event";
    msg[L"subscriber_id"] = 3u;
    msg[L"key"] = key;
    msg[L"time_stamp"] = 1u;
    JSON::Value& data = msg[L"binary_data"];
    data.SetTypeArray();
    unsigned long at = 0;
    for (const auto& [value, width] : {std::pair<uint64_t, int>{elemId, 4}, {blockId, 4}, {fileTime, 8}})
        for (int i = 0; i < width; ++i)
            data[at++] = static_cast<uint32_t>((value >> (8 * i)) & 0xff);
    return msg;
}

// Server A sends the message to the player.
inline bool PushFromServerA(karbis_schedule_harness::ScheduleBrainHarness& h, const JSON::Value& msg) {
    JSON::Value command;
    command[L"push"] = msg;
    return h.ServerA().Control(command.GetStringUtf8());
}

// Server A tells the player that a block was "Created", "Changed" or "Deleted".
inline bool PushBlockChange(karbis_schedule_harness::ScheduleBrainHarness& h, const JSON::Value& block,
                            const wchar_t* change) {
    JSON::Value msg;
    msg[L"msg"] = L"block_change_event";
    msg[L"subscriber_id"] = 1u;
    msg[L"block"] = block;
    msg[L"change_type"] = change;
    return PushFromServerA(h, msg);
}

// A list record (`Items`) of those items, as its JSON text.
template <class List, class Item>
std::string ListJson(const std::vector<Item>& items) {
    List list;
    list.Items = items;
    JSON::Value json;
    list.GetToJson(json);
    return json.GetStringUtf8();
}

}  // namespace schedule_store_test_util
