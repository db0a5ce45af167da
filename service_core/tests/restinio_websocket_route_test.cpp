// The "/notify" WebSocket route behind a real listener on 127.0.0.1 with the router base: the
// upgrade table (raw handshakes of tools/ws_test_client.py), clients of Debian's
// python3-websockets (the same tool) that close, are killed, receive what one send gives them
// and stall, a client on a raw socket that stalls and reads again late, chromium reading the
// chunk tags, and sends from eight threads while clients come and go.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BinaryBuffer.h"
#include "RecordingDebugLog.h"
#include "StereoLevels.h"
#include "auth_test_util.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"
#include "web/RestinioHelpers.h"
#include "web/RestinioWebSocketRoute.h"
#include "web/RestinoRouterBase.h"
#include "ws_client_util.h"

namespace restinio_websocket_route_test {

using Core::RestinioWebSocketRoute;
using Core::RestinoRouterBase;
using Core::SendDataType;
using restinio_test_util::Curl;
using restinio_test_util::HttpReply;
using restinio_test_util::RunningServer;
using restinio_test_util::TempFolder;
using restinio_test_util::WaitFor;
using ws_client_util::Str;
using ws_client_util::Tool;
using ws_client_util::WsClient;

constexpr const char* kListedOrigin = "http://127.0.0.1:4000";
// RFC 6455's example key and its answer.
constexpr const char* kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string Sha256(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    return Hex(std::vector<uint8_t>(digest, digest + n));
}

// A session of the administrator through the identity routes.
struct Session {
    std::string token;
    std::string cookie;
};

// Keeps a page loading: chromium dumps a page once it has loaded (its virtual clock stands
// still while a fetch is pending), and the page's image waits here until the test releases it.
class LoadHold {
public:
    void Arm() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = false;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(60), [this] { return _released; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _released = true;
};

// The router base with "/notify", and "/api/version" answered once the hold is released.
class NotifyRouter : public RestinoRouterBase {
public:
    NotifyRouter(std::shared_ptr<Core::IAuthBase> auth, Options options, std::shared_ptr<LoadHold> hold)
        : RestinoRouterBase(std::move(auth), std::move(options)) {
        AddWebSocketRoute("/notify");
        Add(Web::Restinio::HttpMethod::Get, "/api/version",
            [this, hold](const RequestHandle& r, const Web::Restinio::RouteParams&) {
                hold->Wait();
                return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(200), L"{}", L"");
            });
    }
};

// The router with "/notify", its store (the administrator "admin", password "zamex") and
// the started server.
struct NotifyServer {
    explicit NotifyServer(std::vector<std::string> allowedOrigins = {kListedOrigin},
                          std::optional<Web::Restinio::TlsSettings> tls = std::nullopt)
        : secure(tls.has_value()) {
        Core::CreateDefaultAuth(*storage, L"admin", L"zamex", 1000);
        Core::AuthBase::Options authOptions;
        authOptions.PasswordKey = auth_test_util::TestPasswordKey();
        authOptions.SigningKey = key;
        authOptions.HashIterations = 1000;
        auth = std::make_shared<Core::AuthBase>(access, *storage, authOptions);
        RestinoRouterBase::Options options;
        options.AllowedOrigins = std::move(allowedOrigins);
        options.SigningKey = key;
        options.SecureListener = secure;
        auto router = std::make_unique<NotifyRouter>(auth, options, hold);
        route = router->GetWebSocketRoute("/notify");
        server = std::make_unique<RunningServer<NotifyRouter>>(std::move(router), 0, std::move(tls));
        opened = server->WaitOpened();
    }

    Session Login() const {
        const HttpReply reply = Curl(server->Url("/api/identity/login", secure),
                                     std::string(secure ? "-k " : "") + "-X POST -d '{\"Login\":\"admin\",\"Password\":\"zamex\",\"Fingerprint\":\"f\"}' ");
        Session session;
        JSON::Value json;
        if (JSON::Value::Parse(std::string_view(reply.body), json))
            session.token = Str(json, L"JwtToken");
        const std::string setCookie = reply.Header("Set-Cookie");
        const size_t eq = setCookie.find('='), end = setCookie.find(';');
        if (eq != std::string::npos && end != std::string::npos)
            session.cookie = setCookie.substr(eq + 1, end - eq - 1);
        return session;
    }
    uint16_t Port() const { return server->Port(); }

    bool secure;
    std::shared_ptr<Storage::IKeyStorage> storage = Storage::CreateKeyStorage();
    auth_test_util::ClientAccess access;
    MelvarDbServiceCommon::JwtSigningKey key = std::make_shared<const std::vector<uint8_t>>(32, uint8_t{0x3a});
    std::shared_ptr<Core::AuthBase> auth;
    std::shared_ptr<RestinioWebSocketRoute> route;
    std::shared_ptr<LoadHold> hold = std::make_shared<LoadHold>();
    std::unique_ptr<RunningServer<NotifyRouter>> server;
    bool opened = false;
};

std::vector<std::string> SessionHeaders(const Session& s) {
    return {"Authorization: Bearer " + s.token, "Cookie: refreshToken=" + s.cookie};
}

// The header lines of `a`, then those of `b`.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The title of a refusal's error body.
std::string Title(const HttpReply& reply) {
    JSON::Value json;
    return JSON::Value::Parse(std::string_view(reply.body), json) ? Str(json, L"Title") : "<no JSON>";
}

// One raw handshake of the tool: status, header fields (name as sent) and body.
HttpReply RawHandshake(uint16_t port, const std::vector<std::string>& headers) {
    std::string command = "/usr/bin/python3 '" + Tool() + "' --raw --port " + std::to_string(port);
    for (const std::string& h : headers)
        command += " --header '" + h + "'";
    HttpReply out;
    out.raw = restinio_test_util::RunCommand("timeout 60 " + command).second;
    JSON::Value json;
    if (!JSON::Value::Parse(std::string_view(out.raw), json))
        return out;
    out.status = json.TryGet(L"status", 0);
    out.body = Str(json, L"body");
    const JSON::Value* fields = json.Find(L"headers");
    for (size_t i = 0; fields && i < fields->ArraySize(); ++i) {
        const std::wstring& name = (*fields)[i][0];
        const std::wstring& value = (*fields)[i][1];
        out.headers.emplace_back(text::UTF16_UTF8(name), text::UTF16_UTF8(value));
    }
    return out;
}

TEST(NotifyWebSocket, UpgradeTable) {
    NotifyServer server;
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    ASSERT_FALSE(session.token.empty());
    ASSERT_FALSE(session.cookie.empty());
    const std::string own = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::vector<std::string> upgrade{"Upgrade: websocket", "Connection: keep-alive, Upgrade",
                                           "Sec-WebSocket-Version: 13", std::string("Sec-WebSocket-Key: ") + kRfcKey};
    const std::vector<std::string> authorized = Joined(upgrade, SessionHeaders(session));
    // The token as a browser offers it: percent-encoded, as the protocol grammar has no "=" or "/".
    std::string encoded;
    for (char c : session.token) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        encoded += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? std::string(1, c) : escaped;
    }
    struct Row {
        const char* what;
        std::vector<std::string> headers;
        int status;
        std::string protocol;  // "": no field
        std::string title;     // of a refusal's error body; "" for an empty body
    };
    const std::vector<Row> rows{
        {"a session", authorized, 101, "", ""},
        {"offer of two", Joined(authorized, {"Sec-WebSocket-Protocol: chat, superchat"}), 101, "chat", ""},
        {"offer padded with blanks", Joined(authorized, {"Sec-WebSocket-Protocol:  chat "}), 101, "chat", ""},
        {"token in the offer", Joined(upgrade, {"Sec-WebSocket-Protocol: bearer, " + encoded,
                                              "Cookie: refreshToken=" + session.cookie}),
         101, "bearer", ""},
        {"own origin", Joined(authorized, {"Origin: " + own}), 101, "", ""},
        {"listed origin", Joined(authorized, {std::string("Origin: ") + kListedOrigin}), 101, "", ""},
        {"no upgrade fields", SessionHeaders(session), 400, "", ""},
        {"Connection without upgrade", Joined(SessionHeaders(session), {"Upgrade: websocket", "Connection: keep-alive"}),
         400, "", ""},
        {"no tokens", upgrade, 401, "", "Access token not valid"},
        {"token without its cookie", Joined(upgrade, {"Authorization: Bearer " + session.token}), 401, "",
         "Refresh token not valid"},
        {"token in the offer without its cookie", Joined(upgrade, {"Sec-WebSocket-Protocol: bearer, " + encoded}), 401,
         "", "Refresh token not valid"},
        {"foreign origin", Joined(authorized, {"Origin: http://127.0.0.1:4001"}), 403, "", "Origin not allowed"},
        {"origin of another scheme", Joined(authorized, {"Origin: https://127.0.0.1:" + std::to_string(server.Port())}),
         403, "", "Origin not allowed"},
        {"no key", Joined(SessionHeaders(session), {"Upgrade: websocket", "Connection: Upgrade"}), 400,
         "", "field 'Sec-WebSocket-Key' doesn't exist"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(WaitFor([&] { return !server.route->HasConnections(); })) << row.what;
        const HttpReply reply = RawHandshake(server.Port(), row.headers);
        EXPECT_EQ(reply.status, row.status) << row.what << "\n" << reply.raw;
        EXPECT_EQ(reply.Header("Sec-WebSocket-Protocol"), row.protocol) << row.what;
        if (row.status == 101) {
            EXPECT_EQ(reply.Header("Sec-WebSocket-Accept"), kRfcAccept) << row.what;
            EXPECT_EQ(reply.Header("Upgrade"), "websocket") << row.what;
            // The tool has gone: its connection failed without a close frame and leaves the route.
            EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); })) << row.what;
            continue;
        }
        // A refusal is answered before anything could be added.
        EXPECT_FALSE(server.route->HasConnections()) << row.what;
        if (row.title.empty()) {
            EXPECT_TRUE(reply.body.empty()) << row.what << ": " << reply.body;
        } else {
            EXPECT_EQ(Title(reply), row.title) << row.what << ": " << reply.body;
        }
    }
}

TEST(NotifyWebSocket, ConnectionsLeaveOnCloseFrameAndWhenTheClientIsKilled) {
    NotifyServer server;
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    EXPECT_FALSE(server.route->HasConnections());

    WsClient closing(server.Port(), SessionHeaders(session), {"chat", "superchat"});
    ASSERT_TRUE(closing.WaitOpen());
    EXPECT_EQ(Str(closing.Events("open")[0], L"subprotocol"), "chat");
    ASSERT_TRUE(WaitFor([&] { return server.route->HasConnections(); }));
    closing.Command("close");
    ASSERT_TRUE(closing.WaitCount("close", 1));
    EXPECT_EQ(closing.Events("close")[0].TryGet(L"code", 0), 1000);
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));

    WsClient killed(server.Port(), SessionHeaders(session));
    ASSERT_TRUE(killed.WaitOpen());
    ASSERT_TRUE(WaitFor([&] { return server.route->HasConnections(); }));
    killed.Kill();
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));

    // A client refused at the handshake is never in the route.
    WsClient refused(server.Port(), {"Authorization: Bearer x"});
    ASSERT_TRUE(WaitFor([&] { return refused.Count("error") == 1; }));
    EXPECT_FALSE(server.route->HasConnections());

    // The route outlives the server (the senders hold it) without its connections.
    WsClient open(server.Port(), SessionHeaders(session));
    ASSERT_TRUE(open.WaitOpen());
    ASSERT_TRUE(WaitFor([&] { return server.route->HasConnections(); }));
    server.server.reset();
    EXPECT_FALSE(server.route->HasConnections());
    server.route->SendData({1}, SendDataType::Binary);
    EXPECT_TRUE(open.WaitCount("close", 1));
}

TEST(NotifyWebSocket, OneSendReachesEveryClientIdentically) {
    NotifyServer server;
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    WsClient a(server.Port(), SessionHeaders(session)), b(server.Port(), SessionHeaders(session));
    ASSERT_TRUE(a.WaitOpen() && b.WaitOpen());
    ASSERT_TRUE(WaitFor([&] { return server.route->ConnectionCount() == 2; }));
    // What clients send is dropped without an answer, and the connection goes on; a ping,
    // a client's keep-alive, is answered with its pong.
    a.Command("text hello");
    a.Command("ping keep-alive");
    EXPECT_TRUE(a.WaitCount("pong", 1));

    const std::string word = "h\xc3\xa9llo";
    const uint8_t apiv[12] = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
    struct Row {
        const char* what;
        std::function<void()> send;
        std::string type;
        std::string hex;
    };
    const std::vector<Row> rows{
        {"type 1", [&] { server.route->SendData(std::vector<uint8_t>(word.begin(), word.end()), SendDataType::Text); },
         "text", "68c3a96c6c6f"},
        {"type 2", [&] { server.route->SendData({0, 1, 2, 0xff}, SendDataType::Binary); }, "binary", "000102ff"},
        {"type 9", [&] { server.route->SendData({9, 9}, static_cast<SendDataType>(9)); }, "binary", "0909"},
        {"null data, size 10", [&] { server.route->SendData("rndr", nullptr, 10, SendDataType::Binary); }, "binary",
         "726e647200000000"},
        {"a chunk", [&] { server.route->SendData("apiv", apiv, sizeof apiv, SendDataType::Binary); }, "binary",
         "617069760c000000" + Hex(std::vector<uint8_t>(apiv, apiv + sizeof apiv))},
        {"empty", [&] { server.route->SendData(std::vector<uint8_t>(), SendDataType::Binary); }, "binary", ""},
    };
    for (const Row& row : rows)
        row.send();
    ASSERT_TRUE(a.WaitCount("message", rows.size()) && b.WaitCount("message", rows.size()));
    for (WsClient* client : {&a, &b}) {
        const std::vector<JSON::Value> got = client->Events("message");
        ASSERT_EQ(got.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(Str(got[i], L"type"), rows[i].type) << rows[i].what;
            EXPECT_EQ(Str(got[i], L"hex"), rows[i].hex) << rows[i].what;
        }
    }
    EXPECT_EQ(server.route->ConnectionCount(), 2u);
    a.Command("close");
    b.Command("close");
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));
    EXPECT_EQ(a.Count("message"), rows.size());
}

TEST(NotifyWebSocket, AStalledClientIsClosedAtTheBoundWhileAnotherKeepsEveryMessage) {
    NotifyServer server;
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    // The stalled client takes no message and has a 4 KiB receive buffer: the server's writes
    // to it stop once the kernel's buffers are full.
    WsClient stalled(server.Port(), SessionHeaders(session), {}, {"--rcvbuf", "4096"});
    WsClient reader(server.Port(), SessionHeaders(session));
    ASSERT_TRUE(stalled.WaitOpen() && reader.WaitOpen());
    ASSERT_TRUE(WaitFor([&] { return server.route->ConnectionCount() == 2; }));
    stalled.Command("pause");
    karbis_test::ProcessLog()->Clear();

    // Messages of 64 KiB every 20 ms (the bound is passed before the layer's own 5 s write
    // limit could end the connection), numbered, until the stalled one has left.
    std::vector<std::string> sent;
    const auto send = [&] {
        std::vector<uint8_t> message(64 * 1024, static_cast<uint8_t>(sent.size()));
        const uint32_t n = static_cast<uint32_t>(sent.size());
        std::memcpy(message.data(), &n, sizeof n);
        server.route->SendData(message, SendDataType::Binary);
        sent.push_back(Sha256(message));
    };
    // At most 400 messages (25 MiB) before it is closed: the bound holds 64 of them, the kernel
    // takes a few MiB more.
    while (sent.size() < 400 && server.route->ConnectionCount() == 2) {
        send();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(server.route->ConnectionCount(), 1u) << sent.size() << " messages sent";
    bool logged = false;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        logged = logged || (text.find(L"closed (1008): more than 64 messages not written") != std::wstring::npos);
    EXPECT_TRUE(logged);
    // It reads again: what was queued, then the close frame with 1008.
    stalled.Command("resume");
    ASSERT_TRUE(stalled.WaitCount("close", 1));
    EXPECT_EQ(stalled.Events("close")[0].TryGet(L"code", 0), 1008);
    EXPECT_LT(stalled.Count("message"), sent.size());

    for (int i = 0; i < 10; ++i)
        send();
    ASSERT_TRUE(reader.WaitCount("message", sent.size()));
    const std::vector<JSON::Value> got = reader.Events("message");
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(Str(got[i], L"sha256"), sent[i]) << i;
    reader.Command("close");
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));
}

// A client on a raw socket with a 4 KiB receive buffer that reads nothing until told: the
// upgrade, then the frames exactly as the server wrote them (a frame cut short by the end of the
// connection is reported as such).
class RawNotifyClient {
public:
    struct Frame {
        int opcode = 0;
        size_t size = 0;
        std::string head;  // the first bytes of the payload
        bool whole = false;
    };

    RawNotifyClient(uint16_t port, const std::vector<std::string>& headers) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        std::string request = "GET /notify HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: " + std::string(kRfcKey) + "\r\n";
        for (const std::string& h : headers)
            request += h + "\r\n";
        request += "\r\n";
        _connected = ::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~RawNotifyClient() {
        if (_fd >= 0)
            ::close(_fd);
    }

    // The status of the upgrade's answer; what follows its head stays for ReadFrames.
    int Upgrade() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        size_t end = std::string::npos;
        while (_connected && (end = _buffer.find("\r\n\r\n")) == std::string::npos && _buffer.size() < 65536)
            if (!_Receive(deadline))
                return 0;
        if (!_connected)
            return 0;
        const int status = std::atoi(_buffer.c_str() + _buffer.find(' ') + 1);
        _buffer.erase(0, end + 4);
        return status;
    }

    // Reads (with a large receive buffer from now on) up to a close frame, the end of the
    // connection, `limit` bytes or the deadline. A close frame is answered with the client's own.
    std::vector<Frame> ReadFrames(size_t limit, std::chrono::steady_clock::time_point deadline) {
        const int large = 4 << 20;
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
        std::vector<Frame> frames;
        size_t taken = 0;
        for (;;) {
            while (_buffer.size() >= 2) {
                const auto byte = [&](size_t i) { return static_cast<uint8_t>(_buffer[i]); };
                size_t at = 2;
                uint64_t size = byte(1) & 0x7f;
                if (size >= 126) {
                    const size_t width = size == 126 ? 2 : 8;
                    if (_buffer.size() < 2 + width)
                        break;
                    size = 0;
                    for (size_t i = 0; i < width; ++i)
                        size = (size << 8) | byte(2 + i);
                    at += width;
                }
                if (_buffer.size() < at + size)
                    break;
                frames.push_back({byte(0) & 0x0f, size, _buffer.substr(at, std::min<uint64_t>(size, 16)), true});
                _buffer.erase(0, at + size);
                if (frames.back().opcode == 8) {
                    // The client's close frame (masked, code 1000); the server ends the connection.
                    const char close[] = {'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xe8'};
                    (void)::send(_fd, close, sizeof close, MSG_NOSIGNAL);
                    return frames;
                }
            }
            if (taken > limit || !_Receive(deadline)) {
                if (_buffer.size() >= 2)
                    frames.push_back({static_cast<uint8_t>(_buffer[0]) & 0x0f, _buffer.size(), _buffer.substr(0, 16), false});
                return frames;
            }
            taken += _lastReceived;
        }
    }

    // True once the server has ended the connection (within the deadline).
    bool WaitEnd(std::chrono::steady_clock::time_point deadline) {
        while (_Receive(deadline))
            ;
        return _ended;
    }

private:
    bool _Receive(std::chrono::steady_clock::time_point deadline) {
        _lastReceived = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            _ended = true;
            return false;
        }
        _buffer.append(chunk, static_cast<size_t>(n));
        _lastReceived = static_cast<size_t>(n);
        return true;
    }

    int _fd = -1;
    bool _connected = false;
    bool _ended = false;
    size_t _lastReceived = 0;
    std::string _buffer;
};

// A client that stopped reading is closed as stalled late in the 5 s write limit of the frame
// its kernel buffers could not take, and reads again after that limit has passed but within 5 s
// of the route's decision: the close frame with 1008 comes right after the frame partly written,
// and the messages that were only waiting are dropped.
TEST(NotifyWebSocket, AStalledClientReadingAgainWithinTheWriteLimitOfTheCloseGetsTheCloseFrame) {
    NotifyServer server;
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    RawNotifyClient client(server.Port(), SessionHeaders(session));
    ASSERT_EQ(client.Upgrade(), 101);
    ASSERT_TRUE(WaitFor([&] { return server.route->ConnectionCount() == 1; }));
    karbis_test::ProcessLog()->Clear();

    // Larger than what both kernels buffer (the sender's grows to 4 MiB at most): its write
    // cannot finish while the client reads nothing.
    constexpr size_t kBlocked = 12 << 20;
    const auto start = std::chrono::steady_clock::now();
    server.route->SendData(std::vector<uint8_t>(kBlocked, 'b'), SendDataType::Binary);
    for (size_t i = 1; i < RestinioWebSocketRoute::kMaxUnwrittenMessages; ++i)
        server.route->SendData("wait", nullptr, 0, SendDataType::Binary);
    // 3.5 s into the blocked write the next message finds the bound full.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
    server.route->SendData("last", nullptr, 0, SendDataType::Binary);
    ASSERT_EQ(server.route->ConnectionCount(), 0u);
    bool logged = false;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        logged = logged || (text.find(L"closed (1008): more than 64 messages not written") != std::wstring::npos);
    EXPECT_TRUE(logged);

    // Past the blocked write's own limit and the layer's next check of it, 2.7 s after the
    // decision.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(6200));
    const std::vector<RawNotifyClient::Frame> frames =
        client.ReadFrames(2 * kBlocked, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_EQ(frames[0].size, kBlocked);
    EXPECT_TRUE(frames[0].whole) << "the connection ended within the frame";
    ASSERT_EQ(frames.size(), 2u) << "second frame's opcode: " << (frames.size() > 1 ? frames[1].opcode : -1);
    EXPECT_EQ(frames[1].opcode, 8);
    ASSERT_GE(frames[1].head.size(), 2u);
    EXPECT_EQ((static_cast<uint8_t>(frames[1].head[0]) << 8) | static_cast<uint8_t>(frames[1].head[1]), 1008);
    EXPECT_TRUE(client.WaitEnd(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(NotifyWebSocket, ABrowserLoggedInReadsTheChunkTags) {
    TempFolder pages, profile;
    restinio_test_util::PageServer pageServer(pages.Path());
    ASSERT_NE(pageServer.Port(), 0);
    NotifyServer server({pageServer.Origin()});
    ASSERT_TRUE(server.opened);
    const std::string api = "127.0.0.1:" + std::to_string(server.Port());
    std::ofstream(pages.File("index.html")) << R"(<html><body><pre id="out">pending</pre>
<img src="http://)" + api + R"(/api/version"><script>
(async () => {
  const out = document.getElementById('out');
  try {
    const login = await fetch('http://)" + api + R"(/api/identity/login', {method: 'POST', credentials: 'include',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({Login: 'admin', Password: 'zamex', Fingerprint: 'b'})});
    const token = (await login.json()).JwtToken;
    const ws = new WebSocket('ws://)" + api + R"(/notify', ['bearer', encodeURIComponent(token)]);
    ws.binaryType = 'arraybuffer';
    ws.onmessage = (event) => {
      const view = new DataView(event.data);
      const tags = [];
      for (let at = 0; at + 8 <= view.byteLength; at += 8 + view.getUint32(at + 4, true))
        tags.push(String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3)));
      out.textContent = 'protocol ' + ws.protocol + ' tags ' + tags.join(',');
      ws.close();
    };
    ws.onclose = (event) => { if (out.textContent === 'pending') out.textContent = 'closed ' + event.code; };
  } catch (e) {
    out.textContent = 'failed ' + e;
  }
})();
</script></body></html>)";
    // One message as the web data sender makes them: an identified level, then a bare chunk.
    Core::BinaryBuffer message;
    Core::StereoLevels{0.5f, 0.25f}.ToBinaryBuffer(message, std::wstring_view(L"Main"));
    message.AppendChunk("rndr", nullptr, 0);
    server.hold->Arm();
    auto browser = std::async(std::launch::async, [&] {
        return restinio_test_util::PageResult(profile.File("p"), pageServer.Origin() + "/index.html");
    });
    // Ten times a second while the page is open, as the sender does; once the page has had its
    // message and closed, it may finish loading.
    bool connected = false;
    while (browser.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        server.route->SendData(message.GetBuffer(), SendDataType::Binary);
        const bool now = server.route->HasConnections();
        if (connected && !now)
            server.hold->Release();
        connected = connected || now;
    }
    server.hold->Release();
    EXPECT_EQ(browser.get(), "protocol bearer tags tokn,mlvl,rndr");
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));
}

TEST(NotifyWebSocket, ATlsListenerUpgradesFromItsOwnOrigin) {
    TempFolder keys;
    ASSERT_EQ(restinio_test_util::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                                             keys.File("key.pem") + "' -out '" + keys.File("cert.pem") +
                                             "' -days 2 -subj /CN=127.0.0.1 2>&1")
                  .first,
              0);
    ASSERT_EQ(restinio_test_util::RunCommand("openssl dhparam -dsaparam -out '" + keys.File("dh.pem") + "' 2048 2>&1")
                  .first,
              0);
    Web::Restinio::TlsSettings tls;
    tls.CertificateChainFile = keys.File("cert.pem");
    tls.PrivateKeyFile = keys.File("key.pem");
    tls.DhParametersFile = keys.File("dh.pem");
    NotifyServer server({kListedOrigin}, tls);
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    ASSERT_FALSE(session.token.empty());
    const std::string port = std::to_string(server.Port());
    WsClient own(server.Port(), Joined(SessionHeaders(session), {"Origin: https://127.0.0.1:" + port}), {}, {"--tls"});
    WsClient plainOrigin(server.Port(), Joined(SessionHeaders(session), {"Origin: http://127.0.0.1:" + port}), {},
                         {"--tls"});
    ASSERT_TRUE(own.WaitOpen());
    ASSERT_TRUE(WaitFor([&] { return plainOrigin.Count("error") == 1; }));
    EXPECT_NE(Str(plainOrigin.Events("error")[0], L"text").find("403"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return server.route->ConnectionCount() == 1; }));
    server.route->SendData({1, 2, 3}, SendDataType::Binary);
    ASSERT_TRUE(own.WaitCount("message", 1));
    EXPECT_EQ(Str(own.Events("message")[0], L"hex"), "010203");
    own.Command("close");
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));
}

TEST(NotifyWebSocket, SendsFromEightThreadsWhileClientsComeAndGo) {
    NotifyServer server;
    ASSERT_TRUE(server.opened);
    const Session session = server.Login();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t n = 0; !stop; ++n) {
                const uint32_t payload[2] = {t, n};
                server.route->SendData("thrd", payload, sizeof payload, SendDataType::Binary);
                (void)server.route->HasConnections();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    std::vector<std::unique_ptr<WsClient>> done;
    for (int round = 0; round < 4; ++round) {
        auto closing = std::make_unique<WsClient>(server.Port(), SessionHeaders(session));
        auto killed = std::make_unique<WsClient>(server.Port(), SessionHeaders(session));
        ASSERT_TRUE(closing->WaitOpen() && killed->WaitOpen());
        // On a busy machine the route may close a client as stalled (1008: more unwritten
        // messages than its bound) at any moment, which ends it as its own close would.
        const auto stalled = [](const WsClient& client) {
            for (const JSON::Value& e : client.Events("close"))
                if (e.TryGet(L"code", 0) == 1008)
                    return true;
            return false;
        };
        ASSERT_TRUE(WaitFor([&] {
            return (closing->Count("message") >= 20 || stalled(*closing)) &&
                   (killed->Count("message") >= 20 || stalled(*killed));
        }, std::chrono::seconds(60)));
        if (!closing->TryCommand("close")) {
            ASSERT_TRUE(WaitFor([&] { return stalled(*closing); })) << "the client ended without the route's close";
        }
        killed->Kill();
        ASSERT_TRUE(closing->WaitCount("close", 1));
        done.push_back(std::move(closing));
        done.push_back(std::move(killed));
    }
    EXPECT_TRUE(WaitFor([&] { return !server.route->HasConnections(); }));
    stop = true;
    for (std::thread& t : senders)
        t.join();
    // Every message is one whole chunk from one of the senders.
    for (const auto& client : done)
        for (const JSON::Value& m : client->Events("message")) {
            const std::string hex = Str(m, L"hex");
            ASSERT_EQ(hex.size(), 32u) << hex;
            EXPECT_EQ(hex.substr(0, 16), "7468726408000000") << hex;
            EXPECT_LT(std::stoul(hex.substr(16, 2), nullptr, 16), 8u) << hex;
        }
}

}  // namespace restinio_websocket_route_test
