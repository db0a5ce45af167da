// Internet streaming settings: reading and writing the records, their comparison, the exact
// bytes of the four request builders, Base64 against Python's, and the requests against a real
// streaming server (Debian's icecast2 on the loopback address with a configuration of the
// test's own, Shoutcast logins on its second port).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "icecast_server.h"
#include "stream_probe.h"
#include "json/json_value.h"
#include "playdevs/inet-audio-connect-info.h"
#include "text/text_conv.h"

namespace inet_connect_info_test {

namespace stdfs = std::filesystem;
using media::IcecastStreamConnectInfo;
using media::InetAudioConnectInfo;
using media::ShoutcastStreamConnectInfo;

JSON::Value Json(const std::string& text) {
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), value)) << text;
    return value;
}

std::string JsonText(const JSON::Value& value) { return value.GetStringUtf8(); }

TEST(InetAudioConnectInfo, ReadingFollowsTheStreamKindsAndDefaults) {
    InetAudioConnectInfo info;
    ASSERT_TRUE(info.SetFromJson(Json(R"({"SourceName": "Radio", "Public": true, "Streams": [
        {"ServerType": "Icecast", "Address": "a.example", "Port": 8000, "Mount": "/live",
         "User": "source", "Password": "pw", "Protocol": "HTTPS"},
        {"Address": "skipped"},
        {"ServerType": "Shoutcast", "Port": "8001", "Mount": "2",
         "AudioFormat": {"AudioCodecType": "MP3", "Channels": 1, "Bitrate": 64}},
        {"ServerType": "icecast"}]})")));
    ASSERT_EQ(info.Streams.size(), 2u);
    const media::StreamConnectInfo& ice = *info.Streams[0];
    const media::StreamConnectInfo& sc = *info.Streams[1];
    EXPECT_EQ(ice.GetServerType(), media::InternetServerType::Icecast);
    EXPECT_EQ(sc.GetServerType(), media::InternetServerType::Shoutcast);
    EXPECT_EQ(ice.StreamName, "internet-stream-1");
    EXPECT_EQ(sc.StreamName, "internet-stream-3");
    EXPECT_EQ(ice.OwnerInfo, &info);
    EXPECT_EQ(ice.Address, "a.example");
    EXPECT_EQ(ice.Port, 8000);
    EXPECT_EQ(ice.Protocol, media::InternetProtocol::Http);  // names match exactly
    EXPECT_EQ(ice.AudioFormat, (media::StreamAudioFormat{media::AudioCodecType::MP3, 44100, 2, 256}));
    EXPECT_EQ(sc.Port, 0);  // a port given as text
    EXPECT_EQ(sc.AudioFormat, (media::StreamAudioFormat{media::AudioCodecType::MP3, 0, 1, 64}));
    EXPECT_EQ(info.SourceName, std::optional<std::string>("Radio"));
    EXPECT_EQ(info.Public, std::optional<bool>(true));
    EXPECT_FALSE(info.Genre.has_value());

    // A non-string text member raises, keeping what was read before it.
    InetAudioConnectInfo bad;
    EXPECT_THROW(bad.SetFromJson(Json(R"({"SourceName": "S", "Genre": 5, "UserAgent": "U"})")), JSON::Exception);
    EXPECT_EQ(bad.SourceName, std::optional<std::string>("S"));
    EXPECT_FALSE(bad.UserAgent.has_value());

    // Writing with no optional text gives only the streams; a full record reads back the same.
    JSON::Value empty;
    InetAudioConnectInfo().GetToJson(empty);
    EXPECT_EQ(JsonText(empty), R"({"Streams":[]})");
    JSON::Value written;
    info.GetToJson(written);
    InetAudioConnectInfo again;
    again.SetFromJson(written);
    JSON::Value rewritten;
    again.GetToJson(rewritten);
    EXPECT_EQ(JsonText(written), JsonText(rewritten));
    EXPECT_NE(JsonText(written).find(R"("ServerType":"Shoutcast")"), std::string::npos);
    EXPECT_NE(JsonText(written).find(R"("AudioCodecType":"MP3")"), std::string::npos);
}

TEST(InetAudioConnectInfo, RecordsCompareByContentAndCopiesOwnTheirStreams) {
    const std::string text = R"({"SourceName": "R", "ServerUrl": "http://a", "Streams": [
        {"ServerType": "Icecast", "Address": "h", "Port": 1, "Mount": "/m", "Password": "p"}]})";
    InetAudioConnectInfo a;
    a.SetFromJson(Json(text));
    InetAudioConnectInfo b;
    b.SetFromJson(Json(text));
    EXPECT_EQ(a, b);  // read separately from the same JSON
    InetAudioConnectInfo copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_NE(copy.Streams[0].get(), a.Streams[0].get());
    EXPECT_EQ(copy.Streams[0]->OwnerInfo, &copy);

    b.ServerUrl = "http://elsewhere";
    EXPECT_EQ(a, b);  // the web address takes no part
    b.Streams[0]->Password = "changed";
    EXPECT_NE(a, b);

    // A copy outlives its original: its requests read its own station texts.
    std::optional<InetAudioConnectInfo> original(std::in_place);
    original->SetFromJson(Json(text));
    InetAudioConnectInfo kept = *original;
    InetAudioConnectInfo moved = std::move(*original);
    original.reset();
    EXPECT_NE(kept.Streams[0]->GetLoginRequest().find("ice-name: R\r\n"), std::string::npos);
    EXPECT_EQ(moved.Streams[0]->OwnerInfo, &moved);

    // The same fields on a server of the other kind need a new connection.
    InetAudioConnectInfo other;
    other.SetFromJson(Json(R"({"SourceName": "R", "Streams": [
        {"ServerType": "Shoutcast", "Address": "h", "Port": 1, "Mount": "/m", "Password": "p"}]})"));
    EXPECT_NE(a, other);
}

// A connection record with one stream of the kind, owned by the record.
template <class Stream>
std::shared_ptr<Stream> AddStream(InetAudioConnectInfo& info) {
    auto stream = std::make_shared<Stream>();
    stream->OwnerInfo = &info;
    stream->User = "source";
    stream->Password = "hackme";
    stream->Mount = "/live";
    stream->AudioFormat = {media::AudioCodecType::MP3, 44100, 2, 128};
    info.Streams.push_back(stream);
    return stream;
}

TEST(StreamConnectInfo, RequestBytesOfTheFourBuilders) {
    InetAudioConnectInfo full;
    full.SourceName = "Radio \xd0\x96";
    full.Genre = "Rock";
    full.Description = "Desc";
    full.UserAgent = "Agent/1";
    full.ServerUrl = "http://radio.example";
    full.Public = false;
    auto ice = AddStream<IcecastStreamConnectInfo>(full);
    auto sc = AddStream<ShoutcastStreamConnectInfo>(full);
    InetAudioConnectInfo bare;
    auto iceBare = AddStream<IcecastStreamConnectInfo>(bare);
    iceBare->Password.clear();
    auto scBare = AddStream<ShoutcastStreamConnectInfo>(bare);
    InetAudioConnectInfo unnamed;
    unnamed.SourceName = "";
    unnamed.Public = true;
    auto iceUnnamed = AddStream<IcecastStreamConnectInfo>(unnamed);
    auto scUnnamed = AddStream<ShoutcastStreamConnectInfo>(unnamed);

    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    } cases[] = {
        {"icecast login, every field", ice->GetLoginRequest(),
         "SOURCE /live HTTP/1.0\r\nUser-Agent: Agent/1\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
         "Content-Type: audio/mpeg\r\nice-name: Radio \xd0\x96\r\nice-genre: Rock\r\nice-public: 0\r\n"
         "ice-url: http://radio.example\r\nice-audio-info: bitrate=128;channels=2;samplerate=44100\r\n"
         "ice-description: Desc\r\n\r\n"},
        {"icecast login, none and no password", iceBare->GetLoginRequest(),
         "SOURCE /live HTTP/1.0\r\nContent-Type: audio/mpeg\r\n"
         "ice-audio-info: bitrate=128;channels=2;samplerate=44100\r\n\r\n"},
        {"icecast login, empty name", iceUnnamed->GetLoginRequest(),
         "SOURCE /live HTTP/1.0\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\nContent-Type: audio/mpeg\r\n"
         "ice-name: no name\r\nice-public: 1\r\nice-audio-info: bitrate=128;channels=2;samplerate=44100\r\n\r\n"},
        {"shoutcast login, every field", sc->GetLoginRequest(),
         "hackme\r\nicy-name: Radio \xd0\x96\r\nicy-genre: Rock\r\nicy-pub: 0\r\nicy-br: 128\r\n"
         "icy-url: http://radio.example\r\nicy-reset:1\r\ncontent-Type: audio/mpeg\r\n\r\n"},
        {"shoutcast login, none", scBare->GetLoginRequest(),
         "hackme\r\nicy-br: 128\r\nicy-reset:1\r\ncontent-Type: audio/mpeg\r\n\r\n"},
        {"shoutcast login, empty name", scUnnamed->GetLoginRequest(),
         "hackme\r\nicy-name: no name\r\nicy-pub: 1\r\nicy-br: 128\r\nicy-reset:1\r\ncontent-Type: audio/mpeg\r\n\r\n"},
        {"icecast title", ice->GetMetadataRequest("AC/DC", "Back in Black"),
         "GET /admin/metadata?mode=updinfo&mount=%2Flive&charset=UTF8&artist='AC%2FDC'&title='Back%20in%20Black'"
         " HTTP/1.0\r\nUser-Agent: Agent/1\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n\r\n"},
        {"icecast title, none and no password", iceBare->GetMetadataRequest("", ""),
         "GET /admin/metadata?mode=updinfo&mount=%2Flive&charset=UTF8&artist=''&title='' HTTP/1.0\r\n\r\n"},
        {"shoutcast title", sc->GetMetadataRequest("AC/DC", "Back in Black"),
         "GET /admin.cgi?pass=hackme&mode=updinfo&song='AC%2FDC%20-%20Back%20in%20Black' HTTP/1.0\r\n"
         "User-Agent: Mozilla\r\n\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;

    // The stream number of a Shoutcast mount: the login carries the number, the title pass the text.
    struct Mount {
        const char* mount;
        const char* firstLine;
        const char* pass;
    } mounts[] = {{"/live", "hackme\r\n", "pass=hackme&"}, {"2", "hackme:#2\r\n", "pass=hackme%3A%232&"},
                  {"02", "hackme:#2\r\n", "pass=hackme%3A%2302&"}, {"-3", "hackme\r\n", "pass=hackme&"}};
    for (const Mount& m : mounts) {
        sc->Mount = m.mount;
        EXPECT_EQ(sc->GetLoginRequest().rfind(m.firstLine, 0), 0u) << m.mount;
        EXPECT_NE(sc->GetMetadataRequest("a", "b").find(m.pass), std::string::npos) << m.mount;
    }
}

TEST(StreamConnectInfo, NothingIsBuiltThatWouldBreakTheRequestLines) {
    InetAudioConnectInfo info;
    auto ice = AddStream<IcecastStreamConnectInfo>(info);
    auto sc = AddStream<ShoutcastStreamConnectInfo>(info);
    ASSERT_FALSE(ice->GetLoginRequest().empty());

    info.Genre = "Rock\r\nX-Injected: 1";
    EXPECT_EQ(ice->GetLoginRequest(), "");
    EXPECT_EQ(sc->GetLoginRequest(), "");
    info.Genre.reset();
    for (const char* mount : {"/a b", "live", "/a\x7f", ""}) {
        ice->Mount = mount;
        EXPECT_EQ(ice->GetLoginRequest(), "") << mount;
    }
    ice->Mount = "/live";
    sc->Password = "pw\nx";
    EXPECT_EQ(sc->GetLoginRequest(), "");
    info.UserAgent = "A\rB";
    EXPECT_EQ(ice->GetMetadataRequest("a", "b"), "");
    // Title texts are escaped, so any bytes are fine there.
    info.UserAgent.reset();
    EXPECT_NE(ice->GetMetadataRequest("a\r\n", "b c").find("artist='a%0D%0A'&title='b%20c'"), std::string::npos);

    // Without an owner nothing is built.
    IcecastStreamConnectInfo orphan;
    orphan.Mount = "/live";
    EXPECT_EQ(orphan.GetLoginRequest(), "");
    EXPECT_EQ(orphan.GetMetadataRequest("a", "b"), "");
    EXPECT_EQ(ShoutcastStreamConnectInfo().GetLoginRequest(), "");
}

TEST(StreamConnectInfo, Base64EqualsPythons) {
    std::mt19937 random(7);
    std::vector<std::string> inputs;
    std::string hexLines;
    for (int i = 0; i < 1000; ++i) {
        std::string bytes(random() % 71, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random() & 0xFF);
        static const char* kHex = "0123456789abcdef";
        for (unsigned char b : bytes) {
            hexLines += kHex[b >> 4];
            hexLines += kHex[b & 15];
        }
        hexLines += "-\n";  // a mark, so that empty inputs keep their line
        inputs.push_back(std::move(bytes));
    }
    const stdfs::path file = stdfs::temp_directory_path() / ("karbis-b64-" + std::to_string(::getpid()));
    std::ofstream(file) << hexLines;
    const karbis_test::CommandResult result = karbis_test::RunCapturing(
        "/usr/bin/python3 -c \"import sys,base64\nfor l in open(sys.argv[1]): "
        "print(base64.b64encode(bytes.fromhex(l.strip()[:-1])).decode())\" '" + file.string() + "'");
    stdfs::remove(file);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    for (const std::string& input : inputs) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(media::base64_encoder(input), line);
    }
}

// ---- against icecast2

using icecast_test::Connect;
using icecast_test::Exchange;
using icecast_test::Icecast;
using icecast_test::Receive;
using icecast_test::SendAll;

// Sends an MP3 file's bytes on the source connection, again and again, at about two and a half
// times its rate (128 kbit/s), until stopped: a source much faster than that fills the server's
// queue, and the server drops listeners that fall behind.
class AudioFeeder {
public:
    AudioFeeder(int fd, std::string mp3) : _thread([this, fd, mp3 = std::move(mp3)] {
        while (!_stop) {
            for (size_t at = 0; at < mp3.size() && !_stop; at += 4096) {
                if (!SendAll(fd, mp3.substr(at, 4096)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a source's pace
            }
        }
    }) {}
    ~AudioFeeder() {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST(StreamConnectInfo, RequestsAgainstARealStreamingServer) {
    Icecast server;
    if (!server.Up() || std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "icecast2, ffmpeg or ffprobe not available";
    const stdfs::path mp3File = server.Dir() / "tone.mp3";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=6:sample_rate=44100 -ac 2 "
                           "-b:a 128k '" + mp3File.string() + "'").c_str()),
              0);
    std::ifstream in(mp3File, std::ios::binary);
    const std::string mp3((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(mp3.size(), 10000u);

    InetAudioConnectInfo info;
    info.SourceName = "Karbis test";
    auto ice = AddStream<IcecastStreamConnectInfo>(info);
    auto sc = AddStream<ShoutcastStreamConnectInfo>(info);
    sc->Mount = "/sc";

    // Icecast: the login is accepted, the audio reaches a listener as what it is, the title shows.
    const int source = Connect(server.Port());
    ASSERT_GE(source, 0);
    ASSERT_TRUE(SendAll(source, ice->GetLoginRequest()));
    EXPECT_EQ(Receive(source, "\r\n\r\n").rfind("HTTP/1.0 200 OK", 0), 0u);
    {
        AudioFeeder feeder(source, mp3);
        const stream_probe::ProbedStream probe =
            stream_probe::ProbeFirstStream("http://127.0.0.1:" + std::to_string(server.Port()) + "/live");
        ASSERT_TRUE(probe.parsed) << "ffprobe said: " << probe.output;
        EXPECT_EQ(probe.codec, L"mp3");
        EXPECT_EQ(probe.sampleRate, L"44100");
        EXPECT_EQ(probe.channels, 2);

        const std::string reply = Exchange(server.Port(), ice->GetMetadataRequest("AC/DC", "Back in Black"));
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply.substr(0, 200);
        EXPECT_TRUE(server.WaitForSource("/live", "'AC/DC' - 'Back in Black'"));
    }
    ::close(source);

    // Shoutcast on the second port: "OK2", then audio, then the title.
    const int scSource = Connect(static_cast<uint16_t>(server.Port() + 1));
    ASSERT_GE(scSource, 0);
    ASSERT_TRUE(SendAll(scSource, sc->GetLoginRequest()));
    EXPECT_EQ(Receive(scSource, "\r\n\r\n").rfind("OK2", 0), 0u);
    {
        AudioFeeder feeder(scSource, mp3);
        // The source is the mount's once the server has read its headers.
        ASSERT_TRUE(server.WaitForSource("/sc"));
        const std::string reply = Exchange(server.Port(), sc->GetMetadataRequest("AC/DC", "Back in Black"));
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0u) << reply.substr(0, 200);
        EXPECT_TRUE(server.WaitForSource("/sc", "'AC/DC - Back in Black'"));
    }
    ::close(scSource);

    // A wrong password is refused.
    ice->Password = "wrong";
    ice->Mount = "/other";
    const int refused = Connect(server.Port());
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(SendAll(refused, ice->GetLoginRequest()));
    EXPECT_EQ(Receive(refused, "\r\n").rfind("HTTP/1.0 401", 0), 0u);
    ::close(refused);
}

}  // namespace inet_connect_info_test
