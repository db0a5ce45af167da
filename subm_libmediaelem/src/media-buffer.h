#pragma once

// What every node of the media graph hands to the next: one block of audio, one video frame, or
// both, tagged with the stream they belong to. Copies share the buffers and the stream
// descriptor; a move hands them on without touching their reference counts (each count is an
// atomic operation, and a buffer passes several nodes per pull), leaving the source empty.

#include <cstdint>

#include "media-stream.h"
#include "object-pool.h"

namespace media {

class AudioBuffer;
class VideoBuffer;
using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;
using VideoBufferPtr = pool_shared_ptr<VideoBuffer>;

class MediaBuffer {
public:
    MediaBuffer() = default;
    MediaBuffer(const MediaBuffer&) = default;
    MediaBuffer& operator=(const MediaBuffer&) = default;
    MediaBuffer(MediaBuffer&&) noexcept = default;
    MediaBuffer& operator=(MediaBuffer&&) noexcept = default;
    virtual ~MediaBuffer() = default;

    // Neither audio nor video (the stream id is not looked at).
    bool IsEmpty() const { return !audio && !video; }
    // Empty and with a cleared stream id.
    bool IsNull() const { return IsEmpty() && streamId.IsCleared(); }

    // The audio buffer's times when it has a rate, else the video buffer's when its frame period
    // is whole, else 0.
    double GetPosSeconds() const;
    int64_t GetPosMicroseconds() const;
    double GetEndingPosSeconds() const;
    int64_t GetEndingPosMicroseconds() const;
    double GetDurationSeconds() const;
    int64_t GetDurationMicrosecs() const;

    AudioBufferPtr audio;
    VideoBufferPtr video;
    MediaStreamID streamId;
};

}  // namespace media
