// The two-link JSON-over-TCP client against stand-in servers on 127.0.0.1 and 127.0.0.3: the
// link state machine with its time-outs and retries, one delivery of a message that comes on
// both links, the results of sending, set-up and clean-up cycles, and destruction under load.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "json/JsonDoubleTcpClient.h"
#include "json_server_peer.h"
#include "network/INetManager.h"
#include "net_test_peers.h"

namespace json_double_tcp_test {

using Network::JsonMsgChanEvent;
using Clock = std::chrono::steady_clock;

// The events a client raised, in order.
class EventLog {
public:
    // Runs as the client's event callback, while the test's own thread may be blocked in
    // WaitCount; hence the lock and the wake-up.
    void Add(JsonMsgChanEvent e) {
        std::lock_guard<std::mutex> lock(_mutex);
        _events.push_back(e);
        _cv.notify_all();
    }
    // Counts from the start of the test: the log is never cleared, so expected numbers add up over
    // successive set-ups and clients.
    int Count(JsonMsgChanEvent e) {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (auto x : _events)
            n += x == e ? 1 : 0;
        return n;
    }
    // Waits until at least n such events have been raised in total, earlier ones included, so it
    // returns at once if they are already there. More than n also passes; tests that need an exact
    // number call Count() afterwards.
    bool WaitCount(JsonMsgChanEvent e, int n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(_mutex);
        // The predicate runs with _mutex held, so it counts by itself: calling Count() here would
        // lock the same mutex a second time.
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            int c = 0;
            for (auto x : _events)
                c += x == e ? 1 : 0;
            return c >= n;
        });
    }

private:
    // Guards _events, which the callback fills while the test reads it.
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<JsonMsgChanEvent> _events;
};

// Polls cond every 10 ms up to timeoutMs.
bool PollUntil(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the time, so it gets at least one try however short the
    // time-out is.
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Describes one link. `from` is the local address to connect from, left empty when it doesn't
// matter; an empty `address` marks a link that isn't used.
Network::JsonTcpConnectParams Link(const wchar_t* address, uint16_t port, const wchar_t* from = L"") {
    Network::JsonTcpConnectParams p;
    p.FromAddress = from;
    p.Address = address;
    p.Port = port;
    return p;
}

class JsonDoubleTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CreateNetManager hands back a plain pointer, which this unique_ptr owns from here on.
        reactor.reset(Network::NetFactory::CreateNetManager(L"DoubleTcpTest", true, 0, false));
        peer0 = std::make_unique<json_peer::JsonServerPeer>("127.0.0.1");
        peer1 = std::make_unique<json_peer::JsonServerPeer>("127.0.0.3");
    }
    void TearDown() override {
        // The client goes first, since it was created on the reactor and its callback writes to
        // this fixture; the reactor goes last, after everything that may use it.
        client.reset();
        peer0.reset();
        peer1.reset();
        reactor.reset();
    }
    // The name shows up in the client's log lines, as in "U.link.0", which is how some tests find
    // their own attempts.
    void Create(const std::wstring& name = L"T") {
        Network::JsonDoubleTcpClientCrParams cr;
        cr.Name = name;
        // Captures the fixture, so the client must not outlive it.
        cr.EventCallback = [this](JsonMsgChanEvent e) { events.Add(e); };
        client = Network::CreateJsonDoubleTcpClient(*reactor, cr);
    }
    // The order decides the link number: peer0 is link 0, bit 1 of the connection state, and peer1
    // is link 1, bit 2.
    Network::JsonDoubleTcpClientParams BothPeers() const {
        return {Link(L"127.0.0.1", peer0->Port()), Link(L"127.0.0.3", peer1->Port())};
    }
    // The state is a bit mask: 1 is link 0 alone, 2 is link 1 alone, 3 is both. The match is exact
    // and polled, so a state that lasts less than a polling step can be missed.
    bool WaitState(uint32_t state, int timeoutMs = 5000) {
        return PollUntil([&] { return client->ConnectionsState() == state; }, timeoutMs);
    }

    // Declared first and so destroyed last, the same order that TearDown follows.
    std::unique_ptr<Network::INetManager> reactor;
    std::unique_ptr<json_peer::JsonServerPeer> peer0;
    std::unique_ptr<json_peer::JsonServerPeer> peer1;
    EventLog events;
    std::shared_ptr<Network::IJsonDoubleTcpClient> client;
};

TEST_F(JsonDoubleTcpTest, EachLinkConnectsOnceAndTheQueriesFollowTheLinks) {
    Create();
    EXPECT_EQ(client->ConnectionsState(), 0u);
    // Link 1 unused: it never connects and raises nothing.
    ASSERT_TRUE(client->SetupConnections({Link(L"127.0.0.1", peer0->Port()), Link(L"", 0)}).IsOk());
    ASSERT_TRUE(WaitState(1));
    ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::ConnectionStateChanged, 1));
    // With link 0 alone connected, a mask is satisfied by any one of its links: 3 gives true
    // although link 1 is down, and 0 names no link and gives false.
    const struct {
        uint32_t mask;
        bool connected;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}};
    for (const auto& c : cases)
        EXPECT_EQ(client->IsConnected(c.mask), c.connected) << c.mask;
    // Gives a second connection or a stray event time to appear before the counts are checked as
    // exact.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(events.Count(JsonMsgChanEvent::ConnectionStateChanged), 1);
    EXPECT_EQ(peer0->Accepted(), 1);
    EXPECT_EQ(client->ConnectionsState(), 1u);

    ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());  // cleans up first: one more event
    ASSERT_TRUE(WaitState(3));
    // One event from the first connection, one from the clean-up inside the new set-up and one for
    // each of the two links make four.
    EXPECT_TRUE(events.WaitCount(JsonMsgChanEvent::ConnectionStateChanged, 4));
    EXPECT_TRUE(peer0->WaitUntil([&] { return peer0->Accepted() == 2; }));
    EXPECT_TRUE(peer1->WaitUntil([&] { return peer1->Accepted() == 1; }));
}

TEST_F(JsonDoubleTcpTest, ALostLinkIsTriedAgainAfterItsDelay) {
    Create();
    ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
    ASSERT_TRUE(WaitState(3));
    ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::ConnectionStateChanged, 2));
    // Taken before the close, so the measured time also includes noticing the loss.
    const auto lost = Clock::now();
    peer0->CloseAll();
    // Seen reliably only because the retry delay is far longer than the 10 ms between two polls.
    ASSERT_TRUE(WaitState(2));
    EXPECT_TRUE(events.WaitCount(JsonMsgChanEvent::ConnectionStateChanged, 3));
    // Waits longer than the upper bound below, so a retry that is somewhat late fails there with
    // its measured time.
    ASSERT_TRUE(WaitState(3, 6000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost).count();
    EXPECT_GE(ms, 2400);
    EXPECT_LE(ms, 4500);
    EXPECT_TRUE(peer0->WaitUntil([&] { return peer0->Accepted() == 2; }));
    // Two links up, one lost and one back.
    EXPECT_TRUE(events.WaitCount(JsonMsgChanEvent::ConnectionStateChanged, 4));
}

TEST_F(JsonDoubleTcpTest, AnAttemptThatNeverCompletesIsAbandonedAndRetried) {
    // A server whose accept queue is full: the client's SYN goes unanswered.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Even with a backlog of 0 Linux queues one finished connection; the filler takes that place,
    // and nobody ever accepts it.
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    const int filler = net_test::ConnectLoopback(port);
    ASSERT_GE(filler, 0);
    auto log = karbis_test::ProcessLog();
    // An attempt that doesn't complete raises no event and changes no state, so the log is the
    // only trace of it, and the client's lines must be let through for the search below.
    karbis_test::ScopedLogLevel logged(2, {{L"JsonDoubleTcpClient", 2}});
    log->Clear();
    Create(L"U");
    const auto start = Clock::now();
    ASSERT_TRUE(client->SetupConnections({Link(L"127.0.0.1", port), Link(L"", 0)}).IsOk());
    std::vector<long> attempts;
    // Number of log lines already looked at, so that each is judged once; the log must not be
    // cleared while the loop runs.
    size_t seen = 0;
    // Long enough for the second attempt, due about 3 s after the first, and too short for a third
    // at about 6 s.
    while (Clock::now() - start < std::chrono::milliseconds(4200)) {
        const std::vector<std::wstring> texts = log->Texts();
        // The time at which the line was noticed, up to one 20 ms step or so after it was written.
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        for (; seen < texts.size(); ++seen)
            if (texts[seen].find(L"_ConnectLink : init connection ID=U.link.0") != std::wstring::npos)
                attempts.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client->ConnectionsState(), 0u);
    // Ends the client while the queue is still full, so no late attempt meets a closed port.
    client.reset();
    log->Clear();
    ::close(filler);
    ::close(full);
    // Abandoned after 0.5 s, tried again 2.5 s later (each step up to 250 ms late).
    ASSERT_EQ(attempts.size(), 2u);
    // 0.5 s and 2.5 s make 3000 ms; the 100 ms below allow for uneven polling, the 800 ms above
    // for late timer steps.
    EXPECT_GE(attempts[1] - attempts[0], 2900);
    EXPECT_LE(attempts[1] - attempts[0], 3800);
    EXPECT_EQ(events.Count(JsonMsgChanEvent::ConnectionStateChanged), 0);
}

TEST_F(JsonDoubleTcpTest, RefusedAttemptsAreRetriedOnTheirSchedule) {
    // Link 0 fails at once (its local address is not this host's): tried again 5 s later.
    // Link 1 is refused by the peer after the attempt began: abandoned at 0.5 s, retried 2.5 s on.
    auto log = karbis_test::ProcessLog();
    karbis_test::ScopedLogLevel logged(2, {{L"JsonDoubleTcpClient", 2}});
    log->Clear();
    Create(L"R");
    // A port without a listener, so the connection is refused instead of left unanswered.
    const uint16_t closed = net_test::UnusedTcpPort();
    std::vector<std::pair<int, long>> attempts;  // link, ms since start
    size_t seen = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(client->SetupConnections({Link(L"127.0.0.1", closed, L"192.0.2.1"), Link(L"127.0.0.1", closed)}).IsOk());
    // Covers link 0's second attempt at about 5 s. Link 1's third is due near 6 s, at the very
    // edge, which is why at least two are asked of link 1 but exactly two of link 0.
    while (Clock::now() - start < std::chrono::milliseconds(5900)) {
        const std::vector<std::wstring> texts = log->Texts();
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        for (; seen < texts.size(); ++seen) {
            if (texts[seen].find(L"_ConnectLink : init connection ID=R.link.0") != std::wstring::npos)
                attempts.emplace_back(0, ms);
            if (texts[seen].find(L"_ConnectLink : init connection ID=R.link.1") != std::wstring::npos)
                attempts.emplace_back(1, ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.reset();
    std::vector<long> link0, link1;
    // The conditional yields the chosen vector itself and not a copy, so push_back fills link0 or
    // link1.
    for (const auto& [link, ms] : attempts)
        (link == 0 ? link0 : link1).push_back(ms);
    ASSERT_EQ(link0.size(), 2u);
    EXPECT_GE(link0[1] - link0[0], 4900);
    ASSERT_GE(link1.size(), 2u);
    EXPECT_GE(link1[1] - link1[0], 2900);
    EXPECT_LE(link1[1] - link1[0], 3900);
    log->Clear();
}

TEST_F(JsonDoubleTcpTest, BothLinksFailingAtOnceStillSetsUpAndSaysSo) {
    auto log = karbis_test::ProcessLog();
    karbis_test::ScopedLogLevel logged(2, {{L"JsonDoubleTcpClient", 2}});
    log->Clear();
    Create(L"N");
    ErrInfo ei = client->SetupConnections(
        {Link(L"127.0.0.1", peer0->Port(), L"192.0.2.1"), Link(L"127.0.0.3", peer1->Port(), L"192.0.2.1")});
    // The result doesn't report whether a link came up: failed first attempts still count as a
    // successful set-up, and the client goes on trying.
    EXPECT_TRUE(ei.IsOk());
    EXPECT_EQ(client->ConnectionsState(), 0u);
    client.reset();
    // The search text stops after "Link0: " because the error that follows may differ between
    // systems.
    bool notYet = false;
    for (const auto& t : log->Texts())
        notYet = notYet || t.find(L"JsonDoubleTcpClient: N: SetupConnections: not connected yet; keep trying (Link0: ") !=
                               std::wstring::npos;
    EXPECT_TRUE(notYet);
    log->Clear();
}

TEST_F(JsonDoubleTcpTest, AMessageOnBothLinksIsDeliveredOnceAndALateCopyAgain) {
    Create();
    ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
    ASSERT_TRUE(WaitState(3));
    // The second copy is sent only after the first has been queued, so the order of the two links
    // is certain.
    peer0->SendToAll(json_peer::OkMsg(41));
    ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::MessagesQueued, 1));
    peer1->SendToAll(json_peer::OkMsg(41));
    // The second copy raises the event again: the first still waits.
    ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::MessagesQueued, 2));
    auto first = client->GetMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->MsgId, 41u);
    // Two events but one message: the event says that something is waiting, not how much, so a
    // receiver has to take messages until it gets null.
    EXPECT_EQ(client->GetMessage(), nullptr);

    // A copy after the window is a new message.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // The id is the same as before; after the pause of 1300 ms it no longer marks the message as a
    // copy.
    peer0->SendToAll(json_peer::OkMsg(41));
    ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::MessagesQueued, 3));
    auto late = client->GetMessage();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->MsgId, 41u);

    // Messages taken in arrival order; one queued before a clean-up survives it.
    peer1->SendToAll(json_peer::OkMsg(42) + std::string(1, '\0') + json_peer::OkMsg(43));
    // Both messages go out in one send, parted by a NUL, and each raises its own event, which
    // takes the total from 3 to 5.
    ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::MessagesQueued, 4));
    ASSERT_TRUE(PollUntil([&] { return events.Count(JsonMsgChanEvent::MessagesQueued) >= 5; }, 3000));
    // Called with both messages still waiting, to show that closing the links doesn't empty the
    // queue.
    client->CleanupConnections();
    auto m42 = client->GetMessage();
    auto m43 = client->GetMessage();
    ASSERT_TRUE(m42 && m43);
    EXPECT_EQ(m42->MsgId, 42u);
    EXPECT_EQ(m43->MsgId, 43u);
    EXPECT_EQ(client->GetMessage(), nullptr);
}

TEST_F(JsonDoubleTcpTest, SendingSucceedsOnlyWhenAConnectionTookTheMessage) {
    Create();
    // The same message object serves all the sends, so a refused send must leave it fit for
    // another try.
    auto msg = std::make_shared<Network::JsonMsg>(L"ok");
    EXPECT_FALSE(client->SendMessage(msg));  // not set up

    // Set up, but neither link has a connection (the local address is not this host's).
    ASSERT_TRUE(client->SetupConnections({Link(L"127.0.0.1", peer0->Port(), L"192.0.2.1"), Link(L"", 0)}).IsOk());
    // Link 0 fails within this pause and isn't due again for about 5 s, so the send below finds no
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(client->SendMessage(msg));

    ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
    ASSERT_TRUE(WaitState(3));
    EXPECT_TRUE(client->SendMessage(msg));
    // One copy on each link, both with the message's id.
    const std::string want = R"({"msg":"ok","msg_id":)" + std::to_string(msg->MsgId) + "}" + std::string(1, '\0');
    // Compares all that each peer has received, so a second copy, a leftover of the refused sends
    // or a missing NUL at the end would fail.
    ASSERT_TRUE(PollUntil([&] { return peer0->Received() == want && peer1->Received() == want; }, 3000))
        << peer0->Received() << " / " << peer1->Received();

    client->CleanupConnections();
    EXPECT_FALSE(client->SendMessage(msg));
    EXPECT_EQ(client->ConnectionsState(), 0u);
    EXPECT_FALSE(client->IsConnected(3));
}

TEST_F(JsonDoubleTcpTest, SetupAndCleanupCyclesRaiseOneEventPerChange) {
    Create();
    client->CleanupConnections();  // nothing set up: nothing happens
    EXPECT_EQ(events.Count(JsonMsgChanEvent::ConnectionStateChanged), 0);
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
        ASSERT_TRUE(WaitState(3)) << cycle;
        // A full cycle raises three events, two links up and one clean-up, so before the clean-up
        // the totals are 2, 5 and 8.
        ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::ConnectionStateChanged, 3 * cycle - 1)) << cycle;
        client->CleanupConnections();
        EXPECT_EQ(client->ConnectionsState(), 0u);
        // Checked without waiting: the single event for both links must have been raised by the
        // time CleanupConnections returns.
        EXPECT_EQ(events.Count(JsonMsgChanEvent::ConnectionStateChanged), 3 * cycle) << cycle;
        // Waits for the servers to see the close too, so the next cycle starts with no open
        // connection.
        ASSERT_TRUE(peer0->WaitUntil([&] { return peer0->Open() == 0; }));
        ASSERT_TRUE(peer1->WaitUntil([&] { return peer1->Open() == 0; }));
    }
    EXPECT_TRUE(peer0->WaitUntil([&] { return peer0->Accepted() == 3; }));
    EXPECT_TRUE(peer1->WaitUntil([&] { return peer1->Accepted() == 3; }));
    // Create() gives no keep-alive settings, and the time-out then reads as 0.
    EXPECT_EQ(client->GetKeepAliveSettings().in_timeout_ms, 0u);
}

TEST_F(JsonDoubleTcpTest, KeepAliveAppliesToTheCurrentConnectionsOnly) {
    Network::JsonDoubleTcpClientCrParams cr;
    cr.Name = L"K";
    // Settings given at creation are the ones that each set-up starts from; the first number is
    // in_timeout_ms.
    cr.KeepAliveSettings = {60000, 20000};
    cr.EventCallback = [this](JsonMsgChanEvent e) { events.Add(e); };
    client = Network::CreateJsonDoubleTcpClient(*reactor, cr);
    ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
    ASSERT_TRUE(WaitState(3));
    EXPECT_EQ(client->GetKeepAliveSettings().in_timeout_ms, 60000u);
    client->SetKeepAliveSettings({90000, 30000});
    EXPECT_EQ(client->GetKeepAliveSettings().in_timeout_ms, 90000u);
    // New connections drop the 90000 set in between and return to the 60000 from creation.
    ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
    ASSERT_TRUE(WaitState(3));
    EXPECT_EQ(client->GetKeepAliveSettings().in_timeout_ms, 60000u);
}

TEST_F(JsonDoubleTcpTest, DestructionWhileTheServerFloodsMessages) {
    for (int round = 0; round < 3; ++round) {
        Create();
        // Counted on the owner thread and read here after the join.
        std::atomic<int> taken{0};
        ASSERT_TRUE(client->SetupConnections(BothPeers()).IsOk());
        ASSERT_TRUE(WaitState(3));
        // The servers repeat one id each, so many arrivals may be copies; the test therefore
        // counts notices and asks for no exact number of messages.
        peer0->Flood(json_peer::OkMsg(7), 200000);
        peer1->Flood(json_peer::OkMsg(8), 200000);
        // The counter runs on over the rounds: wait for this round's client's own notices.
        const int before = events.Count(JsonMsgChanEvent::MessagesQueued);
        // Fifty new notices show that the flood is well under way before messages are taken and
        // the client is destroyed.
        ASSERT_TRUE(events.WaitCount(JsonMsgChanEvent::MessagesQueued, before + 50, 10000));
        std::thread owner([&] {
            for (int i = 0; i < 200; ++i)
                if (client->GetMessage())
                    ++taken;
        });
        // Must come before the reset: the thread reads the `client` pointer itself, which may not
        // be changed at the same time.
        owner.join();
        client.reset();  // while data still comes in
        EXPECT_GT(taken.load(), 0);
        // The peers live on through all rounds, so the old connections are closed before the next
        // client sets up its own.
        peer0->CloseAll();
        peer1->CloseAll();
        peer0->Flood("", 0);
        peer1->Flood("", 0);
    }
}

}  // namespace json_double_tcp_test
