// Opening and reading MP3 files, against the libraries that do the same, in one run:
//
//   Open/*    a 1-hour CBR and a 1-hour VBR MP3: the stream parser's Setup (what the MP3 reader
//             does at open), libavformat's avformat_open_input with avformat_find_stream_info,
//             and libmpg123's mpg123_scan (a full scan for the exact length);
//   Decode/*  the 1-hour CBR to float through GetMediaData: the MP3 reader against the FFmpeg
//             reader on the same bytes.
//
// Counter bytes_read: bytes read from the file per open (the process's read count). The files
// are made by ffmpeg under /tmp once per run and removed at exit.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}
#include <mpg123.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "mediafile/media-file-iface.h"
#include "mediafile/mpeg1-audio-stream-parser.h"
#include "text/text_conv.h"

namespace {

// Times whole opens and a whole decode of generated one-hour MP3s. Each benchmark asks for its
// file by path, and an empty path marks a failed preparation, which skips that benchmark with an
// error instead of timing it. The open cases share one measuring loop that takes the opener as a
// callable and samples the process read counter on both sides of each call. The two decode cases
// share one loop and differ just in the path they pass. The environment is set here, during static
// initialisation, before main runs any benchmark.
const bool g_mpeg_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

class MpegBenchFiles {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the real directory name
    // afterwards. If it fails, _dir stays empty and Get returns an empty path.
    MpegBenchFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_mpeg_file_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            _dir = pattern;
    }
    // Removes the directory with all its contents, the second name of the CBR file included. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~MpegBenchFiles() {
        std::error_code ec;
        if (!_dir.empty())
            std::filesystem::remove_all(_dir, ec);
    }
    // Encodes on the first request and returns the existing file after that, since the library may
    // call a benchmark function several times while it settles the iteration count. The options go
    // into the shell command unquoted, so that they split into separate arguments.
    std::filesystem::path Get(const std::string& name, const std::string& options) {
        const auto path = _dir / name;
        if (_dir.empty())
            return {};
        if (!std::filesystem::exists(path) &&
            std::system(("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=3600:c=pink:a=0.2:r=44100 -ac 2 " +
                         options + " -f mp3 '" + path.string() + "'")
                            .c_str()) != 0)
            return {};
        return path;
    }

private:
    std::filesystem::path _dir;
};

std::filesystem::path MpegBenchFile(bool vbr) {
    // Built on the first call, so a run filtered to other benchmarks makes no directory; destroyed
    // at normal exit.
    static MpegBenchFiles files;
    return vbr ? files.Get("hour-vbr.mp3", "-c:a libmp3lame -q:a 4") : files.Get("hour-cbr.mp3", "-c:a libmp3lame -b:a 128k");
}

// The same bytes under a name only the FFmpeg reader takes.
std::filesystem::path MpegBenchFfmpegCopy() {
    const auto mp3 = MpegBenchFile(false);
    if (mp3.empty())
        return {};
    auto copy = mp3;
    copy.replace_extension(".mpa");
    std::error_code ec;
    // A hard link gives the same data a second name without copying it. On later calls the link
    // exists, so ec stays clear and the path is returned.
    if (!std::filesystem::exists(copy))
        std::filesystem::create_hard_link(mp3, copy, ec);
    return ec ? std::filesystem::path() : copy;
}

// Walks the "key: number" pairs of /proc/self/io up to rchar, which counts bytes returned by read
// calls even when the page cache serves them. Without that entry the result is 0.
uint64_t ProcessReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

class MpegBenchReader : public media::IAbstractFileReader {
public:
    explicit MpegBenchReader(const std::filesystem::path& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~MpegBenchReader() override {
        if (_fd >= 0)
            ::close(_fd);
    }
    void Lock() override {}
    void Unlock() override {}
    bool IsFileOpened() const override { return _fd >= 0; }
    // The offset is taken from the start of the file; the unnamed argument is ignored. When lseek
    // fails, newOffset holds -1 cast to unsigned, so check the result before using it.
    bool SetFilePointer(uint64_t offset, int, uint64_t& newOffset) override {
        const off_t at = ::lseek(_fd, static_cast<off_t>(offset), SEEK_SET);
        newOffset = static_cast<uint64_t>(at);
        return at >= 0;
    }
    int64_t GetFilePointer() const override { return ::lseek(_fd, 0, SEEK_CUR); }
    // End of file is a success with bytesRead 0; false means that read itself failed.
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& bytesRead) override {
        const ssize_t n = ::read(_fd, buffer, size);
        bytesRead = n > 0 ? static_cast<uint32_t>(n) : 0;
        return n >= 0;
    }

private:
    int _fd;
};

template <class Open>
void MeasureOpen(benchmark::State& state, const std::filesystem::path& path, Open open) {
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = ProcessReadBytes();
        if (!open(path)) {
            state.SkipWithError("open failed");
            return;
        }
        // Overwritten on each pass, so the counter shows the last open, not a sum or an average.
        bytes = ProcessReadBytes() - before;
    }
    state.counters["bytes_read"] = static_cast<double>(bytes);
}

bool OpenWithParser(const std::filesystem::path& path) {
    // Declared before the parser that is given it, so it is destroyed after it.
    MpegBenchReader reader(path);
    auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, std::filesystem::file_size(path));
    const bool ok = parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded);
    benchmark::DoNotOptimize(parser->GetNumSamples());
    return ok;
}

bool OpenWithLibavformat(const std::filesystem::path& path) {
    AVFormatContext* context = nullptr;
    // On failure libavformat frees the context itself, so there is nothing to close here.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0)
        return false;
    const bool ok = avformat_find_stream_info(context, nullptr) >= 0;
    benchmark::DoNotOptimize(context->duration);
    avformat_close_input(&context);
    return ok;
}

bool OpenWithMpg123Scan(const std::filesystem::path& path) {
    mpg123_handle* handle = mpg123_new(nullptr, nullptr);
    if (!handle)
        return false;
    mpg123_param(handle, MPG123_FLAGS, MPG123_QUIET, 0);
    // The scan runs only if the open succeeded. The length is read before the handle is closed.
    const bool ok = mpg123_open(handle, path.c_str()) == MPG123_OK && mpg123_scan(handle) == MPG123_OK;
    benchmark::DoNotOptimize(mpg123_length(handle));
    mpg123_close(handle);
    mpg123_delete(handle);
    return ok;
}

void BM_Open_Parser(benchmark::State& state) {
    MeasureOpen(state, MpegBenchFile(state.range(0) != 0), OpenWithParser);
}
void BM_Open_Libavformat(benchmark::State& state) {
    MeasureOpen(state, MpegBenchFile(state.range(0) != 0), OpenWithLibavformat);
}
void BM_Open_Mpg123Scan(benchmark::State& state) {
    MeasureOpen(state, MpegBenchFile(state.range(0) != 0), OpenWithMpg123Scan);
}

// Each iteration opens the file anew, so the time covers opening and stream setup as well as
// decoding. The requested format keeps the source's rate and channel count and sets just the
// sample type to 32-bit float.
void DecodeThroughMediaFile(benchmark::State& state, const std::filesystem::path& path) {
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    for (auto _ : state) {
        auto file = media::OpenMediaFile(text::UTF8_UTF16(path.string()));
        const auto origin = file ? file->GetOriginAudioFormat(0) : nullptr;
        if (!origin) {
            state.SkipWithError("the file did not open");
            return;
        }
        auto format = std::make_shared<media::AudioFormat>();
        format->Setup(media::AudioCodecType::PCM32Float, origin->GetSampleFrequency(), origin->GetNumberOfChannels());
        if (!file->SetupAudioStreaming(0, format, L"bench")) {
            state.SkipWithError("no float stream");
            return;
        }
        uint64_t bytes = 0;
        // Pulls until an empty buffer marks the end. An hour of 44.1 kHz stereo float comes to
        // about 3600 * 44100 * 2 * 4 = 1,270,080,000 bytes; the sum just keeps the work observable
        // and is not reported.
        for (;;) {
            const media::MediaBuffer buffer = file->GetMediaData();
            if (buffer.IsEmpty())
                break;
            if (buffer.audio)
                bytes += buffer.audio->GetDataSize();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_Decode_MpegReader(benchmark::State& state) {
    DecodeThroughMediaFile(state, MpegBenchFile(false));
}
void BM_Decode_FfmpegReader(benchmark::State& state) {
    DecodeThroughMediaFile(state, MpegBenchFfmpegCopy());
}

// Argument: 0 CBR, 1 VBR.
BENCHMARK(BM_Open_Parser)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_Libavformat)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open_Mpg123Scan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The count is fixed at two because each iteration decodes a whole hour of audio.
BENCHMARK(BM_Decode_MpegReader)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Decode_FfmpegReader)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace


