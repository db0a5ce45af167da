// The JSON message exchange: login routing, the preprocessing filter, outgoing connections,
// disconnect notices, calls before Init and the idle timer, against peers on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/JsonMessageXchange.h"
#include "net_test_peers.h"
#include "network/INetManager.h"
#include "text/text_conv.h"

namespace json_xchange_test {

// Adds the zero byte that ends one message in the stream, so that several messages can go out in a
// single write and still be told apart.
std::string Nul(const std::string& text) {
    return text + '\0';
}

// What the handlers saw, in order: "connect", "login:<kind>", "msg:<kind>", "disconnect",
// "disconnect:<text>".
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    void Add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // Waits until at least n events have arrived, counting those recorded before the call, and
    // returns false on timeout. It returns as soon as the count is reached, so it can't show that
    // nothing more follows.
    bool WaitSize(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events.size() >= n; });
    }
    // Returns a copy taken under the lock, because handlers may still be adding events while a
    // test compares the list.
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

class JsonXchangeTest : public ::testing::Test {
protected:
    // Only fills in info. Each test calls Init() itself, so it can first change a setting, or
    // leave Init() out.
    void SetUp() override {
        reactor.reset(Network::NetFactory::CreateNetManager(L"XchangeTest", true, 0, false));
        // The 3 given here comes back as the index argument of ConnectHandler, which checks it.
        xchange.reset(Network::CreateJsonMessageXchange(L"X", 3));
        info.ConnectHandler = [this](Network::JsonMessageXchangeInfo::ConnectionPtr& conn, uint64_t index) {
            EXPECT_EQ(index, 3u);
            // Swallows every "ping".
            conn->SetPreprocessingFilter([](const std::shared_ptr<Network::JsonMsg>& m) { return m->Msg == L"ping"; });
            seen.Add("connect");
        };
        // The returned text becomes the connection's id. An empty one leaves the connection
        // without an id, so its next message comes here again; after "peer1" messages go to
        // MessageHandler instead.
        info.LoginHandler = [this](Network::JsonMessageXchangeInfo::ConnectionPtr&,
                                   const Network::JsonMessageXchangeInfo::MessagePtr& msg, uint64_t) {
            seen.Add("login:" + text::UTF16_UTF8(msg->Msg));
            return msg->Msg == L"ok" ? std::wstring(L"peer1") : std::wstring();
        };
        info.MessageHandler = [this](Network::JsonMessageXchangeInfo::ConnectionPtr& conn,
                                     const Network::JsonMessageXchangeInfo::MessagePtr& msg) {
            seen.Add("msg:" + text::UTF16_UTF8(msg->Msg) + "@" + text::UTF16_UTF8(conn->GetId()));
        };
        // The text is null when the peer closes or the idle timer drops it, and holds the error
        // when the connection ends over a bad message.
        info.DisconnectHandler = [this](Network::JsonMessageXchangeInfo::ConnectionPtr&, const std::wstring* text) {
            seen.Add(text == nullptr ? std::string("disconnect") : "disconnect:" + text::UTF16_UTF8(*text));
        };
    }
    // The exchange goes before the reactor it was given in Init(). Both are released here rather
    // than by the fixture's destructor, since seen is declared after them and would be destroyed
    // first, while handlers could still write to it.
    void TearDown() override {
        for (int fd : fds)
            ::close(fd);
        xchange.reset();
        reactor.reset();
    }

    std::unique_ptr<Network::INetManager> reactor;
    std::unique_ptr<Network::IJsonMessageXchange> xchange;
    Network::JsonMessageXchangeInfo info;
    Seen seen;
    std::vector<int> fds;
};

// Both calls must name themselves in the error, and the failed connect must leave conn null.
// Stop() has to return normally here too.
TEST_F(JsonXchangeTest, CallsBeforeInitFailAndChangeNothing) {
    ErrInfo server = xchange->StartJsonServer(L"127.0.0.1", net_test::UnusedTcpPort(), false);
    EXPECT_NE(server.GetErrorStr().find(L"Wrong call to StartJsonServer() before Init()"), std::wstring::npos);
    server.Silent();
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    ErrInfo connect = xchange->ConnectToJsonServer(conn, L"127.0.0.1", 1, L"A", false);
    EXPECT_NE(connect.GetErrorStr().find(L"Wrong call to ConnectToJsonServer() before Init()"), std::wstring::npos);
    connect.Silent();
    EXPECT_EQ(conn, nullptr);
    xchange->Stop();
}

TEST_F(JsonXchangeTest, IncomingMessagesGoToLoginUntilAnIdIsGivenThenThroughTheFilter) {
    ASSERT_TRUE(xchange->Init(*reactor, info).IsOk());
    const uint16_t port = net_test::UnusedTcpPort();
    ASSERT_TRUE(xchange->StartJsonServer(L"127.0.0.1", port, false).IsOk());
    // A second start reports success and does not listen again.
    ASSERT_TRUE(xchange->StartJsonServer(L"127.0.0.1", net_test::UnusedTcpPort(), true).IsOk());
    const int peer = net_test::ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    fds.push_back(peer);
    ASSERT_TRUE(seen.WaitSize(1));
    // The first message is refused by login, "ok" earns the id peer1, "ping" is swallowed by the
    // filter, and the last reaches MessageHandler under that id. With "connect" that makes four
    // events.
    net_test::WriteAll(peer, Nul(R"({"msg":"get_metrics","msg_id":1})") + Nul(R"({"msg":"ok","msg_id":2})") +
                                 Nul(R"({"msg":"ping","msg_id":3})") + Nul(R"({"msg":"get_metrics","msg_id":4})"));
    ASSERT_TRUE(seen.WaitSize(4));
    ::shutdown(peer, SHUT_RDWR);
    ASSERT_TRUE(seen.WaitSize(5));
    // Gives a surplus event time to arrive, such as a message event for "ping" or a second
    // disconnect; the exact comparison below would then fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> want = {"connect", "login:get_metrics", "login:ok", "msg:get_metrics@peer1",
                                           "disconnect"};
    EXPECT_EQ(seen.Get(), want);
}

TEST_F(JsonXchangeTest, OutgoingConnectionsCarryTheirIdAndBadPeersEndWithTheErrorText) {
    // Has to be set before Init(), which is where the exchange receives info.
    info.MaxTextBytes = 1024;
    ASSERT_TRUE(xchange->Init(*reactor, info).IsOk());
    net_test::Listener listener;
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    // The id is given by the caller, so no login takes place: the first message from the peer goes
    // straight to MessageHandler as coming from A0.
    ASSERT_TRUE(xchange->ConnectToJsonServer(conn, L"127.0.0.1", listener.Port(), L"A0", false).IsOk());
    ASSERT_NE(conn, nullptr);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    fds.push_back(peer);
    ASSERT_TRUE(seen.WaitSize(1));
    // One good message, then 2000 bytes with no closing zero, well over the limit of 1024. The
    // good one must still be delivered before the connection ends with the error text.
    net_test::WriteAll(peer, Nul(R"({"msg":"get_metrics","msg_id":1})") + std::string(2000, 'x'));
    ASSERT_TRUE(seen.WaitSize(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> want = {"connect", "msg:get_metrics@A0", "disconnect:Error: Bad message received"};
    EXPECT_EQ(seen.Get(), want);
    // Nobody listens here: the connect fails later, through the disconnect handler, or at once.
    std::shared_ptr<Network::IJsonTcpConnect> none;
    ErrInfo refused = xchange->ConnectToJsonServer(none, L"127.0.0.1", net_test::UnusedTcpPort(), L"B0", false);
    refused.Silent();
}

TEST_F(JsonXchangeTest, IdleTimerDropsASilentPeerAndStopsWithTheExchange) {
    info.KeepAliveSettings.in_timeout_ms = 1200;
    ASSERT_TRUE(xchange->Init(*reactor, info).IsOk());
    const uint16_t port = net_test::UnusedTcpPort();
    ASSERT_TRUE(xchange->StartJsonServer(L"127.0.0.1", port, false).IsOk());
    const int peer = net_test::ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    fds.push_back(peer);
    ASSERT_TRUE(seen.WaitSize(1));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(seen.WaitSize(2, 6000));
    // The timeout is 1200 ms, but the clock starts only after the connect event was noticed, so
    // 100 ms of slack is allowed for the time already spent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
    EXPECT_EQ(seen.Get()[1], "disconnect");
    xchange->Stop();
    const int late = net_test::ConnectLoopback(port);
    EXPECT_LT(late, 0);  // no longer listening
    if (late >= 0)
        ::close(late);
    // Longer than the 1200 ms timeout, so a timer still running after Stop() would have fired and
    // added a third event.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(seen.Get().size(), 2u);
}

}  // namespace json_xchange_test
