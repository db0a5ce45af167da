/*
 * Tests the UDP socket that goes on trying to open until its address exists, and checks that a
 * reactor without free descriptors does not spin. Two scenarios need a changed environment, so a
 * parent test runs this same binary again through RunChild, under unshare or prlimit, filtered to
 * one child test. An environment variable tells the two roles apart: a child test skips itself in
 * a normal run, and a parent test skips itself in a child. The parent judges the child by its exit
 * code, and skips when the wrapper is not permitted.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "child_program.h"
#include "net_test_peers.h"
#include "network/NetManager.h"
#include "sockets/IUdpSock.h"
#include "sockets/UdpSock.h"
#include "sockets/UdpSockAuto.h"

using Network::UdpSockInfo;

namespace net_udp_auto_test {

std::string SelfExe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length. A failure gives an empty string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Looks through fixed folders instead of PATH, because the sbin folders are often missing from an
// ordinary user's PATH. The first executable match wins, and an empty result means that the tool
// is not there.
std::string FindTool(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// Runs the test binary again for one test, under `wrapper` (a command and its options), with
// KARBIS_NET_CHILD and `environment` ("NAME=value ") set. 0 on success; -1 when the wrapper
// itself is not permitted here. The child's output is printed, and kept in `output` if given.
int RunChild(const std::string& wrapper, const std::string& test, const std::string& environment = {},
             std::string* output = nullptr) {
    // Tries the wrapper on a harmless command first. A failure here means that it is missing or
    // forbidden on this machine, which lets the caller skip instead of reporting a failed test.
    const std::string probe = wrapper + " true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0)
        return -1;
    // The parts are joined as they are, so `environment` must end with a space: "A=1 " becomes
    // "A=1 KARBIS_NET_CHILD=1 timeout 60 ...". The assignments apply to this one command and do
    // not leak into the parent.
    const std::string cmd = karbis_test::UnsetShardCommand() + environment + "KARBIS_NET_CHILD=1 timeout 60 " +
                            wrapper + " '" + SelfExe() + "' --gtest_filter=" + test + " --gtest_color=no";
    const karbis_test::CommandResult run = karbis_test::RunCapturing(cmd);
    std::fputs(run.output.c_str(), stdout);
    if (output != nullptr)
        *output = run.output;
    // A run without a proper exit code is turned into 1, because -1 already means that the wrapper
    // is not permitted and would make the caller skip a real failure.
    return run.exitCode < 0 ? 1 : run.exitCode;
}

bool InChild() {
    return std::getenv("KARBIS_NET_CHILD") != nullptr;
}

template <class Pred>
bool Eventually(Pred pred, int timeoutMs) {
    // The steady clock keeps the wait right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last try after the deadline, so that a condition met during the final sleep still
    // counts. With a time-out of 0 the condition is tested exactly once.
    return pred();
}

// CPU seconds this process has used.
double CpuSeconds() {
    // Adds user and system time over all threads of the process, so the reactor's thread is
    // included. For example, 1 s and 250000 microseconds give 1.25.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace net_udp_auto_test

class NetUdpAutoTest : public ::testing::Test {
protected:
    void SetUp() override {
        reactor = std::make_unique<Network::NetManager>(L"AutoTest", true, false);
        receiver = std::make_shared<net_test::UdpReceiver>();
    }
    std::unique_ptr<Network::NetManager> reactor;
    std::shared_ptr<net_test::UdpReceiver> receiver;
};

TEST_F(NetUdpAutoTest, OpenableSocketWorksThroughItsInnerSocket) {
    auto sock = Network::CreateUdpSockAuto(*reactor);
    const uint16_t port = net_test::UnusedUdpPort();
    UdpSockInfo info;
    info.recvAddr = net_test::Loopback(port);
    info.receiver = receiver;
    ASSERT_TRUE(sock->Open(info).IsOk());
    // The second Open must be refused without harming the first, as the exchange below shows. The
    // prefix is looked for at index 0 because the wrapper, not its inner socket, has to report
    // this error.
    ErrInfo again = sock->Open(info);
    EXPECT_NE(again.GetErrorStr().find(L"Open() - Socket already opened"), std::wstring::npos);
    EXPECT_EQ(again.GetErrorStr().find(L"UdpSockAuto("), 0u);
    again.Silent();
    net_test::UdpPeer peer;
    peer.SendTo(port, "ping");
    ASSERT_TRUE(receiver->WaitForCount(1));
    // The receiver is told about the inner socket, not about the wrapper that the test holds. A
    // receiver that compares pointers has to use GetUdpSockPtr().
    EXPECT_EQ(receiver->Sockets()[0], static_cast<Network::IUdpSock*>(sock->GetUdpSockPtr()));
    ASSERT_TRUE(sock->Send("pong", 4, net_test::Loopback(peer.Port())).IsOk());
    std::string got;
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got, "pong");
    sock->Close();
    // Close drops the inner socket, so a pointer taken earlier must not be used after it.
    EXPECT_EQ(sock->GetUdpSockPtr(), nullptr);
    ErrInfo closed = sock->Send("x", 1, net_test::Loopback(peer.Port()));
    EXPECT_EQ(net_test::FirstLine(closed), L"Send() - socket not opened");
    closed.Silent();
}

TEST_F(NetUdpAutoTest, FailedOpenWaitsAndCloseCancelsTheReopening) {
    auto sock = Network::UdpSockAuto::Create(*reactor);
    UdpSockInfo info;
    info.recvAddr = Network::SockAddr(L"192.0.2.77", 5004);  // on no interface of this host
    info.sendAddr = net_test::Loopback(9);
    // Open reports the bind error to the caller and still keeps the request, so a failed result
    // here does not mean that the socket has given up.
    ErrInfo first = sock->Open(info);
    EXPECT_NE(first.GetErrorStr().find(L"bind() has failed"), std::wstring::npos);
    first.Silent();
    EXPECT_TRUE(sock->IsReopenRequested());
    // While the request is pending, another Open is refused instead of replacing it; the owner has
    // to call Close first.
    ErrInfo second = sock->Open(info);
    EXPECT_NE(second.GetErrorStr().find(L"RecvAddr=\"192.0.2.77:5004\": Open() - Reopen already requested"),
              std::wstring::npos);
    second.Silent();
    ErrInfo send = sock->Send("x", 1, Network::SockAddr());
    EXPECT_EQ(net_test::FirstLine(send), L"Send() - socket not opened");
    send.Silent();
    ErrInfo setAddr = sock->SetSendAddr(net_test::Loopback(10));
    EXPECT_NE(setAddr.GetErrorStr().find(L"SetSendAddr() - socket not opened"), std::wstring::npos);
    setAddr.Silent();
    // The refused SetSendAddr must leave the stored settings alone, so port 9 is still there and
    // not 10.
    EXPECT_EQ(sock->GetUdpSockInfo().sendAddr, net_test::Loopback(9));
    sock->Close();
    EXPECT_FALSE(sock->IsReopenRequested());
    EXPECT_TRUE(sock->TryOpen());  // nothing left to do: the opener drops it
    // TryOpen's true result means that the request is finished, not that a socket was opened.
    EXPECT_EQ(sock->GetUdpSockPtr(), nullptr);
}

// Runs only as the child of AddressAppearingInANamespaceOpensTheSocket, inside its own network
// namespace where it may add addresses.
TEST_F(NetUdpAutoTest, NamespaceChild) {
    if (!net_udp_auto_test::InChild())
        GTEST_SKIP() << "runs as a child process only";
    const std::string ip = net_udp_auto_test::FindTool("ip");
    ASSERT_EQ(std::system((ip + " link set lo up").c_str()), 0);
    auto waiting = Network::CreateUdpSockAuto(*reactor);
    auto cancelled = Network::CreateUdpSockAuto(*reactor);
    UdpSockInfo info;
    info.recvAddr = Network::SockAddr(L"10.77.0.1", 40400);
    info.receiver = receiver;
    ErrInfo e1 = waiting->Open(info);
    ASSERT_FALSE(e1.IsOk());
    e1.Silent();
    // A port of its own, so that if this socket stays closed later, the reason is the Close and
    // not a clash with the waiting one.
    info.recvAddr = Network::SockAddr(L"10.77.0.1", 40401);
    ErrInfo e2 = cancelled->Open(info);
    ASSERT_FALSE(e2.IsOk());
    e2.Silent();
    // Closed before the address exists, so the opener finds the request cancelled once opening
    // would be possible.
    cancelled->Close();

    ASSERT_EQ(std::system((ip + " addr add 10.77.0.1/32 dev lo").c_str()), 0);
    // Nobody calls Open again here: the socket has to open by itself after the address appears.
    // The long limit leaves time for the opener's next pass.
    ASSERT_TRUE(net_udp_auto_test::Eventually([&] { return waiting->GetUdpSockPtr() != nullptr; }, 12000));
    net_test::UdpPeer peer;
    ASSERT_TRUE(waiting->Send("after", 5, net_test::Loopback(peer.Port())).IsOk());
    std::string got;
    ASSERT_TRUE(peer.Receive(got));
    EXPECT_EQ(got, "after");
    // Its receiving side works too.
    auto sender = reactor->CreateUdpSock();
    // Default settings give a socket without a receive address, which is enough for sending.
    ASSERT_TRUE(sender->Open(UdpSockInfo()).IsOk());
    ASSERT_TRUE(sender->Send("in", 2, Network::SockAddr(L"10.77.0.1", 40400)).IsOk());
    ASSERT_TRUE(receiver->WaitForCount(1));
    EXPECT_EQ(receiver->Datagrams()[0], "in");
    // The closed one was looked at in the same pass of the opener and never opened behind its
    // owner's back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cancelled->GetUdpSockPtr(), nullptr);
}

TEST_F(NetUdpAutoTest, AddressAppearingInANamespaceOpensTheSocket) {
    if (net_udp_auto_test::InChild())
        GTEST_SKIP();
    if (net_udp_auto_test::FindTool("ip").empty())
        GTEST_SKIP() << "ip (iproute2) is not installed";
    // The options give the child a network namespace of its own in which it counts as root. It may
    // add addresses there without real privileges and without touching the host's interfaces.
    const int rc = net_udp_auto_test::RunChild("unshare -rn", "NetUdpAutoTest.NamespaceChild");
    if (rc == -1)
        GTEST_SKIP() << "unshare -rn is not permitted here";
    EXPECT_EQ(rc, 0);
}

// Runs only as the child of DescriptorExhaustionCausesNoSpin, under a small descriptor limit.
TEST_F(NetUdpAutoTest, ExhaustionChild) {
    if (!net_udp_auto_test::InChild())
        GTEST_SKIP() << "runs as a child process only";
    net_test::Listener listener;
    struct Link {
        std::shared_ptr<net_test::TcpOwner> owner = std::make_shared<net_test::TcpOwner>();
        std::shared_ptr<Network::ITcpSock> sock;
        int peer = -1;
    };
    // Shared by the connects below. It keeps the owner set last, which the attempt without free
    // descriptors then uses as well.
    Network::TcpSockInfo tinfo;
    tinfo.HostAddr = net_test::Loopback(listener.Port());
    // ASSERT leaves only the lambda it stands in. After a failure the test body goes on, though
    // the test is already marked as failed.
    auto connect = [&](Link& link) {
        link.sock = reactor->CreateTcpSock();
        tinfo.SockManager = link.owner;
        ASSERT_TRUE(link.sock->Open(tinfo).IsOk());
        link.peer = listener.Accept();
        ASSERT_GE(link.peer, 0);
        ASSERT_TRUE(link.owner->WaitUntil([&] { return link.owner->Connects() == 1; }));
    };
    // Data() collects what has come since the link opened, so just its end is compared. After
    // "first" and "second" it holds 11 characters, and the last 6, from index 5, must match. The
    // size is checked first to keep that subtraction from going below zero.
    auto exchange = [&](Link& link, const std::string& text) {
        net_test::WriteAll(link.peer, text);
        ASSERT_TRUE(link.owner->WaitUntil([&] {
            const std::string data = link.owner->Data();
            return data.size() >= text.size() && data.compare(data.size() - text.size(), text.size(), text) == 0;
        }));
    };
    // Closing the peer's end and waiting for the owner's close notice shows that the reactor has
    // handled the hang-up.
    auto hangUp = [&](Link& link) {
        ::close(link.peer);
        ASSERT_TRUE(link.owner->WaitUntil([&] { return !link.owner->Closes().empty(); }));
    };
    const uint16_t port = net_test::UnusedUdpPort();
    UdpSockInfo uinfo;
    uinfo.recvAddr = net_test::Loopback(port);
    uinfo.receiver = receiver;
    auto udp = reactor->CreateUdpSock();
    ASSERT_TRUE(udp->Open(uinfo).IsOk());
    net_test::UdpPeer udpPeer;

    // One full round first, so that every path has run once before the table is full.
    Link warm, link;
    connect(warm);
    exchange(warm, "warm");
    hangUp(warm);
    connect(link);
    exchange(link, "first");
    udpPeer.SendTo(port, "udp one");
    ASSERT_TRUE(receiver->WaitForCount(1));
    // The socket objects are made while descriptors are still free, so the later failure comes
    // from Open and not from making them.
    auto extra = reactor->CreateTcpSock();
    auto udpExtra = reactor->CreateUdpSock();

    std::vector<int> hog;
    // Copies descriptor 0 until the system refuses, which fills the gaps below the limit as well.
    // The failed dup is the last call of the loop, so errno still holds its reason below.
    for (int fd; (fd = ::dup(0)) >= 0;)
        hog.push_back(fd);
    // EMFILE means that this process has reached its own limit. Another error would mean that the
    // table is not full and the rest proves nothing.
    ASSERT_EQ(errno, EMFILE);

    // No descriptor left: opening fails with a clear error ...
    ErrInfo refused = extra->Open(tinfo);
    EXPECT_NE(refused.GetErrorStr().find(L"create socket failed"), std::wstring::npos);
    refused.Silent();
    ErrInfo udpRefused = udpExtra->Open(uinfo);
    EXPECT_EQ(net_test::FirstLine(udpRefused), L"UDP socket: create failed");
    udpRefused.Silent();
    // ... while the open links keep working, and nothing spins.
    exchange(link, "second");
    udpPeer.SendTo(port, "udp two");
    ASSERT_TRUE(receiver->WaitForCount(2));
    // The process should be idle for the next 1.5 s. One spinning thread would use up to 1.5 s of
    // processor time, far above the 0.3 s allowed for background work.
    const double before = net_udp_auto_test::CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(net_udp_auto_test::CpuSeconds() - before, 0.3);
    // With the table still full, the reactor must also notice a peer that leaves.
    hangUp(link);
    for (int fd : hog)
        ::close(fd);
}

TEST_F(NetUdpAutoTest, DescriptorExhaustionCausesNoSpin) {
    if (net_udp_auto_test::InChild())
        GTEST_SKIP();
    // Room for the test program's own descriptors and a few sockets, no more.
    std::string output;
    // Sets the soft and the hard limit to 96, so the child cannot simply raise its soft limit
    // again.
    const int rc = net_udp_auto_test::RunChild("prlimit --nofile=96:96", "NetUdpAutoTest.ExhaustionChild",
                                               karbis_test::kDescriptorChildEnvironment, &output);
    if (rc == -1)
        GTEST_SKIP() << "prlimit is not permitted here";
    EXPECT_EQ(rc, 0);
    // The child's output is judged as well as its exit code, which is why RunChild keeps a copy of
    // it.
    EXPECT_TRUE(karbis_test::OnlyBlindTypeCheckReports(output));
}
