// The HTTP server on 127.0.0.1: bounded input, slow half-requests that leave room for a real
// client, a listener that reopens once its port is free,
// stopping, TLS listeners checked with openssl s_client, start/stop cycles and parallel clients.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "text/text_conv.h"
#include "web/RestinioRouter.h"

namespace restinio_server_test {

using namespace Web::Restinio;
using restinio_test_util::Curl;
using restinio_test_util::RunCommand;
using restinio_test_util::RunningServer;
using restinio_test_util::TempFolder;
using restinio_test_util::WaitFor;

class PingRouter : public Router {
public:
    explicit PingRouter(std::atomic<int>* calls = nullptr) : Router(false, nullptr), _calls(calls) {
        Add(HttpMethod::Get, "/ping", [this](const RequestHandle& r, const RouteParams&) {
            if (_calls)
                ++*_calls;
            return Reply(r, 200, std::string_view("pong"));
        });
        Add(HttpMethod::Post, "/sink", [this](const RequestHandle& r, const RouteParams&) {
            if (_calls)
                *_calls += 1000;
            return Reply(r, 200, std::string_view(std::to_string(r.Body().size())));
        });
        // Larger than the socket buffers, so that its write lasts until the client reads it.
        Add(HttpMethod::Get, "/large", [this](const RequestHandle& r, const RouteParams&) {
            static const std::string large(8 << 20, 'l');
            return Reply(r, 200, std::string_view(large));
        });
    }

private:
    std::atomic<int>* _calls;
};

// A listening socket on 127.0.0.1 that holds a port until closed.
class PortHolder {
public:
    PortHolder() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(_fd, 4) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~PortHolder() { Release(); }
    void Release() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    uint16_t port = 0;

private:
    int _fd = -1;
};

// One kept-alive connection of our own: each Get sends a request on it and reads its reply.
class KeptConnection {
public:
    explicit KeptConnection(uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        timeval limit{30, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        _ok = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~KeptConnection() { ::close(_fd); }

    // The reply's body ("pong" is 4 bytes, so the reply is whole once it ends with it).
    std::string Get(const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (!_ok || ::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return "send failed";
        std::string reply;
        char buffer[1024];
        while (reply.find("\r\n\r\n") == std::string::npos || reply.size() < reply.find("\r\n\r\n") + 8) {
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return "closed: " + reply;
            reply.append(buffer, static_cast<size_t>(n));
        }
        return reply.substr(reply.find("\r\n\r\n") + 4);
    }

private:
    int _fd = -1;
    bool _ok = false;
};

size_t CountRecords(const std::wstring& part) {
    size_t n = 0;
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts())
        n += t.find(part) != std::wstring::npos;
    return n;
}

TEST(RestinioHttpServer, OversizedInputIsRefusedWhileOtherConnectionsAreServed) {
    TempFolder folder;
    const std::string big = folder.File("big.bin");
    {
        std::ofstream out(big, std::ios::binary);
        const std::string mib(1 << 20, 'x');
        for (int i = 0; i < 17; ++i)
            out << mib;
    }
    std::atomic<int> calls{0};
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(&calls));
    ASSERT_TRUE(server.WaitOpened());

    KeptConnection kept(server.Port());
    EXPECT_EQ(kept.Get("/ping"), "pong");
    restinio_test_util::HttpReply upload;
    std::thread uploader([&] { upload = Curl(server.Url("/sink"), "--data-binary @" + big); });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Curl(server.Url("/ping")).body, "pong");
    uploader.join();
    EXPECT_NE(upload.status, 200) << upload.raw.substr(0, 200);
    EXPECT_NE(Curl(server.Url("/ping?q=" + std::string(9 * 1024, 'a'))).status, 200);
    // The connection opened before the refused ones is still served.
    EXPECT_EQ(kept.Get("/ping"), "pong");
    // Just under the limits passes.
    EXPECT_EQ(Curl(server.Url("/ping?q=" + std::string(7 * 1024, 'a'))).body, "pong");
    EXPECT_EQ(Curl(server.Url("/sink"), "--data-binary 'abc'").body, "3");
    EXPECT_EQ(calls.load(), 2 + 3 + 1 + 1000);
}

// Sends `head`, then what `more` makes (given the bytes sent so far) for as long as the server
// reads and no reply has come, at most `limit` bytes in all; reads the reply until the server
// closes, at most 64 KiB and 10 s. exitCode: 0 closed with a FIN, 1 reset, 28 still open.
restinio_test_util::HttpReply SendUntilAnswered(uint16_t port, const std::string& head,
                                                const std::function<std::string(size_t)>& more,
                                                size_t limit) {
    restinio_test_util::HttpReply reply;
    const int fd = restinio_test_util::ConnectLoopback(port);
    if (fd < 0)
        return reply;
    std::string pending = head, out;
    size_t sent = 0, at = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    reply.exitCode = 28;
    while (out.size() < (64u << 10)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (at == pending.size() && out.empty() && more && sent < limit) {
            pending = more(sent);
            at = 0;
        }
        const bool sending = out.empty() && at < pending.size();
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                reply.exitCode = n == 0 ? 0 : 1;
                break;
            }
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
        } else if (p.revents & POLLOUT) {
            const ssize_t n =
                ::send(fd, pending.data() + at, pending.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += static_cast<size_t>(n);
                sent += static_cast<size_t>(n);
            }
        }
    }
    ::close(fd);
    restinio_test_util::ReadReplyText(out, reply);
    return reply;
}

TEST(RestinioHttpServer, OversizedRequestsAreAnsweredWithTheirStatusThenClosed) {
    constexpr size_t kMiB = 1 << 20;
    const std::string piece(64 * 1024, 'x');
    const auto bodyBytes = [&](size_t) { return piece; };
    const auto chunks = [&](size_t) { return "10000\r\n" + piece + "\r\n"; };
    int field = 0;
    const auto fields = [&](size_t) {
        return "X-Fill-" + std::to_string(++field) + ": " + std::string(4000, 'v') + "\r\n";
    };
    const std::string post = "POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string manyFields = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 200; ++i)
        manyFields += "X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    std::string bareCrFields;
    for (int i = 0; i < 500; ++i)
        bareCrFields += "H" + std::to_string(i) + ":\r";
    struct Case {
        const char* name;
        std::string head;
        std::function<std::string(size_t)> more;
        size_t limit;
        int status;
    };
    const Case cases[] = {
        {"20 MiB body with Content-Length", post + "Content-Length: 20971520\r\n\r\n", bodyBytes, 20 * kMiB,
         413},
        {"64 MiB chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", chunks, 64 * kMiB, 413},
        // Only declared: the answer comes before any byte of the body.
        {"Content-Length of 1 TiB", post + "Content-Length: 1099511627776\r\n\r\n", nullptr, 0, 413},
        {"200 header fields", manyFields + "\r\n", nullptr, 0, 431},
        {"64 KiB header value", "GET /ping HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'v') + "\r\n\r\n",
         nullptr, 0, 431},
        {"2 KiB header name", "GET /ping HTTP/1.1\r\nX-" + std::string(2048, 'n') + ": 1\r\n\r\n", nullptr, 0,
         431},
        {"100 KiB request target", "GET /ping?q=" + std::string(100 * 1024, 't') + " HTTP/1.1\r\n\r\n",
         nullptr, 0, 414},
        {"4 MiB of header bytes without an end", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", fields,
         4 * kMiB, 431},
        // The parser takes a run of spaces before the target, and a bare CR with the byte after
        // it as the end of a field line: the bounds apply to what it reads.
        {"9 KiB target after two spaces", "GET  /ping?q=" + std::string(9 * 1024, 't') + " HTTP/1.1\r\n\r\n",
         nullptr, 0, 414},
        {"60 KiB target after two spaces", "GET  /ping?q=" + std::string(60 * 1024, 't') + " HTTP/1.1\r\n\r\n",
         nullptr, 0, 414},
        {"500 fields each ending in a bare CR", "GET /ping HTTP/1.1\r\n" + bareCrFields + "Z: 1\r\n\r\n", nullptr,
         0, 431},
    };
    std::atomic<int> calls{0};
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(&calls));
    ASSERT_TRUE(server.WaitOpened());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const restinio_test_util::HttpReply reply = SendUntilAnswered(server.Port(), c.head, c.more, c.limit);
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
        EXPECT_EQ(reply.exitCode, 0) << "the server did not close the connection after its reply";
        EXPECT_EQ(reply.Header("Connection"), "close");
        EXPECT_EQ(reply.Header("Content-Type"), "application/json");
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
        JSON::Value problem;
        bool parsed = false;
        try {
            parsed = JSON::Value::Parse(std::string_view(reply.body), problem);
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(parsed) << reply.body;
        if (parsed) {
            EXPECT_EQ(static_cast<int>(problem[L"Status"]), c.status);
            EXPECT_FALSE(std::wstring_view(problem[L"Title"]).empty());
            EXPECT_FALSE(std::wstring_view(problem[L"Detail"]).empty());
        }
        EXPECT_EQ(Curl(server.Url("/ping")).body, "pong");
    }
    // No refused request reached the router.
    EXPECT_EQ(calls.load(), static_cast<int>(std::size(cases)));
}

// The replies to requests sent in turn on one kept-alive connection, each request once the
// previous reply (read by its Content-Length) is in; stops at the close or after 10 s a read.
std::vector<restinio_test_util::HttpReply> RepliesInTurn(uint16_t port,
                                                         const std::vector<std::string>& requests) {
    std::vector<restinio_test_util::HttpReply> replies;
    const int fd = restinio_test_util::ConnectLoopback(port);
    if (fd < 0)
        return replies;
    std::string in;
    char buffer[16384];
    for (const std::string& request : requests) {
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                restinio_test_util::HttpReply reply;
                restinio_test_util::ReadReplyText(in.substr(0, end + 4), reply);
                const size_t length = std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10);
                if (in.size() >= end + 4 + length) {
                    restinio_test_util::ReadReplyText(in.substr(0, end + 4 + length), reply);
                    replies.push_back(reply);
                    in.erase(0, end + 4 + length);
                    break;
                }
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return replies;
            }
            in.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return replies;
}

TEST(RestinioHttpServer, KeptAliveRequestsWithBodiesAreServedInTurnUpToTheBounds) {
    std::atomic<int> calls{0};
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(&calls));
    ASSERT_TRUE(server.WaitOpened());
    // Bodies that look like heads, a chunk extension and a trailer, and heads right at the
    // bounds (100 fields, an 8 KiB target, a 1 KiB name, an 8 KiB value): none may be taken for
    // more than it is. The last request declares one byte over the body bound.
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string lookalike = "GET /x HTTP/1.1\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n";
    std::vector<std::string> requests;
    requests.push_back("POST /sink HTTP/1.1\r\n" + host +
                       "Content-Length: " + std::to_string(lookalike.size()) + "\r\n\r\n" + lookalike);
    requests.push_back("POST /sink HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                       "5;ext=1\r\nGET /\r\n" + "2000\r\n" + std::string(0x2000, '\n') +
                       "\r\n0\r\nX-Trailer: 1\r\n\r\n");
    std::string fields = "GET /ping HTTP/1.1\r\n" + host;
    for (int i = 1; i < 100; ++i)
        fields += "X-" + std::to_string(i) + ": 1\r\n";
    requests.push_back(fields + "\r\n");
    const std::string target = "/ping?q=";
    requests.push_back("GET " + target + std::string(8 * 1024 - target.size(), 'q') + " HTTP/1.1\r\n" + host +
                       "X-" + std::string(1022, 'n') + ": " + std::string(8 * 1024, 'v') + "\r\n\r\n");
    requests.push_back("POST /sink HTTP/1.1\r\n" + host + "Content-Length: 16777217\r\n\r\n");
    const auto replies = RepliesInTurn(server.Port(), requests);
    ASSERT_EQ(replies.size(), 5u) << (replies.empty() ? "" : replies.back().raw);
    EXPECT_EQ(replies[0].body, std::to_string(lookalike.size()));
    EXPECT_EQ(replies[1].body, std::to_string(5 + 0x2000));
    EXPECT_EQ(replies[2].body, "pong");
    EXPECT_EQ(replies[3].body, "pong");
    EXPECT_EQ(replies[4].status, 413) << replies[4].raw;
    EXPECT_EQ(calls.load(), 2002);
}

// The bytes the server's kernel holds for the server to read on the connection from the given
// client port, from /proc/net/tcp; -1 when the connection is not listed.
long ServerUnread(uint16_t serverPort, uint16_t clientPort) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from == local && to == remote && queues.find(':') != std::string::npos)
            return std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return -1;
}

// A reply given within the handler, while it is written, lets the next request's first bytes
// in: once the reply is written they must still be the start of that request.
TEST(RestinioHttpServer, ARequestBegunWhileTheReplyIsWrittenIsServed) {
    RunningServer<PingRouter> server(std::make_unique<PingRouter>());
    ASSERT_TRUE(server.WaitOpened());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;  // the large reply stays in the server's sending
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.Port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in self{};
    socklen_t selfLength = sizeof self;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength), 0);
    const uint16_t clientPort = ntohs(self.sin_port);
    const auto sendAll = [fd](const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };

    std::string in;
    char buffer[65536];
    const auto readUntil = [&](size_t size) {
        while (in.size() < size) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            in.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(sendAll("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(readUntil(1));
    // The next request's start, read by the server while the reply is still being written.
    const std::string start = "GET /ping?q=" + std::string(100, 'q');
    ASSERT_TRUE(sendAll(start));
    EXPECT_TRUE(WaitFor([&] {
        int unsent = -1;
        return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
               ServerUnread(server.Port(), clientPort) == 0;
    }));
    ASSERT_TRUE(readUntil(200));
    const size_t headEnd = in.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    ASSERT_TRUE(readUntil(headEnd + 4 + (8u << 20)));
    in.erase(0, headEnd + 4 + (8u << 20));

    ASSERT_TRUE(sendAll(" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Up to the reply's end, or the close.
    while (in.find("\r\n\r\npong") == std::string::npos && readUntil(in.size() + 1)) {
    }
    ::close(fd);
    EXPECT_NE(in.find("\r\n\r\npong"), std::string::npos) << in.substr(0, 300);
}

// A request that asks for an upgrade ends the HTTP part of its connection, as it stops the
// library's parser: the connection upgrades, or is closed after the answer. So the stream may
// let everything after such a request through unread.
TEST(RestinioHttpServer, AnUpgradeAnsweredAsHttpClosesTheConnection) {
    RunningServer<PingRouter> server(std::make_unique<PingRouter>());
    ASSERT_TRUE(server.WaitOpened());
    const std::vector<std::string> requests = {
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: other\r\nConnection: upgrade\r\n\r\n",
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    };
    const std::vector<restinio_test_util::HttpReply> replies = RepliesInTurn(server.Port(), requests);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "pong");
    EXPECT_EQ(replies[0].Header("Connection"), "close");
}

TEST(RestinioHttpServer, ListenerOpensOnceItsPortIsFree) {
    karbis_test::ProcessLog()->Clear();
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    auto libraryLog = std::make_shared<karbis_test::RecordingDebugLog>();
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(), holder.port, std::nullopt,
                                     std::chrono::milliseconds(300), 4, libraryLog);
    // The first opening and one reopening fail while the port is held.
    ASSERT_TRUE(server.WaitFailed(2));
    EXPECT_EQ(server.Opened(), 0);
    EXPECT_EQ(CountRecords(L"RestListener opened"), 0u);
    // The library's own error record, at level 0 of the listener's log.
    const auto failures = libraryLog->Records();
    ASSERT_GE(failures.size(), 2u);
    EXPECT_EQ(failures[0].Level, 0);
    EXPECT_NE(failures[0].Text.find(L"failed to start server on 127.0.0.1:" + std::to_wstring(holder.port)),
              std::wstring::npos)
        << text::UTF16_UTF8(failures[0].Text);

    holder.Release();
    ASSERT_TRUE(server.WaitOpened());
    const std::wstring record = L"RestListener opened at http://127.0.0.1:" + std::to_wstring(holder.port);
    EXPECT_TRUE(WaitFor([&] { return CountRecords(record) == 1; }));
    EXPECT_EQ(Curl(server.Url("/ping")).body, "pong");
}

TEST(RestinioHttpServer, StopDuringTheReopeningWaitReturnsAtOnce) {
    PortHolder holder;
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(), holder.port, std::nullopt, std::chrono::hours(1));
    ASSERT_TRUE(server.WaitFailed(1));
    auto stopped = std::async(std::launch::async, [&] { server.server->Stop(abort_app_in_error_callback_t{}); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(RestinioHttpServer, PoolSizeZeroIsRefused) {
    std::vector<HttpServer<PingRouter>::Settings> settings(1);
    settings[0].address = "127.0.0.1";
    settings[0].router = std::make_unique<PingRouter>();
    try {
        HttpServer<PingRouter> server(0, settings);
        ADD_FAILURE() << "constructed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "pool_size can't be 0");
    }
}

class RestinioTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _folder = new TempFolder();
        const std::string key = _folder->File("key.pem"), cert = _folder->File("cert.pem");
        ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -keyout " + key + " -out " + cert +
                      " -days 2 -subj /CN=127.0.0.1 -passout pass:" + kPass + " 2>&1")
                      .first,
                  0);
        ASSERT_EQ(RunCommand("openssl dhparam -dsaparam -out " + _folder->File("dh.pem") + " 2048 2>&1").first, 0);
    }
    static void TearDownTestSuite() {
        delete _folder;
        _folder = nullptr;
    }

    static TlsSettings Settings(int32_t method) {
        return TlsSettings{_folder->File("cert.pem"), _folder->File("key.pem"), _folder->File("dh.pem"), method, kPass};
    }

    static constexpr const char* kPass = "KeyPass42x";
    static TempFolder* _folder;
};
TempFolder* RestinioTls::_folder = nullptr;

TEST_F(RestinioTls, TlsOneThreeOnlyUnderMethodEighteen) {
    karbis_test::ProcessLog()->Clear();
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(), 0, Settings(18));
    ASSERT_TRUE(server.WaitOpened());
    const std::string connect = "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(server.Port());
    const auto tls13 = RunCommand(connect + " -tls1_3 </dev/null 2>&1");
    EXPECT_EQ(tls13.first, 0) << tls13.second;
    EXPECT_NE(tls13.second.find("Protocol version: TLSv1.3"), std::string::npos) << tls13.second;
    const auto tls12 = RunCommand(connect + " -tls1_2 </dev/null 2>&1");
    EXPECT_NE(tls12.first, 0) << tls12.second;

    EXPECT_EQ(Curl(server.Url("/ping", true), "-k").body, "pong");
    EXPECT_TRUE(WaitFor([] { return CountRecords(L"RestListener opened at https://127.0.0.1:") == 1; }));
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(t.find(text::UTF8_UTF16(kPass)), std::wstring::npos) << text::UTF16_UTF8(t);
}

TEST_F(RestinioTls, AnOversizedRequestIsAnsweredOverTlsToo) {
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(), 0, Settings(21));
    ASSERT_TRUE(server.WaitOpened());
    const auto refused = Curl(server.Url("/ping?q=" + std::string(9 * 1024, 'q'), true), "-k");
    EXPECT_EQ(refused.status, 414) << refused.raw.substr(0, 300);
    EXPECT_EQ(refused.Header("Content-Type"), "application/json");
    EXPECT_NE(refused.body.find("\"Status\":414"), std::string::npos) << refused.body;
    EXPECT_EQ(Curl(server.Url("/ping", true), "-k").body, "pong");
}

TEST_F(RestinioTls, MissingDhFileIsNamedAndNoServerIsMade) {
    karbis_test::ProcessLog()->Clear();
    TlsSettings tls = Settings(21);
    tls.DhParametersFile = _folder->File("absent-dh.pem");
    std::vector<HttpServer<PingRouter>::Settings> settings(1);
    settings[0].address = "127.0.0.1";
    settings[0].router = std::make_unique<PingRouter>();
    settings[0].tls = tls;
    EXPECT_ANY_THROW(HttpServer<PingRouter>(2, settings));
    EXPECT_EQ(CountRecords(L"SSL cert file does not exist: "), 1u);
    EXPECT_EQ(CountRecords(L"SSL cert file does not exist: " + text::UTF8_UTF16(tls.DhParametersFile)), 1u);

    // Certificate and key in one file (as the REST controller keeps them): a missing one is named once.
    karbis_test::ProcessLog()->Clear();
    settings[0].tls->CertificateChainFile = settings[0].tls->PrivateKeyFile = _folder->File("absent-server.pem");
    settings[0].router = std::make_unique<PingRouter>();
    EXPECT_ANY_THROW(HttpServer<PingRouter>(2, settings));
    EXPECT_EQ(CountRecords(L"SSL cert file does not exist: " + text::UTF8_UTF16(settings[0].tls->PrivateKeyFile)), 1u);
}

TEST(RestinioHttpServer, HundredStartStopCycles) {
    std::atomic<int> calls{0};
    for (int cycle = 0; cycle < 100; ++cycle) {
        RunningServer<PingRouter> server(std::make_unique<PingRouter>(&calls));
        ASSERT_TRUE(server.WaitOpened()) << cycle;
        if (cycle % 10 == 0) {
            EXPECT_EQ(Curl(server.Url("/ping")).body, "pong");
        }
        // Every other server goes by its destructor alone.
        if (cycle % 2 == 0)
            server.server->Stop(abort_app_in_error_callback_t{});
    }
    EXPECT_EQ(calls.load(), 10);
}

TEST(RestinioHttpServer, ParallelClientsAreAllServed) {
    std::atomic<int> calls{0};
    RunningServer<PingRouter> server(std::make_unique<PingRouter>(&calls), 0, std::nullopt, std::chrono::seconds(30), 10);
    ASSERT_TRUE(server.WaitOpened());
    std::string urls;
    for (int i = 0; i < 5; ++i)
        urls += " '" + server.Url("/ping") + "'";
    std::vector<std::string> outputs(8);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < outputs.size(); ++i)
        clients.emplace_back([&, i] { outputs[i] = RunCommand("curl -sS --max-time 30" + urls).second; });
    for (std::thread& t : clients)
        t.join();
    for (const std::string& out : outputs)
        EXPECT_EQ(out, "pongpongpongpongpong");
    EXPECT_EQ(calls.load(), 40);
}

// A connection to 127.0.0.1 from the loopback address `from`; -1 when it failed.
int ConnectFrom(const char* from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first line of the reply to a GET of /ping, or "" when none came within `limit`.
std::string StatusWithin(int fd, std::chrono::milliseconds limit) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "";
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (reply.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        ssize_t n = 0;
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            (n = ::recv(fd, buffer, sizeof buffer, 0)) <= 0)
            return "";
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply.substr(0, reply.find("\r\n"));
}

TEST(RestinioHttpServer, ARealClientIsAnsweredWhileFourHundredSlowHalfRequestsHoldOn) {
    RunningServer<PingRouter> server(std::make_unique<PingRouter>());
    ASSERT_TRUE(server.WaitOpened());
    // 400 connections from 13 other loopback addresses, each with a request head that never
    // ends.
    std::vector<int> slow;
    for (int i = 0; i < 400; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 13);
        const int fd = ConnectFrom(from.c_str(), server.Port());
        ASSERT_GE(fd, 0) << i;
        const std::string half = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    const int real = ConnectFrom("127.0.0.1", server.Port());
    ASSERT_GE(real, 0);
    EXPECT_EQ(StatusWithin(real, std::chrono::seconds(1)), "HTTP/1.1 200 OK");
    ::close(real);
    // Many of the slow ones still hold their connections (the rest were closed at once).
    size_t held = 0;
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        held += ::poll(&p, 1, 0) == 0;
    }
    EXPECT_GE(held, 100u);
    for (int fd : slow)
        ::close(fd);
}

// The resident memory of this process in KiB, from /proc.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Many slow clients, each from an address of its own (the per-peer bounds do not hold them), keep
// half-sent request heads: the connection places follow the descriptors the process has, so a
// real client is still served at once, and each slow one is closed when its head time is over.
TEST(RestinioHttpServer, ARealClientIsServedBesideTwoThousandSlowHeadsFromAsManyAddresses) {
    constexpr size_t kSlow = 2000;
    constexpr auto kHeadTime = std::chrono::seconds(6);
    // Each slow client takes a descriptor here and one in the server, and the places are half
    // the limit (beyond the new peers' share): raised to the hard limit first, as the service
    // does at start.
    constexpr rlim_t kNeeded = 2 * kSlow + 512;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kNeeded)
        GTEST_SKIP() << "needs a hard descriptor limit (ulimit -Hn) of at least " << kNeeded << ", this machine has "
                     << own.rlim_max;
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{own};

    RunningServer<PingRouter> server(std::make_unique<PingRouter>(), 0, std::nullopt, std::chrono::seconds(30), 4,
                                     nullptr, kHeadTime);
    ASSERT_TRUE(server.WaitOpened());
    // Warm: the first request's allocations are not the idle connections' cost.
    const int first = ConnectFrom("127.0.0.1", server.Port());
    ASSERT_GE(first, 0);
    ASSERT_EQ(StatusWithin(first, std::chrono::seconds(5)), "HTTP/1.1 200 OK");
    ::close(first);
    const long residentBefore = ResidentKiB();

    struct Slow {
        int fd;
        std::chrono::steady_clock::time_point opened;
    };
    std::vector<Slow> slow;
    const std::string half = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t i = 0; i < kSlow; ++i) {
        const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        const auto opened = std::chrono::steady_clock::now();
        const int fd = ConnectFrom(from.c_str(), server.Port());
        ASSERT_GE(fd, 0) << from;
        slow.push_back({fd, opened});
        ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size())) << from;
    }
    const auto setUp = std::chrono::steady_clock::now();

    const int real = ConnectFrom("127.0.0.1", server.Port());
    ASSERT_GE(real, 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusWithin(real, std::chrono::seconds(1)), "HTTP/1.1 200 OK");
    const auto answered = std::chrono::steady_clock::now();
    ::close(real);
    // Every slow one still holds its connection (none was refused), unless setting them up took
    // the head time itself.
    size_t held = 0;
    for (const Slow& c : slow) {
        pollfd p{c.fd, POLLIN, 0};
        held += ::poll(&p, 1, 0) == 0;
    }
    if (setUp - slow.front().opened < kHeadTime / 2) {
        EXPECT_EQ(held, kSlow);
    }
    const long residentWith = ResidentKiB();
    std::cout << "[ figures  ] " << kSlow << " slow heads: answer in "
              << std::chrono::duration_cast<std::chrono::microseconds>(answered - asked).count() << " us, resident "
              << residentBefore << " -> " << residentWith << " KiB ("
              << (residentWith - residentBefore) * 1024 / static_cast<long>(kSlow) << " bytes per connection)\n";

    // Each slow one is closed once its head time is over, not before: waited for as it comes.
    std::vector<pollfd> open;
    for (const Slow& c : slow)
        open.push_back({c.fd, POLLIN, 0});
    size_t closedEarly = 0, closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHeadTime + std::chrono::seconds(60);
    while (closed < kSlow && std::chrono::steady_clock::now() < deadline) {
        if (::poll(open.data(), open.size(), 1000) < 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || open[i].revents == 0)
                continue;
            char buffer[256];
            const ssize_t n = ::recv(open[i].fd, buffer, sizeof buffer, 0);
            if (n > 0)
                continue;  // an answer would be a fault too: seen as no close below
            ++closed;
            closedEarly += now - slow[i].opened < kHeadTime - std::chrono::milliseconds(100);
            open[i].fd = -1;
        }
    }
    EXPECT_EQ(closed, kSlow);
    EXPECT_EQ(closedEarly, 0u);
    for (const Slow& c : slow)
        ::close(c.fd);
    // And the listener serves as before.
    const int after = ConnectFrom("127.0.0.1", server.Port());
    ASSERT_GE(after, 0);
    EXPECT_EQ(StatusWithin(after, std::chrono::seconds(5)), "HTTP/1.1 200 OK");
    ::close(after);
}

// One client behind many kept-alive connections, as a proxy or a load generator holds them: every
// one is served, twice, not closed at the accept.
TEST(RestinioHttpServer, TwoHundredFiftySixConnectionsOfOnePeerAreAllServed) {
    RunningServer<PingRouter> server(std::make_unique<PingRouter>());
    ASSERT_TRUE(server.WaitOpened());
    std::vector<int> connections;
    for (int i = 0; i < 256; ++i) {
        const int fd = ConnectFrom("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0) << i;
        connections.push_back(fd);
    }
    size_t answered = 0;
    for (int round = 0; round < 2; ++round)
        for (int fd : connections)
            answered += StatusWithin(fd, std::chrono::seconds(5)) == "HTTP/1.1 200 OK";
    EXPECT_EQ(answered, 2 * connections.size());
    for (int fd : connections)
        ::close(fd);
}

}  // namespace restinio_server_test
