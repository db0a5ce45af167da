#pragma once

// The codec-independent half of an audio encoder node: it pulls PCM buffers of one stream from
// its source and returns the encoded buffers the codec makes of them, one per pull. Buffers of
// other streams, buffers without PCM audio and buffers with a cleared stream id pass through
// unchanged.
//
// SetupAudioEncoder prepares the codec for its compressed target format and chooses the PCM type
// the codec takes from its list: the type proposed with SuggestAudioFormat when listed, else the
// least precise listed type that still holds the proposal's precision, else the most precise
// one. Input of another PCM type or layout is converted before it is encoded.
//
// A concrete codec implements the hooks. A node is used by the one thread that pulls its chain.
// Its output buffers are used again once their consumer has let go of them, and its queue keeps
// its room: a steady chain whose consumer drops each buffer before the next pull allocates
// nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include "audio-position.h"
#include "media-graph-interfaces.h"
#include "media-source-slot.h"
#include "media-stream.h"
#include "object-pool.h"
#include "recycled-audio-buffers.h"

namespace media {

class AudioBuffer;
using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;

class AudioEncoderBase : public IAudioStreamEncoder {
public:
    AudioEncoderBase();
    ~AudioEncoderBase() override;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    // 0: the encoder decides its buffer lengths itself.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
    void Reset() override;
    void ClearProcessingState() override;
    bool SetupAudioEncoder(std::shared_ptr<const AudioFormat> format) override;
    std::shared_ptr<const AudioFormat> QueryEncoderAudioFormat() const override { return _encoderFormat; }
    // Another source clears the processing state; the same source again changes nothing.
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override;

    // The input type for a requested type (Undefined: none) from a zero-terminated list; Undefined
    // for an empty list.
    static AudioCodecType ChooseInputType(AudioCodecType requested, const AudioCodecType* supported);

protected:
    // Hooks of the codec.
    virtual void _CleanupEncoder() = 0;
    virtual bool _SetupEncoder(const AudioFormat& format) = 0;
    virtual void _ResetEncoderState() = 0;
    virtual const AudioCodecType* _GetSupportedSampleFormatList() const = 0;
    // Takes frames of the PCM buffer (in the encoder input type) from `offset`; returns how many.
    virtual SampleCounter _AddSamplesToEncoder(const AudioBuffer& pcm, SampleCounter offset) = 0;
    // The next encoded buffer, null when none is ready.
    virtual AudioBufferPtr _GetDataFromEncoder() = 0;

    // For the codec: a buffer of that many bytes in the encoder format, stamped with the output
    // position (a recycled one where the consumer let go of it).
    AudioBufferPtr _CreateOutputAudioBuffer(uint64_t bytes);
    int64_t _GetOutputPosition() const { return _outputPosition; }
    void _SetOutputPosition(int64_t position) { _outputPosition = position; }

private:
    bool _IsMyStream(const MediaStreamID& id);
    MediaBuffer _GetSourceMediaData();
    void _CreateInterimBuffer(uint32_t rate, uint32_t channels, SampleCounter frames);
    // The input in the encoder input type; null when it cannot be converted.
    const AudioBuffer* _InputForEncoder(const AudioBuffer& input);

    impl::MediaSourceSlot _source;
    AudioCodecType _requestedInputType{};  // Undefined
    AudioCodecType _inputType{};           // Undefined
    std::shared_ptr<const AudioFormat> _encoderFormat;
    int64_t _outputPosition = 0;
    MediaStreamID _stream;
    AudioBufferPtr _interim;
    impl::RecycledAudioBuffers _outputs;
    // Encoded buffers of one input buffer, handed out from `_queueHead`; filled only once empty,
    // so clearing it keeps its room.
    std::vector<AudioBufferPtr> _queue;
    size_t _queueHead = 0;
    void _ClearQueue();
};

}  // namespace media
