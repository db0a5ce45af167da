/*
 * Pulls one buffer from the connected source per GetMediaData call and, if it carries audio of the
 * node's stream, copies that audio into a recycled buffer of the target PCM type. The stream is
 * either selected explicitly or taken from the first usable id that a pull or a suggestion brings.
 * _target and _outputFormat belong together: the format is built from _target and the first input,
 * and has to be dropped when the target changes, or conversion would go on in the old type.
 */
#include "copy-convert-media-processor.h"

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "media-format.h"
#include "video-codec-type.h"
#include "media-source-slot.h"
#include "recycled-audio-buffers.h"

namespace media {

namespace {
const impl::LibraryInitTerm copy_convert_processor_library_holder;
}

class CopyConvertMediaProcessor final : public IMediaProcessor {
public:
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType::Undefined; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _source.SuggestAudioBufferSampleSize(frames, std::move(id));
    }
    void Reset() override;
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source.Store(std::move(source)); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Audio)
            _stream = std::move(id);
    }

private:
    bool _IsMyStream(const MediaStreamID& id);
    bool _IsMyBuffer(const MediaBuffer& buffer) { return buffer.audio && _IsMyStream(buffer.streamId); }
    AudioBufferPtr _Convert(const AudioBuffer& input);

    impl::MediaSourceSlot _source;
    MediaStreamID _stream;
    AudioCodecType _target = AudioCodecType::PCM32Float;
    std::shared_ptr<const AudioFormat> _outputFormat;
    // A steady stream converts into the same few buffers once the consumers let go of them.
    impl::RecycledAudioBuffers _buffers;
};

// Has a side effect: while no stream is set, the first id that is not cleared becomes the node's
// stream, and other ids are refused until Reset or SelectStreamToProcess. Callers therefore make
// their other checks first; _IsMyBuffer tests for audio before calling this, so a buffer without
// audio cannot claim the node.
bool CopyConvertMediaProcessor::_IsMyStream(const MediaStreamID& id) {
    if (id.IsCleared())
        return false;
    if (_stream.IsCleared()) {
        _stream = id.Clone();
        return true;
    }
    return _stream == id;
}

AudioCodecType CopyConvertMediaProcessor::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    // Undefined is a query: it reports the current target for the stream already bound and binds
    // nothing.
    if (codec == AudioCodecType::Undefined)
        return (_stream.IsCleared() || _stream != id) ? AudioCodecType::Undefined : _target;
    // The PCM test comes first so that a refused type does not bind the stream.
    if (!IsPcmAudioType(codec) || !_IsMyStream(id))
        return AudioCodecType::Undefined;
    _target = codec;
    _outputFormat.reset();
    return codec;
}

void CopyConvertMediaProcessor::Reset() {
    _source.Store(nullptr);
    _stream.ClearStreamId();
    _target = AudioCodecType::PCM32Float;
    _outputFormat.reset();
}

MediaBuffer CopyConvertMediaProcessor::GetMediaData() {
    const auto source = _source.Load();
    if (!source)
        return MediaBuffer();
    MediaBuffer input = source->GetMediaData();
    if (!_IsMyBuffer(input))
        return TakeMediaBuffer(input);
    MediaBuffer result;
    result.streamId = std::move(input.streamId);
    result.video = std::move(input.video);
    // Audio without a format cannot be converted; the result then keeps its stream id and video
    // but has no audio.
    if (input.audio->PeekAudioFormat())
        result.audio = _Convert(*input.audio);
    return result;
}

AudioBufferPtr CopyConvertMediaProcessor::_Convert(const AudioBuffer& input) {
    if (!_outputFormat) {
        const AudioFormatPtr& format = input.GetAudioFormatPtr();
        _outputFormat = std::make_shared<const AudioFormat>(_target, format->GetSampleFrequency(),
                                                            format->GetNumberOfChannels());
    }
    const SampleCounter frames = input.GetNumPcmSamples();
    AudioBufferPtr output = _buffers.Take(_outputFormat, frames.value);
    if (!output)
        return output;
    // The target may lay the channels out otherwise than the input (interleaved into planar or
    // back), which a plain sample copy refuses: that would deliver silence.
    const bool copied = frames > 0 && input.GetNumChannels() == output->GetNumChannels() &&
        IsPcmAudioType(input.GetAudioCodecType()) && output->CopyAudio(input, 0, 0, frames) == frames;
    // A refused or partial copy is wiped whole, so that no half-copied or earlier samples are
    // delivered.
    if (!copied)
        output->ClearAudioChannels(~0u);
    // Set for silence too, so the output keeps its place on the input's timeline.
    output->SetAudioPositionCounter(input.GetAudioPositionCounter());
    return output;
}

std::shared_ptr<IMediaProcessor> CreateCopyConvertMediaProcessor() {
    return std::make_shared<CopyConvertMediaProcessor>();
}

}  // namespace media
