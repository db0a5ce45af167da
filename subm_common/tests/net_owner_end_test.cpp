// An owner whose last reference goes inside one of its socket's callbacks: its end must not run
// under that socket's lock, since an owner's end may join a thread of its own that closes the
// socket. The owners here end that way; a thread of theirs that cannot close within 5 s shows
// the fault (the test fails instead of hanging).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "net_test_peers.h"
#include "network/INetManager.h"
#include "sockets/ITcpListenSock.h"
#include "sockets/ITcpSock.h"
#include "sockets/IUdpSock.h"
#include "wait_until.h"

namespace net_owner_end_test {

using namespace std::chrono_literals;

// What the test and an owner tell each other about the owner's end.
struct EndProbe : std::enable_shared_from_this<EndProbe> {
    std::atomic<bool> inCallback{false};
    std::atomic<bool> released{false};  // the test let go of the owner
    std::atomic<bool> closed{false};    // the owner's thread closed the socket
    std::atomic<bool> blocked{false};   // ... but not within 5 s
    std::atomic<bool> ended{false};     // the owner's destructor is through

    // The first callback tells the test and stays until the test let go of the owner.
    void Park() {
        if (inCallback.exchange(true))
            return;
        (void)karbis_test::WaitUntil([&] { return released.load(); }, 10s);
    }
    // An owner's end: a thread of its own closes the socket and is joined.
    template <class Sock>
    void CloseOnOwnThread(std::shared_ptr<Sock> sock) {
        std::thread closer([self = shared_from_this(), sock = std::move(sock)] {
            sock->Close();
            self->closed = true;
        });
        if (karbis_test::WaitUntil([&] { return closed.load(); }, 5s)) {
            closer.join();
        } else {
            blocked = true;
            closer.detach();
        }
        ended = true;
    }
};

// The end all three owners share: their own thread closes their socket.
template <class Sock>
class ClosesOnItsEnd {
public:
    explicit ClosesOnItsEnd(std::shared_ptr<EndProbe> probe) : _probe(std::move(probe)) {}
    ~ClosesOnItsEnd() { _probe->CloseOnOwnThread(sock); }
    ClosesOnItsEnd(const ClosesOnItsEnd&) = delete;
    ClosesOnItsEnd& operator=(const ClosesOnItsEnd&) = delete;

    std::shared_ptr<Sock> sock;

protected:
    std::shared_ptr<EndProbe> _probe;
};

class ClosingTcpOwner final : public Network::ITcpSockManager, public ClosesOnItsEnd<Network::ITcpSock> {
public:
    using ClosesOnItsEnd::ClosesOnItsEnd;
    void OnConnect(Network::ITcpSock*) override {}
    void OnDataReceived(Network::ITcpSock*, const std::shared_ptr<Network::Packet>&) override {}
    void OnError(Network::ITcpSock*, const ErrInfo& error) override {
        error.Silent();
        _probe->Park();
    }
    void OnClose(Network::ITcpSock*, const ErrInfo& error) override {
        error.Silent();
        _probe->Park();
    }
};

class ClosingListenOwner final : public Network::ITcpListenSockManager,
                                 public ClosesOnItsEnd<Network::ITcpListenSock> {
public:
    using ClosesOnItsEnd::ClosesOnItsEnd;
    std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                     const std::shared_ptr<Network::ITcpSock>&) override {
        _probe->Park();
        return {};
    }
    void OnError(Network::ITcpListenSock*, const ErrInfo& error) override { error.Silent(); }
};

class ClosingUdpReceiver final : public Network::IUdpReceiver, public ClosesOnItsEnd<Network::IUdpSock> {
public:
    using ClosesOnItsEnd::ClosesOnItsEnd;
    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet>, const Network::SockAddr&) override {
        _probe->Park();
    }
    void OnError(Network::IUdpSock*, ErrInfo error) override { error.Silent(); }
};

// Waits for the owner's callback, lets go of the test's references inside it, and checks that the
// owner's end could close its socket.
void ExpectOwnerEndsOutsideTheSocketLock(EndProbe& probe, const std::function<void()>& letGo) {
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return probe.inCallback.load(); }, 10s)) << "no callback came";
    letGo();
    probe.released = true;
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return probe.ended.load(); }, 20s)) << "the owner never ended";
    EXPECT_FALSE(probe.blocked.load()) << "the owner was destroyed under its socket's lock";
    // A blocked close ends once the callback is over; the reactor outlives it.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return probe.closed.load(); }, 20s));
}

enum class PeerEnd { Resets, Closes, Refuses };

struct TcpEndCase {
    const char* name;
    PeerEnd end;
    bool postProcessing;
};

void PrintTo(const TcpEndCase& c, std::ostream* os) {
    *os << c.name;
}

class NetOwnerEndTcp : public ::testing::TestWithParam<TcpEndCase> {};

TEST_P(NetOwnerEndTcp, LastReferenceGoneInACallbackEndsTheOwnerOutsideTheLock) {
    const TcpEndCase& c = GetParam();
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"OwnerEndTest", true, 0, c.postProcessing));
    net_test::Listener listener;
    auto probe = std::make_shared<EndProbe>();
    auto owner = std::make_shared<ClosingTcpOwner>(probe);
    owner->sock = reactor->CreateTcpSock();
    Network::TcpSockInfo info;
    info.HostAddr = net_test::Loopback(c.end == PeerEnd::Refuses ? net_test::UnusedTcpPort() : listener.Port());
    info.SockManager = owner;
    ErrInfo opened = owner->sock->Open(info);
    if (!opened.IsOk()) {
        opened.Silent();
        ASSERT_EQ(c.end, PeerEnd::Refuses);
        GTEST_SKIP() << "the refusal came at once, before any callback";
    }
    if (c.end != PeerEnd::Refuses) {
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        if (c.end == PeerEnd::Resets) {
            const linger reset{1, 0};
            ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        ::close(peer);
    }
    ExpectOwnerEndsOutsideTheSocketLock(*probe, [&] { owner.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Ends, NetOwnerEndTcp,
                         ::testing::Values(TcpEndCase{"PeerResets", PeerEnd::Resets, false},
                                           TcpEndCase{"PeerCloses", PeerEnd::Closes, false},
                                           TcpEndCase{"ConnectRefused", PeerEnd::Refuses, false},
                                           TcpEndCase{"PeerResetsPostProcessing", PeerEnd::Resets, true},
                                           TcpEndCase{"PeerClosesPostProcessing", PeerEnd::Closes, true}),
                         [](const ::testing::TestParamInfo<TcpEndCase>& p) { return std::string(p.param.name); });

TEST(NetOwnerEnd, ListenerOwnerGoneInAnAcceptEndsOutsideTheLock) {
    std::unique_ptr<Network::INetManager> reactor(Network::NetFactory::CreateNetManager(L"OwnerEndTest", true, 0, false));
    auto probe = std::make_shared<EndProbe>();
    auto owner = std::make_shared<ClosingListenOwner>(probe);
    owner->sock = reactor->CreateTcpListenSock();
    const uint16_t port = net_test::UnusedTcpPort();
    Network::TcpListenSockInfo info;
    info.BindAddr = net_test::Loopback(port);
    info.ListenSockManager = owner;
    ASSERT_TRUE(owner->sock->Open(info).IsOk());
    const int client = net_test::ConnectLoopback(port);
    ASSERT_GE(client, 0);
    ExpectOwnerEndsOutsideTheSocketLock(*probe, [&] { owner.reset(); });
    ::close(client);
}

TEST(NetOwnerEnd, UdpReceiverGoneInADatagramEndsOutsideTheLock) {
    for (const bool postProcessing : {false, true}) {
        SCOPED_TRACE(postProcessing ? "post-processing" : "direct");
        std::unique_ptr<Network::INetManager> reactor(
            Network::NetFactory::CreateNetManager(L"OwnerEndTest", true, 0, postProcessing));
        auto probe = std::make_shared<EndProbe>();
        auto receiver = std::make_shared<ClosingUdpReceiver>(probe);
        receiver->sock = reactor->CreateUdpSock();
        const uint16_t port = net_test::UnusedUdpPort();
        Network::UdpSockInfo info;
        info.recvAddr = net_test::Loopback(port);
        info.receiver = receiver;
        ASSERT_TRUE(receiver->sock->Open(info).IsOk());
        net_test::UdpPeer peer;
        peer.SendTo(port, "one datagram");
        ExpectOwnerEndsOutsideTheSocketLock(*probe, [&] { receiver.reset(); });
    }
}

}  // namespace net_owner_end_test
