/*
 * Turns the schedule into sources on the timeline mixer. Each pass starts and ends what the
 * playback position has reached, asks the brain thread for the next element, opens it and places
 * it by frame number. Items live in two queues, one for the schedule's chain and one for gap
 * fillers, and the chain's tail tells where the next element begins. A single anchor ties frames
 * to wall time. Readers of the queue get copies stored under a mutex, not the live items. A pass
 * can block on the brain thread, and StopPreloading ends that wait.
 */
#include "SchedulePlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "CoreBaseBrain.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "PlayerElement.h"
#include "RetransmissionController.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-position.h"
#include "base/ControllerId.h"
#include "base/PlayerEvents.h"
#include "errors/LogStream.h"
#include "gain-adjuster.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "media-source-with-marking.h"
#include "media-stream.h"
#include "mediafile/media-file-iface.h"
#include "players/common/buffer-preloader.h"
#include "playlog/TimeHelp.h"
#include "processing-chain-factories.h"
#include "records/PlayerEnums.h"
#include "records/PlayerInternalParameters.h"
#include "render_wrappers/PlayerRender.h"
#include "schedule/GapFillerController.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleController.h"
#include "schedule/ScheduleIter.h"
#include "timeline-mixer.h"
#include "video-format.h"

namespace VexoPlayer {

namespace schedule_player {

// Own events of "PlayerCtrl", never fired on the brain.
inline constexpr uint32_t kDropQueuedEvent = 90101;
inline constexpr uint32_t kUpdateBlocksEvent = 90102;

// Block flag 0x01: a block found by time whose start has passed is played only with it.
inline constexpr uint32_t kNoLateFlag = 0x01;
// Retransmission flag 0x20: the block's channel stays on air against remote commands.
inline constexpr uint32_t kRetrFlagHoldsChannel = 0x20;
// A shorter stretch between two elements is no gap.
inline constexpr double kMinGapSec = 1.0;
// Elements tried in one pass when they fail to open one after another.
inline constexpr int kOpenAttemptsPerPass = 16;
// The wall clock and the timeline are tied again when they drift apart by more than this.
inline constexpr double kReanchorSec = 0.25;
// The queue threshold, in seconds, of each element's preloader; it is set for sound always and for
// picture only when the file has one.
inline constexpr double kPreloadQueueSec = 2.0;
// The longest a pass waits for the brain thread.
inline constexpr int kBrainCallLimitSec = 20;
// A gap the gap filler had nothing for is asked again after this.
inline constexpr double kFillRetrySec = 5.0;

// Carries the map of newly made blocks to the player's own handler. The map is shared and const,
// so sender and receiver can both read it without a lock.
class UpdateBlocksEvent : public Sync::Event {
public:
    explicit UpdateBlocksEvent(std::shared_ptr<const NewBlockCreatedOnServerEvent::BlockMap> blocks)
        : Event(kUpdateBlocksEvent), Blocks(std::move(blocks)) {}
    const std::shared_ptr<const NewBlockCreatedOnServerEvent::BlockMap> Blocks;
};

// Rounds to the nearest frame: 0.25 s at 48000 Hz gives 12000. An infinite or NaN length becomes
// 0, because llround has no usable result for it; a negative length stays negative.
int64_t SecToFrames(double seconds, uint32_t rate) {
    if (!std::isfinite(seconds))
        return 0;
    return int64_t(std::llround(seconds * double(rate)));
}

std::wstring LocalTimeOfDayMs(DateTime::Time t) {
    const int64_t ns = t.Ns();
    // Floor division keeps the millisecond part between 0 and 999 for negative times too. For -1
    // ns the second is -1 and the rest is 999999999 ns, which prints as .999; plain division would
    // give second 0 and a negative rest.
    const int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
    const int64_t ms = (ns - sec * 1000000000) / 1000000;
    wchar_t tail[8];
    swprintf(tail, 8, L".%03d", int(ms));
    return TimeHelp::FormatTimeLocal(sec, L"%H:%M:%S") + tail;
}

}  // namespace schedule_player

using namespace schedule_player;

// What the brain thread found for the next load: copies only, no iterator leaves the brain.
struct SchedulePlayer::Candidate {
    ScheduleElemPtr Ptr;
    std::shared_ptr<media::MediaElemsBlock> Block;
    std::shared_ptr<media::MediaElem> Elem;
    DateTime::Time BlockTime;
    DateTime::Time PlanTime;
    // Zero unless this is the block's first playable element; only that one is held back to the
    // block's earliest start.
    DateTime::Time TimeMin;
    // Names the element when it has to be marked invalid, after the iterator is gone.
    FixStartTimeKey Key;
    bool FirstInBlock = false;
    bool Retr = false;
    // True for a late block joined while it still lasts. Its planned start has passed, so without
    // a chain it starts at the playback position.
    bool FoundByTime = false;
    uint32_t ElemPos = 0;
    std::wstring Text;
    // Not owned: it comes from the block index and is handed on when the element is opened.
    IFileKeeper* Keeper = nullptr;
};

namespace schedule_player {

// Brain thread: what the player needs of the iterator's element.
SchedulePlayer::Candidate MakeCandidate(const ScheduleIter& it, const ScheduleBlocksIdx& idx) {
    SchedulePlayer::Candidate c;
    c.Ptr = it.GetScheduleElemPtr();
    c.Block = it.GetBlock();
    c.Elem = it.GetElem();
    c.BlockTime = it.GetBlockTime();
    c.PlanTime = it.GetElemPlanTime();
    c.FirstInBlock = it.IsFirstValidToPlayElemInBlock();
    c.TimeMin = c.FirstInBlock ? it.GetBlockTimeMin() : DateTime::Time();
    c.Key = FixStartTimeKey(it);
    c.Retr = it.IsRetrElem();
    c.ElemPos = uint32_t(it.GetElemIndex());
    c.Text = it.ToString();
    c.Keeper = idx.GetFileKeeper();
    return c;
}

}  // namespace schedule_player

// Any callback may be left unset, as every use tests it first.
SchedulePlayer::SchedulePlayer(Core::BaseBrain& brain, Dbg::LogHolder& log, Callbacks callbacks)
    : _brain(brain), _log(log), _cb(std::move(callbacks)) {}

SchedulePlayer::~SchedulePlayer() = default;

// Gives null for an event of another type and for one without a map, so the result has to be
// checked before it is queued.
std::shared_ptr<Sync::Event> SchedulePlayer::MakeUpdateBlocksEvent(const Sync::Event& created) {
    const auto* event = dynamic_cast<const NewBlockCreatedOnServerEvent*>(&created);
    if (event == nullptr || !event->Blocks)
        return nullptr;
    return std::make_shared<UpdateBlocksEvent>(event->Blocks);
}

std::shared_ptr<Sync::Event> SchedulePlayer::MakeDropQueuedEvent() {
    return std::make_shared<Sync::Event>(kDropQueuedEvent);
}

// Looked up anew at each use. Null means there is no schedule controller, and every caller tests
// for it.
ScheduleController* SchedulePlayer::_Schedule() const {
    return _brain.FindController<ScheduleController>(unsigned(ControllerId::Schedule));
}

// Finishes items whose source has left the mixer: a placed source without a valid position there
// is treated as if its finish event had come. The sources are collected first, because
// _OnPlaybackFinished erases from the queues being walked. A finish event that still arrives later
// for the same source finds no item and changes nothing.
void SchedulePlayer::FinishRemovedSources() {
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    if (!mixer)
        return;
    std::vector<std::shared_ptr<media::IMediaSource>> gone;
    for (const Queue* queue : {&_fill, &_main})
        for (const std::shared_ptr<QueuedPlayerElem>& item : *queue)
            if (item->Placed && item->Source && !mixer->GetItemAudioPosition(item->Source).IsValid())
                gone.push_back(item->Source);
    for (const std::shared_ptr<media::IMediaSource>& source : gone)
        _OnPlaybackFinished(source);
}

// ---- the timeline and the wall clock

int64_t SchedulePlayer::_FrameOf(DateTime::Time t) const {
    // The times are subtracted as integers, so the floating-point part works on a small difference
    // and not on a full time value. At 48000 Hz a time 1.5 s after the anchor lies 72000 frames
    // past the anchor frame.
    const long double delta = (long double)(t.Ns() - _anchorWall.Ns()) * (long double)_rate / 1e9L;
    return _anchorFrame + int64_t(std::llround(double(delta)));
}

// The inverse of _FrameOf. Before the first render has given a rate, a frame has no time and the
// zero time is returned.
DateTime::Time SchedulePlayer::_WallOf(int64_t frame) const {
    if (_rate == 0)
        return DateTime::Time();
    const long double ns = (long double)(frame - _anchorFrame) * 1e9L / (long double)_rate;
    return DateTime::Time(_anchorWall.Ns() + int64_t(std::llround(double(ns))));
}

// Leaves the anchor alone while clock and timeline agree within the limit, so that times worked
// out from frames do not jitter from pass to pass. At 48000 Hz the limit is 12000 frames: a drift
// of 11000 keeps the anchor, one of 13000 moves it to the present position and time.
void SchedulePlayer::_Anchor(int64_t playbackFrame) {
    const DateTime::Time now = DateTime::Now();
    if (_anchored && std::llabs(_FrameOf(now) - playbackFrame) <= SecToFrames(kReanchorSec, _rate))
        return;
    _anchorFrame = playbackFrame;
    _anchorWall = now;
    _anchored = true;
}

// ---- the pass

void SchedulePlayer::Pass(const PlayerInternalParameters* params, PlayMode mode) {
    // Once StopPreloading has set this flag, a pass does nothing.
    if (_stopping.load())
        return;
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    const auto format = render ? render->GetMixerFormat() : nullptr;
    if (!mixer || !format || format->GetSampleFrequency() == 0)
        return;
    // Frame numbers at another rate stand for other times, so the old anchor is dropped and the
    // _Anchor call below sets a new one at once.
    if (_rate != format->GetSampleFrequency()) {
        _rate = format->GetSampleFrequency();
        _anchored = false;
    }
    // Read once, so that everything in this pass is decided against the same frame.
    const int64_t pos = mixer->GetPlaybackAudioPosition().GetSampleCounter().value;
    _Anchor(pos);
    const PlayerInternalParameters defaults;
    const PlayerInternalParameters& p = params ? *params : defaults;
    // Dividing by 1000.0 keeps parts of a second: a preload time of 1500 ms at 48000 Hz is 72000
    // frames.
    const int64_t lookahead = SecToFrames(p.Advanced.PreloadTimeMs / 1000.0, _rate);
    // Kept for the gap filler and for PrepareSetNext, which open elements without these parameters
    // at hand. The latter runs on its caller's thread, so the value is stored atomically; it is
    // never below 1.
    _blockFrames.store(std::max<uint32_t>(p.Advanced.MixerParameters.MixerBlockSizeSmpl, 1));
    const bool autoMode = mode == PlayMode::Auto;
    bool changed = false;

    // Elements the timeline has reached start; retransmission elements end at their end.
    for (Queue* queue : {&_fill, &_main}) {
        // The index moves on only when nothing was erased, since after an erase the next item has
        // slid into the same place.
        for (size_t i = 0; i < queue->size();) {
            const std::shared_ptr<QueuedPlayerElem> item = (*queue)[i];
            if (item->Placed && !item->Started && item->StartFrame <= pos) {
                _Started(*item);
                changed = true;
            }
            // An item without a source is a retransmission and ends by frame count; one with a
            // source ends when the mixer lets go of it. A retransmission whose end has already
            // passed starts and finishes in this same pass, so both events still go out.
            if (item->Started && !item->Source && item->EndFrame <= pos) {
                if (_cb.SwitchRetr && item->RetrChannel >= 0)
                    _cb.SwitchRetr(-1, ERetrMode::Scheduled);
                _Finished(item);
                queue->erase(queue->begin() + std::ptrdiff_t(i));
                changed = true;
                continue;
            }
            ++i;
        }
    }
    // A value of -1 means no filler channel has an end to wait for. The mark is cleared before the
    // callback runs. A switch-off that was prepared ahead is carried out with the wall time of the
    // gap's end; otherwise the channel is switched off now.
    if (_retrFillerUntil >= 0 && _retrFillerUntil <= pos) {
        const int64_t until = std::exchange(_retrFillerUntil, -1);
        if (std::exchange(_retrOffPrepared, false) && _cb.RetrOffAsPrepared)
            _cb.RetrOffAsPrepared(_WallOf(until));
        else if (_cb.SwitchRetr)
            _cb.SwitchRetr(-1, ERetrMode::Filler);
    }
    // Comes after the check above, so an end that has just been reached is not prepared again.
    _PrepareRetrFillerEnd(pos, lookahead);

    // Outside "Auto" the queued element waits for StartPlay.
    for (int attempt = 0; attempt < kOpenAttemptsPerPass; ++attempt) {
        // The chain goes on from the last element loaded, also once it has ended.
        const std::shared_ptr<QueuedPlayerElem> last = _main.empty() ? _chainTail : _main.back();
        // A loaded element that is not on the mixer yet comes before any new load. Outside "Auto"
        // nothing is loaded behind it; in "Auto" it is placed, not before the present position,
        // and the loop goes on to what follows it.
        if (last && !last->Placed) {
            if (!autoMode)
                break;
            _Place(*last, *mixer, std::max(last->StartFrame, pos));
            changed = true;
            continue;
        }
        // The frame where the last element hands over. With a lookahead of 96000 frames and the
        // position at 100000, a chain point at 200000 is still too far off; from position 104000
        // on, the next element is looked for.
        const int64_t chain = last ? last->NextFrame : pos;
        if (chain - pos > lookahead)
            break;
        // Playing: an element has started since the start or the last render build (a late
        // block is joined only before that, or with its NoLate flag).
        const bool playing = (_chainTail && _chainTail->Started) ||
                             std::any_of(_main.begin(), _main.end(), [](const auto& q) { return q->Started; });
        const std::optional<Candidate> next = _FindNext(last, playing);
        if (!next) {
            // Nothing more in the schedule: the gap lasts until the next hour at least.
            const int64_t until = _FrameOf(_WallOf(chain).NextHourStart());
            if (autoMode && _OnGap(params, render, pos, lookahead, chain, until))
                changed = true;
            break;
        }
        // Start rule: start-this meets start-next; a block's first element not before the
        // block's earliest start; without a chain the planned start (anchored at the latest fixed
        // start time), never in the past.
        int64_t start = 0;
        // The lead-in that may lie under the end of the previous element. A missing marking or a
        // negative value counts as no lead-in.
        const double startThis =
            next->Elem && next->Elem->GetMarking() ? std::max(0.0, next->Elem->GetMarking()->GetStartThis()) : 0.0;
        // With the chain at 480000 and a start-this of 0.5 s at 48000 Hz the element begins at
        // 456000, so its start-this point falls exactly on 480000.
        if (last)
            start = chain - SecToFrames(startThis, _rate);
        else
            start = next->PlanTime.IsZero() || next->FoundByTime ? pos : std::max(pos, _FrameOf(next->PlanTime));
        if (next->FirstInBlock && !next->TimeMin.IsZero())
            start = std::max(start, _FrameOf(next->TimeMin));
        // The lead-in, or a chain that has already ended, can put the start behind the playback
        // position; it is then moved up to the position.
        start = std::max(start, pos);
        // The gap is measured to the start-this point and not to the first frame. For elements
        // that join, it runs from 480000 to 480000 and _OnGap returns at once.
        if (autoMode && _OnGap(params, render, pos, lookahead, chain, start + SecToFrames(startThis, _rate)))
            changed = true;
        if (start - pos > lookahead)
            break;  // not due yet: loaded on a later pass
        std::shared_ptr<QueuedPlayerElem> item = _Open(*next, render, p.Advanced.MixerParameters.MixerBlockSizeSmpl);
        if (!item) {
            // Marked before the next attempt, so that the search can pass over it. The attempt
            // limit bounds the loop when one file after another fails.
            _MarkInvalid(*next);
            // The failed element is no chain point: the next one starts where it would have.
            continue;
        }
        item->StartFrame = start;
        // A 10 s element with a start-next of 2 s, started at frame 0 at 48000 Hz, hands over at
        // 384000 and sounds on until 480000.
        item->NextFrame = start + SecToFrames(item->DurationSec - (item->Elem->GetElem() && item->Elem->GetElem()->GetMarking()
                                                                        ? item->Elem->GetElem()->GetMarking()->GetStartNext()
                                                                        : 0.0),
                                              _rate);
        // A start-next longer than the element would put the handover before its start and turn
        // the chain backwards, so it is held at the start.
        item->NextFrame = std::max(item->NextFrame, start);
        item->EndFrame = start + SecToFrames(item->DurationSec, _rate);
        // A manual-load mark can be set before its element is loaded, so it is looked up here as
        // well.
        if (const auto found = _manualLoads.find({next->Ptr.GetBlockId(), next->Elem->GetInBlockId()});
            found != _manualLoads.end())
            item->Manual = found->second;
        _main.push_back(item);
        _chainTail = item;
        changed = true;
        if (!autoMode)
            break;
        _Place(*item, *mixer, start);
        // A filler that would run into the element is cut where the element starts.
        for (const std::shared_ptr<QueuedPlayerElem>& fill : _fill)
            if (fill->Placed && fill->Source && fill->EndFrame > start + SecToFrames(startThis, _rate))
                mixer->DelMediaSource(fill->Source, media::AudioPosition(std::max(start + SecToFrames(startThis, _rate), pos + 1), _rate));
    }
    // A pass that moved nothing leaves the published copies as they are.
    if (changed)
        _Publish();
}

// Searches in three steps, each used only when the one before gave nothing: the successor of the
// last loaded element, the successor of the last played one, then a block chosen by time. The
// search ends early when the last loaded element is in the index but has no successor. An empty
// result also covers a brain call that did not run, so the next pass simply asks again.
std::optional<SchedulePlayer::Candidate> SchedulePlayer::_FindNext(const std::shared_ptr<QueuedPlayerElem>& last,
                                                                   bool playing) {
    ScheduleController* schedule = _Schedule();
    if (!schedule)
        return std::nullopt;
    // An empty index has nothing to find at any time: an idle player does not wake the brain
    // every pass to learn it. A block indexed meanwhile is found by the next pass.
    if (!schedule->HasIndexedBlocks())
        return std::nullopt;
    std::optional<Candidate> out;
    const ScheduleElemPtr from = last && last->Elem ? last->Elem->GetScheduleElem() : ScheduleElemPtr();
    const DateTime::Time now = DateTime::Now();
    _OnBrain([&] {
        const ScheduleBlocksIdx& idx = schedule->GetBlockIdxMthr();
        ScheduleIter it;
        bool byTime = false;
        if (from.IsValid()) {
            // An element that the index no longer knows gives an end iterator; the search then
            // goes on as if nothing had been loaded.
            const ScheduleIter at = idx.FindElem(from);
            if (!at.IsEnd())
                it = at.NextValidToLoadElem();
            if (it.IsEnd() && !at.IsEnd())
                return;  // the schedule ends after the element that plays
        }
        if (it.IsEnd()) {
            constexpr int64_t kHourNs = 3600LL * 1000000000LL;
            // The window reaches two hours back and one hour ahead: at 12:00 it spans 10:00 to
            // 13:00. It lets the chain resume after the last played element when there is no
            // loaded one to go on from. A retransmission is not resumed from; the search by time
            // decides then.
            const ScheduleIter played = idx.FindLastPlayedElem(DateTime::Time(now.Ns() - 2 * kHourNs),
                                                               DateTime::Time(now.Ns() + kHourNs));
            if (!played.IsEnd() && !played.IsRetrElem())
                it = played.NextValidToLoadElem();
        }
        if (it.IsEnd()) {
            ScheduleIter running = idx.FindValidToLoadBlockByTimeLt(now);
            // A block whose start has passed: joined at the start-up while it lasts; while
            // playing only with flag 0x01 ("NoLate").
            if (!running.IsEnd()) {
                const bool noLate = (running.GetBlock()->GetBlockFlags() & kNoLateFlag) != 0;
                // A block that is already over is not joined; the search turns to the blocks
                // ahead.
                if (running.GetBlockEndTime() <= now) {
                    running = ScheduleIter();
                } else if (playing && !noLate) {
                    // The id of the skipped block is remembered, because the same block is found
                    // again on pass after pass and would fill the log.
                    if (_lastSkipped != running.GetBlockId())
                        _log.LogRecord("Preload", L"NoLate: skipped" + running.ToString());
                    _lastSkipped = running.GetBlockId();
                    running = ScheduleIter();
                }
            }
            it = running.IsEnd() ? idx.FindValidToLoadBlockByTimeGe(now) : running;
            // Only the late block counts as found by time; a block still ahead keeps its planned
            // start.
            byTime = !running.IsEnd();
        }
        if (it.IsEnd() || !it.GetElem())
            return;
        out = MakeCandidate(it, idx);
        out->FoundByTime = byTime;
    });
    return out;
}

// Makes a queue item from a candidate: a new play-log record, the element's holder and, except for
// a retransmission, a chain of file, channel conversion where needed, preloader and gain adjuster.
// The start, next and end frames are left to the caller, which alone knows where the item goes.
// Null means the file, the conversion or the preloader could not be had, and callers then mark the
// element invalid.
std::shared_ptr<QueuedPlayerElem> SchedulePlayer::_Open(const Candidate& c, const std::shared_ptr<PlayerRender>& render,
                                                         uint32_t framesPerBuffer) {
    auto playLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    playLog->BlockTime = c.BlockTime.Ns() / 1000000;
    playLog->ElemPlanStartTime = MelvarDbServiceCommon::PlayLogLocalMillisec(c.PlanTime);
    playLog->BlockId = std::to_wstring(c.Ptr.GetBlockId());
    playLog->BlockDbId = c.Block ? c.Block->GetDbId() : 0;
    playLog->ElemInBlockId = c.Elem->GetInBlockId();
    playLog->PhId = c.Elem->GetDbId();
    // The marked length in milliseconds, truncated.
    if (const auto marking = c.Elem->GetMarking()) {
        // A marked length of 3.4567 s is recorded as 3456. An infinite length gives 0 and one
        // beyond 32 bits is held at the largest value, since converting either directly would be
        // undefined.
        const double ms = std::floor(std::max(0.0, marking->GetDuration()) * 1000.0);
        playLog->PlaySize = std::isfinite(ms) ? uint32_t(std::min(ms, double(UINT32_MAX))) : 0u;
    }
    auto item = std::make_shared<QueuedPlayerElem>();
    item->Elem = std::make_shared<PlayerElement>(c.Ptr, c.Block, c.Elem, c.BlockTime, std::move(playLog));
    item->ElemPos = c.ElemPos;
    item->DurationSec = std::max(0.0, c.Elem->GetRealOrPlannedDuration());
    if (c.Elem->GetMarking())
        item->StartThisSec = std::max(0.0, c.Elem->GetMarking()->GetStartThis());
    // A retransmission has no file to open. Its item goes back without a source, which is how Pass
    // knows to end it by frames. Without a block the channel is -1, and no switch is made for it.
    if (c.Retr) {
        item->RetrChannel = c.Block ? int32_t(c.Block->GetRetrChanNum()) : -1;
        item->BlockRetrFlags = c.Block ? c.Block->GetBlockRetrFlags() : 0;
        _log.LogRecord("Preload", L"retransmission element, channel " + std::to_wstring(item->RetrChannel) + c.Text);
        return item;
    }
    const auto format = render->GetMixerFormat();
    media::MediaElemPlayParams params;
    params.framesPerBuffer = std::max<uint32_t>(framesPerBuffer, 1);
    params.sampleRate = format->GetSampleFrequency();
    params.audioCodec = media::AudioCodecType::PCM32Float;
    params.audioStreamId = L"schedule-elem";
    params.fileKeeper = c.Keeper;
    // A video player decodes the element's video too, to the video output's picture type; an
    // audio player opens the sound alone.
    const auto video = render->GetVideoFormat();
    if (video) {
        params.videoCodec = video->GetCodecType();
        params.videoStreamId = L"schedule-elem-video";
    }
    std::shared_ptr<media::IMediaSourceWithMarking> marked = c.Elem->OpenMediaElemForPlayback(params);
    if (!marked) {
        _log.LogRecord("Preload", L"Can`t open the element's file; marked invalid" + c.Text);
        return nullptr;
    }
    // The file decodes at the mixer's rate but keeps its own channels: a mono file (or one of
    // more channels) is mixed to the programme's layout, or the mixer would play it silent.
    std::shared_ptr<media::IMediaSource> decoded = marked;
    // The file behind the source is needed only for its stored channel count and its streams.
    // Where no file or stored format can be reached, the sound goes on unconverted.
    const std::shared_ptr<media::IMediaSource> upstream = marked->QueryMediaSource();
    media::IMediaFile* file = upstream ? static_cast<media::IMediaFile*>(*upstream) : nullptr;
    const auto stored = file ? file->GetOriginAudioFormat(0) : nullptr;
    if (stored && stored->GetNumberOfChannels() != format->GetNumberOfChannels()) {
        // The file already decodes to the mixer's rate and sample type, so the input format
        // differs from the mixer's in its channel count alone.
        const auto fileFormat = std::make_shared<const media::AudioFormat>(
            media::AudioCodecType::PCM32Float, format->GetSampleFrequency(), stored->GetNumberOfChannels());
        const auto chain = media::CreateAudioProcessingChain(fileFormat, format, media::MediaStreamID(params.audioStreamId), marked);
        if (!chain) {
            _log.LogRecord("Preload", L"Can`t convert the element's channels; marked invalid" + c.Text);
            return nullptr;
        }
        decoded = *chain;
    }
    media::BufferPreloaderInfo info;
    info.AudioQueueThresholdSec = kPreloadQueueSec;
    // Only a file with a picture gets a video threshold: the refill would otherwise read a file
    // without one to its end, waiting for video that never comes.
    if (video && file && file->GetNumberOfStreams(media::MediaType::Video) > 0)
        info.VideoQueueThresholdSec = kPreloadQueueSec;
    info.QueueMode = 0;
    auto preloader = media::CreateBufferPreloader(info);
    auto gain = media::CreateGainAdjuster();
    if (!preloader || !gain) {
        _log.LogRecord("Preload", L"Can`t make the element's preloader" + c.Text);
        return nullptr;
    }
    preloader->ConnectMediaSource(decoded);
    gain->ConnectMediaSource(preloader);
    // The gain adjuster is the last link, behind the preloader, so a fade also acts on sound that
    // is already buffered. It is kept twice: as the handle for fades and as the source given to
    // the mixer, whose pointer later identifies the item when it finishes.
    item->Gain = gain;
    item->Source = gain;
    _log.LogRecord("Preload", L"loaded" + c.Text);
    return item;
}

void SchedulePlayer::_MarkInvalid(const Candidate& c) {
    ScheduleController* schedule = _Schedule();
    if (!schedule)
        return;
    // On the brain thread the schedule controller marks it in place.
    const FixStartTimeKey key = c.Key;
    // Starts as false so that a refusal by the controller can be told from a call that did not
    // run; only the refusal is logged here.
    bool added = false;
    const bool ran = _OnBrain([schedule, key, &added] {
        added = schedule->SetInvalidScheduleItem(key, ScheduleItemInfo{});
    });
    if (ran && !added)
        _log.LogRecord("Preload", L"Invalid schedule items was not added to list of invalid items");
}

// A call on the brain thread that "PlayerCtrl" waits for. The brain stops this queue on event 1
// and waits for it there, so the wait ends also when the player stops preloading (and after a
// limit); the call is then abandoned and never runs.
struct SchedulePlayer::BrainCall {
    std::mutex Mutex;
    std::condition_variable Cv;
    // Set once the function has returned; only then may the waiter use what it wrote.
    bool Done = false;
    // Set by StopPreloading. It ends the wait but does not interrupt a function that is already
    // running.
    bool Stopped = false;
    // Set by the waiter when it gives up; the brain thread tests it before it touches anything of
    // the caller's.
    bool Abandoned = false;
};

// Posts the function to the brain thread and blocks until it has run, the player stops or the time
// limit passes. True means that it ran to its end; false means that it has not run and will not
// run later, so the caller's variables still hold their first values.
bool SchedulePlayer::_OnBrain(const std::function<void()>& fn) {
    auto call = std::make_shared<BrainCall>();
    {
        // The flag is tested and the call registered under one lock, the same one StopPreloading
        // sets the flag under. Either this returns here, or StopPreloading sees the pending call
        // and wakes it; no call can slip in between and wait out the full limit.
        std::lock_guard<std::mutex> lock(_callMutex);
        if (_stopping.load())
            return false;
        _pendingCall = call;
    }
    // The function runs under the call's mutex: an abandoning caller waits for a run under way,
    // so nothing the function refers to is gone while it runs.
    _brain.DoVoidFuncAsync([call, fn] {
        std::lock_guard<std::mutex> lock(call->Mutex);
        if (call->Abandoned)
            return;
        fn();
        call->Done = true;
        call->Cv.notify_all();
    });
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(call->Mutex);
        // The wait releases the mutex, which the brain thread needs to run the function. The
        // condition is also tested before sleeping, so an answer that came before the wait is not
        // missed.
        call->Cv.wait_for(lock, std::chrono::seconds(kBrainCallLimitSec), [&] { return call->Done || call->Stopped; });
        done = call->Done;
        // Written under the mutex that the posted call locks first. A call that comes too late
        // sees the flag and returns without reaching for variables that are gone.
        call->Abandoned = !done;
    }
    if (!done)
        _log.LogRecord("Preload", L"the brain did not answer; pass abandoned");
    std::lock_guard<std::mutex> lock(_callMutex);
    _pendingCall.reset();
    return done;
}

// Stops further passes and wakes the one that may be waiting. The two mutexes are taken one after
// the other and never together, so they cannot lock each other out. If the function is running at
// that moment, this waits until it is done, because it runs under the call's mutex.
void SchedulePlayer::StopPreloading() {
    std::shared_ptr<BrainCall> call;
    {
        std::lock_guard<std::mutex> lock(_callMutex);
        _stopping.store(true);
        call = _pendingCall;
    }
    if (call) {
        std::lock_guard<std::mutex> lock(call->Mutex);
        call->Stopped = true;
        call->Cv.notify_all();
    }
}

// Changes StartFrame alone; NextFrame and EndFrame stay as the caller set them. A retransmission
// has nothing to give the mixer, but being marked as placed lets Pass start it when the position
// gets there.
void SchedulePlayer::_Place(QueuedPlayerElem& item, media::ITimelineMixer& mixer, int64_t frame) {
    item.StartFrame = frame;
    item.Placed = true;
    if (item.Source)
        mixer.AddMediaSource(item.Source, media::AudioPosition(frame, _rate), media::MediaStreamMode::Finite);
}

// Reports a start, once per item, as the callers test the flag first. The time is worked out from
// the start frame and not read from the clock, so a pass that notices the start a little late
// still records when it happened.
void SchedulePlayer::_Started(QueuedPlayerElem& item) {
    item.Started = true;
    _playStarted.store(true);
    if (item.RetrChannel >= 0 && _cb.SwitchRetr)
        _cb.SwitchRetr(item.RetrChannel, ERetrMode::Scheduled);
    // The record is set before event 6 and never written again (event 7 carries a copy).
    if (const auto& playLog = item.Elem->GetElemPlayLogInfo())
        playLog->PlayTime = _WallOf(item.StartFrame);
    _log.LogRecord("Play", L"started" + item.Elem->GetScheduleElem().ToString());
    _brain.FireAsyncEvent(std::make_shared<ElemToPlayerEvent>(item.Elem));
}

// Needs an element that carries a play-log record, as each item from _Open does. The end time goes
// into a copy, so whoever holds the element from its start event sees no change.
void SchedulePlayer::_Finished(const std::shared_ptr<QueuedPlayerElem>& item) {
    auto finished = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>(*item->Elem->GetElemPlayLogInfo());
    finished->PlayFinished = DateTime::Now();
    _brain.FireAsyncEvent(
        std::make_shared<PlayingFinishedElemPlayerEvent>(std::make_shared<PlayerElement>(*item->Elem, finished)));
}

// ---- events

bool SchedulePlayer::OnEvent(const std::shared_ptr<Sync::Event>& event, const PlayerInternalParameters* params,
                             PlayMode mode) {
    // True means the event was dealt with here, even if there was nothing to do; false leaves it
    // to the caller. The casts rely on each id belonging to one event class.
    switch (event->GetId()) {
        case EventIds::PlaybackFinished:
            _OnPlaybackFinished(static_cast<const PlaybackFinishedEvent&>(*event).Source);
            return true;
        case EventIds::StartNext:
            _StartNextNow(params);
            return true;
        case EventIds::StopPlay:
            _StopPlaying(params);
            return true;
        case EventIds::SetNext: {
            const auto& setNext = static_cast<const SetNextEvent&>(*event);
            if (!setNext.Item)
                return true;
            // The set element follows the playing one in place of what was queued after it.
            _DropQueued();
            const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
            const auto mixer = render ? render->GetTimelineMixer() : nullptr;
            const std::shared_ptr<QueuedPlayerElem> item = setNext.Item;
            // After the drop only started items are left, so the last in the queue, if there is
            // one, is the latest to have started.
            const std::shared_ptr<QueuedPlayerElem> playing = _main.empty() ? nullptr : _main.back();
            const int64_t pos = mixer ? mixer->GetPlaybackAudioPosition().GetSampleCounter().value : 0;
            // The same overlap as in Pass: the start-this point meets the handover of the element
            // before. With nothing playing, the item starts at the present position.
            int64_t start = playing ? playing->NextFrame - SecToFrames(item->StartThisSec, _rate) : pos;
            start = std::max(start, pos);
            item->StartFrame = start;
            // The item comes with frames counted from zero, so adding the start turns a length
            // into a timeline frame: 384000 with a start at 100000 becomes 484000.
            item->NextFrame = start + (item->NextFrame - 0);
            item->EndFrame = start + SecToFrames(item->DurationSec, _rate);
            _main.push_back(item);
            _chainTail = item;
            // In the other modes the item stays in the queue unplaced, which is what _StartNextNow
            // looks for.
            if (mixer && mode == PlayMode::Auto)
                _Place(*item, *mixer, start);
            _Publish();
            return true;
        }
        case EventIds::SetManualLoad: {
            const auto& manual = static_cast<const SetManualLoadEvent&>(*event);
            _SetManualLoad(manual.BlockId, manual.ElemId, manual.Manual);
            return true;
        }
        case kDropQueuedEvent:
            _DropQueued();
            _Publish();
            return true;
        case kUpdateBlocksEvent:
            _UpdateBlocks(*event);
            return true;
        default:
            return false;
    }
}

// Items are matched by the pointer of the source given to the mixer. A source that is in neither
// queue is ignored, for instance one already finished by FinishRemovedSources.
void SchedulePlayer::_OnPlaybackFinished(const std::shared_ptr<media::IMediaSource>& source) {
    for (Queue* queue : {&_fill, &_main}) {
        const auto found = std::find_if(queue->begin(), queue->end(),
                                        [&](const std::shared_ptr<QueuedPlayerElem>& q) { return q->Source == source; });
        if (found == queue->end())
            continue;
        const std::shared_ptr<QueuedPlayerElem> item = *found;
        queue->erase(found);
        // A short element can end before a pass has seen it begin. Its start is reported first, so
        // that a finish event never goes out without a start event.
        if (!item->Started)
            _Started(*item);
        _Finished(item);
        _log.LogRecord("Play", L"finished" + item->Elem->GetScheduleElem().ToString());
        _Publish();
        return;
    }
}

// Fades out what is playing and takes back what is placed but has not begun. A fading item stays
// in its queue until the removal of its source is reported, so its finish goes through
// _OnPlaybackFinished like that of an element played to its end.
void SchedulePlayer::_StopPlaying(const PlayerInternalParameters* params) {
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    const PlayerInternalParameters defaults;
    const PlayerInternalParameters& p = params ? *params : defaults;
    const double fade = std::max(0.0, p.Advanced.CrossfadeParameters.FadeOutDurationSec);
    const int64_t pos = mixer ? mixer->GetPlaybackAudioPosition().GetSampleCounter().value : 0;
    bool faded = false;
    for (Queue* queue : {&_fill, &_main}) {
        for (const std::shared_ptr<QueuedPlayerElem>& item : *queue) {
            if (!item->Placed)
                continue;
            if (!item->Started || !item->Source || !mixer) {
                // Placed but not yet playing: taken back, it waits for the next StartPlay.
                if (mixer && item->Source)
                    mixer->DelMediaSource(item->Source);
                item->Placed = false;
                continue;
            }
            // The fade and the cut below use the same length: 0.5 s at 48000 Hz removes the source
            // 24000 frames after the present position. With no fade the cut still lies one frame
            // ahead.
            item->Gain->FadeOut(p.Advanced.CrossfadeParameters.FadeGainMinMult(), 0.0, 0.0, fade);
            faded = true;
            // The cut removes the source: event 14, then 7.
            mixer->DelMediaSource(item->Source, media::AudioPosition(pos + std::max<int64_t>(1, SecToFrames(fade, _rate)), _rate));
        }
    }
    if (faded)
        _log.LogRecord("StopPlay", L"fading out over " + std::to_wstring(fade) + L" s");
    _playStarted.store(false);
    _Publish();
}

// Starts the first queued item that is not placed at the present position, whatever frame it was
// planned for. Without a render or a queued item nothing that plays is touched.
void SchedulePlayer::_StartNextNow(const PlayerInternalParameters* params) {
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    if (!mixer || _rate == 0) {
        _log.LogRecord("StartPlay", L"no render");
        return;
    }
    // Chosen before the stop, which clears the placed mark of items that have not begun and would
    // make them look queued too.
    const auto next = std::find_if(_main.begin(), _main.end(),
                                   [](const std::shared_ptr<QueuedPlayerElem>& q) { return !q->Placed; });
    if (next == _main.end()) {
        _log.LogRecord("StartPlay", L"nothing queued");
        return;
    }
    // What plays now gives way.
    _StopPlaying(params);
    // The iterator found above still holds here, since _StopPlaying changes items but neither adds
    // nor erases any.
    const int64_t pos = mixer->GetPlaybackAudioPosition().GetSampleCounter().value;
    QueuedPlayerElem& item = **next;
    // Both lengths are taken before _Place overwrites the start. An item with start 100000, next
    // 484000 and end 580000 that is moved to position 20000 gets next 404000 and end 500000.
    const int64_t length = item.NextFrame - item.StartFrame;
    const int64_t end = item.EndFrame - item.StartFrame;
    _Place(item, *mixer, pos);
    item.NextFrame = pos + length;
    item.EndFrame = pos + end;
    _Publish();
}

// Empties the queues of everything that has not started, taking placed sources off the mixer
// first. Started items stay and play on.
void SchedulePlayer::_DropQueued() {
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    for (Queue* queue : {&_fill, &_main}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if ((*it)->Started) {
                ++it;
                continue;
            }
            if (mixer && (*it)->Source && (*it)->Placed)
                mixer->DelMediaSource((*it)->Source);
            it = queue->erase(it);
        }
    }
    // The tail may be an item that was just dropped. It falls back to the last item still queued;
    // with none, _FindNext goes on from what was played last or searches by time.
    if (_chainTail && !_chainTail->Started)
        _chainTail = _main.empty() ? nullptr : _main.back();
    // The gap was measured up to elements that are gone now, so its end, the filled part and the
    // retry time no longer hold.
    _gapHandledUntil = DateTime::Time();
    _fillUntil = -1;
    _fillRetryFrame = -1;
}

// Moves queued elements onto new blocks with the same block id. An item whose block is not in the
// map, or has a null entry there, stays as it is.
void SchedulePlayer::_UpdateBlocks(const Sync::Event& event) {
    const auto& update = static_cast<const UpdateBlocksEvent&>(event);
    bool changed = false;
    for (Queue* queue : {&_fill, &_main}) {
        for (std::shared_ptr<QueuedPlayerElem>& item : *queue) {
            const ScheduleElemPtr& ptr = item->Elem->GetScheduleElem();
            const auto found = update.Blocks->find(ptr.GetBlockId());
            if (found == update.Blocks->end() || !found->second)
                continue;
            // A new holder: event handlers may still read the old one.
            ScheduleElemPtr moved = ptr;
            moved.UpdateBlock(found->second);
            // The copy keeps the source, frames and flags, and the new holder shares the old
            // play-log record, so a start time already set is not lost.
            auto copy = std::make_shared<QueuedPlayerElem>(*item);
            copy->Elem = std::make_shared<PlayerElement>(moved, moved.GetBlock(), moved.GetElem(), moved.GetBlockTime(),
                                                         item->Elem->GetElemPlayLogInfo());
            // The reference to the old schedule pointer lives in the element replaced here and
            // must not be used after this.
            item = copy;
            changed = true;
        }
    }
    if (changed) {
        _log.LogRecord("UpdateBlock", L"queued elements moved onto the blocks the service made");
        _Publish();
    }
}

// The mark goes into the map as well as onto queued items, because the element may be loaded only
// later; Pass then takes it from the map.
void SchedulePlayer::_SetManualLoad(uint64_t blockId, uint32_t elemId, bool manual) {
    _manualLoads[{blockId, elemId}] = manual;
    for (const std::shared_ptr<QueuedPlayerElem>& item : _main) {
        const ScheduleElemPtr& ptr = item->Elem->GetScheduleElem();
        if (ptr.GetBlockId() == blockId && ptr.GetElem() && ptr.GetElem()->GetInBlockId() == elemId)
            item->Manual = manual;
    }
    _Publish();
}

// Deals with a stretch in which no element plays, and is called again on later passes for the same
// gap. Music comes first, one filler per call, and true means that one was queued. A
// retransmission channel is the second choice and is switched on only when the gap is new;
// otherwise each pass would switch it again.
bool SchedulePlayer::_OnGap(const PlayerInternalParameters* params, const std::shared_ptr<PlayerRender>& render,
                            int64_t pos, int64_t lookahead, int64_t fromFrame, int64_t toFrame) {
    const int64_t minGap = SecToFrames(kMinGapSec, _rate);
    if (toFrame - fromFrame < minGap)
        return false;
    const PlayerInternalParameters defaults;
    const GapFillerParameters& gap = (params ? *params : defaults).Advanced.GapFillerParameters;
    // A gap is new once it begins after the one handled, and also when it ends clearly before
    // it: an element that became valid (its file captured) or a block that arrived inside the
    // handled gap splits it, and each part is a gap of its own. Its end is kept as a wall time:
    // a timeline that stands still (nothing pulls the programme) is tied to the clock again every
    // few passes, which moves the frame of the same instant, not the instant.
    const DateTime::Time fromWall = _WallOf(fromFrame), toWall = _WallOf(toFrame);
    const int64_t minGapNs = int64_t(kMinGapSec * 1e9);
    // With a gap handled until 12:10:00, the same gap seen later as 12:05:00 to 12:10:00 is not
    // new. One that now ends at 12:07:00 is, and so is one that begins at 12:10:05.
    const bool newGap = _gapHandledUntil.IsZero() || fromWall.Ns() > _gapHandledUntil.Ns() ||
                        toWall.Ns() < _gapHandledUntil.Ns() - minGapNs;
    if (newGap) {
        _gapHandledUntil = toWall;
        _log.LogRecord("Gap", L"from " + LocalTimeOfDayMs(fromWall) + L" to " + LocalTimeOfDayMs(toWall));
    }
    // Fillers are laid one after another. In a gap of 100 s whose first filler hands over after 60
    // s, the next call asks for the other 40 s, once that point is within the lookahead. A rest
    // shorter than the smallest gap stays unfilled.
    const int64_t begin = std::max(fromFrame, _fillUntil);
    if (gap.FillGapWithMusicOn && toFrame - begin >= minGap && begin - pos <= lookahead && pos >= _fillRetryFrame) {
        if (_FillWithMusic(render, pos, begin, toFrame))
            return true;
        if (newGap)
            _log.LogRecord("Gap", L"no gap filler content");
    }
    if (gap.FillGapWithRetrOn && newGap && _cb.SwitchRetr) {
        // Channels are counted from 0 here, while the log line shows them from 1.
        const int32_t number = int32_t(gap.FillGapWithRetrChan);
        _log.LogRecord("Gap", L"retransmission channel " + std::to_wstring(number + 1) + L" until the next element");
        _cb.SwitchRetr(number, ERetrMode::Filler);
        // Pass switches the channel off when the position reaches this frame. The end is prepared
        // straight away if it is near, as a short gap can lie wholly within the lookahead.
        _retrFillerUntil = toFrame;
        _retrOffPrepared = false;
        _PrepareRetrFillerEnd(pos, lookahead);
    }
    // The queues have not changed on this path, so the caller has nothing to publish for it.
    return false;
}

// Announces the end of the filler channel ahead of time, as seconds from now: an end 48000 frames
// away at 48000 Hz is told as 1.0. A callback that returns false is asked again on the next pass;
// after true it is not asked again for this end.
void SchedulePlayer::_PrepareRetrFillerEnd(int64_t pos, int64_t lookahead) {
    if (_retrFillerUntil < 0 || _retrOffPrepared || _retrFillerUntil - pos > lookahead || !_cb.PrepareRetrOff ||
        _rate == 0)
        return;
    _retrOffPrepared = _cb.PrepareRetrOff(double(_retrFillerUntil - pos) / double(_rate));
}

bool SchedulePlayer::_FillWithMusic(const std::shared_ptr<PlayerRender>& render, int64_t pos, int64_t begin,
                                    int64_t end) {
    auto* filler = _brain.FindController<GapFillerController>(unsigned(ControllerId::GapFiller));
    ScheduleController* schedule = _Schedule();
    // Tested before the brain call, so a gap without filler content does not make the pass wait
    // for the brain thread.
    if (!filler || !schedule || !filler->IsContentAvailable())
        return false;
    const DateTime::Time from = _WallOf(begin), to = _WallOf(end);
    const GapFillerContext context{from, to, to};
    std::optional<Candidate> candidate;
    _OnBrain([&] {
        const std::shared_ptr<media::MediaElem> elem = filler->GetMediaElem(int64_t(from.UtcTimeT()), int64_t(to.UtcTimeT()));
        if (!elem)
            return;
        // The filler is entered into the schedule like other elements, so it has a block and a key
        // and can be marked invalid if its file does not open.
        const ScheduleIter it = schedule->AddFillerElemToScheduleMthr(elem, context);
        if (!it.IsEnd() && it.GetElem())
            candidate = MakeCandidate(it, schedule->GetBlockIdxMthr());
    });
    // The file is opened here and not inside the brain call, so the brain thread is not held up
    // while it opens.
    std::shared_ptr<QueuedPlayerElem> item =
        candidate ? _Open(*candidate, render, _blockFrames.load()) : nullptr;
    if (!item) {
        if (candidate)
            _MarkInvalid(*candidate);
        // Asked again a little later, not on every pass.
        _fillRetryFrame = pos + SecToFrames(kFillRetrySec, _rate);
        return false;
    }
    const auto marking = item->Elem->GetElem()->GetMarking();
    // The lead-in reaches back before the gap, under the end of the element before, but not behind
    // the playback position.
    const int64_t start = std::max(begin - SecToFrames(item->StartThisSec, _rate), pos);
    item->StartFrame = start;
    // At least one frame past the start, also for a filler without length or with a start-next
    // beyond its end.
    item->NextFrame = std::max(start + 1, start + SecToFrames(item->DurationSec - (marking ? marking->GetStartNext() : 0.0), _rate));
    item->EndFrame = start + SecToFrames(item->DurationSec, _rate);
    // The next filler begins where this one hands over and not where it ends, so the two overlap
    // by this one's start-next.
    _fillUntil = item->NextFrame;
    _fill.push_back(item);
    const auto mixer = render->GetTimelineMixer();
    _Place(*item, *mixer, start);
    return true;
}

// Reports a finish for each started item, empties both queues and resets the chain, gap and anchor
// state, so that later passes begin afresh. It does not itself take sources off the mixer. Items
// that never started get no finish event.
void SchedulePlayer::ReleaseAll() {
    for (Queue* queue : {&_fill, &_main}) {
        for (const std::shared_ptr<QueuedPlayerElem>& item : *queue)
            if (item->Started)
                _Finished(item);
        queue->clear();
    }
    _chainTail.reset();
    // A filler channel still waiting for its end is switched off directly, whether or not a
    // switch-off was prepared, since the planned end no longer applies.
    if (_retrFillerUntil >= 0 && _cb.SwitchRetr)
        _cb.SwitchRetr(-1, ERetrMode::Filler);
    _retrFillerUntil = -1;
    _retrOffPrepared = false;
    _gapHandledUntil = DateTime::Time();
    _fillUntil = -1;
    _fillRetryFrame = -1;
    // Makes the next pass tie clock and timeline anew; the positions of another mixer need not
    // continue those of this one.
    _anchored = false;
    _playStarted.store(false);
    _Publish();
}

// ---- what the getters read

void SchedulePlayer::_Publish() {
    // Readers get copies of the items, because passes go on changing the originals without a lock.
    // The copies are made before the mutex is taken, which keeps the time under it short.
    std::vector<std::shared_ptr<const QueuedPlayerElem>> fill, main;
    bool playing = false;
    for (const auto& item : _fill)
        fill.push_back(std::make_shared<const QueuedPlayerElem>(*item));
    for (const auto& item : _main) {
        main.push_back(std::make_shared<const QueuedPlayerElem>(*item));
        // Only the schedule's queue decides whether the player counts as playing; a started gap
        // filler does not.
        playing = playing || item->Started;
    }
    _playStarted.store(playing);
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    std::lock_guard<std::mutex> lock(_viewMutex);
    // After the swap these vectors hold the old lists. They were declared before the lock, so they
    // are destroyed after it is released and no reader waits for that.
    _viewFill.swap(fill);
    _viewMain.swap(main);
    _viewMixer = render ? render->GetTimelineMixer() : nullptr;
    // Stored together with the lists, so a reader turns their frames into times with the anchor
    // that belonged to them.
    _viewAnchorFrame = _anchorFrame;
    _viewAnchorWall = _anchorWall;
}

// Builds one row of the reported queue. With a rate of 0 the timeline and clock fields keep their
// defaults, because frames cannot be turned into seconds.
RestApi::PlayerQueueItem SchedulePlayer::ToRestItem(const QueuedPlayerElem& item, int64_t playbackFrame, uint32_t rate,
                                                    const std::function<DateTime::Time(int64_t)>& wallOf) {
    RestApi::PlayerQueueItem out;
    const PlayerElement& elem = *item.Elem;
    if (const auto& e = elem.GetElem()) {
        out.DbId = e->GetDbId();
        out.BlockElemId = e->GetInBlockId();
        if (const auto metadata = e->GetMetadata()) {
            out.Artist = metadata->GetArtist();
            out.Title = metadata->GetName();
        }
    }
    if (const auto& block = elem.GetBlock()) {
        out.BlockDbId = block->GetDbId();
        out.BlockName = block->GetName();
    }
    out.BlockTime = schedule_player::LocalTimeOfDayMs(elem.GetBlockTime());
    out.BlockElemPos = item.ElemPos;
    out.IsManualLoad = item.Manual;
    out.IsPlaying = item.Started;
    out.Duration = item.DurationSec;
    if (rate != 0) {
        // The cast comes before the division, or parts of a second would be lost: frame 72000 at
        // 48000 Hz is 1.5 s.
        out.TimelineCurPos = double(playbackFrame) / rate;
        out.StartOnTimeline = double(item.StartFrame) / rate;
        out.StopOnTimeline = double(item.EndFrame) / rate;
        // Time played since the start, held at 0 for an item that has not started or whose start
        // still lies ahead.
        out.Position = item.Started ? std::max(0.0, double(playbackFrame - item.StartFrame) / rate) : 0.0;
        out.Start = schedule_player::LocalTimeOfDayMs(wallOf(item.StartFrame));
        out.Stop = schedule_player::LocalTimeOfDayMs(wallOf(item.EndFrame));
    }
    return out;
}

// Works on the published copies and never on the live queues, so it can run beside a pass. The
// mutex is held only while the lists and the anchor are copied. Gap fillers come first in the
// result, then the schedule's elements, not sorted by time.
std::vector<RestApi::PlayerQueueItem> SchedulePlayer::GetPlayerQueue() const {
    std::vector<std::shared_ptr<const QueuedPlayerElem>> fill, main;
    std::shared_ptr<media::ITimelineMixer> mixer;
    int64_t anchorFrame = 0;
    DateTime::Time anchorWall;
    {
        std::lock_guard<std::mutex> lock(_viewMutex);
        fill = _viewFill;
        main = _viewMain;
        mixer = _viewMixer;
        anchorFrame = _viewAnchorFrame;
        anchorWall = _viewAnchorWall;
    }
    const int64_t pos = mixer ? mixer->GetPlaybackAudioPosition().GetSampleCounter().value : 0;
    const uint32_t rate = mixer ? mixer->GetPlaybackAudioPosition().GetSampleRate() : 0;
    // The same sum as in _WallOf, but with the copied anchor: _WallOf reads fields that a pass may
    // be changing at this moment.
    const auto wallOf = [&](int64_t frame) {
        if (rate == 0)
            return DateTime::Time();
        const long double ns = (long double)(frame - anchorFrame) * 1e9L / (long double)rate;
        return DateTime::Time(anchorWall.Ns() + int64_t(std::llround(double(ns))));
    };
    std::vector<RestApi::PlayerQueueItem> out;
    for (const auto* list : {&fill, &main})
        for (const auto& item : *list)
            out.push_back(ToRestItem(*item, pos, rate, wallOf));
    return out;
}

// Reads the live queues without a lock, so it belongs on the thread that runs the passes. A
// started item with a channel and block flags of 0x21 holds the channel; with 0x01 it does not.
bool SchedulePlayer::HoldsRetransmissionOnAir() const {
    for (const Queue* queue : {&_main, &_fill})
        for (const auto& item : *queue)
            if (item->Started && item->RetrChannel >= 0 && (item->BlockRetrFlags & kRetrFlagHoldsChannel) != 0)
                return true;
    return false;
}

// ---- SetNext on the caller's thread

std::shared_ptr<QueuedPlayerElem> SchedulePlayer::PrepareSetNext(uint64_t blockId, uint32_t elemId, std::wstring& why) {
    // Finds and opens the named element without touching the queues; the item enters them when the
    // SetNext event reaches OnEvent. On failure the result is null and the reason is in the last
    // argument.
    ScheduleController* schedule = _Schedule();
    if (!schedule) {
        why = L"PreloadNext failed, NextItems list is empty";
        return nullptr;
    }
    std::optional<Candidate> found;
    // The iterator stays inside the call, and the rest of the method works on the copied
    // candidate.
    _brain.DoVoidFuncSync([&] {
        const ScheduleBlocksIdx& idx = schedule->GetBlockIdxMthr();
        const ScheduleIter it = idx.FindElemByBlockIdAndInBlockId(blockId, elemId);
        if (it.IsEnd() || !it.GetElem() || !it.IsValidToPlayElem())
            return;
        found = MakeCandidate(it, idx);
    });
    if (!found) {
        why = L"PreloadNext failed, NextItems list is empty";
        return nullptr;
    }
    const std::shared_ptr<PlayerRender> render = _cb.Render ? _cb.Render() : nullptr;
    if (!render || !render->GetMixerFormat()) {
        why = L"PreloadNext failed";
        return nullptr;
    }
    std::shared_ptr<QueuedPlayerElem> item = _Open(*found, render, _blockFrames.load());
    if (!item) {
        _MarkInvalid(*found);
        why = L"PreloadNext failed";
        return nullptr;
    }
    // The rate comes from the render and not from the player's own field, which a pass on another
    // thread may be writing.
    const uint32_t rate = render->GetMixerFormat()->GetSampleFrequency();
    const double startNext =
        found->Elem->GetMarking() ? found->Elem->GetMarking()->GetStartNext() : 0.0;
    // Lengths from the element's own start; the queue places it.
    item->StartFrame = 0;
    // A start-next longer than the element gives 0, not a negative length, so the chain cannot run
    // backwards once the start is added.
    item->NextFrame = std::max<int64_t>(0, SecToFrames(item->DurationSec - startNext, rate));
    item->EndFrame = SecToFrames(item->DurationSec, rate);
    item->SetAsNext = true;
    return item;
}

}  // namespace VexoPlayer
