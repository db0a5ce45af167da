#pragma once

// The OpenGL video window: a desktop window (GLFW, OpenGL through GLEW) that shows RGBA32,
// YUYV422, YUV422P and YUV420P frames scaled to the window with their aspect ratio kept; the
// shaders convert YUV to RGB on the graphics card. A double click toggles full screen, Escape
// leaves it.
//
// The thread that calls Open owns the window's context: every later call must come from it, and
// the window's callbacks run inside MustClose on it.

#include <cstdint>
#include <memory>
#include <vector>

#include "playdevs/open-gl/ogl-shader.h"
#include "playdevs/video-playback-device.h"
#include "video-codec-type.h"

struct GLFWwindow;

namespace media {

// The aspect scale of a picture in a framebuffer: the quad shrinks along one axis so that the
// picture keeps its proportions (bars on the other axis).
struct AspectScale {
    float X = 1.0f;
    float Y = 1.0f;
};
AspectScale ComputeAspectScale(uint32_t pictureWidth, uint32_t pictureHeight, int framebufferWidth,
                               int framebufferHeight);

// The double-click rule of the window: `lastPress` is the time of the remembered left press in
// microseconds (0: none). True when this press at `now` toggles full screen; the memory is
// cleared then, so that a third quick press starts a new pair.
bool DoubleClickToggles(int64_t& lastPress, int64_t now);

class VideoPlaybackDeviceOGL final : public IVideoPlaybackDevice {
public:
    VideoPlaybackDeviceOGL();
    ~VideoPlaybackDeviceOGL() override;
    VideoPlaybackDeviceOGL(const VideoPlaybackDeviceOGL&) = delete;
    VideoPlaybackDeviceOGL& operator=(const VideoPlaybackDeviceOGL&) = delete;

    static const std::wstring& DeviceName();
    static bool CheckImageFormat(const std::shared_ptr<const VideoFormat>& format);

    ErrInfo Open(const VideoPlaybackDeviceInfo& info) override;
    void Close() override;
    void Blit(VideoBufferPtr frame) override;
    bool MustClose() override;

    // For the tests: the window (null while closed) and the program.
    GLFWwindow* GetWindow() const { return _window; }
    uint32_t GetProgramName() const { return _program.GetName(); }

private:
    struct Texture {
        uint32_t Name = 0;
        uint32_t Width = 0;
        uint32_t Height = 0;
        uint32_t Format = 0;
    };

    void _SetFullScreen(bool on);
    void _BindTextureUnitIndex(const char* uniform, int unit);
    // `rowTexels`: texels from one line of `data` to the next.
    void _SetTexture(uint32_t unit, uint32_t width, uint32_t height, uint32_t format, uint32_t rowTexels,
                     const uint8_t* data);
    void _DeleteTextures();
    static void _OnMouseButton(GLFWwindow* window, int button, int action, int mods);
    static void _OnKey(GLFWwindow* window, int key, int scancode, int action, int mods);

    VideoCodecType _codecType = VideoCodecType::Undefined;
    std::vector<Texture> _textures;
    OGLShaderRenderProgram _program;
    GLFWwindow* _window = nullptr;
    bool _scaleChanged = true;
    int _savedX = 0, _savedY = 0, _savedWidth = 0, _savedHeight = 0;
};

}  // namespace media
