// Reading media files through GetMediaData against plain loops over the same files, in one run:
//
//   Wave/*   a 10-minute 16-bit stereo WAVE as float in 4096-frame buffers: the WAVE reader,
//            plain pread plus the dsp conversion, and libavformat/libavcodec with libswresample;
//   Aac/*    a 10-minute AAC (audio only): the FFmpeg reader against a libavformat/libavcodec
//            loop that interleaves the decoded planes into float buffers;
//   H264/*   one minute of 720p H.264 converted to 640x360: the FFmpeg reader against a
//            libavformat/libavcodec/libswscale loop.
//
// One iteration reads the whole file. Counters: p99_us and max_us of single calls (one
// GetMediaData, or one buffer of the plain loops). The files are made by ffmpeg under /tmp once
// per run and removed at exit.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "convert/copy_convert_samples.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "mediafile/media-file-iface.h"
#include "text/text_conv.h"
#include "video-codec-type.h"
#include "video-format.h"

namespace {

// Each benchmark fetches its input path first, which makes the file on first demand and outside
// the measured loop, and then runs whole passes over it. A pass opens its reader or decoder
// afresh, so the iteration time includes opening and closing, while CallTimes gathers single-call
// durations over the passes and reports them after the loop. The media-file benchmarks share
// ReadThroughMediaFile; the libav ones open a LavOpen per pass and hand Decode a callback that
// converts each frame into a reused output buffer. The WAVE loop locates the samples once and then
// uses pread alone.
const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

using BenchClock = std::chrono::steady_clock;

// The folder of the made files, removed at exit; each file is made when a benchmark first
// asks for it, so that a filtered run makes only its own.
class BenchFiles {
public:
    // mkdtemp rewrites the trailing XXXXXX inside the string, hence the mutable data() pointer. On
    // failure _dir stays empty, which makes Get return an empty path and the destructor remove
    // nothing.
    BenchFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_media_file_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            _dir = pattern;
    }
    ~BenchFiles() {
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // exit.
        std::error_code ec;
        if (!_dir.empty())
            std::filesystem::remove_all(_dir, ec);
    }
    // Empty when ffmpeg could not make it.
    std::filesystem::path Get(const std::string& name, const std::string& recipe) {
        const auto path = _dir / name;
        if (_dir.empty())
            return {};
        // An existing file is reused, so benchmarks that share an input run ffmpeg once. The
        // extension in the name picks the container, and the quotes keep the shell from splitting
        // the path.
        if (!std::filesystem::exists(path) &&
            std::system(("ffmpeg -nostdin -v error -y " + recipe + " '" + path.string() + "'").c_str()) != 0)
            return {};
        return path;
    }

private:
    std::filesystem::path _dir;
};

// The sine source is mono; -ac 2 turns it into stereo. The trailing space lets the callers append
// their codec options directly.
const char* const kBenchTone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=600 -ac 2 ";

std::filesystem::path BenchFile(const std::string& name, const std::string& recipe) {
    // A function-local static is built on the first request and destroyed at normal exit, so a run
    // that needs no file creates no folder.
    static BenchFiles files;
    return files.Get(name, recipe);
}

std::filesystem::path WaveFile() {
    return BenchFile("ten-minutes.wav", std::string(kBenchTone) + "-c:a pcm_s16le");
}

std::filesystem::path AacFile() {
    return BenchFile("ten-minutes.m4a", std::string(kBenchTone) + "-c:a aac");
}

std::filesystem::path H264File() {
    return BenchFile("one-minute.mp4",
                     "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 -c:v libx264 -preset fast -pix_fmt yuv420p");
}

// Durations of single calls, for the tail figures.
class CallTimes {
public:
    void Reserve(size_t n) { _ns.reserve(n); }
    // The end time is taken before push_back stores the figure, so growth of the vector falls
    // outside the measured span. The call must return a value, because the result is held and
    // passed on to the caller.
    template <class Call>
    auto Time(Call call) {
        const auto start = BenchClock::now();
        auto result = call();
        _ns.push_back(std::chrono::duration<double, std::nano>(BenchClock::now() - start).count());
        return result;
    }
    void Report(benchmark::State& state) {
        if (_ns.empty())
            return;
        // Sorting puts the percentile at a plain index and the maximum last: with 200 calls the
        // index is 200 * 99 / 100 = 198, the second largest. Values are kept in nanoseconds, so
        // dividing by 1000 gives microseconds.
        std::sort(_ns.begin(), _ns.end());
        state.counters["p99_us"] = _ns[std::min(_ns.size() - 1, _ns.size() * 99 / 100)] / 1000.0;
        state.counters["max_us"] = _ns.back() / 1000.0;
        state.counters["calls"] = static_cast<double>(_ns.size());
    }

private:
    std::vector<double> _ns;
};

// ---- through the media-file readers ----

void ReadThroughMediaFile(benchmark::State& state, const std::filesystem::path& path, bool video) {
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    CallTimes times;
    for (auto _ : state) {
        auto file = media::OpenMediaFile(text::UTF8_UTF16(path.string()));
        if (!file) {
            state.SkipWithError("the file did not open");
            return;
        }
        // The same 4096 frames as a buffer of the plain pread loop, so that single-call figures
        // compare like with like.
        file->SetDefaultBufferSize(4096);
        bool ok;
        if (video) {
            const auto origin = file->GetOriginVideoFormat(0);
            auto format = std::make_shared<media::VideoFormat>();
            // Half of the 1280x720 source in each direction, with frame rate and colour space
            // kept; the swscale loop produces the same size and pixel format.
            format->Setup(media::VideoCodecType::YUV420P, origin->GetFrameRate(), 640, 360, origin->GetColorSpace());
            ok = file->SetupVideoStreaming(0, format, L"video");
        } else {
            const auto origin = file->GetOriginAudioFormat(0);
            auto format = std::make_shared<media::AudioFormat>();
            // Rate and channel count stay those of the file, so the request changes the sample
            // format and asks for no resampling or remixing.
            format->Setup(media::AudioCodecType::PCM32Float, origin->GetSampleFrequency(),
                          origin->GetNumberOfChannels());
            ok = file->SetupAudioStreaming(0, format, L"audio");
        }
        if (!ok) {
            state.SkipWithError("the stream could not be set up");
            return;
        }
        int64_t buffers = 0;
        // An empty buffer ends the file, and that last call is timed too. The returned buffer is
        // destroyed after the test, so its release counts towards the iteration but not towards
        // the single call.
        while (!times.Time([&] { return file->GetMediaData(); }).IsEmpty())
            ++buffers;
        benchmark::DoNotOptimize(buffers);
    }
    times.Report(state);
}

void BM_Wave_GetMediaData(benchmark::State& state) {
    ReadThroughMediaFile(state, WaveFile(), false);
}

void BM_Aac_GetMediaData(benchmark::State& state) {
    ReadThroughMediaFile(state, AacFile(), false);
}

void BM_H264_GetMediaData(benchmark::State& state) {
    ReadThroughMediaFile(state, H264File(), true);
}

// ---- plain loops ----

void BM_Wave_PreadDspConvert(benchmark::State& state) {
    const auto wave = WaveFile();
    if (wave.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    constexpr size_t kFrames = 4096;
    constexpr uint32_t kChannels = 2;
    // The "data" chunk, wherever ffmpeg's header put it.
    off_t dataOffset = 0, dataEnd = 0;
    {
        const int fd = open(wave.c_str(), O_RDONLY | O_CLOEXEC);
        char head[4096] = {};
        const ssize_t n = pread(fd, head, sizeof head, 0);
        close(fd);
        // The scan starts behind the 12 bytes of RIFF tag, size and WAVE tag, and tries each byte
        // offset. The bound keeps the tag and its 4-byte size inside what was read; if pread
        // fails, n is -1 and the loop does not run. A tag at offset 36 has its size at 40 and its
        // samples from 44.
        for (ssize_t i = 12; i + 8 <= n; ++i) {
            if (std::memcmp(head + i, "data", 4) == 0) {
                uint32_t size = 0;
                std::memcpy(&size, head + i + 4, 4);
                dataOffset = i + 8;
                dataEnd = dataOffset + static_cast<off_t>(size);
                break;
            }
        }
    }
    // Zero can stand for "not found", since a match gives an offset of at least 12 + 8 = 20.
    if (dataOffset == 0) {
        state.SkipWithError("no data chunk");
        return;
    }
    std::vector<int16_t> raw(kFrames * kChannels);
    std::vector<float> out(kFrames * kChannels);
    CallTimes times;
    for (auto _ : state) {
        const int fd = open(wave.c_str(), O_RDONLY | O_CLOEXEC);
        off_t at = dataOffset;
        for (;;) {
            const ssize_t got = times.Time([&] {
                // Limiting the read to the rest of the data chunk keeps later chunks from being
                // converted as sound. At the end want is 0, so the lambda returns 0 and the loop
                // stops, adding one closing call to the timings as the media-file reader does.
                const size_t want = std::min<size_t>(raw.size() * sizeof(int16_t), static_cast<size_t>(dataEnd - at));
                const ssize_t n = want ? pread(fd, raw.data(), want, at) : 0;
                // A stereo 16-bit frame is 4 bytes, so a full read of 16384 bytes converts 4096
                // frames. Conversion sits inside the timed call because GetMediaData also delivers
                // floats.
                if (n > 0)
                    dsp::CopyConvertSamples(out.data(), 32, true, raw.data(), 16, false,
                                            static_cast<uint64_t>(n) / (2 * kChannels), kChannels);
                return n;
            });
            if (got <= 0)
                break;
            // pread leaves the descriptor's own position alone, so the offset is advanced here by
            // the bytes obtained.
            at += got;
            benchmark::DoNotOptimize(out.data());
        }
        close(fd);
    }
    times.Report(state);
}

// Owns a demuxer and a decoder for the best stream of one type. The constructor returns early on
// failure and leaves decoder null; the destructor copes with any stage reached, since both libav
// release functions accept a pointer to null.
struct LavOpen {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    int stream = -1;

    LavOpen(const std::filesystem::path& path, AVMediaType type) {
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0 ||
            avformat_find_stream_info(format, nullptr) < 0)
            return;
        stream = av_find_best_stream(format, type, -1, -1, nullptr, 0);
        if (stream < 0)
            return;
        const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
        decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
        // Tells the decoder the unit of the packet timestamps, which the demuxer gives in the
        // stream's time base.
        decoder->pkt_timebase = format->streams[stream]->time_base;
        // Zero lets libavcodec choose the thread count; the default is a single thread.
        if (type == AVMEDIA_TYPE_VIDEO)
            decoder->thread_count = 0;
        if (avcodec_open2(decoder, codec, nullptr) < 0)
            avcodec_free_context(&decoder);
    }
    ~LavOpen() {
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    // Calls take(frame) for every decoded frame, each timed, until the end (decoder drained).
    template <class Take>
    void Decode(CallTimes& times, Take take) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        bool ended = false;
        for (;;) {
            // One timed call covers everything needed for one frame: reading and sending as many
            // packets as the decoder asks for, receiving the frame, and the conversion in take.
            const bool got = times.Time([&] {
                for (;;) {
                    const int r = avcodec_receive_frame(decoder, frame);
                    if (r == 0) {
                        take(*frame);
                        // The frame is reused, so take must finish with its data before returning.
                        av_frame_unref(frame);
                        return true;
                    }
                    // EAGAIN means the decoder wants more input; any other code, end of stream
                    // included, finishes the loop.
                    if (r != AVERROR(EAGAIN))
                        return false;
                    if (ended)
                        return false;
                    // Any read failure counts as the end of input. The null packet switches the
                    // decoder to draining, and continue goes back to receiving, so frames it still
                    // holds are delivered.
                    if (av_read_frame(format, packet) < 0) {
                        ended = true;
                        avcodec_send_packet(decoder, nullptr);
                        continue;
                    }
                    if (packet->stream_index == stream)
                        avcodec_send_packet(decoder, packet);
                    // Packets of other streams are dropped unsent. The unref is due in both cases,
                    // because the decoder keeps its own reference to what it was sent.
                    av_packet_unref(packet);
                }
            });
            if (!got)
                break;
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

void BM_Wave_LibavSwresample(benchmark::State& state) {
    const auto path = WaveFile();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    std::vector<float> out(8192 * 2);
    CallTimes times;
    for (auto _ : state) {
        LavOpen lav(path, AVMEDIA_TYPE_AUDIO);
        SwrContext* swr = nullptr;
        // Layout and rate are equal on both sides, so swresample changes only the sample format,
        // to interleaved float.
        swr_alloc_set_opts2(&swr, &lav.decoder->ch_layout, AV_SAMPLE_FMT_FLT, lav.decoder->sample_rate,
                            &lav.decoder->ch_layout, lav.decoder->sample_fmt, lav.decoder->sample_rate, 0, nullptr);
        swr_init(swr);
        lav.Decode(times, [&](AVFrame& frame) {
            auto* dst = reinterpret_cast<uint8_t*>(out.data());
            // 8192 is the room in out, in samples per channel, matching its 8192 * 2 floats.
            swr_convert(swr, &dst, 8192, const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
            benchmark::DoNotOptimize(out.data());
        });
        swr_free(&swr);
    }
    times.Report(state);
}

void BM_Aac_LibavLoop(benchmark::State& state) {
    const auto path = AacFile();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    std::vector<float> out(8192 * 2);
    CallTimes times;
    for (auto _ : state) {
        LavOpen lav(path, AVMEDIA_TYPE_AUDIO);
        lav.Decode(times, [&](AVFrame& frame) {
            const int channels = frame.ch_layout.nb_channels;
            // The decoded audio is read as one float plane per channel. Sample i of channel c goes
            // to i * channels + c: in stereo, sample 3 of the second channel lands at index 7.
            for (int c = 0; c < channels; ++c) {
                const auto* plane = reinterpret_cast<const float*>(frame.extended_data[c]);
                for (int i = 0; i < frame.nb_samples; ++i)
                    out[static_cast<size_t>(i * channels + c)] = plane[i];
            }
            benchmark::DoNotOptimize(out.data());
        });
    }
    times.Report(state);
}

void BM_H264_LibavSwscale(benchmark::State& state) {
    const auto path = H264File();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    uint8_t* planes[4] = {};
    int lines[4] = {};
    // One allocation holds all planes: 640 * 360 bytes of luma and two chroma planes of 320 * 180,
    // 345600 bytes in total. It is made once, outside the measured loop, and each frame overwrites
    // it.
    av_image_alloc(planes, lines, 640, 360, AV_PIX_FMT_YUV420P, 32);
    CallTimes times;
    for (auto _ : state) {
        LavOpen lav(path, AVMEDIA_TYPE_VIDEO);
        // The source size and pixel format come from the opened decoder, so the context is created
        // after LavOpen, once per pass.
        SwsContext* sws = sws_getContext(lav.decoder->width, lav.decoder->height, lav.decoder->pix_fmt, 640, 360,
                                         AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        lav.Decode(times, [&](AVFrame& frame) {
            sws_scale(sws, frame.data, frame.linesize, 0, frame.height, planes, lines);
            benchmark::DoNotOptimize(planes[0]);
        });
        sws_freeContext(sws);
    }
    // The first pointer owns the whole block, so freeing it releases the chroma planes as well.
    av_freep(&planes[0]);
    times.Report(state);
}

}  // namespace

// Iteration counts are fixed because one iteration is a whole file; the library would otherwise
// choose them itself. The single-call figures therefore rest on three passes for sound and two for
// video.
BENCHMARK(BM_Wave_GetMediaData)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Wave_PreadDspConvert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Wave_LibavSwresample)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Aac_GetMediaData)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Aac_LibavLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_H264_GetMediaData)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_H264_LibavSwscale)->Unit(benchmark::kMillisecond)->Iterations(2);
