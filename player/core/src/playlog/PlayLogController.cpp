/*
 * Brain events drive this code: the playback handlers turn a player element into items, store them
 * and then call _SendPlayLogItemsPart, which takes its input from the storage and not from the
 * handler. That step collects the sendable items, marks their ids in _inFlight and hands copies to
 * the schedule controller. The release callback of that event clears the marks again. Items of
 * blocks that still have a temporary id stay behind until _OnNewBlockCreatedOnServer gives them
 * the database id. Nothing is sent before _Init has found the schedule controller.
 */
#include "playlog/PlayLogController.h"

#include <algorithm>
#include <utility>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "PlayerElement.h"
#include "SyncEvent.h"
#include "base/PlayerEvents.h"
#include "CoreBaseBrain.h"
#include "build/BuildInfo.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "os/sys_error_text.h"
#include "playlog/TimeHelp.h"
#include "records/PlayerParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleController.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/KeyStorageProxy.h"

namespace VexoPlayer {

namespace play_log_controller {

// In seconds, 48 * 3600 = 172800; it is 64 bits wide so that the product with the nanoseconds per
// second in _OnNewHour does not overflow.
constexpr int64_t kKeepItemsSec = 48 * 3600;

// Reads the clock on each call, so two calls within one text can differ by a second.
std::wstring LocalNow(const wchar_t* pattern) {
    return TimeHelp::FormatTimeLocal(DateTime::Now().UtcTimeT(), pattern);
}

// The id selects which event class to cast to. Null means an event of another class or one without
// an element. The pointer is borrowed from the event, so use it only while the event is being
// handled.
const PlayerElement* ElementOf(const Sync::Event& event, uint32_t id) {
    if (id == EventIds::ElemToPlayer) {
        const auto* e = dynamic_cast<const ElemToPlayerEvent*>(&event);
        return e ? e->Element.get() : nullptr;
    }
    const auto* e = dynamic_cast<const PlayingFinishedElemPlayerEvent*>(&event);
    return e ? e->Element.get() : nullptr;
}

}  // namespace play_log_controller

// Members are initialised in the order of their declaration, so _storage has to stay declared
// before _storageProxy, which is made from it.
PlayLogController::PlayLogController(Core::BaseBrain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer,
                                     ControllerId id)
    : Controller(brain, id),
      _storage(Storage::CreateKeyStorage()),
      _storageProxy(Storage::CreateKeyStorageProxy(_storage, brain)),
      _filer(filer),
      _filerId(Storage::IKeyStorageFiler::kInvalidStorageId),
      _log(Environment()->DebugLog()),
      _playbackLog(brain.GetStorageRootPath()) {
    _folder = fs::JoinPaths(fs::JoinPaths(brain.GetStorageRootPath(), std::wstring(L"storage")), std::wstring(L"playlog"));
    // Normalised in place before the backup and edit folders are joined to it, so both start from
    // the final path.
    fs::EnsureNormalizedFilePath(_folder);
    std::wstring backup = fs::JoinPaths(_folder, std::wstring(L"backup"));
    std::wstring edit = fs::JoinPaths(_folder, std::wstring(L"edit"));
    fs::EnsureNormalizedFilePath(backup);
    fs::EnsureNormalizedFilePath(edit);
    fs::FsPointer files;
    // An existing folder is fine; the filer reports what it cannot write.
    files->CreateDir(_folder.c_str());
    files->CreateDir(backup.c_str());
    files->CreateDir(edit.c_str());

    // Without a filer the items live in memory only, and _filerId keeps the invalid value that the
    // destructor tests.
    if (_filer) {
        // Adding the storage comes first because the read below addresses it by the id returned
        // here.
        _filerId = _filer->AddKeyStorage(_storage, _folder.c_str(), backup.c_str(), edit.c_str(), _storageProxy);
        // Items of an earlier run are pending again.
        _filer->ClearAndReadKeyStorage(_filerId);
    }

    _brain.AddEventHandler(EventIds::ElemToPlayer, [this](const Sync::Event& e) { _OnElementStartedPlaying(e); });
    _brain.AddEventHandler(EventIds::PlayingFinishedElem, [this](const Sync::Event& e) { _OnElementFinishedPlaying(e); });
    // The schedule controller is looked up at this event and not in the constructor; until then
    // _scheduleController is null, _ScheduleId gives 0 and new items just collect in the storage.
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { _Init(); });
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [](const Sync::Event&) {});
    _brain.AddEventHandler(Sync::EventIds::NewHour, [this](const Sync::Event&) { _OnNewHour(); });
    _brain.AddEventHandler(EventIds::NewBlockCreatedOnServer, [this](const Sync::Event& e) { _OnNewBlockCreatedOnServer(e); });
}

PlayLogController::~PlayLogController() {
    if (_filer && _filerId != Storage::IKeyStorageFiler::kInvalidStorageId)
        _filer->RemoveKeyStorage(_filerId);
}

void PlayLogController::_Init() {
    // The pointer is borrowed, not owned. When the lookup fails the controller goes on storing
    // items, and _OnNewHour keeps their number bounded by age.
    _scheduleController = _brain.FindController<ScheduleController>(ToUnsigned(ControllerId::Schedule));
    if (!_scheduleController && _log)
        _log->LogRecord(L"ScheduleController not found");
}

void PlayLogController::RemovePlayLogItem(const std::wstring& playLogId) {
    // Setting a null value is how a key is deleted here. The id is captured by value because the
    // caller's string may be gone when the work runs.
    _brain.DoVoidFuncAsync([this, playLogId] { _storage->SetAnyTypeValue(playLogId, nullptr, nullptr); });
}

// Only lifts the marks and sends nothing itself. Ids whose items were removed in the meantime are
// erased as well, so _inFlight does not grow with accepted items.
void PlayLogController::_OnSendLogsEventReleased(std::vector<std::wstring> playLogIds) {
    _brain.DoVoidFuncAsync([this, ids = std::move(playLogIds)] {
        for (const std::wstring& id : ids)
            _inFlight.erase(id);
    });
}

uint32_t PlayLogController::_ScheduleId() const {
    return _scheduleController ? _scheduleController->GetScheduleId() : 0;
}

std::wstring PlayLogController::_GenerateElemPlayedLogText(const PlayerElement& element) const {
    std::wstring text = L"\r\n------------------- PLAY ELEMENT ----------------\r\n";
    const auto& block = element.GetBlock();
    const auto& elem = element.GetElem();
    const auto& record = element.GetElemPlayLogInfo();
    if (!block || !elem || !record)
        return text;
    const std::wstring crlf = L"\r\n";
    text += L"Time=" + play_log_controller::LocalNow(L"%Y-%m-%d %H:%M:%S") + crlf;
    text += L"Computer=" + os::GetMyComputerName() + crlf;
    text += std::wstring(L"Soft=") + build::wbinmod_string + L" " + build::wrelease_string + L" -- build " +
            build::wbuild_timestamp + L" " + build::wtarget_os + L" " + build::wcompiler + crlf;
    text += L"WUser=" + os::GetMyUserName() + crlf;
    text += L"Operation=Set fixed time mark\r\n";
    text += L"Reason=System\r\n";
    const auto metadata = elem->GetMetadata();
    text += L"Comment=\r\nElement: Name = " + (metadata ? metadata->GetName() : std::wstring()) +
            L", dbID = " + std::to_wstring(elem->GetDbId()) + L" Fixed time = " + play_log_controller::LocalNow(L"%H:%M:%S") +
            crlf;
    // A record without a block time shows an empty time.
    const std::wstring blockTime =
        record->BlockTime ? TimeHelp::FormatTimeUtc(*record->BlockTime / 1000, L"%H:%M:%S") : std::wstring();
    // blockTime comes from milliseconds divided by 1000: 36000000 gives 36000 and so 10:00:00. It
    // is formatted as UTC so that no zone offset is added to it, while the clock times above are
    // local.
    text += L"Block: Time = " + blockTime + L" Type = " + media::MediaElemBlockTypeToName(block->GetBlockType()) +
            L" dbID = {block_db_id}" + crlf;
    return text;
}

void PlayLogController::_OnElementStartedPlaying(const Sync::Event& event) {
    const PlayerElement* element = play_log_controller::ElementOf(event, EventIds::ElemToPlayer);
    if (!element)
        return;
    // Elements that did not come from the schedule get neither an edit-log entry nor a start-time
    // fix.
    const ScheduleElemPtr scheduleElem = element->GetScheduleElem();
    if (!scheduleElem.IsValid())
        return;
    const auto& record = element->GetElemPlayLogInfo();
    if (!element->GetBlock() || !element->GetElem() || !record)
        return;
    const uint32_t scheduleId = _ScheduleId();
    // The day is that of the block, not of the start: an element of a 23:50 block that starts at
    // 00:05 is filed under the day before.
    const DateTime::Time date = element->GetBlockTime().DayStartLocal();

    auto editLog = std::make_shared<EditLogInfo>();
    editLog->ScheduleId = scheduleId;
    editLog->Date = date;
    editLog->EventTime = record->PlayTime;
    editLog->Text = _GenerateElemPlayedLogText(*element);
    editLog->BlockId = scheduleElem.GetBlockId();
    auto editItem = std::make_shared<PlayLogItemValue>();
    editItem->Init(editLog);
    _storage->SetAnyTypeValue(editItem->GetPlayLogId(), editItem, nullptr);

    // The fix takes the same PlayTime as the edit-log entry, so both items sort as equal in
    // _SendPlayLogItemsPart.
    auto fix = std::make_shared<StartTimeFixInfo>();
    fix->ScheduleId = scheduleId;
    fix->Date = date;
    fix->BlockId = scheduleElem.GetBlockId();
    fix->StartTime = record->PlayTime;
    fix->ElemInBlockId = element->GetElem()->GetInBlockId();
    auto fixItem = std::make_shared<PlayLogItemValue>();
    fixItem->Init(fix);
    _storage->SetAnyTypeValue(fixItem->GetPlayLogId(), fixItem, nullptr);

    // Both items must be stored by now, since the collection reads the storage; one call then
    // carries them in the same batch.
    _SendPlayLogItemsPart();
}

void PlayLogController::_OnElementFinishedPlaying(const Sync::Event& event) {
    const PlayerElement* element = play_log_controller::ElementOf(event, EventIds::PlayingFinishedElem);
    if (!element)
        return;
    // Called before the finish time is checked, because the file has its own conditions. An
    // element from outside the schedule gets no line here but can still get an item below.
    _playbackLog.AppendLogItem(*element);
    const auto& record = element->GetElemPlayLogInfo();
    // A record without a finish time is not complete, so no item is made of it.
    if (!record || record->PlayFinished.IsZero())
        return;
    auto item = std::make_shared<PlayLogItemValue>();
    item->Init(record);
    _storage->SetAnyTypeValue(item->GetPlayLogId(), item, nullptr);
    _SendPlayLogItemsPart();
}

void PlayLogController::_SendPlayLogItemsPart() {
    // Without the schedule controller nothing can be sent; the items wait in the storage.
    if (!_scheduleController)
        return;
    std::vector<PlayLogItem> batch;
    std::vector<std::wstring> ids;
    // Runs synchronously, so the locals captured by reference stay alive and batch is complete
    // when it is tested below.
    _brain.DoVoidFuncSync([&] {
        std::vector<Storage::SetValuesArgItem> values;
        _storage->GetValuesByTypeId(values, PlayLogItemTypeId);
        std::vector<const PlayLogItem*> items;
        for (const auto& value : values) {
            const auto* item = dynamic_cast<const PlayLogItem*>(value.value.get());
            // An item is held back while its block id is temporary or while an earlier event still
            // carries it. The test by key matches the ids inserted below because items are stored
            // under their GetPlayLogId.
            if (item && !ScheduleBlocksIdx::IsBlockTmpId(item->GetBlockId()) && !_inFlight.count(value.key))
                items.push_back(item);
        }
        // Sorts pointers into values, which are valid only inside this lambda. Being stable, the
        // sort leaves items with equal times in the order the storage gave them.
        std::stable_sort(items.begin(), items.end(),
                         [](const PlayLogItem* a, const PlayLogItem* b) { return a->GetEventTime() < b->GetEventTime(); });
        for (const PlayLogItem* item : items) {
            // The batch gets copies, so later changes to the storage do not reach an event already
            // queued.
            batch.push_back(*item);
            ids.push_back(item->GetPlayLogId());
            _inFlight.insert(item->GetPlayLogId());
        }
    });
    if (batch.empty())
        return;
    // The items are not collected again until the event is released: the next change (event 7
    // right after event 6) would otherwise send them a second time.
    auto released = [this, alive = std::weak_ptr<int>(_alive), ids = std::move(ids)]() mutable {
        if (alive.lock())
            _OnSendLogsEventReleased(std::move(ids));
    };
    _scheduleController->AddEventForProcessing(
        std::make_shared<ScheduleControllerSendLogsEvent>(std::move(batch), std::move(released)));
}

// Blocks is searched by temporary id and yields the created block, whose GetDbId replaces that id
// in the items. Items with a final id, or whose block is not among those created, are left alone.
void PlayLogController::_OnNewBlockCreatedOnServer(const Sync::Event& event) {
    const auto* created = dynamic_cast<const NewBlockCreatedOnServerEvent*>(&event);
    if (!created || !created->Blocks)
        return;
    // Changes are gathered first and written after the enumeration, so the storage is not modified
    // while it is being walked.
    std::vector<Storage::SetValuesArgItem> changed;
    _storage->EnumerateValues<PlayLogItemValue>([&](const std::wstring& key, PlayLogItemValue::ConstPtr value) {
        const uint64_t blockId = value->GetBlockId();
        if (!ScheduleBlocksIdx::IsBlockTmpId(blockId))
            return true;
        const auto it = created->Blocks->find(blockId);
        if (it == created->Blocks->end() || !it->second)
            return true;
        // The stored value is const and may be shared, so a copy under the same key gets the new
        // block id.
        auto updated = std::make_shared<PlayLogItemValue>(*value);
        updated->SetBlockId(it->second->GetDbId());
        changed.push_back({key, updated});
        return true;
    });
    if (changed.empty())
        return;
    _storage->SetValues(std::move(changed), nullptr);
    // The items have just become sendable, so they go now and do not wait for the next playback
    // event.
    _SendPlayLogItemsPart();
}

void PlayLogController::_OnNewHour() {
    // The playback-log files go out on the schedule controller's queue (its hourly run); here
    // only the old items are dropped, sent or not.
    const int64_t limitNs = DateTime::Now().Ns() - play_log_controller::kKeepItemsSec * DateTime::Time::kNsPerSec;
    std::vector<Storage::SetValuesArgItem> removals;
    _storage->EnumerateValues<PlayLogItemValue>([&](const std::wstring& key, PlayLogItemValue::ConstPtr value) {
        // Age alone decides, so items still waiting for a final block id are dropped too. Marks in
        // _inFlight are not touched here; the release of their event clears them.
        if (value->GetEventTime().Ns() < limitNs)
            removals.push_back({key, nullptr});
        return true;
    });
    if (!removals.empty())
        _storage->SetValues(std::move(removals), nullptr);
}

}  // namespace VexoPlayer
