/*
 * Exercises listening sockets, connection placement and timers of the reactors over real loopback
 * sockets. In the fixture's tests a client connects with plain socket calls, the listener asks the
 * Acceptor for an owner, and the Echo it names sends the bytes back, so a correct reply shows that
 * the connection was accepted and served. The Acceptor also records the reactor of each connection
 * under a mutex, because the test thread reads that list while a reactor may be adding to it. The
 * timer test uses neither of them: it leaves its reactor unstarted and runs the timer passes by
 * hand.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "net_test_peers.h"
#include "net_tls_peers.h"
#include "network/INetManager.h"
#include "network/INetManagerMulti.h"
#include "network/NetManager.h"
#include "network/NetManagerMulti.h"
#include "sockets/BaseSock.h"
#include "sockets/ITcpListenSock.h"
#include "sockets/ITcpSock.h"
#include "sockets/IUdpSock.h"
#include "sockets/TcpListenSock.h"

namespace net_listen_cases {

// Echoes what it receives.
class Echo : public net_test::TcpOwner {
public:
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override {
        net_test::TcpOwner::OnDataReceived(sock, packet);
        // The result is silenced and not checked: a client may already have closed its end, and
        // the tests judge the echo by what the client reads.
        ErrInfo sent = sock->Send(packet->GetDataPtr(), packet->GetDataSize());
        sent.Silent();
    }
};

// Hands every connection to `target` (empty: refuses) and remembers the reactor it landed on.
class Acceptor : public Network::ITcpListenSockManager {
public:
    // The connection is recorded before the owner is returned, so a refused connection counts as
    // well. The lock also covers the copy of target handed back.
    std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                     const std::shared_ptr<Network::ITcpSock>& connection) override {
        std::lock_guard<std::mutex> lock(mutex);
        reactors.push_back(&connection->GetNetManager());
        return target;
    }
    void OnError(Network::ITcpListenSock*, const ErrInfo&) override {}
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return reactors.size();
    }

    // Weak, so it does not keep the owner alive: the fixture's echo member does. Resetting it
    // makes every later connection a refused one.
    std::weak_ptr<Network::ITcpSockManager> target;
    std::mutex mutex;
    // In the order of acceptance. The pointers own nothing and serve only for comparison by
    // address.
    std::vector<Network::INetManager*> reactors;
};

// Connects with a blocking socket. The caller owns the returned descriptor and closes it; on a
// failed connect the socket is closed here and -1 comes back.
int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const Network::SockAddr target = net_test::Loopback(port);
    // The address is a named local so that it still exists when connect() reads through this
    // pointer.
    const sockaddr_in* addr = target;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket on which the timer table can be exercised: it owns a real descriptor.
class TimerProbe : public Network::BaseSock, public std::enable_shared_from_this<TimerProbe> {
public:
    explicit TimerProbe(Network::INetManagerImpl& reactor) : BaseSock(reactor, L"TimerProbe") {
        // A datagram socket that is neither bound nor connected: the timer table only needs a
        // descriptor to be there, and no traffic will arrive on it.
        _SetHandle(::socket(AF_INET, SOCK_DGRAM, 0));
    }
    ~TimerProbe() override { Drop(); }
    // Takes the descriptor away from the base class and closes it. The timer test calls this by
    // hand and the destructor calls it again, so -1, meaning nothing was held, must be accepted.
    void Drop() {
        const int fd = DetachSystemHandle();
        if (fd != -1)
            ::close(fd);
    }
    // Works only for a probe owned by a shared_ptr, which is why the test creates its probes with
    // make_shared.
    std::shared_ptr<BaseSock> SharedFromThis() override { return shared_from_this(); }
    void Close() override {}
    bool HandleSocketEvents(unsigned int) override { return false; }
    uint32_t GetLoadFactor() const override { return 0; }
    // The count is the only trace a timer leaves, so a test can tell one firing from none or two.
    void OnTimerEvent() override { ++fired; }
    void implOnError(const ErrInfo&) override {}
    void implOnClose(const ErrInfo&) override {}
    std::atomic<int> fired{0};
};

}  // namespace net_listen_cases

class NetListenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No fixture test calls Start() on this reactor, in contrast to the pool test, which
        // passes false here and starts its pool itself.
        reactor.reset(Network::NetFactory::CreateNetManager(L"ListenTest", true, 0, false));
        acceptor = std::make_shared<net_listen_cases::Acceptor>();
        echo = std::make_shared<net_listen_cases::Echo>();
        acceptor->target = echo;
    }
    // Opens the fixture's listener on the given reactor and returns its port. The reactor is a
    // parameter so that a pool can be used in place of the fixture's own. A failure is reported
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    uint16_t Listen(Network::INetManager& on) {
        listener = on.CreateTcpListenSock();
        const uint16_t port = net_test::UnusedTcpPort();
        Network::TcpListenSockInfo info;
        info.BindAddr = net_test::Loopback(port);
        info.ListenSockManager = acceptor;
        ErrInfo ei = listener->Open(info);
        EXPECT_TRUE(ei.IsOk()) << ei.GetErrorText().c_str();
        return port;
    }
    // Members are destroyed in reverse order: the listener goes first and the reactor it was
    // created on goes last.
    std::unique_ptr<Network::INetManager> reactor;
    std::shared_ptr<net_listen_cases::Acceptor> acceptor;
    std::shared_ptr<net_listen_cases::Echo> echo;
    std::shared_ptr<Network::ITcpListenSock> listener;
};

TEST_F(NetListenTest, OpenRefusesAnUnsetAddressAndAPortInUse) {
    auto sock = reactor->CreateTcpListenSock();
    // A default info carries no bind address, so Open has to fail before there is anything to
    // bind.
    ErrInfo unset = sock->Open(Network::TcpListenSockInfo{});
    EXPECT_EQ(net_test::FirstLine(unset), L"server socket: undefined local address for listening");
    unset.Silent();

    net_test::Listener holder;  // bound without SO_REUSEADDR
    Network::TcpListenSockInfo info;
    info.BindAddr = net_test::Loopback(holder.Port());
    info.ListenSockManager = acceptor;
    auto second = reactor->CreateTcpListenSock();
    ErrInfo inUse = second->Open(info);
    EXPECT_NE(net_test::FirstLine(inUse).find(L"bind() has failed"), std::wstring::npos);
    EXPECT_NE(net_test::FirstLine(inUse).find(L" -1 ("), std::wstring::npos);
    // The system's error number must survive in the ErrInfo, not just its text.
    EXPECT_EQ(inUse.GetErrorCode(), static_cast<uint32_t>(EADDRINUSE));
    inUse.Silent();
    // The failed one is closed and out of the table; the never-opened one stays until closed.
    EXPECT_EQ(reactor->GetNumSockets(), 1u);
}

TEST_F(NetListenTest, TwoHundredClientsInALoopAreEachServed) {
    const uint16_t port = Listen(*reactor);
    for (int i = 0; i < 200; ++i) {
        const int fd = net_listen_cases::ConnectTo(port);
        ASSERT_GE(fd, 0) << i;
        const std::string line = "client " + std::to_string(i) + "\n";
        net_test::WriteAll(fd, line);
        // Waiting for the echo keeps the clients strictly one after another: client 0 is served
        // before client 1 connects.
        EXPECT_EQ(net_test::ReadAll(fd, line.size(), 5000), line) << i;
        ::close(fd);
    }
    // No polling is needed here: each echo already proves that its OnAccept had run.
    EXPECT_EQ(acceptor->Count(), 200u);
    // Every connection went away with its client: only the listener stays in the table.
    EXPECT_TRUE(net_tls_test::PollUntil([&] { return reactor->GetNumSockets() == 1; }, 5000));
}

TEST_F(NetListenTest, AnOwnerRefusingTheConnectionClosesItAtOnce) {
    // An expired or empty owner is the refusal. It is set before Listen so that no connection can
    // still get the echo.
    acceptor->target.reset();
    const uint16_t port = Listen(*reactor);
    const int fd = net_listen_cases::ConnectTo(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_test::ReadAll(fd, 16, 5000), "");
    // An empty read alone could also mean that the 5000 ms had run out. Ending within 2000 ms
    // shows that the connection was closed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(acceptor->Count(), 1u);
    ::close(fd);
}

TEST_F(NetListenTest, ClosingTheListenerLeavesAcceptedConnectionsAlive) {
    const uint16_t port = Listen(*reactor);
    const int fd = net_listen_cases::ConnectTo(port);
    ASSERT_GE(fd, 0);
    // connect() succeeds as soon as the kernel has queued the connection. Without this wait the
    // listener could close while the connection is still in its queue, and the test would not be
    // about an accepted one.
    ASSERT_TRUE(net_tls_test::PollUntil([&] { return acceptor->Count() == 1; }, 5000));
    listener->Close();
    // The port must refuse new clients while the accepted one below still gets its echo.
    EXPECT_LT(net_listen_cases::ConnectTo(port), 0);
    net_test::WriteAll(fd, "still here");
    EXPECT_EQ(net_test::ReadAll(fd, 10, 5000), "still here");
    ::close(fd);
}

TEST(NetMultiReactor, PoolSizesNamesAndPlacementByLoad) {
    struct SizeCase {
        unsigned count;
        size_t slaves;
    };
    // Counts below two still give two slaves: 0 and 1 both become 2, while 2 and 4 are taken as
    // they are.
    for (const SizeCase c : {SizeCase{0, 2}, SizeCase{1, 2}, SizeCase{2, 2}, SizeCase{4, 4}}) {
        std::unique_ptr<Network::INetManager> pool(Network::NetFactory::CreateNetManagerMulti(L"X", false, c.count, false));
        auto* multi = dynamic_cast<Network::NetManagerMulti*>(pool.get());
        ASSERT_NE(multi, nullptr);
        ASSERT_EQ(multi->Slaves().size(), c.slaves);
        for (size_t i = 0; i < c.slaves; ++i)
            EXPECT_EQ(multi->Slaves()[i]->Name(), L"X:" + std::to_wstring(i));
    }
    // CreateNetManager picks the kind by its count: 1 gives a plain reactor, 3 gives a pool.
    std::unique_ptr<Network::INetManager> single(Network::NetFactory::CreateNetManager(L"S", false, 1, false));
    EXPECT_EQ(dynamic_cast<Network::NetManagerMulti*>(single.get()), nullptr);
    std::unique_ptr<Network::INetManager> viaFactory(Network::NetFactory::CreateNetManager(L"F", false, 3, false));
    EXPECT_NE(dynamic_cast<Network::NetManagerMulti*>(viaFactory.get()), nullptr);

    std::unique_ptr<Network::INetManager> pool(Network::NetFactory::CreateNetManagerMulti(L"P", false, 2, false));
    auto* multi = dynamic_cast<Network::NetManagerMulti*>(pool.get());
    Network::INetManager* s0 = multi->Slaves()[0].get();
    Network::INetManager* s1 = multi->Slaves()[1].get();
    // Each TCP socket carries the default load of 1000.
    std::vector<std::shared_ptr<Network::ITcpSock>> keep;
    // Equal loads go to the first slave. From 0/0 the sockets land on s0 (1000/0), s1 (1000/1000),
    // s0 (2000/1000) and s1 (2000/2000).
    const Network::INetManager* expected[] = {s0, s1, s0, s1};
    for (const Network::INetManager* want : expected) {
        EXPECT_EQ(multi->GetLeastLoadedNetManager(), want);
        keep.push_back(multi->CreateTcpSock());
        EXPECT_EQ(&keep.back()->GetNetManager(), want);
    }
    // A group stays together on the reactor that was least loaded at the start. At 2000/2000 that
    // is s0, so all three go there and the loads become 5000/2000.
    auto group = multi->CreateTcpSocks(3);
    ASSERT_EQ(group.size(), 3u);
    for (auto& sock : group)
        EXPECT_EQ(&sock->GetNetManager(), s0);
    EXPECT_TRUE(multi->CreateUdpSocks(0).empty());
    // Four single sockets and the group of three; the empty UDP group adds nothing.
    EXPECT_EQ(multi->GetNumSockets(), 7u);
    EXPECT_EQ(multi->GetLoadFactor(), s0->GetLoadFactor() + s1->GetLoadFactor());
    EXPECT_EQ(s0->GetLoadFactor(), 5000u);

    EXPECT_TRUE(pool->Start());
    // Starting a running pool again succeeds, and the second Stop() below must be just as
    // harmless.
    EXPECT_TRUE(pool->Start());
    EXPECT_TRUE(s0->IsStarted() && s1->IsStarted());
    pool->Stop();
    EXPECT_FALSE(pool->IsStarted() || s0->IsStarted() || s1->IsStarted());
    pool->Stop();
}

TEST_F(NetListenTest, MultiReactorListenerPlacesEachConnectionOnTheLeastLoadedReactor) {
    std::unique_ptr<Network::INetManager> pool(Network::NetFactory::CreateNetManagerMulti(L"M", true, 2, false));
    auto* multi = dynamic_cast<Network::NetManagerMulti*>(pool.get());
    Network::INetManager* s0 = multi->Slaves()[0].get();
    Network::INetManager* s1 = multi->Slaves()[1].get();
    const uint16_t port = Listen(*pool);  // on slave 0, load 1000
    EXPECT_EQ(&listener->GetNetManager(), s0);
    std::vector<int> clients;
    // The listener counts as load too. From 1000/0 the connections go to s1 (1000/1000), s0 on the
    // tie (2000/1000), s1 (2000/2000) and s0 again.
    const Network::INetManager* expected[] = {s1, s0, s1, s0};
    for (size_t i = 0; i < 4; ++i) {
        clients.push_back(net_listen_cases::ConnectTo(port));
        // Each connection has to be placed before the next client comes, otherwise its load might
        // not be counted and the order would not be fixed.
        ASSERT_TRUE(net_tls_test::PollUntil([&] { return acceptor->Count() == i + 1; }, 5000));
    }
    // The list is read without the mutex: all four connections are in and no further client
    // connects.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(acceptor->reactors[i], expected[i]) << i;
    // Data flows on whichever reactor serves the connection.
    for (int fd : clients) {
        net_test::WriteAll(fd, "ping");
        EXPECT_EQ(net_test::ReadAll(fd, 4, 5000), "ping");
        ::close(fd);
    }
    // The listener sits in a fixture member, which outlives the local pool. It is closed and
    // released here, before the pool it belongs to is destroyed.
    listener->Close();
    listener.reset();
}

TEST(NetTlsTimers, FireOnceAfterTheirTimeAndNotWhenCleared) {
    // Left unstarted, so timers are looked at only when RunTimers() is called below, on this
    // thread.
    Network::NetManager reactor(L"Timers", false, false);
    auto probe = std::make_shared<net_listen_cases::TimerProbe>(reactor);
    auto other = std::make_shared<net_listen_cases::TimerProbe>(reactor);
    EXPECT_EQ(reactor.RunTimers(), Network::NetManager::kMaxWaitMs);  // none: the longest wait

    ASSERT_TRUE(reactor.SetTimerEvent(*probe, 200));
    ASSERT_TRUE(reactor.SetTimerEvent(*other, 100));
    ASSERT_TRUE(reactor.SetTimerEvent(*other, 150));  // re-armed: one entry
    EXPECT_EQ(reactor.GetTimerCount(), 2u);
    // The wait runs to the nearest timer, the one at 150 ms. More than 100 shows that re-arming
    // replaced the first time and did not add a second one.
    const int wait = reactor.RunTimers();
    EXPECT_GT(wait, 100);
    EXPECT_LE(wait, 150);
    EXPECT_TRUE(reactor.ClearTimerEvent(*other));
    EXPECT_TRUE(reactor.ClearTimerEvent(*other));  // still in the table until the next pass
    // 220 ms is past both times, so the cleared timer would have fired too if clearing had not
    // worked.
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    reactor.RunTimers();
    EXPECT_EQ(probe->fired.load(), 1);
    EXPECT_EQ(other->fired.load(), 0);
    EXPECT_EQ(reactor.GetTimerCount(), 0u);
    EXPECT_FALSE(reactor.ClearTimerEvent(*other));

    // A socket that lost its descriptor before its time is not called.
    ASSERT_TRUE(reactor.SetTimerEvent(*probe, 10));
    probe->Drop();
    // Without a descriptor a timer cannot be set at all, while the one set before the drop is
    // still in the table and is discarded by the next pass.
    EXPECT_FALSE(reactor.SetTimerEvent(*probe, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reactor.RunTimers();
    EXPECT_EQ(probe->fired.load(), 1);
    EXPECT_EQ(reactor.GetTimerCount(), 0u);
}

TEST_F(NetListenTest, ListenerOutOfDescriptorsBacksOffAndAcceptsOnceTheyAreBack) {
    // The environment variable tells the child from the parent: the child finds it set, skips this
    // branch and runs the body below.
    if (karbis_test::kSanitizerNeedsDescriptors && std::getenv("KARBIS_DESCRIPTOR_CHILD") == nullptr) {
        // The sanitizers of this build need descriptors of their own: the test runs in a child
        // that tolerates their blind report (child_program.h).
        char self[4096];
        // readlink() does not terminate the text, so the path is built from n bytes.
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(n, 0);
        // The filter names this very test and must follow it if it is renamed. The shard variables
        // are unset so that sharding cannot filter the test out of the child.
        const karbis_test::CommandResult run = karbis_test::RunCapturing(
            karbis_test::UnsetShardCommand() + karbis_test::kDescriptorChildEnvironment +
            "KARBIS_DESCRIPTOR_CHILD=1 timeout 120 '" + std::string(self, static_cast<size_t>(n)) +
            "' --gtest_color=no --gtest_filter=NetListenTest.ListenerOutOfDescriptorsBacksOffAndAcceptsOnceTheyAreBack");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(karbis_test::OnlyBlindTypeCheckReports(run.output)) << run.output;
        return;
    }
    const uint16_t port = Listen(*reactor);
    // The client's descriptor exists before the process runs out.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    std::vector<int> hog;
    // Takes every free descriptor by duplicating standard input until the call fails.
    for (int fd; (fd = ::dup(0)) >= 0;)
        hog.push_back(fd);
    // EMFILE means that the process reached its own limit, which is the case under test. Other
    // reasons for dup() to fail would not do.
    ASSERT_EQ(errno, EMFILE);
    const Network::SockAddr target = net_test::Loopback(port);
    const sockaddr_in* addr = target;
    // This succeeds without an accept, since the kernel completes the handshake into the
    // listener's queue. The result is checked only after the descriptors are back, so that a
    // failure does not leave the process without them.
    const int rc = ::connect(client, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in));
    // The reactor cannot accept it, and does not spin on the pending connection meanwhile.
    const double before = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        // User and system time of the whole process in seconds, so the reactor's thread is
        // included.
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const double used = static_cast<double>(after.ru_utime.tv_sec + after.ru_stime.tv_sec) +
                        static_cast<double>(after.ru_utime.tv_usec + after.ru_stime.tv_usec) / 1e6 - before;
    // Taken before the descriptors go back, because the listener may accept at any moment after
    // that.
    const size_t acceptedWhileOut = acceptor->Count();
    for (int fd : hog)
        ::close(fd);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(acceptedWhileOut, 0u);
    // A thread spinning on the pending connection would use close to the full second of the sleep;
    // a listener that backs off stays well below 0.3 s.
    EXPECT_LT(used, 0.3);
    // No new client arrives to wake the listener: it has to come back by itself for the connection
    // that is still queued.
    ASSERT_TRUE(net_tls_test::PollUntil([&] { return acceptor->Count() == 1; }, 3000));
    net_test::WriteAll(client, "back");
    EXPECT_EQ(net_test::ReadAll(client, 4, 5000), "back");
    ::close(client);
}
