#pragma once

// The chains of processor nodes that turn a stream of one format into another. The audio chain
// holds only the stages the two formats need, always in the order decoder, down-mixer, resampler
// (64-bit float), up-mixer, encoder, sample-type converter; neighbouring stages agree their sample
// types through their format suggestions. Nothing is connected unless the whole chain can be
// built, so a refused call leaves the source as it was. The video chain converts nothing: it
// accepts a source whose codec and frame rate already match.

#include <memory>
#include <optional>

#include "media-graph-interfaces.h"

namespace media {

class VideoFormat;

// The head of the chain (the source itself when no stage is needed); nothing when the chain cannot
// be built.
std::optional<std::shared_ptr<IMediaSource>> CreateAudioProcessingChain(
    const std::shared_ptr<const AudioFormat>& sourceFormat, const std::shared_ptr<const AudioFormat>& targetFormat,
    const MediaStreamID& streamId, const std::shared_ptr<IMediaSource>& source);

std::optional<std::shared_ptr<IMediaSource>> CreateVideoProcessingChain(
    const std::shared_ptr<const VideoFormat>& sourceFormat, const std::shared_ptr<const VideoFormat>& targetFormat,
    const MediaStreamID& streamId, const std::shared_ptr<IMediaSource>& source);

}  // namespace media
