#pragma once

// The timeline mixer: one timeline, counted in sample frames of its output format, on which
// sources are placed at start positions. Each pull produces the next stretch of the timeline:
// one audio buffer of a fixed number of frames holding the plain sum of every source that covers
// it (float, not clipped), or, when a video frame is due, one frame of the one source that
// supplies video. The mixer converts sample types while summing but not rates or channel
// counts: a source must deliver the mixer's rate and channel count, or it contributes silence.
//
// Sources that run out (Finite, and HasEnded says so) or pass a planned end are removed by the
// pull itself and handed to OnSourceRemoved, which runs on the pulling thread with the mixer's
// mutex held: it may only post work elsewhere and must not call back into the mixer. A Finite
// source that has only nothing now stays, silent for that window.
//
// Threads: one thread pulls; sources may be added and removed from other threads. The mutex
// guards the timeline but is never held while a source is pulled, so a slow source delays no
// control call; a source removed while a pull has it in hand is taken out when that pull ends.
// The playback positions, the suggestions and the statistics switch are read without the mutex.

#include <functional>
#include <memory>

#include "audio-position.h"
#include "media-graph-interfaces.h"
#include "media-stream.h"

namespace media {

class VideoFormat;

// How a source is placed: a Finite source is removed when it returns an empty buffer and has
// ended (HasEnded); a Live one stays (it has no data yet). Every value other than 0 acts as Live.
enum class MediaStreamMode : uint32_t {
    Finite = 0,
    Live = 1,
};

struct TimelineMixerInfo {
    // Stamped on every audio buffer delivered; the id the audio suggestions answer for.
    MediaStreamID AudioStreamId;
    // Interleaved float PCM; its rate is the rate of the timeline.
    std::shared_ptr<const AudioFormat> AudioFormatPtr;
    // Frames per delivered audio buffer.
    SampleCounter AudioBufferSampleSize;
    // Stamped on every delivered video frame.
    MediaStreamID VideoStreamId;
    // Raster format of the delivered frames; null when the mixer carries no video.
    std::shared_ptr<const VideoFormat> VideoFormatPtr;
    // Called with a source the mixer removed by itself (may be empty).
    std::function<void(std::shared_ptr<IMediaSource>)> OnSourceRemoved;
};

class ITimelineMixer : public IMediaSource, public IMediaStreamStatistics {
public:
    // Places the source at the position (converted to the timeline rate; a position before the
    // playback position, or one that cannot be converted, means the playback position). A source
    // placed twice plays twice; the mixer then knows it by its newest placement.
    virtual void AddMediaSource(std::shared_ptr<IMediaSource> source, const AudioPosition& position,
                                MediaStreamMode mode) = 0;
    // At the first frame of the next audio buffer.
    virtual void AddMediaSource(std::shared_ptr<IMediaSource> source, MediaStreamMode mode) = 0;
    // Removes the source at once, without OnSourceRemoved; a source not on the timeline is ignored.
    virtual void DelMediaSource(const std::shared_ptr<IMediaSource>& source) = 0;
    // Cuts the source at a later timeline position (exact to the sample); the pull that needs
    // data beyond it removes the source and calls OnSourceRemoved. An unknown source, a position
    // that cannot be converted or one not after the playback position changes nothing (logged).
    virtual void DelMediaSource(const std::shared_ptr<IMediaSource>& source, const AudioPosition& position) = 0;
    // The timeline position of the first frame of the next audio buffer.
    virtual AudioPosition GetPlaybackAudioPosition() const = 0;
    // The position just after the last delivered frame (invalid without video).
    virtual VideoPosition GetPlaybackVideoPosition() const = 0;
    // The start of the source's (newest) placement; the invalid position when not on the timeline.
    virtual AudioPosition GetItemAudioPosition(const std::shared_ptr<IMediaSource>& source) const = 0;
    // Empties the video queue and forgets the last frame, so a starved mixer makes black frames.
    virtual void ResetLastVideoFrame() = 0;
};

// Null when the audio format is missing or is not interleaved float PCM, the buffer size is below
// one frame, or a video format is given that is not a valid raster format.
std::shared_ptr<ITimelineMixer> CreateTimelineMixer(const TimelineMixerInfo& info);

}  // namespace media
