/*
 * Keeps a local stock of filler media elements and picks one to fill a free span of the schedule.
 * TryToReloadFillerItems gathers a job on the brain thread, _RunReload queries the database
 * service on a background worker, and _FinishReload stores the outcome back on the brain thread.
 * Storing items raises a change notice that makes RebuildIndex regroup them by category.
 * GetMediaElem then finds the configured window for the span, takes candidates from that index and
 * prefers those chosen longest ago. The index is shared between threads under _indexMutex and the
 * settings copy under _settingsMutex, while the choice history has no lock and relies on the brain
 * thread. Init has to run before reloads or choices can succeed, since it finds the schedule and
 * starts the worker.
 */
#include "schedule/GapFillerController.h"

#include <algorithm>
#include <exception>

#include "CoreEvents.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/DbMediaElem.h"
#include "base/PlayerEvents.h"
#include "CoreBaseBrain.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleController.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/KeyStorageLogger.h"
#include "storage/KeyStorageProxy.h"
#include "time/hrt.h"
#include "user-attribute.h"
#include "workflow/BackgroundWorker.h"

namespace VexoPlayer {

namespace gap_filler_controller {

// Both choice histories are saved as one value under this key, in the same storage as the filler
// items, so deleting all values there removes the saved history too.
constexpr const wchar_t kHistoryKey[] = L"GapFillerChoiceHistory";
// This bit and the next are OR-ed into the command of the returned copy, so a receiver can tell
// which kind of filler supplied it while the other command bits stay as they were.
constexpr media::MediaElemCmd kContentFillerBit = 1u << 27;
constexpr media::MediaElemCmd kGapFillerBit = 1u << 28;
// Filler files are kept this long past every reload and every hour.
constexpr int64_t kKeepFilesSec = 2 * 86400;
// The longest piece of an unreadable element text that goes to the log.
constexpr size_t kLoggedTextLimit = 512;
// Ten minutes between the periodic reloads.
constexpr int64_t kPeriodicReloadSec = 599;

// All four conditions must hold: a window for any day at time 0 still counts as configured once it
// has a size or a category. GetMediaElem gives up on an empty window.
bool IsEmptyWindow(const MelvarDbServiceCommon::GapElem& window) {
    return window.Day == MelvarDbServiceCommon::WeekDayType::AnyDay && window.Time == 0 && window.Size == 0 &&
           window.Categories.empty();
}

// Leaves the id out on purpose, because an element's attribute may carry the id 0 and can then be
// matched by name and type alone.
bool SameNameAndType(const MelvarDbServiceCommon::GapCategory& a, const std::wstring& name, uint32_t type) {
    return a.Name == name && a.Type == type;
}

}  // namespace gap_filler_controller

// What a reload asks the service, gathered on the brain thread.
struct GapFillerController::ReloadJob {
    // Fetched once on the brain thread, so the worker does not have to go through the schedule
    // controller.
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> Client;
    // Not owned. When null the reload still runs, but no files are announced to the keeper.
    FileKeeperController* Keeper = nullptr;
    // Category id to the modification stamp last seen, for the configured categories that are
    // already indexed.
    std::map<uint32_t, uint32_t> ModifyDates;
    // Starts with the configured categories missing from the index; _RunReload appends those the
    // service reports as changed.
    std::vector<uint32_t> Categories;
    // True when no category was left in the index, so there is nothing local to compare and whole
    // elements are requested at once.
    bool FirstLoad = false;
    // Removals found while dropping categories that are no longer configured, as element keys with
    // a null value. _RunReload moves them into the result.
    std::vector<Storage::SetValuesArgItem> Changes;
    int64_t Now = 0;
};

// What it stores, handed back to the brain thread.
struct GapFillerController::ReloadResult {
    // Removals come first, followed by the elements read from the service; the whole list goes to
    // the storage in one SetValues call.
    std::vector<Storage::SetValuesArgItem> Changes;
};

// Only wires things up: the storage is read and the worker started in Init, when the
// service-started event arrives. The handlers capture this object.
GapFillerController::GapFillerController(Core::BaseBrain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer,
                                         ControllerId id)
    : Controller(brain, id),
      _filer(filer),
      _storage(Storage::CreateKeyStorage()),
      _storageProxy(Storage::CreateKeyStorageProxy(_storage, brain)),
      _filerId(Storage::IKeyStorageFiler::kInvalidStorageId),
      _log(L"GapFillerCtrl", true, 1),
      _clock(&SystemWallClockSeconds),
      _random(static_cast<uint32_t>(hrt::GetClock())),
      _worker(std::make_unique<os::BackgroundWorker>(L"GapFiller")) {
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { Init(); });
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { Deinit(); });
    _brain.AddEventHandler(EventIds::DbServiceUsable, [this](const Sync::Event&) { TryToReloadFillerItems(); });
    _brain.AddEventHandler(Sync::EventIds::NewMinute, [this](const Sync::Event&) { _OnNewMinute(); });
    _brain.AddEventHandler(Sync::EventIds::NewHour, [this](const Sync::Event&) { _OnNewHour(); });
    const std::shared_ptr<Storage::KeyStorageLogger> changeLog = _brain.GetKeyStorageLogger();
    // Captures the logger itself rather than this object, and tolerates a brain that has none.
    _storage->SubscribeAnyValueChanged([changeLog](const std::vector<Storage::NotifyStruct>& changes) {
        if (changeLog)
            changeLog->AddExternalStorageLoggingNotify(changes);
    });
    // This is the link from storing to choosing: a change to the stored filler items rebuilds the
    // index, so the code that writes items does not update the index's element lists itself.
    _storage->SubscribeValueChangedByType(GapFillerItemTypeId,
                                          [this](const std::vector<Storage::NotifyStruct>&) { RebuildIndex(); });
}

// Queued jobs capture this object, so the worker is stopped first and then whatever is still
// queued under this object's key is dropped. The key must be the one passed to AddJob.
GapFillerController::~GapFillerController() {
    _worker->StopThreads();
    _worker->ClearPending(reinterpret_cast<uint64_t>(this));
}

// ---- lifecycle

void GapFillerController::Init() {
    _folder = fs::JoinPaths(fs::JoinPaths(_brain.GetStorageRootPath(), std::wstring(L"storage")),
                            std::wstring(L"gap_filler_elems"));
    fs::EnsureNormalizedFilePath(_folder);
    std::wstring backup = fs::JoinPaths(_folder, std::wstring(L"backup"));
    std::wstring edit = fs::JoinPaths(_folder, std::wstring(L"edit"));
    fs::EnsureNormalizedFilePath(backup);
    fs::EnsureNormalizedFilePath(edit);
    // A folder that can't be created is only logged; start-up goes on with the storage
    // registration.
    for (const std::wstring* folder : {&_folder, &backup, &edit}) {
        if (!fs::CreateFoldersForPath(*folder))
            _log.LogRecord(L"GapFillerController. Can`t create folder '" + *folder + L"'");
    }
    // The invalid id marks "not registered", so running Init again without a Deinit between does
    // not add the storage twice. Deinit puts the invalid id back.
    if (_filer && _filerId == Storage::IKeyStorageFiler::kInvalidStorageId) {
        _filerId = _filer->AddKeyStorage(_storage, _folder.c_str(), backup.c_str(), edit.c_str(), _storageProxy);
        if (_filerId == Storage::IKeyStorageFiler::kInvalidStorageId)
            _log.LogRecord(L"GapFillerController. Can`t add gap filler storage to filer");
        else if (!_filer->ClearAndReadKeyStorage(_filerId))
            _log.LogRecord(L"GapFillerController. Gap filler storage read with errors");
    }

    _schedule = _brain.FindController<ScheduleController>(ToUnsigned(ControllerId::Schedule));
    // Zero means not subscribed, which keeps a repeated Init from subscribing twice. A change of
    // the filler settings in the schedule's storage starts a reload.
    if (_schedule != nullptr && _settingsSubscription == 0) {
        _settingsSubscription = _schedule->GetScheduleStorage()->SubscribeValueChangedByType(
            GapFillerSettingsTypeId, [this](const std::vector<Storage::NotifyStruct>&) { TryToReloadFillerItems(); });
    }

    // Has to follow the reading of the storage above, or there would be no saved history to find.
    // If the value is missing or of another type, the histories in memory stay as they are.
    const auto stored = _storage->GetAnyTypeValue(gap_filler_controller::kHistoryKey);
    if (stored && stored->GetTypeId() == GapFillerChoiceHistoryTypeId) {
        if (const auto history = std::dynamic_pointer_cast<const GapFillerChoiceHistoryValue>(stored)) {
            _gapHistory = history->GapFiller;
            _contentHistory = history->ContentFiller;
        }
    }
    // AddJob is refused while the worker is not running, so a reload asked for before this point
    // ends with a log record.
    _worker->StartThreads(1);
    // Called explicitly because a change notice raised during the read above may have come before
    // _schedule was set, when RebuildIndex returns at once. It also has to follow the history
    // load, as it prunes the history.
    RebuildIndex();
}

void GapFillerController::Deinit() {
    // A running reload ends first; one still queued is dropped, nothing waits for it.
    _worker->StopThreads();
    _worker->ClearPending(reinterpret_cast<uint64_t>(this));
    // A dropped job does not reach _FinishReload, so the flags are reset here. Otherwise, after a
    // restart, TryToReloadFillerItems would see a reload running and only ask for a repeat.
    _reloadRunning = false;
    _reloadAgain = false;
    if (_schedule != nullptr && _settingsSubscription != 0)
        _schedule->GetScheduleStorage()->UnsubscribeValueChanged(_settingsSubscription);
    _settingsSubscription = 0;
    if (_filer && _filerId != Storage::IKeyStorageFiler::kInvalidStorageId) {
        _filer->RemoveKeyStorage(_filerId);
        _filerId = Storage::IKeyStorageFiler::kInvalidStorageId;
    }
}

FileKeeperController* GapFillerController::_FileKeeper() const {
    return _brain.FindController<FileKeeperController>(ToUnsigned(ControllerId::FileKeeper));
}

// Reads the schedule's storage, not this controller's own. The result is null without a schedule,
// without a stored value or with a value of another type, and callers then leave the index and
// items untouched.
std::shared_ptr<const GapFillerSettingsValue> GapFillerController::_StoredSettings() const {
    if (_schedule == nullptr)
        return nullptr;
    const auto value = _schedule->GetScheduleStorage()->GetAnyTypeValue(GapFillerSettingsTypeId);
    if (!value || value->GetTypeId() != GapFillerSettingsTypeId)
        return nullptr;
    return std::dynamic_pointer_cast<const GapFillerSettingsValue>(value);
}

// ---- the index

void GapFillerController::EnumerateElemCategories(const std::shared_ptr<media::MediaElem>& elem,
                                                  const CategoryCallback& callback) const {
    // A missing element or missing metadata yields no callbacks. The type handed to the callback
    // belongs to the element, so it is the same for all its categories.
    const auto metadata = elem ? elem->GetMetadata() : nullptr;
    if (!metadata)
        return;
    const uint32_t type = static_cast<uint32_t>(elem->GetPhonoType());
    for (const auto& [id, attribute] : metadata->GetPredefinedAttrs()) {
        if (id != static_cast<uint32_t>(media::PredefinedAttribute::Categories) || !attribute)
            continue;
        // The callback returns true to go on; false ends the whole enumeration, not just this
        // attribute's values.
        for (const auto& value : attribute->GetValues()) {
            if (value && !callback(value->GetId(), value->GetName(), type))
                return;
        }
    }
}

// Returns the given categories that have no index entry. It takes _indexMutex itself, so it must
// not be called with that mutex held.
std::set<MelvarDbServiceCommon::GapCategory> GapFillerController::CheckCategories(
    const std::set<MelvarDbServiceCommon::GapCategory>& categories) const {
    std::lock_guard<std::mutex> lock(_indexMutex);
    std::set<MelvarDbServiceCommon::GapCategory> missing;
    for (const auto& category : categories)
        if (!_IsCategoryExist(category))
            missing.insert(category);
    return missing;
}

// The caller must hold _indexMutex, which is not recursive. Zero means that no indexed category
// has this name and type.
uint32_t GapFillerController::_FindCategoryIdByNameAndType(const std::wstring& name, uint32_t type) const {
    for (const auto& [id, info] : _index)
        if (gap_filler_controller::SameNameAndType(info.Category, name, type))
            return id;
    return 0;
}

bool GapFillerController::_IsCategoryExist(const MelvarDbServiceCommon::GapCategory& category) const {
    return _index.count(category.Id) != 0;
}

// Tells whether an element must stay although one of its categories goes away or no longer lists
// it. The caller must hold _indexMutex.
bool GapFillerController::_HasOtherIndexedCategory(const std::shared_ptr<media::MediaElem>& elem,
                                                   const MelvarDbServiceCommon::GapCategory& dropped) const {
    bool found = false;
    EnumerateElemCategories(elem, [&](uint32_t id, const std::wstring& name, uint32_t type) {
        // Skips the category being judged, by id when the attribute has one and otherwise by name
        // and type. Returning true here means "go on with the next", not "found".
        if ((id != 0 && id == dropped.Id) || gap_filler_controller::SameNameAndType(dropped, name, type))
            return true;
        found = _FindCategoryIdByNameAndType(name, type) != 0;
        return !found;
    });
    return found;
}

// Returns a copy of the list made under the lock, but the elements themselves are shared with the
// index, so a caller that wants to alter one should clone it, as GetMediaElem does. An unknown
// category gives an empty list.
std::vector<std::shared_ptr<media::MediaElem>> GapFillerController::GetMediaElems(uint32_t categoryId) const {
    std::lock_guard<std::mutex> lock(_indexMutex);
    std::vector<std::shared_ptr<media::MediaElem>> elems;
    const auto it = _index.find(categoryId);
    if (it != _index.end())
        for (const auto& [id, elem] : it->second.Elems)
            elems.push_back(elem);
    return elems;
}

std::vector<uint32_t> GapFillerController::GetIndexedCategoryIds() const {
    std::lock_guard<std::mutex> lock(_indexMutex);
    std::vector<uint32_t> ids;
    for (const auto& [id, info] : _index)
        ids.push_back(id);
    return ids;
}

// Regroups the stored items under the configured categories and then prunes the history. Without a
// schedule or settings the old index stays. Entries of categories no longer configured are not
// removed here; TryToReloadFillerItems does that, because it must also queue the removal of their
// elements.
void GapFillerController::RebuildIndex() {
    if (_schedule == nullptr) {
        _log.LogRecord(L"Can`t find ScheduleController");
        return;
    }
    const auto settings = _StoredSettings();
    if (!settings) {
        _log.LogRecord(L"Can`t find gap filler settimgs");
        return;
    }
    const std::set<MelvarDbServiceCommon::GapCategory> categories = settings->GetUniqueCategories();
    std::set<uint32_t> indexedElems;
    {
        std::lock_guard<std::mutex> lock(_indexMutex);
        for (const auto& category : categories) {
            // The entry is refreshed in place rather than replaced, so that its ModifyStamp
            // survives. The next reload sends that stamp to learn whether the category has
            // changed.
            CategoryInfo& info = _index[category.Id];
            info.Category = category;
            info.Elems.clear();
        }
        _storage->EnumerateValues<GapFillerItemValue>(
            [&](const std::wstring&, const std::shared_ptr<const GapFillerItemValue>& item) {
                const std::shared_ptr<media::MediaElem>& elem = item->Elem;
                if (!elem)
                    return true;
                EnumerateElemCategories(elem, [&](uint32_t id, const std::wstring& name, uint32_t type) {
                    for (const auto& category : categories) {
                        // Name and type must agree, and the id too unless the attribute has none.
                        // For a category with id 7, "Jazz", type 1, the attributes (7, "Jazz", 1)
                        // and (0, "Jazz", 1) match, while (9, "Jazz", 1) does not.
                        if (gap_filler_controller::SameNameAndType(category, name, type) &&
                            (id == 0 || id == category.Id))
                            _index[category.Id].Elems[elem->GetDbId()] = elem;
                    }
                    return true;
                });
                return true;
            });
        for (const auto& [id, info] : _index)
            for (const auto& [elemId, elem] : info.Elems)
                indexedElems.insert(elemId);
    }

    // The history keeps only what can still be chosen: indexed elements, configured windows.
    std::set<int64_t> windows;
    for (const auto& [day, list] : settings->Settings.GetContentFillerSettings())
        for (const auto& window : list)
            windows.insert(static_cast<int64_t>(window.GetId()));
    // Saved with the next choice, so that a history deleted with the items stays deleted.
    std::erase_if(_gapHistory.Times, [&](const auto& entry) { return indexedElems.count(entry.first) == 0; });
    // Positions are kept per content-filler window, so those of windows gone from the settings are
    // dropped.
    std::erase_if(_contentHistory.Positions, [&](const auto& entry) { return windows.count(entry.first) == 0; });
}

void GapFillerController::ClearAll() {
    {
        // The lock is released before the values are deleted, because a change notice for the
        // deleted items leads to RebuildIndex, which takes the same mutex.
        std::lock_guard<std::mutex> lock(_indexMutex);
        _index.clear();
    }
    _storage->DeleteAllValues();
}

// ---- reload of the filler items

void GapFillerController::TryToReloadFillerItems() {
    namespace db = MelvarDbServiceCommon;
    // One reload runs at a time. Requests made meanwhile, however many, collapse into a single
    // repeat that _FinishReload starts.
    if (_reloadRunning) {
        _reloadAgain = true;
        return;
    }
    if (_schedule == nullptr) {
        _log.LogRecord(L"GapFillerController. Can`t find ScheduleController");
        return;
    }
    auto job = std::make_shared<ReloadJob>();
    job->Client = _schedule->GetDbServiceClient();
    if (!job->Client) {
        _log.LogRecord(L"GapFillerController. Network client is empty");
        return;
    }
    const auto settings = _StoredSettings();
    if (!settings) {
        _log.LogRecord(L"GapFillerController. Can`t find gap filler settimgs");
        return;
    }
    {
        // IsContentAvailable and GetMediaElem work from this copy, not from the storage, so new
        // settings take effect for them here, once a service client is available.
        std::lock_guard<std::mutex> lock(_settingsMutex);
        _settings = *settings;
    }
    job->Keeper = _FileKeeper();
    if (job->Keeper == nullptr)
        _log.LogRecord(L"GapFillerController. Can`t find FileKeeperController");

    const std::set<db::GapCategory> categories = settings->GetUniqueCategories();
    // With nothing configured the local items are removed without asking the service.
    if (categories.empty()) {
        ClearAll();
        _log.LogRecord(L"GapFillerController. Categories list is empty");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_indexMutex);
        std::vector<uint32_t> dropped;
        for (const auto& [id, info] : _index) {
            // The lookup key carries only the id, so this depends on the set ordering categories
            // by id alone.
            if (categories.count(db::GapCategory(id, std::wstring(), 0)) != 0)
                job->ModifyDates[id] = info.ModifyStamp;
            else
                dropped.push_back(id);
        }
        // Each category is erased right after its elements are checked, and that order matters. If
        // an element belongs to dropped categories A and B, it is spared while A is handled
        // because B is still indexed, then queued for removal at B because A is gone.
        for (uint32_t id : dropped) {
            const auto it = _index.find(id);
            for (const auto& [elemId, elem] : it->second.Elems)
                if (!_HasOtherIndexedCategory(elem, it->second.Category))
                    job->Changes.push_back({std::to_wstring(elemId), nullptr});
            _index.erase(it);
        }
        // Judged after the dropping above, so replacing all the configured categories also counts
        // as a first load.
        job->FirstLoad = _index.empty();
    }
    for (const auto& category : CheckCategories(categories))
        job->Categories.push_back(category.Id);
    job->Now = _clock();

    // Set before the job is queued, and taken back if the worker refuses it, since no
    // _FinishReload would then clear it.
    _reloadRunning = true;
    if (!_worker->AddJob(reinterpret_cast<uint64_t>(this), [this, job] { _RunReload(job); })) {
        _reloadRunning = false;
        _log.LogRecord(L"GapFillerController. Reload refused: the background worker is not running");
    }
}

// On the background worker: the requests, then the answer back to the brain thread.
void GapFillerController::_RunReload(const std::shared_ptr<ReloadJob>& job) {
    namespace db = MelvarDbServiceCommon;
    auto result = std::make_shared<ReloadResult>();
    result->Changes = std::move(job->Changes);
    std::vector<uint32_t>& list = job->Categories;
    // Every way out of this method has to call this, because only _FinishReload on the brain
    // thread clears the running flag.
    const auto finish = [&] { _brain.DoVoidFuncAsync([this, result] { _FinishReload(result); }); };

    if (!job->ModifyDates.empty()) {
        ResultOrErr<std::map<uint32_t, uint32_t>> dates = job->Client->GetModifyDates(job->ModifyDates);
        dates.Silent();
        if (!dates.IsOk()) {
            _log.LogRecord(L"GapFillerController. GetModifyDates err: " + dates.GetErrorText());
        } else if (dates.Result.empty()) {
            _log.LogRecord(L"GapFillerController. GetModifyDates. No modified items found");
        }
        std::lock_guard<std::mutex> lock(_indexMutex);
        for (const auto& [id, stamp] : dates.Result) {
            _index[id].ModifyStamp = stamp;
            // From here the list holds both the newly configured categories and the changed ones,
            // and they are treated alike.
            list.push_back(id);
        }
    }
    if (list.empty() && result->Changes.empty()) {
        _log.LogRecord(L"GapFillerController. Total. No modified items found");
        finish();
        return;
    }

    std::vector<db::DbMediaElem> elems;
    if (job->FirstLoad) {
        if (!list.empty()) {
            ResultOrErr<std::vector<db::DbMediaElem>> loaded = job->Client->GetElemsByCategoryIds(list);
            loaded.Silent();
            if (!loaded.IsOk())
                _log.LogRecord(L"GapFillerController. GetElemsByCategoryIds err: " + loaded.GetErrorText());
            elems = std::move(loaded.Result);
        }
        if (elems.empty())
            _log.LogRecord(L"GapFillerController. No items found for the requested categories.");
    } else if (!list.empty()) {
        // With local elements at hand, only the stamps are requested first, and full elements are
        // then loaded just for the ids that need it.
        ResultOrErr<std::map<uint32_t, db::DbMediaElemStamp>> stamps = job->Client->GetModifyElemStamps(list);
        stamps.Silent();
        if (!stamps.IsOk())
            _log.LogRecord(L"GapFillerController. GetModifyElemStamps err: " + stamps.GetErrorText());
        if (stamps.Result.empty())
            _log.LogRecord(L"GapFillerController. GetModifyElemStamps. No items found.");
        // Without the service's answer nothing local is judged: an unanswered request is no
        // report that the elements are gone.
        if (stamps.IsOk()) {
            std::vector<uint32_t> fetch;
            {
                // Held only for the comparison and released before GetElems, so a slow request
                // does not block a choice that needs the index.
                std::lock_guard<std::mutex> lock(_indexMutex);
                // Keyed by element id, so an element found in several listed categories is judged
                // once, together with the last of those categories.
                std::map<uint32_t, std::pair<std::shared_ptr<media::MediaElem>, db::GapCategory>> collected;
                for (uint32_t id : list) {
                    const auto entry = _index.find(id);
                    if (entry == _index.end())
                        continue;
                    for (const auto& [elemId, elem] : entry->second.Elems)
                        collected[elemId] = {elem, entry->second.Category};
                }
                // Example: 5, 6 and 8 are held with stamp 100, and the service answers 5 with 100,
                // 6 with 120 and 7 with 50. Then 5 is left alone, 6 is fetched, 8 is queued for
                // removal unless another indexed category holds it, and 7 remains in the answer.
                for (const auto& [elemId, held] : collected) {
                    const auto stamp = stamps.Result.find(elemId);
                    if (stamp != stamps.Result.end()) {
                        if (!stamp->second.Deleted && !stamp->second.Archive &&
                            stamp->second.Stamp != held.first->GetMaxTmStamp())
                            fetch.push_back(elemId);
                        // Taking matched ids out leaves only elements not held in the listed
                        // categories, which the loop after this block adds to the fetch list.
                        stamps.Result.erase(stamp);
                    } else if (!_HasOtherIndexedCategory(held.first, held.second)) {
                        result->Changes.push_back({std::to_wstring(elemId), nullptr});
                    }
                }
            }
            for (const auto& [elemId, stamp] : stamps.Result)
                fetch.push_back(elemId);
            if (fetch.empty()) {
                _log.LogRecord(L"GapFillerController. No modified elems found");
            } else {
                ResultOrErr<std::vector<db::DbMediaElem>> loaded = job->Client->GetElems(fetch);
                loaded.Silent();
                if (!loaded.IsOk())
                    _log.LogRecord(L"GapFillerController. GetElems err: " + loaded.GetErrorText());
                else if (loaded.Result.empty())
                    _log.LogRecord(L"GapFillerController. GetElems. No modified items found");
                elems = std::move(loaded.Result);
            }
        }
    }

    for (const db::DbMediaElem& dbElem : elems) {
        JSON::Value json;
        bool parsed = false;
        // An exception and a false result are treated the same: the element is logged and skipped,
        // and the rest of the batch goes on.
        try {
            parsed = JSON::Value::Parse(std::wstring_view(dbElem.ElemJson), json);
        } catch (const std::exception&) {
            parsed = false;
        }
        if (!parsed) {
            _log.LogRecord(L"GapFillerController. Can`t parse json: " +
                           dbElem.ElemJson.substr(0, gap_filler_controller::kLoggedTextLimit));
            continue;
        }
        auto item = std::make_shared<GapFillerItemValue>();
        item->Elem = media::CreateMediaElemObject();
        bool read = false;
        try {
            read = item->Elem->SetFromJson(json);
        } catch (const std::exception&) {
            read = false;
        }
        if (!read) {
            _log.LogRecord(L"GapFillerController. Can`t read element " + std::to_wstring(dbElem.ElemId));
            continue;
        }
        // The file is announced as soon as the element has been read, before the item is stored
        // and can be chosen.
        if (job->Keeper != nullptr)
            job->Keeper->NotifyAboutFile(item->Elem->GetFilePath(),
                                         static_cast<long>(job->Now + gap_filler_controller::kKeepFilesSec));
        // The key is the decimal element id, the same form the removals use, so a fetched element
        // takes the place of its stored predecessor.
        result->Changes.push_back({std::to_wstring(dbElem.ElemId), std::move(item)});
    }
    finish();
}

void GapFillerController::_FinishReload(const std::shared_ptr<ReloadResult>& result) {
    if (!result->Changes.empty()) {
        // Counted before the move below, after which the list's size can no longer be relied on.
        const size_t count = result->Changes.size();
        _storage->SetValues(std::move(result->Changes), nullptr);
        _log.LogRecord(L"GapFillerController. Update gap filler storage. Total elems:" + std::to_wstring(count));
    }
    // Both flags are cleared before the repeat starts; with the running flag still set,
    // TryToReloadFillerItems would only ask for yet another one.
    _reloadRunning = false;
    if (_reloadAgain) {
        _reloadAgain = false;
        TryToReloadFillerItems();
    }
}

void GapFillerController::_OnNewMinute() {
    const int64_t now = _clock();
    // The comparison is strict, so 599 seconds are not enough and 600 are. Ticks exactly a minute
    // apart therefore reload on every tenth one, with a second to spare for a tick that comes
    // early.
    if (now - _lastPeriodicReload > gap_filler_controller::kPeriodicReloadSec) {
        TryToReloadFillerItems();
        _lastPeriodicReload = now;
    }
}

void GapFillerController::_OnNewHour() {
    FileKeeperController* keeper = _FileKeeper();
    if (keeper == nullptr) {
        _log.LogRecord(L"Can`t find FileKeeperController");
        return;
    }
    // Each hour moves the date of the indexed files to 172800 seconds from now. A file whose
    // element has left the index is no longer renewed here, so its last date passes within two
    // days.
    const long keepUntil = static_cast<long>(_clock() + gap_filler_controller::kKeepFilesSec);
    std::lock_guard<std::mutex> lock(_indexMutex);
    for (const auto& [id, info] : _index)
        for (const auto& [elemId, elem] : info.Elems)
            keeper->NotifyAboutFile(elem->GetFilePath(), keepUntil);
}

// ---- the choice

bool GapFillerController::IsContentAvailable() const {
    // Answers from the settings copy, so it reflects what is configured as of the last accepted
    // reload, not whether any element is stored or playable.
    std::lock_guard<std::mutex> lock(_settingsMutex);
    return !_settings.Settings.GetGapFillerSettings().empty() || !_settings.Settings.GetContentFillerSettings().empty();
}

GapFillerChoiceHistory GapFillerController::GetChoiceHistory() const {
    GapFillerChoiceHistory history;
    history.GapFiller = _gapHistory;
    history.ContentFiller = _contentHistory;
    return history;
}

void GapFillerController::_SaveChoiceHistory() {
    auto value = std::make_shared<GapFillerChoiceHistoryValue>(GetChoiceHistory());
    _storageProxy->SetAnyTypeValue(gap_filler_controller::kHistoryKey, std::move(value), nullptr);
}

// Without a schedule nothing is valid, so no element can be chosen before Init has found that
// controller.
bool GapFillerController::IsElemValidToPlay(const std::shared_ptr<media::MediaElem>& elem) const {
    return _schedule != nullptr && _schedule->IsMediaElemValidToPlayMthr(elem.get());
}

std::shared_ptr<media::MediaElem> GapFillerController::GetMediaElem(int64_t begin, int64_t end) {
    // The choice reads and changes the unlocked histories, so a call from another thread is
    // carried over to the brain thread and waits for the answer.
    if (!_brain.IsBrainQueueThread()) {
        // Shared with the brain's run: a call given up after the brain's limit leaves it valid.
        auto out = std::make_shared<std::shared_ptr<media::MediaElem>>();
        _brain.DoVoidFuncSync([this, out, begin, end] { *out = GetMediaElem(begin, end); });
        return *out;
    }
    bool content = false;
    bool crop = false;
    double gap = 0;
    MelvarDbServiceCommon::GapElem window;
    {
        std::lock_guard<std::mutex> lock(_settingsMutex);
        const auto& common = _settings.Settings.GetCommonSettings();
        gap = static_cast<double>(end - begin);
        content = _settings.IsContentFiller(begin, end);
        crop = content ? common.GapCrop : common.ContentCrop;
        window = _settings.GetGapElem(begin, end);
    }
    if (gap_filler_controller::IsEmptyWindow(window))
        return nullptr;
    std::shared_ptr<media::MediaElem> chosen =
        content ? GetMediaElemFromContentFiller(window, gap)
                : GetMediaElemFromGapFiller({window.Categories.begin(), window.Categories.end()}, gap, true);
    if (!chosen)
        return nullptr;
    // The index shares its elements, so the command and the marks are changed on a clone;
    // otherwise a crop made for one gap would stick to the element for later ones.
    std::shared_ptr<media::MediaElem> elem(chosen->Clone());
    _SaveChoiceHistory();
    elem->SetCmd(elem->GetCmd() |
                 (content ? gap_filler_controller::kContentFillerBit : gap_filler_controller::kGapFillerBit));
    // One second of overrun is accepted: for a gap of 180, an element of 181 is returned
    // uncropped, while one of 181.5 goes on to the crop below.
    if (elem->GetRealOrPlannedDuration() <= gap + 1.0)
        return elem;
    const auto marking = elem->GetMarking();
    // If cropping is off or the element has no marking, it is returned at full length even though
    // it exceeds the gap.
    if (crop && marking) {
        const double startThis = marking->GetMarkFromStart(media::MediaElemMarkingId::StartThis);
        // The end is counted from where the element starts playing, not from the start of the
        // file: with StartThis at 2 and a gap of 30, RollOut goes to 32.25.
        marking->SetMarkFromStart(media::MediaElemMarkingId::RollOut, startThis + gap + 0.25);
        marking->SetMarkDuration(media::MediaElemMarkingId::FadeOut, 0.5);
        marking->SetMarkDuration(media::MediaElemMarkingId::StartNext, 0.25);
    }
    return elem;
}

// Takes the window's categories in turn, one per call. The position moves on even if the category
// then yields no element, so an empty category does not hold up the rotation.
std::shared_ptr<media::MediaElem> GapFillerController::GetMediaElemFromContentFiller(
    const MelvarDbServiceCommon::GapElem& window, double gapSec) {
    if (window.Categories.empty())
        return nullptr;
    const int64_t windowId = static_cast<int64_t>(window.GetId());
    const uint32_t position = _contentHistory.GetCategoryIndex(windowId);
    auto category = window.Categories.begin();
    // With three categories, positions 0, 1 and 2 take the first, second and third and record 1, 2
    // and 3. Position 3 is past the end, so the first is taken again and 1 recorded. This also
    // covers a list that has become shorter.
    if (position < window.Categories.size()) {
        std::advance(category, position);
        _contentHistory.Update(windowId, position + 1);
    } else {
        _contentHistory.Update(windowId, 1);
    }
    return GetMediaElemFromGapFiller({*category}, gapSec, false);
}

GapFillerController::SortedElems GapFillerController::GetElemsSortedByDuration(
    const std::vector<MelvarDbServiceCommon::GapCategory>& categories) const {
    SortedElems sorted;
    std::lock_guard<std::mutex> lock(_indexMutex);
    for (const auto& category : categories) {
        const auto entry = _index.find(category.Id);
        if (entry == _index.end())
            continue;
        for (const auto& [id, elem] : entry->second.Elems) {
            if (!IsElemValidToPlay(elem))
                continue;
            const double duration = elem->GetRealOrPlannedDuration();
            // The sort key is a usable length, not the full duration. Without an outro mark it is
            // 80 percent, so 200 seconds count as 160. With an outro of 20 and a fade-out of 5
            // they count as 200 - (20 - 5) = 185, and the key does not go below zero.
            double key = 0.8 * duration;
            if (const auto marking = elem->GetMarking(); marking && marking->GetOutro() != 0)
                key = std::max(0.0, duration - (marking->GetOutro() - marking->GetFadeOut()));
            sorted.emplace(key, elem);
        }
    }
    return sorted;
}

std::shared_ptr<media::MediaElem> GapFillerController::GetMediaElemFromGapFiller(
    const std::vector<MelvarDbServiceCommon::GapCategory>& categories, double gapSec, bool trim) {
    SortedElems candidates = GetElemsSortedByDuration(categories);
    const size_t n = candidates.size();
    if (trim) {
        // Trimming drops the longest candidates above the gap but leaves at least this many in
        // case nothing fits. Of 50 candidates with 30 too long, those 30 go and 20 stay; if all 50
        // are too long, the 5 shortest stay.
        const size_t keep = n < 40 ? 4 : n / 10;
        while (candidates.size() > keep && std::prev(candidates.end())->first > gapSec)
            candidates.erase(std::prev(candidates.end()));
    }
    SortedElems shorter;
    for (auto it = candidates.begin(); it != candidates.end();) {
        const uint32_t id = it->second->GetDbId();
        // Elements new to the history are entered with play time 0, which marks them as not yet
        // chosen and sorts them ahead of the others.
        if (!_gapHistory.IsElemExists(id))
            _gapHistory.Update(id, 0);
        if (it->first < gapSec) {
            shorter.insert(*it);
            it = candidates.erase(it);
        } else {
            ++it;
        }
    }
    // Elements that reach the gap are preferred. When there are fewer than ten, the shorter ones
    // are added from the longest down, so those closest to the gap come first.
    if (candidates.size() <= 9) {
        for (auto it = shorter.rbegin(); it != shorter.rend() && candidates.size() < 10; ++it)
            candidates.insert(*it);
    }
    std::multimap<int64_t, std::shared_ptr<media::MediaElem>> byPlayTime;
    size_t neverChosen = 0;
    for (const auto& [key, elem] : candidates) {
        const int64_t played = _gapHistory.GetElemPlayTime(elem->GetDbId());
        neverChosen += played == 0 ? 1 : 0;
        byPlayTime.emplace(played, elem);
    }
    const size_t c = byPlayTime.size();
    if (c == 0)
        return nullptr;
    size_t index = 0;
    // The draw covers about the first third of the list, which is ordered by oldest choice: ten
    // candidates give 9 / 3 = 3, an index from 0 to 2. With three or fewer the divisor would be 0,
    // so the first is taken.
    if (c > 3) {
        index = static_cast<size_t>(_random()) % ((c - 1) / 3);
        // Elements not chosen before stand at the front, so capping the index at their count makes
        // one of them win. With one such element the index becomes 0.
        if (neverChosen > 0 && index > neverChosen - 1)
            index = neverChosen - 1;
    }
    auto chosen = byPlayTime.begin();
    std::advance(chosen, index);
    // The time of choice is recorded at once, in memory, which moves the element to the back for
    // the following choices. GetMediaElem saves the history afterwards.
    _gapHistory.Update(chosen->second->GetDbId(), _clock());
    return chosen->second;
}

}  // namespace VexoPlayer
