#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "RecordingDebugLog.h"
#include "network/INet.h"

using Network::Packet;
using Network::SockAddr;

namespace net_inet_test {

std::string StoredBytes(const SockAddr& a) {
    const uint32_t bin = a.GetIPasBin();
    std::string out(4, '\0');
    std::memcpy(out.data(), &bin, 4);
    return out;
}

}  // namespace net_inet_test

TEST(NetSockAddr, DefaultIsUnsetAndPrintsItsMarker) {
    SockAddr a;
    EXPECT_FALSE(a.IsSet());
    EXPECT_FALSE(a.IsAddressAndPortSet());
    EXPECT_EQ(a.ToString(), L"0.255.255.0:0");
    EXPECT_EQ(net_inet_test::StoredBytes(a), std::string("\x00\xFF\xFF\x00", 4));
}

TEST(NetSockAddr, SetFromHostAndPort) {
    SockAddr a;
    ASSERT_TRUE(a.Set(L"10.1.2.3", 80));
    EXPECT_EQ(a.ToString(), L"10.1.2.3:80");
    EXPECT_EQ(a.ToStringWithoutPort(), L"10.1.2.3");
    EXPECT_EQ(net_inet_test::StoredBytes(a), std::string("\x0A\x01\x02\x03", 4));
    EXPECT_TRUE(a.IsAddressAndPortSet());

    EXPECT_FALSE(a.Set(L"0.255.255.0", 5));
    EXPECT_FALSE(a.IsSet());

    SockAddr wildcard(L"0.0.0.0", 0);
    EXPECT_TRUE(wildcard.IsSet());
    EXPECT_FALSE(wildcard.IsAddressAndPortSet());
    ASSERT_TRUE(a.Set(L"localhost", 7));
    EXPECT_EQ(a.ToString(), L"127.0.0.1:7");
}

TEST(NetSockAddr, EmptyHostFailsSilentlyAndUnresolvableHostLogsOnce) {
    auto log = karbis_test::ProcessLog();
    log->Clear();
    // Starting from a set address proves that a failed Set clears the old value instead of keeping
    // it.
    SockAddr a(L"10.0.0.1", 1);
    EXPECT_FALSE(a.Set(L"", 80));
    EXPECT_FALSE(a.Set(static_cast<const wchar_t*>(nullptr), 80));
    EXPECT_FALSE(a.IsSet());
    EXPECT_EQ(log->Count(), 0u);

    // The .invalid domain is reserved and never resolves, so the failure doesn't depend on the
    // network.
    EXPECT_FALSE(a.Set(L"no-such-host.invalid", 80));
    EXPECT_FALSE(a.IsSet());
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(L"Can not resolve host name 'no-such-host.invalid'"), std::wstring::npos);
}

// The text is split at the first colon, and without a colon it is refused. The port is read
// leniently: leading blanks are skipped, reading stops at the first non-digit, no digits give 0,
// and the value wraps at 16 bits, so 70000 becomes 70000 - 65536 = 4464.
TEST(NetSockAddr, ParsesHostAndPortText) {
    const struct {
        const wchar_t* text;
        bool ok;
        const wchar_t* printed;
    } cases[] = {
        {L"1.2.3.4", false, L"0.255.255.0:0"},  {L"1.2.3.4:", true, L"1.2.3.4:0"},
        {L"1.2.3.4:8919x", true, L"1.2.3.4:8919"}, {L"1.2.3.4:70000", true, L"1.2.3.4:4464"},
        {L"1.2.3.4: 42", true, L"1.2.3.4:42"},   {L"127.0.0.1:b:c", true, L"127.0.0.1:0"},
    };
    for (const auto& c : cases) {
        SockAddr a;
        EXPECT_EQ(a.Set(c.text), c.ok) << c.text;
        EXPECT_EQ(a.ToString(), c.printed) << c.text;
    }
}

TEST(NetSockAddr, OrderServesSortedContainers) {
    const SockAddr a(L"10.0.0.1", 1), b(L"9.0.0.2", 1), c(L"10.0.0.1", 2);
    EXPECT_TRUE(a < b);  // the last octet weighs most
    EXPECT_FALSE(b < a);
    // With equal IPs the port decides, which keeps a and c apart as map keys.
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(a == SockAddr(L"10.0.0.1:1"));
    EXPECT_TRUE(a != c);
    std::map<SockAddr, int> byAddr{{a, 1}, {b, 2}, {c, 3}};
    EXPECT_EQ(byAddr.size(), 3u);
}

TEST(NetPacket, GrowsByTheDataSizeRules) {
    Packet empty(0);
    EXPECT_EQ(empty.GetDataPtr(), nullptr);
    EXPECT_EQ(empty.GetDataSize(), 0u);
    EXPECT_EQ(empty.GetBufSize(), 0u);

    Packet p(10);
    p.SetDataSize(10);
    std::memset(p.GetDataPtr(), 'x', 10);
    // Outgrowing the buffer doubles it when that is enough: 12 needs more than 10, so it becomes
    // 20. The old bytes are kept and the new tail is zeroed.
    p.SetDataSize(12);
    EXPECT_EQ(p.GetBufSize(), 20u);
    EXPECT_EQ(std::string(p.GetDataPtr(), 12), std::string(10, 'x') + std::string(2, '\0'));

    Packet q(10);
    q.SetDataSize(10);
    q.Append("abc", 3);
    EXPECT_EQ(q.GetBufSize(), 20u);
    EXPECT_EQ(q.GetDataSize(), 13u);
    // Twice 20 is still below 50, so the buffer takes the requested size exactly.
    q.SetDataSize(50);
    EXPECT_EQ(q.GetBufSize(), 50u);
    q.SetDataSize(5);
    EXPECT_EQ(q.GetBufSize(), 50u);
    // A smaller buffer request is ignored, while a larger one is met exactly, without doubling,
    // and leaves the data size alone.
    q.SetBufSize(10);
    EXPECT_EQ(q.GetBufSize(), 50u);
    q.SetBufSize(64);
    EXPECT_EQ(q.GetBufSize(), 64u);
    EXPECT_EQ(q.GetDataSize(), 5u);
}

TEST(NetPacket, PopFrontAndAppendEdges) {
    Packet p(8);
    p.Append("abcdef", 6);
    p.PopFront(2);
    EXPECT_EQ(std::string(p.GetDataPtr(), p.GetDataSize()), "cdef");
    // A null source or a zero length appends nothing, even when the other argument looks valid.
    p.Append(nullptr, 3);
    p.Append("zz", 0);
    EXPECT_EQ(p.GetDataSize(), 4u);
    p.PopFront(4);
    EXPECT_EQ(p.GetDataSize(), 0u);
    EXPECT_EQ(p.GetBufSize(), 8u);
    auto u = Network::AllocateUdpPacket(1472);
    EXPECT_EQ(u->GetBufSize(), 1472u);
    EXPECT_EQ(u->GetDataSize(), 0u);
}
