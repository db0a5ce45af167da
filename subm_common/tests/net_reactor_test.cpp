/*
 * Drives the reactor's socket table, its per-minute statistics record and its event logging, using
 * sockets that have no descriptor. Sockets are added and removed by direct calls, and the checks
 * read the reactor's counters or the texts caught by a recording log. Apart from the last test
 * nothing calls Start(), so time moves by a fake clock and records are written when a test calls
 * LogStatistics(). Log level and stream states are set before the reactor is built and put back
 * after each test. Each test declares its reactor before its sockets, so the test's own socket
 * references go first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "RecordingDebugLog.h"
#include "network/NetManager.h"
#include "sockets/BaseSock.h"
#include "sockets/ITcpSock.h"
#include "sockets/IUdpSock.h"

using Network::BaseSock;
using Network::NetManager;

namespace net_reactor_test {

// A socket without descriptor: enough to exercise the table.
class TableSock : public BaseSock, public std::enable_shared_from_this<TableSock> {
public:
    TableSock(Network::INetManagerImpl& reactor, uint32_t load) : BaseSock(reactor, L"TableSock"), _load(load) {}
    // shared_from_this() needs an object already owned by a shared_ptr, so the tests create these
    // sockets with make_shared.
    std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
    void Close() override { doClose(); }
    bool HandleSocketEvents(unsigned int) override { return false; }
    // A fixed value chosen by the test, so the reactor's total can be predicted: 86 sockets of
    // 1000 give 86000.
    uint32_t GetLoadFactor() const override { return _load; }
    void implOnError(const ErrInfo&) override {}
    void implOnClose(const ErrInfo&) override {}

private:
    uint32_t _load;
};

// FakeClock is a plain function without state of its own, so its time lives here. The value
// carries over between tests; a test that uses the clock must store its own start time first.
std::atomic<int64_t> g_fakeNow{1700000000};
int64_t FakeClock() {
    return g_fakeNow.load();
}

// Matches a part of a text, since messages also hold a varying piece between parentheses that the
// tests leave out of the comparison.
bool Contains(const std::vector<std::wstring>& texts, const std::wstring& part) {
    for (const auto& t : texts)
        if (t.find(part) != std::wstring::npos)
            return true;
    return false;
}

}  // namespace net_reactor_test

using net_reactor_test::TableSock;

class NetReactorTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = karbis_test::ProcessLog();
        log->Clear();
    }
    // Some tests raise the log level or change a stream's state; without this reset those settings
    // could reach the next test through the log.
    void TearDown() override {
        log->SetLogLevel(2);
        log->SetStreamState(L"NetManager", 0);
        log->SetStreamState(L"NetManager-Stat", 0);
    }
    std::shared_ptr<karbis_test::RecordingDebugLog> log;
};

TEST_F(NetReactorTest, TableGrowsByBlocksAndShrinksToItsReserve) {
    NetManager reactor(L"Table", false, false);
    std::vector<std::shared_ptr<TableSock>> socks;
    auto add = [&](uint32_t load = 1000) {
        socks.push_back(std::make_shared<TableSock>(reactor, load));
        reactor.AddSocketToService(socks.back());
        return socks.back();
    };
    add();
    EXPECT_EQ(reactor.GetTableSize(), 128u);
    EXPECT_EQ(reactor.GetFreeSlotCount(), 127u);
    // Placement advances by three slots per socket, so the first three sockets land at 3, 6 and 9.
    EXPECT_EQ(socks[0]->GetTableIndex(), 3u);
    add();
    add();
    EXPECT_EQ(socks[1]->GetTableIndex(), 6u);
    EXPECT_EQ(socks[2]->GetTableIndex(), 9u);
    while (socks.size() < 85)
        add();
    EXPECT_EQ(reactor.GetTableSize(), 128u);
    // 128 - 85 = 43 slots are still free. One more socket in the same block would leave 42, so 43
    // is the reserve at which the next add grows the table.
    EXPECT_EQ(reactor.GetFreeSlotCount(), 43u);
    add();  // the 86th grows the table before it is placed
    EXPECT_EQ(reactor.GetTableSize(), 256u);
    // One more block of 128 makes 256 slots, and 256 - 86 = 170 are free.
    EXPECT_EQ(reactor.GetFreeSlotCount(), 170u);
    EXPECT_EQ(reactor.GetNumSockets(), 86u);
    EXPECT_EQ(reactor.GetLoadFactor(), 86000u);

    // The vector still holds every socket here, so the counts drop because of the removal and not
    // because sockets are destroyed.
    for (auto& s : socks)
        reactor.RemoveSocketFromService(*s);
    EXPECT_EQ(reactor.GetNumSockets(), 0u);
    EXPECT_EQ(reactor.GetLoadFactor(), 0u);
    EXPECT_EQ(reactor.GetFreeSlotCount(), 43u);
    // With no socket left the table keeps just its 43 reserve slots, which is less than a block.
    EXPECT_EQ(reactor.GetTableSize(), 43u);
    // Read before the next add, because placement goes on from this index even after the table was
    // emptied.
    const uint64_t last = reactor.GetLastPlacedIndex();
    socks.clear();
    auto again = add(7);
    EXPECT_EQ(reactor.GetTableSize(), 128u);
    EXPECT_EQ(reactor.GetFreeSlotCount(), 127u);
    // The step wraps at the new table size: a last index of 130, for example, would give 133 % 128
    // = 5.
    EXPECT_EQ(again->GetTableIndex(), (last + 3) % 128);
    EXPECT_EQ(reactor.GetLoadFactor(), 7u);
}

TEST_F(NetReactorTest, OnlyTheSocketsLastSlotEmptiesOnRemoval) {
    NetManager reactor(L"Single", false, false);
    auto only = std::make_shared<TableSock>(reactor, 1);
    reactor.AddSocketToService(only);
    reactor.RemoveSocketFromService(*only);
    EXPECT_EQ(reactor.GetTableSize(), 43u);
    EXPECT_EQ(reactor.GetFreeSlotCount(), 43u);
    // Removal also resets the socket's own index, which is how a later second removal can be
    // recognised.
    EXPECT_EQ(only->GetTableIndex(), BaseSock::kNoTableIndex);
}

TEST_F(NetReactorTest, MisuseOfTheTableIsLoggedAndChangesNothing) {
    NetManager reactor(L"Misuse", false, false);
    auto a = std::make_shared<TableSock>(reactor, 1);
    auto b = std::make_shared<TableSock>(reactor, 1);
    reactor.AddSocketToService(a);
    reactor.AddSocketToService(b);
    log->Clear();
    reactor.AddSocketToService(a);
    reactor.AddSocketToService(nullptr);
    reactor.RemoveSocketFromService(*a);
    reactor.RemoveSocketFromService(*a);
    // Four calls, but one valid removal: the repeated add, the null add and the second removal
    // leave the count alone, so b remains.
    EXPECT_EQ(reactor.GetNumSockets(), 1u);
    const auto texts = log->Texts();
    EXPECT_TRUE(net_reactor_test::Contains(texts, L"Misuse: Error: Socket  -1 ("));
    EXPECT_TRUE(net_reactor_test::Contains(texts, L") alredy added to service as 3"));
    EXPECT_TRUE(net_reactor_test::Contains(texts, L"Misuse: Error: Attempt to add <null> socket to service"));
    // 4294967295 is the largest 32-bit unsigned value, the index a socket shows once it is out of
    // the table.
    EXPECT_TRUE(net_reactor_test::Contains(texts, L"is not under service: indx = 4294967295 (attempt to remove)"));
}

TEST_F(NetReactorTest, MinuteRecordListsOnlyWhatMoved) {
    // Rounds down to a full minute and adds 5 s: 1700000000 % 60 is 20, so the clock starts at
    // 1699999985. The calls before the first jump thus share one minute, and each jump of 60
    // enters the next.
    net_reactor_test::g_fakeNow.store(1700000000 - 1700000000 % 60 + 5);
    NetManager reactor(L"X", false, false, &net_reactor_test::FakeClock);
    EXPECT_TRUE(net_reactor_test::Contains(log->Texts(),
                                           L"NetManager \"X\" created; statistic is ON; logging is OFF; watcher EPOLL"));
    auto s1 = std::make_shared<TableSock>(reactor, 1);
    auto s2 = std::make_shared<TableSock>(reactor, 1);
    auto s3 = std::make_shared<TableSock>(reactor, 1);
    for (auto& s : {s1, s2, s3})
        reactor.AddSocketToService(s);
    reactor.LogStatistics();  // the first call only starts counting
    reactor.NotifyStatCounter(NetManager::TcpRecvBytes, 1000);
    reactor.NotifyStatCounter(NetManager::TcpRecvBytes, 200);
    // The two values are start and end in nanoseconds: 250000 ns is the max=250 expected below, in
    // microseconds.
    reactor.NotifyStatistics(NetManager::TcpRecvCallback, 1000000, 1250000);  // 250 us
    log->Clear();
    reactor.LogStatistics();
    EXPECT_EQ(log->Count(), 0u);  // same minute

    net_reactor_test::g_fakeNow += 60;
    reactor.LogStatistics();
    auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    const std::wstring first = L"STATISTICS: X: IoStat: Sockets=3 TcpRecvBytes=1200";
    // Including the line break in the comparison proves that no further counter follows on the
    // IoStat line; the two receive notes are summed, 1000 + 200.
    EXPECT_EQ(texts[0].substr(0, first.size() + log->NewLine.size()), first + log->NewLine) << texts[0];
    EXPECT_NE(texts[0].find(L"STATISTICS: X: TcpRecvCallback (mks): steps=1 max=250"), std::wstring::npos) << texts[0];
    EXPECT_EQ(texts[0].find(L"TcpSend"), std::wstring::npos);

    log->Clear();
    net_reactor_test::g_fakeNow += 60;
    reactor.LogStatistics();
    texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    // Counters and timings start again from zero after each record, while Sockets is the current
    // count and stays at 3.
    EXPECT_EQ(texts[0], L"STATISTICS: X: IoStat: Sockets=3");
}

TEST_F(NetReactorTest, StatisticsStreamSwitchedOffWritesNothing) {
    log->SetStreamState(L"NetManager-Stat", 1);
    net_reactor_test::g_fakeNow.store(1700000000);
    NetManager reactor(L"Quiet", false, false, &net_reactor_test::FakeClock);
    EXPECT_FALSE(reactor.IsStatisticsOn());
    reactor.LogStatistics();
    reactor.NotifyStatCounter(NetManager::UdpRecvBytes, 5);
    // Two minutes pass with a counter raised, enough for a record if statistics were on.
    net_reactor_test::g_fakeNow += 120;
    log->Clear();
    reactor.LogStatistics();
    EXPECT_EQ(log->Count(), 0u);
}

TEST_F(NetReactorTest, LoggedEventNamesFollowTheFixedOrder) {
    log->SetLogLevel(4);
    log->SetStreamState(L"NetManager", 2);
    NetManager reactor(L"Loud", false, false);
    ASSERT_TRUE(reactor.IsLogOn());
    auto s = std::make_shared<TableSock>(reactor, 1);
    log->Clear();
    // The mask has four bits set and four names are expected. The socket number shows as -1
    // because there is no descriptor.
    s->doLogSocketEvents(L"TCP", 0x8013);
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(L"Loud: TCP socket -1 ("), std::wstring::npos);
    EXPECT_NE(texts[0].find(L"): handle events = IDLE FD_READ FD_CLOSE SOCK_ERR "), std::wstring::npos);
    // 0x2011 splits into 0x1 (EPOLLIN), 0x10 (EPOLLHUP) and 0x2000 (EPOLLRDHUP), listed from the
    // lowest bit up.
    EXPECT_EQ(Network::EpollMaskToStr(0x2011), L":EPOLLIN:EPOLLHUP:EPOLLRDHUP");
}

TEST_F(NetReactorTest, StartStopAndRestartServeAFreshTable) {
    NetManager reactor(L"Cycle", false, false);
    EXPECT_FALSE(reactor.IsStarted());
    ASSERT_TRUE(reactor.Start());
    // Start() on a running reactor succeeds, and the second Stop() below is likewise harmless.
    EXPECT_TRUE(reactor.Start());
    auto tcp = reactor.CreateTcpSock();
    auto udp = reactor.CreateUdpSock();
    // Creating a socket already registers it; neither has been opened yet.
    EXPECT_EQ(reactor.GetNumSockets(), 2u);
    reactor.Stop();
    reactor.Stop();
    EXPECT_FALSE(reactor.IsStarted());
    // Stop() takes the sockets out of the table although the test still holds references to both.
    // The table falls to 0 slots, without the reserve that plain removal keeps.
    EXPECT_EQ(reactor.GetNumSockets(), 0u);
    EXPECT_EQ(reactor.GetTableSize(), 0u);
    ASSERT_TRUE(reactor.Start());
    auto next = reactor.CreateTcpSock();
    // Counts the new socket alone: the two from before the stop do not come back with the restart.
    EXPECT_EQ(reactor.GetNumSockets(), 1u);
    std::unique_ptr<Network::INetManager> factoryMade(
        Network::NetFactory::CreateNetManager(L"Factory", true, 0, false));
    // The factory hands out a reactor that already runs, unlike one constructed directly, which
    // waits for Start().
    EXPECT_TRUE(factoryMade->IsStarted());
}
