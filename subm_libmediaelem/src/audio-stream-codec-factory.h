#pragma once

// The audio codec nodes by codec type: a decoder from a compressed type to PCM and an encoder from
// PCM to a compressed type. MP2 and MP3 have nodes; every other type answers null, and the
// processing chains refuse such compressed sources and targets.

#include <memory>

#include "media-graph-interfaces.h"

namespace media {

std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType codec);
std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType codec);

}  // namespace media
