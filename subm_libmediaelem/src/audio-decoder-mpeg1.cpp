/*
 * Connects the MPEG decoder library to the pull loop of the base class. Compressed bytes go in
 * through Append, and PCM comes out when the base asks for frames; an answer of 0 makes the base
 * fetch more input. The decoder object carries the stream state between these calls, and without
 * one the hooks take no bytes and deliver no frames.
 */
#include "audio-decoder-mpeg1.h"

#include <algorithm>
#include <stdexcept>

#include "_libmediaelem-init.h"
#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "mpeg/decoder.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_decoder_mpeg1_library_holder;

// ChooseDecodedType falls back to the first entry and lets a later fitting entry replace an
// earlier one, so the order runs from wide to narrow. Undefined ends the list.
const AudioCodecType kMpeg1DecodedTypes[] = {AudioCodecType::PCM64Float, AudioCodecType::PCM32Float,
                                             AudioCodecType::PCM32Fixed, AudioCodecType::PCM16Fixed,
                                             AudioCodecType::Undefined};
}  // namespace

AudioDecoderMpeg1::AudioDecoderMpeg1() : _decoder(MPEG::Decoder::Create(nullptr)) {}

// Defined here because unique_ptr needs the complete Decoder type to delete it, and the header has
// just a forward declaration.
AudioDecoderMpeg1::~AudioDecoderMpeg1() = default;

void AudioDecoderMpeg1::_ResetDecoder() {
    if (_decoder) {
        _decoder->ResetDecoder(false);
    }
}

const AudioCodecType* AudioDecoderMpeg1::_GetSupportedSampleFormatList() const {
    return kMpeg1DecodedTypes;
}

void AudioDecoderMpeg1::_AddBytesToDecoder(const AudioBuffer& compressed) {
    const auto memory = compressed.GetBufferPtr();
    if (_decoder && memory) {
        (void)_decoder->Append(memory->GetMemoryPtr(), static_cast<unsigned int>(memory->GetDataSize()));
    }
}

SampleCounter AudioDecoderMpeg1::_AddSamplesToBuffer(AudioBuffer& target, SampleCounter offset, SampleCounter count,
                                                     AudioCodecType type) {
    const auto [window, windowBytes] = target.GetBufferSpaceForWriting(offset, count);
    const uint32_t channels = target.GetNumChannels();
    if (!_decoder || window == nullptr || windowBytes == 0 || channels == 0 || count.value <= 0) {
        return 0;
    }
    // Capacity counts single values, not frames: 1152 stereo frames ask for 2304 values, but a
    // window of 4000 bytes at 2 bytes each limits that to 2000.
    const auto capacityOf = [&](size_t bytesPerValue) {
        return static_cast<unsigned int>(
            std::min<uint64_t>(uint64_t(count.value) * channels, windowBytes / bytesPerValue));
    };
    unsigned int produced = 0;
    unsigned int clipped = 0;
    int status = 0;
    switch (type) {
    case AudioCodecType::PCM16Fixed:
        status = _decoder->Decode(nullptr, 0, reinterpret_cast<short*>(window), capacityOf(2), produced, clipped);
        break;
    case AudioCodecType::PCM32Fixed:
        status = _decoder->Decode(nullptr, 0, reinterpret_cast<int*>(window), capacityOf(4), produced, clipped);
        break;
    case AudioCodecType::PCM32Float:
        status = _decoder->Decode(nullptr, 0, reinterpret_cast<float*>(window), capacityOf(4), produced);
        break;
    case AudioCodecType::PCM64Float:
        status = _decoder->Decode(nullptr, 0, reinterpret_cast<double*>(window), capacityOf(8), produced);
        break;
    default:
        throw std::invalid_argument("MPEG audio decoder node: no decoding into this sample type");
    }
    // The decoder counts values across channels, so 2304 values in stereo are 1152 frames. The
    // check at the top keeps the divisor from being zero.
    return status > 1 ? SampleCounter(produced / channels) : SampleCounter(0);
}

}  // namespace media
