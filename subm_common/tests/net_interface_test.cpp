/*
 * Tests network interfaces and their addresses: the address map, the name tables, the JSON form
 * and the debug stream. Small helpers build addresses, parse JSON and compare two objects field by
 * field. The JSON tests cover a round trip of random interfaces and then input that is incomplete
 * or wrong, where the outcome may be a default, a false result or an exception, with some fields
 * already filled in. At the level above, a stored network state drops the interfaces that fail to
 * read and keeps the others.
 */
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
    // Googletest's ASSERT macros need a void function, so a parse failure is only recorded here
    // and the caller goes on with the value as it is.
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
    // ASSERT leaves only this helper, not the calling test. Equal sizes are needed first: together
    // with the lookups below they prove that both maps hold the same keys.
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
    // An address without a usable IP is refused, whether default-made or the unspecified "::".
    EXPECT_FALSE(iface.AddNetworkAddress(NetAddress()));
    EXPECT_FALSE(iface.AddNetworkAddress(IfaceAddress(L"::", 64)));
    EXPECT_TRUE(iface.AddNetworkAddress(IfaceAddress(L"192.168.1.10", 24)));
    // The IP text alone is the key, so a second entry with another prefix is a duplicate. It is
    // refused, and the first one keeps its 24.
    EXPECT_FALSE(iface.AddNetworkAddress(IfaceAddress(L"192.168.1.10", 16)));
    ASSERT_TRUE(iface.HasAddress("192.168.1.10"));
    EXPECT_EQ(iface.addresses.at("192.168.1.10").prefixLength, 24);
    // Removal also looks only at the IP: prefix 8 still removes the entry stored with 24.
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
    // The bits are multicast 0x1000, point-to-point 0x10, loopback 0x8, broadcast 0x2 and up 0x1.
    iface.SetFlags(0x1000 | 0x10 | 0x8 | 0x2 | 0x1);
    EXPECT_TRUE(iface.IsUp() && iface.CanBroadcast() && iface.IsLoopback() && iface.IsPointToPoint() &&
                iface.CanMulticast());
    // 0x40 is the running bit, which none of the five queries may pick up.
    iface.SetFlags(0x40);
    EXPECT_FALSE(iface.IsUp() || iface.CanBroadcast() || iface.IsLoopback() || iface.IsPointToPoint() ||
                 iface.CanMulticast());
}

TEST(NetInterface, NameTablesReadUnknownNamesAsZero) {
    EXPECT_EQ(Network::InterfaceType2Str(Network::InterfaceType_Ethernet), L"Ethernet");
    EXPECT_EQ(Network::InterfaceState2Str(Network::InterfaceState_NoCarrier), L"NoCarrier");
    EXPECT_EQ(Network::InterfaceType2Str(static_cast<Network::InterfaceType>(9)), L"");
    EXPECT_EQ(Network::Str2InterfaceType(L"Undefined"), Network::InterfaceType_Undefined);
    // Lookup is case-sensitive, so "ethernet" is an unknown name and reads as value zero, which is
    // Loopback and not Undefined.
    EXPECT_EQ(Network::Str2InterfaceType(L"ethernet"), Network::InterfaceType_Loopback);
    EXPECT_EQ(Network::Str2InterfaceState(L"Dormant"), Network::InterfaceState_Dormant);
    // "Up" is a flag name, not a state name, so it also falls back to zero, here Down.
    EXPECT_EQ(Network::Str2InterfaceState(L"Up"), Network::InterfaceState_Down);
    EXPECT_EQ(Network::AddressScopeConv.ToName(3), L"Global");
    EXPECT_EQ(Network::AddressFamilyConv.ToName(2), L"V6");
}

NetInterface RandomInterface(std::mt19937& rng, int index) {
    // Gives 0 to n - 1. Plain remainders of mt19937 output are the same with every standard
    // library, which the standard distributions don't promise, so a failing case can be repeated.
    auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    NetInterface iface;
    iface.SetIndex(index);
    // Half of the names end in a two-byte UTF-8 character, to show that names outside ASCII
    // survive the JSON text.
    iface.SetName("if" + std::to_string(index) + (pick(2) ? "\xc3\xb6" : ""));
    // Shifting by one covers the values -1 to 1, so a negative enumerator is tried as well.
    iface.SetType(static_cast<Network::InterfaceType>(static_cast<int>(pick(3)) - 1));
    iface.SetFlags(static_cast<unsigned>(rng()));
    iface.SetState(static_cast<Network::InterfaceState>(static_cast<int>(pick(5)) - 1));
    iface.SetMtu(static_cast<unsigned>(rng() % 100000));
    unsigned char bytes[6];
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(rng());
    iface.SetEthernetAddress(Network::ethernet::Address(bytes));
    iface.SetEthernetBroadcastAddress(pick(2) ? Network::ethernet::GetBroadcastAddress() : Network::ethernet::Address());
    const unsigned count = pick(5);
    for (unsigned i = 0; i < count; ++i) {
        NetAddress address;
        NetAddress::AddrImpl ip;
        if (pick(2)) {
            ip.address = boost::asio::ip::address_v4(static_cast<uint32_t>(rng()) | 0x01000000u);
            address.family = Network::AddressFamily_V4;
        } else {
            boost::asio::ip::address_v6::bytes_type raw{};
            for (auto& b : raw)
                b = static_cast<unsigned char>(rng());
            raw[0] = pick(2) ? 0x20 : 0xfe;  // global or, with the next byte, link-local
            // Completes the fe80 prefix for link-local; a global address keeps its random second
            // byte.
            raw[1] = raw[0] == 0xfe ? 0x80 : raw[1];
            // A numeric scope on a global address survives the text form on any host.
            ip.address = boost::asio::ip::address_v6(raw, raw[0] == 0x20 ? pick(3) : 0);
            address.family = Network::AddressFamily_V6;
        }
        address.setIp(ip);
        NetAddress::AddrImpl broadcast;
        // The broadcast is an IPv4 address even when the IP is IPv6, and it may take any value.
        broadcast.address = boost::asio::ip::address_v4(static_cast<uint32_t>(rng()));
        address.setBroadcast(broadcast);
        address.scope = static_cast<Network::AddressScope>(pick(4));
        address.flags = static_cast<uint32_t>(rng());
        // 129 choices give prefix lengths 0 to 128, the full IPv6 range, for IPv4 addresses too.
        address.prefixLength = static_cast<uint8_t>(pick(129));
        // The result is ignored because a repeated IP is simply not added; count is an upper limit
        // for the map size.
        iface.AddNetworkAddress(address);
    }
    return iface;
}

TEST(NetInterfaceJson, RandomInterfacesReadBackEqual) {
    // The fixed seed makes each run check the same 200 interfaces.
    std::mt19937 rng(85);
    for (int i = 0; i < 200; ++i) {
        const NetInterface original = RandomInterface(rng, i);
        JSON::Value json;
        original.GetToJson(json);
        JSON::Value reparsed;
        // Going through the text, and not just the JSON object, also tests quoting and number
        // formatting.
        ASSERT_TRUE(JSON::Value::Parse(json.GetString(), reparsed));
        NetInterface back;
        ASSERT_TRUE(back.SetFromJson(reparsed)) << json.GetStringUtf8();
        ExpectSameInterface(original, back);
        // The comparison helper only records its failures, so this check ends the loop at the
        // first bad interface and prints its JSON.
        if (HasFailure())
            FAIL() << json.GetStringUtf8();
    }
}

TEST(NetInterfaceJson, NamesOutsideTheTablesAndMissingMembers) {
    NetAddress odd = IfaceAddress(L"2001:db8::1", 64);
    // Value 7 has no name in the table, so it is written as an empty string. Reading that back
    // gives zero, Unspecified.
    odd.family = static_cast<Network::AddressFamily>(7);
    JSON::Value json;
    odd.GetToJson(json);
    EXPECT_EQ(json[L"Family"].GetStringUtf8(), "\"\"");
    NetAddress back;
    // A preset value shows that reading overwrites the family and doesn't just leave a default in
    // place.
    back.family = Network::AddressFamily_V6;
    EXPECT_TRUE(back.SetFromJson(json));
    EXPECT_EQ(back.family, Network::AddressFamily_Unspecified);

    NetInterface iface;
    // Scalar members may be absent and then read as their defaults, but the address list is
    // present here, if empty; without it the read throws, as a later test shows.
    EXPECT_TRUE(iface.SetFromJson(ParsedJson(L"{\"Name\":\"eth0\",\"Addresses\":[]}")));
    EXPECT_EQ(iface.index, -1);
    EXPECT_EQ(iface.type, Network::InterfaceType_Undefined);
    EXPECT_EQ(iface.state, Network::InterfaceState_Undefined);
    EXPECT_TRUE(iface.ethernetAddress.IsNull());
    // Wrong values don't fail the read. The unknown type "Token" reads as zero, Loopback, while a
    // state given as a number is not looked up and stays Undefined. An MTU that is text gives 0.
    EXPECT_TRUE(iface.SetFromJson(ParsedJson(
        L"{\"Index\":2,\"Type\":\"Token\",\"State\":3,\"MTU\":\"x\",\"EthernetAddress\":\"00:1a:2b:3c:4d:5e\","
        L"\"Addresses\":[{\"IP\":\"10.0.0.1\",\"Broadcast\":\"0.0.0.0\",\"PrefixLength\":280,\"Scope\":\"Far\"}]}")));
    EXPECT_EQ(iface.index, 2);
    EXPECT_EQ(iface.type, Network::InterfaceType_Loopback);
    EXPECT_EQ(iface.state, Network::InterfaceState_Undefined);
    EXPECT_EQ(iface.mtu, 0u);
    EXPECT_EQ(iface.ethernetAddress.ToString(':'), "00:1a:2b:3c:4d:5e");
    ASSERT_TRUE(iface.HasAddress("10.0.0.1"));
    // The prefix length is kept in 8 bits: 280 - 256 = 24.
    EXPECT_EQ(iface.addresses.at("10.0.0.1").prefixLength, 24);
    EXPECT_EQ(iface.addresses.at("10.0.0.1").scope, Network::AddressScope_Abonent);
}

TEST(NetInterfaceJson, BadAddressElementsAndMissingAddressList) {
    NetAddress address;
    // A missing broadcast throws when an address is read on its own, so callers must expect an
    // exception as well as a false result.
    EXPECT_THROW(address.SetFromJson(ParsedJson(L"{\"IP\":\"10.0.0.1\"}")), boost::system::system_error);
    EXPECT_EQ(address.getIpString(), "10.0.0.1");  // read before the broadcast failed

    NetInterface iface;
    // This earlier address must be gone afterwards: reading replaces the list and doesn't merge
    // into it.
    iface.AddNetworkAddress(IfaceAddress(L"10.9.9.9", 8));
    EXPECT_FALSE(iface.SetFromJson(ParsedJson(
        L"{\"Index\":4,\"Name\":\"eth1\",\"MTU\":9000,\"Addresses\":["
        L"{\"IP\":\"10.0.0.1\",\"Broadcast\":\"10.255.255.255\"},{\"IP\":\"nowhere\",\"Broadcast\":\"0.0.0.0\"},"
        L"{\"IP\":\"10.0.0.3\",\"Broadcast\":\"0.0.0.0\"}]}")));
    EXPECT_EQ(iface.index, 4);
    EXPECT_EQ(iface.name, "eth1");
    EXPECT_EQ(iface.mtu, 9000u);
    ASSERT_EQ(iface.addresses.size(), 1u);  // what was read up to the bad element
    EXPECT_TRUE(iface.HasAddress("10.0.0.1"));
    // A list of the wrong kind, here an object, returns false, whereas a missing list throws.
    EXPECT_FALSE(iface.SetFromJson(ParsedJson(L"{\"Addresses\":{}}")));

    NetInterface fresh;
    EXPECT_THROW(fresh.SetFromJson(ParsedJson(L"{\"Index\":7,\"Name\":\"old\",\"Flags\":1,\"MTU\":1500}")),
                 JSON::Exception);
    // The index was read before the exception, so an object whose read threw may be partly filled.
    EXPECT_EQ(fresh.index, 7);
    EXPECT_THROW(fresh.SetFromJson(ParsedJson(L"[1]")), JSON::Exception);
}

TEST(NetInterfaceJson, StoredStateSkipsOnlyTheElementsThatDoNotRead) {
    Core::NetworkState state;
    // The first element has no address list and the second has an octet above 255. Read alone, one
    // would throw and the other return false; here both are skipped, and the whole read still
    // succeeds with eth2.
    EXPECT_TRUE(state.SetFromJson(ParsedJson(
        L"[{\"Index\":2,\"Name\":\"eth0\",\"Flags\":4163,\"MTU\":1500},"
        L" {\"Index\":3,\"Name\":\"eth1\",\"Addresses\":[{\"IP\":\"10.0.0.300\",\"Broadcast\":\"0.0.0.0\"}]},"
        L" {\"Index\":4,\"Name\":\"eth2\",\"Type\":\"Ethernet\",\"Addresses\":"
        L"[{\"IP\":\"192.168.1.10\",\"Broadcast\":\"192.168.1.255\",\"Family\":\"V4\",\"PrefixLength\":24}]}]")));
    ASSERT_EQ(state.interfaces.size(), 1u);
    // The state map is keyed by the wide form of the name, while the interface itself holds a
    // narrow string.
    const NetInterface& eth2 = state.interfaces.at(L"eth2");
    EXPECT_EQ(eth2.type, Network::InterfaceType_Ethernet);
    ASSERT_TRUE(eth2.HasAddress("192.168.1.10"));

    Core::NetworkStateValue value(state);
    Core::NetworkStateValue back;
    // A second trip, through the serialized value, must give back the one interface that was kept.
    ASSERT_TRUE(back.Deserialize(value.Serialize(nullptr)));
    ASSERT_EQ(back.interfaces.size(), 1u);
    ExpectSameInterface(eth2, back.interfaces.at(L"eth2"));
}

std::string StreamedInterface(const NetInterface& iface) {
    std::ostringstream os;
    os << iface;
    return os.str();
}

TEST(NetInterfaceStream, WritesTheDebugForm) {
    NetInterface eth0;
    eth0.SetIndex(2);
    eth0.SetName("eth0");
    eth0.SetType(Network::InterfaceType_Ethernet);
    // 0x11043 splits into 0x10000 LOWER_UP, 0x1000 MULTICAST, 0x40 RUNNING, 0x2 BROADCAST and 0x1
    // UP, printed from the lowest bit up.
    eth0.SetFlags(0x11043);
    eth0.SetState(Network::InterfaceState_Running);
    eth0.SetMtu(1500);
    eth0.SetEthernetAddress(Network::ethernet::Address::FromString("00:1a:2b:3c:4d:5e"));
    eth0.SetEthernetBroadcastAddress(Network::ethernet::GetBroadcastAddress());
    NetAddress v4 = IfaceAddress(L"192.168.1.10", 24);
    v4.setBroadcast(L"192.168.1.255");
    v4.family = Network::AddressFamily_V4;
    v4.scope = Network::AddressScope_Global;
    eth0.AddNetworkAddress(v4);
    EXPECT_EQ(StreamedInterface(eth0),
              "2: eth0: <UP,BROADCAST,RUNNING,MULTICAST,LOWER_UP> state Running mtu 1500\n"
              "    link/Ethernet 00:1a:2b:3c:4d:5e brd ff:ff:ff:ff:ff:ff\n"
              "    inet 192.168.1.10/24 brd 192.168.1.255 scope Global\n");

    NetInterface lo;
    lo.SetIndex(11);
    lo.SetName("lo");
    // 0x1 prints as UP; the remaining 0x80000 has no name and is appended in hex, so no bit is
    // lost from the output.
    lo.SetFlags(0x80001);
    lo.SetMtu(65536);
    NetAddress v6 = IfaceAddress(L"2001:db8::1", 64);
    v6.family = Network::AddressFamily_V6;
    v6.scope = Network::AddressScope_Host;
    lo.AddNetworkAddress(v6);
    EXPECT_EQ(StreamedInterface(lo),
              "11: lo: <UP,80000> state Undefined mtu 65536\n"
              "    link/Undefined 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
              "    inet6 2001:db8::1/64 scope Host\n");
    // Adding the broadcast bit 0x2 is what makes the address line show "brd", even for an IPv6
    // address whose broadcast was never set and prints as 0.0.0.0. The link line shows its "brd"
    // in both cases.
    lo.SetFlags(0x80003);
    EXPECT_EQ(StreamedInterface(lo),
              "11: lo: <UP,BROADCAST,80000> state Undefined mtu 65536\n"
              "    link/Undefined 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
              "    inet6 2001:db8::1/64 brd 0.0.0.0 scope Host\n");
}

}  // namespace net_interface_test
