/*
 * Builds fixed-length PCM buffers by alternating between the codec hooks and the upstream source.
 * The first accepted buffer fixes rate, channels and start position; from then on the codec is
 * drained into a pending buffer, and more input is pulled when it runs dry. The pending buffer and
 * its fill level live across calls, so a foreign buffer can be passed on in the middle of a fill.
 * A finished buffer is converted last, if the consumer asked for a type the codec does not write.
 * Type requests must therefore come before the first accepted buffer.
 */
#include "audio-decoding-common.h"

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
const impl::LibraryInitTerm audio_decoding_library_holder;
}

AudioDecoderBase::AudioDecoderBase() = default;
AudioDecoderBase::~AudioDecoderBase() = default;

// The first entry becomes the candidate without any check, which makes it the fallback. Each later
// entry that fits replaces the candidate without comparing widths, so the list must run from wide
// to narrow for the narrowest fit to win. Example: a 24-bit integer request against 64-bit float,
// 32-bit float, 32-bit integer and 16-bit integer of the same layout moves from the first to the
// second (24 + 8 <= 32), then to the 32-bit integer, and rejects 16 bits.
AudioCodecType AudioDecoderBase::ChooseDecodedType(AudioCodecType requested, const AudioCodecType* supported) {
    const PcmFormatInfo& want = GetPcmFormatInfo(requested);
    AudioCodecType candidate = AudioCodecType::Undefined;
    for (const AudioCodecType* entry = supported; entry && *entry != AudioCodecType::Undefined; ++entry) {
        if (*entry == requested)
            return requested;
        if (candidate == AudioCodecType::Undefined) {
            candidate = *entry;
            continue;
        }
        const PcmFormatInfo& have = GetPcmFormatInfo(*entry);
        if (have.isPlanar != want.isPlanar || have.isMsbFirst != want.isMsbFirst)
            continue;
        if (have.isFloat) {
            if (want.bitsPerSample + 8 <= have.bitsPerSample)
                candidate = *entry;
        } else if (!want.isFloat && want.bitsPerSample <= have.bitsPerSample) {
            candidate = *entry;
        }
    }
    return candidate;
}

// Not a pure test: while no stream is selected, the first id that is not cleared is adopted, and
// later calls compare against it.
bool AudioDecoderBase::_IsMyStream(const MediaStreamID& id) {
    if (id.IsCleared())
        return false;
    if (!_stream.IsCleared())
        return _stream == id;
    _stream = id.Clone();
    return true;
}

bool AudioDecoderBase::_IsMyBuffer(const MediaBuffer& buffer) {
    // The audio check runs first, so a buffer without audio cannot make the node adopt its stream.
    return buffer.audio && _IsMyStream(buffer.streamId);
}

MediaBuffer AudioDecoderBase::_GetSourceMediaData() {
    const auto source = _source.Load();
    return source ? source->GetMediaData() : MediaBuffer();
}

void AudioDecoderBase::SelectStreamToProcess(MediaStreamID id, MediaType type) {
    if (type == MediaType::Audio)
        _stream = id.Clone();
}

AudioCodecType AudioDecoderBase::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    // Undefined is a query for the current request. It compares the ids directly, so asking does
    // not adopt a stream.
    if (codec == AudioCodecType::Undefined)
        return (!_stream.IsCleared() && _stream == id) ? _requestedType : AudioCodecType::Undefined;
    // Once _decodedFormat exists, the codec is already writing that type into buffers, so a change
    // is refused. The stream test stands last so that a refused request does not adopt a stream.
    if (!IsPcmAudioType(codec) || _decodedFormat || !_IsMyStream(id))
        return AudioCodecType::Undefined;
    const AudioCodecType decoded = ChooseDecodedType(codec, _GetSupportedSampleFormatList());
    if (decoded == AudioCodecType::Undefined)
        return AudioCodecType::Undefined;
    _decodedType = decoded;
    _requestedType = codec;
    return codec;
}

VideoCodecType AudioDecoderBase::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType::Undefined;
}

SampleCounter AudioDecoderBase::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    if (!_IsMyStream(id))
        return _bufferFrames;
    // With no frames per buffer every pull would return an empty buffer without reading input.
    if (frames >= 1)
        _bufferFrames = frames;
    return _bufferFrames;
}

bool AudioDecoderBase::SetupAudioDecoder(std::shared_ptr<const AudioFormat>) {
    return true;
}

void AudioDecoderBase::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    if (source == _source.Load())
        return;
    _source.Store(std::move(source));
    ClearProcessingState();
}

// Stream selection, negotiated types and buffer size survive, so the next accepted buffer sets the
// node up again with the same choices and supplies a new start position.
void AudioDecoderBase::ClearProcessingState() {
    _decodedFormat.reset();
    _outputFormat.reset();
    _pending.reset();
    _filled = 0;
    _nextPosition = 0;
    _ResetDecoder();
}

void AudioDecoderBase::Reset() {
    _source.Store(nullptr);
    _decodedType = AudioCodecType::PCM32Float;
    _requestedType = AudioCodecType::PCM32Float;
    _decodedFormat.reset();
    _outputFormat.reset();
    _pending.reset();
    _filled = 0;
    _nextPosition = 0;
    _stream.ClearStreamId();
    _bufferFrames = kDefaultBufferFrames;
}

void AudioDecoderBase::_SetupOutputFormat(uint32_t rate, uint32_t channels) {
    _decodedFormat = std::make_shared<const AudioFormat>(_decodedType, rate, channels);
    _outputFormat.reset();
    // A null _outputFormat tells _FinishPendingBuffer to hand out the decoded buffer without a
    // copy.
    if (_requestedType != _decodedType)
        _outputFormat = std::make_shared<const AudioFormat>(_requestedType, rate, channels);
}

MediaBuffer AudioDecoderBase::GetMediaData() {
    if (!_source.Load())
        return MediaBuffer();
    if (!_decodedFormat) {
        MediaBuffer input = _GetSourceMediaData();
        // Returning here leaves _decodedFormat null, so the next pull tries the setup again with
        // the next buffer.
        if (!_IsMyBuffer(input))
            return input;
        const AudioFormatPtr& format = input.audio->GetAudioFormatPtr();
        if (!format || format->GetNumberOfChannels() == 0 || format->GetSampleFrequency() == 0)
            return input;
        _SetupOutputFormat(format->GetSampleFrequency(), format->GetNumberOfChannels());
        // Positions start at that of the first compressed buffer and are then counted from the
        // decoded frames.
        _nextPosition = input.audio->GetAudioPositionCounter();
        _AddBytesToDecoder(*input.audio);
    }
    // A buffer left over from an interrupted call is filled further; a new one starts where the
    // last one ended.
    if (!_pending) {
        _pending = AudioBuffer::Allocate(_decodedFormat, SampleCounter(_bufferFrames));
        if (!_pending)
            return MediaBuffer();
        _filled = 0;
        _pending->SetAudioPositionCounter(_nextPosition);
    }
    // A size proposed while a buffer was being filled applies from the next buffer on.
    const int64_t target = _pending->GetNumPcmSamples();
    for (;;) {
        // The codec is asked before the source, so frames it still holds are used up first. With a
        // target of 4608 and 1152 frames filled, the call gets offset 1152 and room for 3456.
        _filled += _AddSamplesToBuffer(*_pending, _filled, target - _filled, _decodedType);
        if (_filled >= target)
            break;
        MediaBuffer input = _GetSourceMediaData();
        if (!_IsMyBuffer(input)) {
            // The source has nothing more: what is decoded goes out as a shorter last buffer,
            // so the end of a stream is played too.
            if (input.IsEmpty() && _filled > 0 && _pending->SetPcmSampleSize(SampleCounter(_filled), false))
                break;
            // _pending and _filled stay as they are, so the next pull continues this buffer after
            // the caller has dealt with the passed-on one.
            return input;
        }
        _AddBytesToDecoder(*input.audio);
    }
    MediaBuffer result;
    result.audio = _FinishPendingBuffer();
    result.streamId = _stream;
    return result;
}

AudioBufferPtr AudioDecoderBase::_FinishPendingBuffer() {
    AudioBufferPtr full = std::move(_pending);
    _pending.reset();
    _filled = 0;
    // Taken before the conversion, so positions stay continuous even if the output buffer cannot
    // be allocated. A buffer of 4608 frames starting at 0 puts the next one at 4608.
    _nextPosition = full->GetEndingAudioPosition().GetCount();
    if (!_outputFormat)
        return full;
    // Read from the buffer rather than from _bufferFrames, because the last buffer may have been
    // shortened.
    const SampleCounter frames = full->GetNumPcmSamples();
    AudioBufferPtr output = AudioBuffer::Allocate(_outputFormat, frames);
    if (!output)
        return output;
    output->SetAudioPositionCounter(full->GetAudioPositionCounter());
    // The copy converts the layout as well, so a planar request gets planar samples.
    if (output->CopyAudio(*full, 0, 0, frames) != frames)
        output->ClearAudioChannels(~0u);
    return output;
}

}  // namespace media
