#pragma once

// One network interface as the network monitor records it: kernel index, name, flags, link
// type, operational state, MTU, Ethernet addresses and its IP addresses.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>

#include "network/EthernetAddress.h"
#include "network/NetAddress.h"
#include "network/NetEnums.h"

namespace JSON {
class Value;
}

namespace Network {

struct NetInterface {
    int index = 0;          // kernel interface index
    std::string name;       // kernel interface name, UTF-8
    InterfaceType type = InterfaceType_Undefined;
    unsigned int flags = 0; // kernel interface flags (IFF_* and the upper flags of linux_if)
    InterfaceState state = InterfaceState_Undefined;
    unsigned int mtu = 0;
    ethernet::Address ethernetAddress;
    ethernet::Address ethernetBroadcastAddress;
    // Keyed by the IP text alone (NetAddress::getIpString): one entry per IP, whatever its
    // prefix length, scope or flags.
    std::unordered_map<std::string, NetAddress> addresses;

    void SetIndex(int value) { index = value; }
    void SetName(const std::string& value) { name = value; }
    void SetType(InterfaceType value) { type = value; }
    void SetFlags(unsigned value) { flags = value; }
    void SetEthernetAddress(const ethernet::Address& value) { ethernetAddress = value; }
    void SetEthernetBroadcastAddress(const ethernet::Address& value) { ethernetBroadcastAddress = value; }
    // False, and nothing changes, when the value is the present one.
    bool SetState(InterfaceState value);
    bool SetMtu(unsigned value);

    bool IsUp() const noexcept { return (flags & 0x1u) != 0; }
    bool CanBroadcast() const noexcept { return (flags & 0x2u) != 0; }
    bool IsLoopback() const noexcept { return (flags & 0x8u) != 0; }
    bool IsPointToPoint() const noexcept { return (flags & 0x10u) != 0; }
    bool CanMulticast() const noexcept { return (flags & 0x1000u) != 0; }

    bool HasAddress(const std::string& ipText) const { return addresses.count(ipText) != 0; }
    // False, with no change, for an unspecified IP or one already held (the held entry keeps
    // its values).
    bool AddNetworkAddress(const NetAddress& address);
    // Removes the entry of the address's IP text; false when there is none.
    bool RemoveNetworkAddress(const NetAddress& address);

    // Writes "Index", "Name", "Flags", "Type", "State", "MTU", "EthernetAddress",
    // "BroadbandAddress" and "Addresses" into json.
    void GetToJson(JSON::Value& json) const;
    // Missing or mistyped members read as their defaults ("Index", "Type" and "State" -1).
    // A missing "Addresses" raises JSON::Exception after the other members are stored. False
    // when an address element does not read; the map then holds the elements read before it.
    bool SetFromJson(const JSON::Value& json);
};

// The multi-line form for debug logs: index, name, flags, state and MTU; the link line; one
// line per IP address.
std::ostream& operator<<(std::ostream& os, const NetInterface& iface);

}  // namespace Network
