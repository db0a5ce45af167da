#pragma once

// The player's schedule controller (id 4): owns the local schedule (its key storage
// "storage/schedules", one "ScheduleBlock" record per block), the block index the playback
// engine reads, the client of the database service and the collector of block notifications
// for web clients.
//
// Two threads: the brain thread (every handler whose name ends in Mthr, every change of the
// index) and the controller's own event queue (names ending in Thr), on which the talk with the
// database service happens. The queue reaches brain state only through DoVoidFuncSync; the
// brain reaches the queue only by posting to it, so nothing on the brain thread waits for the
// queue. A method on the wrong thread writes one "ASSERT(" record and goes on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "SyncEvent.h"
#include "base/VexoPlayerController.h"
#include "errors/LogStream.h"
#include "notify/WebNotificationManager.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "storage/StorageChange.h"
#include "storage/StorageValue.h"
#include "time/DateTime.h"

class DurStatistic;

namespace JSON {
class Value;
}
namespace MelvarDbServiceCommon {
class CustomizableParams;
class RootSettings;
class Schedule;
class ScheduleBlock;
class ScheduleNetwork;
}  // namespace MelvarDbServiceCommon
namespace Network {
class JsonMsg;
}
namespace media {
class MediaElem;
}
namespace Storage {
class IKeyStorage;
class IKeyStorageFiler;
struct NotifyStruct;
}  // namespace Storage
namespace Sync {
class IEventQueue;
}

namespace VexoPlayer {

class INotifySink;
class PlayLogController;
class PlayLogItem;
class ScheduleBlock;
extern const wchar_t* const ScheduleBlockTypeId;

// The text cut at every one of the separator characters: two in a row give an empty part, one
// at the very end no empty last part, an empty text no parts.
std::vector<std::wstring_view> SplitString(std::wstring_view text, std::wstring_view separators);

// A gap the player fills: its begin, its end, and the latest end a filler block may have.
struct GapFillerContext {
    DateTime::Time GapBegin;
    DateTime::Time GapEnd;
    DateTime::Time BlockLimit;
};

class ScheduleController : public Controller, public IScheduleDbClientSource, private Sync::IEventListener {
public:
    using ScheduleBlockValue = Storage::Value<ScheduleBlock, &ScheduleBlockTypeId, true>;
    using BlockList = std::vector<std::shared_ptr<ScheduleBlock>>;

    ScheduleController(Core::BaseBrain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer, ControllerId id);
    // Stops the own queue and the client, then releases them.
    ~ScheduleController() override;

    // Any thread: posts the event to the own queue and returns at once.
    void AddEventForProcessing(const std::shared_ptr<Sync::Event>& event);

    // The client of the database service; empty in processor mode or before the service starts.
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> GetDbServiceClient() const override;
    // Any thread, waiting for the service's answer; empty without a client.
    std::vector<MelvarDbServiceCommon::ScheduleNetwork> GetNetworks() const;
    std::vector<MelvarDbServiceCommon::Schedule> GetSchedules(uint32_t networkId) const;
    // The "ScheduleId" the client was set up with (0 without a client); brain thread.
    uint32_t GetScheduleId() const { return _scheduleId; }
    // 0 without a client or while server A is the active one, else 1.
    uint32_t _GetActiveRole() const;

    // The schedule storage, for the brain thread; its proxy, for any thread.
    const std::shared_ptr<Storage::IKeyStorage>& GetScheduleStorage() const { return _storage; }
    const std::shared_ptr<Storage::IKeyStorage>& GetScheduleStorageProxy() const { return _storageProxy; }

    // Queries of the local schedule. Any thread except the brain's waiting callers: each runs
    // on the brain thread (DoVoidFuncSync) and waits. `from` is in the range, `to` is not; a
    // day runs from local midnight to the next (23, 24 or 25 hours). Blocks are appended as new
    // records sharing the index's block objects, which callers only read.
    void GetScheduleBlocksByTime(BlockList& blocks, DateTime::Time from, DateTime::Time to) const;
    void GetScheduleBlocksByDate(BlockList& blocks, DateTime::Time t) const;
    // The date as local "%Y-%m-%d".
    void GetScheduleBlocksByDateStr(BlockList& blocks, const std::wstring& date) const;
    uint64_t GetScheduleBlocksCount(DateTime::Time from, DateTime::Time to) const;
    uint64_t GetScheduleBlocksCount(DateTime::Time t) const;
    uint64_t GetScheduleBlocksCount(const std::wstring& date) const;

    // Asks the service to change this player's customizable parameters (any thread, waits for
    // the answer); false without client or when the service refused. The local record changes
    // when the service's "update_customizable_params" comes back.
    bool SetCustomizableParamsRemote(const MelvarDbServiceCommon::CustomizableParams& params) const;

    // Records a filler element the player chose for a gap (brain thread): appended to this
    // player's filler block around the gap's begin or to a new "AUTO BLOCK" that ends at the
    // hour, stored as modified and sent to the service. On the element in the index, or empty.
    ScheduleIter AddFillerElemToScheduleMthr(const std::shared_ptr<media::MediaElem>& elem,
                                             const GapFillerContext& context);
    // What the block index says of an element for the gap filler (brain thread): its file is
    // known to the file keeper and usable, or it is a retransmission element.
    bool IsMediaElemValidToPlayMthr(const media::MediaElem* elem) const;
    // Sends stored blocks with local changes to the service from the own queue (brain thread);
    // dropped without client, connection or blocks.
    void _SendModificationsToServerMthr(std::vector<std::shared_ptr<const Storage::ValueBase>>&& blocks);

    // The block index, for the brain thread only (others reach it through DoVoidFuncSync).
    const ScheduleBlocksIdx& GetBlockIdxMthr() const { return _blockIdx; }
    // Any thread: whether the index holds any block (as of its latest change).
    bool HasIndexedBlocks() const { return _blockIdx.PublishedSize() != 0; }

    // Fixed start times and invalid items of the index, through the brain thread (any thread).
    bool GetStartTimes(DateTime::Time day, JSON::Value& json) const;
    bool SetInvalidScheduleItem(const FixStartTimeKey& key, const ScheduleItemInfo& info);
    // Whether the own queue waits for a call it handed to the brain thread (any thread).
    bool IsWaitingForBrain() const;

private:
    // Sync::IEventListener: the own queue's events, on its thread.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override;

    bool _CheckThr() const;
    bool _CheckMthr() const;
    void _LogAssert(const wchar_t* check, const char* method, int line) const;

    void _InitMthr();
    void _DeinitMthr();
    void _ResetMthr();
    void _OnEvent(const std::shared_ptr<Sync::Event>& event);
    void _OnScheduleMessageThr(const Sync::Event& event, Dbg::LogStream& ls);
    void _OnScheduleIdChanged(const std::vector<Storage::NotifyStruct>& changes);

    // The schedule's synchronisation with the service (own queue unless named Mthr).
    using ChangeList = std::vector<Storage::SetValuesArgItem>;
    using DbBlockList = std::vector<MelvarDbServiceCommon::ScheduleBlock>;
    // The window: from the local day of (now - 1 h) to the local midnight after now + window days.
    DateTime::Time _CalcFromDate() const;
    DateTime::Time _CalcToDate() const;
    ErrInfo _ReloadScheduleThr();
    ErrInfo _CheckForNewScheduleThr();
    // The last readiness the service reported (own queue only).
    bool _serviceReady = false;
    // The play log's side of the queue (ScheduleLogUpload.cpp): one event's items in batches of
    // at most ten, and the hourly send of the daily playback-log files.
    void _SendLogsToServerThr(const std::vector<PlayLogItem>& items);
    void _SendPlaybackLogsThr();
    ErrInfo _DeleteOldBlocksThr(DateTime::Time limit);
    ErrInfo _DeleteAllBlocksThr();
    ResultOrErr<std::set<uint32_t>> _CheckBlocksForChangesThr(ChangeList& changes, const DbBlockList& infos,
                                                              DateTime::Time from, DateTime::Time to);
    ResultOrErr<std::set<uint32_t>> _CheckBlocksForChangesMthr(ChangeList& changes, const DbBlockList& infos,
                                                               DateTime::Time from, DateTime::Time to);
    ErrInfo _PrepareStorageChangesThr(ChangeList& changes, const DbBlockList& blocks);
    void _PrepareBlockStorageChangesThr(ChangeList& changes, const MelvarDbServiceCommon::ScheduleBlock& block,
                                        Dbg::LogStream& ls);
    ErrInfo _ApplyChangesThr(ChangeList changes, DateTime::Time day, const DbBlockList& blocks,
                             const std::shared_ptr<MelvarDbServiceCommon::RootSettings>& startTimeFix);
    void _ApplyNewBlocksCreatedOnServerMthr(ChangeList& changes);
    // A day's start-time fixes from the service's buffer; with `notify` the changed ones go to
    // web clients, without it the caller sends the day alone.
    void _SetFixStartTimeFromBufferMthr(DateTime::Time day, const uint8_t* data, size_t length, bool notify);
    std::wstring _StartTimeFixKey(DateTime::Time day) const;
    void _OnMsgScheduleBlockChangedThr(const std::shared_ptr<Network::JsonMsg>& msg);
    // Runs the function on the brain thread and waits, at most kBrainCallLimit; gives way (false,
    // the function not run and never run later) as soon as the own queue is being stopped,
    // because the brain then waits for the queue.
    bool _RunOnBrainThr(const std::function<void()>& func) const;
    // A day's start-time fixes changed on the service ("schedule\\<id>\\<date>\\start_time.fix").
    void _OnMsgSettingsChangedThr(const std::shared_ptr<Network::JsonMsg>& msg);
    // Writes the service's customizable parameters into "PlayerParameters" (a new schedule id
    // switches the schedule); one that only repeats the schedule id writes nothing.
    bool _SetCustomizableParamsMthr(const MelvarDbServiceCommon::CustomizableParams& params);
    // The gap-filler settings key of the schedule.
    std::wstring _GetGapFillerSettingsKey() const;
    // Fetches the schedule's gap-filler settings and stores them (no item: nothing changes).
    ErrInfo _ReloadGapFillerSettingsThr();
    // The settings JSON (empty: no windows, the gap filler off) stored as "GapFillerSettings";
    // a text that is not JSON stores nothing.
    ErrInfo _CreateOrUpdateGapFillerSettingsMthr(const std::wstring& text, int64_t timeStamp);
    // The settings item fetched for a change message (own queue).
    void _FetchGapFillerSettingsThr(const std::wstring& key);
    void _OnConnectedMthr();
    void _SendAllModificationsToServerMthr();
    std::vector<std::shared_ptr<const Storage::ValueBase>> _GetAllModificationsMthr() const;
    void _SendModificationsToServerThr(const Sync::Event& event);
    void _OnSettingsChangedMthr(const Sync::Event& event);

    bool _InitDbServerClientMthr();
    void _DeinitDbServerClientMthr();
    void _StartQueueMthr();

    // Brain-thread handlers of player and storage events.
    void _OnNewHourMthr(const Sync::Event& event);
    void _OnElementStartedPlayingMthr(const Sync::Event& event);
    void _OnNewFileCapturedMthr(const Sync::Event& event);
    void _OnBlocksChangedMthr(const std::vector<Storage::NotifyStruct>& changes);
    void _OnNewSecondMthr();
    void _SendWebMessageMthr(std::string_view tag, const JSON::Value& json) const;

    // Enters a stored block into the index; a key without leading digits raises
    // std::invalid_argument, one too large std::out_of_range.
    void _AddBlockToIndexMthr(const std::wstring& key, const std::shared_ptr<const ScheduleBlockValue>& value);
    // The same, with a bad key logged and skipped.
    void _AddBlockToIndexLoggedMthr(const std::wstring& key, const std::shared_ptr<const ScheduleBlockValue>& value);
    void _GetBlocksByTimeMthr(BlockList* blocks, uint64_t* count, DateTime::Time from, DateTime::Time to) const;
    void _RunOnBrain(const std::function<void()>& func) const;

    std::wstring _storageFolder;
    std::shared_ptr<Storage::IKeyStorageFiler> _filer;
    std::shared_ptr<Storage::IKeyStorage> _storage;
    std::shared_ptr<Storage::IKeyStorage> _storageProxy;
    uint64_t _filerId;
    uint32_t _scheduleId = 0;
    uint32_t _windowDays = 1;
    DateTime::Time _windowStart;
    DateTime::Time _windowEnd;
    // Set by the reload on the own queue, read on the brain thread.
    std::atomic<uint64_t> _blockSubscription{0};
    std::atomic<uint64_t> _playLogSubscription{0};
    std::atomic<uint64_t> _settingsSubscription{0};
    // The client is replaced on the brain thread while other threads read it: guarded.
    mutable std::mutex _clientMutex;
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> _client;
    std::unique_ptr<Sync::IEventQueue> _queue;
    bool _queueListening = false;
    // The queue's pending call on the brain, so that stopping the queue can release it.
    struct BrainCall;
    mutable std::mutex _brainCallMutex;
    mutable std::shared_ptr<BrainCall> _brainCall;
    std::atomic<bool> _queueStopping{false};
    mutable Dbg::LogHolder _log;
    ScheduleBlocksIdx _blockIdx;
    IFileKeeper* _fileKeeper = nullptr;
    // "/notify" (the WebSocket controller, 10), when there is one.
    INotifySink* _notify = nullptr;
    // The play-log controller (5), when there is one.
    PlayLogController* _playLog = nullptr;
    std::wstring _playerId;
    std::atomic<std::thread::id> _brainThreadId{};
    std::atomic<std::thread::id> _queueThreadId{};
    WebNotificationManager _webNotifications;
    std::unique_ptr<DurStatistic> _eventStatistic;
};

}  // namespace VexoPlayer
