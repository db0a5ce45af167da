// The internet audio receiver: its text helpers and header parsing as tables, the ICY metadata
// splitter fed in every kind of chunk, the receiver against the stand-in stream server
// (tools/icy_standin.py) for the replies a real server never gives, and end to end against
// Debian's icecast2 fed by ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "icy_standin_process.h"
#include "icecast_server.h"
#include "playdevs/inet-http-text.h"
#include "recdevs/icy-metadata-splitter.h"
#include "recdevs/internet-audio-receiver.h"
#include "recdevs/mpeg-sync-watch.h"
#include "recdevs/response-header.h"
#include "wait_until.h"

namespace internet_audio_receiver_test {

namespace stdfs = std::filesystem;
using media::AudioCodecType;
using media::InternetServerType;
using media::MetaAudioInfo;

TEST(InetHttpText, StatusCodesAndResponseChecks) {
    struct Case {
        const char* text;
        std::optional<int32_t> code;
        bool validIcecast;
        bool validShoutcast;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", 200, true, true},
        {"HTTP/1.1 204", 204, true, true},  // no reason text
        {"HTTP/1.0   201   Created", 201, true, true},
        {"xx HTTP/1.1 299 x", 299, true, true},
        {"HTTP/1.0 404 Not Found", 404, false, false},
        {"HTTP/1.0 300 Multiple", 300, false, false},
        {"HTTP/1.0 abc OK", std::nullopt, false, false},
        {"HTTP/1.0 99999999999 OK", std::nullopt, false, false},
        {"HTTP/1.0 -200 x", -200, false, false},
        {"HTTP/1.0", std::nullopt, false, false},
        {"HTTP/1.0 ", std::nullopt, false, false},
        {"OK2\r\nicy-caps:11\r\n\r\n", std::nullopt, false, true},
        {"ICY 200 OK\r\n", std::nullopt, false, true},
        {"icy 200 ok", std::nullopt, false, false},
        {"", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(media::HttpStatusCode(c.text), c.code) << c.text;
        EXPECT_EQ(media::IsHttpResponseValid(InternetServerType::Icecast, c.text), c.validIcecast) << c.text;
        EXPECT_EQ(media::IsHttpResponseValid(InternetServerType::Shoutcast, c.text), c.validShoutcast) << c.text;
    }
}

TEST(InetHttpText, AddressesTrimsAndSubstrings) {
    struct Address {
        const char* in;
        const char* out;
    } addresses[] = {{"  HTTP://Radio.Example:8000/live ", "radio.example"}, {":8000", ""},
                     {"Host/path", "host"}, {"//host", "host"}, {"", ""}, {"https:///h:1", "h"}};
    for (const Address& a : addresses) {
        std::string text = a.in;
        EXPECT_EQ(&media::CheckAddress(text), &text);
        EXPECT_EQ(text, a.out) << a.in;
    }

    struct Trim {
        void (*trim)(std::string&, char);
        const char* in;
        const char* out;
    } trims[] = {{media::TrimLeft, "xxaxx", "axx"}, {media::TrimRight, "xxaxx", "xxa"}, {media::Trim, "xxaxx", "a"},
                 {media::Trim, "xxxx", ""}, {media::TrimLeft, "", ""}, {media::Trim, "a x a", "a x a"}};
    for (const Trim& t : trims) {
        std::string text = t.in;
        t.trim(text, 'x');
        EXPECT_EQ(text, t.out) << t.in;
    }

    struct Walk {
        size_t from;
        const char* piece;
        size_t to;
    } walks[] = {{0, "a", 3}, {3, "bb", 7}, {7, "", 7}, {1, "", 3}, {40, "", 40}};
    const std::string text = "a;;bb;;c";
    for (const Walk& w : walks) {
        size_t position = w.from;
        EXPECT_EQ(media::Substring(text, ";;", position), w.piece) << w.from;
        EXPECT_EQ(position, w.to) << w.from;
    }
}

TEST(ResponseHeader, HeaderBlocksTable) {
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    const std::string mpeg = ok + "Content-Type: audio/mpeg\r\n";
    struct Case {
        const char* name;
        InternetServerType type;
        std::vector<std::string> pieces;
        bool valid;
        bool complete;
        AudioCodecType streamType;
        MetaAudioInfo info;  // when complete
        size_t after;        // bytes after the block in the last piece
    } cases[] = {
        {"capitals", InternetServerType::Icecast,
         {ok + "CONTENT-TYPE: Audio/MPEG\r\nIcy-Name: My STATION\r\nIcy-MetaInt: 16000\r\n\r\nBODY"}, true, true,
         AudioCodecType::MP3, {2, 256, 44100, 16000}, 4},
        {"audio info without blanks", InternetServerType::Icecast,
         {mpeg + "ice-audio-info: ice-samplerate=48000;ice-bitrate=128;ice-channels=1\r\n\r\n"}, true, true,
         AudioCodecType::MP3, {1, 128, 48000, 0}, 0},
        {"audio info with blanks", InternetServerType::Icecast,
         {mpeg + "ice-audio-info: ice-samplerate=48000; ice-bitrate=128; ice-channels=1\r\n\r\n"}, true, true,
         AudioCodecType::MP3, {2, 256, 48000, 0}, 0},
        {"name order decides", InternetServerType::Icecast,
         {mpeg + "ice-audio-info: bitrate=64;samplerate=22050;channels=1;x=1=2;;\r\nicy-br: 96\r\n"
                 "samplerate: 32000\r\nchannels: 2\r\n\r\n"},
         true, true, AudioCodecType::MP3, {1, 96, 32000, 0}, 0},
        {"no audio headers", InternetServerType::Icecast, {mpeg + "\r\n"}, true, true, AudioCodecType::MP3,
         {2, 256, 44100, 0}, 0},
        {"malformed numbers", InternetServerType::Icecast,
         {mpeg + "icy-br: fast\r\nicy-metaint: 99999999999\r\nchannels: 1x\r\n\r\n"}, true, true,
         AudioCodecType::MP3, {1, 256, 44100, 0}, 0},
        {"aac", InternetServerType::Icecast, {ok + "content-type: audio/aac\r\n\r\n"}, true, true,
         AudioCodecType::AAC, {2, 256, 44100, 0}, 0},
        {"aacp", InternetServerType::Shoutcast, {ok + "content-type: audio/aacp\r\n\r\n"}, true, true,
         AudioCodecType::AAC, {2, 256, 44100, 0}, 0},
        {"not audio", InternetServerType::Icecast, {ok + "content-type: text/html\r\n\r\n"}, true, true,
         AudioCodecType::Undefined, {2, 256, 44100, 0}, 0},
        {"icy reply, shoutcast", InternetServerType::Shoutcast,
         {"ICY 200 OK\r\ncontent-type: audio/mpeg\r\nicy-br: 64\r\n\r\nxy"}, true, true, AudioCodecType::MP3,
         {2, 64, 44100, 0}, 2},
        {"icy reply, icecast", InternetServerType::Icecast, {"ICY 200 OK\r\ncontent-type: audio/mpeg\r\n\r\n"},
         false, false, AudioCodecType::Undefined, {}, 0},
        {"404", InternetServerType::Icecast, {"HTTP/1.0 404 Not Found\r\ncontent-type: audio/mpeg\r\n\r\n"}, false,
         false, AudioCodecType::Undefined, {}, 0},
        {"in two pieces", InternetServerType::Icecast, {mpeg + "icy-br: 1", "28\r\n\r\nabc"}, true, true,
         AudioCodecType::MP3, {2, 128, 44100, 0}, 3},
        {"endless", InternetServerType::Icecast,
         {mpeg, std::string(40000, 'x'), std::string(40000, 'x'), "\r\n\r\n"}, false, false,
         AudioCodecType::Undefined, {}, 0},
    };
    for (const Case& c : cases) {
        media::ResponseHeader header;
        size_t after = 0;
        for (const std::string& piece : c.pieces)
            after = header.ReadHeader(c.type, piece.data(), piece.size());
        EXPECT_EQ(header.Valid, c.valid) << c.name;
        EXPECT_EQ(header.Complete, c.complete) << c.name;
        EXPECT_EQ(after, c.after) << c.name;
        if (!c.complete)
            continue;
        EXPECT_EQ(header.StreamType, c.streamType) << c.name;
        EXPECT_EQ(header.AudioInfo, c.info) << c.name;
    }

    media::ResponseHeader caps;
    const std::string block = ok + "Icy-Name: My STATION\r\nServer : Icecast 2\r\n: nameless\r\nicy-pub: 1\r\n\r\n";
    caps.ReadHeader(InternetServerType::Icecast, block.data(), block.size());
    EXPECT_EQ(caps.Name, "my station");
    EXPECT_EQ(caps.Server, "icecast 2");
    EXPECT_TRUE(caps.Public);
    EXPECT_EQ(caps.ResponseCode, 200);
    EXPECT_EQ(caps.Headers.count(""), 0u);
}

// A block read in pieces, split at every byte and fed one byte at a time, reads as the whole
// block does: the status line and the end mark may fall across pieces, and the call that reads
// the end mark counts the bytes of its piece after it.
TEST(ResponseHeader, PiecesOfABlockReadAsTheWholeBlock) {
    struct Case {
        const char* name;
        InternetServerType type;
        std::string block;
    };
    const Case cases[] = {
        {"icecast", InternetServerType::Icecast,
         "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-br: 128\r\nicy-metaint: 8192\r\n\r\nBODY"},
        {"shoutcast", InternetServerType::Shoutcast, "ICY 200 OK\r\ncontent-type: audio/aacp\r\n\r\nxy"},
        {"refused", InternetServerType::Icecast, "HTTP/1.1 404 Not Found\r\ncontent-type: audio/mpeg\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::ResponseHeader whole;
        const size_t wholeAfter = whole.ReadHeader(c.type, c.block.data(), c.block.size());
        const size_t markEnd = c.block.find("\r\n\r\n") + 4;
        // Pieces: [0, split) and [split, end); then every byte on its own.
        std::vector<std::vector<size_t>> splits;
        for (size_t split = 1; split < c.block.size(); ++split)
            splits.push_back({split, c.block.size()});
        std::vector<size_t> bytes;
        for (size_t end = 1; end <= c.block.size(); ++end)
            bytes.push_back(end);
        splits.push_back(bytes);
        for (const std::vector<size_t>& ends : splits) {
            SCOPED_TRACE("first piece ends at " + std::to_string(ends[0]) + " of " + std::to_string(ends.size()));
            media::ResponseHeader header;
            size_t begin = 0;
            size_t after = 0;
            size_t completedAt = 0;
            for (size_t end : ends) {
                after = header.ReadHeader(c.type, c.block.data() + begin, end - begin);
                begin = end;
                if (header.Complete) {
                    completedAt = end;
                    break;
                }
            }
            EXPECT_EQ(header.Valid, whole.Valid);
            EXPECT_EQ(header.Complete, whole.Complete);
            if (!whole.Complete)
                continue;
            EXPECT_EQ(after, completedAt - markEnd);
            EXPECT_EQ(completedAt - after + wholeAfter, c.block.size());
            EXPECT_EQ(header.ResponseCode, whole.ResponseCode);
            EXPECT_EQ(header.Headers, whole.Headers);
            EXPECT_EQ(header.HeaderText, whole.HeaderText);
            EXPECT_EQ(header.StreamType, whole.StreamType);
            EXPECT_EQ(header.AudioInfo, whole.AudioInfo);
        }
    }
}

// ---- the splitter

struct SplitResult {
    std::string audio;
    std::vector<std::string> blocks;
};

// Feeds the stream in chunks of the sizes given, repeated until the stream ends.
SplitResult Split(const std::string& stream, int32_t interval, const std::vector<size_t>& chunks) {
    SplitResult result;
    media::IcyMetadataSplitter splitter;
    splitter.Prepare(interval);
    const media::ByteSpanCallback onMedia = [&](const uint8_t* data, size_t size) {
        result.audio.append(reinterpret_cast<const char*>(data), size);
    };
    const media::ByteSpanCallback onMeta = [&](const uint8_t* data, size_t size) {
        result.blocks.emplace_back(reinterpret_cast<const char*>(data), size);
    };
    for (size_t at = 0, i = 0; at < stream.size(); ++i) {
        const size_t n = std::min(chunks[i % chunks.size()], stream.size() - at);
        splitter.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, n, onMedia, onMeta);
        at += n;
    }
    return result;
}

TEST(IcyMetadataSplitter, ChunksEndingAnywhereGiveTheSameAudioAndWholeBlocks) {
    constexpr int32_t kInterval = 8192;
    const uint8_t lengths[] = {1, 0, 255, 2, 0, 1};
    std::string stream;
    SplitResult expected;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        std::string audio(kInterval, '\0');
        for (size_t k = 0; k < audio.size(); ++k)
            audio[k] = static_cast<char>((k * 7 + i) % 251);
        expected.audio += audio;
        std::string block(lengths[i] * 16u, '\0');
        const std::string title = "StreamTitle='" + std::to_string(i) + "';";
        block.replace(0, std::min(title.size(), block.size()), title.substr(0, block.size()));
        stream += audio + static_cast<char>(lengths[i]) + block;
        if (!block.empty())
            expected.blocks.push_back(block);
    }
    stream += "tail";
    expected.audio += "tail";

    struct Plan {
        const char* name;
        std::vector<size_t> chunks;
    } plans[] = {
        {"whole", {stream.size()}},
        {"ending before the length byte", {8192}},
        {"ending after the length byte", {8193}},
        {"ending inside a block", {8200, 100}},
        {"ending on a block boundary", {8192 + 1 + 16, 8192 + 1, 8192 + 1 + 4080}},
        {"single bytes", {1}},
        {"network packets", {1400}},
        {"16 KiB", {16384}},
    };
    for (const Plan& p : plans) {
        const SplitResult got = Split(stream, kInterval, p.chunks);
        EXPECT_TRUE(got.audio == expected.audio) << p.name;
        EXPECT_EQ(got.blocks, expected.blocks) << p.name;
    }
    ASSERT_EQ(expected.blocks.size(), 4u);
    EXPECT_EQ(expected.blocks[1].size(), 4080u);  // length byte 255

    // Without an interval every byte is audio.
    EXPECT_EQ(Split(stream, 0, {1000}).audio, stream);
}

// ---- the receiver

using StandIn = karbis_test::IcyStandIn;

// Records what a receiver hands over (the audio up to 1 MiB, the rest counted); tests wait on it.
class Probe {
public:
    static constexpr size_t kKeep = 1 << 20;

    explicit Probe(media::IInternetAudioReceiver& receiver) : _receiver(receiver) {
        receiver.SetMediaDataCallback([this](const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> lock(_mutex);
            audio.append(reinterpret_cast<const char*>(data), std::min(size, kKeep - audio.size()));
            audioBytes += size;
            _cv.notify_all();
        });
        receiver.SetMetaDataCallback([this](const uint8_t* data, size_t size) {
            std::lock_guard<std::mutex> lock(_mutex);
            if (blocks.size() < 1000)
                blocks.emplace_back(reinterpret_cast<const char*>(data), size);
            _cv.notify_all();
        });
        receiver.SetConnectAndStartCallback([this] {
            std::lock_guard<std::mutex> lock(_mutex);
            ++starts;
            infoAtStart = _receiver.GetMetaAudioInfo();
            typeAtStart = _receiver.GetStreamType();
            _cv.notify_all();
        });
        receiver.SetDisconnectAndStopCallback([this] {
            std::lock_guard<std::mutex> lock(_mutex);
            ++stops;
            _cv.notify_all();
        });
        receiver.SetErrorOccurredCallback([this](const ErrInfo& err) {
            std::lock_guard<std::mutex> lock(_mutex);
            if (errors.size() < 100)
                errors.push_back(err.GetErrorStr());
            _cv.notify_all();
        });
    }

    template <class Pred>
    bool WaitFor(Pred ready, int seconds = 30) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return ready(*this); });
    }
    template <class F>
    void Locked(F f) {
        std::lock_guard<std::mutex> lock(_mutex);
        f(*this);
    }

    std::string audio;
    size_t audioBytes = 0;
    std::vector<std::string> blocks;
    int starts = 0;
    int stops = 0;
    std::vector<std::wstring> errors;
    MetaAudioInfo infoAtStart;
    AudioCodecType typeAtStart = AudioCodecType::Undefined;

private:
    media::IInternetAudioReceiver& _receiver;
    std::mutex _mutex;
    std::condition_variable _cv;
};

template <class Stream>
media::InetAudioConnectInfo Settings(const std::string& address, int port, const std::string& mount) {
    media::InetAudioConnectInfo info;
    auto stream = std::make_shared<Stream>();
    stream->Address = address;
    stream->Port = port;
    stream->Mount = mount;
    info.Streams.push_back(stream);
    return info;
}

media::InetAudioConnectInfo Settings(InternetServerType type, const std::string& address, int port,
                                     const std::string& mount) {
    return type == InternetServerType::Shoutcast
               ? Settings<media::ShoutcastStreamConnectInfo>(address, port, mount)
               : Settings<media::IcecastStreamConnectInfo>(address, port, mount);
}

TEST(InternetAudioReceiver, StandInRepliesTable) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    constexpr auto ice = InternetServerType::Icecast;
    constexpr auto sc = InternetServerType::Shoutcast;
    struct Case {
        const char* path;
        InternetServerType type;
        bool audio;
        bool error;  // the transfer ends with an error, before any body
        AudioCodecType streamType;
        MetaAudioInfo info;  // when audio
    } cases[] = {
        {"/mp3", ice, true, false, AudioCodecType::MP3, {2, 128, 44100, 0}},
        {"/icy", sc, true, false, AudioCodecType::MP3, {2, 64, 44100, 0}},
        {"/icy", ice, false, false, AudioCodecType::Undefined, {}},
        {"/lf", ice, false, true, AudioCodecType::Undefined, {}},
        {"/404", ice, false, false, AudioCodecType::Undefined, {}},
        {"/html", ice, false, false, AudioCodecType::Undefined, {}},
        {"/redirect", ice, false, true, AudioCodecType::Undefined, {}},
        {"/aac", ice, true, false, AudioCodecType::AAC, {2, 256, 44100, 0}},
        {"/caps", ice, true, false, AudioCodecType::MP3, {2, 96, 44100, 0}},
        {"/info", ice, true, false, AudioCodecType::MP3, {1, 128, 48000, 0}},
        {"/info-blanks", ice, true, false, AudioCodecType::MP3, {2, 256, 48000, 0}},
        {"/noaudio", sc, true, false, AudioCodecType::MP3, {2, 256, 44100, 0}},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.path) + (c.type == sc ? " shoutcast" : " icecast");
        auto receiver = media::CreateInternetAudioReceiver();
        Probe probe(*receiver);
        ASSERT_TRUE(receiver->Connect(Settings(c.type, "127.0.0.1", server.Port(), c.path))) << name;
        // The first body chunk is handed on (or dropped) right after the start callback.
        EXPECT_TRUE(probe.WaitFor([&](const Probe& p) {
            return c.error ? !p.errors.empty() : p.starts > 0 && (!c.audio || p.audioBytes > 0);
        })) << name;
        receiver->Disconnect();
        probe.Locked([&](Probe& p) {
            EXPECT_EQ(p.audioBytes > 0, c.audio) << name;
            EXPECT_EQ(p.audio.find("<html>"), std::string::npos) << name;
            if (c.error) {
                EXPECT_EQ(p.starts, 0) << name;
            } else {
                EXPECT_EQ(p.typeAtStart, c.streamType) << name;
            }
            if (c.audio) {
                EXPECT_EQ(p.infoAtStart, c.info) << name;
            }
        });
        EXPECT_EQ(receiver->GetStreamType(), AudioCodecType::Undefined) << name;
        EXPECT_FALSE(receiver->IsConnected()) << name;
    }
}

TEST(InternetAudioReceiver, AnErrorPageAfterAValidStreamIsNotAudio) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    auto receiver = media::CreateInternetAudioReceiver();
    Probe probe(*receiver);
    ASSERT_TRUE(receiver->Connect(Settings(InternetServerType::Icecast, "127.0.0.1", server.Port(), "/flip")));
    // The valid stream ends by itself, the next transfer answers 503 with a page, and ends too.
    EXPECT_TRUE(probe.WaitFor([](const Probe& p) { return p.stops >= 2; }));
    receiver->Disconnect();
    probe.Locked([](Probe& p) {
        EXPECT_EQ(p.audio, std::string(4000, 'A'));
        EXPECT_TRUE(p.errors.empty());
    });
}

// A body announced as MPEG audio in which no two headers agree a frame apart is no stream a
// decoder can lock onto: after 64 KiB the receiver says so and joins the stream again.
TEST(InternetAudioReceiver, StreamWithoutFrameSyncIsReportedAndJoinedAgain) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    auto receiver = media::CreateInternetAudioReceiver();
    Probe probe(*receiver);
    ASSERT_TRUE(receiver->Connect(Settings(InternetServerType::Icecast, "127.0.0.1", server.Port(), "/mp3")));
    EXPECT_TRUE(probe.WaitFor([](const Probe& p) { return p.starts >= 2; }));
    receiver->Disconnect();
    probe.Locked([](Probe& p) {
        const bool reported = std::any_of(p.errors.begin(), p.errors.end(), [](const std::wstring& e) {
            return e.find(L"no MPEG audio frame sync in the first 65536 bytes of the stream of 127.0.0.1/mp3") !=
                   std::wstring::npos;
        });
        EXPECT_TRUE(reported);
        // Every byte of the first transfer was handed on before it was given up.
        EXPECT_GE(p.audioBytes, media::MpegSyncWatch::kLimitBytes);
    });
}

TEST(InternetAudioReceiver, ConnectKeepsTheCallersSettingsAndCyclesCleanly) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    auto receiver = media::CreateInternetAudioReceiver();
    EXPECT_FALSE(receiver->Connect(media::InetAudioConnectInfo()));

    // Credentials, a scheme and a path in the address: the host alone is used, and the caller's
    // record stays as it was.
    const media::InetAudioConnectInfo settings =
        Settings(InternetServerType::Icecast, " HTTP://User:pw@127.0.0.1:9/x ", server.Port(), "/mp3");
    Probe probe(*receiver);
    ASSERT_TRUE(receiver->Connect(settings));
    EXPECT_TRUE(probe.WaitFor([](const Probe& p) { return p.audioBytes > 0; }));
    EXPECT_EQ(settings.Streams[0]->Address, " HTTP://User:pw@127.0.0.1:9/x ");
    EXPECT_TRUE(receiver->IsConnected());
    EXPECT_EQ(receiver->GetStreamType(), AudioCodecType::MP3);
    EXPECT_FALSE(receiver->Connect(settings));  // while connected
    receiver->Disconnect();

    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_TRUE(receiver->Connect(settings)) << cycle;
        receiver->Disconnect();
    }
    probe.Locked([](Probe& p) {
        EXPECT_EQ(p.stops, 0);  // Disconnect stopped every transfer
        EXPECT_TRUE(p.errors.empty());
    });
    // Destroying a running receiver stops it first.
    ASSERT_TRUE(receiver->Connect(settings));
    receiver.reset();
}

// ---- against icecast2

TEST(InternetAudioReceiver, IcecastStreamWithTitlesAndASourceThatComesBack) {
    icecast_test::Icecast server;
    if (!server.Up() || std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "icecast2, ffmpeg or ffprobe not available";
    const std::string login = icecast_test::SourceLogin("/live");
    auto feeder = std::make_unique<icecast_test::FfmpegSource>(server.Port(), login);
    ASSERT_TRUE(feeder->Ok());
    ASSERT_TRUE(server.WaitForSource("/live"));

    auto receiver = media::CreateInternetAudioReceiver();
    Probe probe(*receiver);
    ASSERT_TRUE(receiver->Connect(Settings(InternetServerType::Icecast, "127.0.0.1", server.Port(), "/live")));
    ASSERT_TRUE(probe.WaitFor([](const Probe& p) { return p.audioBytes > 16000; }));
    probe.Locked([](Probe& p) {
        EXPECT_EQ(p.typeAtStart, AudioCodecType::MP3);
        EXPECT_EQ(p.infoAtStart, (MetaAudioInfo{2, 128, 44100, 16000}));
    });

    // A title set through the server's admin interface arrives in the next metadata block.
    const std::string update = icecast_test::Exchange(
        server.Port(), "GET /admin/metadata?mode=updinfo&mount=/live&song=Karbis%20Tone HTTP/1.0\r\n"
                       "Authorization: Basic " + media::base64_encoder("admin:karbis-admin") + "\r\n\r\n");
    EXPECT_EQ(update.rfind("HTTP/1.0 200", 0), 0u) << update.substr(0, 200);
    EXPECT_TRUE(probe.WaitFor([](const Probe& p) {
        return std::any_of(p.blocks.begin(), p.blocks.end(), [](const std::string& b) {
            return b.rfind("StreamTitle='Karbis Tone';", 0) == 0 && b.size() % 16 == 0;
        });
    }));
    ASSERT_TRUE(probe.WaitFor([](const Probe& p) { return p.audioBytes > 64000; }));

    // The audio pieces joined are the MP3 stream itself.
    std::string audio;
    probe.Locked([&](Probe& p) { audio = p.audio; });
    EXPECT_EQ(audio.find("StreamTitle="), std::string::npos);
    const stdfs::path file = server.Dir() / "received.mp3";
    std::ofstream(file, std::ios::binary) << audio;
    const karbis_test::CommandResult probeResult = karbis_test::RunCapturing(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact=p=0 '" + file.string() +
        "'");
    EXPECT_EQ(probeResult.output, "codec_name=mp3|sample_rate=44100|channels=2\n");

    // The source goes: the transfer ends by itself; it comes back: the audio flows again.
    feeder.reset();
    ASSERT_TRUE(probe.WaitFor([](const Probe& p) { return p.stops >= 1; }));
    size_t before = 0;
    probe.Locked([&](Probe& p) { before = p.audioBytes; });
    // The server frees the mount a moment after its source went (a login before is refused): the
    // new source is let in once it has.
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            feeder = std::make_unique<icecast_test::FfmpegSource>(server.Port(), login);
            return feeder->Ok();
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(probe.WaitFor([&](const Probe& p) { return p.audioBytes > before + 16000; }));
    receiver->Disconnect();
}

}  // namespace internet_audio_receiver_test
