/*
 * Pulls PCM of one stream, converts it to a type the codec accepts, and queues the encoded
 * buffers, handing out one per call. SetupAudioEncoder must succeed first: until _encoderFormat is
 * set, a pull returns an empty buffer without touching the source. Each input buffer is fed to the
 * codec in steps, and the output is collected after each step, so one input can yield several
 * queued buffers. The source is asked again when the queue has been handed out completely.
 */
#include "audio-encoding-common.h"

#include <utility>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "media-buffer.h"
#include "media-format.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_encoding_library_holder;

// Pulls within one GetMediaData that gave the codec no frames; then the call gives up
// for now.
constexpr int kEncoderMaxBarrenPulls = 16;

// Bits the type holds; a float type is trusted with 8 bits less than it has.
int EncoderPrecision(AudioCodecType type) {
    const PcmFormatInfo& info = GetPcmFormatInfo(type);
    return int(info.bitsPerSample) - (info.isFloat ? 8 : 0);
}

}  // namespace

AudioEncoderBase::AudioEncoderBase() = default;
AudioEncoderBase::~AudioEncoderBase() = default;

// An exact match wins at once. Otherwise the candidate climbs to higher precision while it is
// below the request, then drops to the lowest precision that still holds it. With 64-bit float (56
// trusted bits) and 16-bit integer on offer, a 32-bit float request needs 24 bits and stays with
// the 64-bit float, while an 8-bit integer request settles on 16 bits.
AudioCodecType AudioEncoderBase::ChooseInputType(AudioCodecType requested, const AudioCodecType* supported) {
    AudioCodecType candidate = AudioCodecType::Undefined;
    const bool hasRequest = requested != AudioCodecType::Undefined;
    const int wanted = EncoderPrecision(requested);
    for (const AudioCodecType* entry = supported; entry && *entry != AudioCodecType::Undefined; ++entry) {
        if (hasRequest && *entry == requested)
            return requested;
        if (candidate == AudioCodecType::Undefined) {
            candidate = *entry;
            continue;
        }
        const int have = EncoderPrecision(candidate);
        const int precision = EncoderPrecision(*entry);
        // Without a request the search just climbs, so the most precise entry wins, and the first
        // of equals is kept.
        if (!hasRequest || have < wanted) {
            if (precision > have)
                candidate = *entry;
        } else if (precision < have && precision >= wanted) {
            candidate = *entry;
        }
    }
    return candidate;
}

bool AudioEncoderBase::_IsMyStream(const MediaStreamID& id) {
    if (id.IsCleared())
        return false;
    // An empty selection adopts the first valid id, so calling this test can fix the node's
    // stream.
    if (!_stream.IsCleared())
        return _stream == id;
    _stream = id.Clone();
    return true;
}

MediaBuffer AudioEncoderBase::_GetSourceMediaData() {
    const auto source = _source.Load();
    return source ? source->GetMediaData() : MediaBuffer();
}

void AudioEncoderBase::SelectStreamToProcess(MediaStreamID id, MediaType type) {
    if (type == MediaType::Audio)
        _stream = id.Clone();
}

AudioCodecType AudioEncoderBase::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    if (!_stream.IsCleared() && _stream != id)
        return AudioCodecType::Undefined;
    // A query answers the stored request, which is Undefined until a consumer has proposed a PCM
    // type.
    if (codec == AudioCodecType::Undefined)
        return _requestedInputType;
    if (!IsPcmAudioType(codec))
        return AudioCodecType::Undefined;
    // The stored type takes effect at the next SetupAudioEncoder, where the input type is chosen;
    // a running setup keeps its own.
    _requestedInputType = codec;
    return codec;
}

VideoCodecType AudioEncoderBase::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType::Undefined;
}

SampleCounter AudioEncoderBase::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) {
    return 0;
}

bool AudioEncoderBase::SetupAudioEncoder(std::shared_ptr<const AudioFormat> format) {
    // Cleared before the attempt, so a failed setup also ends the previous one, and GetMediaData
    // returns empty buffers until another succeeds.
    _encoderFormat.reset();
    _inputType = AudioCodecType::Undefined;
    if (!format || !_SetupEncoder(*format))
        return false;
    const AudioCodecType input = ChooseInputType(_requestedInputType, _GetSupportedSampleFormatList());
    if (input == AudioCodecType::Undefined)
        return false;
    _encoderFormat = std::move(format);
    _inputType = input;
    return true;
}

void AudioEncoderBase::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    if (source == _source.Load())
        return;
    _source.Store(std::move(source));
    ClearProcessingState();
}

// The format, input type and stream selection are kept, so encoding can go on without a new setup,
// with positions counted from 0 again.
void AudioEncoderBase::ClearProcessingState() {
    _ResetEncoderState();
    _outputPosition = 0;
    _ClearQueue();
    _interim.reset();
}

void AudioEncoderBase::_ClearQueue() {
    _queue.clear();
    // The head index belongs to the queue's contents and must go back to 0 whenever they are
    // dropped.
    _queueHead = 0;
}

void AudioEncoderBase::Reset() {
    // Unlike ClearProcessingState, this gives up the encoder and its format, so a new source and a
    // new setup are needed before the next output.
    _CleanupEncoder();
    _source.Store(nullptr);
    _requestedInputType = AudioCodecType::Undefined;
    _inputType = AudioCodecType::Undefined;
    _encoderFormat.reset();
    _outputPosition = 0;
    _stream.ClearStreamId();
    _interim.reset();
    _ClearQueue();
}

void AudioEncoderBase::_CreateInterimBuffer(uint32_t rate, uint32_t channels, SampleCounter frames) {
    _interim = AudioBuffer::Allocate(AudioFormat(_inputType, rate, channels), frames);
}

AudioBufferPtr AudioEncoderBase::_CreateOutputAudioBuffer(uint64_t bytes) {
    if (!_encoderFormat)
        return AudioBufferPtr();
    AudioBufferPtr buffer = _outputs.Take(_encoderFormat, ByteCount(bytes));
    // The position is stamped at creation, so the codec must advance the output position before it
    // asks for its next buffer.
    if (buffer)
        buffer->SetAudioPositionCounter(_outputPosition);
    return buffer;
}

// Returns either the input itself or the shared _interim buffer. The result is valid while the
// input lives and until the next conversion overwrites _interim; null means the conversion failed.
const AudioBuffer* AudioEncoderBase::_InputForEncoder(const AudioBuffer& input) {
    if (input.GetAudioCodecType() == _inputType)
        return &input;
    const uint32_t rate = input.GetSampleFrequency();
    const uint32_t channels = input.GetNumChannels();
    // The interim buffer is reused while rate and channels match. A new one starts with 0 frames
    // and gets its length from the resize below.
    if (!_interim || _interim->GetSampleFrequency() != rate || _interim->GetNumChannels() != channels)
        _CreateInterimBuffer(rate, channels, 0);
    const SampleCounter frames = input.GetNumPcmSamples();
    // The copy converts the layout as well: planar input is encoded, not dropped.
    if (!_interim || !_interim->SetPcmSampleSize(frames, true) || _interim->CopyAudio(input, 0, 0, frames) != frames)
        return nullptr;
    return _interim.get();
}

MediaBuffer AudioEncoderBase::GetMediaData() {
    if (!_source.Load() || !_encoderFormat)
        return MediaBuffer();
    int barren = 0;
    // Slots already handed out stay in the vector until the last one is gone; clearing them here
    // lets the empty test below decide whether input is needed.
    if (_queueHead == _queue.size())
        _ClearQueue();
    while (_queue.empty()) {
        MediaBuffer input = _GetSourceMediaData();
        // The stream test comes last, so a buffer without PCM audio is passed on without its
        // stream being adopted.
        if (!input.audio || !input.audio->IsPcmAudioBuffer() || !_IsMyStream(input.streamId))
            return input;
        const AudioBuffer* pcm = _InputForEncoder(*input.audio);
        if (!pcm)
            return input;
        const int64_t frames = pcm->GetNumPcmSamples();
        int64_t offset = 0;
        while (offset < frames) {
            const int64_t taken = _AddSamplesToEncoder(*pcm, offset);
            // Drained before the result is examined, so output that is ready is queued even when
            // the codec took no frames.
            while (AudioBufferPtr encoded = _GetDataFromEncoder())
                _queue.push_back(std::move(encoded));
            // A codec that takes nothing would get the same offset again and loop for ever, so the
            // rest of this input is given up.
            if (taken <= 0)
                break;
            offset += taken;
        }
        // Input that gives the codec nothing (no frames, or a codec that takes none) must not
        // hold the pull for ever.
        if (offset == 0 && _queue.empty() && ++barren == kEncoderMaxBarrenPulls)
            return MediaBuffer();
    }
    MediaBuffer result;
    // Advancing an index avoids shifting the vector: with three queued buffers, three calls return
    // slots 0, 1 and 2, and the fourth clears the queue and pulls input.
    result.audio = std::move(_queue[_queueHead++]);
    result.streamId = _stream;
    return result;
}

}  // namespace media
