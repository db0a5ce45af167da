#pragma once

// The state the player keeps across restarts (play mode, last element played), the service
// state (last clean-up of the media disk), and the play-log item: one entry waiting to be sent
// to the database service, a played element, a fixed start time or an edit-log text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/PlayerEnums.h"
#include "time/DateTime.h"

namespace JSON {
class Value;
}
namespace MelvarDbServiceCommon {
class ElemPlayLogInfo;
}

namespace VexoPlayer {

// The recorded start of a schedule element; instants travel as microseconds since 1970 UTC.
struct StartTimeFixInfo {
    uint32_t ScheduleId = 0;
    DateTime::Time Date;
    DateTime::Time StartTime;
    uint64_t BlockId = 0;
    uint32_t ElemInBlockId = 0;

    void GetToJson(JSON::Value& json) const;
    // A missing or zero "Date" or "StartTime" keeps the instant as it was.
    bool SetFromJson(const JSON::Value& json);
    bool IsValid() const;
};

struct EditLogInfo {
    uint32_t ScheduleId = 0;
    DateTime::Time Date;
    DateTime::Time EventTime;
    std::wstring Text;
    uint64_t BlockId = 0;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

struct PlayerState {
    VexoPlayer::PlayMode PlayMode = VexoPlayer::PlayMode::Auto;
    std::optional<StartTimeFixInfo> LastPlayedElem;

    void GetToJson(JSON::Value& json) const;
    // A missing or unknown mode reads as "Manual".
    bool SetFromJson(const JSON::Value& json);
};

struct ServiceState {
    std::wstring LastCleanupDiskTime;  // UTC "%Y-%m-%d %H:%M:%S"

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

class PlayLogItem {
public:
    PlayLogItem();

    void GetToJson(JSON::Value& json) const;
    // The first of "ElemPlayLog", "StartTimeFix" and "EditLog" present is read, the others are
    // not looked at; false when none is present or the played element does not read.
    bool SetFromJson(const JSON::Value& json);

    const std::wstring& GetPlayLogId() const { return _playLogId; }
    std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> GetElemPlayLogInfoPtr() const { return _elemPlayLog; }
    std::shared_ptr<StartTimeFixInfo> GetStartTimeFixInfoPtr() const { return _startTimeFix; }
    std::shared_ptr<EditLogInfo> GetEditLogInfoPtr() const { return _editLog; }

    void Init(std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> info) { _elemPlayLog = std::move(info); }
    void Init(std::shared_ptr<StartTimeFixInfo> info) { _startTimeFix = std::move(info); }
    void Init(std::shared_ptr<EditLogInfo> info) { _editLog = std::move(info); }

    uint64_t GetBlockId() const;
    // Sets the block in every part present.
    void SetBlockId(uint64_t blockId);
    DateTime::Time GetEventTime() const;

private:
    std::wstring _playLogId;
    std::shared_ptr<MelvarDbServiceCommon::ElemPlayLogInfo> _elemPlayLog;
    std::shared_ptr<StartTimeFixInfo> _startTimeFix;
    std::shared_ptr<EditLogInfo> _editLog;
};

}  // namespace VexoPlayer
