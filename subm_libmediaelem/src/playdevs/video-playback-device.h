#pragma once

// A video playback device: where the video device render presents its frames. All calls of one
// device come from one thread (the render's frame dispatch thread), Open first.

#include <memory>
#include <string>

#include "errors/ErrInfo.h"
#include "media-buffer.h"

namespace media {

class VideoFormat;

struct VideoPlaybackDeviceInfo {
    std::wstring DeviceName;
    std::shared_ptr<const VideoFormat> Format;
    bool FullScreen = false;
};

class IVideoPlaybackDevice {
public:
    virtual ~IVideoPlaybackDevice() = default;
    virtual ErrInfo Open(const VideoPlaybackDeviceInfo& info) = 0;
    virtual void Close() = 0;
    // Presents one frame; a frame the device cannot show changes nothing.
    virtual void Blit(VideoBufferPtr frame) = 0;
    // True when the device asks to be closed (the user closed the window).
    virtual bool MustClose() = 0;
};

// The OpenGL window ("OpenGL-Window") for a raster format it can draw, not yet opened; null for
// any other name or format.
std::shared_ptr<IVideoPlaybackDevice> CreateVideoPlaybackDevice(const VideoPlaybackDeviceInfo& info);

}  // namespace media
