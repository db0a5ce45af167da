/*
 * Runs a TCP socket of the network layer against a plain kernel socket on loopback and checks what
 * the reactor reports and what reaches the wire. The fixture usually opens the socket towards its
 * listener and keeps the accepted end as a raw descriptor, and the tests drive both ends.
 * Callbacks land in a shared owner that records them, so a test waits on that record before it
 * compares bytes, event order or state. Each case runs once per delivery mode.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "net_test_peers.h"
#include "network/INetManager.h"
#include "sockets/BaseSock.h"
#include "sockets/ITcpSock.h"

using Network::ITcpSock;
using Network::TcpSockInfo;

namespace net_tcp_test {

// The seed is fixed, so a run can be repeated with the same bytes. Varied content makes a lost,
// doubled or swapped block show up as a mismatch, which a constant fill could hide.
std::string Pattern(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

}  // namespace net_tcp_test

// Parameter: whether the reactor hands data to a post-processing thread.
class NetTcpTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        reactor.reset(Network::NetFactory::CreateNetManager(L"TcpTest", true, 0, GetParam()));
        owner = std::make_shared<net_test::TcpOwner>();
    }
    void TearDown() override {
        // A test that closes the peer itself sets it to -1; otherwise this would close a
        // descriptor number that may already belong to something else.
        if (peer >= 0)
            ::close(peer);
        sock.reset();
        reactor.reset();
    }
    // Our socket connected to the listener; `peer` is the accepted end.
    void Connect(uint32_t recvPacketSize = 8192) {
        sock = reactor->CreateTcpSock();
        TcpSockInfo info;
        info.HostAddr = net_test::Loopback(listener.Port());
        info.RecvPacketSize = recvPacketSize;
        info.SockManager = owner;
        ErrInfo ei = sock->Open(info);
        ASSERT_TRUE(ei.IsOk()) << ei.GetErrorText().c_str();
        peer = listener.Accept();
        ASSERT_GE(peer, 0);
        // The kernel can complete the handshake and Accept can return before the reactor has
        // called OnConnect, so the state is checked only after the owner has heard of it.
        ASSERT_TRUE(owner->WaitUntil([&] { return owner->Connects() == 1; }));
        ASSERT_EQ(sock->GetConnectState(), Network::Connected);
    }

    std::unique_ptr<Network::INetManager> reactor;
    std::shared_ptr<net_test::TcpOwner> owner;
    std::shared_ptr<ITcpSock> sock;
    net_test::Listener listener;
    int peer = -1;
};

INSTANTIATE_TEST_SUITE_P(Delivery, NetTcpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostProcessing" : "Direct"; });

TEST_P(NetTcpTest, ConnectsOnceAndBytesArriveWholeAndInOrder) {
    Connect();
    const std::string data = net_tcp_test::Pattern(20000, 1);
    net_test::WriteAll(peer, data);
    ASSERT_TRUE(owner->WaitUntil([&] { return owner->Data().size() == data.size(); }));
    EXPECT_EQ(owner->Data(), data);
    for (size_t size : owner->PacketSizes())
        EXPECT_LE(size, 8192u);
    EXPECT_EQ(owner->Connects(), 1);
    EXPECT_TRUE(owner->Errors().empty());

    // And back: a raw send goes out in packets of at most SendPacketSize, every byte once.
    const std::string back = net_tcp_test::Pattern(20000, 2);
    ErrInfo ei = sock->Send(back.data(), back.size());
    ASSERT_TRUE(ei.IsOk());
    EXPECT_EQ(net_test::ReadAll(peer, back.size()), back);
}

TEST_P(NetTcpTest, PeerThatSendsThenClosesLosesNothing) {
    Connect(1000);  // many reads, so the close is reported while data still waits
    const std::string data = net_tcp_test::Pattern(300000, 3);
    std::thread writer([&] {
        net_test::WriteAll(peer, data);
        ::close(peer);
        peer = -1;
    });
    writer.join();
    ASSERT_TRUE(owner->WaitUntil([&] { return !owner->Closes().empty(); }, 10000));
    EXPECT_EQ(owner->Data().size(), data.size());
    EXPECT_TRUE(owner->Data() == data);
    const auto events = owner->Events();
    // The owner folds consecutive data callbacks into one entry, so 300 or more packets still
    // leave just connect, data and close. A close reported between two packets would add entries.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], "close");
    EXPECT_EQ(owner->Closes().size(), 1u);
    EXPECT_TRUE(owner->WaitUntil([&] { return reactor->GetNumSockets() == 0; }));
    EXPECT_EQ(sock->GetConnectState(), Network::Disconnected);
}

TEST_P(NetTcpTest, StalledPeerGetsEveryByteOnceItDrains) {
    Connect();
    // A tiny send buffer on our side, and a peer that reads nothing for a while: the kernel
    // soon refuses more and the rest waits in our queue.
    auto* base = dynamic_cast<Network::BaseSock*>(sock.get());
    ASSERT_NE(base, nullptr);
    const int tiny = 4096;
    ASSERT_EQ(::setsockopt(base->GetSystemHandle(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny)), 0);

    const std::string data = net_tcp_test::Pattern(4 << 20, 4);
    // 4194304 bytes go out in 64 sends of 65536; each has to succeed even when the kernel takes
    // nothing more, because the surplus is queued.
    for (size_t off = 0; off < data.size(); off += 65536)
        ASSERT_TRUE(sock->Send(data.data() + off, std::min<size_t>(65536, data.size() - off)).IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(sock->GetQueueSize(), 0u);
    const std::string got = net_test::ReadAll(peer, data.size(), 20000);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(net_test::Md5Hex(got), net_test::Md5Hex(data));
    EXPECT_EQ(sock->GetQueueSize(), 0u);
}

TEST_P(NetTcpTest, SendersOnSeveralThreadsInterleaveOnlyAtPacketBoundaries) {
    Connect();
    // Each packet: thread letter, sequence number within the thread, kind ('S' single, 'P' and
    // 'Q' the two halves of one array send), then filler of the thread letter.
    static constexpr int kThreads = 4, kRounds = 150, kSize = 3000;
    // Sequence numbers are cut to seven bits to stay non-negative in a char, so 127 is followed by
    // 0; the reader masks its own counter the same way. Each thread sends 450 packets and so wraps
    // three times.
    auto make = [](int t, int seq, char kind) {
        std::string body(kSize, static_cast<char>('A' + t));
        body[1] = static_cast<char>(seq & 0x7F);
        body[2] = kind;
        auto packet = std::make_shared<Network::Packet>(kSize);
        packet->Append(body.data(), body.size());
        return packet;
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            int seq = 0;
            for (int i = 0; i < kRounds; ++i) {
                ErrInfo single = sock->Send(make(t, seq++, 'S'));
                EXPECT_TRUE(single.IsOk());
                std::shared_ptr<Network::Packet> pair[2] = {make(t, seq, 'P'), make(t, seq + 1, 'Q')};
                seq += 2;
                ErrInfo array = sock->Send(pair, 2);
                EXPECT_TRUE(array.IsOk());
            }
        });
    for (auto& t : senders)
        t.join();
    const size_t total = size_t(kThreads) * kRounds * 3 * kSize;
    const std::string got = net_test::ReadAll(peer, total);
    ASSERT_EQ(got.size(), total);
    int next[kThreads] = {};
    char previousKind = 'S';
    // With equal packet sizes a packet has to start at every multiple of 3000; a split one would
    // put a foreign letter into the header or the filler.
    for (size_t off = 0; off < got.size(); off += kSize) {
        const int t = got[off] - 'A';
        ASSERT_TRUE(t >= 0 && t < kThreads) << "torn packet at " << off;
        ASSERT_EQ(static_cast<int>(got[off + 1]), next[t] & 0x7F) << "out of order at " << off;
        ++next[t];
        const char kind = got[off + 2];
        // Works in both directions: a Q has to follow a P directly, and a P may be followed by
        // nothing but a Q. Starting from S rules out a Q at the very front.
        ASSERT_EQ(kind == 'Q', previousKind == 'P') << "array split at " << off;
        previousKind = kind;
        ASSERT_EQ(got.compare(off + 3, kSize - 3, std::string(kSize - 3, static_cast<char>('A' + t))), 0)
            << "torn packet at " << off;
    }
}

TEST_P(NetTcpTest, RefusedPortGivesAnErrorAndNeverAConnect) {
    sock = reactor->CreateTcpSock();
    TcpSockInfo info;
    info.HostAddr = net_test::Loopback(net_test::UnusedTcpPort());
    info.SockManager = owner;
    ErrInfo ei = sock->Open(info);
    // A non-blocking connect may be refused at once, and then Open returns the error, or later,
    // and then the owner hears of it. Both are accepted.
    if (ei.IsOk()) {
        ASSERT_TRUE(owner->WaitUntil([&] { return !owner->Errors().empty(); }));
        EXPECT_NE(owner->Errors()[0].find(L"NetManager: non-blocking connect() failure"), std::wstring::npos);
    } else {
        ei.Silent();
    }
    // Leaves time for a stray connect or a second error to arrive before their absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(owner->Connects(), 0);
    // Zero when Open itself failed, one when the refusal came through the owner.
    EXPECT_LE(owner->Errors().size(), 1u);
    EXPECT_EQ(sock->GetConnectState(), Network::Disconnected);
    EXPECT_EQ(reactor->GetNumSockets(), 0u);
    ErrInfo send = sock->Send("x", 1);
    EXPECT_EQ(net_test::FirstLine(send), L"TCP send failure : Socket is not open");
    EXPECT_TRUE(send.IsSilent());
}

TEST_P(NetTcpTest, OpenRefusalsAndSendsBeforeConnect) {
    sock = reactor->CreateTcpSock();
    TcpSockInfo info;
    info.SockManager = owner;
    ErrInfo noAddr = sock->Open(info);
    EXPECT_EQ(net_test::FirstLine(noAddr), L"outgoing TCP connection: undefined address");
    noAddr.Silent();
    EXPECT_FALSE(sock->IsHandleValid());

    // The failed Open must leave the socket usable: the same object is opened again, now with an
    // address.
    info.HostAddr = net_test::Loopback(listener.Port());
    ASSERT_TRUE(sock->Open(info).IsOk());
    ErrInfo twice = sock->Open(info);
    EXPECT_EQ(net_test::FirstLine(twice), L"outgoing TCP connection: can not open socket");
    twice.Silent();
    // The cast selects the raw-buffer overload. An empty send has to succeed with a null pointer,
    // whether or not the connection is up yet.
    EXPECT_TRUE(sock->Send(static_cast<const void*>(nullptr), size_t(0)).IsOk());
    peer = listener.Accept();
    // Without this wait Close could come before OnConnect, and the event list below could be
    // empty.
    ASSERT_TRUE(owner->WaitUntil([&] { return owner->Connects() == 1; }));
    sock->Close();
    sock->Close();
    EXPECT_EQ(net_test::ReadAll(peer, 1, 2000), "");  // the peer sees the close
    ErrInfo after = sock->Send("x", 1);
    EXPECT_EQ(net_test::FirstLine(after), L"TCP send failure : Socket is not open");
    EXPECT_EQ(owner->Events(), std::vector<std::string>{"connect"});  // Close tells nobody
}

TEST_P(NetTcpTest, OwnerGoneStopsTheConnection) {
    Connect();
    // The TcpSockInfo in Connect is already gone, so this drops the last reference on the test's
    // side; the test relies on the socket not keeping its owner alive.
    owner.reset();
    net_test::WriteAll(peer, "orphan data");
    // Nobody can take the data: the socket closes instead of reading and dropping forever.
    EXPECT_EQ(net_test::ReadAll(peer, 1, 5000), "");
    EXPECT_EQ(reactor->GetNumSockets(), 0u);
}
