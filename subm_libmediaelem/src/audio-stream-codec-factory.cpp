#include "audio-stream-codec-factory.h"

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_stream_codec_factory_library_holder;
}

std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType) {
    return nullptr;
}

std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType) {
    return nullptr;
}

}  // namespace media
