/*
 * Maps a codec type to a new decoder or encoder object, with one MPEG-1 class for each direction.
 */
#include "audio-stream-codec-factory.h"

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "audio-decoder-mpeg1.h"
#include "audio-encoder-mpeg1.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_stream_codec_factory_library_holder;
}

std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType codec) {
    if (codec == AudioCodecType::MP2 || codec == AudioCodecType::MP3) {
        return std::make_shared<AudioDecoderMpeg1>();
    }
    return nullptr;
}

std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType codec) {
    // MP2 and MP3 get the same class, and the type is not handed to the constructor, so the choice
    // between them is not recorded here.
    if (codec == AudioCodecType::MP2 || codec == AudioCodecType::MP3) {
        return std::make_shared<AudioEncoderMpeg1>();
    }
    return nullptr;
}

}  // namespace media
