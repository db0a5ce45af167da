/*
 * Tests RTP reception and sending over real UDP sockets on the loopback network. One test feeds
 * hand-made packets into a two-address channel and checks duplicate removal, the sender check and
 * the tick times. The other pushes an ffmpeg sine through a relaying target and compares level and
 * tone with a reference, both in what the manager read and in what ffmpeg got back. Targets are
 * called on the reactor's thread while the test thread polls them, so what they record sits behind
 * a mutex and is handed out as copies.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/ComponentInfo.h"
#include "net_test_peers.h"
#include "network/NetManager.h"
#include "network/RtpAudioManager.h"
#include "network/RtpManager.h"
#include "network/RtpPacket.h"

namespace rtp_socket_test {

// Sends datagrams from a chosen loopback address (127.0.0.0/8 is all local on Linux).
class RtpSender {
public:
    // The port stays 0, so bind picks a free one; the sender is told apart by its source address
    // alone.
    explicit RtpSender(const char* ip) {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RtpSender() { close(_fd); }
    void SendTo(uint16_t port, const Network::Packet& p) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(_fd, p.GetDataPtr(), p.GetDataSize(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int _fd = -1;
};

// Packets differ only in sequence number and timestamp. Both channels carry the same constant
// 0.25, because the test using them looks at headers and never at samples.
std::unique_ptr<Network::Packet> Rtp100(uint16_t seq, uint32_t ts) {
    auto p = Network::AllocateAudioRtpPacket(100, 64);
    Network::GetHeader(*p)->SetSeqNum(seq);
    Network::GetHeader(*p)->SetTimestamp(ts);
    std::vector<float> v(64, 0.25f);
    Network::SetAudioPayloadChan(*p, v.data(), 0, 1);
    Network::SetAudioPayloadChan(*p, v.data(), 1, 1);
    return p;
}

// Records the ticks it gets on the reactor thread.
class RtpTickLog : public Network::ISyncTarget {
public:
    void OnSync(Network::ISyncSource*, long time, int) override {
        std::lock_guard<std::mutex> lock(_m);
        _times.push_back(time);
    }
    std::vector<long> Times() {
        std::lock_guard<std::mutex> lock(_m);
        return _times;
    }

private:
    std::mutex _m;
    std::vector<long> _times;
};

// Sleeps 10 ms between checks, so the default limit means at most 300 sleeps. The check after the
// loop catches a condition that came true during the last sleep.
template <class Pred>
bool PollRtp(Pred pred, int timeoutMs = 3000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Runs a tool under `timeout`, with its output kept; false when it fails or is cut off.
bool RunRtpTool(const std::string& command, std::string* out = nullptr) {
    // Standard error is merged in because sox prints its stat figures there, and so that a failing
    // tool's message ends up in the text. When `timeout` cuts the tool off it exits non-zero,
    // which reads as failure.
    FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0 && text.size() < (1u << 20))
        text.append(chunk, n);
    const int status = pclose(pipe);
    // Filled on failure too, so a caller can print what the tool complained about.
    if (out)
        *out = text;
    return status == 0;
}

bool HaveRtpTools() {
    // `command -v` is built into the shell and `timeout` can only start programs, hence the inner
    // sh. The && makes the check fail when either tool is missing.
    return RunRtpTool("sh -c 'command -v ffmpeg && command -v sox'");
}

// "RMS     amplitude" and "Rough   frequency" from `sox FILE -n remix 1 stat`.
bool RtpSoxStat(const std::string& file, double& rms, double& freq) {
    std::string text;
    if (!RunRtpTool("sox " + file + " -n remix 1 stat", &text))
        return false;
    // Finds the key, then the first colon after it, and lets atof skip the padding: "Rough
    // frequency:   1000" gives 1000. The keys must repeat sox's column spacing exactly.
    auto value = [&text](const char* key, double& out) {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return false;
        const size_t colon = text.find(':', at);
        out = std::atof(text.c_str() + colon + 1);
        return true;
    };
    return value("RMS     amplitude", rms) && value("Rough   frequency", freq);
}

// Relays every cycle: what arrives is read and sent back out, the left channel is kept.
class RtpLoopTarget : public Network::ISyncTarget {
public:
    // 96000 samples are two seconds at 48 kHz, or 500 cycles of 192. OnSync treats the reserved
    // capacity as its limit, so recording never reallocates on the reactor thread.
    explicit RtpLoopTarget(Network::RtpAudioManager& audio) : _audio(audio), _l(192), _r(192) { _kept.reserve(96000); }
    void OnSync(Network::ISyncSource*, long time, int) override {
        // The tick sequence can open with -1, as the two-path test shows; such a tick carries no
        // stream time and is not relayed.
        if (time < 1)
            return;
        _audio.RecvAudio({_l.data(), _r.data()}, 192);
        _audio.SendAudio({_l.data(), _r.data()}, 192);
        std::lock_guard<std::mutex> lock(_m);
        // A full record ends only the keeping of samples; the relaying above goes on.
        if (_kept.size() + 192 <= _kept.capacity())
            _kept.insert(_kept.end(), _l.begin(), _l.end());
    }
    std::vector<float> Kept() {
        std::lock_guard<std::mutex> lock(_m);
        return _kept;
    }

private:
    Network::RtpAudioManager& _audio;
    std::vector<float> _l, _r;
    std::mutex _m;
    std::vector<float> _kept;
};

class RtpSocketTest : public ::testing::Test {
protected:
    void SetUp() override { reactor = std::make_unique<Network::NetManager>(L"RtpSockTest", true, false); }
    // Managers are locals of the test bodies and are destroyed before this runs, so the reactor
    // outlives everything attached to it.
    void TearDown() override { reactor->Stop(); }
    std::unique_ptr<Network::NetManager> reactor;
};

TEST_F(RtpSocketTest, TwoPathChannelTakesOneStreamOnceAndDropsForeignSender) {
    const uint16_t p1 = net_test::UnusedUdpPort(), p2 = net_test::UnusedUdpPort();
    Network::RtpManager manager(ComponentInfo{L"TwoPath"}, *reactor);
    RtpTickLog ticks;
    manager.AddTarget(&ticks);
    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 64;
    info.RecvChans.resize(1);
    info.RecvChans[0].Addr = net_test::Loopback(p1);
    info.RecvChans[0].Addr2 = net_test::Loopback(p2);
    info.RecvChans[0].ExpectedPeer = Network::SockAddr(L"127.0.0.1", 0);
    ASSERT_TRUE(manager.Init(info).IsOk());

    RtpSender local("127.0.0.1"), foreign("127.0.0.3");
    foreign.SendTo(p1, *Rtp100(500, 1000));
    // Waiting for the drop count proves the foreign packet was handled; without that, an empty
    // tick list could just mean it had not arrived yet.
    ASSERT_TRUE(PollRtp([&] { return manager.DroppedCount(0) == 1; }));
    EXPECT_TRUE(ticks.Times().empty());

    // Each packet goes out on both paths, 700 first on p1 and 701 first on p2, so the later copy
    // has to be discarded whichever path it takes. The timestamps are 64 apart, one packet of
    // samples.
    local.SendTo(p1, *Rtp100(700, 6400));
    local.SendTo(p2, *Rtp100(700, 6400));
    local.SendTo(p2, *Rtp100(701, 6464));
    local.SendTo(p1, *Rtp100(701, 6464));
    ASSERT_TRUE(PollRtp([&] { return ticks.Times().size() >= 3; }));
    // Leaves time for a late duplicate to cause a fourth tick before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks.Times(), (std::vector<long>{-1, 6400, 6464}));
    std::vector<std::shared_ptr<Network::Packet>> out;
    std::vector<uint16_t> got;
    // Nine reads for two packets: a read without a packet leaves out[0] null and is skipped, while
    // a duplicate would show up as a third number.
    for (int i = 0; i < 9; ++i) {
        manager.RecvPackets(out);
        if (out[0])
            got.push_back(Network::GetHeader(*out[0])->SeqNum());
    }
    EXPECT_EQ(got, (std::vector<uint16_t>{700, 701}));
    // Second copies from the other path do not count as dropped; the one drop is still the foreign
    // packet.
    EXPECT_EQ(manager.DroppedCount(0), 1u);
    manager.Stop();
}

TEST_F(RtpSocketTest, FfmpegStreamPassesThroughTheAudioManager) {
    if (!HaveRtpTools())
        GTEST_SKIP() << "ffmpeg or sox missing";
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("rtp_ffmpeg_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string ref = (dir / "ref.wav").string(), outWav = (dir / "out.wav").string(),
                      sdp = (dir / "in.sdp").string();
    const std::string sine = "-f lavfi -i sine=f=1000:r=48000:samples_per_frame=192 -ac 2";
    // The reference comes from the same generator as the stream, so the expected level needs no
    // fixed number here.
    ASSERT_TRUE(RunRtpTool("ffmpeg -v error -y " + sine + " -t 1 -c:a pcm_s24le " + ref));
    double refRms = 0, refFreq = 0;
    ASSERT_TRUE(RtpSoxStat(ref, refRms, refFreq));

    const uint16_t inPort = net_test::UnusedUdpPort();
    uint16_t outPort = net_test::UnusedUdpPort();
    outPort &= ~1;  // ffmpeg keeps the next port for RTCP
    {
        std::ofstream f(sdp);
        // RTP packets carry only a payload type number, so the receiving ffmpeg learns from this
        // text that 100 means 24-bit stereo at 48 kHz.
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=loop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << outPort << " RTP/AVP 100\r\na=rtpmap:100 L24/48000/2\r\n";
    }
    Network::RtpAudioManager audio(ComponentInfo{L"RtpLoopTarget"}, *reactor);
    RtpLoopTarget loop(audio);
    audio.AddTarget(&loop);
    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 192;
    info.RecvChans.resize(1);
    info.RecvChans[0].Addr = net_test::Loopback(inPort);
    info.RecvChans[0].PayloadType = 100;
    info.SendChans.resize(1);
    info.SendChans[0].PayloadType = 100;
    info.SendChans[0].Addr = net_test::Loopback(outPort);
    ASSERT_TRUE(audio.Init(info).IsOk());

    bool received = false;
    std::thread receiver([&] {
        received = RunRtpTool("ffmpeg -v error -y -protocol_whitelist file,udp,rtp -i " + sdp +
                        " -t 0.8 -c:a pcm_s24le " + outWav);
    });
    // The receiver must have its port open before the stream starts, since UDP packets sent
    // earlier are lost. It takes 0.8 s out of the 2 s sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string sendLog;
    // The packet size is 12 header bytes plus 192 samples * 2 channels * 3 bytes = 1164, so each
    // packet fills one cycle of the manager. -re paces the sending in real time.
    EXPECT_TRUE(RunRtpTool("ffmpeg -v error -re " + sine + " -t 2 -c:a pcm_s24be -payload_type 100 -packetsize 1164 "
                     "-f rtp rtp://127.0.0.1:" + std::to_string(inPort), &sendLog)) << sendLog;
    receiver.join();
    // Stop only once the stream has gone quiet: control calls never overlap a cycle.
    for (size_t last = SIZE_MAX; last != loop.Kept().size();) {
        last = loop.Kept().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    audio.Stop();
    audio.DelTarget(&loop).Silent();

    // What the manager read: the generator's level and tone.
    const std::vector<float> kept = loop.Kept();
    ASSERT_GT(kept.size(), 48000u / 2);
    size_t first = 0;
    while (first < kept.size() && kept[first] == 0.0f)
        ++first;  // the cycles before the first packet reached its slot
    double sum = 0;
    int crossings = 0;
    for (size_t i = first; i < kept.size(); ++i) {
        sum += double(kept[i]) * kept[i];
        // A sine changes sign twice per period, so 4000 crossings in 96000 samples give 4000 / 2 /
        // 2 s = 1000 Hz.
        if (i > first && (kept[i - 1] < 0) != (kept[i] < 0))
            ++crossings;
    }
    const double n = double(kept.size() - first);
    EXPECT_NEAR(std::sqrt(sum / n), refRms, refRms * 0.02);
    EXPECT_NEAR(crossings / 2.0 / (n / 48000.0), 1000.0, 20.0);

    // What it sent, as ffmpeg received it.
    ASSERT_TRUE(received);
    double outRms = 0, outFreq = 0;
    ASSERT_TRUE(RtpSoxStat(outWav, outRms, outFreq));
    EXPECT_NEAR(outRms, refRms, refRms * 0.05);
    EXPECT_NEAR(outFreq, refFreq, 30.0);
    fs::remove_all(dir);
}

}  // namespace rtp_socket_test
