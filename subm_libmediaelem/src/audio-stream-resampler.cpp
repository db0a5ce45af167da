/*
 * Changes the sample rate of one PCM stream and delivers it in blocks of a set size. A pull first
 * looks for a finished block in the converter and otherwise feeds it source buffers until one is
 * ready, so one call may pull the source several times or not at all. SetupResampling and
 * SuggestAudioFormat must both have succeeded before audio flows; they only store values, and the
 * next pull restarts the converter. EndOfInput releases the remainder, whose last block may be
 * short.
 */
#include "audio-stream-resampler.h"

#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-position.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-source-slot.h"
#include "recycled-audio-buffers.h"
#include "resample/audio_resampler.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_stream_resampler_library_holder;
constexpr int64_t kResamplerDefaultBlockFrames = 1024;
constexpr double kResamplerMaxRatio = 2.0;
}  // namespace

class AudioStreamResamplerBySoXr final : public IAudioStreamResampler {
public:
    AudioStreamResamplerBySoXr() { Reset(); }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType::Undefined; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;
    void Reset() override;
    // Audio still held in the converter is discarded by the next _Setup, which clears it. Rates,
    // channels, stream and sample type stay as they are.
    void ClearProcessingState() override {
        _outputPosition = 0;
        _setupNeeded = true;
        _draining = false;
    }
    bool SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) override;
    void EndOfInput() override;
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Audio)
            _stream = id.Clone();
    }

private:
    bool _IsMyStream(const MediaStreamID& id);
    bool _Setup();
    AudioBufferPtr _TakeBlock();
    // The working sample format as an interleaved codec type.
    AudioCodecType _WorkingCodec() const {
        return GetPcmCodecType(PcmFormatInfo{_workBits, _workBits / 8, _workFloat, false, false});
    }

    impl::MediaSourceSlot _source;
    uint32_t _inputRate = 0;
    uint32_t _outputRate = 0;
    uint32_t _channels = 0;
    AudioCodecType _streamCodec = AudioCodecType::PCM32Float;
    int64_t _blockFrames = kResamplerDefaultBlockFrames;
    std::shared_ptr<const AudioFormat> _outputFormat;
    // Counted in frames at the output rate, not the input rate.
    int64_t _outputPosition = 0;
    MediaStreamID _stream;
    std::shared_ptr<dsp::IAudioResampler> _resampler;
    // Zero until SuggestAudioFormat accepts a type, and _Setup refuses zero. The default
    // _streamCodec alone is therefore not enough to start.
    uint32_t _workBits = 0;
    bool _workFloat = false;
    bool _setupNeeded = true;
    // Set by each setup: the next input then fixes the output position again.
    bool _firstInput = true;
    // The input has ended and the converter has been flushed: what it holds goes out in blocks of
    // at most the block size.
    bool _draining = false;
    // Input converted to the working format; grows to the largest input and is reused.
    std::vector<uint8_t> _scratch;
    impl::RecycledAudioBuffers _outputs;
};

// As in the mixer, asking also binds: the first id that is not cleared becomes this node's stream
// if none was selected.
bool AudioStreamResamplerBySoXr::_IsMyStream(const MediaStreamID& id) {
    if (id.IsCleared())
        return false;
    if (_stream.IsCleared()) {
        _stream = id.Clone();
        return true;
    }
    return _stream == id;
}

bool AudioStreamResamplerBySoXr::SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) {
    // All three values are required and a zero leaves the stored ones untouched, unlike in the
    // mixer, where zero means keep.
    if (channels == 0 || inputRate == 0 || outputRate == 0)
        return false;
    _channels = channels;
    _inputRate = inputRate;
    _outputRate = outputRate;
    _setupNeeded = true;
    _draining = false;
    return true;
}

AudioCodecType AudioStreamResamplerBySoXr::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    if (codec == AudioCodecType::Undefined)
        return (!_stream.IsCleared() && _stream == id) ? _streamCodec : AudioCodecType::Undefined;
    if (!IsPcmAudioType(codec))
        return AudioCodecType::Undefined;
    const PcmFormatInfo& info = GetPcmFormatInfo(codec);
    if (info.isPlanar || info.isMsbFirst) {
        // A running converter stops too: the next setup fails until a type is accepted.
        _streamCodec = AudioCodecType::Undefined;
        _setupNeeded = true;
        return AudioCodecType::Undefined;
    }
    if (!_IsMyStream(id))
        return AudioCodecType::Undefined;
    _streamCodec = codec;
    // The converter takes 16- and 32-bit integers and 32- and 64-bit floats; 8 and 24 bits run as 32.
    _workFloat = info.isFloat;
    // A 24-bit stream gets _workBits 32 while _streamCodec stays 24-bit: the converter runs on
    // 32-bit integers and the delivered blocks are 24-bit again.
    _workBits = (info.isFloat || info.bitsPerSample == 16) ? info.bitsPerSample : 32;
    _setupNeeded = true;
    return codec;
}

SampleCounter AudioStreamResamplerBySoXr::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    // A size below one frame would make every pull deliver nothing: keep the current one.
    if (frames.value < 1 || !_IsMyStream(id))
        return _blockFrames;
    // The size applies to the output blocks and is not passed to the source, because input and
    // output lengths differ here. It takes effect with the next block, without a new setup.
    _blockFrames = frames.value;
    return _blockFrames;
}

void AudioStreamResamplerBySoXr::Reset() {
    const auto old = _source.Exchange(nullptr);
    _inputRate = _outputRate = _channels = 0;
    _streamCodec = AudioCodecType::PCM32Float;
    _blockFrames = kResamplerDefaultBlockFrames;
    _outputFormat.reset();
    _outputPosition = 0;
    _stream.ClearStreamId();
    _resampler = dsp::CreateAudioResamplerSoX();
    _setupNeeded = true;
    _draining = false;
}

void AudioStreamResamplerBySoXr::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    if (source == _source.Load())
        return;
    // Noted before the move, which leaves the parameter empty.
    const bool connected = source != nullptr;
    const auto old = _source.Exchange(std::move(source));
    if (connected)
        _setupNeeded = true;
}

bool AudioStreamResamplerBySoXr::_Setup() {
    if (!_resampler)
        return false;
    // Clearing comes before the checks, so a failed setup leaves no old audio behind. The flag
    // stays set in that case, and the next pull tries again.
    _resampler->Clear();
    if (_channels == 0 || _workBits == 0 || !IsPcmAudioType(_streamCodec))
        return false;
    // Channels and sample type are the same on both sides, so the converter changes nothing but
    // the rate.
    if (!_resampler->SetPcmInFormat(_inputRate, _channels, _workBits, _workFloat) ||
        !_resampler->SetPcmOutFormat(_outputRate, _channels, _workBits, _workFloat))
        return false;
    if (!_resampler->Start(0, false, kResamplerMaxRatio))
        return false;
    _setupNeeded = false;
    _firstInput = true;
    _draining = false;
    // Delivered buffers keep the format they were made with: another setup makes a new one.
    if (!_outputFormat || _outputFormat->GetCodecType() != _streamCodec ||
        _outputFormat->GetSampleFrequency() != _outputRate || _outputFormat->GetNumberOfChannels() != _channels)
        _outputFormat = std::make_shared<const AudioFormat>(_streamCodec, _outputRate, _channels);
    return true;
}

void AudioStreamResamplerBySoXr::EndOfInput() {
    // Without any input since the last setup there is nothing to flush, and a second call while
    // draining has no effect.
    if (_setupNeeded || _firstInput || _draining || !_resampler)
        return;
    // A converter that cannot drain keeps what it holds: the stream ends as it did.
    _draining = _resampler->Flush();
}

AudioBufferPtr AudioStreamResamplerBySoXr::_TakeBlock() {
    if (_blockFrames < 1)
        return {};
    const unsigned long available = _resampler->GetAvailableOutputSamples();
    unsigned long frames = static_cast<unsigned long>(_blockFrames);
    // With a block size of 1024 and 300 frames available, nothing is returned while input
    // continues, and the 300 wait for more. Once draining, they go out as a short block.
    if (available < frames) {
        if (!_draining || available == 0)
            return {};
        frames = available;
    }
    const void* samples = _resampler->GetPtrToOutSamples(frames);
    if (!samples)
        return {};
    const int64_t count = static_cast<int64_t>(frames);
    AudioBufferPtr block = _outputs.Take(_outputFormat, count);
    if (!block)
        return {};
    // The pointer refers to samples still held by the converter, so they are copied before they
    // are dropped. If no block could be had, the function has already returned and the samples
    // remain for the next pull.
    block->PutAudioSamplesToBufferInterleaved(samples, _workBits, _workFloat, 0, count);
    (void)_resampler->DropSamples(frames);
    block->SetAudioPositionCounter(_outputPosition);
    // Positions follow from the frames delivered: starting at 0 with blocks of 1024 they run 0,
    // 1024, 2048, without gaps or overlaps.
    _outputPosition += count;
    return block;
}

MediaBuffer AudioStreamResamplerBySoXr::GetMediaData() {
    const auto source = _source.Load();
    if (!source || !_resampler)
        return MediaBuffer();
    if (_setupNeeded && !_Setup())
        return MediaBuffer();
    for (;;) {
        // Finished output goes first. Doubling the rate turns 1024 input frames into about 2048,
        // enough for two blocks, so a later call can be served without pulling the source.
        if (AudioBufferPtr block = _TakeBlock()) {
            MediaBuffer out;
            out.audio = std::move(block);
            out.streamId = _stream;
            return out;
        }
        MediaBuffer input = source->GetMediaData();
        // An empty result or another stream's buffer ends the loop and is handed on. Audio already
        // in the converter stays there and counts towards the next block.
        if (!input.audio || input.streamId.IsCleared() || !_IsMyStream(input.streamId))
            return input;
        const AudioBuffer& audio = *input.audio;
        const int64_t frames = audio.GetNumPcmSamples().value;
        // A buffer of another channel count would be read past its end.
        if (frames <= 0 || !audio.GetMemoryPtr() || audio.GetNumChannels() != _channels)
            return MediaBuffer();
        const void* samples = audio.GetMemoryPtr();
        // The working codec is interleaved, so planar input differs from it even with equal bits
        // and is converted too.
        if (audio.GetAudioCodecType() != _WorkingCodec()) {
            // Converted (and interleaved) into the reused scratch memory.
            const size_t bytes = size_t(frames) * _channels * (_workBits / 8);
            // For 1000 stereo frames at 32 bits this is 1000 * 2 * 4 = 8000 bytes. The memory is
            // not shrunk for smaller inputs, so only the first part of it may be valid.
            if (_scratch.size() < bytes)
                _scratch.resize(bytes);
            if (audio.GetAudioFromBuffer(_scratch.data(), _workBits, _workFloat, frames, _channels, false, 0, 0,
                                         frames) != frames)
                return MediaBuffer();
            samples = _scratch.data();
        }
        if (!_resampler->Put(samples, static_cast<unsigned long>(frames)))
            return MediaBuffer();
        // Only the first input after a setup sets the position, expressed at the output rate: one
        // second in is 44100 at 44.1 kHz and 48000 at 48 kHz. Positions of later inputs are not
        // read; the count simply runs on.
        if (_firstInput) {
            _firstInput = false;
            AudioPosition position(0, _outputRate);
            (void)position.Set(audio.GetAudioPosition());
            _outputPosition = position.GetCount();
        }
    }
}

std::shared_ptr<IAudioStreamResampler> CreateAudioStreamResampler() {
    return std::make_shared<AudioStreamResamplerBySoXr>();
}

}  // namespace media
