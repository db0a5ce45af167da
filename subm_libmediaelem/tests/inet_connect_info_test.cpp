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

bool PortFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

uint16_t FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        const uint16_t port = ntohs(addr.sin_port);
        ::close(fd);
        if (port < 65000 && PortFree(port) && PortFree(static_cast<uint16_t>(port + 1)))
            return port;
    }
    return 0;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `until` appears, the peer closes, 64 KiB or 10 s.
std::string Receive(int fd, const std::string& until = {}) {
    std::string data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.size() < 65536 && std::chrono::steady_clock::now() < end &&
           (until.empty() || data.find(until) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    return data;
}

// One exchange on a connection of its own: the whole reply.
std::string Exchange(uint16_t port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0)
        return {};
    SendAll(fd, request);
    std::string reply = Receive(fd);
    ::close(fd);
    return reply;
}

class Icecast {
public:
    Icecast() {
        if (std::system("test -x /usr/bin/icecast2") != 0)
            return;
        std::string pattern = (stdfs::temp_directory_path() / "karbis-icecast-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        _dir = pattern;
        // icecast2 refuses to run as root unless it changes to another user, who then writes
        // the logs.
        stdfs::permissions(_dir, stdfs::perms::all);
        _port = FreePortPair();
        const std::string owner =
            ::geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "";
        std::ofstream(_dir / "icecast.xml")
            << "<icecast><limits><sources>4</sources><clients>10</clients></limits>"
               "<authentication><source-password>hackme</source-password><admin-user>admin</admin-user>"
               "<admin-password>karbis-admin</admin-password></authentication><hostname>127.0.0.1</hostname>"
               "<listen-socket><port>" << _port << "</port><bind-address>127.0.0.1</bind-address>"
               "<shoutcast-mount>/sc</shoutcast-mount></listen-socket>"
               "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << _dir.string() << "</logdir>"
               "<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
               "</paths><logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
               "<loglevel>2</loglevel></logging><security><chroot>0</chroot>" << owner << "</security></icecast>";
        int out = -1;
        _pid = karbis_test::SpawnWithStdoutPipe(
            {"/bin/sh", "-c", "exec /usr/bin/icecast2 -c '" + (_dir / "icecast.xml").string() + "' > '" +
                                  (_dir / "stdout.txt").string() + "' 2>&1"},
            out);
        if (out >= 0)
            ::close(out);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const int a = Connect(_port);
            const int b = Connect(static_cast<uint16_t>(_port + 1));
            if (a >= 0)
                ::close(a);
            if (b >= 0)
                ::close(b);
            if (a >= 0 && b >= 0) {
                _up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Icecast() {
        karbis_test::KillChild(_pid);
        std::error_code ec;
        if (!_dir.empty())
            stdfs::remove_all(_dir, ec);
    }
    bool Up() const { return _up; }
    uint16_t Port() const { return _port; }
    const stdfs::path& Dir() const { return _dir; }

    // Polls the server's JSON status until the mount is there (with that "title", when given).
    bool WaitForSource(const std::string& mount, const std::optional<std::string>& title = std::nullopt) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const std::string reply = Exchange(_port, "GET /status-json.xsl HTTP/1.0\r\n\r\n");
            JSON::Value status;
            const size_t body = reply.find("\r\n\r\n");
            try {
                if (body != std::string::npos && JSON::Value::Parse(std::string_view(reply).substr(body + 4), status)) {
                    const JSON::Value* sources = status[L"icestats"].Find(L"source");
                    std::vector<const JSON::Value*> list;
                    if (sources != nullptr && sources->Type() == JSON::ObjectType_Array)
                        for (size_t i = 0; i < sources->ArraySize(); ++i)
                            list.push_back(&(*sources)[static_cast<unsigned long>(i)]);
                    else if (sources != nullptr)
                        list.push_back(sources);
                    for (const JSON::Value* source : list) {
                        const std::wstring url = source->TryGet(L"listenurl", std::wstring());
                        if (text::UTF16_UTF8(url).ends_with(mount) &&
                            (!title || text::UTF16_UTF8(source->TryGet(L"title", std::wstring())) == *title))
                            return true;
                    }
                }
            } catch (const JSON::Exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    stdfs::path _dir;
    pid_t _pid = -1;
    uint16_t _port = 0;
    bool _up = false;
};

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
        const karbis_test::CommandResult probe = karbis_test::RunCapturing(
            "timeout 60 ffprobe -v error -show_streams -of json http://127.0.0.1:" + std::to_string(server.Port()) +
            "/live");
        JSON::Value streams;
        bool parsed = false;
        try {
            parsed = JSON::Value::Parse(std::string_view(probe.output), streams);
        } catch (const JSON::Exception&) {
        }
        ASSERT_TRUE(parsed) << "ffprobe said: " << probe.output;
        const JSON::Value& stream = streams[L"streams"][0];
        EXPECT_EQ(stream.TryGet(L"codec_name", std::wstring()), L"mp3");
        EXPECT_EQ(stream.TryGet(L"sample_rate", std::wstring()), L"44100");
        EXPECT_EQ(stream.TryGet(L"channels", 0), 2);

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
