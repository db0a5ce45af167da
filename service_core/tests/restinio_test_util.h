#pragma once

// Test support for the web layer: a started HTTP server on 127.0.0.1 with a port the system
// picks, curl as the independent client, and waiting for a condition with a deadline.

#include <strings.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One curl request; `args` are curl options (already quoted for the shell) before the URL.
inline HttpReply Curl(const std::string& url, const std::string& args = std::string()) {
    HttpReply reply;
    auto [code, out] = RunCommand("curl -sS -i --max-time 30 " + args + " '" + url + "' 2>/dev/null");
    reply.exitCode = code;
    reply.raw = out;
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos)
        return reply;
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
    return reply;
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
                  std::shared_ptr<IDebugLog> libraryLog = nullptr) {
        std::vector<typename Server::Settings> settings(1);
        settings[0].address = "127.0.0.1";
        settings[0].port = port;
        settings[0].router = std::move(router);
        settings[0].tls = std::move(tls);
        settings[0].log = std::move(libraryLog);
        server = std::make_unique<Server>(pool, settings, watch);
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

}  // namespace restinio_test_util
