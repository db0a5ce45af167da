/*
 * Runs ffmpeg and ffprobe through the shell to make tone files and to get reference samples,
 * packet sizes and stream fields, and lines up two decodings of the same signal. The tone, decode
 * and probe helpers build a command line and leave the run to RunCommand, which gives back the
 * exit status and collects the output.
 */
#include "mpeg_test_tools.h"

#include "decoder_test_tools.h"

#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace mpegtest {

TempFolder::TempFolder() {
    std::random_device rd;
    // The process id and a random number keep the folders of parallel test runs apart.
    _path = std::filesystem::temp_directory_path() /
            ("karbis-mpeg-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(_path);
}

TempFolder::~TempFolder() {
    // With an error_code, remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

int RunCommand(const std::string& command, std::string* out) {
    const std::string full = "timeout 60 " + command + (out ? "" : " >/dev/null") + " 2>/dev/null";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        // Past 64 MiB the loop still reads but drops the data, so the command does not block on a
        // full pipe. The size is checked before the append, so the text can pass the limit by up
        // to one buffer.
        if (out != nullptr && out->size() < (64u << 20)) {
            out->append(buffer, got);
        }
    }
    const int status = ::pclose(pipe);
    // A shell ended by a signal gives -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool MakeToneFile(const std::filesystem::path& path, int rate, int channels, double seconds,
                  const std::string& codecArgs, double frequency) {
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=frequency=" << frequency
        << ":sample_rate=" << rate << ":duration=" << seconds << "' -af 'volume=0.5' -ac " << channels
        << " -ar " << rate << " " << codecArgs << " '" << path.string() << "'";
    return RunCommand(cmd.str()) == 0 && std::filesystem::exists(path);
}

std::vector<float> FfmpegDecode(const std::filesystem::path& path, int channels, const std::string& decoder) {
    std::string raw;
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error " << (decoder.empty() ? "" : "-c:a " + decoder + " ")
        << "-i '" << path.string() << "' -ac " << channels
        << " -f f32le -";
    RunCommand(cmd.str(), &raw);
    // The division drops an incomplete last sample: 10 bytes give 2 floats.
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<int> FfprobePacketSizes(const std::filesystem::path& path) {
    std::string text;
    RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 '" + path.string() + "'",
               &text);
    std::vector<int> sizes;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Lines without a leading digit are skipped, since stoi would throw on them; it stops at
        // the first non-digit, so "417," gives 417.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            sizes.push_back(std::stoi(line));
        }
    }
    return sizes;
}

std::string FfprobeStreamField(const std::filesystem::path& path, const std::string& field) {
    std::string text;
    RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=" + field + " -of csv=p=0 '" +
                   path.string() + "'",
               &text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ',')) {
        text.pop_back();
    }
    return text;
}

}  // namespace mpegtest

namespace mpegtest {

// Compares the first channel only, over at most 8192 frames, and returns the lag at which ours[i +
// lag] best matches reference[i]; a positive lag means ours is late. If no frame could be
// compared, the result is 0.
long FindLag(const std::vector<double>& ours, const std::vector<double>& reference, unsigned channels, long maxLag) {
    const long framesOurs = long(ours.size() / channels);
    const long framesRef = long(reference.size() / channels);
    long best = 0;
    double bestError = 1e300;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double error = 0;
        long n = 0;
        for (long i = maxLag; i < framesRef - maxLag && i < maxLag + 8192; ++i) {
            const long j = i + lag;
            if (j < 0 || j >= framesOurs) {
                continue;
            }
            error += std::abs(ours[size_t(j) * channels] - reference[size_t(i) * channels]);
            ++n;
        }
        // The mean makes lags with different overlaps comparable, and the strict comparison keeps
        // the lowest lag on a tie.
        if (n > 0 && error / double(n) < bestError) {
            bestError = error / double(n);
            best = lag;
        }
    }
    return best;
}

}  // namespace mpegtest
