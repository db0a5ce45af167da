/*
 * Pulls one buffer per call from the connected source and returns it with another channel count,
 * in the sample type agreed through SuggestAudioFormat. The base class holds the source, the
 * stream id and the formats, turns planar input into interleaved working samples, and stamps the
 * result with the input's position. The derived class picks the mixing rule and writes into a
 * recycled buffer. Setup can stay incomplete until the first buffer supplies the missing rate and
 * input channel count, so _setupNeeded is checked again on each pull of the mixer's stream. Other
 * streams pass through untouched.
 */
#include "audio-stream-channel-mixer.h"

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-source-slot.h"
#include "recycled-audio-buffers.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_stream_channel_mixer_library_holder;

// Channel masks are 32 bits wide.
constexpr uint32_t kChannelMixerMaxChannels = 32;
constexpr double kSurroundToStereoWeight = 0.707;

// A mask with the lowest bits set, one for each leading channel: 2 gives 0x3 and 6 gives 0x3F. The
// count 32 is answered separately because shifting a 32-bit value by its full width is undefined.
uint32_t ChannelMixerLowMask(uint32_t channels) {
    return channels >= 32 ? ~0u : (1u << channels) - 1u;
}

// 5.1 in WAVE order to stereo: the centre and both back channels, averaged, are added to left and
// right with the weight; the LFE channel does not contribute.
template <class T>
void FoldSurroundToStereo(const T* in, T* out, int64_t frames) {
    const T weight = T(kSurroundToStereoWeight);
    for (int64_t i = 0; i < frames; ++i, in += 6, out += 2) {
        // Worked example: left 0.3, centre 0.3 and silent back channels give m = 0.1, so left
        // becomes 0.3 + 0.0707 = 0.3707. Dividing by three keeps m within the range of its inputs.
        const T m = (in[2] + in[4] + in[5]) / T(3);
        out[0] = in[0] + weight * m;
        out[1] = in[1] + weight * m;
    }
}

}  // namespace

class AudioStreamChannelMixerBase : public IAudioStreamChannelMixer {
public:
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType::Undefined; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
    void Reset() override;
    // Every pull is mixed on its own and no audio is carried to the next one, so there is nothing
    // to clear.
    void ClearProcessingState() override {}
    bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels, uint32_t sampleRate) override;
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        // The setup is kept when the source changes, so a new source must deliver the channel
        // count already stored or its buffers are dropped.
        if (source != _source.Load())
            (void)_source.Exchange(std::move(source));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Audio)
            _stream = id.Clone();
    }

protected:
    // A new buffer of the input's frames in the output format; null when it cannot be made.
    virtual AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) = 0;

    // A reused buffer of `format` holding `frames` frames.
    static AudioBuffer* _Scratch(AudioBufferPtr& scratch, const std::shared_ptr<const AudioFormat>& format,
                                 int64_t frames);

    uint32_t _inputChannels = 0;
    uint32_t _outputChannels = 0;
    uint32_t _sampleRate = 0;
    // The type the averaging and folding are done in, a 32- or 64-bit float while a type is
    // accepted. It differs from _outputCodec when integers are delivered; the mix is then
    // converted in a last step.
    AudioCodecType _workingCodec = AudioCodecType::PCM32Float;
    AudioCodecType _outputCodec = AudioCodecType::PCM32Float;
    // The output channel count in the working codec: the layout of a mix before conversion to the
    // output type.
    std::shared_ptr<const AudioFormat> _wideFormat;
    std::shared_ptr<const AudioFormat> _monoFormat;
    std::shared_ptr<const AudioFormat> _threeFormat;
    std::shared_ptr<const AudioFormat> _outputFormat;
    // Planar input, laid out interleaved in the working codec before it is mixed.
    std::shared_ptr<const AudioFormat> _interleavedInputFormat;
    AudioBufferPtr _interleavedInput;
    impl::RecycledAudioBuffers _outputs;

private:
    bool _IsMyStream(const MediaStreamID& id);
    bool _Setup();

    impl::MediaSourceSlot _source;
    MediaStreamID _stream;
    bool _setupNeeded = true;
};

// This is more than a test: while no stream is selected, the first id that is not cleared becomes
// the mixer's stream, and from then on other ids are refused until Reset or a new selection.
bool AudioStreamChannelMixerBase::_IsMyStream(const MediaStreamID& id) {
    if (id.IsCleared())
        return false;
    if (_stream.IsCleared()) {
        _stream = id.Clone();
        return true;
    }
    return _stream == id;
}

AudioBuffer* AudioStreamChannelMixerBase::_Scratch(AudioBufferPtr& scratch,
                                                   const std::shared_ptr<const AudioFormat>& format, int64_t frames) {
    // Comparing addresses is enough because _Setup replaces a format object only when codec, rate
    // or channel count changes. A new address therefore means the old scratch memory has the wrong
    // layout.
    if (!scratch || scratch->PeekAudioFormat() != format.get()) {
        scratch = AudioBuffer::Allocate(format, SampleCounter(frames));
        return scratch.get();
    }
    // Keeps its memory when shrinking, so a steady stream allocates nothing here.
    return scratch->SetPcmSampleSize(frames, false) ? scratch.get() : nullptr;
}

AudioCodecType AudioStreamChannelMixerBase::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    // Undefined is a question, not a proposal: it returns the current output type for the mixer's
    // own stream and changes nothing.
    if (codec == AudioCodecType::Undefined)
        return (!_stream.IsCleared() && _stream == id) ? _outputCodec : AudioCodecType::Undefined;
    if (!IsPcmAudioType(codec))
        return AudioCodecType::Undefined;
    const PcmFormatInfo& info = GetPcmFormatInfo(codec);
    if (info.isPlanar || info.isMsbFirst) {
        // With both codecs undefined _Setup fails, so pulls of this stream return empty buffers
        // until an interleaved, least-significant-byte-first type is accepted.
        _workingCodec = _outputCodec = AudioCodecType::Undefined;
        _setupNeeded = true;
        return AudioCodecType::Undefined;
    }
    if (!_IsMyStream(id))
        return AudioCodecType::Undefined;
    _outputCodec = codec;
    if (codec == AudioCodecType::PCM32Float || codec == AudioCodecType::PCM64Float)
        _workingCodec = codec;
    else
        _workingCodec = info.bitsPerSample <= 24 ? AudioCodecType::PCM32Float : AudioCodecType::PCM64Float;
    // This may fail simply because the channel counts or the rate are not known yet. The flag then
    // stays set and GetMediaData tries again.
    _setupNeeded = !_Setup();
    return _outputCodec;
}

SampleCounter AudioStreamChannelMixerBase::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    if (!_IsMyStream(id))
        return 0;
    // The mixer keeps no block size of its own: one input buffer gives one output buffer of equal
    // length, so the source's answer holds for the output too.
    const auto source = _source.Load();
    return source ? source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
}

void AudioStreamChannelMixerBase::Reset() {
    (void)_source.Exchange(nullptr);
    _inputChannels = _outputChannels = _sampleRate = 0;
    _workingCodec = _outputCodec = AudioCodecType::PCM32Float;
    _wideFormat.reset();
    _monoFormat.reset();
    _threeFormat.reset();
    _outputFormat.reset();
    _interleavedInputFormat.reset();
    _interleavedInput.reset();
    // With the id cleared, the next stream seen or suggested is adopted as if the mixer were new.
    _stream.ClearStreamId();
    _setupNeeded = true;
}

bool AudioStreamChannelMixerBase::SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels,
                                                     uint32_t sampleRate) {
    if (inputChannels != 0)
        _inputChannels = inputChannels;
    if (outputChannels != 0)
        _outputChannels = outputChannels;
    if (sampleRate != 0)
        _sampleRate = sampleRate;
    _setupNeeded = !_Setup();
    // True does not mean that the setup is complete. After Reset, the arguments (0, 2, 0) return
    // true although _Setup failed; the first buffer then supplies the input channels and the rate.
    return _outputChannels != 0;
}

bool AudioStreamChannelMixerBase::_Setup() {
    // Both counts are limited to the mask width, since the mixing rules address channels by bits
    // of a 32-bit mask.
    if (_inputChannels == 0 || _sampleRate == 0 || _outputChannels == 0 || !IsPcmAudioType(_workingCodec) ||
        !IsPcmAudioType(_outputCodec) || _inputChannels > kChannelMixerMaxChannels ||
        _outputChannels > kChannelMixerMaxChannels)
        return false;
    // New format objects, not changed ones: buffers already delivered keep the format they had.
    auto make = [this](std::shared_ptr<const AudioFormat>& format, AudioCodecType codec, uint32_t channels) {
        if (!format || format->GetCodecType() != codec || format->GetSampleFrequency() != _sampleRate ||
            format->GetNumberOfChannels() != channels)
            format = std::make_shared<const AudioFormat>(codec, _sampleRate, channels);
    };
    make(_wideFormat, _workingCodec, _outputChannels);
    make(_monoFormat, _workingCodec, 1);
    make(_threeFormat, _workingCodec, 3);
    make(_interleavedInputFormat, _workingCodec, _inputChannels);
    // When no conversion is needed both names share one format object, and the mixing code can
    // write straight into the delivered buffer.
    if (_outputCodec == _workingCodec)
        _outputFormat = _wideFormat;
    else
        make(_outputFormat, _outputCodec, _outputChannels);
    return true;
}

MediaBuffer AudioStreamChannelMixerBase::GetMediaData() {
    const auto source = _source.Load();
    if (!source)
        return MediaBuffer();
    MediaBuffer input = source->GetMediaData();
    // Empty results, buffers without audio and other streams go back to the caller as they came.
    // The call to _IsMyStream comes last, so only a buffer that holds audio can claim an
    // unselected mixer.
    if (!input.audio || input.streamId.IsCleared() || !_IsMyStream(input.streamId))
        return input;
    const AudioBuffer& audio = *input.audio;
    // Only values still unknown are taken from the buffer. A count given through
    // SetupChannelMixing is kept and later compared with each input.
    if (_sampleRate == 0)
        _sampleRate = audio.GetSampleFrequency();
    if (_inputChannels == 0)
        _inputChannels = audio.GetNumChannels();
    if (_setupNeeded) {
        _setupNeeded = !_Setup();
        if (_setupNeeded)
            return MediaBuffer();
    }
    // A buffer of another channel count than the mixer was set up for cannot be mixed by its
    // rules (and would be read past its end): it is dropped like one that fails the setup.
    if (!audio.IsPcmAudioBuffer() || audio.GetNumChannels() != _inputChannels)
        return MediaBuffer();
    const AudioBuffer* mixInput = &audio;
    if (audio.PeekAudioFormat()->IsPcmPlanarAudioFormat()) {
        const int64_t frames = audio.GetNumPcmSamples().value;
        AudioBuffer* interleaved = _Scratch(_interleavedInput, _interleavedInputFormat, frames);
        // The interleaved format uses the working codec, so this one copy changes both the layout
        // and the sample type. A short copy drops the buffer, because the rest of the scratch
        // would hold older audio.
        if (!interleaved || interleaved->CopyAudio(audio, 0, 0, frames).value != frames)
            return MediaBuffer();
        mixInput = interleaved;
    }
    AudioBufferPtr mixed = _PerformChannelMixing(*mixInput);
    if (!mixed)
        return MediaBuffer();
    // Mixing keeps the frame count and the rate, so the input's position is valid for the output
    // without rescaling.
    mixed->SetAudioPositionCounter(audio.GetAudioPositionCounter());
    MediaBuffer out;
    out.audio = std::move(mixed);
    out.streamId = _stream;
    return out;
}

class AudioStreamChannelMixer final : public AudioStreamChannelMixerBase {
public:
    AudioStreamChannelMixer() { Reset(); }

protected:
    AudioBufferPtr _PerformChannelMixing(const AudioBuffer& input) override;

private:
    bool _ToMono(const AudioBuffer& input, AudioBuffer& result, int64_t frames);
    bool _SurroundToStereo(const AudioBuffer& input, AudioBuffer& result, int64_t frames);

    AudioBufferPtr _mono;
    AudioBufferPtr _wide;
    AudioBufferPtr _surroundInput;
};

bool AudioStreamChannelMixer::_ToMono(const AudioBuffer& input, AudioBuffer& result, int64_t frames) {
    // If the output is already the working type, the average is written directly into the result.
    // Otherwise it is formed in floats first and converted once, so rounding to integers happens
    // after the averaging.
    if (_outputCodec == _workingCodec)
        return result.MixChannelsFromBufferPartAndPutToMonoBuffer(input, 0, 0, frames).value == frames;
    AudioBuffer* mono = _Scratch(_mono, _monoFormat, frames);
    return mono && mono->MixChannelsFromBufferPartAndPutToMonoBuffer(input, 0, 0, frames).value == frames &&
           result.CopyAudio(*mono, 0, 0, frames).value == frames;
}

bool AudioStreamChannelMixer::_SurroundToStereo(const AudioBuffer& input, AudioBuffer& result, int64_t frames) {
    // The working codec in interleaved memory, used in place when the input already is one.
    const AudioBuffer* source = &input;
    // The fold reads raw memory as float or double, so any other sample type must be converted
    // first. Planar input has been interleaved by GetMediaData before it gets here.
    if (input.GetAudioCodecType() != _workingCodec) {
        AudioBuffer* converted = _Scratch(_surroundInput, _interleavedInputFormat, frames);
        if (!converted || converted->CopyAudio(input, 0, 0, frames).value != frames)
            return false;
        source = converted;
    }
    AudioBuffer* target = &result;
    // The fold also writes raw working samples, so an integer output needs a float buffer in
    // between, which the last line converts into the result.
    if (_outputCodec != _workingCodec) {
        target = _Scratch(_wide, _wideFormat, frames);
        if (!target)
            return false;
    }
    // SuggestAudioFormat chooses only these two float types and _Setup rejects an undefined one,
    // so the else branch can rely on 32-bit floats.
    if (_workingCodec == AudioCodecType::PCM64Float)
        FoldSurroundToStereo(reinterpret_cast<const double*>(source->GetMemoryPtr()),
                             reinterpret_cast<double*>(target->GetMemoryPtr()), frames);
    else
        FoldSurroundToStereo(reinterpret_cast<const float*>(source->GetMemoryPtr()),
                             reinterpret_cast<float*>(target->GetMemoryPtr()), frames);
    return target == &result || result.CopyAudio(*target, 0, 0, frames).value == frames;
}

// The order of the cases matters. Mono output is tested first, mono input before widening so that
// it reaches every channel and not just the first, and 6 to 2 before the general reduction, which
// would only keep the two leading channels.
AudioBufferPtr AudioStreamChannelMixer::_PerformChannelMixing(const AudioBuffer& input) {
    const int64_t frames = input.GetNumPcmSamples().value;
    const uint32_t in = _inputChannels;
    const uint32_t out = _outputChannels;
    AudioBufferPtr result = _outputs.Take(_outputFormat, frames);
    // A buffer of zero frames is returned as it is, so an empty input still gives an output buffer
    // with a position.
    if (!result || frames == 0)
        return result;
    bool ok = true;
    if (out == 1) {
        ok = _ToMono(input, *result, frames);
    } else if (in == 1) {
        // Each pass writes the single input channel into one output channel: for stereo the masks
        // are 1 and 2. The setup limit of 32 channels keeps the shift valid.
        for (uint32_t k = 0; k < out && ok; ++k)
            ok = result->InsertAudioChannelsFrom(input, 1u << k).value == frames;
    } else if (in == out) {
        ok = result->CopyAudio(input, 0, 0, frames).value == frames;
    } else if (in < out) {
        // The result may be a reused buffer with old audio in it, so all channels are silenced
        // before the input is inserted. Going from 2 to 6, mask 0x3 fills the first two and the
        // other four stay silent.
        result->ClearAudioChannels(~0u);
        ok = result->InsertAudioChannelsFrom(input, ChannelMixerLowMask(in)).value == frames;
    } else if (in == 6 && out == 2) {
        ok = _SurroundToStereo(input, *result, frames);
    } else {
        // For 6 to 4 the mask is 0xF: the first four channels are kept and the last two are left
        // out, not mixed in.
        ok = result->SelectAudioChannelsFrom(input, ChannelMixerLowMask(out)).value == frames;
    }
    return ok ? result : AudioBufferPtr();
}

std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type) {
    if (type != ChannelMixerType::Default)
        return nullptr;
    return std::make_shared<AudioStreamChannelMixer>();
}

}  // namespace media
