/*
 * Shows raster pictures in a desktop window, leaving colour conversion and scaling to the graphics
 * card. Open makes the window and its context, links the shaders and fixes the pixel layout for
 * the session. Blit then copies a frame's planes into textures kept from frame to frame, adjusts
 * the aspect scale, draws one quad and swaps buffers. MustClose handles the window's events, which
 * is where the full-screen callbacks run, so the caller has to keep calling it between frames.
 * Windows share the GLFW library through a counted open and close, and also share the remembered
 * left press.
 */
#include "playdevs/open-gl/video-playback-device-ogl.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <time.h>

#include <atomic>
#include <mutex>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/text_conv.h"
#include "video-buffer.h"
#include "video-format.h"

namespace media {

namespace ogl_device_impl {

// One triangle fan around the centre: position x, y and texture coordinate u, v per vertex;
// texture row 0 (the picture's top line) at the top of the window.
const GLfloat kVertexData[6][4] = {
    {0.0f, 0.0f, 0.5f, 0.5f}, {-1.0f, -1.0f, 0.0f, 1.0f}, {1.0f, -1.0f, 1.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f}, {-1.0f, 1.0f, 0.0f, 0.0f},  {-1.0f, -1.0f, 0.0f, 1.0f},
};

// Two left presses at most this far apart make a double click.
constexpr int64_t kDoubleClickMicros = 200000;

// The remembered left press of all windows, in microseconds of the monotonic clock. Only the
// window threads' callbacks touch it; a lost update costs one double click.
std::atomic<int64_t> g_lastLeftPress{0};

// GLFW is one library per process: the first window initialises it and the last one to close
// terminates it, so that closing one window does not end the others. Its set-up and event calls
// are not safe to make from two threads at once, so they run under one mutex.
std::mutex g_glfwMutex;
int g_glfwUsers = 0;  // under g_glfwMutex

// Null when the library or the window could not be made; `initFailed` tells which.
GLFWwindow* GlfwOpenWindow(int width, int height, bool& initFailed) {
    // The count rises only once a window exists. A failed glfwInit therefore leaves it at 0 and
    // the next call tries to initialise again.
    std::lock_guard lock(g_glfwMutex);
    initFailed = g_glfwUsers == 0 && glfwInit() != GLFW_TRUE;
    if (initFailed)
        return nullptr;
    GLFWwindow* window = glfwCreateWindow(width, height, "Vexo player", nullptr, nullptr);
    // With no other window open, a failed creation must undo the glfwInit made just above, because
    // no later GlfwCloseWindow would do it. With one window already open the count is 1 and the
    // library stays up for it.
    if (window != nullptr)
        ++g_glfwUsers;
    else if (g_glfwUsers == 0)
        glfwTerminate();
    return window;
}

// Takes a window that came from GlfwOpenWindow, once: each call lowers the count by one, and a
// second call for the same window would end the library under another window still in use.
void GlfwCloseWindow(GLFWwindow* window) {
    std::lock_guard lock(g_glfwMutex);
    glfwDestroyWindow(window);
    if (--g_glfwUsers == 0)
        glfwTerminate();
}

// Fetches the process log anew for each record; without a log the text is dropped.
void DeviceLog(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text));
}

// Widens the seconds before multiplying, so the product is formed in 64 bits. 3 s and 2,500,999 ns
// give 3,002,500. The monotonic clock keeps a change of the wall time from faking or losing a
// double click.
int64_t MonotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace ogl_device_impl

using namespace ogl_device_impl;

// Compares framebuffer pixels per picture pixel on both axes and shrinks the axis that has room to
// spare. A 640x480 picture in 1280x720 has rH 1.5 and rW 2, so X becomes 0.75 and the picture
// covers 960x720. A 1280x720 picture in 1280x960 gets Y 0.75. An empty picture or framebuffer,
// such as that of a minimised window, keeps 1 and 1 and avoids dividing by zero.
AspectScale ComputeAspectScale(uint32_t pictureWidth, uint32_t pictureHeight, int framebufferWidth,
                               int framebufferHeight) {
    AspectScale scale;
    if (pictureWidth == 0 || pictureHeight == 0 || framebufferWidth <= 0 || framebufferHeight <= 0)
        return scale;
    const float rH = float(framebufferHeight) / float(pictureHeight);
    const float rW = float(framebufferWidth) / float(pictureWidth);
    if (rH > rW)
        scale.Y = rW / rH;
    else
        scale.X = rH / rW;
    return scale;
}

// A press that comes too late becomes the first of a new pair. After 1,000,000 a press at
// 1,200,000 still toggles, since the limit is inclusive, while one at 1,200,001 is only
// remembered.
bool DoubleClickToggles(int64_t& lastPress, int64_t now) {
    if (lastPress != 0 && now - lastPress <= kDoubleClickMicros) {
        lastPress = 0;
        return true;
    }
    lastPress = now;
    return false;
}

VideoPlaybackDeviceOGL::VideoPlaybackDeviceOGL() = default;

// Close makes OpenGL calls, so the last reference has to be released on the thread that called
// Open.
VideoPlaybackDeviceOGL::~VideoPlaybackDeviceOGL() {
    Close();
}

const std::wstring& VideoPlaybackDeviceOGL::DeviceName() {
    static const std::wstring name = L"OpenGL-Window";
    return name;
}

// Used by both the factory function and Open. The accepted types match the branches in Blit: two
// with a single packed plane and two with three planes. A new type needs a case here, an upload
// path there and a branch in the fragment shader.
bool VideoPlaybackDeviceOGL::CheckImageFormat(const std::shared_ptr<const VideoFormat>& format) {
    if (!format || !format->IsValidVideoFormat() || !format->IsRasterVideoFormat())
        return false;
    switch (format->GetCodecType()) {
    case VideoCodecType::RGBA32:
    case VideoCodecType::YUYV422:
    case VideoCodecType::YUV422P:
    case VideoCodecType::YUV420P: return true;
    default: return false;
    }
}

// The order of steps matters: GLEW can load the OpenGL functions only with a current context, and
// shaders can be compiled only after that. A wrong format or device name is refused before an
// already open window is touched; otherwise the old window is closed first.
ErrInfo VideoPlaybackDeviceOGL::Open(const VideoPlaybackDeviceInfo& info) {
    ErrInfo ei(ERR_LOCATION);
    if (!CheckImageFormat(info.Format))
        return ei.StrError(L"Error: VideoPlaybackDeviceInfo invalid raster format (init OpenGL device)"), ei;
    if (info.DeviceName != DeviceName())
        return ei.StrError(L"Error: VideoPlaybackDeviceInfo invalid device name (init OpenGL device)"), ei;
    if (_window != nullptr)
        Close();
    const VideoFormat& format = *info.Format;
    _codecType = format.GetCodecType();
    _DeleteTextures();
    // One slot per plane with name 0, meaning no texture yet; _SetTexture creates them when the
    // first frame tells the real sizes.
    _textures.assign(format.GetNumberOfPlanes(), Texture{});
    bool initFailed = false;
    _window = GlfwOpenWindow(int(format.GetPixelWidth()), int(format.GetPixelHeight()), initFailed);
    if (_window == nullptr) {
        _codecType = VideoCodecType::Undefined;
        _textures.clear();
        return ei.StrError(initFailed ? L"Error: OpenGL initialization failure" : L"Error: OpenGL window creation failure"),
               ei;
    }
    glfwMakeContextCurrent(_window);
    // Makes the buffer swap in Blit wait for the screen's vertical refresh, so pictures do not
    // tear.
    glfwSwapInterval(1);
    // The callbacks are static and find their device through this pointer, so the object must stay
    // at its address while the window lives.
    glfwSetWindowUserPointer(_window, this);
    glfwSetMouseButtonCallback(_window, &VideoPlaybackDeviceOGL::_OnMouseButton);
    glfwSetKeyCallback(_window, &VideoPlaybackDeviceOGL::_OnKey);
    _SetFullScreen(info.FullScreen);
    if (glewInit() != GLEW_OK) {
        Close();
        return ei.StrError(L"Init open GL: glewInit() failure"), ei;
    }
    glEnable(GL_TEXTURE_2D);
    if (!_program.Load(CompileAndLoadShader(GL_VERTEX_SHADER, GetVertexShaderText()),
                       CompileAndLoadShader(GL_FRAGMENT_SHADER, GetFragmentShaderText()))) {
        Close();
        return ei.StrError(L"Open GL shader(s)/program load failure"), ei;
    }
    // glUniform1i acts on the program in use, so the program has to be current before the uniforms
    // below are set.
    _program.Activate();
    const GLint position = glGetAttribLocation(_program.GetName(), "a_VertexPosition");
    if (position < 0)
        return ei.StrError(L"Can`t find Open GL attribute a_VertexPosition"), ei;
    const GLint coordinates = glGetAttribLocation(_program.GetName(), "a_TextureCoordinates");
    if (coordinates < 0)
        return ei.StrError(L"Can`t find Open GL attribute a_TextureCoordinates"), ei;
    // No buffer object is bound, so OpenGL keeps the address itself and reads the array at each
    // draw; the data must outlive the window. The stride is four floats, 16 bytes, and the texture
    // coordinates start two floats into each vertex.
    glVertexAttribPointer(GLuint(position), 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), &kVertexData[0][0]);
    glVertexAttribPointer(GLuint(coordinates), 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), &kVertexData[0][2]);
    glEnableVertexAttribArray(GLuint(position));
    glEnableVertexAttribArray(GLuint(coordinates));
    const GLint codecUniform = glGetUniformLocation(_program.GetName(), "u_VideoCodecType");
    if (codecUniform < 0)
        return ei.StrError(L"Can`t find Open GL uniform variable u_VideoCodecType"), ei;
    const GLint colorUniform = glGetUniformLocation(_program.GetName(), "u_ColorSpaceType");
    if (colorUniform < 0)
        return ei.StrError(L"Can`t find Open GL uniform variable u_ColorSpaceType"), ei;
    // Set once per Open: Blit drops frames of another codec type, and the colour space stays that
    // of the opening format whatever a frame carries.
    glUniform1i(codecUniform, GLint(_codecType));
    glUniform1i(colorUniform, GLint(format.GetColorSpace()));
    return ei;
}

void VideoPlaybackDeviceOGL::Close() {
    if (_window == nullptr)
        return;
    // The program and the textures belong to the window's context: delete them while it is
    // still current.
    _program.Delete();
    _DeleteTextures();
    _textures.clear();
    glfwMakeContextCurrent(nullptr);
    GlfwCloseWindow(_window);
    _window = nullptr;
    _codecType = VideoCodecType::Undefined;
}

// Empties the slots but keeps their number, so that a later _SetTexture can fill them again. Needs
// the window's context current.
void VideoPlaybackDeviceOGL::_DeleteTextures() {
    for (Texture& t : _textures) {
        if (t.Name != 0)
            glDeleteTextures(1, &t.Name);
        t = Texture{};
    }
}

void VideoPlaybackDeviceOGL::Blit(VideoBufferPtr frame) {
    // A frame of another codec type is dropped without a record. A frame of another size is
    // accepted, since the sizes are read from the frame and the textures follow them.
    if (_window == nullptr || !frame || !frame->GetVideoFormatPtr() || frame->GetVideoCodecType() != _codecType)
        return;
    const VideoFormat& format = *frame->GetVideoFormatPtr();
    int fbW = 0, fbH = 0;
    // The framebuffer is measured in pixels, which can differ from the window size on scaled
    // displays; the viewport needs pixels.
    glfwGetFramebufferSize(_window, &fbW, &fbH);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glViewport(0, 0, fbW, fbH);
    // The default alignment of 4 would round each line up: a chroma line of 322 one-byte texels
    // would be read as 324 bytes and the picture would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);

    const uint32_t width = format.GetPixelWidth();
    const uint32_t height = format.GetPixelHeight();
    if (frame->IsRasterVideoBuffer()) {
        if (_codecType == VideoCodecType::RGBA32 || _codecType == VideoCodecType::YUYV422) {
            // One RGBA texel per pixel, or per pixel pair (Y0, U, Y1, V).
            const uint32_t texels = _codecType == VideoCodecType::RGBA32 ? width : width / 2;
            _BindTextureUnitIndex("u_TextureY", 0);
            if (const uint8_t* data = frame->GetPlaneMemoryPtr(0))
                _SetTexture(0, texels, height, GL_RGBA, uint32_t(frame->GetPlaneLineSize(0) / 4), data);
        } else if (_textures.size() == 3) {
            // Chroma has half the width in both planar types, but half the height only in 4:2:0.
            // For 640x480 the U and V planes are 320x240 in YUV420P and 320x480 in YUV422P.
            const uint32_t chromaHeight = _codecType == VideoCodecType::YUV420P ? height / 2 : height;
            const char* samplers[3] = {"u_TextureY", "u_TextureU", "u_TextureV"};
            for (uint32_t plane = 0; plane < 3; ++plane) {
                _BindTextureUnitIndex(samplers[plane], int(plane));
                // A plane without memory is skipped, and its texture keeps what the previous
                // upload left there.
                const uint8_t* data = frame->GetPlaneMemoryPtr(plane);
                if (data == nullptr)
                    continue;
                _SetTexture(plane, plane == 0 ? width : width / 2, plane == 0 ? height : chromaHeight, GL_RED,
                            uint32_t(frame->GetPlaneLineSize(plane)), data);
            }
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    if (width > 0 && height > 0 && fbW > 0 && fbH > 0 &&
        (uint32_t(fbW) != width || uint32_t(fbH) != height || _scaleChanged)) {
        const AspectScale scale = ComputeAspectScale(width, height, fbW, fbH);
        const struct {
            const char* name;
            const wchar_t* missing;
            float value;
        } uniforms[] = {
            {"u_ScaleTextureX", L"Can`t find Open GL uniform variable u_ScaleTextureX", scale.X},
            {"u_ScaleTextureY", L"Can`t find Open GL uniform variable u_ScaleTextureY", scale.Y},
        };
        for (const auto& u : uniforms) {
            const GLint location = glGetUniformLocation(_program.GetName(), u.name);
            if (location < 0)
                DeviceLog(u.missing);
            else
                glUniform1f(location, u.value);
        }
        _scaleChanged = false;
    }
    // The centre and five rim vertices make four triangles; the sixth vertex repeats the second to
    // close the fan.
    glDrawArrays(GL_TRIANGLE_FAN, 0, 6);
    glfwSwapBuffers(_window);
}

// A sampler uniform holds the number of a texture unit, not a texture name, so `unit` must be the
// same one that _SetTexture fills.
void VideoPlaybackDeviceOGL::_BindTextureUnitIndex(const char* uniform, int unit) {
    const GLint location = glGetUniformLocation(_program.GetName(), uniform);
    if (location < 0) {
        DeviceLog(L"Can`t find Open GL uniform variable " + text::UTF8_UTF16(uniform));
        return;
    }
    glUniform1i(location, unit);
}

void VideoPlaybackDeviceOGL::_SetTexture(uint32_t unit, uint32_t width, uint32_t height, uint32_t format,
                                         uint32_t rowTexels, const uint8_t* data) {
    if (unit >= _textures.size())
        return;
    Texture& t = _textures[unit];
    glActiveTexture(GL_TEXTURE0 + unit);
    // Storage is made again only when size or format changes; otherwise the upload below
    // overwrites the existing texture, which spares an allocation per frame.
    if (t.Name == 0 || t.Width != width || t.Height != height || t.Format != format) {
        if (t.Name != 0)
            glDeleteTextures(1, &t.Name);
        _scaleChanged = true;
        glGenTextures(1, &t.Name);
        glBindTexture(GL_TEXTURE_2D, t.Name);
        // The default minifying filter expects mipmaps. With only level 0 present the texture
        // would count as incomplete and not be sampled properly.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // The null pointer only reserves storage; the pixels arrive through glTexSubImage2D below,
        // on the first upload as on later ones.
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), GLsizei(width), GLsizei(height), 0, format, GL_UNSIGNED_BYTE,
                     nullptr);
        t.Width = width;
        t.Height = height;
        t.Format = format;
    }
    glBindTexture(GL_TEXTURE_2D, t.Name);
    // Lines of a plane may be padded beyond the picture's width.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(rowTexels));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), format, GL_UNSIGNED_BYTE, data);
}

bool VideoPlaybackDeviceOGL::MustClose() {
    if (_window == nullptr)
        return false;
    {
        std::lock_guard lock(g_glfwMutex);
        // The callbacks run in here with g_glfwMutex held. They must not open or close a window,
        // as that takes the same mutex again and would deadlock.
        glfwPollEvents();
    }
    // Reports the request only; the window stays until the caller uses Close.
    return glfwWindowShouldClose(_window) != 0;
}

void VideoPlaybackDeviceOGL::_SetFullScreen(bool on) {
    const bool isFull = glfwGetWindowMonitor(_window) != nullptr;
    if (on == isFull)
        return;
    if (on) {
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        if (monitor == nullptr)
            return;
        const GLFWvidmode* mode = glfwGetVideoMode(monitor);
        if (mode == nullptr)
            return;
        // Position and size must be read before the switch, because afterwards they describe the
        // full-screen window. The window starts out windowed, so the branch that restores them
        // finds them filled.
        glfwGetWindowPos(_window, &_savedX, &_savedY);
        glfwGetWindowSize(_window, &_savedWidth, &_savedHeight);
        glfwSetWindowMonitor(_window, monitor, 0, 0, mode->width, mode->height, 0);
        glfwSetInputMode(_window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    } else {
        glfwSetWindowMonitor(_window, nullptr, _savedX, _savedY, _savedWidth, _savedHeight, 0);
        glfwSetInputMode(_window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    }
}

void VideoPlaybackDeviceOGL::_OnMouseButton(GLFWwindow* window, int button, int action, int) {
    if (button != GLFW_MOUSE_BUTTON_LEFT || action != GLFW_PRESS)
        return;
    auto* self = static_cast<VideoPlaybackDeviceOGL*>(glfwGetWindowUserPointer(window));
    // The rule works on a plain integer, so the shared time is copied out and written back. As all
    // windows share it, a press in one window and a quick one in another also form a pair, and the
    // second window toggles.
    int64_t last = g_lastLeftPress.load(std::memory_order_relaxed);
    const bool toggle = DoubleClickToggles(last, MonotonicMicros());
    g_lastLeftPress.store(last, std::memory_order_relaxed);
    if (toggle && self != nullptr)
        self->_SetFullScreen(glfwGetWindowMonitor(window) == nullptr);
}

void VideoPlaybackDeviceOGL::_OnKey(GLFWwindow* window, int key, int, int action, int) {
    if (key != GLFW_KEY_ESCAPE || action != GLFW_PRESS)
        return;
    if (auto* self = static_cast<VideoPlaybackDeviceOGL*>(glfwGetWindowUserPointer(window)))
        self->_SetFullScreen(false);
}

// Returns an unopened device, or null when the name or format does not fit, which lets a caller
// tell "not mine" from a failed Open.
std::shared_ptr<IVideoPlaybackDevice> CreateVideoPlaybackDevice(const VideoPlaybackDeviceInfo& info) {
    if (info.DeviceName != VideoPlaybackDeviceOGL::DeviceName() || !VideoPlaybackDeviceOGL::CheckImageFormat(info.Format))
        return nullptr;
    return std::make_shared<VideoPlaybackDeviceOGL>();
}

}  // namespace media
