/*
 * Runs an Xvfb child process and learns its display number through a pipe: the child inherits the
 * write end, and the parent reads until a newline, end of file or the deadline. Failures are kept
 * as text in _why, not thrown. The destructor ends and reaps the child.
 */
#include "xvfb_display.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace xvfb_display {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr int kStartMillis = 10000;

}  // namespace

XvfbDisplay::XvfbDisplay() {
    if (access(kXvfb, X_OK) != 0) {
        _why = "Xvfb is not installed (Debian package xvfb)";
        return;
    }
    // Set before the steps that can still fail, so a broken start shows as available but not
    // running.
    _available = true;
    int fds[2];
    if (pipe(fds) != 0) {
        _why = "pipe failed";
        return;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        _why = "fork failed";
        return;
    }
    if (pid == 0) {
        close(fds[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, 1);
            dup2(quiet, 2);
        }
        // The descriptor keeps its number across execl because pipe sets no close-on-exec flag.
        const std::string fd = std::to_string(fds[1]);
        execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    // With this copy left open, read would see no end of file when the child dies early.
    close(fds[1]);
    _pid = pid;
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMillis);
    // The number may arrive in pieces, so only the newline proves it complete; all rounds share
    // one deadline.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            break;
        char chunk[32];
        const ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n <= 0)
            break;
        number.append(chunk, size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        _why = "Xvfb did not report a display within 10 s";
        return;
    }
    // Built in place: ":" + a substring draws a false -Wrestrict from g++ 12 at -O3.
    _display.assign(1, ':');
    _display.append(number, 0, number.find('\n'));
    setenv("DISPLAY", _display.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
    }
}

void PinGraphicsDrivers() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // RTLD_NOLOAD loads nothing new; RTLD_NODELETE marks the library already present so
            // that later dlclose calls do not unmap it.
            if (name.find("/dri/") != std::string_view::npos || name.find("libLLVM") != std::string_view::npos ||
                name.find("libgallium") != std::string_view::npos)
                (void)dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

}  // namespace xvfb_display
