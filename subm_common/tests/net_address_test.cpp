/*
 * Tests the address record through its public calls: setting from text, printing, classifying,
 * ordering and copying. Most records come from one helper that sets an IP and a prefix length, and
 * many results are compared in streamed form, the IP followed by a slash and the prefix length.
 * Text that is no address must throw and leave the earlier value in place. The link-local
 * addresses of the ordering test are built with Boost.Asio instead of text, so their numeric
 * scopes need no matching link on the machine.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "network/NetAddrImpl.h"
#include "network/NetAddress.h"

namespace net_address_test {

using Network::NetAddress;

std::string Streamed(const NetAddress& address) {
    std::ostringstream os;
    os << address;
    return os.str();
}

// The prefix length is a plain field that the IP text does not carry, so it is assigned
// separately. Without an argument it is 0.
NetAddress AddressOf(const wchar_t* ip, uint8_t prefix = 0) {
    NetAddress address;
    address.setIp(ip);
    address.prefixLength = prefix;
    return address;
}

TEST(NetAddress, NewRecordIsUnspecifiedV4) {
    NetAddress address;
    EXPECT_EQ(Streamed(address), "0.0.0.0/0");
    EXPECT_TRUE(address.IsIpUnspecified());
    EXPECT_EQ(address.getBroadcastString(), "0.0.0.0");
    EXPECT_EQ(address.family, Network::AddressFamily_Unspecified);
    EXPECT_EQ(address.scope, Network::AddressScope_Abonent);
    EXPECT_EQ(Streamed(AddressOf(L"192.168.1.10", 24)), "192.168.1.10/24");
}

TEST(NetAddress, SetIpRefusesTextThatIsNoAddressAndKeepsTheOld) {
    for (const std::wstring& bad : {std::wstring(L"10.0.0.300"), std::wstring(), std::wstring(L"10.0.0.1\0x", 10)}) {
        NetAddress address = AddressOf(L"10.0.0.1");
        try {
            address.setIp(bad);
            ADD_FAILURE() << "accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
        }
        EXPECT_EQ(address.getIpString(), "10.0.0.1");
        EXPECT_THROW(address.setBroadcast(bad), boost::system::system_error);
        EXPECT_EQ(address.getBroadcastString(), "0.0.0.0");
    }
}

TEST(NetAddress, ClassifiesTheIpOnly) {
    struct Row {
        const wchar_t* ip;
        bool unspecified, loopback, multicast;
    };
    const Row rows[] = {
        {L"0.0.0.0", true, false, false},   {L"::", true, false, false},
        {L"127.3.0.1", false, true, false}, {L"::1", false, true, false},
        {L"224.0.0.1", false, false, true}, {L"239.255.255.250", false, false, true},
        {L"240.0.0.1", false, false, false}, {L"ff02::1", false, false, true},
        {L"10.0.0.1", false, false, false},
    };
    for (const Row& row : rows) {
        NetAddress address = AddressOf(row.ip);
        address.setBroadcast(L"224.0.0.1");
        EXPECT_EQ(address.IsIpUnspecified(), row.unspecified) << address;
        EXPECT_EQ(address.IsIpLoopback(), row.loopback) << address;
        EXPECT_EQ(address.IsIpMulticast(), row.multicast) << address;
    }
}

TEST(NetAddress, OrdersByIpV4BeforeV6ThenScope) {
    NetAddress linkScope1;
    NetAddress linkScope2;
    NetAddress::AddrImpl impl;
    impl.address = [] {
        auto v6 = boost::asio::ip::make_address_v6("fe80::1");
        v6.scope_id(1);
        return boost::asio::ip::address(v6);
    }();
    linkScope1.setIp(impl);
    impl.address = [] {
        auto v6 = boost::asio::ip::make_address_v6("fe80::1");
        v6.scope_id(2);
        return boost::asio::ip::address(v6);
    }();
    linkScope2.setIp(impl);
    const std::vector<NetAddress> ordered = {AddressOf(L"10.0.0.1", 30), AddressOf(L"10.0.0.2", 8),
                                             AddressOf(L"192.168.0.1"), AddressOf(L"::1"), linkScope1, linkScope2};
    // Compares each pair both ways and each record with itself, so `<` must also be false for
    // equal records.
    for (size_t i = 0; i < ordered.size(); ++i)
        for (size_t j = 0; j < ordered.size(); ++j)
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << ordered[i] << " vs " << ordered[j];
}

TEST(NetAddress, CopiesOwnTheirAddresses) {
    NetAddress original = AddressOf(L"192.168.1.10", 24);
    original.setBroadcast(L"192.168.1.255");
    original.family = Network::AddressFamily_V4;
    NetAddress copy(original);
    NetAddress assigned;
    assigned = original;
    // Changed only after both copies exist: if a copy shared its address with the original, it
    // would now show 10.0.0.1.
    original.setIp(L"10.0.0.1");
    for (const NetAddress* address : {&copy, &assigned}) {
        EXPECT_EQ(Streamed(*address), "192.168.1.10/24");
        EXPECT_EQ(address->getBroadcastString(), "192.168.1.255");
        EXPECT_EQ(address->family, Network::AddressFamily_V4);
    }
    NetAddress moved(std::move(copy));
    EXPECT_EQ(Streamed(moved), "192.168.1.10/24");
}

}  // namespace net_address_test
