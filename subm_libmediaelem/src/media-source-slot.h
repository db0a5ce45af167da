#pragma once

// The upstream reference of a processing node. The pulling thread takes a copy for the length of
// a pull or a suggestion, so a ConnectMediaSource or Reset from another thread never destroys
// the source in use; the exchange itself takes no mutex and allocates nothing.

#include <atomic>
#include <memory>
#include <utility>

#include "audio-codec-type.h"
#include "audio-position.h"
#include "media-graph-interfaces.h"
#include "media-stream.h"
#include "video-codec-type.h"

namespace media::impl {

class MediaSourceSlot {
public:
    std::shared_ptr<IMediaSource> Load() const { return _source.load(std::memory_order_acquire); }
    void Store(std::shared_ptr<IMediaSource> source) { _source.store(std::move(source), std::memory_order_release); }
    // The previous source, which the caller releases outside its own locks.
    std::shared_ptr<IMediaSource> Exchange(std::shared_ptr<IMediaSource> source) {
        return _source.exchange(std::move(source), std::memory_order_acq_rel);
    }

    // A node that passes a suggestion on unchanged: the source's answer, or "none" without a
    // source.
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) const {
        const auto source = Load();
        return source ? source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) const {
        const auto source = Load();
        return source ? source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) const {
        const auto source = Load();
        return source ? source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }

private:
    std::atomic<std::shared_ptr<IMediaSource>> _source;
};

// A node on one source slot that passes every suggestion on unchanged.
template <class Interface>
class SuggestionsPassedOn : public Interface {
public:
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        return _source.SuggestAudioFormat(codec, std::move(id));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        return _source.SuggestVideoFormat(codec, std::move(id));
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _source.SuggestAudioBufferSampleSize(frames, std::move(id));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }

protected:
    MediaSourceSlot _source;
};

}  // namespace media::impl
