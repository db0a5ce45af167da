#pragma once

// The codec-independent half of an audio decoder node: it pulls compressed buffers of one stream
// from its source, feeds them to the codec and returns PCM buffers of a fixed length (4608 frames
// unless a consumer proposes another) with continuous positions; when the source has nothing
// more, the frames decoded so far go out as a shorter buffer. Buffers of other streams,
// buffers without audio and empty buffers pass through unchanged.
//
// The consumer may ask for a PCM type with SuggestAudioFormat until the first buffer of the
// stream has been seen (and again after ClearProcessingState). The codec then writes the type of
// its list that holds the request best (the decoded type), and full buffers are converted to the
// requested type, layout included, when the two differ.
//
// A concrete codec implements the hooks. A node is used by the one thread that pulls its chain.

#include <cstdint>
#include <memory>

#include "audio-codec-type.h"
#include "audio-position.h"
#include "media-graph-interfaces.h"
#include "media-source-slot.h"
#include "media-stream.h"
#include "object-pool.h"

namespace media {

class AudioBuffer;
using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;

class AudioDecoderBase : public IAudioStreamDecoder {
public:
    static constexpr int64_t kDefaultBufferFrames = 4608;

    AudioDecoderBase();
    ~AudioDecoderBase() override;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    // Sets the buffer size for the node's stream (adopting it when none is selected); a size
    // below one frame, or another stream, leaves the size as it is. Answers the size in force.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
    void Reset() override;
    void ClearProcessingState() override;
    // The decoder learns its input format from the first buffer; always true.
    bool SetupAudioDecoder(std::shared_ptr<const AudioFormat> format) override;
    // Another source clears the processing state; the same source again changes nothing.
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override;

    // The type the codec writes for a requested PCM type, from its zero-terminated list: the
    // request itself when listed; otherwise the narrowest entry of the request's layout that
    // holds its precision (a float entry is trusted with 8 bits less than it has, an integer
    // entry never takes a float request), else the first entry.
    static AudioCodecType ChooseDecodedType(AudioCodecType requested, const AudioCodecType* supported);

protected:
    // Hooks of the codec.
    virtual void _ResetDecoder() = 0;
    virtual const AudioCodecType* _GetSupportedSampleFormatList() const = 0;
    virtual void _AddBytesToDecoder(const AudioBuffer& compressed) = 0;
    // Writes up to `count` decoded frames of `type` into the target from `offset`; returns the
    // frames written (0 when the codec needs more input).
    virtual SampleCounter _AddSamplesToBuffer(AudioBuffer& target, SampleCounter offset, SampleCounter count,
                                              AudioCodecType type) = 0;

private:
    bool _IsMyStream(const MediaStreamID& id);
    bool _IsMyBuffer(const MediaBuffer& buffer);
    MediaBuffer _GetSourceMediaData();
    void _SetupOutputFormat(uint32_t rate, uint32_t channels);
    AudioBufferPtr _FinishPendingBuffer();

    impl::MediaSourceSlot _source;
    AudioCodecType _decodedType = AudioCodecType::PCM32Float;
    AudioCodecType _requestedType = AudioCodecType::PCM32Float;
    std::shared_ptr<const AudioFormat> _decodedFormat;  // null: the stream is not set up
    std::shared_ptr<const AudioFormat> _outputFormat;   // null: the decoded type is delivered
    int64_t _bufferFrames = kDefaultBufferFrames;
    AudioBufferPtr _pending;
    int64_t _filled = 0;
    int64_t _nextPosition = 0;
    MediaStreamID _stream;
};

}  // namespace media
