#pragma once

// Drops the video frames of one stream that lie before a frame position, so that playback after
// a seek starts at the wanted frame although the decoder resumes at an earlier key frame. Audio,
// other streams and unidentified buffers pass unchanged. Used by the one thread that pulls it.

#include <memory>

#include "media-graph-interfaces.h"
#include "video-position.h"

namespace media {

class IVideoPrerollProcessor : public IMediaProcessor {
public:
    operator IVideoPrerollProcessor*() override { return this; }

    // Clears the processing state, then drops the frames of the stream before `frame`.
    virtual void ResetPreroll(FrameCounter frame) = 0;
};

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor();

}  // namespace media
