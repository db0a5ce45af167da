// The internet render against Debian's icecast2 on loopback: login, audio, titles, pacing,
// refused and unanswered logins and connects that never complete; and its behaviour without a
// server.

#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "child_program.h"
#include "graph_test_kit.h"
#include "icecast_server.h"
#include "json/json_value.h"
#include "media-buffer.h"
#include "media-format.h"
#include "playdevs/inet-audio-device-render.h"
#include "ssl/OpenSSLSessionImpl.h"
#include "stream_probe.h"
#include "wait_until.h"

namespace inet_audio_device_render_test {

using media::InetAudioDeviceRender;
using media::InetAudioDeviceRenderInfo;
namespace stdfs = std::filesystem;

constexpr uint32_t kRate = 44100;
constexpr int64_t kFrameSamples = 1152;

std::string ErrText(const ErrInfo& ei) {
    ei.Silent();
    return text::UTF16_UTF8(ei.GetErrorText());
}

// The frames of an MPEG-1 Layer III file, without tags.
std::vector<std::string> CutMp3Frames(const std::string& bytes) {
    static const int kBitrates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates[4] = {44100, 48000, 32000, 0};
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto b1 = static_cast<uint8_t>(bytes[at + 1]);
        const auto b2 = static_cast<uint8_t>(bytes[at + 2]);
        if (static_cast<uint8_t>(bytes[at]) != 0xFF || (b1 & 0xFE) != 0xFA) {
            ++at;
            continue;
        }
        const int bitrate = kBitrates[b2 >> 4];
        const int rate = kRates[(b2 >> 2) & 3];
        if (bitrate == 0 || rate == 0) {
            ++at;
            continue;
        }
        const size_t size = size_t(144000 * bitrate / rate + ((b2 >> 1) & 1));
        if (at + size > bytes.size())
            break;
        frames.push_back(bytes.substr(at, size));
        at += size;
    }
    return frames;
}

// 30 s of a stereo tone at 44.1 kHz, 128 kbit/s, made once by ffmpeg.
const std::vector<std::string>& ToneFrames() {
    static const std::vector<std::string> frames = [] {
        std::vector<std::string> result;
        const stdfs::path file = stdfs::temp_directory_path() / ("karbis-inet-render-" + std::to_string(::getpid()) + ".mp3");
        if (std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=30:sample_rate=44100 "
                         "-ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 '" + file.string() + "'")
                            .c_str()) == 0) {
            std::ifstream in(file, std::ios::binary);
            result = CutMp3Frames(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
        std::error_code ec;
        stdfs::remove(file, ec);
        return result;
    }();
    return frames;
}

// Hands out the tone's frames in order, positioned from `first` on, then nothing.
class FrameSource final : public media::IMediaSource {
public:
    explicit FrameSource(int64_t first = 0, media::MediaStreamID stream = {})
        : _format(std::make_shared<media::AudioFormat>(media::AudioCodecType::MP3, kRate, 2)),
          _first(first),
          _streamId(std::move(stream)) {}

    media::MediaBuffer GetMediaData() override {
        const auto& frames = ToneFrames();
        const size_t index = _next.load();
        if (index >= frames.size())
            return {};
        _next = index + 1;
        media::MediaBuffer buffer;
        buffer.streamId = _streamId;
        buffer.audio = media::AudioBuffer::Allocate(_format, media::ByteCount(frames[index].size()));
        std::memcpy(buffer.audio->GetMemoryPtr(), frames[index].data(), frames[index].size());
        buffer.audio->SetAudioPosition(media::AudioPosition(_first + int64_t(index) * kFrameSamples, kRate));
        return buffer;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::MP3;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID) override { return codec; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(kFrameSamples);
    }

    size_t Pulled() const { return _next.load(); }

private:
    std::shared_ptr<const media::AudioFormat> _format;
    int64_t _first;
    media::MediaStreamID _streamId;
    std::atomic<size_t> _next{0};
};

// Bytes of the first `frames` frames.
uint64_t BytesOf(size_t frames) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < frames && i < ToneFrames().size(); ++i)
        bytes += ToneFrames()[i].size();
    return bytes;
}

template <class Stream>
std::shared_ptr<Stream> AddServer(InetAudioDeviceRenderInfo& info, uint16_t port, const std::string& mount) {
    auto stream = std::make_shared<Stream>();
    stream->OwnerInfo = &info;
    stream->Address = "127.0.0.1";
    stream->Port = port;
    stream->User = "source";
    stream->Password = "hackme";
    stream->Mount = mount;
    stream->AudioFormat = {media::AudioCodecType::MP3, kRate, 2, 128};
    info.SourceName = "Karbis test";
    info.Streams.push_back(stream);
    return stream;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    return karbis_test::WaitUntil(pred, limit);
}

std::string ReadFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(InetAudioDeviceRender, WithoutStreamsInitAndStartFail) {
    auto render = InetAudioDeviceRender::Create();
    InetAudioDeviceRenderInfo info;
    EXPECT_EQ(ErrText(render->Init(info)).find("Can`t create internet audio render, because streams was not found") !=
                  std::string::npos,
              true);
    EXPECT_NE(ErrText(render->Start()).find("Streams is not created"), std::string::npos);
    EXPECT_NE(ErrText(render->SendMetaData("a", "t")).find("Streams is not created"), std::string::npos);
    EXPECT_EQ(render->QueryAudioFormat(), nullptr);
    EXPECT_EQ(render->QueryAudioBufferSampleSize(), 1152u);
    EXPECT_FALSE(render->IsStarted());
    media::AudioDeviceRenderInfo other;
    EXPECT_THROW((void)render->Init(other), std::exception);
    render->Deinit();
}

TEST(InetAudioDeviceRender, PositionsStreamSelectionAndALateFirstBuffer) {
    if (ToneFrames().size() < 400)
        GTEST_SKIP() << "ffmpeg not available";
    // A server that is never reached: buffers are discarded at the real-time pace.
    InetAudioDeviceRenderInfo info;
    AddServer<media::IcecastStreamConnectInfo>(info, 9, "/live");
    auto render = InetAudioDeviceRender::Create();
    ASSERT_TRUE(render->Init(info).IsOk());
    ASSERT_TRUE(render->QueryAudioFormat());
    EXPECT_EQ(render->QueryAudioFormat()->GetSampleFrequency(), kRate);

    render->SetAudioPositionCounter(media::SampleCounter(441000));
    EXPECT_DOUBLE_EQ(render->GetClock(), 10.0);

    // A video selection changes nothing; an audio id drops the buffers of other streams.
    render->SelectStreamToProcess(media::MediaStreamID(L"video"), media::MediaType::Video);
    render->SelectStreamToProcess(media::MediaStreamID(L"main"), media::MediaType::Audio);
    auto foreign = std::make_shared<FrameSource>(0, media::MediaStreamID(L"other"));
    render->ConnectMediaSource(foreign);
    ASSERT_TRUE(WaitFor([&] { return foreign->Pulled() > 100; }, std::chrono::seconds(20)));
    EXPECT_DOUBLE_EQ(render->GetClock(), 10.0);

    // Ten hours in: streamed at once, not after ten hours.
    const int64_t tenHours = int64_t(kRate) * 36000;
    auto late = std::make_shared<FrameSource>(tenHours, media::MediaStreamID(L"main"));
    render->ConnectMediaSource(late);
    ASSERT_TRUE(WaitFor([&] { return late->Pulled() >= 50; }, std::chrono::seconds(20)));
    EXPECT_GE(render->GetClock(), 36000.0);
    render->Deinit();
}

// A clock that moves only when the render pauses on it.
class SteppedClock final : public media::InetPacingClock {
public:
    uint64_t NowMs() override { return _now.load(); }
    void SleepMs(int64_t ms) override {
        _now += uint64_t(ms);
        _slept += ms;
    }
    int64_t Slept() const { return _slept.load(); }

private:
    std::atomic<uint64_t> _now{5000};
    std::atomic<int64_t> _slept{0};
};

TEST(InetAudioDeviceRender, PacesByTheGivenClock) {
    if (ToneFrames().size() < 1000)
        GTEST_SKIP() << "ffmpeg not available";
    // 30 s of audio paced on a clock that moves when paused on: the pauses add up to the audio's
    // length, and the whole tone is through long before 30 s have really passed.
    InetAudioDeviceRenderInfo info;
    AddServer<media::IcecastStreamConnectInfo>(info, 9, "/live");
    auto clock = std::make_shared<SteppedClock>();
    auto render = InetAudioDeviceRender::Create(clock);
    ASSERT_TRUE(render->Init(info).IsOk());
    auto source = std::make_shared<FrameSource>();
    render->ConnectMediaSource(source);
    const size_t frames = ToneFrames().size();
    const int64_t lastDueMs = int64_t(double(frames - 1) * double(kFrameSamples) * 1000.0 / double(kRate));
    EXPECT_TRUE(WaitFor([&] { return clock->Slept() >= lastDueMs; }, std::chrono::seconds(15)));
    EXPECT_EQ(clock->Slept(), lastDueMs);
    EXPECT_EQ(source->Pulled(), frames);
    render->Deinit();
}

// The ids of this process's threads.
std::vector<std::string> ThreadIds() {
    std::vector<std::string> ids;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/task"))
        ids.push_back(entry.path().filename().string());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The time on a processor of the threads `ids`, in ns, by the scheduler's account; a thread that
// has ended counts nothing.
double ThreadsCpuNs(const std::vector<std::string>& ids) {
    double ns = 0;
    for (const auto& id : ids) {
        std::ifstream in("/proc/self/task/" + id + "/schedstat");
        double onCpu = 0;
        if (in >> onCpu)
            ns += onCpu;
    }
    return ns;
}

TEST(InetAudioDeviceRender, NoSourceCostsNoCpu) {
    // The render's own threads are measured: what other threads of the test program do (those an
    // earlier test left ending, the log's) is not the render's cost.
    const auto earlier = ThreadIds();
    auto render = InetAudioDeviceRender::Create();
    std::vector<std::string> own;
    const auto now = ThreadIds();
    std::set_difference(now.begin(), now.end(), earlier.begin(), earlier.end(), std::back_inserter(own));
    ASSERT_FALSE(own.empty());
    const double before = ThreadsCpuNs(own);
    const auto start = std::chrono::steady_clock::now();
    // The measurement is the waiting itself.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = (ThreadsCpuNs(own) - before) / 1e9;
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(cpu / wall, 0.01);
    render->Deinit();
}

// A streaming server's source side, enough of it for the render: it accepts every login with
// "200 OK", counts the audio after it, and ends the newest connection on request the way a server
// or a network does. Logins that come on a connection after it was ended are counted apart.
// With `resetAtOnce` it drops every connection at once with a reset instead. The logins of the
// first `unanswered` connections are read and never answered, as by a hung server.
class SourceStandIn {
public:
    enum class End { Reset, HalfClose, Close };
    using Clock = std::chrono::steady_clock;

    explicit SourceStandIn(bool resetAtOnce = false, int unanswered = 0)
        : _listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), _resetAtOnce(resetAtOnce), _unanswered(unanswered) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listener, 16) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        _port = ntohs(addr.sin_port);
        _thread = std::thread([this] { _Serve(); });
    }
    ~SourceStandIn() {
        _run = false;
        if (_thread.joinable())
            _thread.join();
        for (const Connection& c : _connections)
            ::close(c.fd);
        ::close(_listener);
    }
    uint16_t Port() const { return _port; }
    int Logins() {
        std::lock_guard lock(_mutex);
        return int(_audio.size());
    }
    // Audio bytes that came after the newest login.
    uint64_t AudioOfLastLogin() {
        std::lock_guard lock(_mutex);
        return _audio.empty() ? 0 : _audio.back();
    }
    int LoginsOnEndedConnections() {
        std::lock_guard lock(_mutex);
        return _loginsAfterEnd;
    }
    // When each login came, answered or not.
    std::vector<Clock::time_point> LoginTimes() {
        std::lock_guard lock(_mutex);
        return _loginTimes;
    }
    // Bytes that came after a login left unanswered.
    uint64_t BytesAfterUnansweredLogins() {
        std::lock_guard lock(_mutex);
        return _bytesAfterUnanswered;
    }
    // Later logins are answered with `reply`, one byte per write with a pause between, so that
    // the render reads it in as many pieces; a refusal leaves the connection open.
    void AnswerByteByByte(std::string reply) {
        std::lock_guard lock(_mutex);
        _reply = std::move(reply);
        _byteByByte = true;
    }
    // Ends the newest logged-in connection (on the server's thread, at its next turn).
    void EndNewest(End how) {
        std::lock_guard lock(_mutex);
        _end = how;
        _endRequested = true;
    }

private:
    static inline const std::string kLoginLine = "SOURCE /live HTTP/1.0\r\n";

    struct Connection {
        int fd;
        std::string head;
        int login = -1;  // index into _audio once logged in
        bool ended = false;
        bool unanswered = false;
    };

    void _Serve() {
        while (_run) {
            std::vector<pollfd> fds{{_listener, POLLIN, 0}};
            for (const Connection& c : _connections)
                fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) > 0) {
                if ((fds[0].revents & POLLIN) != 0) {
                    const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0 && _resetAtOnce)
                        _Reset(fd);
                    else if (fd >= 0)
                        _connections.push_back({fd, {}});
                }
                for (size_t i = fds.size() - 1; i >= 1; --i)
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !_Read(_connections[i - 1])) {
                        ::close(_connections[i - 1].fd);
                        _connections.erase(_connections.begin() + std::ptrdiff_t(i - 1));
                    }
            }
            _EndIfAsked();
        }
    }
    // False once the render closed it.
    bool _Read(Connection& c) {
        char buffer[8192];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        std::lock_guard lock(_mutex);
        c.head.append(buffer, size_t(n));
        if (c.ended) {
            // Audio queued before the end may still come; a login is its request line.
            if (c.head.find(kLoginLine) != std::string::npos) {
                ++_loginsAfterEnd;
                c.head.clear();
            } else if (c.head.size() > kLoginLine.size()) {
                c.head.erase(0, c.head.size() - kLoginLine.size());
            }
            return true;
        }
        if (c.login >= 0) {
            _audio[size_t(c.login)] += uint64_t(n);
            c.head.clear();
            return true;
        }
        if (c.unanswered) {
            _bytesAfterUnanswered += c.head.size();
            c.head.clear();
            return true;
        }
        if (c.head.find("\r\n\r\n") == std::string::npos)
            return true;
        _loginTimes.push_back(Clock::now());
        if (_unanswered > 0) {
            --_unanswered;
            c.unanswered = true;
            c.head.clear();
            return true;
        }
        c.login = int(_audio.size());
        _audio.push_back(0);
        c.head.clear();
        if (!_byteByByte) {
            const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
            return ::send(c.fd, ok.data(), ok.size(), MSG_NOSIGNAL) == ssize_t(ok.size());
        }
        const int one = 1;
        (void)::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const char byte : _reply) {
            if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) != 1)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return true;
    }
    static void _Reset(int fd) {
        const linger reset{1, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    void _EndIfAsked() {
        End how;
        {
            std::lock_guard lock(_mutex);
            if (!_endRequested)
                return;
            how = _end;
            _endRequested = false;
        }
        for (auto it = _connections.rbegin(); it != _connections.rend(); ++it) {
            if (it->login < 0 || it->ended)
                continue;
            if (how == End::HalfClose) {
                // Still reads: a login the render sends on it after its end is seen.
                ::shutdown(it->fd, SHUT_WR);
                it->ended = true;
                return;
            }
            if (how == End::Reset)
                _Reset(it->fd);
            else
                ::close(it->fd);
            _connections.erase(std::next(it).base());
            return;
        }
    }

    int _listener;
    const bool _resetAtOnce;
    int _unanswered;  // under _mutex
    uint16_t _port = 0;
    std::atomic<bool> _run{true};
    std::vector<Connection> _connections;  // the server's thread only
    std::mutex _mutex;                     // below
    std::vector<uint64_t> _audio;          // per login
    int _loginsAfterEnd = 0;
    std::vector<Clock::time_point> _loginTimes;
    uint64_t _bytesAfterUnanswered = 0;
    bool _endRequested = false;
    End _end = End::Close;
    std::string _reply;
    bool _byteByByte = false;
    std::thread _thread;
};

// The render's last reference may go while a callback of its connection is under way (a
// refused connect, a reset): its end then runs on the socket's thread, and must not wait there
// for its own threads.
TEST(InetAudioDeviceRender, ManyLifeCycles) {
    SourceStandIn resetting(true);
    ASSERT_NE(resetting.Port(), 0);
    // The tone is made once per process, by its first pull: not inside a timed cycle.
    (void)ToneFrames();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "connections reset" : "connects refused");
        InetAudioDeviceRenderInfo info;
        AddServer<media::IcecastStreamConnectInfo>(info, reset ? resetting.Port() : uint16_t(9), "/live");
        graph_test_kit::Watchdog watchdog(std::chrono::seconds(120), "the render's life cycles");
        for (int i = 0; i < 50; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            auto render = InetAudioDeviceRender::Create();
            ASSERT_TRUE(render->Init(info).IsOk());
            render->ConnectMediaSource(std::make_shared<FrameSource>());
            (void)render->Start().Silent();
            if (i % 2 == 0)
                render->Deinit();
            // Odd rounds: the destructor ends the threads.
            render.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << "cycle " << i;
        }
    }
}

// A login answer that arrives in many reads is judged whole, once its head has ended: an
// acceptance byte by byte logs in, a refusal byte by byte does not.
TEST(InetAudioDeviceRender, LoginReplyInPiecesIsJudgedWhole) {
    struct Case {
        const char* reply;
        bool accepted;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nServer: stand-in\r\n\r\n", true},
        {"HTTP/1.0 401 Authentication Required\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        SourceStandIn server;
        ASSERT_NE(server.Port(), 0);
        server.AnswerByteByByte(c.reply);
        InetAudioDeviceRenderInfo info;
        AddServer<media::IcecastStreamConnectInfo>(info, server.Port(), "/live");
        auto render = InetAudioDeviceRender::Create();
        ASSERT_TRUE(render->Init(info).IsOk());
        ASSERT_TRUE(render->Start().IsOk());
        if (c.accepted) {
            EXPECT_TRUE(WaitFor([&] { return render->IsLoggedIn(); }, std::chrono::seconds(20)));
            EXPECT_EQ(server.Logins(), 1);
        } else {
            // Refused, the render logs in again after its pause, and is refused again.
            EXPECT_TRUE(WaitFor([&] { return server.Logins() >= 2; }, std::chrono::seconds(20)));
            EXPECT_FALSE(render->IsLoggedIn());
        }
        render->Deinit();
    }
}

struct ServerCase {
    const char* name;
    bool shoutcast;
    const char* mount;
    const char* title;
};

class InetAudioDeviceRenderServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(InetAudioDeviceRenderServer, StreamsInRealTimeWithTitles) {
    const ServerCase& c = GetParam();
    icecast_test::Icecast server;
    if (!server.Up() || ToneFrames().size() < 1000 || std::system("command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "icecast2, ffmpeg or ffprobe not available";
    InetAudioDeviceRenderInfo info;
    if (c.shoutcast)
        AddServer<media::ShoutcastStreamConnectInfo>(info, uint16_t(server.Port() + 1), c.mount);
    else
        AddServer<media::IcecastStreamConnectInfo>(info, server.Port(), c.mount);
    auto render = InetAudioDeviceRender::Create();
    ASSERT_TRUE(render->Init(info).IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return render->IsLoggedIn(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(render->IsStarted());

    // From the first buffer on, 10 s of media take 10 s.
    auto source = std::make_shared<FrameSource>();
    const auto start = std::chrono::steady_clock::now();
    render->ConnectMediaSource(source);
    const size_t tenSeconds = size_t((10 * kRate + kFrameSamples - 1) / kFrameSamples);
    ASSERT_TRUE(WaitFor([&] { return render->QuerySentBytes() >= BytesOf(tenSeconds); }, std::chrono::seconds(30)));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NEAR(took, 10.0, 0.5);
    EXPECT_EQ(render->QueryOverflowDrops(), 0u);

    const stream_probe::ProbedStream probe =
        stream_probe::ProbeFirstStream("http://127.0.0.1:" + std::to_string(server.Port()) + c.mount);
    ASSERT_TRUE(probe.parsed) << "ffprobe said: " << probe.output;
    EXPECT_EQ(probe.codec, L"mp3");
    EXPECT_EQ(probe.sampleRate, L"44100");
    EXPECT_EQ(probe.channels, 2);

    ASSERT_TRUE(render->SendMetaData("AC/DC", "Back in Black").IsOk());
    EXPECT_TRUE(server.WaitForSource(c.mount, std::string(c.title)));
    render->Deinit();
}

INSTANTIATE_TEST_SUITE_P(Servers, InetAudioDeviceRenderServer,
                         ::testing::Values(ServerCase{"Icecast", false, "/live", "'AC/DC' - 'Back in Black'"},
                                           ServerCase{"Shoutcast", true, "/sc", "'AC/DC - Back in Black'"}),
                         [](const ::testing::TestParamInfo<ServerCase>& p) { return std::string(p.param.name); });

TEST(InetAudioDeviceRender, RefusedLoginIsRetriedAndSendsNoAudio) {
    icecast_test::Icecast server;
    if (!server.Up() || ToneFrames().size() < 100)
        GTEST_SKIP() << "icecast2 or ffmpeg not available";
    InetAudioDeviceRenderInfo info;
    AddServer<media::IcecastStreamConnectInfo>(info, server.Port(), "/live")->Password = "wrong";
    auto render = InetAudioDeviceRender::Create();
    ASSERT_TRUE(render->Init(info).IsOk());
    render->ConnectMediaSource(std::make_shared<FrameSource>());
    ASSERT_TRUE(render->Start().IsOk());
    // The server logs each refused login as a 401, though not at once: the pace of the logins
    // is read from the connections opened for them, one after each refusal.
    const stdfs::path access = server.Dir() / "access.log";
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(access), "\" 401 ") >= 2; }, std::chrono::seconds(60)));
    const uint64_t seen = render->QueryConnectAttempts();
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return render->QueryConnectAttempts() >= seen + 2; }, std::chrono::seconds(20)));
    const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GT(gap, 1.0);
    EXPECT_LT(gap, 6.0);
    EXPECT_FALSE(render->IsLoggedIn());
    EXPECT_EQ(render->QuerySentBytes(), 0u);
    render->Deinit();
}

TEST(InetAudioDeviceRender, ConnectThatNeverCompletesIsGivenUp) {
    // A listener with a full backlog never completes another connect.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    InetAudioDeviceRenderInfo info;
    AddServer<media::IcecastStreamConnectInfo>(info, port, "/live");
    auto render = InetAudioDeviceRender::Create();
    // The reconnect thread opens the connection by itself.
    ASSERT_TRUE(render->Init(info).IsOk());
    ASSERT_TRUE(WaitFor([&] { return render->QueryConnectAttempts() >= 1; }, std::chrono::seconds(5)));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return render->QueryConnectAttempts() >= 2; }, std::chrono::seconds(30)));
    const double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GT(gap, 9.0);
    EXPECT_LT(gap, 14.0);
    EXPECT_FALSE(render->IsStarted());
    render->Deinit();
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// icecast2 with one listener, TLS with a certificate made here for the loopback address or
// plain, that can be killed and started again on its port; stopped and its folder removed on
// destruction.
class OwnIcecast {
public:
    explicit OwnIcecast(bool tls) : _tls(tls) {
        if (std::system("test -x /usr/bin/icecast2 && command -v openssl >/dev/null") != 0)
            return;
        std::string pattern = (stdfs::temp_directory_path() / "karbis-tls-icecast-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        _dir = pattern;
        stdfs::permissions(_dir, stdfs::perms::all);
        const std::string d = _dir.string();
        if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + d + "/key.pem' -out '" + d +
                         "/cert.pem' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 && "
                         "cat '" + d + "/cert.pem' '" + d + "/key.pem' > '" + d + "/server.pem' && chmod 644 '" + d +
                         "/server.pem' && openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + d +
                         "/other-key.pem' -out '" + d + "/other.pem' -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1")
                            .c_str()) != 0)
            return;
        for (int attempt = 0; attempt < 5 && !_up; ++attempt)
            _up = _Start(icecast_test::FreePortPair());
    }
    ~OwnIcecast() {
        karbis_test::KillChild(_pid);
        std::error_code ec;
        if (!_dir.empty())
            stdfs::remove_all(_dir, ec);
    }
    bool Up() const { return _up; }
    uint16_t Port() const { return _port; }
    void Kill() { karbis_test::KillChild(_pid); }
    bool Restart() { return _Start(_port); }
    stdfs::path Trusted() const { return _dir / "cert.pem"; }
    stdfs::path Untrusted() const { return _dir / "other.pem"; }

private:
    bool _Start(uint16_t port) {
        karbis_test::KillChild(_pid);
        _port = port;
        // Named in the server's status, so that a port another program took in the meantime is
        // not mistaken for this server.
        const std::string location = _dir.filename().string() + "-" + std::to_string(_port);
        const std::string owner =
            ::geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "";
        std::ofstream(_dir / "icecast.xml")
            << "<icecast><location>" << location << "</location><limits><sources>2</sources></limits>"
               "<authentication><source-password>hackme</source-password><admin-user>admin</admin-user>"
               "<admin-password>karbis-admin</admin-password>"
               "</authentication><hostname>127.0.0.1</hostname><listen-socket><port>" << _port
            << "</port><bind-address>127.0.0.1</bind-address><ssl>" << (_tls ? 1 : 0) << "</ssl></listen-socket><paths><basedir>"
               "/usr/share/icecast2</basedir><logdir>" << _dir.string() << "</logdir><webroot>/usr/share/icecast2/web"
               "</webroot><adminroot>/usr/share/icecast2/admin</adminroot><ssl-certificate>" << (_dir / "server.pem").string()
            << "</ssl-certificate></paths><logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
               "<loglevel>2</loglevel></logging><security><chroot>0</chroot>" << owner << "</security></icecast>";
        int out = -1;
        _pid = karbis_test::SpawnWithStdoutPipe(
            {"/bin/sh", "-c", "exec /usr/bin/icecast2 -c '" + (_dir / "icecast.xml").string() + "' > /dev/null 2>&1"}, out);
        if (out >= 0)
            ::close(out);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (_pid <= 0 || ::waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                return false;
            }
            const int fd = icecast_test::Connect(_port);
            if (fd >= 0) {
                ::close(fd);
                const std::string url = "127.0.0.1:" + std::to_string(_port) + "/status-json.xsl";
                const std::string status =
                    _tls ? karbis_test::RunCapturing("curl -sk --max-time 5 'https://" + url + "'").output
                         : icecast_test::Exchange(_port, "GET /status-json.xsl HTTP/1.0\r\n\r\n");
                if (status.find("\"location\":\"" + location + "\"") != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool _tls;
    stdfs::path _dir;
    pid_t _pid = -1;
    uint16_t _port = 0;
    bool _up = false;
};

TEST(InetAudioDeviceRender, AudioFlowsAgainSoonAfterTheServerReturns) {
    OwnIcecast server(false);
    if (!server.Up() || ToneFrames().size() < 100)
        GTEST_SKIP() << "icecast2, openssl or ffmpeg not available";
    InetAudioDeviceRenderInfo info;
    AddServer<media::IcecastStreamConnectInfo>(info, server.Port(), "/live");
    auto render = InetAudioDeviceRender::Create();
    ASSERT_TRUE(render->Init(info).IsOk());
    render->ConnectMediaSource(std::make_shared<FrameSource>());
    ASSERT_TRUE(WaitFor([&] { return render->IsLoggedIn() && render->QuerySentBytes() > 0; }, std::chrono::seconds(20)))
        << "connects " << render->QueryConnectAttempts();
    server.Kill();
    ASSERT_TRUE(WaitFor([&] { return !render->IsLoggedIn(); }, std::chrono::seconds(20)));
    const uint64_t before = render->QuerySentBytes();
    ASSERT_TRUE(server.Restart()) << "the port was taken meanwhile";
    const auto attemptsWhenUp = render->QueryConnectAttempts();
    ASSERT_TRUE(WaitFor([&] { return render->IsLoggedIn() && render->QuerySentBytes() > before; },
                        std::chrono::seconds(20)))
        << "logged in " << render->IsLoggedIn() << ", connects " << render->QueryConnectAttempts() << ", dropped "
        << render->QueryOverflowDrops();
    // Within 3 s of the server's return, however busy the machine: the attempt under way when it came
    // back (refused or not) and at most the next one of the one-second checks.
    EXPECT_LE(render->QueryConnectAttempts() - attemptsWhenUp, 2u);
    render->Deinit();
}

struct ServerEndCase {
    const char* name;
    SourceStandIn::End end;
};

class InetAudioDeviceRenderServerEnd : public ::testing::TestWithParam<ServerEndCase> {};

// A render on the stand-in's mount "/live", fed with the tone's frames; null when Init fails.
std::shared_ptr<InetAudioDeviceRender> RenderOnStandIn(const SourceStandIn& server) {
    InetAudioDeviceRenderInfo info;
    AddServer<media::IcecastStreamConnectInfo>(info, server.Port(), "/live");
    auto render = InetAudioDeviceRender::Create();
    if (!render->Init(info).IsOk())
        return nullptr;
    render->ConnectMediaSource(std::make_shared<FrameSource>());
    return render;
}

// Records of the process log that say a login went unanswered.
size_t UnansweredLoginRecords() {
    const std::vector<std::wstring> texts = karbis_test::ProcessLog()->Texts();
    return size_t(std::count_if(texts.begin(), texts.end(), [](const std::wstring& t) {
        return t.find(L"did not answer the login") != std::wstring::npos;
    }));
}

// However the connection ends, the render logs in again on a new one within a few of its
// one-second checks and never on the connection that ended.
TEST_P(InetAudioDeviceRenderServerEnd, LogsInAgainOnANewConnection) {
    if (ToneFrames().size() < 100)
        GTEST_SKIP() << "ffmpeg not available";
    SourceStandIn server;
    ASSERT_NE(server.Port(), 0);
    const std::shared_ptr<InetAudioDeviceRender> render = RenderOnStandIn(server);
    ASSERT_TRUE(render);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(WaitFor([&] { return server.Logins() == round && server.AudioOfLastLogin() > 0; },
                            std::chrono::seconds(20)))
            << "logins " << server.Logins() << ", connects " << render->QueryConnectAttempts();
        server.EndNewest(GetParam().end);
        ASSERT_TRUE(WaitFor([&] { return !render->IsLoggedIn() || server.Logins() > round; }, std::chrono::seconds(20)));
    }
    EXPECT_EQ(server.LoginsOnEndedConnections(), 0);
    render->Deinit();
}

INSTANTIATE_TEST_SUITE_P(Ends, InetAudioDeviceRenderServerEnd,
                         ::testing::Values(ServerEndCase{"Reset", SourceStandIn::End::Reset},
                                           ServerEndCase{"HalfClose", SourceStandIn::End::HalfClose},
                                           ServerEndCase{"Close", SourceStandIn::End::Close}),
                         [](const ::testing::TestParamInfo<ServerEndCase>& p) { return std::string(p.param.name); });

// A server that takes the connection and reads the login but never answers it (hung, overloaded,
// or something else on that port): each such connection is given up as a connect that never
// completes is, and the render logs in again on a new one; two in a row make one record.
TEST(InetAudioDeviceRender, UnansweredLoginIsGivenUpAndLoggedInAgain) {
    if (ToneFrames().size() < 100)
        GTEST_SKIP() << "ffmpeg not available";
    SourceStandIn server(false, 2);
    ASSERT_NE(server.Port(), 0);
    karbis_test::ProcessLog()->Clear();
    const std::shared_ptr<InetAudioDeviceRender> render = RenderOnStandIn(server);
    ASSERT_TRUE(render);
    // Some twelve seconds from one unanswered login to the next: each wait allows more than twice that.
    for (size_t logins = 1; logins <= 3; ++logins)
        ASSERT_TRUE(WaitFor([&] { return server.LoginTimes().size() >= logins; }, std::chrono::seconds(30)))
            << "login " << logins << ", connects " << render->QueryConnectAttempts();
    ASSERT_TRUE(WaitFor([&] { return render->IsLoggedIn() && server.AudioOfLastLogin() > 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(server.Logins(), 1);
    const std::vector<SourceStandIn::Clock::time_point> logins = server.LoginTimes();
    ASSERT_EQ(logins.size(), 3u);
    for (size_t i = 1; i < logins.size(); ++i) {
        const double gap = std::chrono::duration<double>(logins[i] - logins[i - 1]).count();
        EXPECT_GT(gap, 9.0) << "login " << i;
        EXPECT_LT(gap, 18.0) << "login " << i;
    }
    EXPECT_EQ(server.BytesAfterUnansweredLogins(), 0u);
    EXPECT_EQ(render->QueryConnectAttempts(), 3u);
    EXPECT_EQ(UnansweredLoginRecords(), 1u);
    // Neither the password nor the login's encoding of it.
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts()) {
        EXPECT_EQ(t.find(L"hackme"), std::wstring::npos) << text::UTF16_UTF8(t);
        EXPECT_EQ(t.find(L"c291cmNlOmhhY2ttZQ"), std::wstring::npos) << text::UTF16_UTF8(t);
    }
    render->Deinit();
}

// The owner's Start on a render that is logged in replaces its connection; the render logs in
// on the new one at its next check, not never.
TEST(InetAudioDeviceRender, OwnersStartWhileLoggedInLogsInOnTheNewConnection) {
    if (ToneFrames().size() < 100)
        GTEST_SKIP() << "ffmpeg not available";
    SourceStandIn server;
    ASSERT_NE(server.Port(), 0);
    const std::shared_ptr<InetAudioDeviceRender> render = RenderOnStandIn(server);
    ASSERT_TRUE(render);
    ASSERT_TRUE(WaitFor([&] { return server.Logins() == 1 && server.AudioOfLastLogin() > 0; }, std::chrono::seconds(20)));
    karbis_test::ProcessLog()->Clear();
    ASSERT_TRUE(render->Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return server.Logins() == 2 && render->IsLoggedIn() && server.AudioOfLastLogin() > 0; },
                        std::chrono::seconds(30)))
        << "logins " << server.Logins() << ", connects " << render->QueryConnectAttempts();
    // On the owner's connection, not on one made after giving up a login never sent.
    EXPECT_EQ(render->QueryConnectAttempts(), 2u);
    EXPECT_EQ(UnansweredLoginRecords(), 0u);
    EXPECT_EQ(server.LoginsOnEndedConnections(), 0);
    render->Deinit();
}

// The trust store is read once per process: each case runs in a child of its own.
TEST(InetAudioDeviceRenderTls, LogsInOnlyToATrustedServer) {
    if (std::getenv("KARBIS_INET_TLS_CHILD") != nullptr) {
        Network::TlsFileLocations locations;
        locations.ClientTrustStore = std::getenv("KARBIS_INET_TLS_TRUST");
        Network::OpenSSLSessionImpl::SetFileLocations(locations);
        InetAudioDeviceRenderInfo info;
        AddServer<media::IcecastStreamConnectInfo>(info, uint16_t(std::atoi(std::getenv("KARBIS_INET_TLS_PORT"))),
                                                   "/live")
            ->Protocol = media::InternetProtocol::Https;
        auto render = InetAudioDeviceRender::Create();
        ASSERT_TRUE(render->Init(info).IsOk());
        render->ConnectMediaSource(std::make_shared<FrameSource>());
        if (std::string(std::getenv("KARBIS_INET_TLS_EXPECT")) == "trusted") {
            // A handshake, a login and a second of audio; a sanitizer build on a busy machine
            // gets ample room.
            ASSERT_TRUE(WaitFor([&] { return render->IsLoggedIn() && render->QuerySentBytes() > 20000; },
                                std::chrono::seconds(60)));
        } else {
            // Two connection attempts refused at the handshake, and never a login.
            ASSERT_TRUE(WaitFor([&] { return render->QueryConnectAttempts() >= 3; }, std::chrono::seconds(60)));
            EXPECT_FALSE(render->IsLoggedIn());
            EXPECT_EQ(render->QuerySentBytes(), 0u);
        }
        render->Deinit();
        return;
    }
    OwnIcecast server(true);
    if (!server.Up() || ToneFrames().size() < 100)
        GTEST_SKIP() << "icecast2, openssl or ffmpeg not available";
    const std::string port = std::to_string(server.Port());
    for (const bool trusted : {true, false}) {
        const std::string env = "KARBIS_INET_TLS_EXPECT=" + std::string(trusted ? "trusted" : "untrusted") +
                                " KARBIS_INET_TLS_TRUST=" + (trusted ? server.Trusted() : server.Untrusted()).string() +
                                " KARBIS_INET_TLS_PORT=" + port + " KARBIS_INET_TLS_CHILD";
        EXPECT_TRUE(karbis_test::RerunSelfAsChild(env, "InetAudioDeviceRenderTls.*")) << (trusted ? "trusted" : "untrusted");
    }
}

}  // namespace inet_audio_device_render_test
