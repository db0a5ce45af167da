#pragma once

// The audio codec nodes by codec type: a decoder from a compressed type to PCM and an encoder from
// PCM to a compressed type. MP2 and MP3 are the codecs that will have nodes; until their codec
// wrappers are part of the library every type answers null, and the processing chains refuse
// compressed sources and targets.

#include <memory>

#include "media-graph-interfaces.h"

namespace media {

std::shared_ptr<IAudioStreamDecoder> CreateAudioStreamDecoder(AudioCodecType codec);
std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType codec);

}  // namespace media
