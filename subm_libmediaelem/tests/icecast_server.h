#pragma once

// Test support: a real streaming server (Debian's icecast2) on loopback ports of its own, and
// small blocking socket helpers to talk to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "json/json_value.h"
#include "playdevs/inet-audio-connect-info.h"
#include "text/text_conv.h"

namespace icecast_test {

namespace stdfs = std::filesystem;

inline bool PortFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

inline uint16_t FreePortPair() {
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

inline int Connect(uint16_t port) {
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

inline bool SendAll(int fd, const std::string& bytes) {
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
inline std::string Receive(int fd, const std::string& until = {}) {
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
inline std::string Exchange(uint16_t port, const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0)
        return {};
    SendAll(fd, request);
    std::string reply = Receive(fd);
    ::close(fd);
    return reply;
}

// Debian's icecast2 on the loopback address with a configuration of its own (source password
// "hackme", admin "admin"/"karbis-admin"), the mount "/sc" taking Shoutcast logins on the
// second port; stopped and its folder removed on destruction.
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
        // Another process may take the ports between their choice and the server's bind; then
        // the server ends, and another pair is tried. The server is known as ours by the
        // location its status reports.
        for (int attempt = 0; attempt < 5 && !_up; ++attempt)
            _up = _Start();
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

    // The server ends at once, its listeners and sources with it.
    void Kill() {
        karbis_test::KillChild(_pid);
        _pid = -1;
    }
    // A new server on the same ports; false when they were taken meanwhile.
    bool Restart() { return _up && _StartOn(_port); }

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
    bool _Start() { return _StartOn(FreePortPair()); }

    bool _StartOn(uint16_t port) {
        karbis_test::KillChild(_pid);
        _pid = -1;
        _port = port;
        const std::string location = _dir.filename().string() + "-" + std::to_string(_port);
        const std::string owner =
            ::geteuid() == 0 ? "<changeowner><user>nobody</user><group>nogroup</group></changeowner>" : "";
        std::ofstream(_dir / "icecast.xml")
            << "<icecast><location>" << location << "</location><limits><sources>4</sources><clients>10</clients></limits>"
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
            if (_pid <= 0 || ::waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;  // ended: its ports were taken
                return false;
            }
            const int b = Connect(static_cast<uint16_t>(_port + 1));
            if (b >= 0) {
                ::close(b);
                const std::string status = Exchange(_port, "GET /status-json.xsl HTTP/1.0\r\n\r\n");
                if (status.find("\"location\":\"" + location + "\"") != std::string::npos)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    stdfs::path _dir;
    pid_t _pid = -1;
    uint16_t _port = 0;
    bool _up = false;
};

// Our Icecast source login for the mount on the fixture's server (MPEG audio at 128 kbit/s,
// 44.1 kHz, stereo in its "ice-audio-info").
inline std::string SourceLogin(const std::string& mount, media::AudioCodecType codec = media::AudioCodecType::MP3) {
    media::InetAudioConnectInfo info;
    auto source = std::make_shared<media::IcecastStreamConnectInfo>();
    source->OwnerInfo = &info;
    source->User = "source";
    source->Password = "hackme";
    source->Mount = mount;
    source->AudioFormat = {codec, 44100, 2, 128};
    info.Streams.push_back(source);
    return source->GetLoginRequest();
}

// ffmpeg's encoding of a 440 Hz sine (MP3 at 128 kbit/s, 44.1 kHz, stereo, at its real rate,
// unless other output arguments are given) on a source connection that logged in as the mount
// (with our login, which announces the "ice-audio-info" that the server then hands to
// listeners); ends when destroyed.
class FfmpegSource {
public:
    static std::vector<std::string> Mp3Args() {
        return {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2",
                "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"};
    }

    FfmpegSource(uint16_t port, const std::string& login, const std::vector<std::string>& args = Mp3Args()) {
        _fd = icecast_test::Connect(port);
        if (_fd < 0 || !icecast_test::SendAll(_fd, login) ||
            icecast_test::Receive(_fd, "\r\n\r\n").rfind("HTTP/1.0 200", 0) != 0)
            return;
        int out = -1;
        std::vector<std::string> command{"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back("pipe:1");
        _pid = karbis_test::SpawnWithStdoutPipe(command, out);
        if (out < 0)
            return;
        _thread = std::thread([this, out] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(out, chunk, sizeof chunk)) > 0)
                if (!icecast_test::SendAll(_fd, std::string(chunk, static_cast<size_t>(n))))
                    break;
            ::close(out);
        });
        _ok = true;
    }
    ~FfmpegSource() {
        karbis_test::KillChild(_pid);
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            ::close(_fd);
    }
    bool Ok() const { return _ok; }

private:
    int _fd = -1;
    pid_t _pid = -1;
    std::thread _thread;
    bool _ok = false;
};

}  // namespace icecast_test
