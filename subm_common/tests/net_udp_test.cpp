/*
 * Checks the plain UDP socket over loopback: order of delivery, datagrams that are too long or
 * empty, error texts, queued sending and a receiver that goes away. Most tests open a socket
 * through OpenBound, exchange datagrams with a UdpPeer and wait until the receiver has counted
 * enough of them. Two tests use a reactor of their own, one that is started late so that sends
 * pile up, and one with a post-processing thread. Where nothing may arrive there is no event to
 * wait for, so a test waits a short time and then looks at the count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "RecordingDebugLog.h"
#include "net_test_peers.h"
#include "network/NetManager.h"
#include "sockets/IUdpSock.h"
#include "sockets/UdpSock.h"

using Network::IUdpSock;

namespace net_udp_test {

// Atomic because the test moves it forward while a running reactor may be reading it. It stands
// still otherwise, so a minute passes exactly when a test says so.
std::atomic<int64_t> g_clock{1800000000};
int64_t TestClock() {
    return g_clock.load();
}

}  // namespace net_udp_test
using Network::UdpSockInfo;

class NetUdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        reactor = std::make_unique<Network::NetManager>(L"UdpTest", true, false);
        receiver = std::make_shared<net_test::UdpReceiver>();
    }
    // Takes the settings by value, so the receiver is put into a copy and the caller's own stay
    // without one. The receiver is set even for sockets with no receive address; silence there is
    // then the socket's doing and not due to a missing receiver.
    std::shared_ptr<IUdpSock> OpenBound(UdpSockInfo info) {
        auto sock = reactor->CreateUdpSock();
        info.receiver = receiver;
        ErrInfo ei = sock->Open(info);
        EXPECT_TRUE(ei.IsOk()) << ei.GetErrorText().c_str();
        return sock;
    }

    std::unique_ptr<Network::NetManager> reactor;
    std::shared_ptr<net_test::UdpReceiver> receiver;
};

TEST_F(NetUdpTest, BoundSocketDeliversABurstInOrder) {
    const uint16_t port = net_test::UnusedUdpPort();
    UdpSockInfo info;
    info.recvAddr = net_test::Loopback(port);
    auto sock = OpenBound(info);
    // The refused second Open must leave the first one working, which the burst below goes on to
    // show.
    ErrInfo twice = sock->Open(info);
    EXPECT_EQ(net_test::FirstLine(twice), L"UDP socket: socket already opened");
    twice.Silent();
    net_test::UdpPeer peer;
    for (int i = 0; i < 200; ++i)
        peer.SendTo(port, "datagram " + std::to_string(i));
    ASSERT_TRUE(receiver->WaitForCount(200));
    // The order matters as much as the count: a datagram delivered late would put a wrong number
    // at its index.
    const auto got = receiver->Datagrams();
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(got[i], "datagram " + std::to_string(i));
    EXPECT_EQ(receiver->Sockets()[0], sock.get());

    // Replies go to the default destination, or to the one given.
    ASSERT_TRUE(sock->SetSendAddr(net_test::Loopback(peer.Port())).IsOk());
    // An empty address stands for the default destination set just before.
    ASSERT_TRUE(sock->Send("reply", 5, Network::SockAddr()).IsOk());
    std::string reply;
    ASSERT_TRUE(peer.Receive(reply));
    EXPECT_EQ(reply, "reply");
}

TEST_F(NetUdpTest, LongDatagramIsCutAndEmptyOneIsNotDelivered) {
    const uint16_t port = net_test::UnusedUdpPort();
    UdpSockInfo info;
    info.recvAddr = net_test::Loopback(port);
    auto sock = OpenBound(info);
    net_test::UdpPeer peer;
    // Of these 2000 bytes 1472 are delivered. The other 528 are dropped and do not come as a
    // datagram of their own, as the count of two shows.
    peer.SendTo(port, std::string(2000, 'x'));
    peer.SendTo(port, "");
    peer.SendTo(port, "last");
    ASSERT_TRUE(receiver->WaitForCount(2));
    // The wait above ends at the second delivery; this pause gives a wrong third one time to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto got = receiver->Datagrams();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 1472u);
    EXPECT_EQ(got[1], "last");
}

TEST_F(NetUdpTest, UnboundAndPortZeroSocketsSendButNeverDeliver) {
    for (const bool portZero : {false, true}) {
        net_test::UdpPeer peer;
        // In the first round no receive address is set at all; in the second one is set with port
        // 0, which lets the system choose the port. Both must behave alike.
        UdpSockInfo info;
        if (portZero)
            info.recvAddr = net_test::Loopback(0);
        info.sendAddr = net_test::Loopback(peer.Port());
        auto sock = OpenBound(info);
        ASSERT_TRUE(sock->Send("hello", 5, Network::SockAddr()).IsOk());
        std::string got;
        ASSERT_TRUE(peer.Receive(got));
        EXPECT_EQ(got, "hello");
        // Answers to the port the system gave it are drained, not delivered, and do not keep
        // the reactor busy.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(sock->Send("x", 1, Network::SockAddr()).IsOk());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(receiver->Datagrams().empty());
        sock->Close();
    }
}

TEST_F(NetUdpTest, SendErrorsNameTheirCause) {
    UdpSockInfo info;
    auto sock = OpenBound(info);
    ErrInfo noDest = sock->Send("x", 1, Network::SockAddr());
    EXPECT_EQ(net_test::FirstLine(noDest), L"UDP socket: send address undefined");
    EXPECT_NE(noDest.GetErrorText().find(L"dest = 'empty'"), std::wstring::npos);
    noDest.Silent();
    sock->Close();
    ErrInfo closed = sock->Send("x", 1, net_test::Loopback(9));
    EXPECT_EQ(net_test::FirstLine(closed), L"Invalid socket");
    closed.Silent();
    ErrInfo setAddr = sock->SetSendAddr(net_test::Loopback(9));
    EXPECT_EQ(net_test::FirstLine(setAddr), L"UDP socket: Invalid socket");
    setAddr.Silent();
    // A refused SetSendAddr must not store the address either.
    EXPECT_FALSE(sock->GetUdpSockInfo().sendAddr.IsSet());
    // A closed socket is not opened again: its events could not be mapped back to it.
    ErrInfo reopen = sock->Open(info);
    EXPECT_EQ(net_test::FirstLine(reopen), L"UDP socket: post-open in netmanager failed");
    reopen.Silent();
    // The failed reopening must not leave a new descriptor in the object.
    EXPECT_EQ(sock->GetUdpSockPtr()->GetSystemHandle(), -1);

    // A failing bind names the address and leaves no descriptor behind.
    UdpSockInfo bad;
    bad.recvAddr = Network::SockAddr(L"192.0.2.77", 5000);
    auto unbindable = reactor->CreateUdpSock();
    ErrInfo bind = unbindable->Open(bad);
    EXPECT_NE(bind.GetErrorStr().find(L"bind() has failed to \"192.0.2.77:5000\""), std::wstring::npos);
    bind.Silent();
    EXPECT_EQ(unbindable->GetUdpSockPtr()->GetSystemHandle(), -1);
}

TEST_F(NetUdpTest, QueuedSendsKeepOrderAndAFullRingDropsAndCounts) {
    net_test::UdpPeer peer;
    // A reactor that is not running yet stands for a stalled one.
    Network::NetManager stalled(L"Stalled", false, false, &net_udp_test::TestClock);
    stalled.LogStatistics();  // starts the minute
    auto sock = stalled.CreateUdpSock();
    UdpSockInfo info;
    // With synchronous sending off, Send puts the datagram into a queue of 100 places that the
    // reactor empties. As the reactor is not running, nothing leaves the queue and it fills up
    // exactly.
    info.syncSend = false;
    info.sendQueueSize = 100;
    info.sendAddr = net_test::Loopback(peer.Port());
    ASSERT_TRUE(sock->Open(info).IsOk());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(sock->Send(std::to_string(i).c_str(), std::to_string(i).size(), Network::SockAddr()).IsOk());
    // The 101st datagram finds no free place. It is refused and the older ones are kept, so the
    // queue still holds 0 to 99.
    ErrInfo overflow = sock->Send("101", 3, Network::SockAddr());
    EXPECT_EQ(net_test::FirstLine(overflow), L"UDP socket: Send buffer overflow");
    overflow.Silent();
    ASSERT_TRUE(stalled.Start());
    for (int i = 0; i < 100; ++i) {
        std::string got;
        ASSERT_TRUE(peer.Receive(got)) << i;
        EXPECT_EQ(got, std::to_string(i));
    }
    std::string extra;
    // A refused datagram must not turn up later, so nothing may follow the hundredth one.
    EXPECT_FALSE(peer.Receive(extra, 200));

    auto log = karbis_test::ProcessLog();
    // Cleared before the clock moves, so that a line found below was logged after this point.
    log->Clear();
    // Ends the minute begun by LogStatistics. The byte count to be logged is 10 numbers of one
    // digit and 90 of two, 10 + 180 = 190; the refused "101" appears as the one drop and not in
    // the bytes.
    net_udp_test::g_clock += 60;
    bool found = false;
    // The reactor notices the new time on its own, so the log is searched up to 40 times at 100
    // ms, about 4 s.
    for (int i = 0; i < 40 && !found; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& text : log->Texts())
            if (text.find(L"STATISTICS: Stalled: IoStat: Sockets=1 UdpSentAsyncBytes=190 UdpSendAsyncDrops=1") == 0)
                found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(NetUdpTest, ReceiverGoneDeliversNothingAndTheSocketStaysOpen) {
    const uint16_t port = net_test::UnusedUdpPort();
    UdpSockInfo info;
    info.recvAddr = net_test::Loopback(port);
    auto sock = OpenBound(info);
    net_test::UdpPeer peer;
    peer.SendTo(port, "one");
    ASSERT_TRUE(receiver->WaitForCount(1));
    receiver.reset();  // the only owner: the socket holds it weakly
    // Enough datagrams to show that the socket copes with a vanished receiver repeatedly and not
    // just once.
    for (int i = 0; i < 50; ++i)
        peer.SendTo(port, "unheard");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reactor->GetNumSockets(), 1u);  // still good for sending
    ASSERT_TRUE(sock->Send("still", 5, net_test::Loopback(peer.Port())).IsOk());
    std::string got;
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got, "still");
    sock->Close();
    // Close takes the socket out of the reactor's count, though the test still holds a pointer to
    // it.
    EXPECT_EQ(reactor->GetNumSockets(), 0u);
}

TEST_F(NetUdpTest, PostProcessingThreadDeliversTheBurstInOrder) {
    // Declared before its socket, so it is destroyed after it.
    Network::NetManager withJobs(L"UdpJobs", true, true);
    const uint16_t port = net_test::UnusedUdpPort();
    auto sock = withJobs.CreateUdpSock();
    UdpSockInfo info;
    info.recvAddr = net_test::Loopback(port);
    info.receiver = receiver;
    ASSERT_TRUE(sock->Open(info).IsOk());
    net_test::UdpPeer peer;
    // A burst the default receive buffer holds whole (it takes 256 small datagrams).
    for (int i = 0; i < 200; ++i)
        peer.SendTo(port, "job " + std::to_string(i));
    ASSERT_TRUE(receiver->WaitForCount(200)) << receiver->Datagrams().size();
    const auto got = receiver->Datagrams();
    // Handing the packets to another thread must not change their order, so they are compared one
    // by one as in the direct case.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(got[i], "job " + std::to_string(i));
    // A job queued for a socket closed meanwhile delivers nothing.
    sock->Close();
    peer.SendTo(port, "late");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver->Datagrams().size(), 200u);
}

TEST_F(NetUdpTest, SuspendedSocketIsServedAgainWhenItsTimeIsUp) {
    const uint16_t port = net_test::UnusedUdpPort();
    UdpSockInfo info;
    info.recvAddr = net_test::Loopback(port);
    auto sock = OpenBound(info);
    // The way a listener out of descriptors backs off: no events for a while, then as before.
    reactor->SuspendSocketEvents(*sock->GetUdpSockPtr(), 400);
    net_test::UdpPeer peer;
    peer.SendTo(port, "waits");
    // Ends about halfway through the 400 ms pause, so a delivery by now would mean that the pause
    // had no effect.
    EXPECT_FALSE(receiver->WaitForCount(1, 200));
    // The datagram was sent during the pause. It waits in the system's receive buffer and must be
    // delivered afterwards without another one arriving to wake the socket.
    ASSERT_TRUE(receiver->WaitForCount(1, 2000));
    EXPECT_EQ(receiver->Datagrams()[0], "waits");
    peer.SendTo(port, "served at once");
    // Shows that the pause has ended for good and later datagrams are not held back.
    EXPECT_TRUE(receiver->WaitForCount(2, 500));
}
