#pragma once

// A virtual X display for the video-window tests: starts Xvfb on a free display number (it
// reports the number itself through -displayfd), points DISPLAY at it, and ends it again.
//
//     static std::unique_ptr<xvfb_display::XvfbDisplay> display;   // SetUpTestSuite
//     if (!display->Available()) GTEST_SKIP() << display->Why();
//     ASSERT_TRUE(display->Running()) << display->Why();

#include <sys/types.h>

#include <string>

namespace xvfb_display {

class XvfbDisplay {
public:
    // Waits at most 10 s for the server to report its display.
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // False only when Xvfb is not installed.
    bool Available() const { return _available; }
    bool Running() const { return _pid > 0 && !_display.empty(); }
    // Why there is no display.
    const std::string& Why() const { return _why; }
    const std::string& Display() const { return _display; }

private:
    bool _available = false;
    pid_t _pid = -1;
    std::string _display;
    std::string _why;
};

// Keeps the graphics driver libraries that are loaded now (Mesa's DRI driver, LLVM) loaded until
// the program ends. Each window's GLFW session loads and unloads them again, and what their
// static state holds would then show as leaks in the sanitizers' report; call it while a window
// is open.
void PinGraphicsDrivers();

}  // namespace xvfb_display
