// The two-server client against stand-in servers A and B, each with two links (127.0.0.1 and
// 127.0.0.3): links set up and cleaned up per server, events forwarded with the server's link
// state, the combined masks, messages by role, and the operations on a server that is not up.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "RecordingDebugLog.h"
#include "json_server_peer.h"
#include "network/INetManager.h"
#include "redundancy/JsonDoubleServerClient.h"

namespace redundancy_double_server_test {

using Network::JsonMsgChanEvent;
using Redundancy::RedundancyRole;

// One call of the client's callback, kept with its link mask, so a test can wait for an exact
// role, event and mask together.
struct ServerEvent {
    RedundancyRole role;
    JsonMsgChanEvent event;
    uint32_t links;
};

class DoubleServerTest : public ::testing::Test {
protected:
    // The peers of A and B share the same two addresses, so only the port that each one reports
    // tells them apart.
    void SetUp() override {
        reactor.reset(Network::NetFactory::CreateNetManager(L"DoubleServerTest", true, 0, false));
        a0 = std::make_unique<json_peer::JsonServerPeer>("127.0.0.1");
        a1 = std::make_unique<json_peer::JsonServerPeer>("127.0.0.3");
        b0 = std::make_unique<json_peer::JsonServerPeer>("127.0.0.1");
        b1 = std::make_unique<json_peer::JsonServerPeer>("127.0.0.3");
        Redundancy::JsonDoubleServerClientCrParams cr;
        cr.Name = L"DBServiceClient";
        // WaitEvent blocks the test thread, so events must be able to arrive on another one: the
        // lock guards seen, and the notify makes the waiting test look again.
        cr.EventCallback = [this](RedundancyRole role, JsonMsgChanEvent event, uint32_t links) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({role, event, links});
            cv.notify_all();
        };
        client = Redundancy::CreateJsonDoubleServerClient(*reactor, cr);
    }
    void TearDown() override {
        // The client goes first, because its callback writes to members of this fixture and it was
        // created on the reactor, which is released last.
        client.reset();
        a0.reset();
        a1.reset();
        b0.reset();
        b1.reset();
        reactor.reset();
    }
    // A port of 0 leaves that link out: with Server(a0->Port(), 0) only A's link 0 ever comes up.
    static Network::JsonDoubleTcpClientParams Server(uint16_t port0, uint16_t port1) {
        Network::JsonDoubleTcpClientParams p;
        p.Link0.Address = L"127.0.0.1";
        p.Link0.Port = port0;
        p.Link1.Address = L"127.0.0.3";
        p.Link1.Port = port1;
        return p;
    }
    Redundancy::JsonDoubleServerClientParams Both() const {
        return {Server(a0->Port(), a1->Port()), Server(b0->Port(), b1->Port())};
    }
    // Waits for the exact mask, not for bits contained in it. A state that lasts less than the 10
    // ms between two looks can be missed, so wait only for states that stay.
    bool WaitState(uint32_t state, int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (client->ConnectionsState() != state) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Searches the whole history, which is never cleared within a test. An event that came before
    // the call is therefore found, but one that was already matched also satisfies a later wait
    // for the same three values.
    bool WaitEvent(RedundancyRole role, JsonMsgChanEvent event, uint32_t links, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& e : seen)
                if (e.role == role && e.event == event && e.links == links)
                    return true;
            return false;
        });
    }

    std::unique_ptr<Network::INetManager> reactor;
    std::unique_ptr<json_peer::JsonServerPeer> a0, a1, b0, b1;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ServerEvent> seen;
    std::shared_ptr<Redundancy::IJsonDoubleServerClient> client;
};

TEST_F(DoubleServerTest, NothingWorksOnAServerWhoseLinksAreNotUp) {
    auto msg = std::make_shared<Network::JsonMsg>(L"ok");
    for (RedundancyRole role : {RedundancyRole::A, RedundancyRole::B}) {
        EXPECT_FALSE(client->SendMessage(msg, role));
        EXPECT_EQ(client->GetMessage(role), nullptr);
        EXPECT_EQ(client->GetKeepAliveSettings(role).in_timeout_ms, 0u);
        EXPECT_EQ(client->GetKeepAliveSettings(role).out_timeout_ms, 0u);
    }
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_TRUE(client->SetupConnections(Both()).IsOk());
    EXPECT_EQ(client->ConnectionsState(), 0u);  // setup stores only
    // Control results: (role, connect) in order, against what each call should return.
    const struct {
        // Held as a number so that the table can contain 2, a role for which the connect is
        // refused.
        uint32_t role;
        bool connect;
        // True means that the call changed something. For role 0 the connect succeeds and its
        // repeat fails, then the disconnect succeeds and its repeat fails. Role 1 was never
        // connected, so its disconnect fails too.
        bool result;
    } calls[] = {{1, false, false}, {2, true, false}, {0, true, true}, {0, true, false}, {0, false, true},
                 {0, false, false}};
    for (const auto& c : calls)
        EXPECT_EQ(client->ControlLinkToServer(static_cast<RedundancyRole>(c.role), c.connect), c.result)
            << c.role << " " << c.connect;
    EXPECT_FALSE(client->SendMessage(msg, RedundancyRole::A));
}

TEST_F(DoubleServerTest, BothServersConnectAndReportTheirLinksByRole) {
    ASSERT_TRUE(client->SetupConnections(Both()).IsOk());
    ASSERT_TRUE(client->ControlLinkToServer(RedundancyRole::A, true));
    ASSERT_TRUE(client->ControlLinkToServer(RedundancyRole::B, true));
    // The combined mask has A's links in bits 0 and 1 and B's in bits 2 and 3. An event carries
    // only its own server's two bits, so both servers report 3 when the whole is 0xF.
    ASSERT_TRUE(WaitState(0xF));
    EXPECT_TRUE(WaitEvent(RedundancyRole::A, JsonMsgChanEvent::ConnectionStateChanged, 3));
    EXPECT_TRUE(WaitEvent(RedundancyRole::B, JsonMsgChanEvent::ConnectionStateChanged, 3));

    b0->CloseAll();
    // 0xB is 1011 in binary: bit 2, the link to b0, is gone. In B's own mask that is bit 0, so 3
    // becomes 2.
    ASSERT_TRUE(WaitState(0xB));
    EXPECT_TRUE(WaitEvent(RedundancyRole::B, JsonMsgChanEvent::ConnectionStateChanged, 2));
    // Both servers must be named and connected.
    const struct {
        // Read against the state 0xB. 0x5 names link 0 of both servers, and B's is down: false.
        // 0x9 names A's link 0 and B's link 1, both up: true. 0xF is true although one named link
        // is down, so one live link per server is enough. 0x1 and 0x4 name a single server and
        // fail.
        uint32_t mask;
        bool connected;
    } masks[] = {{0x1, false}, {0x4, false}, {0x5, false}, {0x9, true}, {0xF, true}, {0x6, false}, {0x0, false}};
    for (const auto& m : masks)
        EXPECT_EQ(client->IsConnected(m.mask), m.connected) << m.mask;

    // Messages by role, each once although it came on both links.
    a0->SendToAll(json_peer::OkMsg(501));
    a1->SendToAll(json_peer::OkMsg(501));
    // B can send over link 1 only, as b0 has closed its connections; its queued event therefore
    // carries mask 2.
    b1->SendToAll(json_peer::OkMsg(502));
    EXPECT_TRUE(WaitEvent(RedundancyRole::A, JsonMsgChanEvent::MessagesQueued, 3));
    EXPECT_TRUE(WaitEvent(RedundancyRole::B, JsonMsgChanEvent::MessagesQueued, 2));
    // Gives the second copy of 501 time to arrive. Without the pause the queue could look empty
    // below only because the duplicate was still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto fromA = client->GetMessage(RedundancyRole::A);
    auto fromB = client->GetMessage(RedundancyRole::B);
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->MsgId, 501u);
    EXPECT_EQ(fromB->MsgId, 502u);
    EXPECT_EQ(client->GetMessage(RedundancyRole::A), nullptr);
    EXPECT_EQ(client->GetMessage(RedundancyRole::B), nullptr);

    auto msg = std::make_shared<Network::JsonMsg>(L"ok");
    EXPECT_TRUE(client->SendMessage(msg, RedundancyRole::B));
    // Built after the send, so that it holds the id the message has by then. The closing NUL is
    // made with a count, since a plain "\0" literal would append nothing.
    const std::string want = R"({"msg":"ok","msg_id":)" + std::to_string(msg->MsgId) + "}" + std::string(1, '\0');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (b1->Received() != want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(b1->Received(), want);
    EXPECT_EQ(a0->Received(), "");

    // B is up and still reads 0, so the settings belong to one server and are not shared by the
    // pair.
    client->SetKeepAliveSettings(RedundancyRole::A, {40000, 10000});
    EXPECT_EQ(client->GetKeepAliveSettings(RedundancyRole::A).in_timeout_ms, 40000u);
    EXPECT_EQ(client->GetKeepAliveSettings(RedundancyRole::B).in_timeout_ms, 0u);

    client->CleanupConnections();
    // Read without waiting: the links are already down when CleanupConnections returns.
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_FALSE(client->SendMessage(msg, RedundancyRole::A));
}

TEST_F(DoubleServerTest, NewParametersWaitUntilTheServerIsSetUpAgain) {
    ASSERT_TRUE(client->SetupConnections({Server(a0->Port(), 0), {}}).IsOk());
    ASSERT_TRUE(client->ControlLinkToServer(RedundancyRole::A, true));
    ASSERT_TRUE(WaitState(0x1));
    // Link 1 of A now given: nothing changes until A is set up again.
    ASSERT_TRUE(client->SetupConnections({Server(a0->Port(), a1->Port()), {}}).IsOk());
    // Time for an unwanted connection to show itself, as nothing reports that none was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client->ConnectionsState(), 0x1u);
    EXPECT_EQ(a1->Accepted(), 0);
    // Only this down and up again takes over the stored parameters, which now include link 1.
    ASSERT_TRUE(client->ControlLinkToServer(RedundancyRole::A, false));
    ASSERT_TRUE(client->ControlLinkToServer(RedundancyRole::A, true));
    ASSERT_TRUE(WaitState(0x3));

    // After a full clean-up each server is set up again from the stored parameters.
    client->CleanupConnections();
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_TRUE(client->ControlLinkToServer(RedundancyRole::A, true));
    EXPECT_TRUE(client->ControlLinkToServer(RedundancyRole::B, true));  // B has no address: set up, idle
    ASSERT_TRUE(WaitState(0x3));
    // Three connections on a0: the first one, the one after A was set up again, and the one after
    // the full clean-up.
    EXPECT_TRUE(a0->WaitUntil([&] { return a0->Accepted() == 3; }));
}

TEST_F(DoubleServerTest, LogRecordsOfSetupAndCleanup) {
    auto log = karbis_test::ProcessLog();
    karbis_test::ScopedLogLevel logged(4, {{L"JsonDoubleServerClient", 2}});
    log->Clear();
    {
        // The inner block destroys the client before the log is read, so the records of its
        // clean-up and destruction are there too.
        Redundancy::JsonDoubleServerClientCrParams cr;
        cr.Name = L"L";
        auto logged = Redundancy::CreateJsonDoubleServerClient(*reactor, cr);
        EXPECT_TRUE(logged->SetupConnections(Both()).IsOk());
        logged->ControlLinkToServer(RedundancyRole::B, true);
        logged->ControlLinkToServer(RedundancyRole::A, true);
        logged->ControlLinkToServer(RedundancyRole::A, false);
    }
    std::vector<std::wstring> mine;
    for (const auto& t : log->Texts())
        if (t.rfind(L"JsonDoubleServerClient: L: ", 0) == 0)
            mine.push_back(t.substr(27));
    const std::vector<std::wstring> want = {L"Created",
                                            L"SetupConnections",
                                            L"ControlLinkToServer: Setup connection B-server successful",
                                            L"ControlLinkToServer: Setup connection A-server successful",
                                            L"ControlLinkToServer: Cleanup connection A-server",
                                            L"CleanupConnections",
                                            L"Destroyed"};
    EXPECT_EQ(mine, want);
    log->Clear();
}

}  // namespace redundancy_double_server_test
