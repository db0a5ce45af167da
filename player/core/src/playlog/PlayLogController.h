#pragma once

// The play-log controller (id 5): turns what the player reports into play-log items for the
// database service, kept in a key storage of its own ("storage/playlog") so they outlive
// restarts and outages. A schedule element that starts gives an edit-log entry and a start-time
// fix; a finished element its play-log record and, for schedule elements, a line of the daily
// playback-log file. After each change the sendable items, oldest first, go to the schedule
// controller's queue as one ScheduleControllerSendLogsEvent; the schedule controller removes
// what the service accepted. Items handed over are not collected again until that event is
// released (its run ended, sent or not); the unsent ones then go with the next change. Every
// hour items older than 48 hours are dropped, sent or not.
//
// All handlers and every access to the own storage run on the brain thread; RemovePlayLogItem
// may be called from any thread and only queues work there.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/VexoPlayerController.h"
#include "playlog/PlaybackLog.h"

class IDebugLog;

namespace Storage {
class IKeyStorage;
class IKeyStorageFiler;
}  // namespace Storage
namespace Sync {
class Event;
}

namespace VexoPlayer {

class PlayerElement;
class ScheduleController;

class PlayLogController : public Controller {
public:
    PlayLogController(Core::BaseBrain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer,
                      ControllerId id = ControllerId::PlayLog);
    // Takes the own storage off the filer.
    ~PlayLogController() override;

    // Any thread: removes the item on the brain thread (an absent key does nothing).
    void RemovePlayLogItem(const std::wstring& playLogId);

    // The daily files, written on the brain thread and sent from the schedule controller's queue.
    PlaybackLog& GetPlaybackLog() { return _playbackLog; }
    // The own storage, for the brain thread.
    const std::shared_ptr<Storage::IKeyStorage>& GetPlayLogStorage() const { return _storage; }

    // The edit-log text of a started element; only the header without block, element or record.
    std::wstring _GenerateElemPlayedLogText(const PlayerElement& element) const;

private:
    void _Init();
    void _OnElementStartedPlaying(const Sync::Event& event);
    void _OnElementFinishedPlaying(const Sync::Event& event);
    void _OnNewBlockCreatedOnServer(const Sync::Event& event);
    void _OnNewHour();
    void _SendPlayLogItemsPart();
    // Any thread: the event that carried these items was released (its run ended, sent or
    // not); those still stored may be collected again.
    void _OnSendLogsEventReleased(std::vector<std::wstring> playLogIds);
    uint32_t _ScheduleId() const;

    std::wstring _folder;
    std::shared_ptr<Storage::IKeyStorage> _storage;
    std::shared_ptr<Storage::IKeyStorage> _storageProxy;
    std::shared_ptr<Storage::IKeyStorageFiler> _filer;
    uint64_t _filerId;
    ScheduleController* _scheduleController = nullptr;
    std::shared_ptr<IDebugLog> _log;
    PlaybackLog _playbackLog;
    // Brain thread: ids handed to the schedule controller whose run has not ended.
    std::set<std::wstring> _inFlight;
    // Lets a released event that outlives the controller see that it is gone.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace VexoPlayer
