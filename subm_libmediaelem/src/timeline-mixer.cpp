#include "timeline-mixer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "fixed-ring.h"
#include "media-buffer.h"
#include "pull-thread-release.h"
#include "recycled-audio-buffers.h"
#include "recycled-video-frames.h"
#include "text/string_format.h"
#include "time-statistics.h"
#include "video-buffer.h"
#include "video-format.h"

namespace media {

namespace {

const impl::LibraryInitTerm timeline_mixer_library_holder;

// A source that answers with video but no audio frames is pulled at most this often for one
// entry in one pull; then it is left for that window, so a misbehaving source cannot hold the
// mutex for ever.
constexpr int kTimelineMixerMaxBarrenPulls = 16;
// The video queue may lag the audio by less than this many frames before frames are made up.
constexpr int64_t kTimelineMixerVideoLagFrames = 3;
// Longest record text; longer ones are cut.
constexpr size_t kTimelineMixerMaxRecord = 2046;
// Frames queued for delivery at most; the oldest give way (a source far ahead of the audio).
constexpr size_t kTimelineMixerMaxQueuedFrames = 64;
// Map nodes of entries a pull removed, kept for the next control call to free: that many
// elements may end between two placements before one is freed on the pulling thread.
constexpr size_t kTimelineMixerRetiredNodes = 32;

uint32_t TimelineMixerSourceId(const IMediaSource* source) {
    return uint32_t(reinterpret_cast<uintptr_t>(source));
}

// Adds n frames of the source, from its frame sourceOffset on, into the interleaved output at
// outOffset. A planar source is added plane by plane, each into its own channel: the interleaved
// part add refuses a planar source of several channels, which would leave its part silent.
void TimelineMixerAddPart(AudioBuffer& out, const AudioBuffer& source, int64_t sourceOffset, int64_t outOffset,
                          int64_t n) {
    const AudioFormat* format = source.PeekAudioFormat();
    const uint32_t channels = source.GetNumChannels();
    if (!format || !format->IsPcmPlanarAudioFormat() || channels <= 1) {
        (void)out.MixAudioSamplesFromBufferPartInterleaved(source, sourceOffset, outOffset, n, 1.0, 1.0);
        return;
    }
    const int64_t frames = source.GetNumPcmSamples();
    const uint8_t* memory = source.GetMemoryPtr();
    // A source of another channel count adds nothing, as in the interleaved add.
    if (!memory || channels != out.GetNumChannels() || channels > 32 || sourceOffset < 0 || sourceOffset >= frames)
        return;
    const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
    n = std::min(n, frames - sourceOffset);
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* plane = memory + (uint64_t(c) * uint64_t(frames) + uint64_t(sourceOffset)) * info.bytesPerSample;
        (void)out.MixAudioSamplesToBufferInterleavedByMask(plane, info.bitsPerSample, info.isFloat, 1u << c,
                                                           outOffset, n, 1.0, 1.0);
    }
}

// The first part of a window that fills all of it from a source of the output's own sample type
// and layout is copied: adding it to a cleared window gives the same samples, at the cost of a
// second pass over the window. False when the part is not such a one (the caller clears and adds).
bool TimelineMixerCopyWhole(AudioBuffer& out, const AudioBuffer& source, int64_t sourceOffset, int64_t n) {
    const AudioFormat* format = source.PeekAudioFormat();
    const AudioFormat* own = out.PeekAudioFormat();
    if (!format || !own || format->GetCodecType() != own->GetCodecType() || n != out.GetNumPcmSamples() ||
        (format->IsPcmPlanarAudioFormat() && source.GetNumChannels() > 1) ||
        source.GetNumChannels() != out.GetNumChannels())
        return false;
    return out.CopyAudioSamplesFromBufferPartInterleaved(source, sourceOffset, 0, n) == n;
}

std::shared_ptr<IDebugLog> TimelineMixerProcessLog() {
    Environment env;
    return env->DebugLog();
}

}  // namespace

class TimelineMixer final : public ITimelineMixer {
public:
    explicit TimelineMixer(const TimelineMixerInfo& info);

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override { return _bufferFrames; }

    void AddMediaSource(std::shared_ptr<IMediaSource> source, const AudioPosition& position,
                        MediaStreamMode mode) override;
    void AddMediaSource(std::shared_ptr<IMediaSource> source, MediaStreamMode mode) override;
    void DelMediaSource(const std::shared_ptr<IMediaSource>& source) override;
    void DelMediaSource(const std::shared_ptr<IMediaSource>& source, const AudioPosition& position) override;
    AudioPosition GetPlaybackAudioPosition() const override { return {_audioCount.load(), _sampleRate}; }
    VideoPosition GetPlaybackVideoPosition() const override;
    AudioPosition GetItemAudioPosition(const std::shared_ptr<IMediaSource>& source) const override;
    void ResetLastVideoFrame() override;

    void EnableStatistic(bool enable) override { _pullStatistic.Enable(enable); }
    bool IsEnabledStatistic() const override { return _pullStatistic.IsEnabled(); }
    void CollectStatistic(std::wostream& os) override;

private:
    // One placed source.
    struct SourceEntry {
        std::shared_ptr<IMediaSource> source;
        MediaStreamMode mode = MediaStreamMode::Finite;
        MediaBuffer pending;    // the last buffer pulled from the source
        int64_t usable = 0;     // frames of the pending audio that may be mixed
        int64_t consumed = 0;   // of those, frames mixed so far
        int64_t endPosition = 0;  // planned end on the timeline; 0 = none
        // Removed by DelMediaSource while a pull had it in hand: the pull takes it out after.
        bool deleted = false;
    };
    // Start position (timeline frames) to entry; entries of one position keep insertion order.
    using Timeline = std::multimap<int64_t, SourceEntry>;
    // Source identity to its newest placement.
    using Index = std::map<const IMediaSource*, Timeline::iterator>;
    // One entry a pull mixes outside the mutex. Entries are taken out of the timeline only under
    // the mutex and, while a pull runs, only by that pull, so the iterator stays valid; what
    // other threads may change (the planned end) is copied in.
    struct Work {
        Timeline::iterator it;
        int64_t endPosition = 0;
        bool remove = false;
    };

    void _Place(std::shared_ptr<IMediaSource> source, const AudioPosition* position, MediaStreamMode mode);
    bool _TakeVideoFrame(MediaBuffer& result);
    // A frame of the recycled set showing the picture at `position`; made only when consumers
    // hold all of those (said in the real-time log). Null when even that fails.
    VideoBufferPtr _StandIn(const VideoBuffer& picture, const VideoPosition& position, const char* what);
    // Says that a stand-in fills the slot before the first queued frame; under `_videoMutex`.
    void _LogHole(double standIn, const AudioPosition& audio, const VideoPosition& video) const;
    MediaBuffer _MixAudioWindow();
    // Mixes the entry's part of the window; true when the entry is to be removed.
    bool _MixEntry(const Work& work, int64_t start, int64_t end, AudioBuffer& out, bool& videoSourceSeen,
                   bool& windowUntouched);
    // Under the mutex, after a pull: takes out what the pull or DelMediaSource removed.
    void _FinishPull();
    void _QueueVideoFrame(const SourceEntry& entry, int64_t entryStart, int64_t endPosition,
                          const VideoBufferPtr& frame);
    Timeline::iterator _RemoveEntry(Timeline::iterator it);
    // Under the mutex: the retired nodes move into `out`, to be freed after the mutex.
    struct RetiredNodes {
        std::array<Timeline::node_type, kTimelineMixerRetiredNodes> entries;
        std::array<Index::node_type, kTimelineMixerRetiredNodes> index;
        size_t count = 0;
    };
    void _TakeRetired(RetiredNodes& out);
    // A position converted to timeline frames; false when either rate is 0.
    bool _ToTimeline(const AudioPosition& position, int64_t& frames) const;
    double _AudioSeconds() const { return GetPlaybackAudioPosition().GetSeconds(); }
    double _VideoSeconds() const { return GetPlaybackVideoPosition().GetSeconds(); }
    // Formats into a stack buffer: the pulling thread allocates nothing for a record.
    template <class... Args>
    void _Log(FormatLiteral<Args...> format, Args... args) const;

    const std::shared_ptr<IDebugLog> _debugLog;
    impl::TimeStatistics _pullStatistic;
    // Guards the timeline and the index; never held across a pull of a source.
    mutable std::mutex _mutex;
    // Guards the video queue, the last frame and the video source; held only briefly, inside
    // `_mutex` when both are taken.
    mutable std::mutex _videoMutex;

    const MediaStreamID _audioStreamId;
    const std::shared_ptr<const AudioFormat> _audioFormat;
    const int64_t _bufferFrames;
    const MediaStreamID _videoStreamId;
    const std::shared_ptr<const VideoFormat> _videoFormat;
    const std::function<void(std::shared_ptr<IMediaSource>)> _onSourceRemoved;
    const uint32_t _sampleRate;
    const ratio::NaturalRatio32 _framePeriod;  // 0/0 without video

    // Read without the mutex; the rates above are fixed.
    std::atomic<int64_t> _audioCount{0};
    std::atomic<int64_t> _videoCount{0};

    const IMediaSource* _videoSource = nullptr;  // compared only
    // Frames waiting to be delivered; its slots are allocated with the mixer.
    impl::FixedRing<VideoBufferPtr> _videoQueue{kTimelineMixerMaxQueuedFrames};
    bool _starved = false;
    // The frame delivered last, shared (never changed: consumers may still hold it), and the
    // position a repeat of it takes.
    VideoBufferPtr _lastFrame;
    VideoPosition _repeatPosition;
    // Repeats share the last frame's pixels; pulling thread only, under `_videoMutex`.
    impl::RecycledVideoFrames _repeats;
    // The picture of a video start with no frame yet, made with the mixer (null without video):
    // the stand-in is a recycled frame that shares it, so the pull allocates nothing for it.
    VideoBufferPtr _black;
    Timeline _timeline;
    Index _index;
    // Under `_mutex`: the nodes of entries a pull removed (with the last buffer each pulled),
    // freed by the next control call rather than on the pulling thread.
    RetiredNodes _retired;
    // Under `_mutex`: a pull is mixing outside it; DelMediaSource then only marks its entry.
    bool _pulling = false;
    bool _deletedWhilePulling = false;
    // The entries of one pull. Grown by the placing threads (a spare that the pull swaps in
    // under the mutex), so the pull never allocates for it.
    std::vector<Work> _work;
    std::vector<Work> _workSpare;
    std::atomic<size_t> _entries{0};
    impl::RecycledAudioBuffers _outputs;  // pulling thread only
};

TimelineMixer::TimelineMixer(const TimelineMixerInfo& info)
    : _debugLog(TimelineMixerProcessLog()),
      _pullStatistic(L"STATISTICS: TimelineMixer (mks)", 1, impl::MicrosecondsPerClockTick()),
      _audioStreamId(info.AudioStreamId),
      _audioFormat(info.AudioFormatPtr),
      _bufferFrames(info.AudioBufferSampleSize),
      _videoStreamId(info.VideoStreamId),
      _videoFormat(info.VideoFormatPtr),
      _onSourceRemoved(info.OnSourceRemoved),
      _sampleRate(info.AudioFormatPtr->GetSampleFrequency()),
      _framePeriod(info.VideoFormatPtr ? info.VideoFormatPtr->GetFrameRate() : ratio::NaturalRatio32{}) {
    impl::ReleaseOffPullThreadStart();
    if (_videoFormat) {
        _black = VideoBuffer::Allocate(_videoFormat, VideoBuffer::RasterAllocated);
        if (_black)
            _black->MakeBlack();
    }
}

template <class... Args>
void TimelineMixer::_Log(FormatLiteral<Args...> format, Args... args) const {
    if (!_debugLog)
        return;
    char text[kTimelineMixerMaxRecord + 1];
    const int n = std::snprintf(text, sizeof text, format.get(), string_format_detail::PassArg(args)...);
    if (n <= 0)
        return;
    const std::string_view record(text, std::min(size_t(n), kTimelineMixerMaxRecord));
    // A real-time puller's record goes to the real-time ring whatever log is installed, as the
    // process log would send it there: the pull must not depend on the log's own allocations.
    if (rtlog::IsRealtimeThread()) {
        rtlog::ProcessRing().Push(-1, record);
        return;
    }
    _debugLog->LogRecord(record);
}

bool TimelineMixer::_ToTimeline(const AudioPosition& position, int64_t& frames) const {
    AudioPosition converted(0, _sampleRate);
    if (!converted.Set(position))
        return false;
    frames = converted.GetCount();
    return true;
}

VideoPosition TimelineMixer::GetPlaybackVideoPosition() const {
    return VideoPosition(_videoCount.load(), _framePeriod);
}

AudioCodecType TimelineMixer::SuggestAudioFormat(AudioCodecType, MediaStreamID id) {
    if (_audioStreamId.IsCleared() || id != _audioStreamId)
        return AudioCodecType::Undefined;
    return _audioFormat->GetCodecType();
}

VideoCodecType TimelineMixer::SuggestVideoFormat(VideoCodecType, MediaStreamID id) {
    if (!_videoFormat || _videoStreamId.IsCleared() || id != _videoStreamId)
        return VideoCodecType::Undefined;
    return _videoFormat->GetCodecType();
}

// ---- placing and removing sources --------------------------------------------------------------

void TimelineMixer::AddMediaSource(std::shared_ptr<IMediaSource> source, const AudioPosition& position,
                                   MediaStreamMode mode) {
    _Place(std::move(source), &position, mode);
}

void TimelineMixer::AddMediaSource(std::shared_ptr<IMediaSource> source, MediaStreamMode mode) {
    _Place(std::move(source), nullptr, mode);
}

void TimelineMixer::_Place(std::shared_ptr<IMediaSource> source, const AudioPosition* position,
                           MediaStreamMode mode) {
    if (!source)
        return;
    const IMediaSource* identity = source.get();
    int64_t requested = 0;
    if (position && !_ToTimeline(*position, requested))
        requested = 0;

    // The map nodes are made (and spare ones freed) outside the mutex, so the pull never waits
    // on the allocator.
    std::vector<Work> grown;
    grown.reserve(2 * _entries.load() + 8);
    Timeline staging;
    Index indexStaging;
    RetiredNodes retired;  // freed after the mutex, with the staging maps
    auto staged = staging.emplace(0, SourceEntry());
    staged->second.source = std::move(source);
    staged->second.mode = mode;
    Timeline::node_type node = staging.extract(staged);
    Index::node_type indexNode = indexStaging.extract(indexStaging.emplace(identity, Timeline::iterator()).first);

    int64_t start = 0;
    {
        std::lock_guard lock(_mutex);
        _TakeRetired(retired);
        start = std::max(requested, _audioCount.load());
        node.key() = start;
        // A multimap inserts a node after the entries already there for its key.
        const Timeline::iterator entry = _timeline.insert(std::move(node));
        const Index::iterator known = _index.find(identity);
        if (known != _index.end()) {
            known->second = entry;
        } else {
            indexNode.mapped() = entry;
            _index.insert(std::move(indexNode));
        }
        _entries.store(_timeline.size());
        // The old spare goes with `grown`, after the mutex.
        if (_timeline.size() > std::max(_work.capacity(), _workSpare.capacity()) && grown.capacity() >= _timeline.size())
            _workSpare.swap(grown);
    }
    if (_videoFormat) {
        _Log("TimelineMixer: Add media source %08X; at position=%.6f; timeline audio=%.6f video=%.6f",
             TimelineMixerSourceId(identity), AudioPosition(start, _sampleRate).GetSeconds(), _AudioSeconds(),
             _VideoSeconds());
    }
}

void TimelineMixer::DelMediaSource(const std::shared_ptr<IMediaSource>& source) {
    // Released after the mutex: dropping the last reference may tear down a whole chain.
    Timeline::node_type removed;
    Index::node_type removedIndex;
    RetiredNodes retired;
    std::lock_guard lock(_mutex);
    _TakeRetired(retired);
    const Index::iterator known = _index.find(source.get());
    if (known == _index.end())
        return;
    const Timeline::iterator entry = known->second;
    {
        std::lock_guard videoLock(_videoMutex);
        if (entry->second.source.get() == _videoSource)
            _videoSource = nullptr;
    }
    removedIndex = _index.extract(known);
    if (_pulling) {
        entry->second.deleted = true;
        _deletedWhilePulling = true;
        return;
    }
    removed = _timeline.extract(entry);
    _entries.store(_timeline.size());
}

void TimelineMixer::DelMediaSource(const std::shared_ptr<IMediaSource>& source, const AudioPosition& position) {
    enum class Outcome { Unknown, WrongPosition, TooSmall, Planned } outcome;
    int64_t end = 0;
    {
        std::lock_guard lock(_mutex);
        const Index::iterator known = _index.find(source.get());
        if (known == _index.end()) {
            outcome = Outcome::Unknown;
        } else if (!_ToTimeline(position, end)) {
            outcome = Outcome::WrongPosition;
        } else if (end <= _audioCount.load()) {
            outcome = Outcome::TooSmall;
        } else {
            known->second->second.endPosition = end;
            outcome = Outcome::Planned;
        }
    }
    const uint32_t id = TimelineMixerSourceId(source.get());
    const double endSeconds = AudioPosition(end, _sampleRate).GetSeconds();
    switch (outcome) {
    case Outcome::Unknown:
        _Log("TimelineMixer: Attempt to delete (by pos) non-existing media source %08X; timeline audio=%.6f "
             "video=%.6f",
             id, _AudioSeconds(), _VideoSeconds());
        break;
    case Outcome::WrongPosition:
        _Log("TimelineMixer: wrong position argument; attempt to delete media source %08X; timeline audio=%.6f "
             "video=%.6f",
             id, _AudioSeconds(), _VideoSeconds());
        break;
    case Outcome::TooSmall:
        _Log("TimelineMixer: too small position argument %.6f; attempt to delete media source %08X; timeline "
             "audio=%.6f video=%.6f",
             endSeconds, id, _AudioSeconds(), _VideoSeconds());
        break;
    case Outcome::Planned:
        _Log("TimelineMixer: Del media source %08X planned at %.6f; timeline audio=%.6f video=%.6f", id, endSeconds,
             _AudioSeconds(), _VideoSeconds());
        break;
    }
}

AudioPosition TimelineMixer::GetItemAudioPosition(const std::shared_ptr<IMediaSource>& source) const {
    std::lock_guard lock(_mutex);
    const Index::const_iterator known = _index.find(source.get());
    if (known == _index.end())
        return AudioPosition();
    return AudioPosition(known->second->first, _sampleRate);
}

void TimelineMixer::ResetLastVideoFrame() {
    // The frames are let go after the lock, which the pulling thread takes.
    std::vector<VideoBufferPtr> dropped;
    dropped.reserve(kTimelineMixerMaxQueuedFrames + 1);
    std::lock_guard lock(_videoMutex);
    if (!_lastFrame)
        return;
    for (; !_videoQueue.empty(); _videoQueue.PopFront())
        dropped.push_back(std::move(_videoQueue.front()));
    dropped.push_back(std::move(_lastFrame));
    _lastFrame.reset();
}

void TimelineMixer::CollectStatistic(std::wostream& os) {
    DurStatData data;
    _pullStatistic.GetStatistics(data);
    data.ToStream(os);
}

// ---- the pull ------------------------------------------------------------------------------

MediaBuffer TimelineMixer::GetMediaData() {
    impl::DuraMeasureWrapper measure(_pullStatistic);
    if (_videoFormat) {
        MediaBuffer frame;
        std::lock_guard videoLock(_videoMutex);
        if (_TakeVideoFrame(frame))
            return frame;
    }
    return _MixAudioWindow();
}

MediaBuffer TimelineMixer::_MixAudioWindow() {
    // Every buffer handle counts as a holder of the media library, so the pull makes as few
    // handles as it can: the output is built in place.
    MediaBuffer result;
    result.audio = _outputs.Take(_audioFormat, _bufferFrames);
    if (!result.audio)
        return result;
    AudioBuffer& out = *result.audio;
    // Cleared when the first part arrives, unless that part is copied over the whole window. A
    // local of the pull: the pulling thread may change between pulls (a device restarted).
    bool windowUntouched = true;

    const int64_t start = _audioCount.load();
    const int64_t end = start + _bufferFrames;
    {
        std::lock_guard lock(_mutex);
        if (_workSpare.capacity() > _work.capacity())
            _work.swap(_workSpare);
        _work.clear();
        for (auto it = _timeline.begin(); it != _timeline.end() && it->first <= end && _work.size() < _work.capacity();
             ++it)
            _work.push_back(Work{it, it->second.endPosition, false});
        _pulling = true;
    }
    // The sources are pulled without the mutex, so a slow one delays no control call.
    bool videoSourceSeen = false;
    for (Work& work : _work)
        work.remove = _MixEntry(work, start, end, out, videoSourceSeen, windowUntouched);
    {
        std::lock_guard lock(_mutex);
        _FinishPull();
    }
    if (windowUntouched)
        out.ClearAudioChannels(~0u);
    // A video source that did not fill its part of this window gives up its role. Without a
    // video format there is never one.
    if (!videoSourceSeen && _videoFormat) {
        std::lock_guard videoLock(_videoMutex);
        _videoSource = nullptr;
    }

    out.SetAudioPositionCounter(start);
    _audioCount.store(end);
    result.streamId = _audioStreamId;
    return result;
}

void TimelineMixer::_FinishPull() {
    _pulling = false;
    for (const Work& work : _work)
        if (work.remove && !work.it->second.deleted)
            _RemoveEntry(work.it);
    if (_deletedWhilePulling) {
        _deletedWhilePulling = false;
        for (auto it = _timeline.begin(); it != _timeline.end();) {
            if (!it->second.deleted) {
                ++it;
                continue;
            }
            // The source's last reference may be this one: its chain is freed off this thread.
            impl::ReleaseOffPullThread(std::move(it->second.source));
            it = _timeline.erase(it);
        }
    }
    _work.clear();
    _entries.store(_timeline.size());
}

bool TimelineMixer::_MixEntry(const Work& work, int64_t start, int64_t end, AudioBuffer& out, bool& videoSourceSeen,
                              bool& windowUntouched) {
    SourceEntry& entry = work.it->second;
    const int64_t entryStart = work.it->first;
    const int64_t endPosition = work.endPosition;
    // An entry that starts inside the window is mixed from its start; earlier ones continue at
    // the window start, so a source's audio lies contiguously from its start position.
    int64_t pos = std::max(start, entryStart);
    int barrenPulls = 0;
    for (;;) {
        if (pos >= end) {
            if (_videoFormat) {
                std::lock_guard videoLock(_videoMutex);
                if (entry.source.get() == _videoSource)
                    videoSourceSeen = true;
            }
            return false;
        }
        if (entry.consumed < entry.usable) {
            const int64_t n = std::min(entry.usable - entry.consumed, end - pos);
            // A source of another channel count adds nothing; its frames are consumed all the same.
            bool copied = false;
            if (windowUntouched) {
                windowUntouched = false;
                copied = pos == start && TimelineMixerCopyWhole(out, *entry.pending.audio, entry.consumed, n);
                if (!copied)
                    out.ClearAudioChannels(~0u);
            }
            if (!copied)
                TimelineMixerAddPart(out, *entry.pending.audio, entry.consumed, pos - start, n);
            entry.consumed += n;
            pos += n;
            continue;
        }
        if (endPosition != 0 && endPosition <= start)
            return true;
        if (barrenPulls == kTimelineMixerMaxBarrenPulls)
            return false;

        entry.pending = entry.source->GetMediaData();
        entry.usable = 0;
        entry.consumed = 0;
        if (entry.pending.IsEmpty()) {
            // A finite source that has only nothing now (a read that has not caught up) stays,
            // like a live one: its part of the window is silent and it goes on where it is next
            // pulled.
            return entry.mode == MediaStreamMode::Finite && entry.source->HasEnded();
        }
        if (entry.pending.video)
            _QueueVideoFrame(entry, entryStart, endPosition, entry.pending.video);
        const AudioBufferPtr& audio = entry.pending.audio;
        if (!audio || audio->GetNumPcmSamples() <= 0) {
            ++barrenPulls;
            continue;
        }
        int64_t offset = 0;
        if (!_ToTimeline(audio->GetAudioPosition(), offset))
            offset = 0;
        const int64_t bufferStart = entryStart + offset;
        if (endPosition != 0 && endPosition <= bufferStart)
            return true;
        entry.usable = audio->GetNumPcmSamples();
        if (endPosition != 0 && bufferStart + entry.usable > endPosition)
            entry.usable = endPosition - bufferStart;
    }
}

void TimelineMixer::_QueueVideoFrame(const SourceEntry& entry, int64_t entryStart, int64_t endPosition,
                                     const VideoBufferPtr& frame) {
    // Without a video format no frame is ever delivered, so none may pile up in the queue.
    if (!_videoFormat)
        return;
    std::lock_guard videoLock(_videoMutex);
    if (!_videoSource)
        _videoSource = entry.source.get();
    if (entry.source.get() != _videoSource)
        return;
    AudioPosition offset(0, _sampleRate);
    if (!offset.Set(frame->GetVideoPosition()))
        offset.SetCount(0);
    const int64_t framePosition = entryStart + offset.GetCount();
    if (endPosition != 0 && framePosition >= endPosition)
        return;
    frame->SetVideoPosition(AudioPosition(framePosition, _sampleRate));
    if (_videoQueue.full())
        _videoQueue.PopFront();
    _videoQueue.PushBack(frame);
    if (_starved) {
        _Log("TimelineMixer: Video queue has got buffer with PTS=%.6f; timeline audio=%.6f video=%.6f",
             frame->GetVideoPositionSeconds(), _AudioSeconds(), _VideoSeconds());
        _starved = false;
    }
}

TimelineMixer::Timeline::iterator TimelineMixer::_RemoveEntry(Timeline::iterator it) {
    SourceEntry& entry = it->second;
    {
        std::lock_guard videoLock(_videoMutex);
        if (entry.source.get() == _videoSource)
            _videoSource = nullptr;
    }
    const Index::iterator known = _index.find(entry.source.get());
    std::shared_ptr<IMediaSource> source = std::move(entry.source);
    const Timeline::iterator next = std::next(it);
    if (_retired.count < kTimelineMixerRetiredNodes) {
        // Kept whole for the next control call: the pulling thread frees no node (nor the last
        // buffer the entry pulled).
        const size_t k = _retired.count++;
        // A source placed again is indexed by its newer placement, which stays.
        if (known != _index.end() && known->second == it)
            _retired.index[k] = _index.extract(known);
        _retired.entries[k] = _timeline.extract(it);
    } else {
        if (known != _index.end() && known->second == it)
            _index.erase(known);
        _timeline.erase(it);
    }
    if (_onSourceRemoved)
        _onSourceRemoved(source);
    // Removed by a pull: unless the callback kept it, the chain is freed off the device thread.
    impl::ReleaseOffPullThread(std::move(source));
    return next;
}

void TimelineMixer::_TakeRetired(RetiredNodes& out) {
    for (size_t k = 0; k < _retired.count; ++k) {
        out.entries[k] = std::move(_retired.entries[k]);
        out.index[k] = std::move(_retired.index[k]);
    }
    out.count = _retired.count;
    _retired.count = 0;
}

bool TimelineMixer::_TakeVideoFrame(MediaBuffer& result) {
    if (!_videoFormat)
        return false;
    const VideoPosition video = GetPlaybackVideoPosition();
    const AudioPosition audio = GetPlaybackAudioPosition();
    if (video > audio)
        return false;

    VideoBufferPtr frame;
    // A source's frames come in order: when the first one queued lies in a later slot (a source
    // that starts while the stand-ins before it lag the audio), no frame will come for this
    // one, which gets a stand-in as a slot of an empty queue does. Without it the render, which
    // paces each frame by the one before, would take the queued frame for one a period early
    // and hold it back by four.
    const bool hole = !_videoQueue.empty() && _videoQueue.front()->GetVideoPosition().IsValid() &&
                      !(_videoQueue.front()->GetVideoPosition() < video + FrameCounter(1));
    if (!_videoQueue.empty() && !hole) {
        frame = std::move(_videoQueue.front());
        _videoQueue.PopFront();
    } else if (!hole && !_starved && video + FrameCounter(kTimelineMixerVideoLagFrames) > audio) {
        return false;
    } else if (video + FrameCounter(1) > audio) {
        // A stand-in for a slot only once the audio has passed the slot's end: by then every
        // frame a source has in that slot is queued. Made earlier, it would take the slot of a
        // source's first frame, which the render then drops as not later than the stand-in.
        return false;
    } else if (_lastFrame) {
        // The same pixels at the position that follows, in a frame of the recycled set; only
        // when consumers hold all of those is one made (and said in the real-time log).
        frame = _StandIn(*_lastFrame, _repeatPosition, "repeat");
        if (!frame)
            return false;
        if (!hole) {
            if (!_starved) {
                _Log("TimelineMixer: Video queue empty; duplicate last frame: PTS=%.6f; timeline audio=%.6f video=%.6f",
                     frame->GetVideoPositionSeconds(), audio.GetSeconds(), video.GetSeconds());
            }
            _starved = true;
        }
    } else {
        // The black picture made with the mixer, at the playback video position.
        frame = _black ? _StandIn(*_black, video, "black") : VideoBufferPtr();
        if (!frame)
            return false;
        if (!hole)
            _Log("TimelineMixer: Video queue empty; create black frame:  timeline audio=%.6f video=%.6f (PTS from "
                 "video timeline)",
                 audio.GetSeconds(), video.GetSeconds());
    }
    if (hole)
        _LogHole(frame->GetVideoPositionSeconds(), audio, video);

    VideoPosition next(0, _framePeriod);
    if (!next.Set(frame->GetEndingVideoPosition()))
        next = video + FrameCounter(1);
    _videoCount.store(next.GetCount());
    // What a repeat shows, and where: the frame itself is shared, not copied.
    _lastFrame = frame;
    _repeatPosition = next;
    result.video = std::move(frame);
    result.streamId = _videoStreamId;
    return true;
}

void TimelineMixer::_LogHole(double standIn, const AudioPosition& audio, const VideoPosition& video) const {
    _Log("TimelineMixer: Video queue starts at PTS=%.6f; stand-in frame: PTS=%.6f; timeline audio=%.6f video=%.6f",
         _videoQueue.front()->GetVideoPositionSeconds(), standIn, audio.GetSeconds(), video.GetSeconds());
}

VideoBufferPtr TimelineMixer::_StandIn(const VideoBuffer& picture, const VideoPosition& position, const char* what) {
    VideoBufferPtr frame = _repeats.Take(picture, position);
    if (frame)
        return frame;
    frame = VideoBuffer::Allocate(picture);
    if (!frame)
        return frame;
    frame->SetVideoPosition(position);
    rtlog::Write(1, "TimelineMixer: every recycled %s frame is held; made one: PTS=%.6f", what,
                 frame->GetVideoPositionSeconds());
    return frame;
}

std::shared_ptr<ITimelineMixer> CreateTimelineMixer(const TimelineMixerInfo& info) {
    const auto& audio = info.AudioFormatPtr;
    if (!audio || !audio->IsPcmFloatAudioFormat() || !audio->IsPcmInterleavedAudioFormat() ||
        audio->GetSampleFrequency() == 0 || audio->GetNumberOfChannels() == 0 || info.AudioBufferSampleSize < 1)
        return nullptr;
    if (info.VideoFormatPtr && !info.VideoFormatPtr->IsRasterVideoFormat())
        return nullptr;
    return std::make_shared<TimelineMixer>(info);
}

}  // namespace media
