#include "audio-pcm-preroller.h"

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "stream-preroller.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_pcm_preroller_library_holder;

struct AudioPrerollKind {
    static constexpr MediaType kType = MediaType::Audio;
    using Position = SampleCounter;
    static bool Carries(const MediaBuffer& buffer) { return bool(buffer.audio); }
    // A buffer that straddles the target loses its frames before it, in place.
    static bool Reaches(MediaBuffer& buffer, int64_t target) {
        AudioBuffer& audio = *buffer.audio;
        const int64_t position = audio.GetAudioPositionCounter().value;
        if (position >= target)
            return true;
        // position < target here: the distance is positive and fits unsigned.
        const uint64_t distance = uint64_t(target) - uint64_t(position);
        if (distance >= uint64_t(audio.GetNumPcmSamples().value))
            return false;
        const int64_t cut = int64_t(distance);
        audio.DropFrontAudioSamples(cut);
        audio.AddAudioPositionCounter(cut);
        return true;
    }
};

}  // namespace

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor() {
    return std::make_shared<impl::StreamPreroller<IAudioPcmPrerollProcessor, AudioPrerollKind>>();
}

}  // namespace media
