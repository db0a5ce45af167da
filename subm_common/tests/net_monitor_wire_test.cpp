// The network monitor's read and parse path, fed with crafted netlink datagrams through a
// socketpair that keeps datagram boundaries.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "netlink_test_util.h"
#include "network/NetMonitor.h"
#include "text/text_conv.h"

namespace net_monitor_wire_test {

using karbis_test::NetlinkDatagram;
using Network::InterfaceState;
using Network::NetAddress;
using Network::NetInterface;

// A socketpair has no netlink port of its own, so the monitor is given this one. Requests must
// carry it, and answers to a dump must name it.
constexpr uint32_t kPort = 4321;
constexpr uint32_t kUp = IFF_UP;
constexpr uint32_t kLowerUp = Network::linux_if::FLAG_LOWER_UP;
constexpr uint32_t kDormant = Network::linux_if::FLAG_DORMANT;

// The two header fields of a request that a test needs to answer it. Both stay 0 if the request
// had the wrong size.
struct DumpRequest {
    uint16_t type = 0;
    uint32_t seq = 0;
};

// A NEWLINK with name, MTU and, unless 0xff, the operational state.
NetlinkDatagram& WireLink(NetlinkDatagram& d, uint32_t seq, int index, const std::string& name, uint32_t mtu,
                          uint32_t flags = kUp | kLowerUp, uint8_t oper = Network::linux_if::OPER_STATE_UP,
                          uint16_t arphrd = ARPHRD_ETHER, uint16_t type = RTM_NEWLINK) {
    // A sequence number marks an answer to a dump, which carries the monitor's port. With 0 the
    // message is a kernel notification, and its port is 0 too.
    const uint32_t pid = seq != 0 ? kPort : 0;
    // The last byte is the index, so eth0 with index 2 gets 02:00:00:00:00:02.
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, static_cast<unsigned char>(index)};
    d.Link(type, seq, pid, index, arphrd, flags).AttrText(IFLA_IFNAME, name).AttrU32(IFLA_MTU, mtu);
    d.Attr(IFLA_ADDRESS, mac, sizeof(mac));
    // The attribute is left out altogether, which is not the same as sending an unknown state: the
    // monitor then has the flags alone to go by.
    if (oper != 0xff)
        d.AttrU8(IFLA_OPERSTATE, oper);
    // Returns the same builder. Several calls on one datagram put several messages into it, in
    // order.
    return d;
}

// Appends an IPv4 address message. The local address goes into IFA_LOCAL, and IFA_ADDRESS is
// written only when there is a peer, whose address it then holds.
NetlinkDatagram& WireV4(NetlinkDatagram& d, uint16_t type, uint32_t seq, int index, const char* local, uint8_t prefix,
                        const char* peer = nullptr) {
    auto bytes = [](const char* text) {
        unsigned a, b, c, e;
        std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &e);
        return std::vector<unsigned char>{static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                          static_cast<unsigned char>(c), static_cast<unsigned char>(e)};
    };
    // The same rule as for links: sequence number 0 makes it a notification with port 0.
    d.Address(type, seq, seq != 0 ? kPort : 0, AF_INET, index, prefix);
    if (peer != nullptr)
        d.Attr(IFA_ADDRESS, bytes(peer).data(), 4);
    d.Attr(IFA_LOCAL, bytes(local).data(), 4);
    return d;
}

class NetMonitorWire : public ::testing::Test {
protected:
    // The log level holds for the whole test, because several tests look for records that the
    // monitor writes.
    NetMonitorWire() : _quiet(4, {{L"NetMonitor", 2}}) {}

    void SetUp() override {
        int fds[2];
        // SOCK_SEQPACKET also reports a closed peer as the end of the data, which the test of the
        // closed peer relies on.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        _peer = fds[1];
        // The first end goes to the monitor. The fixture keeps the second one and closes only
        // that.
        monitor = std::make_unique<Network::NetMonitor>(io, fds[0], kPort);
        Subscribe(*monitor);
        // Drops what was logged while the monitor was being built, so Logged() finds only what the
        // test caused.
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        // The monitor goes first, so it does not see its peer close during the clean-up.
        monitor.reset();
        if (_peer >= 0)
            ::close(_peer);
    }

    // Turns every notification into one line of notes, which lets a test compare contents and
    // order at once. The callbacks look into the fixture's monitor, not into m, so that member
    // must be set before io runs.
    void Subscribe(Network::NetMonitor& m) {
        m.SubscribeMtuChanged([this](std::shared_ptr<NetInterface> i, uint32_t from, uint32_t to) {
            Note("mtu " + i->name + " " + std::to_string(from) + ">" + std::to_string(to) +
                 (monitor->GetNetworkInterface(i->name) ? "" : " new"));
        });
        m.SubscribeStateChanged([this](std::shared_ptr<NetInterface> i, InterfaceState from, InterfaceState to) {
            Note("state " + i->name + " " + std::to_string(from) + ">" + std::to_string(to) +
                 (monitor->GetNetworkInterface(i->name) ? "" : " new"));
        });
        m.SubscribeInterfaceAdded([this](std::shared_ptr<NetInterface> i) {
            // The counterpart of " new": by the time a link is announced it must be found in the
            // table.
            Note("added " + i->name + (monitor->GetNetworkInterface(i->name) ? " in table" : ""));
        });
        m.SubscribeInterfaceRemoved([this](std::shared_ptr<NetInterface> i) { Note("removed " + i->name); });
        m.SubscribeAddressAdded([this](std::shared_ptr<NetInterface> i, const NetAddress& a) {
            Note("addr+ " + i->name + " " + a.getIpString() + "/" + std::to_string(a.prefixLength) + " flags " +
                 std::to_string(a.flags));
        });
        m.SubscribeAddressRemoved([this](std::shared_ptr<NetInterface> i, const NetAddress& a) {
            Note("addr- " + i->name + " " + a.getIpString());
        });
        m.SubscribeEnumerationCompleted([this] { Note("enumerated"); });
    }
    void Note(const std::string& line) { notes.push_back(line); }

    // Runs the monitor's io_context until pred holds; false after 30 s.
    bool DriveUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Whatever a callback or a failed read throws comes out of this call and so out of
            // DriveUntil. The test of repeated interruptions catches the monitor's error that way.
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // After the enumeration: sends a marker (an address on lo) behind what was sent and runs
    // the monitor until it has notified it, so that everything sent before has been read.
    void Settle() {
        const int markerNumber = ++_markers;
        const std::string ip =
            "127.9." + std::to_string(markerNumber / 250) + "." + std::to_string(markerNumber % 250 + 1);
        NetlinkDatagram d;
        // Index 1 is lo, which must already be in the table: without it the address would be
        // dropped and the wait would run out.
        Send(WireV4(d, RTM_NEWADDR, 0, 1, ip.c_str(), 32).Bytes());
        const std::string marker = "addr+ lo " + ip + "/32 flags 0";
        ASSERT_TRUE(DriveUntil([&] { return std::find(notes.begin(), notes.end(), marker) != notes.end(); }));
        // The marker is taken out again, so the notes hold only what the test itself caused.
        notes.erase(std::find(notes.begin(), notes.end(), marker));
    }

    // The next request the monitor wrote.
    DumpRequest ReadRequest() {
        // Larger than a request, so one that is too long shows in n and is not cut to the expected
        // size unseen.
        std::vector<unsigned char> bytes(64);
        ssize_t n = -1;
        EXPECT_TRUE(DriveUntil([&] {
            // Must not block: the monitor that has to write the request runs on this same thread,
            // between the attempts.
            n = ::recv(_peer, bytes.data(), bytes.size(), MSG_DONTWAIT);
            return n >= 0;
        }));
        DumpRequest request;
        EXPECT_EQ(n, 40);
        // Returns before the header is read, since a short request would leave part of it unset.
        if (n != 40)
            return request;
        nlmsghdr header;
        // Copied out because the byte buffer need not be aligned for the header.
        std::memcpy(&header, bytes.data(), sizeof(header));
        EXPECT_EQ(header.nlmsg_len, 40u);
        EXPECT_EQ(header.nlmsg_flags, 0x0301);
        EXPECT_EQ(header.nlmsg_pid, kPort);
        const unsigned char tail[8] = {8, 0, 29, 0, 8, 0, 0, 0};
        // Link and address requests are checked alike: both are 40 bytes long and end in the same
        // 8 bytes.
        EXPECT_EQ(std::memcmp(bytes.data() + 32, tail, sizeof(tail)), 0);
        request.type = header.nlmsg_type;
        request.seq = header.nlmsg_seq;
        return request;
    }

    void Send(const std::vector<unsigned char>& bytes) {
        // One send is one datagram, so a partial count would mean a broken message and ends the
        // helper at once.
        ASSERT_EQ(::send(_peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // Sends the datagram and runs the monitor until it has read it.
    void SendAndSettle(const std::vector<unsigned char>& bytes) {
        Send(bytes);
        Settle();
    }

    // Completes the enumeration with eth0 (index 2, 1500, Running) and lo (index 1), and eth0's
    // 192.0.2.1/24; the notes are cleared afterwards.
    void Enumerate() {
        // Plays the kernel's side. The order is fixed: the monitor asks for the addresses only
        // after the link dump has ended, so the second request cannot be read before the first is
        // answered.
        const DumpRequest links = ReadRequest();
        ASSERT_EQ(links.type, RTM_GETLINK);
        NetlinkDatagram d;
        // lo comes without an operational state, so its Running follows from the flags alone.
        WireLink(d, links.seq, 1, "lo", 65536, kUp | kLowerUp, 0xff, ARPHRD_LOOPBACK);
        WireLink(d, links.seq, 2, "eth0", 1500);
        Send(d.Done(links.seq, kPort).Bytes());
        const DumpRequest addresses = ReadRequest();
        ASSERT_EQ(addresses.type, RTM_GETADDR);
        EXPECT_EQ(addresses.seq, links.seq + 1);
        NetlinkDatagram a;
        WireV4(a, RTM_NEWADDR, addresses.seq, 2, "192.0.2.1", 24);
        Send(a.Done(addresses.seq, kPort).Bytes());
        // "enumerated" has to be the last note, which means that the links and the address were
        // notified before it.
        ASSERT_TRUE(DriveUntil([&] { return !notes.empty() && notes.back() == "enumerated"; }));
        addressSeq = addresses.seq;
        notes.clear();
    }

    // Looks for a record with exactly this text among those written since the log was last
    // cleared.
    bool Logged(const std::wstring& text) const {
        const auto texts = karbis_test::ProcessLog()->Texts();
        return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t == text; });
    }

    // Declared first and so destroyed last: the level still holds while the other members go. io
    // stands before the monitor for the same reason, as the monitor uses it.
    karbis_test::ScopedLogLevel _quiet;
    boost::asio::io_context io;
    std::unique_ptr<Network::NetMonitor> monitor;
    std::vector<std::string> notes;
    uint32_t addressSeq = 0;
    // The test's end of the socketpair, or -1 once a test has closed it.
    int _peer = -1;
    int _markers = 0;
};

// The link dump: every message before DONE is processed, in order, before the address dump is
// asked for; what follows DONE in the datagram is not looked at. A new link notifies MTU, then
// state, then itself, and enters the table only then. Exactly one EnumerationCompleted.
TEST_F(NetMonitorWire, DumpProcessesMessagesBeforeDoneAndNothingAfter) {
    const DumpRequest links = ReadRequest();
    EXPECT_EQ(links.type, RTM_GETLINK);
    NetlinkDatagram d;
    WireLink(d, links.seq, 1, "lo", 65536, kUp | kLowerUp, 0xff, ARPHRD_LOOPBACK);
    // Up but without a carrier, to get a state other than that of lo: the expected notes below
    // show 1 here and 3 there.
    WireLink(d, links.seq, 2, "eth0", 1500, kUp, Network::linux_if::OPER_STATE_DOWN);
    d.Done(links.seq, kPort);
    // Well formed and with the right sequence number, so only its place behind DONE keeps it out.
    WireLink(d, links.seq, 9, "after-done", 1500);
    Send(d.Bytes());
    const DumpRequest addresses = ReadRequest();
    EXPECT_EQ(addresses.type, RTM_GETADDR);
    EXPECT_EQ(addresses.seq, links.seq + 1);
    // A link that was not known before starts from MTU 0 and state -1.
    const std::vector<std::string> linkNotes = {"mtu lo 0>65536 new", "state lo -1>3 new", "added lo in table",
                                                "mtu eth0 0>1500 new", "state eth0 -1>1 new", "added eth0 in table"};
    // No wait is needed: the address request has been read, and the links are notified before it
    // is written.
    EXPECT_EQ(notes, linkNotes);
    notes.clear();

    NetlinkDatagram a;
    WireV4(a, RTM_NEWADDR, addresses.seq, 2, "192.0.2.1", 24);
    Send(a.Done(addresses.seq, kPort).Bytes());
    ASSERT_TRUE(DriveUntil([&] { return notes.size() == 2; }));
    EXPECT_EQ(notes, (std::vector<std::string>{"addr+ eth0 192.0.2.1/24 flags 0", "enumerated"}));
    // A further DONE, of the last request or not, ends nothing more.
    SendAndSettle(NetlinkDatagram().Done(addresses.seq, kPort).Bytes());
    SendAndSettle(NetlinkDatagram().Done(0, 0).Bytes());
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_FALSE(monitor->GetNetworkInterface("after-done"));
    EXPECT_EQ(monitor->ListNetworkInterfaces().size(), 2u);
    EXPECT_EQ(monitor->GetCapabilities(), 31u);
    EXPECT_FALSE(monitor->GetNetworkInterface("eth1"));
    const auto eth0 = monitor->GetNetworkInterface("eth0");
    ASSERT_TRUE(eth0);
    EXPECT_EQ(eth0->index, 2);
    EXPECT_EQ(eth0->type, Network::InterfaceType_Ethernet);
    EXPECT_EQ(eth0->ethernetAddress.ToString(':'), "02:00:00:00:00:02");
    EXPECT_EQ(monitor->GetNetworkInterface("lo")->type, Network::InterfaceType_Loopback);
}

// Kernel notifications read during the dumps are kept and applied after the address dump, in
// their order, before EnumerationCompleted: an address the dump still showed but a later
// notification removed ends removed, a link notified during the link dump gets its address
// notified after it. A stray dump part (another port) is dropped.
TEST_F(NetMonitorWire, NotificationsDuringTheDumpsAreAppliedAfterThemInOrder) {
    const DumpRequest links = ReadRequest();
    // Read before the answer: the socket keeps the order.
    NetlinkDatagram newLink;
    // Sent before the dump is answered, with sequence number 0. Its notes must still come after
    // those of the address dump.
    Send(WireLink(newLink, 0, 3, "eth3", 1500).Bytes());
    NetlinkDatagram d;
    WireLink(d, links.seq, 1, "lo", 65536, kUp | kLowerUp, 0xff, ARPHRD_LOOPBACK);
    WireLink(d, links.seq, 2, "eth0", 1500);
    Send(d.Done(links.seq, kPort).Bytes());
    const DumpRequest addresses = ReadRequest();
    NetlinkDatagram added, removed, onNewLink;
    Send(WireV4(added, RTM_NEWADDR, 0, 2, "198.51.100.7", 24).Bytes());
    Send(WireV4(removed, RTM_DELADDR, 0, 2, "192.0.2.1", 24).Bytes());
    Send(WireV4(onNewLink, RTM_NEWADDR, 0, 3, "203.0.113.3", 24).Bytes());
    NetlinkDatagram wrongPid;
    WireV4(wrongPid, RTM_NEWADDR, addresses.seq, 2, "198.51.100.8", 24);
    std::vector<unsigned char> wrong = wrongPid.Bytes();
    const uint32_t otherPid = kPort + 1;
    // The port is the last field of the netlink header, behind length (4 bytes), type (2), flags
    // (2) and sequence number (4), so it starts at byte 12.
    std::memcpy(wrong.data() + 12, &otherPid, sizeof(otherPid));
    Send(wrong);
    // The wrong part was sent last, so once it is logged the three notifications before it have
    // been read as well. None of them may have led to a note yet.
    ASSERT_TRUE(DriveUntil([&] { return Logged(L"NetMonitor: seq/pid mismatch, ignoring"); }));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "enumerated"), 0);
    NetlinkDatagram a;
    // The dump still shows the address whose removal is already waiting, as happens when a change
    // overtakes a dump.
    WireV4(a, RTM_NEWADDR, addresses.seq, 2, "192.0.2.1", 24);
    Send(a.Done(addresses.seq, kPort).Bytes());
    ASSERT_TRUE(DriveUntil([&] { return !notes.empty() && notes.back() == "enumerated"; }));
    // First the dumped links, then the dumped address, then the kept notifications in the order
    // they were sent: eth3, the new address, the removal, and the address on eth3.
    const std::vector<std::string> expected = {
        "mtu lo 0>65536 new",       "state lo -1>3 new",         "added lo in table",
        "mtu eth0 0>1500 new",      "state eth0 -1>3 new",       "added eth0 in table",
        "addr+ eth0 192.0.2.1/24 flags 0",
        "mtu eth3 0>1500 new",      "state eth3 -1>3 new",       "added eth3 in table",
        "addr+ eth0 198.51.100.7/24 flags 0", "addr- eth0 192.0.2.1", "addr+ eth3 203.0.113.3/24 flags 0",
        "enumerated"};
    EXPECT_EQ(notes, expected);
    const auto eth0 = monitor->GetNetworkInterface("eth0");
    ASSERT_TRUE(eth0);
    EXPECT_EQ(eth0->addresses.size(), 1u);
    EXPECT_EQ(eth0->addresses.count("198.51.100.7"), 1u);
    EXPECT_EQ(monitor->ListNetworkInterfaces().size(), 3u);
    // Applied once: the same notifications afterwards change nothing.
    notes.clear();
    // Had the kept notification not been applied already, this repetition would now cause a note.
    SendAndSettle(added.Bytes());
    EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
}

// An interrupted dump is read to its DONE and asked for again, with a new sequence number; the
// answer of a clean one goes on. EnumerationCompleted comes once, and the table holds what the
// last answers held. After six interrupted answers in a row the run ends with the monitor's
// error, its code "interrupted".
TEST_F(NetMonitorWire, InterruptedDumpIsAskedForAgainUpToItsBound) {
    const uint16_t interrupted = NLM_F_MULTI | NLM_F_DUMP_INTR;
    DumpRequest links = ReadRequest();
    NetlinkDatagram partial;
    WireLink(partial, links.seq, 2, "eth0", 1500);
    // The mark is on the DONE only. The link message before it looks like part of a clean answer.
    Send(partial.Done(links.seq, kPort, interrupted).Bytes());
    const DumpRequest again = ReadRequest();
    EXPECT_EQ(again.type, RTM_GETLINK);
    EXPECT_EQ(again.seq, links.seq + 1);
    EXPECT_TRUE(Logged(L"NetMonitor: Netlink dump was interrupted"));
    NetlinkDatagram d;
    WireLink(d, again.seq, 1, "lo", 65536, kUp | kLowerUp, 0xff, ARPHRD_LOOPBACK);
    WireLink(d, again.seq, 2, "eth0", 1500);
    Send(d.Done(again.seq, kPort).Bytes());
    DumpRequest addresses = ReadRequest();
    EXPECT_EQ(addresses.type, RTM_GETADDR);
    // The address dump may be interrupted as well, and more than once: each round gets a new
    // request whose number is one higher, and the link dump is not repeated.
    for (int round = 0; round < 2; ++round) {
        NetlinkDatagram a;
        WireV4(a, RTM_NEWADDR, addresses.seq, 2, "192.0.2.1", 24);
        Send(a.Done(addresses.seq, kPort, interrupted).Bytes());
        const DumpRequest next = ReadRequest();
        EXPECT_EQ(next.type, RTM_GETADDR);
        EXPECT_EQ(next.seq, addresses.seq + 1);
        addresses = next;
    }
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "enumerated"), 0);
    NetlinkDatagram a;
    // An address that was in none of the interrupted answers, so finding it shows that the clean
    // answer was used.
    WireV4(a, RTM_NEWADDR, addresses.seq, 2, "192.0.2.2", 24);
    Send(a.Done(addresses.seq, kPort).Bytes());
    ASSERT_TRUE(DriveUntil([&] { return !notes.empty() && notes.back() == "enumerated"; }));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "enumerated"), 1);
    EXPECT_EQ(monitor->ListNetworkInterfaces().size(), 2u);
    EXPECT_EQ(monitor->GetNetworkInterface("eth0")->addresses.count("192.0.2.2"), 1u);

    // A second monitor whose link dump is interrupted every time.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ::close(_peer);
    _peer = fds[1];
    // The assignment destroys the first monitor. The new one gets no subscriptions, because only
    // its error matters here.
    monitor = std::make_unique<Network::NetMonitor>(io, fds[0], kPort);
    std::string failure;
    std::error_code code;
    // Ten is more than the bound of six, so a monitor that kept asking would end the loop with an
    // empty failure text and not run on for good.
    for (int answer = 0; answer < 10 && failure.empty(); ++answer) {
        try {
            // The error comes out of this call: six answers are sent in rounds 0 to 5, and the
            // sixth is read while round 6 waits for a request that does not come.
            links = ReadRequest();
            ASSERT_EQ(links.type, RTM_GETLINK);
            Send(NetlinkDatagram().Done(links.seq, kPort, interrupted).Bytes());
        } catch (const Network::INetMonitor::Error& error) {
            failure = error.what();
            code = error.Code();
        }
    }
    EXPECT_EQ(failure, "Netlink dump was interrupted 6 times in a row; the interfaces could not be enumerated");
    EXPECT_EQ(code, std::make_error_code(std::errc::interrupted));
}

// The IFLA_OPERSTATE x flags table: only the operational states up and dormant override the
// flags; without the attribute the flags alone decide.
TEST_F(NetMonitorWire, StateFollowsOperationalStateAndFlags) {
    Enumerate();
    struct Row {
        uint8_t oper;  // 0xff: no IFLA_OPERSTATE
        uint32_t flags;
        InterfaceState expected;
    };
    // Where the flags decide, lower-up without dormant gives Running, otherwise up gives
    // NoCarrier, and neither gives Down. The state down with lower-up alone is therefore Running,
    // and up, lower-up and dormant together are NoCarrier.
    const Row rows[] = {
        {Network::linux_if::OPER_STATE_DOWN, kUp, Network::InterfaceState_NoCarrier},
        {Network::linux_if::OPER_STATE_DOWN, kUp | kLowerUp | kDormant, Network::InterfaceState_NoCarrier},
        {Network::linux_if::OPER_STATE_DOWN, 0, Network::InterfaceState_Down},
        {Network::linux_if::OPER_STATE_DOWN, kLowerUp, Network::InterfaceState_Running},
        {Network::linux_if::OPER_STATE_DORMANT, 0, Network::InterfaceState_Dormant},
        {Network::linux_if::OPER_STATE_DORMANT, kUp | kLowerUp, Network::InterfaceState_Dormant},
        {Network::linux_if::OPER_STATE_UP, 0, Network::InterfaceState_Running},
        {Network::linux_if::OPER_STATE_UNKNOWN, kUp | kLowerUp, Network::InterfaceState_Running},
        {Network::linux_if::OPER_STATE_LOWERLAYERDOWN, kUp, Network::InterfaceState_NoCarrier},
        {0xff, kUp | kLowerUp, Network::InterfaceState_Running},
        {0xff, kUp | kLowerUp | kDormant, Network::InterfaceState_NoCarrier},
        {0xff, kUp, Network::InterfaceState_NoCarrier},
        {0xff, 0, Network::InterfaceState_Down},
    };
    // Starts above the indexes of lo and eth0. Every row gets a link of its own, s10 to s22, so no
    // state carries over from the row before.
    int index = 10;
    for (const Row& row : rows) {
        std::string name = "s";
        name += std::to_string(index);
        NetlinkDatagram d;
        SendAndSettle(WireLink(d, 0, index, name, 1500, row.flags, row.oper).Bytes());
        const auto iface = monitor->GetNetworkInterface(name);
        ASSERT_TRUE(iface) << name;
        EXPECT_EQ(iface->state, row.expected) << "oper " << int(row.oper) << " flags " << row.flags;
        // The flags are kept as they came, even where the operational state overrode them.
        EXPECT_EQ(iface->flags, row.flags);
        ++index;
    }
}

// Crafted datagrams after the enumeration, one row each: what the monitor notifies, and the
// debug-log records it must write.
TEST_F(NetMonitorWire, CraftedDatagramsAfterEnumeration) {
    Enumerate();
    // The notes must match exactly and in order. The records only have to be among those logged,
    // so further ones do no harm.
    struct Row {
        const char* name;
        // A function, so that each row's datagrams are built when the row runs.
        std::function<std::vector<std::vector<unsigned char>>()> datagrams;
        std::vector<std::string> notes;
        std::vector<std::wstring> records;
    };
    auto one = [](NetlinkDatagram& d) { return std::vector<std::vector<unsigned char>>{d.Bytes()}; };
    const Row rows[] = {
        {"a last message claiming more bytes than remain is not processed",
         [&] {
             NetlinkDatagram d;
             WireLink(d, 0, 3, "eth3", 1500);
             // Only the second message claims too much, so the first one must still be processed
             // in full.
             WireLink(d, 0, 4, "eth4", 1500).ClaimLength(400);
             return one(d);
         },
         {"mtu eth3 0>1500 new", "state eth3 -1>3 new", "added eth3 in table"},
         {}},
        {"a message shorter than its link header is not read past its end",
         [&] {
             NetlinkDatagram d;
             // Four bytes of body where a link header takes sixteen.
             d.Begin(RTM_NEWLINK, 0, 0, 0).Raw({1, 0, 1, 0});
             return one(d);
         },
         {},
         {}},
        {"NLMSG_ERROR 0 is an ACK, a 20-byte one is truncated, an error names its text",
         [&] {
             NetlinkDatagram d;
             // INT32_MIN has no positive counterpart in 32 bits, so turning it into an error
             // number by plain negation would overflow.
             d.Error(0, 0, 0).Error(0, 0, 0, 20).Error(0, 0, -ENOENT).Error(0, 0, INT32_MIN);
             return one(d);
         },
         {},
         {L"NetMonitor: ACK received", L"NetMonitor: Truncated NLMSG_ERROR",
          L"NetMonitor: No such file or directory"}},
        {"an interrupted dump drops the rest of its datagram",
         [&] {
             NetlinkDatagram d;
             WireLink(d, 0, 5, "eth5", 1500);
             // The mark sits on a message that does nothing itself, between two links: the one
             // before it is applied, the one after it is not.
             d.Begin(NLMSG_NOOP, NLM_F_DUMP_INTR, 0, 0);
             WireLink(d, 0, 6, "eth6", 1500);
             return one(d);
         },
         {"mtu eth5 0>1500 new", "state eth5 -1>3 new", "added eth5 in table"},
         {L"NetMonitor: Netlink dump was interrupted"}},
        {"an ARPHRD_NONE link never enters the table; its address names the unknown index",
         [&] {
             NetlinkDatagram d;
             // ARPHRD_NONE is 65534, the number in the expected record. The address behind it then
             // refers to an index that the table does not have.
             WireLink(d, 0, 7, "tun7", 1500, kUp | kLowerUp, 0xff, ARPHRD_NONE);
             WireV4(d, RTM_NEWADDR, 0, 7, "10.7.7.7", 32);
             return one(d);
         },
         {},
         {L"NetMonitor: unhandled interface type 65534", L"NetMonitor: unknown interface index 7"}},
        {"a 2-byte IFLA_MTU is ignored; an identical NEWLINK notifies nothing",
         [&] {
             NetlinkDatagram d;
             // 9000 differs from eth0's 1500, so reading the short attribute after all would show
             // up as an MTU note.
             const uint16_t shortMtu = 9000;
             // The same address that WireLink gives index 2, so nothing but the MTU attribute
             // differs from what is known.
             const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 2};
             d.Link(RTM_NEWLINK, 0, 0, 2, ARPHRD_ETHER, kUp | kLowerUp).AttrText(IFLA_IFNAME, "eth0");
             d.Attr(IFLA_MTU, &shortMtu, sizeof(shortMtu)).Attr(IFLA_ADDRESS, mac, sizeof(mac));
             d.AttrU8(IFLA_OPERSTATE, Network::linux_if::OPER_STATE_UP);
             WireLink(d, 0, 2, "eth0", 1500);
             return one(d);
         },
         {},
         {}},
        {"a repeated NEWADDR and a DELADDR of an unknown address notify nothing",
         [&] {
             NetlinkDatagram d;
             WireV4(d, RTM_NEWADDR, 0, 2, "192.0.2.1", 24);
             // eth0 is known but does not have this address, so there is nothing to remove.
             WireV4(d, RTM_DELADDR, 0, 2, "192.0.2.99", 24);
             return one(d);
         },
         {},
         {}},
        {"DELLINK: unknown index nothing, known once, then NEWLINK adds it anew",
         [&] {
             NetlinkDatagram unknown, known, again;
             WireLink(unknown, 0, 42, "ghost", 1500, 0, 0xff, ARPHRD_ETHER, RTM_DELLINK);
             WireLink(known, 0, 2, "eth0", 1500, 0, 0xff, ARPHRD_ETHER, RTM_DELLINK);
             // The second removal in the same datagram finds the index already gone, which is why
             // "removed eth0" is expected once.
             WireLink(known, 0, 2, "eth0", 1500, 0, 0xff, ARPHRD_ETHER, RTM_DELLINK);
             // eth0 comes back as a new link, starting from MTU 0 and state -1, and without the
             // address it had before.
             WireLink(again, 0, 2, "eth0", 1500);
             return std::vector<std::vector<unsigned char>>{unknown.Bytes(), known.Bytes(), again.Bytes()};
         },
         {"removed eth0", "mtu eth0 0>1500 new", "state eth0 -1>3 new", "added eth0 in table"},
         {L"NetMonitor: removing interface eth0", L"NetMonitor: adding interface eth0"}},
        {"an IPv4 peer address keeps IFA_LOCAL; IFA_FLAGS gives all 32 bits; DELADDR removes it",
         [&] {
             NetlinkDatagram d;
             // 0x80012345 is 2147558213 in the expected note. The value has its top bit set and
             // does not fit the 8-bit flags field of the address header, so a cut or signed
             // reading would show.
             WireV4(d, RTM_NEWADDR, 0, 2, "10.0.0.1", 32, "10.0.0.2").AttrU32(IFA_FLAGS, 0x80012345u);
             WireV4(d, RTM_DELADDR, 0, 2, "10.0.0.1", 32, "10.0.0.2");
             return one(d);
         },
         {"addr+ eth0 10.0.0.1/32 flags 2147558213", "addr- eth0 10.0.0.1"},
         {}},
        {"an IPv6 address comes from IFA_ADDRESS with its scope",
         [&] {
             NetlinkDatagram d;
             const unsigned char ip[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
             // There is no IFA_LOCAL here, unlike in the IPv4 rows, so the address has to come
             // from IFA_ADDRESS. The link scope is checked after the loop.
             d.Address(RTM_NEWADDR, 0, 0, AF_INET6, 2, 64, RT_SCOPE_LINK).Attr(IFA_ADDRESS, ip, sizeof(ip));
             return one(d);
         },
         {"addr+ eth0 fe80::1/64 flags 0"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Notes and log are cleared for each row, so a row cannot pass on what an earlier one
        // caused.
        notes.clear();
        karbis_test::ProcessLog()->Clear();
        for (const auto& datagram : row.datagrams())
            SendAndSettle(datagram);
        EXPECT_EQ(notes, row.notes);
        for (const std::wstring& record : row.records)
            EXPECT_TRUE(Logged(record)) << text::UTF16_UTF8(record);
    }
    EXPECT_FALSE(monitor->GetNetworkInterface("eth4"));
    EXPECT_FALSE(monitor->GetNetworkInterface("eth6"));
    EXPECT_FALSE(monitor->GetNetworkInterface("tun7"));
    const auto eth0 = monitor->GetNetworkInterface("eth0");
    ASSERT_TRUE(eth0);
    // Still 1500 after the short MTU attribute and after eth0 was removed and added again.
    EXPECT_EQ(eth0->mtu, 1500u);
    ASSERT_EQ(eth0->addresses.count("fe80::1"), 1u);
    EXPECT_EQ(eth0->addresses.at("fe80::1").scope, Network::AddressScope_Link);
    EXPECT_EQ(eth0->addresses.at("fe80::1").family, Network::AddressFamily_V6);
}

// A datagram longer than the receive buffer arrives cut: it is dropped and counted, and the
// next one is read as usual.
TEST_F(NetMonitorWire, CutDatagramIsDroppedAndCounted) {
    Enumerate();
    NetlinkDatagram d;
    WireLink(d, 0, 3, "eth3", 1500);
    std::vector<unsigned char> big = d.Bytes();
    // The front of the datagram is still a complete message for eth3, followed by zeros. The cut
    // itself must be noticed, otherwise eth3 would be added.
    big.resize(20000, 0);
    SendAndSettle(big);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(monitor->GetDropCounts().truncated, 1u);
    NetlinkDatagram next;
    SendAndSettle(WireLink(next, 0, 3, "eth3", 1500).Bytes());
    // The MTU, state and added notes of eth3: the drop before has left nothing behind that would
    // stop the same link from being added.
    EXPECT_EQ(notes.size(), 3u);
}

// One subscriber per kind: the second subscription replaces the first, an empty one clears it.
TEST_F(NetMonitorWire, SecondSubscriptionReplacesTheFirst) {
    Enumerate();
    std::vector<std::string> second;
    monitor->SubscribeInterfaceAdded([&](std::shared_ptr<NetInterface> i) { second.push_back(i->name); });
    // An empty function clears the subscription, so the new link below may not cause an MTU note.
    monitor->SubscribeMtuChanged({});
    NetlinkDatagram d;
    SendAndSettle(WireLink(d, 0, 3, "eth3", 1500).Bytes());
    EXPECT_EQ(second, (std::vector<std::string>{"eth3"}));
    // Only the state subscription of the fixture is left: the MTU one was cleared and the added
    // one now writes to second.
    EXPECT_EQ(notes, (std::vector<std::string>{"state eth3 -1>3 new"}));
}

// A failed read leaves run with the system's text and its code.
TEST_F(NetMonitorWire, ReadFailureLeavesRunWithTheSystemText) {
    Enumerate();
    // Makes the next read report ENOBUFS, an overrun that would be hard to bring about on a
    // socketpair.
    monitor->SetReadFault([] { return ENOBUFS; });
    // What is sent does not matter. It makes the socket readable, so that the monitor tries a read
    // at all.
    Send(NetlinkDatagram().Done(0, 0).Bytes());
    try {
        io.run_for(std::chrono::seconds(30));
        // Reached only if the error was swallowed and run_for came to its end, which must count as
        // a failure.
        ADD_FAILURE() << "run returned without the read failure";
    } catch (const Network::INetMonitor::Error& error) {
        EXPECT_EQ(std::string(error.what()), "Netlink socket read failed (" + std::system_category().message(ENOBUFS) + ")");
        EXPECT_EQ(error.Code(), std::error_code(ENOBUFS, std::system_category()));
    }
    EXPECT_TRUE(Logged(L"NetMonitor: Netlink socket read failed (No buffer space available)"));
}

TEST_F(NetMonitorWire, CallbackExceptionLeavesRun) {
    Enumerate();
    monitor->SubscribeInterfaceAdded([](std::shared_ptr<NetInterface>) { throw std::runtime_error("from callback"); });
    NetlinkDatagram d;
    // Sent without settling, because the exception would already leave through the settling run
    // and miss the check below.
    Send(WireLink(d, 0, 3, "eth3", 1500).Bytes());
    EXPECT_THROW(io.run_for(std::chrono::seconds(30)), std::runtime_error);
}

// The peer going away ends the reads without an error.
TEST_F(NetMonitorWire, ClosedPeerEndsTheReads) {
    Enumerate();
    ::close(_peer);
    // Keeps TearDown from closing the number a second time, when it might already belong to
    // another descriptor.
    _peer = -1;
    ASSERT_TRUE(DriveUntil([&] { return Logged(L"NetMonitor: Socket closed or operation aborted"); }));
    // An io_context that has run out of work stays stopped. Without the restart, the run below
    // would return 0 in any case and prove nothing.
    io.restart();
    // No handler runs, so the monitor has not started another read on the closed socket.
    EXPECT_EQ(io.run_for(std::chrono::milliseconds(1)), 0u);
}

}  // namespace net_monitor_wire_test
