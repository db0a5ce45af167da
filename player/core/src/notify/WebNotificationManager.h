#pragma once

// Notifications to the web clients of the "/notify" WebSocket that a stored schedule block was
// created, changed or deleted. The schedule controller collects one per block change and, polled
// once a second, sends everything collected as one "note" message: a compact JSON array in which
// the first notification of each block hour of a day stands for all of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "text/EnumConvert.h"

namespace JSON {
class Value;
}
namespace Storage {
class ValueBase;
}

namespace VexoPlayer {

class INotifySink;

enum class WebNotifyType : uint32_t { Undefined = 0, BlockChanged = 1 };
enum class WebNotifyObjectStateType : uint32_t { Undefined = 0, Created = 1, Changed = 2, Deleted = 3 };

// Name tables; filled before main, read-only after. A value without a name is written as "".
extern const cmn::EnumConvert WEB_NOTOFY_TYPE_CONV;
extern const cmn::EnumConvert OBJECT_STATE_TYPE_CONV;

class WebNotify {
public:
    WebNotify(WebNotifyType type, WebNotifyObjectStateType state) : NotifyType(type), ObjectStateType(state) {}
    virtual ~WebNotify() = default;
    // "NotifyType" and "ObjectStateType" by name.
    virtual void GetToJson(JSON::Value& json) const;

    WebNotifyType NotifyType;
    WebNotifyObjectStateType ObjectStateType;
};

class WebNotifyBlockChanged : public WebNotify {
public:
    explicit WebNotifyBlockChanged(WebNotifyObjectStateType state) : WebNotify(WebNotifyType::BlockChanged, state) {}
    // The base members, then "ScheduleId", "BlockId", "BlockDate" ("%Y-%m-%d") and "BlockHour".
    void GetToJson(JSON::Value& json) const override;
    // What makes two notifications of one message the same: the day and the block's hour.
    int64_t GetCollapseKey() const { return BlockDate + int64_t(BlockHour) * 3600; }

    uint32_t ScheduleId = 0;
    uint32_t BlockId = 0;
    int64_t BlockDate = 0;  // local midnight of the block's day, local wall-clock seconds
    int32_t BlockHour = 0;  // of the block's planned begin within its day
};

// Made from a stored schedule block (type id "ScheduleBlock"); empty for any other value.
std::shared_ptr<WebNotify> CreateBlockChangedNotify(const std::shared_ptr<const Storage::ValueBase>& value,
                                                    WebNotifyObjectStateType state);

// Collection on the thread that changes the schedule storage, polling and sending on the brain
// thread; the lock guards the list.
class WebNotificationManager {
public:
    // `notify` must not be empty.
    void CollectNotify(std::shared_ptr<WebNotify> notify);
    // 100 or more collected, or at least one collected 1 ms or more ago.
    bool CanSendNotify() const;
    // Everything collected as one "note" message; nothing when nothing is collected.
    void SendNotifyCollect(INotifySink& sink);
    // One notification at once, as a one-element array; the collected list stays as it is.
    static void SendNotifyDirectly(INotifySink& sink, const std::shared_ptr<WebNotify>& notify);

private:
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<WebNotify>> _collected;
    int64_t _lastCollectionMs = 0;  // system clock; 0 after each send
};

}  // namespace VexoPlayer
