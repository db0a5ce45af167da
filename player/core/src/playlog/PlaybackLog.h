#pragma once

// The daily playback-log files: one file a local day ("%Y-%m-%d.log") in "storage/playback_log"
// below the program's folder, a header line and one line for every schedule element that
// finished playing (PlaybackLogFields.h), and their hourly upload to the database service as
// text settings, after which the files of past days are deleted.
//
// AppendLogItem runs on the brain thread, SendLogsToServer on the schedule controller's queue
// thread; the mutex keeps a line from being written while today's file is read for sending.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "playlog/PlaybackLogFields.h"
#include "time/DateTime.h"

class IDebugLog;

namespace MelvarDbServiceCommon {
class IDoubleServerDbClient;
}

namespace VexoPlayer {

class PlayerElement;

class PlaybackLog {
public:
    using Clock = std::function<DateTime::Time()>;

    // rootFolder: the program's folder (the brain's storage root). Creates the log folder (an
    // existing one writes its creation record too). The clock names the day; the system clock
    // when empty.
    explicit PlaybackLog(const std::wstring& rootFolder, Clock clock = {});

    // Writes the element's line into today's file (with the header when the file is empty);
    // nothing without a play-log record. False when the day's file could not be opened.
    bool AppendLogItem(const PlayedElemView& elem);
    // The same for a player element, only when it was taken from the schedule.
    bool AppendLogItem(const PlayerElement& element);

    // Sends every file of the folder as "playback_logs\<schedule>\<name>" and deletes those of
    // past days that the service stored. Blocks for each exchange.
    void SendLogsToServer(MelvarDbServiceCommon::IDoubleServerDbClient& client, uint32_t scheduleId);

    const std::wstring& GetFolder() const { return _folder; }

private:
    std::wstring _Today() const;

    std::shared_ptr<IDebugLog> _log;
    std::mutex _mutex;  // today's file
    std::wstring _folder;
    Clock _clock;
};

}  // namespace VexoPlayer
