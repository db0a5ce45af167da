#pragma once

// The media demultiplexer: separates the audio and the video of one source into two outputs, so
// that an audio render and a video render, each pulling on its own thread, take their own media
// from a source that delivers both. Whichever output finds its queue empty pulls the shared
// source (one pull at a time) and files each pulled buffer into the queue of its media kind; a
// buffer carrying both goes whole into both queues. Buffers are shared, never copied. Each queue
// holds at most 251 buffers, its slots allocated when it is made (the pulling threads never
// allocate for it); a further one is dropped with a record in the real-time log (rtlog).
//
// Threads: the two outputs may be pulled from two threads; the source is connected before.

#include <memory>

#include "media-graph-interfaces.h"

namespace media {

class IMediaDemultiplexer : public IMediaConnPoint {
public:
    operator IMediaDemultiplexer*() override { return this; }

    // The audio or the video output, sharing the demultiplexer's ownership; empty for any other
    // media type.
    virtual std::shared_ptr<IMediaSource> GetDemultiplexedSource(MediaType type) = 0;
};

std::shared_ptr<IMediaDemultiplexer> CreateMediaDemultiplexer();

}  // namespace media
