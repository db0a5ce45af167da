#pragma once

// The graph node that plays one element's media file between the element's marks. It sits
// directly on the opened file's node and presents a stream whose position 0 is the roll-in, that
// lasts the marking's playing length, and that carries the marking's common gain, fades and gain
// envelope; after the buffer that reaches the length every pull returns an empty buffer. That
// last buffer is delivered whole (a consumer that needs the exact end cuts by position).
//
// Without a marking the node passes buffers unchanged and ends when the file ends. The playing
// length is taken when a source is connected and when a marking is set; later mark changes move
// the roll-in of the next pull at once, but the length only at the next connection or marking.
//
// No lock and no thread: the pulling thread and the control calls (SetMarking,
// ConnectMediaSource, positioning) must be kept apart by the caller (the timeline mixer's mutex).

#include <cstdint>
#include <memory>
#include <string>

#include "media-graph-interfaces.h"

namespace media {

class IMediaElemMarking;

class IMediaSourceWithMarking : public IPositionableMediaProcessor {
public:
    // Holds the marking (unless it is the one held), takes its playing length and positions the
    // node at 0.
    virtual void SetMarking(std::shared_ptr<IMediaElemMarking> marking) = 0;
    virtual std::shared_ptr<IMediaElemMarking> GetMarking() const = 0;
};

// A node holding the marking (may be null) and no source.
std::shared_ptr<IMediaSourceWithMarking> CreateMediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking);

// Opens a local file (a name with a URL scheme or protocol prefix is refused), sets up its first
// audio stream as PCM of the given type and rate with the file's channel count, and connects it
// to a new node, which seeks it to the roll-in. Null when any step fails.
std::shared_ptr<IMediaSourceWithMarking> CreateAudioSourceWithMarking(const std::wstring& path,
                                                                      std::shared_ptr<IMediaElemMarking> marking,
                                                                      uint64_t framesPerBuffer, unsigned sampleRate,
                                                                      AudioCodecType audioCodec,
                                                                      const std::wstring& audioStreamId);

// As above, with the first video stream as raster frames of the given type when the file has
// one; without a video type or video stream id it is the audio form. A file whose stored audio
// format is unusable plays its video alone.
std::shared_ptr<IMediaSourceWithMarking> CreateAudioVideoSourceWithMarking(
    const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking, uint64_t framesPerBuffer,
    unsigned sampleRate, AudioCodecType audioCodec, const std::wstring& audioStreamId, VideoCodecType videoCodec,
    const std::wstring& videoStreamId);

}  // namespace media
