#pragma once

// What the audio and video prerollers share: a node on one source that drops the buffers of one
// stream lying before a target position. The first identified buffer of the node's media type
// picks the stream unless one was selected; other streams, other media and unidentified buffers
// pass unchanged, and so does everything once a buffer of the stream reaches the target. Used by
// the one thread that pulls it. Internal to the two prerollers.
//
// `Kind` gives the media type and the position type of ResetPreroll, and decides per buffer:
//     static constexpr MediaType kType;
//     using Position = ...;                        // SampleCounter, FrameCounter
//     static bool Carries(const MediaBuffer&);     // a buffer of the kind
//     static bool Reaches(MediaBuffer&, int64_t);  // passes the target (may shorten the buffer)

#include <limits>
#include <memory>
#include <utility>

#include "audio-codec-type.h"
#include "audio-position.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-graph-interfaces.h"
#include "media-source-slot.h"
#include "video-codec-type.h"

namespace media::impl {

template <class Interface, class Kind>
class StreamPreroller final : public SuggestionsPassedOn<Interface> {
public:
    MediaBuffer GetMediaData() override {
        const auto source = _source.Load();
        if (!source)
            return MediaBuffer();
        for (;;) {
            MediaBuffer buffer = source->GetMediaData();
            if (!Kind::Carries(buffer) || buffer.streamId.IsCleared())
                return TakeMediaBuffer(buffer);
            if (_stream.IsCleared())
                _stream = buffer.streamId.Clone();
            if (buffer.streamId != _stream || Kind::Reaches(buffer, _target))
                return TakeMediaBuffer(buffer);
        }
    }
    void Reset() override {
        // The old source is released once the node's state is clear.
        const auto old = _source.Exchange(nullptr);
        _stream.ClearStreamId();
        ClearProcessingState();
    }
    void ClearProcessingState() override { _target = kNoPreroll; }
    // Clears the processing state, then drops the stream's buffers before `position`.
    void ResetPreroll(typename Kind::Position position) override {
        ClearProcessingState();
        _target = position.value;
    }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        const auto old = _source.Exchange(nullptr);
        ClearProcessingState();
        _source.Store(std::move(source));
    }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == Kind::kType)
            _stream = std::move(id);
    }

private:
    using SuggestionsPassedOn<Interface>::_source;
    static constexpr int64_t kNoPreroll = std::numeric_limits<int64_t>::min();

    int64_t _target = kNoPreroll;
    MediaStreamID _stream;
};

}  // namespace media::impl
