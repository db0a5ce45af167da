#pragma once

// Schedule playback: the player's two queues, "Main" (the schedule's elements) and "Fill"
// (elements a gap filler supplies), each holding the element that plays and those due within
// "PreloadTimeMs". A preload pass runs on the player controller's queue "PlayerCtrl" every
// "PreloadPeriodMs": it reaches the schedule's block index only through the brain thread
// (DoVoidFuncSync), opens the next element with its marking, reads it ahead with a buffer
// preloader and places it on the timeline mixer where its start-this point meets the current
// element's start-next point (a block's first element not before the block's earliest start).
// An element that cannot be opened is marked invalid in the schedule and the next one is taken
// at once, so playback never stalls on a bad file.
//
// Elements start (event 6) when the timeline reaches them and finish (event 7) when the mixer
// removes their source: the mixer's callback on the device thread only writes the source into
// the player controller's device-notice ring, and "PlayerCtrl" hands it here as event 14.
// Everything else runs on "PlayerCtrl", apart from the getters (any thread, a short lock) and
// PrepareSetNext (the caller's thread).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SyncEvent.h"
#include "records/PlayerQueueItem.h"
#include "schedule/ScheduleElemPtr.h"
#include "time/DateTime.h"

namespace Core {
class BaseBrain;
}
namespace Dbg {
class LogHolder;
}
namespace media {
class IGainAdjuster;
class IMediaSource;
class ITimelineMixer;
class MediaElem;
}  // namespace media

namespace VexoPlayer {

class PlayerElement;
class PlayerRender;
class ScheduleController;
struct GapFillerContext;
struct PlayerInternalParameters;
enum class PlayMode : uint32_t;
enum class ERetrMode : uint32_t;

// One element in a player queue.
struct QueuedPlayerElem {
    std::shared_ptr<PlayerElement> Elem;
    // The node on the timeline mixer (empty for a retransmission element) and its gain.
    std::shared_ptr<media::IMediaSource> Source;
    std::shared_ptr<media::IGainAdjuster> Gain;
    int64_t StartFrame = 0;  // the roll-in on the timeline
    int64_t NextFrame = 0;   // the start-next point: where the next start-this goes
    int64_t EndFrame = 0;
    double StartThisSec = 0.0;
    double DurationSec = 0.0;
    bool Placed = false;
    bool Started = false;
    bool Manual = false;     // SetManualLoad
    bool SetAsNext = false;  // SetNext chose it
    int32_t RetrChannel = -1;  // a retransmission element: the block's channel
    uint32_t BlockRetrFlags = 0;  // its block's retransmission flags
    uint32_t ElemPos = 0;      // position in its block
};

class SchedulePlayer {
public:
    struct Callbacks {
        std::function<std::shared_ptr<PlayerRender>()> Render;
        // Puts a retransmission channel on air in a mode (number -1: takes it off); "PlayerCtrl".
        std::function<void(int32_t number, ERetrMode mode)> SwitchRetr;
        // A switch-off known ahead: the channel on air starts its fade-out after that many
        // seconds of the programme's audio; false when it cannot be timed so.
        std::function<bool(double delaySeconds)> PrepareRetrOff;
        // The prepared switch-off is due: off air without a second fade, finished at `offAt`.
        std::function<void(DateTime::Time offAt)> RetrOffAsPrepared;
    };
    SchedulePlayer(Core::BaseBrain& brain, Dbg::LogHolder& log, Callbacks callbacks);
    ~SchedulePlayer();
    SchedulePlayer(const SchedulePlayer&) = delete;
    SchedulePlayer& operator=(const SchedulePlayer&) = delete;

    // ---- "PlayerCtrl"
    // The preload pass; `params` may be null (defaults apply).
    void Pass(const PlayerInternalParameters* params, PlayMode mode);
    // Events 14, 15, 16, 17, 20 and the queue's own drop/update events; false for others.
    bool OnEvent(const std::shared_ptr<Sync::Event>& event, const PlayerInternalParameters* params, PlayMode mode);
    // The render goes (rebuild, stop): the playing elements finish (event 7), the rest is dropped.
    void ReleaseAll();
    // Event 1 (brain thread): no more preloading; a pass waiting for the brain gives up.
    void StopPreloading();

    // Removals the device-notice ring lost when it was full: every placed element whose source
    // is no longer on the mixer finishes as with event 14.
    void FinishRemovedSources();

    // ---- any thread
    bool IsPlayStarted() const { return _playStarted.load(); }
    // "PlayerCtrl": a retransmission element of a block with retransmission flag 0x20 is on
    // air, whose channel a remote "Broadcasting" command may not take off.
    bool HoldsRetransmissionOnAir() const;
    std::vector<RestApi::PlayerQueueItem> GetPlayerQueue() const;
    // The caller's thread (never the brain's): the element opened and ready for event 16, or
    // empty with the failure text.
    std::shared_ptr<QueuedPlayerElem> PrepareSetNext(uint64_t blockId, uint32_t elemId, std::wstring& why);
    // Event 25 on the brain: the replacement blocks, for the queued pointers.
    static std::shared_ptr<Sync::Event> MakeUpdateBlocksEvent(const Sync::Event& created);
    static std::shared_ptr<Sync::Event> MakeDropQueuedEvent();

    // One queued element as the REST API reports it; times of day local "%H:%M:%S.mmm".
    static RestApi::PlayerQueueItem ToRestItem(const QueuedPlayerElem& item, int64_t playbackFrame, uint32_t rate,
                                               const std::function<DateTime::Time(int64_t)>& wallOf);

    struct Candidate;

private:
    using Queue = std::deque<std::shared_ptr<QueuedPlayerElem>>;

    ScheduleController* _Schedule() const;
    struct BrainCall;
    // Runs the function on the brain thread and waits for it; false when it was abandoned.
    bool _OnBrain(const std::function<void()>& fn);
    // Brain thread through DoVoidFuncSync: the next element to load after `last`.
    std::optional<Candidate> _FindNext(const std::shared_ptr<QueuedPlayerElem>& last, bool playing);
    // Opens the candidate; null when its file cannot be played.
    std::shared_ptr<QueuedPlayerElem> _Open(const Candidate& candidate, const std::shared_ptr<PlayerRender>& render,
                                            uint32_t framesPerBuffer);
    void _MarkInvalid(const Candidate& candidate);
    void _Place(QueuedPlayerElem& item, media::ITimelineMixer& mixer, int64_t frame);
    // Once the filler channel's end is within the preload time: its fade-out timed ahead.
    void _PrepareRetrFillerEnd(int64_t pos, int64_t lookahead);
    void _Started(QueuedPlayerElem& item);
    void _Finished(const std::shared_ptr<QueuedPlayerElem>& item);
    void _OnPlaybackFinished(const std::shared_ptr<media::IMediaSource>& source);
    void _StartNextNow(const PlayerInternalParameters* params);
    void _StopPlaying(const PlayerInternalParameters* params);
    void _DropQueued();
    void _UpdateBlocks(const Sync::Event& event);
    void _SetManualLoad(uint64_t blockId, uint32_t elemId, bool manual);
    // A gap from `fromFrame` to `toFrame` ahead: the gap filler's elements in "Fill" (asked as
    // each is due, "FillGapWithMusicOn"), else a retransmission channel on air until the next
    // element ("FillGapWithRetrOn"). True when a filler element was placed.
    bool _OnGap(const PlayerInternalParameters* params, const std::shared_ptr<PlayerRender>& render, int64_t pos,
                int64_t lookahead, int64_t fromFrame, int64_t toFrame);
    bool _FillWithMusic(const std::shared_ptr<PlayerRender>& render, int64_t pos, int64_t begin, int64_t end);
    // The timeline and the wall clock.
    int64_t _FrameOf(DateTime::Time t) const;
    DateTime::Time _WallOf(int64_t frame) const;
    void _Anchor(int64_t playbackFrame);
    void _Publish();

    Core::BaseBrain& _brain;
    Dbg::LogHolder& _log;
    Callbacks _cb;
    std::atomic<bool> _stopping{false};
    std::mutex _callMutex;  // guards _pendingCall and the stop flag's setting
    std::shared_ptr<BrainCall> _pendingCall;
    std::atomic<bool> _playStarted{false};

    // "PlayerCtrl".
    Queue _main;
    Queue _fill;
    std::shared_ptr<QueuedPlayerElem> _chainTail;  // the last element loaded into "Main"
    std::atomic<uint32_t> _blockFrames{480};        // the mixer's block, for SetNext's opening
    uint32_t _rate = 0;
    int64_t _anchorFrame = 0;
    DateTime::Time _anchorWall;
    bool _anchored = false;
    int64_t _retrFillerUntil = -1;  // frame at which the filler channel goes off; -1 none
    // Its fade-out is under way on the audio's own time (PrepareRetrOff), so that a pass that
    // comes late (a busy brain or queue) does not keep the channel on air into the element.
    bool _retrOffPrepared = false;
    DateTime::Time _gapHandledUntil;  // the end of the gap last logged (and given a retransmission); zero: none
    int64_t _fillUntil = -1;        // where the gap filler's last element hands over
    int64_t _fillRetryFrame = -1;
    uint64_t _lastSkipped = 0;  // the block last skipped by the NoLate rule (logged once)
    std::map<std::pair<uint64_t, uint32_t>, bool> _manualLoads;

    // What the getters read: copies made on "PlayerCtrl" after each change.
    mutable std::mutex _viewMutex;
    std::vector<std::shared_ptr<const QueuedPlayerElem>> _viewFill;
    std::vector<std::shared_ptr<const QueuedPlayerElem>> _viewMain;
    std::shared_ptr<media::ITimelineMixer> _viewMixer;
    int64_t _viewAnchorFrame = 0;
    DateTime::Time _viewAnchorWall;
};

}  // namespace VexoPlayer
