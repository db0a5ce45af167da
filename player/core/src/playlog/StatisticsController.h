#pragma once

// The play statistics controller (id 8): remembers the artist and name of the element that
// started playing last (event 6) and hands out a copy of that record to any thread.

#include <memory>
#include <mutex>
#include <string>

#include "base/VexoPlayerController.h"

class IDebugLog;

namespace JSON {
class Value;
}
namespace media {
class MediaElem;
}
namespace Sync {
class Event;
}

namespace VexoPlayer {

struct Statistics {
    std::wstring ActiveScheduleElemName;  // "ActiveScheduleElemName": artist "-" name
    std::wstring ActiveBrgElemName;       // "ActiveBrgElemName": not filled yet
    bool IsGapFillerElem = false;         // "IsGapFillerElem": not filled yet

    void GetToJson(JSON::Value& json) const;
    // Missing or mistyped names read as empty, a missing flag keeps its value; always true.
    bool SetFromJson(const JSON::Value& json);
};

class StatisticsController : public Controller {
public:
    StatisticsController(Core::BaseBrain& brain, ControllerId id = ControllerId::Statistics);
    ~StatisticsController() override;

    // Any thread.
    Statistics GetStatistics() const;

    // Brain thread, event 6: the started player element's media element; nothing without one.
    void OnActivePlayerElem(const Sync::Event& event);
    // The same for the media element itself; an element without metadata counts as one with
    // empty artist and name.
    void OnActiveElem(const std::shared_ptr<const media::MediaElem>& elem);

private:
    std::shared_ptr<IDebugLog> _log;
    mutable std::mutex _mutex;
    Statistics _statistics;
};

}  // namespace VexoPlayer
