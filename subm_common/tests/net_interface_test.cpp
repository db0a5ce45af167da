#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <random>
#include <sstream>
#include <string>

#include "NetworkState.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "network/NetAddrImpl.h"
#include "network/NetInterface.h"

namespace net_interface_test {

using Network::NetAddress;
using Network::NetInterface;

NetAddress IfaceAddress(const wchar_t* ip, uint8_t prefix) {
    NetAddress address;
    address.setIp(ip);
    address.prefixLength = prefix;
    return address;
}

JSON::Value ParsedJson(const wchar_t* text) {
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value));
    return value;
}

void ExpectSameAddress(const NetAddress& a, const NetAddress& b) {
    EXPECT_EQ(a.getIpString(), b.getIpString());
    EXPECT_EQ(a.getBroadcastString(), b.getBroadcastString());
    EXPECT_EQ(a.family, b.family);
    EXPECT_EQ(a.scope, b.scope);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.prefixLength, b.prefixLength);
}

void ExpectSameInterface(const NetInterface& a, const NetInterface& b) {
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.mtu, b.mtu);
    EXPECT_EQ(a.ethernetAddress, b.ethernetAddress);
    EXPECT_EQ(a.ethernetBroadcastAddress, b.ethernetBroadcastAddress);
    ASSERT_EQ(a.addresses.size(), b.addresses.size());
    for (const auto& entry : a.addresses) {
        auto found = b.addresses.find(entry.first);
        ASSERT_NE(found, b.addresses.end()) << entry.first;
        ExpectSameAddress(entry.second, found->second);
    }
}

TEST(NetInterface, AddressMapIsKeyedByIpText) {
    NetInterface iface;
    EXPECT_EQ(iface.type, Network::InterfaceType_Undefined);
    EXPECT_EQ(iface.state, Network::InterfaceState_Undefined);
    EXPECT_FALSE(iface.AddNetworkAddress(NetAddress()));
    EXPECT_FALSE(iface.AddNetworkAddress(IfaceAddress(L"::", 64)));
    EXPECT_TRUE(iface.AddNetworkAddress(IfaceAddress(L"192.168.1.10", 24)));
    EXPECT_FALSE(iface.AddNetworkAddress(IfaceAddress(L"192.168.1.10", 16)));
    ASSERT_TRUE(iface.HasAddress("192.168.1.10"));
    EXPECT_EQ(iface.addresses.at("192.168.1.10").prefixLength, 24);
    EXPECT_TRUE(iface.RemoveNetworkAddress(IfaceAddress(L"192.168.1.10", 8)));
    EXPECT_FALSE(iface.RemoveNetworkAddress(IfaceAddress(L"192.168.1.10", 24)));
    EXPECT_TRUE(iface.addresses.empty());
}

TEST(NetInterface, SettersReportOnlyRealChangesAndFlagsReadTheirBits) {
    NetInterface iface;
    EXPECT_TRUE(iface.SetState(Network::InterfaceState_Running));
    EXPECT_FALSE(iface.SetState(Network::InterfaceState_Running));
    EXPECT_TRUE(iface.SetMtu(1500));
    EXPECT_FALSE(iface.SetMtu(1500));
    EXPECT_EQ(iface.state, Network::InterfaceState_Running);
    EXPECT_EQ(iface.mtu, 1500u);
    iface.SetFlags(0x1000 | 0x10 | 0x8 | 0x2 | 0x1);
    EXPECT_TRUE(iface.IsUp() && iface.CanBroadcast() && iface.IsLoopback() && iface.IsPointToPoint() &&
                iface.CanMulticast());
    iface.SetFlags(0x40);
    EXPECT_FALSE(iface.IsUp() || iface.CanBroadcast() || iface.IsLoopback() || iface.IsPointToPoint() ||
                 iface.CanMulticast());
}

TEST(NetInterface, NameTablesReadUnknownNamesAsZero) {
    EXPECT_EQ(Network::InterfaceType2Str(Network::InterfaceType_Ethernet), L"Ethernet");
    EXPECT_EQ(Network::InterfaceState2Str(Network::InterfaceState_NoCarrier), L"NoCarrier");
    EXPECT_EQ(Network::InterfaceType2Str(static_cast<Network::InterfaceType>(9)), L"");
    EXPECT_EQ(Network::Str2InterfaceType(L"Undefined"), Network::InterfaceType_Undefined);
    EXPECT_EQ(Network::Str2InterfaceType(L"ethernet"), Network::InterfaceType_Loopback);
    EXPECT_EQ(Network::Str2InterfaceState(L"Dormant"), Network::InterfaceState_Dormant);
    EXPECT_EQ(Network::Str2InterfaceState(L"Up"), Network::InterfaceState_Down);
    EXPECT_EQ(Network::AddressScopeConv.ToName(3), L"Global");
    EXPECT_EQ(Network::AddressFamilyConv.ToName(2), L"V6");
}

}  // namespace net_interface_test
