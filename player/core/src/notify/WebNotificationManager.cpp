/*
 * Turns stored schedule blocks into notifications, gathers them under a lock and writes them as
 * JSON arrays to a sink. CreateBlockChangedNotify makes the object, CollectNotify queues it, and a
 * poller asks CanSendNotify before SendNotifyCollect empties the queue; SendNotifyDirectly
 * bypasses the queue.
 */
#include "notify/WebNotificationManager.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <set>

#include "json/json_value.h"
#include "media-elems-block.h"
#include "notify/INotifySink.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleBlock.h"
#include "storage/StorageValue.h"

namespace VexoPlayer {

const cmn::EnumConvert WEB_NOTOFY_TYPE_CONV({{0, L"Undefined"}, {1, L"BlockChanged"}});
const cmn::EnumConvert OBJECT_STATE_TYPE_CONV({{0, L"Undefined"}, {1, L"Created"}, {2, L"Changed"}, {3, L"Deleted"}});

namespace web_notification_manager {

// Must stay four characters long, as SendStringData refuses other tag lengths.
constexpr std::string_view kNoteTag = "note";

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The block date is local wall-clock time counted as if it were UTC, so its calendar date is
// read back the same way.
std::wstring LocalDateText(int64_t localSeconds) {
    // Using gmtime_r keeps the server's time zone from being applied a second time: 86400 gives
    // 1970-01-02 in any zone.
    const std::time_t t = static_cast<std::time_t>(localSeconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    wchar_t text[32];
    const size_t n = std::wcsftime(text, sizeof text / sizeof text[0], L"%Y-%m-%d", &parts);
    return std::wstring(text, n);
}

void Send(INotifySink& sink, const JSON::Value& array) {
    sink.SendStringData(kNoteTag, array.GetStringUtf8());
}

}  // namespace web_notification_manager

void WebNotify::GetToJson(JSON::Value& json) const {
    json.SetTypeObject();
    json[L"NotifyType"] = WEB_NOTOFY_TYPE_CONV.ToName(NotifyType);
    json[L"ObjectStateType"] = OBJECT_STATE_TYPE_CONV.ToName(ObjectStateType);
}

void WebNotifyBlockChanged::GetToJson(JSON::Value& json) const {
    WebNotify::GetToJson(json);
    json[L"ScheduleId"] = static_cast<unsigned int>(ScheduleId);
    json[L"BlockId"] = static_cast<unsigned int>(BlockId);
    json[L"BlockDate"] = web_notification_manager::LocalDateText(BlockDate);
    json[L"BlockHour"] = static_cast<int>(BlockHour);
}

// A null value fails the cast like a wrong type does, and both give an empty result. A value
// without a block still yields a notification, with schedule id 0 and hour 0.
std::shared_ptr<WebNotify> CreateBlockChangedNotify(const std::shared_ptr<const Storage::ValueBase>& value,
                                                    WebNotifyObjectStateType state) {
    const auto stored = std::dynamic_pointer_cast<const ScheduleBlockValue>(value);
    if (!stored)
        return nullptr;
    auto notify = std::make_shared<WebNotifyBlockChanged>(state);
    const auto& block = stored->GetBlock();
    notify->ScheduleId = block ? block->GetScheduleID() : 0;
    notify->BlockId = stored->GetDbId();
    notify->BlockDate = stored->GetBlockDateMs() / 1000;
    // Whole hours since the day began: 45000 s is 12.5 hours and gives 12.
    notify->BlockHour = block ? static_cast<int32_t>(std::trunc(block->GetPlannedBlockBeginSec() / 3600.0)) : 0;
    return notify;
}

// Empty pointers are dropped, which lets SendNotifyCollect dereference its entries unchecked.
void WebNotificationManager::CollectNotify(std::shared_ptr<WebNotify> notify) {
    if (!notify)
        return;
    std::lock_guard<std::mutex> lock(_lock);
    _collected.push_back(std::move(notify));
    _lastCollectionMs = web_notification_manager::NowMs();
}

bool WebNotificationManager::CanSendNotify() const {
    std::lock_guard<std::mutex> lock(_lock);
    if (_collected.size() >= 100)
        return true;
    // Time counts from the newest notification, so a burst is gathered into one message; the limit
    // of 100 above keeps a steady stream from postponing it.
    return !_collected.empty() && web_notification_manager::NowMs() - _lastCollectionMs >= 1;
}

void WebNotificationManager::SendNotifyCollect(INotifySink& sink) {
    JSON::Value array;
    array.SetTypeArray();
    {
        std::lock_guard<std::mutex> lock(_lock);
        if (_collected.empty())
            return;
        std::set<int64_t> blockHours;
        unsigned long position = 0;
        for (const auto& notify : _collected) {
            // The key is in seconds: day 86400 with hour 5 gives 104400. A second block with that
            // key is skipped, whatever its state or ids.
            if (notify->NotifyType == WebNotifyType::BlockChanged) {
                const auto* changed = dynamic_cast<const WebNotifyBlockChanged*>(notify.get());
                if (changed != nullptr && !blockHours.insert(changed->GetCollapseKey()).second)
                    continue;
            }
            // The position advances only for entries written, so skipped ones leave no gaps in the
            // array.
            notify->GetToJson(array[position++]);
        }
        _collected.clear();
        _lastCollectionMs = 0;
    }
    // Sent after the lock is released, so collecting threads do not wait for serialization or the
    // sink.
    web_notification_manager::Send(sink, array);
}

void WebNotificationManager::SendNotifyDirectly(INotifySink& sink, const std::shared_ptr<WebNotify>& notify) {
    if (!notify)
        return;
    JSON::Value array;
    array.SetTypeArray();
    notify->GetToJson(array[0UL]);
    web_notification_manager::Send(sink, array);
}

}  // namespace VexoPlayer
