#pragma once

// Helpers of the MPEG tests: temporary folders, running Debian's ffmpeg/ffprobe, and reading
// whole files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mpegtest {

// A folder of its own per test, removed afterwards.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path Path(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Runs a shell command with a time limit; the exit status, output in `out` (bounded).
int RunCommand(const std::string& command, std::string* out = nullptr);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A sine tone file made by ffmpeg: `codecArgs` such as "-c:a libmp3lame -b:a 128k".
bool MakeToneFile(const std::filesystem::path& path, int rate, int channels, double seconds,
                  const std::string& codecArgs, double frequency = 1000.0);
// ffmpeg's own decoding of a file to interleaved float samples, by its default decoder or the named one.
std::vector<float> FfmpegDecode(const std::filesystem::path& path, int channels, const std::string& decoder = "");
// ffprobe -show_packets sizes of the audio stream.
std::vector<int> FfprobePacketSizes(const std::filesystem::path& path);
// One ffprobe stream field ("sample_rate", "channels", "bit_rate", "codec_name", "profile", ...).
std::string FfprobeStreamField(const std::filesystem::path& path, const std::string& field);

}  // namespace mpegtest
