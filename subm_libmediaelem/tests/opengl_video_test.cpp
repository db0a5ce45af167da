/*
 * Checks the OpenGL video window: its rules for double clicks, proportions and accepted formats
 * without a display, then real drawing under a virtual X server. The fixture shares one display
 * among its tests, and each test opens a device, which leaves its GL context current so that the
 * test can read pixels, uniforms and texture sizes directly. Frames are filled by small functions
 * of plane, line and byte, drawn with Blit and compared with colours worked out independently on
 * the CPU. GLEW has to be included before any header that brings in the system's GL header, as
 * GLFW's does.
 */
#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "alsa_test_tools.h"
#include "playdevs/open-gl/ogl-shader.h"
#include "playdevs/open-gl/video-playback-device-ogl.h"
#include "text/text_conv.h"
#include "video-buffer.h"
#include "video-format.h"
#include "xvfb_display.h"

namespace opengl_video_test {

using media::ColorSpace;
using media::VideoCodecType;

std::shared_ptr<const media::VideoFormat> OglFormat(VideoCodecType type, uint32_t width, uint32_t height,
                                                    ColorSpace space = ColorSpace::BT_601) {
    // Built as a mutable object for Setup and then returned as shared const, so tests can pass one
    // format to both the device and the frames.
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(type, ratio::NaturalRatio32(1, 25), width, height, space);
    return format;
}

// A frame whose bytes `fill` gives per plane, line and byte of the line.
media::VideoBufferPtr OglFrame(const std::shared_ptr<const media::VideoFormat>& format,
                               const std::function<uint8_t(uint32_t plane, uint32_t line, uint32_t byte)>& fill) {
    auto frame = media::VideoBuffer::Allocate(format, media::VideoBuffer::RasterAllocated);
    // Each plane is filled over its own line count and line size in bytes, so subsampled chroma
    // planes get the right extent. `byte` is an offset in the line, not a pixel: in RGBA32, byte 5
    // is the green of pixel 1.
    for (uint32_t plane = 0; plane < format->GetNumberOfPlanes(); ++plane) {
        const media::VideoPlaneInfo& info = format->GetRasterPlaneInfo(plane);
        uint8_t* data = frame->GetPlaneMemoryPtr(plane);
        for (uint32_t line = 0; line < info.lines; ++line)
            for (uint64_t b = 0; b < info.lineSize; ++b)
                data[line * info.lineSize + b] = fill(plane, line, uint32_t(b));
    }
    return frame;
}

// The pixel `yFromTop` lines below the top of the picture last drawn. Mesa's software renderer
// on an X display keeps the drawn picture in the back buffer after the swap (it copies it to the
// window), while its front buffer reads back empty: the back buffer is the one to read.
std::array<int, 3> ShownPixel(int x, int yFromTop, int framebufferHeight) {
    // Starts as zeros, so a read that fails gives black instead of random values.
    uint8_t px[4] = {};
    glReadBuffer(GL_BACK);
    // GL counts rows from the bottom, hence the flip: row 2 from the top in a framebuffer of 16
    // lines is GL row 16 - 1 - 2 = 13.
    glReadPixels(x, framebufferHeight - 1 - yFromTop, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    return {px[0], px[1], px[2]};
}

// The colour rows of the conversion, worked out here: R = Y + a V, G = Y - b U - c V, B = Y + d U.
std::array<int, 3> ExpectedRgb(ColorSpace space, double y, double u, double v) {
    struct Row {
        double a, b, c, d;
    };
    // Takes y from 0 to 1 and u, v centred on 0. A colour space other than BT.601 and BT.709 falls
    // to the third row, which the JPEG case relies on. Example for BT.601 with samples 90, 100,
    // 170: R = 90 + 1.402 x 42.5 = 150, G = 90 + 0.344136 x 27.5 - 0.714136 x 42.5 = 69, B = 90 -
    // 1.772 x 27.5 = 41.
    const Row row = space == ColorSpace::BT_601   ? Row{1.402, 0.344136, 0.714136, 1.772}
                    : space == ColorSpace::BT_709 ? Row{1.28033, 0.21482, 0.38059, 2.12798}
                                                  : Row{1.13983, 0.39465, 0.58060, 2.03211};
    // Clamps before scaling, as writing to an 8-bit colour buffer does, so strong chroma saturates
    // at 0 or 255 instead of wrapping.
    const auto level = [](double x) { return int(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
    return {level(y + row.a * v), level(y - row.b * u - row.c * v), level(y + row.d * u)};
}

void ExpectNear(const std::array<int, 3>& got, const std::array<int, 3>& want, const std::string& where) {
    // Two steps of 255 are allowed per component for rounding in the shader and in the
    // framebuffer.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], want[k], 2) << where << " component " << k;
}

// Counts the log records that begin with the prefix. `last` receives the text of the latest match
// and stays unchanged if there is none.
size_t CountRecordsStartingWith(const std::wstring& prefix, std::wstring* last = nullptr) {
    size_t n = 0;
    for (const auto& r : karbis_test::ProcessLog()->Records())
        if (r.Text.rfind(prefix, 0) == 0) {
            ++n;
            if (last)
                *last = r.Text;
        }
    return n;
}

// ---- rules without a display ----------------------------------------------------------------

TEST(OpenGLWindowRules, DoubleClickTogglesOncePerPair) {
    // `memory` holds the time of the last press that may still begin a pair, in microseconds.
    // DoubleClickToggles updates it, so the calls below depend on their order.
    int64_t memory = 0;
    const int64_t t0 = 5000000;
    EXPECT_FALSE(media::DoubleClickToggles(memory, t0)) << "the first press only records";
    EXPECT_TRUE(media::DoubleClickToggles(memory, t0 + 150000));
    // Only 100 ms after the second press, yet no toggle: a completed pair uses up its presses, and
    // this one merely starts the next.
    EXPECT_FALSE(media::DoubleClickToggles(memory, t0 + 250000)) << "a third quick press starts a new pair";
    EXPECT_TRUE(media::DoubleClickToggles(memory, t0 + 350000));
    EXPECT_FALSE(media::DoubleClickToggles(memory, t0 + 1000000));
    // 200001 microseconds after the previous press is one too many. The press is still recorded as
    // the start of a new pair.
    EXPECT_FALSE(media::DoubleClickToggles(memory, t0 + 1200001)) << "more than 200 ms apart";
    // Exactly 200000 microseconds after the last press, so the limit itself still counts as a
    // double click.
    EXPECT_TRUE(media::DoubleClickToggles(memory, t0 + 1400001));
}

TEST(OpenGLWindowRules, AspectScaleKeepsThePictureProportions) {
    struct Case {
        uint32_t w, h;
        int fbW, fbH;
        float x, y;
    };
    // The side that fills the window keeps 1 and the other shrinks by the quotient of the two
    // proportions. For 1920x1080 in 1280x1024 that is (1280/1024) / (1920/1080) = 1.25 / 1.778 =
    // 0.703.
    const Case cases[] = {
        {1920, 1080, 1280, 1024, 1.0f, 0.703f},  // bars above and below
        {720, 576, 1920, 1080, 0.703f, 1.0f},    // bars left and right
        {1920, 1080, 1920, 1080, 1.0f, 1.0f},
        {1920, 1080, 0, 1080, 1.0f, 1.0f},       // nothing known: unchanged
    };
    for (const Case& c : cases) {
        const media::AspectScale s = media::ComputeAspectScale(c.w, c.h, c.fbW, c.fbH);
        EXPECT_NEAR(s.X, c.x, 0.001) << c.w << "x" << c.h << " in " << c.fbW << "x" << c.fbH;
        EXPECT_NEAR(s.Y, c.y, 0.001) << c.w << "x" << c.h << " in " << c.fbW << "x" << c.fbH;
    }
}

TEST(OpenGLWindowRules, OpenRefusesOtherNamesAndFormatsWithoutAWindow) {
    const auto text = [](const ErrInfo& ei) {
        ei.Silent();
        return ei.GetErrorStr();
    };
    media::VideoPlaybackDeviceOGL device;
    media::VideoPlaybackDeviceInfo info{L"OpenGL-Window", OglFormat(VideoCodecType::BGR24, 64, 32), false};
    EXPECT_EQ(text(device.Open(info)), L"Error: VideoPlaybackDeviceInfo invalid raster format (init OpenGL device)");
    // Now the format is one the device can draw and the name differs only in case, so names are
    // compared case-sensitively.
    info = {L"opengl-window", OglFormat(VideoCodecType::RGBA32, 64, 32), false};
    EXPECT_EQ(text(device.Open(info)), L"Error: VideoPlaybackDeviceInfo invalid device name (init OpenGL device)");
    EXPECT_EQ(device.GetWindow(), nullptr);
    EXPECT_FALSE(device.MustClose());
    // The factory makes the device only for the name and the four drawable types.
    EXPECT_EQ(media::CreateVideoPlaybackDevice(info), nullptr);
    for (VideoCodecType type : {VideoCodecType::RGBA32, VideoCodecType::YUYV422, VideoCodecType::YUV422P,
                                VideoCodecType::YUV420P, VideoCodecType::BGR24, VideoCodecType::YUV444P}) {
        // BGR24 and YUV444P are the two of the six types that the factory must refuse with a null
        // pointer.
        const bool drawable = type != VideoCodecType::BGR24 && type != VideoCodecType::YUV444P;
        EXPECT_EQ(media::CreateVideoPlaybackDevice({L"OpenGL-Window", OglFormat(type, 64, 32), false}) != nullptr,
                  drawable)
            << int(type);
    }
}

// ---- the window under Xvfb --------------------------------------------------------------------

class OpenGLWindowTest : public ::testing::Test {
protected:
    // One display serves the whole suite, so the server is not started anew for each test.
    static void SetUpTestSuite() { display = std::make_unique<xvfb_display::XvfbDisplay>(); }
    static void TearDownTestSuite() { display.reset(); }
    void SetUp() override {
        // A machine without the virtual display skips these tests, while a display that is
        // available but does not run is a failure.
        if (!display->Available())
            GTEST_SKIP() << display->Why();
        ASSERT_TRUE(display->Running()) << display->Why();
        // The log belongs to the whole process. Clearing it lets a test count the records of its
        // own run.
        karbis_test::ProcessLog()->Clear();
    }
    // Opens the device for the format; the context is current on this thread afterwards.
    void Open(const std::shared_ptr<const media::VideoFormat>& format, bool fullScreen = false) {
        // A failed ASSERT in this helper only leaves the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop before they use a window that did not open.
        device = std::make_unique<media::VideoPlaybackDeviceOGL>();
        const ErrInfo opened = device->Open({L"OpenGL-Window", format, fullScreen});
        ASSERT_TRUE(opened.IsOk()) << text::UTF16_UTF8(opened.GetErrorStr());
        xvfb_display::PinGraphicsDrivers();
        (void)device->MustClose();  // lets the window reach its size
    }
    // Height in pixels of the drawable area, which ShownPixel needs to turn rows counted from the
    // top into GL rows.
    int FramebufferHeight() const {
        int w = 0, h = 0;
        glfwGetFramebufferSize(device->GetWindow(), &w, &h);
        return h;
    }
    float Uniform(const char* name) const {
        // GL leaves the value alone if the name is unknown, so -1 is what a missing uniform shows,
        // and the scales checked here are not negative.
        float value = -1.0f;
        glGetUniformfv(device->GetProgramName(), glGetUniformLocation(device->GetProgramName(), name), &value);
        return value;
    }

    static std::unique_ptr<xvfb_display::XvfbDisplay> display;
    // Belongs to the fixture object, which gtest creates anew for each test, so no window carries
    // over to the next one.
    std::unique_ptr<media::VideoPlaybackDeviceOGL> device;
};

std::unique_ptr<xvfb_display::XvfbDisplay> OpenGLWindowTest::display;

TEST_F(OpenGLWindowTest, BuiltInShadersCompileAndLink) {
    ASSERT_NO_FATAL_FAILURE(Open(OglFormat(VideoCodecType::RGBA32, 32, 16)));
    EXPECT_NE(device->GetProgramName(), 0u);
    // One record for the program that Open built. The count is taken before the second program
    // below is loaded.
    EXPECT_EQ(CountRecordsStartingWith(L"Open-GL: OGLShaderRenderProgram::Load(): Loaded OK"), 1u);
    // Compiling and linking need a current GL context, which the open device provides.
    media::OGLShaderRenderProgram program(media::CompileAndLoadShader(GL_VERTEX_SHADER, media::GetVertexShaderText()),
                                          media::CompileAndLoadShader(GL_FRAGMENT_SHADER, media::GetFragmentShaderText()));
    EXPECT_NE(program.GetName(), 0u);
    program.Delete();
    EXPECT_EQ(program.GetName(), 0u);
}

TEST_F(OpenGLWindowTest, ShaderFailuresGiveOneRecordOfOneLine) {
    ASSERT_NO_FATAL_FAILURE(Open(OglFormat(VideoCodecType::RGBA32, 32, 16)));
    // Open has logged its own records. They are removed so that the counts below cover the
    // failures alone.
    karbis_test::ProcessLog()->Clear();
    // The source lacks a semicolon and assigns nothing to x, so the driver's message may well run
    // over several lines. The record must still be a single one.
    EXPECT_EQ(media::CompileAndLoadShader(GL_FRAGMENT_SHADER,
                                          std::string("#version 120\nvoid main()\n{\n  gl_FragColor = vec4(1.0)\n  x = ;\n}\n")),
              nullptr);
    std::wstring record;
    EXPECT_EQ(CountRecordsStartingWith(L"Open-GL: OGLShader::Load(): OGLShader compiling failure; error: ", &record), 1u);
    EXPECT_EQ(record.find_first_of(L"\r\n"), std::wstring::npos) << text::UTF16_UTF8(record);

    // A program without its fragment shader: one record, no program.
    media::OGLShaderRenderProgram program;
    // Loading with one shader missing returns false and leaves the program name at 0.
    EXPECT_FALSE(program.Load(media::CompileAndLoadShader(GL_VERTEX_SHADER, media::GetVertexShaderText()), nullptr));
    EXPECT_EQ(CountRecordsStartingWith(L"Open-GL: OGLShaderRenderProgram::Load(): Error: Empty shader(s) specified"), 1u);
    EXPECT_EQ(program.GetName(), 0u);

    // A file that cannot be read.
    EXPECT_EQ(media::CompileAndLoadShader(GL_VERTEX_SHADER, std::wstring(L"/nonexistent/karbis.vert")), nullptr);
    EXPECT_EQ(CountRecordsStartingWith(L"Open-GL: OGLShader::Load(): OGLShader file read error: "), 1u);
}

TEST_F(OpenGLWindowTest, AShaderFileWithAByteOrderMarkCompiles) {
    ASSERT_NO_FATAL_FAILURE(Open(OglFormat(VideoCodecType::RGBA32, 32, 16)));
    alsa_test_tools::TempFolder folder;
    const std::string path = folder.File("window.vert");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shader is loaded from it. The three bytes are the UTF-8 byte order mark.
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << media::GetVertexShaderText();
    EXPECT_NE(media::CompileAndLoadShader(GL_VERTEX_SHADER, text::UTF8_UTF16(path)), nullptr);
    // Without skipping it the mark is not GLSL.
    EXPECT_EQ(media::CompileAndLoadShader(GL_VERTEX_SHADER, "\xEF\xBB\xBF" + media::GetVertexShaderText()), nullptr);
}

TEST_F(OpenGLWindowTest, EachPictureTypeIsShownInItsColours) {
    constexpr uint32_t w = 32, h = 16;
    // Top half and bottom half of the picture differ, so that upside-down shows.
    struct Case {
        const char* what;
        VideoCodecType type;
        ColorSpace space;
    };
    const Case cases[] = {
        {"RGBA32", VideoCodecType::RGBA32, ColorSpace::RGB},
        {"YUYV422 BT.601", VideoCodecType::YUYV422, ColorSpace::BT_601},
        {"YUYV422 BT.709", VideoCodecType::YUYV422, ColorSpace::BT_709},
        {"YUV422P BT.601", VideoCodecType::YUV422P, ColorSpace::BT_601},
        {"YUV420P BT.709", VideoCodecType::YUV420P, ColorSpace::BT_709},
        {"YUV420P JPEG (third row)", VideoCodecType::YUV420P, ColorSpace::JPEG},
    };
    const uint8_t rgbaTop[4] = {200, 30, 40, 255}, rgbaBottom[4] = {10, 120, 230, 255};
    const uint8_t yTop = 90, yBottom = 180, u = 100, v = 170;  // planar samples
    // With the same four bytes in every texel the picture has no top or bottom, but its two luma
    // values differ, so swapped neighbouring pixels would be noticed.
    const uint8_t yuyv[4] = {80, 90, 160, 200};                 // Y0, U, Y1, V in every texel
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto format = OglFormat(c.type, w, h, c.space);
        ASSERT_NO_FATAL_FAILURE(Open(format));
        device->Blit(OglFrame(format, [&](uint32_t plane, uint32_t line, uint32_t byte) -> uint8_t {
            // For the packed types this is the component within a group of four bytes. The planar
            // types ignore it and choose by plane.
            const uint32_t k = byte % 4;
            if (c.type == VideoCodecType::RGBA32)
                return line < h / 2 ? rgbaTop[k] : rgbaBottom[k];
            if (c.type == VideoCodecType::YUYV422)
                return yuyv[k];
            if (plane == 1)
                return u;
            if (plane == 2)
                return v;
            return line < h / 2 ? yTop : yBottom;
        }));
        const int fbH = FramebufferHeight();
        ASSERT_EQ(fbH, int(h));
        // Rows 2 and 13 of 16 lie well inside the halves, so filtering at the border between them
        // does not touch the values.
        for (const int row : {2, int(h) - 3}) {
            const bool top = row < int(h) / 2;
            for (const int x : {4, 5}) {
                const std::string where = "x " + std::to_string(x) + ", row " + std::to_string(row);
                const auto got = ShownPixel(x, row, fbH);
                if (c.type == VideoCodecType::RGBA32) {
                    const uint8_t* want = top ? rgbaTop : rgbaBottom;
                    ExpectNear(got, {want[0], want[1], want[2]}, where);
                } else if (c.type == VideoCodecType::YUYV422) {
                    // Even window columns show the first luma sample of a texel, odd ones the second.
                    const double y = (x % 2 == 0 ? yuyv[0] : yuyv[2]) / 255.0 - 16.0 / 255.0;
                    ExpectNear(got, ExpectedRgb(c.space, y, (yuyv[1] - 128.0) / 255.0, (yuyv[3] - 128.0) / 255.0),
                               where);
                } else {
                    // The planar types are treated differently from the packed one: luma is used
                    // over its full range without the offset, and chroma is centred on 0.5, that
                    // is 127.5.
                    ExpectNear(got, ExpectedRgb(c.space, (top ? yTop : yBottom) / 255.0, u / 255.0 - 0.5, v / 255.0 - 0.5),
                               where);
                }
            }
        }
        // Closed at the end of each case, so the next one opens its window with another format
        // from scratch.
        device->Close();
        EXPECT_EQ(device->GetWindow(), nullptr);
    }
}

TEST_F(OpenGLWindowTest, AFrameOfAnotherTypeDrawsNothing) {
    const auto rgba = OglFormat(VideoCodecType::RGBA32, 32, 16);
    ASSERT_NO_FATAL_FAILURE(Open(rgba));
    device->Blit(OglFrame(rgba, [](uint32_t, uint32_t, uint32_t byte) -> uint8_t { return byte % 4 == 0 ? 255 : (byte % 4 == 3 ? 255 : 0); }));
    ExpectNear(ShownPixel(8, 8, FramebufferHeight()), {255, 0, 0}, "red first");
    const auto planar = OglFormat(VideoCodecType::YUV420P, 32, 16);
    // Luma 235 would show as a bright picture if this frame were drawn. Neither it nor the null
    // frame may disturb the red one.
    device->Blit(OglFrame(planar, [](uint32_t, uint32_t, uint32_t) -> uint8_t { return 235; }));
    device->Blit(media::VideoBufferPtr());
    ExpectNear(ShownPixel(8, 8, FramebufferHeight()), {255, 0, 0}, "still red");
}

TEST_F(OpenGLWindowTest, AnOddSizedPlanarFrameIsShownWhole) {
    // Both sides are odd, so the chroma planes must round up: 1279 x 719 needs 640 x 360 samples.
    // Rounding down would lose the last column and line.
    const auto format = OglFormat(VideoCodecType::YUV420P, 1279, 719, ColorSpace::BT_601);
    ASSERT_NO_FATAL_FAILURE(Open(format));
    device->Blit(OglFrame(format, [](uint32_t plane, uint32_t line, uint32_t byte) -> uint8_t {
        if (plane != 0)
            return 128;
        // Values run from 20 to 219. Moving one line changes them by 7 and one byte by 3, except
        // where the pattern wraps, so even a shift by one exceeds the tolerance of 2. Pixel (10,
        // 10) is (70 + 30) % 200 + 20 = 120.
        return uint8_t((line * 7 + byte * 3) % 200 + 20);  // a pattern that shows lines out of step
    }));
    // Each chroma texture holds one sample per chroma unit of the format.
    for (GLenum unit : {GL_TEXTURE1, GL_TEXTURE2}) {
        glActiveTexture(unit);
        GLint tw = 0, th = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
        EXPECT_EQ(tw, int(format->GetRasterPlaneInfo(1).unitsPerLine));
        EXPECT_EQ(th, int(format->GetRasterPlaneInfo(1).lines));
        // Checks the width against the rounding worked out here as well, so that a wrong value in
        // the format's own plane data cannot hide itself.
        EXPECT_EQ(tw, int((format->GetPixelWidth() + 1) / 2));
    }
    const int fbH = FramebufferHeight();
    ASSERT_EQ(fbH, int(format->GetPixelHeight()));
    for (const auto& [x, row] : {std::pair{10, 10}, std::pair{600, 333}, std::pair{1200, 700}}) {
        const double y = ((row * 7 + x * 3) % 200 + 20) / 255.0;
        // Zero chroma is expected although 128 is half a step above the centre of 127.5. That
        // shifts a component by less than 1, within the tolerance.
        ExpectNear(ShownPixel(x, row, fbH), ExpectedRgb(ColorSpace::BT_601, y, 0.0, 0.0),
                   "x " + std::to_string(x) + ", row " + std::to_string(row));
    }
}

// Two windows in one process: closing one leaves the other open and drawing, and a window
// opened after both closed works again.
TEST_F(OpenGLWindowTest, ClosingOneWindowLeavesAnotherOpen) {
    const auto rgba = OglFormat(VideoCodecType::RGBA32, 32, 16);
    const auto red = OglFrame(rgba, [](uint32_t, uint32_t, uint32_t byte) -> uint8_t { return byte % 4 == 1 || byte % 4 == 2 ? 0 : 255; });
    ASSERT_NO_FATAL_FAILURE(Open(rgba));
    media::VideoPlaybackDeviceOGL second;
    const ErrInfo opened = second.Open({L"OpenGL-Window", rgba, false});
    ASSERT_TRUE(opened.IsOk()) << text::UTF16_UTF8(opened.GetErrorStr());
    second.Close();
    EXPECT_EQ(second.GetWindow(), nullptr);

    // Opening and closing the second window changed the current context, so the first one has to
    // be made current before it draws or is read.
    glfwMakeContextCurrent(device->GetWindow());
    EXPECT_FALSE(device->MustClose());
    device->Blit(red);
    ExpectNear(ShownPixel(8, 8, FramebufferHeight()), {255, 0, 0}, "the first window still draws");
    device->Close();

    // The same device object is opened again after its Close, at a time when no window is left in
    // the process.
    ASSERT_TRUE(second.Open({L"OpenGL-Window", rgba, false}).IsOk()) << "the library comes back for a new window";
    second.Blit(red);
    int w = 0, h = 0;
    // Asked for directly, because FramebufferHeight looks at the fixture's device, which is closed
    // by now.
    glfwGetFramebufferSize(second.GetWindow(), &w, &h);
    ExpectNear(ShownPixel(8, 8, h), {255, 0, 0}, "a window opened afterwards");
    second.Close();
}

TEST_F(OpenGLWindowTest, FullScreenScalesAPictureOfOtherProportions) {
    // Full screen on the 1280 x 1024 screen of the test display.
    const auto format = OglFormat(VideoCodecType::RGBA32, 1920, 1080);
    ASSERT_NO_FATAL_FAILURE(Open(format, true));
    int fbW = 0, fbH = 0;
    glfwGetFramebufferSize(device->GetWindow(), &fbW, &fbH);
    ASSERT_EQ(fbW, 1280);
    ASSERT_EQ(fbH, 1024);
    // Open leaves both scales at 1. The correction for the window's proportions appears with the
    // first Blit.
    EXPECT_FLOAT_EQ(Uniform("u_ScaleTextureX"), 1.0f);
    EXPECT_FLOAT_EQ(Uniform("u_ScaleTextureY"), 1.0f);
    device->Blit(OglFrame(format, [](uint32_t, uint32_t, uint32_t) -> uint8_t { return 255; }));
    EXPECT_NEAR(Uniform("u_ScaleTextureX"), 1.0f, 1e-6);
    EXPECT_NEAR(Uniform("u_ScaleTextureY"), 0.703f, 0.001);
    // Black bars above and below the white picture. The renderer gives the window new buffers
    // at the first swap after the size change, so the picture is read after the next one.
    device->Blit(OglFrame(format, [](uint32_t, uint32_t, uint32_t) -> uint8_t { return 255; }));
    // The picture is 1280 x 1080 / 1920 = 720 lines high, which leaves bars of (1024 - 720) / 2 =
    // 152 lines. Row 20 lies in the upper bar and row 512 in the middle of the picture.
    ExpectNear(ShownPixel(640, 20, fbH), {0, 0, 0}, "bar");
    ExpectNear(ShownPixel(640, 512, fbH), {255, 255, 255}, "picture");
}

}  // namespace opengl_video_test
