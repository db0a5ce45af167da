#pragma once

// Test support for the web layer: a started HTTP server on 127.0.0.1 with a port the system
// picks, curl as the independent client, waiting for a condition with a deadline, a static page
// server and chromium's DOM dump of a page.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debuglog/IDebugLog.h"
#include "web/RestinioHttpServer.h"
#include "wait_until.h"

namespace restinio_test_util {

// Polls `done` until it holds or the deadline passes; true when it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return karbis_test::WaitUntil(done, limit);
}

struct HttpReply {
    int exitCode = -1;
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    std::string Header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0)
                return v;
        return std::string();
    }
};

// Runs a command and gives its exit code and standard output (bounded to 4 MiB).
inline std::pair<int, std::string> RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {-1, out};
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        if (out.size() < (4u << 20))
            out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The reply text of one HTTP/1.1 response read into its parts (status, header fields, body).
inline void ReadReplyText(const std::string& out, HttpReply& reply) {
    reply.raw = out;
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    reply.body = out.substr(end + 4);
    size_t at = out.find("\r\n");
    reply.statusLine = out.substr(0, at);
    if (reply.statusLine.size() > 12)
        reply.status = std::atoi(reply.statusLine.c_str() + 9);
    while (at < end) {
        const size_t next = out.find("\r\n", at + 2);
        const std::string line = out.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = next;
    }
}

// One curl request; `args` are curl options (already quoted for the shell) before the URL.
inline HttpReply Curl(const std::string& url, const std::string& args = std::string()) {
    HttpReply reply;
    auto [code, out] = RunCommand("curl -sS -i --max-time 30 " + args + " '" + url + "' 2>/dev/null");
    reply.exitCode = code;
    ReadReplyText(out, reply);
    return reply;
}

// A connected socket to 127.0.0.1:port whose reads and writes each wait at most `limit`; -1
// when it did not connect.
inline int ConnectLoopback(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// Sends the bytes (as far as the peer takes them) and reads until the peer closes, at most
// 4 MiB and `limit` per read; exitCode 0 when a reply ended by the close came back.
inline HttpReply RawExchange(uint16_t port, const std::string& bytes,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    HttpReply reply;
    const int fd = ConnectLoopback(port, limit);
    if (fd < 0)
        return reply;
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string out;
    char buffer[16384];
    bool closed = false;
    while (out.size() < (4u << 20)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = n == 0 || errno == ECONNRESET;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    ReadReplyText(out, reply);
    reply.exitCode = closed ? 0 : 28;
    return reply;
}

// The bytes of one request; "Connection: close" unless `keepOpen` (the fields then say what the
// connection does, as an upgrade's "Connection: Upgrade").
inline std::string RequestText(uint16_t port, const std::string& method, const std::string& target,
                               const std::vector<std::string>& headers = {}, const std::string& body = std::string(),
                               bool keepOpen = false) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!keepOpen)
        text += "Connection: close\r\n";
    for (const std::string& field : headers)
        text += field + "\r\n";
    if (!body.empty() || method == "PUT" || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return text;
}

// A request whose answer is read later, on its own connection: sent as a whole before the call
// returns, so that the server has it before whatever is sent next.
class SentRequest {
public:
    SentRequest(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit)
        : _fd(ConnectLoopback(port, limit)) {
        for (size_t sent = 0; _fd >= 0 && sent < bytes.size();) {
            const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    }
    SentRequest(const SentRequest&) = delete;
    SentRequest& operator=(const SentRequest&) = delete;
    ~SentRequest() {
        if (_fd >= 0)
            ::close(_fd);
    }
    // Whether something of the answer (or the close) has come.
    bool Answered() const {
        pollfd p{_fd, POLLIN, 0};
        return _fd >= 0 && ::poll(&p, 1, 0) > 0;
    }
    // Reads until the peer closes, or only up to the end of the answer's head.
    HttpReply Read(bool headOnly = false) {
        std::string out;
        char buffer[16384];
        while (_fd >= 0 && out.size() < (1u << 20)) {
            if (headOnly && out.find("\r\n\r\n") != std::string::npos)
                break;
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        HttpReply reply;
        ReadReplyText(out, reply);
        return reply;
    }

private:
    int _fd;
};

// One request on its own connection ("Connection: close"); `headers` are whole field lines
// without their CR LF. The target goes as it is, bytes the URL syntax forbids included.
inline HttpReply RawRequest(uint16_t port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers = {}, const std::string& body = std::string(),
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return RawExchange(port, RequestText(port, method, target, headers, body), limit);
}

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/karbis_web_XXXXXX";
        _path = ::mkdtemp(tmpl);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    const std::string& Path() const { return _path; }
    std::string File(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// A server with one listener, started, and the events it reports.
template <class RouterT>
class RunningServer {
public:
    using Server = Web::Restinio::HttpServer<RouterT>;

    RunningServer(std::unique_ptr<RouterT> router, uint16_t port = 0,
                  std::optional<Web::Restinio::TlsSettings> tls = std::nullopt,
                  std::chrono::milliseconds watch = std::chrono::seconds(30), size_t pool = 4,
                  std::shared_ptr<IDebugLog> libraryLog = nullptr,
                  std::chrono::milliseconds headTime = Server::kDefaultHeadTime) {
        std::vector<typename Server::Settings> settings(1);
        settings[0].address = "127.0.0.1";
        settings[0].port = port;
        settings[0].router = std::move(router);
        settings[0].tls = std::move(tls);
        settings[0].log = std::move(libraryLog);
        server = std::make_unique<Server>(pool, settings, watch, headTime);
        server->SetOpenedCallback([this](const std::wstring&, uint16_t, bool) {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_opened;
            _changed.notify_all();
        });
        server->SetFailedCallback([this](const std::wstring&, uint16_t, bool, std::exception_ptr) {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_failed;
            _changed.notify_all();
        });
        server->Start();
    }

    bool WaitOpened(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [this] { return _opened > 0; });
    }
    bool WaitFailed(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _failed >= count; });
    }
    int Opened() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _opened;
    }

    uint16_t Port() const { return server->BoundPort(0); }
    std::string Url(const std::string& path, bool https = false) const {
        return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + path;
    }

    std::unique_ptr<Server> server;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _opened = 0;
    int _failed = 0;
};

// Starts `args` (args[0] the program's full path) with the file actions; -1 when it did not
// start. The test program blocks signals for its own handling; the child starts with none
// blocked.
inline pid_t Spawn(std::vector<std::string> args, const posix_spawn_file_actions_t& actions) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// A static page server on 127.0.0.1 with a port the system picks: Python's own http.server over
// a folder, killed when dropped.
class PageServer {
public:
    explicit PageServer(const std::string& folder) : _log(folder + "/server.log") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                      "-d", folder, "0"};
        _pid = Spawn(args, actions);
        posix_spawn_file_actions_destroy(&actions);
        const std::regex portLine("port ([0-9]+)");
        WaitFor([&] {
            std::ifstream in(_log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            std::smatch m;
            if (std::regex_search(s, m, portLine))
                _port = static_cast<uint16_t>(std::stoi(m[1]));
            return _port != 0 || _pid < 0;
        });
    }
    ~PageServer() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    uint16_t Port() const { return _port; }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    std::string _log;
    pid_t _pid = -1;
    uint16_t _port = 0;
};

// What a page shows after it logged in with a credentialed fetch and called a route with the
// access token, as chromium's DOM dump has it.
inline std::string PageResult(const std::string& profile, const std::string& url) {
    // The sandbox cannot start as root, and only then is it turned off; the browser's own
    // background connections are off, as this machine's network is closed.
    const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
    const auto [code, dom] = restinio_test_util::RunCommand(
        "timeout 90 chromium --headless=new" + sandbox +
        " --disable-gpu --disable-quic --no-first-run --disable-background-networking --disable-component-update"
        " --disable-sync --user-data-dir='" + profile + "' --virtual-time-budget=20000 --dump-dom '" + url +
        "' 2>/dev/null");
    const size_t begin = dom.find("<pre id=\"out\">"), end = dom.find("</pre>");
    if (code != 0 || begin == std::string::npos || end == std::string::npos)
        return "<chromium failed " + std::to_string(code) + ">";
    return dom.substr(begin + 14, end - begin - 14);
}

}  // namespace restinio_test_util
