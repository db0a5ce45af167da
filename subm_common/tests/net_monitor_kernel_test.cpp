// The network monitor against the real kernel, inside a network namespace of the test's own,
// and its socket set-up refused under a small descriptor limit.

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_program.h"
#include "netlink_test_util.h"
#include "network/NetMonitor.h"

namespace net_monitor_kernel_test {

using Network::InterfaceState;
using Network::NetAddress;
using Network::NetInterface;

// Set in the environment of a child process only. The child tests skip when their variable is
// absent, the parent tests when it is present, so neither kind runs in the other's place and the
// parent does not start itself again.
constexpr const char* kNamespaceChildVar = "KARBIS_NETMON_NS_CHILD";
constexpr const char* kDescriptorChildVar = "KARBIS_NETMON_FD_CHILD";

karbis_test::CommandResult KernelSh(const std::string& command) {
    return karbis_test::RunCapturing(command);
}

std::vector<std::string> MonitorView(const Network::NetMonitor& monitor) {
    std::vector<std::string> lines;
    for (const auto& iface : monitor.ListNetworkInterfaces()) {
        lines.push_back("link " + std::to_string(iface->index) + " " + iface->name + " " + std::to_string(iface->mtu) +
                        " " + iface->ethernetAddress.ToString(':'));
        // The map's key is the address text without its prefix; the length comes from the value.
        for (const auto& [ip, address] : iface->addresses)
            lines.push_back("addr " + iface->name + " " + ip + "/" + std::to_string(address.prefixLength));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The netlink port id of the one socket in this namespace that listens to the monitor's groups.
uint32_t MonitorPortId() {
    // The kernel lists only the sockets of the reader's own network namespace here, so monitors
    // elsewhere on the machine do not show up.
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sk, groups;
        int protocol = -1;
        uint32_t pid = 0;
        fields >> sk >> protocol >> pid >> groups;
        // The group mask is compared as text, leading zeros included. If the monitor joins other
        // groups, this string has to change with it.
        if (protocol == NETLINK_ROUTE && groups == "00000113")
            return pid;
    }
    // 0 is the kernel's own port id, so it cannot be a user socket and can stand for "not found".
    return 0;
}

class NetMonitorKernel : public ::testing::Test {
protected:
    // Runs the monitor's handlers on the calling thread until pred holds. pred is tested first, so
    // a condition that already holds costs no run, and the deadline is looked at between slices of
    // at most 20 ms.
    bool DriveUntil(const std::function<bool()>& pred, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Compares whole lines, so a note with a different old or new value does not count.
    bool Noted(const std::string& line) const { return std::find(notes.begin(), notes.end(), line) != notes.end(); }

    boost::asio::io_context io;
    std::vector<std::string> notes;
};

// The whole life of a monitor on the namespace's links: enumeration, state, address, MTU and
// link changes, a datagram from another socket, and a burst of additions.
TEST_F(NetMonitorKernel, NamespaceChild) {
    if (!karbis_test::InNetworkNamespaceChild(kNamespaceChildVar))
        GTEST_SKIP() << "runs inside the network namespace of InNetworkNamespace only";
    // No automatic IPv6 link-local addresses: the address set stays what the test made.
    for (const std::string& cmd :
         {std::string("ip link set lo up"), std::string("ip link add br0 type bridge"),
          std::string("ip link set br0 addrgenmode none"), std::string("ip link set br0 up"),
          std::string("ip addr add 192.0.2.1/24 dev br0"), std::string("ip addr add 2001:db8::1/64 dev br0 nodad"),
          std::string("ip tuntap add dev tap0 mode tap"), std::string("ip link set tap0 addrgenmode none")})
        ASSERT_EQ(KernelSh(cmd).exitCode, 0) << cmd;
    // A further Ethernet link of a kind this kernel may lack; a tunnel, which is not watched.
    const std::string extra = karbis_test::AddEthernetLink("ex0", {"dummy", "veth"});
    // The result is not checked: on a kernel without GRE there is simply no such link, and the
    // lookup below finds nothing either way.
    KernelSh("ip link add gre9 type gre remote 198.51.100.1 local 198.51.100.2");

    // The links exist before the monitor does, so it has to find them through its dump. All
    // subscriptions are made before io runs for the first time, so no notification is missed.
    Network::NetMonitor monitor(io);
    bool enumerated = false;
    monitor.SubscribeEnumerationCompleted([&] { enumerated = true; });
    monitor.SubscribeStateChanged([&](std::shared_ptr<NetInterface> i, InterfaceState from, InterfaceState to) {
        notes.push_back("state " + i->name + " " + std::to_string(from) + ">" + std::to_string(to));
    });
    monitor.SubscribeMtuChanged([&](std::shared_ptr<NetInterface> i, uint32_t from, uint32_t to) {
        notes.push_back("mtu " + i->name + " " + std::to_string(from) + ">" + std::to_string(to));
    });
    monitor.SubscribeAddressAdded([&](std::shared_ptr<NetInterface> i, const NetAddress& a) {
        notes.push_back("addr+ " + i->name + " " + a.getIpString() + "/" + std::to_string(a.prefixLength));
    });
    monitor.SubscribeAddressRemoved([&](std::shared_ptr<NetInterface> i, const NetAddress& a) {
        notes.push_back("addr- " + i->name + " " + a.getIpString());
    });
    monitor.SubscribeInterfaceRemoved([&](std::shared_ptr<NetInterface> i) { notes.push_back("removed " + i->name); });
    ASSERT_TRUE(DriveUntil([&] { return enumerated; }));

    // The table matches the kernel's own tool; notifications that came in behind the dump
    // are read first.
    std::vector<std::string> expected, seen;
    // Both sides are taken anew on every pass, since either may still change. They are declared
    // outside so that the comparison below can print the last pair.
    EXPECT_TRUE(DriveUntil([&] {
        expected = karbis_test::IpJsonView();
        seen = MonitorView(monitor);
        return expected == seen;
    }));
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(monitor.GetNetworkInterface("tap0"));
    EXPECT_FALSE(monitor.GetNetworkInterface("gre9"));
    if (!extra.empty()) {
        EXPECT_TRUE(monitor.GetNetworkInterface("ex0")) << extra;
    }
    ASSERT_TRUE(monitor.GetNetworkInterface("br0"));
    EXPECT_EQ(monitor.GetNetworkInterface("br0")->addresses.at("2001:db8::1").family, Network::AddressFamily_V6);
    EXPECT_EQ(monitor.GetNetworkInterface("lo")->type, Network::InterfaceType_Loopback);

    // One change made with the ip tool and the note that it must cause.
    struct Step {
        const char* command;
        const char* note;
    };
    // The steps build on each other: tap0 must be up before it can go down, the address must be
    // there before it can be removed, and the link is deleted last. States appear as their enum
    // values, so "0>1" goes from down to no carrier.
    const Step steps[] = {
        {"ip link set tap0 up", "state tap0 0>1"},  // up, nobody reads the tap: no carrier
        {"ip link set tap0 down", "state tap0 1>0"},
        {"ip addr add 192.0.2.10/24 dev br0", "addr+ br0 192.0.2.10/24"},
        {"ip addr del 192.0.2.10/24 dev br0", "addr- br0 192.0.2.10"},
        {"ip link set br0 mtu 1400", "mtu br0 1500>1400"},
        {"ip link del tap0", "removed tap0"},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(KernelSh(step.command).exitCode, 0) << step.command;
        EXPECT_TRUE(DriveUntil([&] { return Noted(step.note); })) << step.command;
    }
    EXPECT_FALSE(monitor.GetNetworkInterface("tap0"));

    // Only the kernel speaks on the socket: a datagram from another socket is dropped.
    const uint32_t port = MonitorPortId();
    ASSERT_NE(port, 0u);
    const int other = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(other, 0);
    karbis_test::NetlinkDatagram forged;
    // Sequence number and port are 0, as in a genuine kernel notification, so the message itself
    // gives no reason to drop it. Only the sender's address tells it apart.
    forged.Link(RTM_NEWLINK, 0, 0, 77, ARPHRD_ETHER, IFF_UP).AttrText(IFLA_IFNAME, "forged");
    const std::vector<unsigned char> bytes = forged.Bytes();
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    ASSERT_EQ(::sendto(other, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
    ::close(other);
    // The drop is awaited first. Without that, the lookup below could pass just because the
    // datagram had not been read yet.
    EXPECT_TRUE(DriveUntil([&] { return monitor.GetDropCounts().foreignSender == 1; }));
    EXPECT_FALSE(monitor.GetNetworkInterface("forged"));

    // A burst: every addition is notified, or the overrun is raised; none is lost silently.
    notes.clear();
    const std::string burst = "for i in $(seq 0 299); do echo \"addr add 10.1.$((i / 200)).$((i % 200 + 1))/32 dev br0\"; "
                              "done | ip -batch -";
    ASSERT_EQ(KernelSh(burst).exitCode, 0);
    auto burstNotes = [&] {
        return std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return n.rfind("addr+ br0 10.1.", 0) == 0; });
    };
    try {
        EXPECT_TRUE(DriveUntil([&] { return burstNotes() == 300; }, 60)) << burstNotes();
        // A set drops duplicates, so equal sizes mean that no address was notified twice.
        EXPECT_EQ(std::set<std::string>(notes.begin(), notes.end()).size(), notes.size());
    } catch (const Network::INetMonitor::Error& error) {
        // Whether 300 notifications fit depends on the receive buffer, so an overrun is accepted
        // too, but only when it is reported as ENOBUFS.
        EXPECT_EQ(error.Code(), std::error_code(ENOBUFS, std::system_category())) << error.what();
        std::printf("the burst overran the receive buffer after %zu notifications\n", static_cast<size_t>(burstNotes()));
    }
}

TEST_F(NetMonitorKernel, InNetworkNamespace) {
    if (karbis_test::InNetworkNamespaceChild(kNamespaceChildVar))
        GTEST_SKIP();
    const auto run = karbis_test::RunInNetworkNamespace(kNamespaceChildVar, "NetMonitorKernel.NamespaceChild");
    // An empty result means that the namespace could not be created at all, which is a skip and
    // not a failure.
    if (!run)
        GTEST_SKIP() << "unshare -rn is not permitted here: the monitor is not run against the kernel";
    EXPECT_EQ(run->exitCode, 0) << run->output;
    // A child that skipped its test also exits with 0. Only this line shows that the test really
    // ran.
    EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

// Runs only as the child of SocketRefusedUnderDescriptorLimit, under a small descriptor limit.
TEST_F(NetMonitorKernel, DescriptorChild) {
    if (!karbis_test::InNetworkNamespaceChild(kDescriptorChildVar))
        GTEST_SKIP() << "runs as a child process only";
    std::vector<int> hog;
    for (int fd; (fd = ::dup(0)) >= 0;)
        hog.push_back(fd);
    // Checks that the loop ended at the descriptor limit and not for another reason.
    ASSERT_EQ(errno, EMFILE);
    std::string failure;
    // The outcome is kept in a string and judged later, because reporting a failure here might
    // itself need a descriptor.
    try {
        Network::NetMonitor monitor(io);
        failure = "the monitor was built without a descriptor";
    } catch (const Network::INetMonitor::Error& error) {
        failure = error.what();
    } catch (const std::exception& error) {
        // Any other exception type is caught as well and shows up in the comparison below, so the
        // descriptors are given back on that path too.
        failure = std::string("not the monitor's error: ") + error.what();
    }
    // The descriptors go back before anything else may need one.
    for (int fd : hog)
        ::close(fd);
    EXPECT_EQ(failure, "Cannot create netlink socket (" + std::system_category().message(EMFILE) + ")");
}

TEST_F(NetMonitorKernel, SocketRefusedUnderDescriptorLimit) {
    if (karbis_test::InNetworkNamespaceChild(kDescriptorChildVar))
        GTEST_SKIP();
    // A trial run with a harmless command tells a missing permission apart from a real failure of
    // the child.
    if (KernelSh("prlimit --nofile=96:96 true").exitCode != 0)
        GTEST_SKIP() << "prlimit is not permitted here";
    // prlimit is the last wrapper before the test program, so the limit of 96 applies to the child
    // and not to this process. It also keeps the number of descriptors the child has to take
    // small.
    const karbis_test::CommandResult run =
        KernelSh(karbis_test::UnsetShardCommand() + karbis_test::kDescriptorChildEnvironment + kDescriptorChildVar +
                 "=1 timeout 60 prlimit --nofile=96:96 '" + karbis_test::NetlinkSelfExe() +
                 "' --gtest_filter=NetMonitorKernel.DescriptorChild --gtest_color=no");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_TRUE(karbis_test::OnlyBlindTypeCheckReports(run.output)) << run.output;
}

}  // namespace net_monitor_kernel_test
