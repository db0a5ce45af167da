#pragma once

// The player's events. Ids below 100000 belong to the player; the core's are in SyncEvent.h.
// Events fired on the brain reach the handlers registered for their id, in registration order,
// on the brain thread. Events whose id is marked "own queue" travel only on the player or
// schedule controller's own queue and never reach brain handlers.
//
// A plain event (no payload) is a bare Sync::Event with its id.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SyncEvent.h"
#include "filekeeper/IFileKeeper.h"
#include "records/PlayerState.h"
#include "records/RetransmissionChannels.h"
#include "time/DateTime.h"

namespace Storage {
class ValueBase;
}

namespace Network {
class JsonMsg;
}
namespace media {
class IMediaSource;
class MediaElemsBlock;
}  // namespace media

namespace VexoPlayer {

class PlayerElement;
struct QueuedPlayerElem;

namespace EventIds {
inline constexpr uint32_t AboutToStop = 1;                // plain; Brain::Stop, synchronously
inline constexpr uint32_t DbServiceUsable = 2;            // plain
inline constexpr uint32_t DbServiceUnusable = 3;          // plain
inline constexpr uint32_t RemoteCommand = 4;              // RemoteCommandEvent
inline constexpr uint32_t RetrSignalChanged = 5;          // RetrSignalChangedEvent
inline constexpr uint32_t ElemToPlayer = 6;               // ElemToPlayerEvent
inline constexpr uint32_t PlayingFinishedElem = 7;        // PlayingFinishedElemPlayerEvent
inline constexpr uint32_t ScheduleSwitched = 9;           // plain, synchronously
inline constexpr uint32_t ScheduleSwitching = 10;         // plain, synchronously
inline constexpr uint32_t RebuildRender = 11;             // plain
inline constexpr uint32_t RenderRestarted = 12;           // plain
inline constexpr uint32_t PlayModeChanged = 13;           // own queue of the player controller
inline constexpr uint32_t PlaybackFinished = 14;          // PlaybackFinishedEvent, own queue
inline constexpr uint32_t StartNext = 15;                 // own queue of the player controller
inline constexpr uint32_t SetNext = 16;                   // SetNextEvent, own queue
inline constexpr uint32_t StopPlay = 17;                  // own queue of the player controller
inline constexpr uint32_t StartRetransmission = 18;       // StartRetransmissionEvent, own queue
inline constexpr uint32_t StopRetransmission = 19;        // own queue of the player controller
inline constexpr uint32_t SetManualLoad = 20;             // SetManualLoadEvent, own queue
inline constexpr uint32_t ScheduleMessage = 21;           // ScheduleControllerEvent, own queue
inline constexpr uint32_t ScheduleSendModifications = 22; // own queue of the schedule controller
inline constexpr uint32_t ScheduleSendLogs = 23;          // own queue of the schedule controller
inline constexpr uint32_t DbSettingsChanged = 24;         // DBSettingsChangedEvent
inline constexpr uint32_t NewBlockCreatedOnServer = 25;   // NewBlockCreatedOnServerEvent
inline constexpr uint32_t ChangePlayerParameters = 26;    // own queue of the player controller
inline constexpr uint32_t FileKeeperCapturedNewFile = 27; // FileKeeperCapturedNewFileEvent
inline constexpr uint32_t Pfl = 28;                       // PflEvent
inline constexpr uint32_t FrequencyChanged = 29;          // FrequencyChangedEvent
inline constexpr uint32_t DeviceParametersChanged = 30;   // DeviceParametersChangedEvent
}  // namespace EventIds

// The file keeper finished a capture: the file's original path and what it now is.
class FileKeeperCapturedNewFileEvent : public Sync::Event {
public:
    FileKeeperCapturedNewFileEvent(std::wstring origPath, SingleFileState state)
        : Event(EventIds::FileKeeperCapturedNewFile), OrigPath(std::move(origPath)), State(state) {}
    const std::wstring OrigPath;
    const SingleFileState State;
};

// An element started playing (it was placed on the timeline mixer).
class ElemToPlayerEvent : public Sync::Event {
public:
    explicit ElemToPlayerEvent(std::shared_ptr<PlayerElement> element)
        : Event(EventIds::ElemToPlayer), Element(std::move(element)) {}
    const std::shared_ptr<PlayerElement> Element;
};

// A finished element was taken out of a player queue.
class PlayingFinishedElemPlayerEvent : public Sync::Event {
public:
    explicit PlayingFinishedElemPlayerEvent(std::shared_ptr<PlayerElement> element)
        : Event(EventIds::PlayingFinishedElem), Element(std::move(element)) {}
    const std::shared_ptr<PlayerElement> Element;
};

// Play-log items for the schedule controller's queue to send, oldest first (copies: the ids
// and the shared parts). `done` runs when the event is released: after its run, sent or not,
// or when a stopping queue drops it unrun.
class ScheduleControllerSendLogsEvent : public Sync::Event {
public:
    explicit ScheduleControllerSendLogsEvent(std::vector<PlayLogItem> items, std::function<void()> done = {})
        : Event(EventIds::ScheduleSendLogs), Items(std::move(items)), _done(std::move(done)) {}
    ~ScheduleControllerSendLogsEvent() override {
        if (_done)
            _done();
    }
    ScheduleControllerSendLogsEvent(const ScheduleControllerSendLogsEvent&) = delete;
    ScheduleControllerSendLogsEvent& operator=(const ScheduleControllerSendLogsEvent&) = delete;

    const std::vector<PlayLogItem> Items;

private:
    std::function<void()> _done;
};

// A retransmission channel's signal came (true) or went.
class RetrSignalChangedEvent : public Sync::Event {
public:
    RetrSignalChangedEvent(uint32_t channelIndex, bool signal)
        : Event(EventIds::RetrSignalChanged), ChannelIndex(channelIndex), Signal(signal) {}
    const uint32_t ChannelIndex;  // from 0
    const bool Signal;
};

// A media source of the player reached its end.
class PlaybackFinishedEvent : public Sync::Event {
public:
    PlaybackFinishedEvent(std::shared_ptr<media::IMediaSource> source, DateTime::Time finished)
        : Event(EventIds::PlaybackFinished), Source(std::move(source)), Finished(finished) {}
    const std::shared_ptr<media::IMediaSource> Source;
    const DateTime::Time Finished;
};

class StartRetransmissionEvent : public Sync::Event {
public:
    explicit StartRetransmissionEvent(uint32_t channelNumber)
        : Event(EventIds::StartRetransmission), ChannelNumber(channelNumber) {}
    const uint32_t ChannelNumber;
};

// The element SetNext opened, to follow the playing one.
class SetNextEvent : public Sync::Event {
public:
    explicit SetNextEvent(std::shared_ptr<QueuedPlayerElem> item) : Event(EventIds::SetNext), Item(std::move(item)) {}
    const std::shared_ptr<QueuedPlayerElem> Item;
};

class SetManualLoadEvent : public Sync::Event {
public:
    SetManualLoadEvent(uint64_t blockId, uint32_t elemId, bool manual)
        : Event(EventIds::SetManualLoad), BlockId(blockId), ElemId(elemId), Manual(manual) {}
    const uint64_t BlockId;
    const uint32_t ElemId;
    const bool Manual;
};

// A message of the database service for the schedule controller's queue.
class ScheduleControllerEvent : public Sync::Event {
public:
    explicit ScheduleControllerEvent(std::shared_ptr<Network::JsonMsg> msg)
        : Event(EventIds::ScheduleMessage), Msg(std::move(msg)) {}
    const std::shared_ptr<Network::JsonMsg> Msg;
};

// Stored schedule blocks with local changes, in order, for the schedule controller's own queue
// to send to the database service.
class ScheduleControllerSendModificationsEvent : public Sync::Event {
public:
    using BlockValues = std::vector<std::shared_ptr<const Storage::ValueBase>>;
    explicit ScheduleControllerSendModificationsEvent(BlockValues blocks)
        : Event(EventIds::ScheduleSendModifications), Blocks(std::move(blocks)) {}
    const BlockValues Blocks;
};

// The database service's settings-changed message.
class DBSettingsChangedEvent : public Sync::Event {
public:
    explicit DBSettingsChangedEvent(std::shared_ptr<Network::JsonMsg> msg)
        : Event(EventIds::DbSettingsChanged), Msg(std::move(msg)) {}
    const std::shared_ptr<Network::JsonMsg> Msg;
};

// Blocks made locally under temporary ids (above 4294967295) that the server has now stored.
class NewBlockCreatedOnServerEvent : public Sync::Event {
public:
    using BlockMap = std::map<uint64_t, std::shared_ptr<media::MediaElemsBlock>>;
    explicit NewBlockCreatedOnServerEvent(std::shared_ptr<const BlockMap> blocks)
        : Event(EventIds::NewBlockCreatedOnServer), Blocks(std::move(blocks)) {}
    const std::shared_ptr<const BlockMap> Blocks;  // temporary id -> block as the server made it
};

// A source was put on (or taken off) the PFL output or the web PFL.
class PflEvent : public Sync::Event {
public:
    PflEvent(std::wstring sourceId, bool on, bool web)
        : Event(EventIds::Pfl), SourceId(std::move(sourceId)), On(on), Web(web) {}
    const std::wstring SourceId;
    const bool On;
    const bool Web;
};

struct PlayerInternalParameters;

// The stored internal parameters changed; travels on the player controller's own queue.
class ChangePlayerParametersEvent : public Sync::Event {
public:
    explicit ChangePlayerParametersEvent(std::shared_ptr<const PlayerInternalParameters> params)
        : Event(EventIds::ChangePlayerParameters), Params(std::move(params)) {}
    const std::shared_ptr<const PlayerInternalParameters> Params;  // empty: the record was deleted
};

class FrequencyChangedEvent : public Sync::Event {
public:
    FrequencyChangedEvent() : Event(EventIds::FrequencyChanged) {}
};

class DeviceParametersChangedEvent : public Sync::Event {
public:
    DeviceParametersChangedEvent() : Event(EventIds::DeviceParametersChanged) {}
};

// A remote command for a known channel, with the switch patterns of that channel it matches
// (one command each); travels on the player controller's queue.
class RemoteCommandEvent : public Sync::Event {
public:
    RemoteCommandEvent(RemoteCmd cmd, std::vector<RemoteCommand> matches)
        : Event(EventIds::RemoteCommand), Cmd(std::move(cmd)), Matches(std::move(matches)) {}
    const RemoteCmd Cmd;
    const std::vector<RemoteCommand> Matches;
};

}  // namespace VexoPlayer
