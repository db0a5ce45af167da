#pragma once

// The sample-type converter of the audio chains: copies the audio of one stream into new buffers
// of a chosen PCM codec type (PCM32Float until a consumer asks for another with
// SuggestAudioFormat), keeping sample rate, channel count, frame count and position. Buffers of
// other streams, buffers without audio and buffers with a cleared stream id pass through as the
// very same objects; the input buffer is never changed.
//
// The output format is made from the first converted buffer and kept: an input that later
// changes its channel count, or one whose layout class (interleaved or planar) differs from the
// target type, cannot be copied and comes out as silence of the input's length.

#include <memory>

#include "media-graph-interfaces.h"

namespace media {

std::shared_ptr<IMediaProcessor> CreateCopyConvertMediaProcessor();

}  // namespace media
