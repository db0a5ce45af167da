#pragma once

// The player's gap-filler controller (id 11): a local copy of every media element of the
// categories the gap-filler settings name, kept in its own key storage "storage/gap_filler_elems"
// (one "GapFillerItem" per element, under its database id, and the "GapFillerChoiceHistory"),
// an index from category to elements, and the choice of an element for a gap in the schedule.
//
// The settings come from the schedule controller's storage ("GapFillerSettings"); the items are
// refreshed from the database service when the service becomes usable, when the settings
// change and every ten minutes. A refresh gathers what to ask on the brain thread, asks the
// service in one job on the controller's background worker, and stores the answer with one
// write on the brain thread; one runs at a time, and a trigger meanwhile runs another after it.
//
// Threads: everything runs on the brain thread except IsContentAvailable (any thread) and
// GetMediaElem, which runs itself on the brain thread when called from another one. The index
// and the settings copy each have a mutex of their own.
//
//     auto* filler = brain.FindController<GapFillerController>(11);
//     if (filler && filler->IsContentAvailable())
//         if (auto elem = filler->GetMediaElem(gapBeginUtcSec, gapEndUtcSec))
//             schedule->AddFillerElemToScheduleMthr(elem, context);   // brain thread

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Filler/GapFillerSettings.h"
#include "base/VexoPlayerController.h"
#include "errors/LogStream.h"
#include "schedule/GapFillerRecords.h"
#include "stats/MinuteDetector.h"

namespace media {
class MediaElem;
}
namespace os {
class BackgroundWorker;
}
namespace Storage {
class IKeyStorage;
class IKeyStorageFiler;
struct NotifyStruct;
}  // namespace Storage

namespace VexoPlayer {

class FileKeeperController;
class ScheduleController;

class GapFillerController : public Controller {
public:
    // One category of the index with its elements by database id and the category's modify
    // stamp as the service last reported it (0 until then).
    struct CategoryInfo {
        MelvarDbServiceCommon::GapCategory Category;
        std::map<uint32_t, std::shared_ptr<media::MediaElem>> Elems;
        uint32_t ModifyStamp = 0;
    };
    using SortedElems = std::multimap<double, std::shared_ptr<media::MediaElem>>;
    // Called for each category of an element (id, name, the element's phono type) until false.
    using CategoryCallback = std::function<bool(uint32_t id, const std::wstring& name, uint32_t type)>;

    GapFillerController(Core::BaseBrain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer, ControllerId id);
    // Stops the background worker (a running refresh ends first).
    ~GapFillerController() override;

    // ---- what the playback engine calls

    // Any thread: the settings copy has a gap-filler or a content-filler window on some day.
    // False until the first refresh has copied the settings.
    bool IsContentAvailable() const;
    // The element for the gap from begin to end (UTC Unix seconds): a clone of an indexed
    // element, its command marked as content or gap filler and cut to fit where the settings
    // say so; empty when nothing suits. The choice is remembered and saved. Runs on the brain
    // thread; a call from another thread waits for it there.
    std::shared_ptr<media::MediaElem> GetMediaElem(int64_t begin, int64_t end);

    // ---- brain thread

    // Run by the service-started event: opens the own storage, finds the schedule controller,
    // reads the choice history and builds the index.
    void Init();
    // Takes the own storage off the filer and stops the background worker.
    void Deinit();
    // The index anew from the stored settings and items.
    void RebuildIndex();
    // Refreshes the stored items from the database service (see above).
    void TryToReloadFillerItems();
    // Empties the index and deletes every stored value (items and stored history).
    void ClearAll();

    void EnumerateElemCategories(const std::shared_ptr<media::MediaElem>& elem, const CategoryCallback& callback) const;
    // The given categories whose id is not indexed.
    std::set<MelvarDbServiceCommon::GapCategory> CheckCategories(
        const std::set<MelvarDbServiceCommon::GapCategory>& categories) const;
    // A copy of the category's elements in ascending database id; empty when not indexed.
    std::vector<std::shared_ptr<media::MediaElem>> GetMediaElems(uint32_t categoryId) const;
    // The indexed ids, ascending (any thread).
    std::vector<uint32_t> GetIndexedCategoryIds() const;

    // The steps of the choice (brain thread).
    std::shared_ptr<media::MediaElem> GetMediaElemFromGapFiller(
        const std::vector<MelvarDbServiceCommon::GapCategory>& categories, double gapSec, bool trim);
    std::shared_ptr<media::MediaElem> GetMediaElemFromContentFiller(const MelvarDbServiceCommon::GapElem& window,
                                                                     double gapSec);
    SortedElems GetElemsSortedByDuration(const std::vector<MelvarDbServiceCommon::GapCategory>& categories) const;
    bool IsElemValidToPlay(const std::shared_ptr<media::MediaElem>& elem) const;

    // A refresh is under way (brain thread).
    bool IsReloadRunning() const { return _reloadRunning; }
    // The second of the last refresh the minute tick made; 0 before the first (brain thread).
    int64_t GetLastPeriodicReload() const { return _lastPeriodicReload; }
    // A copy of the choice history in memory (brain thread).
    GapFillerChoiceHistory GetChoiceHistory() const;
    // The own storage, for the brain thread; its proxy, for any thread.
    const std::shared_ptr<Storage::IKeyStorage>& GetStorage() const { return _storage; }
    const std::shared_ptr<Storage::IKeyStorage>& GetStorageProxy() const { return _storageProxy; }

    // Restarts the choice's own generator from a seed (brain thread; tests choose one).
    void SetChoiceSeed(uint32_t seed) { _random.seed(seed); }
    // The wall clock of the ten-minute refresh and of the choice history (brain thread).
    void SetWallClock(WallClockSeconds clock) { _clock = clock; }

private:
    struct ReloadJob;
    struct ReloadResult;

    // Lock-free forms for callers that hold the index mutex.
    uint32_t _FindCategoryIdByNameAndType(const std::wstring& name, uint32_t type) const;
    bool _IsCategoryExist(const MelvarDbServiceCommon::GapCategory& category) const;
    // The keep test: another category of the element (not `dropped`) is still indexed.
    bool _HasOtherIndexedCategory(const std::shared_ptr<media::MediaElem>& elem,
                                  const MelvarDbServiceCommon::GapCategory& dropped) const;
    std::shared_ptr<const GapFillerSettingsValue> _StoredSettings() const;
    void _RunReload(const std::shared_ptr<ReloadJob>& job);
    void _FinishReload(const std::shared_ptr<ReloadResult>& result);
    void _OnNewMinute();
    void _OnNewHour();
    void _SaveChoiceHistory();
    FileKeeperController* _FileKeeper() const;

    std::shared_ptr<Storage::IKeyStorageFiler> _filer;
    std::shared_ptr<Storage::IKeyStorage> _storage;
    std::shared_ptr<Storage::IKeyStorage> _storageProxy;
    uint64_t _filerId;
    mutable Dbg::LogHolder _log;
    std::wstring _folder;

    mutable std::mutex _indexMutex;
    std::map<uint32_t, CategoryInfo> _index;

    mutable std::mutex _settingsMutex;
    GapFillerSettings _settings;

    ScheduleController* _schedule = nullptr;
    unsigned long _settingsSubscription = 0;
    int64_t _lastPeriodicReload = 0;
    WallClockSeconds _clock;

    GapFillerHistory _gapHistory;
    ContentFillerHistory _contentHistory;
    std::minstd_rand _random;

    // The refresh in flight (brain thread), and whether a trigger came meanwhile.
    bool _reloadRunning = false;
    bool _reloadAgain = false;
    std::unique_ptr<os::BackgroundWorker> _worker;
};

}  // namespace VexoPlayer
