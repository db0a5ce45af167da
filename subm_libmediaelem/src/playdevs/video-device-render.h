#pragma once

// The end of a video chain: a render with two threads of its own. The cache preload thread pulls
// frames of the selected stream from the source into a cache of 5; the frame dispatch thread
// opens the video playback device, times each cached frame against a sync clock (in the player
// the audio render of the same output), drops frames that are too late or out of order and
// presents the others. The render's clock is the count of frames presented.
//
//     auto render = media::CreateVideoDeviceRender();
//     render->ConnectMediaSource(chain);
//     render->SelectStreamToProcess(videoStream, media::MediaType::Video);
//     render->SetSyncClockSource(audioRender);
//     media::VideoDeviceRenderInfo info;
//     info.Format = format;
//     info.DeviceName = L"OpenGL-Window";
//     if (ErrInfo ei = render->Init(info); !ei) ...
//     render->Start();
//
// Source, stream, clock source and Init/Deinit are set only while stopped; the threads read
// them without a lock. The clock and the position may be read from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base-param-struct.h"
#include "media-graph-interfaces.h"
#include "playdevs/video-playback-device.h"
#include "video-position.h"

namespace media {

class VideoFormat;

struct VideoDeviceRenderInfo : BaseParamStruct {
    operator VideoDeviceRenderInfo*() override { return this; }

    std::shared_ptr<const VideoFormat> Format;
    // "OpenGL-Window" is the one device the default factory makes.
    std::wstring DeviceName;
    bool FullScreen = false;
};

class IVideoDeviceRender : public IMediaStreamRenderer {
public:
    operator IVideoDeviceRender*() override { return this; }

    // The format given to Init; null before.
    virtual std::shared_ptr<const VideoFormat> QueryVideoFormat() const = 0;
    // Frames presented since Init, at the format's frame rate.
    virtual VideoPosition GetVideoPlaybackPosition() const = 0;
    // The clock frames are timed against; required before Start.
    virtual void SetSyncClockSource(std::shared_ptr<ISyncClock> clock) = 0;
    // True once the dispatch thread could not make or open its device (a record says why); until
    // the next Start. The render then shows nothing but still takes each frame as it falls due,
    // so that what feeds it (a demultiplexer beside an audio render) does not back up.
    virtual bool HasDeviceFailed() const = 0;
};

// How the render makes its device (tests pass their own).
using VideoPlaybackDeviceFactory =
    std::function<std::shared_ptr<IVideoPlaybackDevice>(const VideoPlaybackDeviceInfo&)>;

// With CreateVideoPlaybackDevice as the factory, or the given one.
std::shared_ptr<IVideoDeviceRender> CreateVideoDeviceRender();
std::shared_ptr<IVideoDeviceRender> CreateVideoDeviceRender(VideoPlaybackDeviceFactory factory);

// The pacing rule of the dispatch thread, without threads or clocks: what to do with one frame
// of time stamp `pts` (seconds) when the sync clock reads `clock`, and how long to wait before
// presenting it. Times in whole microseconds of the monotonic clock.
struct VideoPacingDecision {
    enum class Kind { Present, DropLate, DropNonMonotonic };
    Kind Action = Kind::Present;
    double Delta = 0.0;        // pts - clock, or pts - previous for a non-monotonic frame
    double Previous = 0.0;     // the previous accepted time stamp
    int64_t StepMicros = 0;    // what the frame adds to the presentation schedule
    int64_t WaitMicros = 0;    // sleep before presenting; 0: none
};

class VideoPacer {
public:
    // A new schedule at `nowMicros`, for a stream of frame period `formatPeriod` seconds.
    void Reset(int64_t nowMicros, double formatPeriod);
    // `framePeriod`: the frame's own period in seconds, 0 when unknown (0.04 is used).
    VideoPacingDecision Next(double pts, double clock, double framePeriod, int64_t nowMicros);

private:
    double _lastPts = 0.0;
    double _lastDuration = 0.0;
    int64_t _nextMicros = 0;
};

}  // namespace media
