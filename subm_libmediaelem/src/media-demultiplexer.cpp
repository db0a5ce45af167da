#include "media-demultiplexer.h"

#include <mutex>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "buffer-pts-checker.h"
#include "debuglog/RtLog.h"
#include "fixed-ring.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "media-format.h"
#include "text/string_format.h"
#include "video-buffer.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm media_demultiplexer_library_holder;

// Buffers one queue holds at most; a further one is dropped. The queue's slots are allocated
// when the demultiplexer is made, so the pulling (device) threads never allocate for it.
constexpr size_t kDemultiplexerQueueCapacity = 251;
// Pulls one output makes for one buffer of its kind at most: a source that keeps delivering only
// the other kind is not read on for ever on that output's thread.
constexpr size_t kDemultiplexerMaxPreloads = 1024;

}  // namespace

class MediaDemultiplexer;

// One output: the queue of one media kind.
class SeparatedMediaSource final : public IMediaSource {
public:
    SeparatedMediaSource(MediaDemultiplexer& owner, MediaType kind)
        : _owner(owner), _kind(kind), _queue(kDemultiplexerQueueCapacity), _ptsChecker("MediaDemultiplexer", "") {}

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override { return AudioCodecType{}; }
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType{}; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override { return SampleCounter{0}; }

    void EnqueueMediaBuffer(const MediaBuffer& buffer);
    bool HasQueued() {
        std::lock_guard lock(_mutex);
        return !_queue.empty();
    }

private:
    // Under the mutex: the buffer's position in this output's media kind, in seconds.
    double _Pts(const MediaBuffer& buffer) const {
        if (_kind == MediaType::Video)
            return buffer.video ? buffer.video->GetVideoPositionSeconds() : 0.0;
        return buffer.audio ? buffer.audio->GetAudioPositionSeconds() : 0.0;
    }
    void _LogDrop(const MediaBuffer& dropped);

    MediaDemultiplexer& _owner;
    const MediaType _kind;
    std::mutex _mutex;
    impl::FixedRing<MediaBuffer> _queue;
    BufferPtsChecker _ptsChecker;
};

class MediaDemultiplexer final : public IMediaDemultiplexer, public std::enable_shared_from_this<MediaDemultiplexer> {
public:
    MediaDemultiplexer()
        : _audio(std::make_shared<SeparatedMediaSource>(*this, MediaType::Audio)),
          _video(std::make_shared<SeparatedMediaSource>(*this, MediaType::Video)) {}

    std::shared_ptr<IMediaSource> GetDemultiplexedSource(MediaType type) override {
        SeparatedMediaSource* output = type == MediaType::Audio ? _audio.get()
                                       : type == MediaType::Video ? _video.get()
                                                                  : nullptr;
        if (!output)
            return {};
        // Sharing the demultiplexer's ownership: a consumer that holds an output keeps it.
        return std::shared_ptr<IMediaSource>(shared_from_this(), output);
    }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        std::lock_guard lock(_preloadMutex);
        _source = std::move(source);
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override {
        std::lock_guard lock(_preloadMutex);
        return _source;
    }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

    // Pulls the source once and files the buffer by kind; false when it pulled nothing. The
    // outputs pull one at a time, so any source may sit above; an output whose queue was filled
    // by the other's pull meanwhile does not pull again.
    bool PreLoadMediaData(SeparatedMediaSource& caller);

private:
    std::shared_ptr<SeparatedMediaSource> _audio;
    std::shared_ptr<SeparatedMediaSource> _video;
    mutable std::mutex _preloadMutex;
    std::shared_ptr<IMediaSource> _source;
};

bool MediaDemultiplexer::PreLoadMediaData(SeparatedMediaSource& caller) {
    std::lock_guard lock(_preloadMutex);
    if (caller.HasQueued())
        return true;
    if (!_source)
        return false;
    const MediaBuffer buffer = _source->GetMediaData();
    if (buffer.audio)
        _audio->EnqueueMediaBuffer(buffer);
    if (buffer.video)
        _video->EnqueueMediaBuffer(buffer);
    return !buffer.IsEmpty();
}

void SeparatedMediaSource::EnqueueMediaBuffer(const MediaBuffer& buffer) {
    std::lock_guard lock(_mutex);
    if (!_queue.empty()) {
        const MediaBuffer& last = _queue.back();
        // A frame repeated while it still waits is queued once.
        if (_kind == MediaType::Video && last.video.get() == buffer.video.get())
            return;
        if (_queue.full()) {
            _LogDrop(buffer);
            return;
        }
        _ptsChecker.CheckThatPts1LessThanPts2(last, buffer);
    }
    _queue.PushBack(buffer);
}

void SeparatedMediaSource::_LogDrop(const MediaBuffer& dropped) {
    // The caller is a device thread: the record goes to the real-time ring, never through the
    // log's lock.
    rtlog::Write(0,
                 "MediaDemultiplexer: %s queue too big: %zu buffers, first PTS=%.6f last PTS=%.6f; throw away "
                 "buffer PTS=%.6f",
                 _kind == MediaType::Video ? "Video" : "Audio", _queue.size(), _Pts(_queue.front()),
                 _Pts(_queue.back()), _Pts(dropped));
}

MediaBuffer SeparatedMediaSource::GetMediaData() {
    for (size_t pulls = 0; pulls < kDemultiplexerMaxPreloads; ++pulls) {
        {
            std::lock_guard lock(_mutex);
            if (!_queue.empty()) {
                MediaBuffer result = TakeMediaBuffer(_queue.front());
                _queue.PopFront();
                return result;
            }
        }
        if (!_owner.PreLoadMediaData(*this))
            break;
    }
    std::lock_guard lock(_mutex);
    if (_queue.empty())
        return {};
    MediaBuffer result = TakeMediaBuffer(_queue.front());
    _queue.PopFront();
    return result;
}

std::shared_ptr<IMediaDemultiplexer> CreateMediaDemultiplexer() {
    return std::make_shared<MediaDemultiplexer>();
}

}  // namespace media
