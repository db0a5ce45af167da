// CPU time per second of audio of an internet cast: 44.1 kHz stereo float PCM through the graph's
// Layer III encoder node and the internet render to a loopback sink that answers the source login
// as a server does, the render pacing on a clock that moves when paused on (so that ten seconds of
// audio go through as fast as the machine allows); against LAME's float entry point called
// directly with the node's bit rate, mode and quality, in the same program.
//
// Each iteration casts (or encodes) 383 MPEG frames, 10.005 s of audio. The cast's CPU time is
// the process's less the sink's thread, the benchmark's own thread and the PCM source (a copy of
// the prepared samples per buffer): what is left is the encoder node, the render's send,
// reconnect and socket threads. The node's share is measured on the send thread around its pull;
// the rest is the transmitter's own. Iteration times are those CPU times (manual time).
//
// Counters: cpu_ms_per_audio_s; on InetCast also encoder_ms_per_audio_s, transmitter_share_pct,
// ratio_to_lame (against LAME encoding the same audio on the benchmark's thread just before each
// cast iteration, outside the measured time, so that both see the same load), sent_kbit_s (bytes
// the sink received per second of audio) and overflow_drops (buffers the render dropped because
// the connection was backed up: 0 for a fair figure).
//
// An iteration takes about 0.6 s, so a run is mostly one iteration: ask for repetitions, e.g.
//     taskset -c 3 bench_subm_libmediaelem_inet_cast --benchmark_repetitions=15
//         --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// Names: LameDirect, InetCast.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lame.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../subm_common/tests/wait_until.h"
#include "../support/DiscardLog.h"
#include "../support/Noise.h"
#include "audio-buffer.h"
#include "audio-encoder-mpeg1.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "media-format.h"
#include "mpeg/encoder.h"
#include "playdevs/inet-audio-device-render.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr uint32_t kCastRate = 44100;
constexpr int64_t kCastFrame = 1152;
constexpr int64_t kCastFramesPerIteration = 383;
constexpr int64_t kCastSamples = kCastFrame * kCastFramesPerIteration;
constexpr double kCastAudioSeconds = double(kCastSamples) / double(kCastRate);
constexpr uint32_t kCastBitRate = 128;

int64_t CpuNs(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int64_t ThreadCpuNs() {
    return CpuNs(CLOCK_THREAD_CPUTIME_ID);
}
int64_t ProcessCpuNs() {
    return CpuNs(CLOCK_PROCESS_CPUTIME_ID);
}

// One iteration's interleaved stereo: two tones under noise, the same for both encoders.
const std::vector<float>& CastSignal() {
    static const std::vector<float> samples = [] {
        const std::vector<float> noise = bench_support::Noise<float>(size_t(kCastSamples) * 2, 120);
        std::vector<float> v(size_t(kCastSamples) * 2);
        for (int64_t i = 0; i < kCastSamples; ++i) {
            const double t = double(i) / kCastRate;
            v[size_t(2 * i)] = float(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.1 * noise[size_t(2 * i)]);
            v[size_t(2 * i + 1)] =
                float(0.25 * std::sin(2 * M_PI * 1250.0 * t) + 0.1 * noise[size_t(2 * i + 1)]);
        }
        return v;
    }();
    return samples;
}

std::shared_ptr<const media::AudioFormat> CastTarget() {
    auto pars = media::AudioFormat::CreateCodecParameters(media::AudioCodecType::MP3);
    static_cast<media::Mp3AudioCodecParameters*>(*pars)->BitRate = kCastBitRate;
    return std::make_shared<const media::AudioFormat>(media::AudioCodecType::MP3, kCastRate, 2, pars);
}

// Float PCM buffers of one MPEG frame, positioned in order, up to the end the benchmark allows.
class CastPcmSource final : public media::IMediaSource {
public:
    CastPcmSource()
        : _format(
              std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, kCastRate, 2)) {}

    media::MediaBuffer GetMediaData() override {
        const int64_t begin = ThreadCpuNs();
        media::MediaBuffer buffer;
        const int64_t at = _next.load(std::memory_order_relaxed);
        if (at < _end.load(std::memory_order_acquire)) {
            buffer.streamId = _id;
            buffer.audio = media::AudioBuffer::Allocate(_format, media::SampleCounter(kCastFrame));
            const float* from = CastSignal().data() + size_t(at % kCastSamples) * 2;
            std::memcpy(buffer.audio->GetMemoryPtr(), from, size_t(kCastFrame) * 2 * sizeof(float));
            buffer.audio->SetAudioPosition(media::AudioPosition(at, kCastRate));
            _next.store(at + kCastFrame, std::memory_order_release);
        } else {
            _emptyAfterEnd.fetch_add(1, std::memory_order_release);
        }
        _cpuNs.fetch_add(ThreadCpuNs() - begin, std::memory_order_relaxed);
        return buffer;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID) override {
        return codec;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(kCastFrame);
    }

    // Lets `samples` more through; returns the new end.
    int64_t Allow(int64_t samples) {
        _emptyAfterEnd.store(0, std::memory_order_relaxed);
        return _end.fetch_add(samples, std::memory_order_acq_rel) + samples;
    }
    // Everything allowed was handed out and the puller has come back for more since.
    bool Drained() const {
        return _next.load(std::memory_order_acquire) >= _end.load(std::memory_order_acquire) &&
               _emptyAfterEnd.load(std::memory_order_acquire) > 0;
    }
    int64_t CpuNs() const { return _cpuNs.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<const media::AudioFormat> _format;
    const media::MediaStreamID _id{L"cast"};
    std::atomic<int64_t> _next{0};
    std::atomic<int64_t> _end{0};
    std::atomic<int64_t> _emptyAfterEnd{0};
    std::atomic<int64_t> _cpuNs{0};
};

// The encoder node, its pulls timed on the puller's thread (the PCM source's share included).
class CastTimedEncoder final : public media::IMediaSource {
public:
    explicit CastTimedEncoder(std::shared_ptr<media::AudioEncoderMpeg1> node) : _node(std::move(node)) {}

    media::MediaBuffer GetMediaData() override {
        const int64_t begin = ThreadCpuNs();
        media::MediaBuffer buffer = _node->GetMediaData();
        _cpuNs.fetch_add(ThreadCpuNs() - begin, std::memory_order_relaxed);
        return buffer;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) override {
        return _node->SuggestAudioFormat(codec, id);
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) override {
        return _node->SuggestVideoFormat(codec, id);
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames,
                                                      media::MediaStreamID id) override {
        return _node->SuggestAudioBufferSampleSize(frames, id);
    }
    int64_t CpuNs() const { return _cpuNs.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<media::AudioEncoderMpeg1> _node;
    std::atomic<int64_t> _cpuNs{0};
};

// A pacing clock that moves by what it is asked to sleep.
class CastSteppedClock final : public media::InetPacingClock {
public:
    uint64_t NowMs() override { return _now.load(std::memory_order_relaxed); }
    void SleepMs(int64_t ms) override { _now.fetch_add(uint64_t(ms), std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> _now{1000};
};

// A streaming server's source side on 127.0.0.1, port chosen by the system: answers a "SOURCE"
// login with 200 and counts the bytes after it; any other request is closed. Its thread's CPU
// time is kept for the benchmark to take out.
class CastLoopbackSink {
public:
    CastLoopbackSink() {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(_listen, 4) != 0 ||
            ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { _Run(); });
    }
    ~CastLoopbackSink() {
        _run = false;
        if (_thread.joinable())
            _thread.join();
        if (_listen >= 0)
            ::close(_listen);
    }
    uint16_t Port() const { return _port; }
    uint64_t Bytes() const { return _bytes.load(std::memory_order_acquire); }
    int64_t CpuNs() const { return _cpuNs.load(std::memory_order_acquire); }

private:
    // Waits at most 100 ms for `fd` to be readable, so that the end is noticed.
    bool _Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 100) > 0;
    }
    void _Serve(int fd) {
        std::string head;
        std::vector<char> data(65536);
        bool loggedIn = false;
        while (_run) {
            _cpuNs.store(ThreadCpuNs(), std::memory_order_release);
            if (!_Readable(fd))
                continue;
            const ssize_t n = ::recv(fd, data.data(), data.size(), 0);
            if (n <= 0)
                return;
            if (loggedIn) {
                _bytes.fetch_add(uint64_t(n), std::memory_order_acq_rel);
                _cpuNs.store(ThreadCpuNs(), std::memory_order_release);
                continue;
            }
            head.append(data.data(), size_t(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head.size() > 16384)
                    return;
                continue;
            }
            if (head.compare(0, 7, "SOURCE ") != 0)
                return;
            static const char kOk[] = "HTTP/1.0 200 OK\r\n\r\n";
            if (::send(fd, kOk, sizeof(kOk) - 1, MSG_NOSIGNAL) != ssize_t(sizeof(kOk) - 1))
                return;
            loggedIn = true;
            _bytes.fetch_add(uint64_t(head.size() - end - 4), std::memory_order_acq_rel);
        }
    }
    void _Run() {
        while (_run) {
            _cpuNs.store(ThreadCpuNs(), std::memory_order_release);
            if (!_Readable(_listen))
                continue;
            const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            _Serve(fd);
            ::close(fd);
        }
    }

    int _listen = -1;
    uint16_t _port = 0;
    std::atomic<bool> _run{true};
    std::atomic<uint64_t> _bytes{0};
    std::atomic<int64_t> _cpuNs{0};
    std::thread _thread;
};

// The node's LAME settings, for the direct calls to use the same.
MPEG::EncoderSettings NodeSettings() {
    media::AudioEncoderMpeg1 node;
    if (!node.SetupAudioEncoder(CastTarget()) || !node.GetEncoderSettings())
        return MPEG::EncoderSettings();
    return *node.GetEncoderSettings();
}

// LAME with the node's settings, fed the same frames through its float entry point.
class CastLame {
public:
    CastLame() {
        const MPEG::EncoderSettings s = NodeSettings();
        if (s.layer != 3)
            return;
        _gf = lame_init();
        lame_set_in_samplerate(_gf, int(kCastRate));
        lame_set_out_samplerate(_gf, int(kCastRate));
        lame_set_num_channels(_gf, 2);
        lame_set_mode(_gf, s.mode == 1 ? JOINT_STEREO : STEREO);
        lame_set_brate(_gf, int(s.bitRate));
        lame_set_quality(_gf, int(s.tuningA));
        lame_set_VBR(_gf, vbr_off);
        lame_set_error_protection(_gf, (s.flags & MPEG::EncoderFlag::ErrorProtection) ? 1 : 0);
        lame_set_bWriteVbrTag(_gf, 0);
        lame_set_write_id3tag_automatic(_gf, 0);
        if (lame_init_params(_gf) < 0) {
            lame_close(_gf);
            _gf = nullptr;
        }
    }
    ~CastLame() {
        if (_gf)
            lame_close(_gf);
    }
    CastLame(const CastLame&) = delete;
    CastLame& operator=(const CastLame&) = delete;

    bool Ready() const { return _gf != nullptr; }
    // Encodes one iteration's audio; the thread's CPU time for it in milliseconds.
    double EncodeIteration() {
        const std::vector<float>& pcm = CastSignal();
        const int64_t begin = ThreadCpuNs();
        size_t bytes = 0;
        for (int64_t at = 0; at < kCastSamples; at += kCastFrame) {
            const int n = lame_encode_buffer_interleaved_ieee_float(
                _gf, pcm.data() + size_t(at) * 2, int(kCastFrame), _out.data(), int(_out.size()));
            bytes += n > 0 ? size_t(n) : 0;
        }
        benchmark::DoNotOptimize(bytes);
        return double(ThreadCpuNs() - begin) / 1e6;
    }

private:
    lame_global_flags* _gf = nullptr;
    std::vector<unsigned char> _out = std::vector<unsigned char>(16384);
};

void LameDirect(benchmark::State& state) {
    CastLame lame;
    if (!lame.Ready()) {
        state.SkipWithError("LAME not set up with the node's settings");
        return;
    }
    (void)CastSignal();
    double totalMs = 0.0;
    for (auto _ : state) {
        const double ms = lame.EncodeIteration();
        state.SetIterationTime(ms / 1000.0);
        totalMs += ms;
    }
    state.counters["cpu_ms_per_audio_s"] = totalMs / double(state.iterations()) / kCastAudioSeconds;
}

void InetCast(benchmark::State& state) {
    CastLoopbackSink sink;
    if (sink.Port() == 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    auto pcm = std::make_shared<CastPcmSource>();
    auto node = std::make_shared<media::AudioEncoderMpeg1>();
    if (!node->SetupAudioEncoder(CastTarget())) {
        state.SkipWithError("the encoder node refused the format");
        return;
    }
    node->ConnectMediaSource(pcm);
    auto encoder = std::make_shared<CastTimedEncoder>(node);

    media::InetAudioDeviceRenderInfo info;
    auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
    stream->OwnerInfo = &info;
    stream->Address = "127.0.0.1";
    stream->Port = sink.Port();
    stream->User = "source";
    stream->Password = "bench";
    stream->Mount = "/cast";
    stream->AudioFormat = {media::AudioCodecType::MP3, kCastRate, 2, kCastBitRate};
    info.SourceName = "Karbis bench";
    info.Streams.push_back(stream);

    auto render = media::InetAudioDeviceRender::Create(std::make_shared<CastSteppedClock>());
    if (!render->Init(info).IsOk() ||
        !karbis_test::WaitUntil([&] { return render->IsLoggedIn(); }, std::chrono::seconds(10))) {
        render->Deinit();
        state.SkipWithError("the render did not log in to the sink");
        return;
    }
    // The source only now: buffers pulled before the login would be paced away unsent.
    render->ConnectMediaSource(encoder);

    // The paired LAME run before each cast iteration sees the same load on the machine.
    CastLame lame;
    if (!lame.Ready()) {
        render->Deinit();
        state.SkipWithError("LAME not set up with the node's settings");
        return;
    }
    double castMs = 0.0, encoderMs = 0.0, lameMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        lameMs += lame.EncodeIteration();
        state.ResumeTiming();
        const int64_t process0 = ProcessCpuNs(), own0 = ThreadCpuNs();
        const int64_t sink0 = sink.CpuNs(), pcm0 = pcm->CpuNs(), enc0 = encoder->CpuNs();
        pcm->Allow(kCastSamples);
        const bool done = karbis_test::WaitUntil([&] { return pcm->Drained(); }, std::chrono::seconds(300)) &&
                          karbis_test::WaitUntil([&] { return sink.Bytes() >= render->QuerySentBytes(); },
                                                 std::chrono::seconds(10));
        const int64_t process = ProcessCpuNs() - process0, own = ThreadCpuNs() - own0;
        const int64_t sinkNs = sink.CpuNs() - sink0, pcmNs = pcm->CpuNs() - pcm0,
                      encNs = encoder->CpuNs() - enc0;
        if (!done) {
            state.SkipWithError("the cast did not drain");
            break;
        }
        const double cast = double(process - own - sinkNs - pcmNs) / 1e6;
        state.SetIterationTime(cast / 1000.0);
        castMs += cast;
        encoderMs += double(encNs - pcmNs) / 1e6;
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double perSecond = castMs / n / kCastAudioSeconds;
    state.counters["cpu_ms_per_audio_s"] = perSecond;
    state.counters["encoder_ms_per_audio_s"] = encoderMs / n / kCastAudioSeconds;
    state.counters["transmitter_share_pct"] = castMs > 0 ? 100.0 * (castMs - encoderMs) / castMs : 0.0;
    if (lameMs > 0)
        state.counters["ratio_to_lame"] = castMs / lameMs;
    state.counters["sent_kbit_s"] = double(sink.Bytes()) * 8.0 / 1000.0 / (n * kCastAudioSeconds);
    state.counters["overflow_drops"] = double(render->QueryOverflowDrops());
    render->Deinit();
}

}  // namespace

BENCHMARK(LameDirect)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(InetCast)->UseManualTime()->Unit(benchmark::kMillisecond);
