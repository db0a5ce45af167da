#pragma once

// Helpers of the video and FFmpeg tests: a temporary folder per test and running the ffmpeg
// command-line tools as independent checks, bounded in time.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lavx_test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "media_lavx_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            _path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& Path() const { return _path; }

private:
    std::filesystem::path _path;
};

inline bool HaveFfmpegTools() {
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 && "
                       "command -v timeout >/dev/null 2>&1") == 0;
}

// Runs a shell command under a 60-second limit; its standard output into out (when given).
inline bool RunTool(const std::string& command, std::string* out = nullptr) {
    const std::string bounded = "timeout 60 " + command;
    FILE* pipe = popen(bounded.c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    const int status = pclose(pipe);
    if (out)
        *out = std::move(text);
    return status == 0;
}

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace lavx_test

#define SKIP_WITHOUT_FFMPEG_TOOLS()                                          \
    do {                                                                     \
        if (!lavx_test::HaveFfmpegTools())                                   \
            GTEST_SKIP() << "ffmpeg, ffprobe or timeout is not installed";   \
    } while (0)
