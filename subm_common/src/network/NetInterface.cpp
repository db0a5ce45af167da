/*
 * Implements the record of one network interface: changing it, storing it as JSON, reading it back
 * and printing it as text. Addresses are kept in a map under their IP string, so a record holds
 * one entry per IP, and adding, removing and loading all build the key the same way. The changing
 * methods return whether anything changed, which lets a caller tell a real change from a repeated
 * report.
 */
#include "network/NetInterface.h"

#include <exception>
#include <ios>
#include <ostream>
#include <vector>

#include "json/json_exception.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace Network {

namespace {

// Writes one flag's name when its bit is set in the working copy, clearing the bit, with a
// comma when bits remain.
void printFlag(std::ostream& os, unsigned& rest, unsigned bit, const char* name) {
    // With flags 0x1003 the calls write "UP,", then "BROADCAST,", then "MULTICAST" without a
    // comma, since no bit is left by then.
    if ((rest & bit) == 0)
        return;
    rest &= ~bit;
    os << name;
    // Bits without a name count too, so the comma also separates the hexadecimal rest: 0x80001
    // prints as "UP,80000".
    if (rest != 0)
        os << ',';
}

struct InterfaceFlagName {
    unsigned bit;
    const char* name;
};

// MULTICAST stands before MASTER and SLAVE, as the kernel's tools list them.
constexpr InterfaceFlagName kInterfaceFlagNames[] = {
    {0x1, "UP"},          {0x2, "BROADCAST"},   {0x4, "DEBUG"},       {0x8, "LOOPBACK"},
    {0x10, "POINTOPOINT"}, {0x20, "NOTRAILERS"}, {0x40, "RUNNING"},    {0x80, "NOARP"},
    {0x100, "PROMISC"},   {0x200, "ALLMULTI"},  {0x1000, "MULTICAST"}, {0x400, "MASTER"},
    {0x800, "SLAVE"},     {0x2000, "PORTSEL"},  {0x4000, "AUTOMEDIA"}, {0x8000, "DYNAMIC"},
    {0x10000, "LOWER_UP"}, {0x20000, "DORMANT"}, {0x40000, "ECHO"},
};

// False when the member is missing or not text.
bool NetInterfaceTextMember(const JSON::Value& json, const wchar_t* key, std::wstring& out) {
    return json.GetTry(out, key);
}

}  // namespace

bool NetInterface::SetState(InterfaceState value) {
    if (state == value)
        return false;
    state = value;
    return true;
}

bool NetInterface::SetMtu(unsigned value) {
    if (mtu == value)
        return false;
    mtu = value;
    return true;
}

bool NetInterface::AddNetworkAddress(const NetAddress& address) {
    // An unspecified address is refused before the map is touched.
    if (address.IsIpUnspecified())
        return false;
    // emplace leaves an existing entry as it is: the same IP with another scope returns false and
    // keeps the old scope. To replace an entry, remove it first.
    return addresses.emplace(address.getIpString(), address).second;
}

bool NetInterface::RemoveNetworkAddress(const NetAddress& address) {
    // Just the IP string is compared, so the other fields of the argument need not match the
    // stored entry.
    return addresses.erase(address.getIpString()) != 0;
}

void NetInterface::GetToJson(JSON::Value& json) const {
    json[L"Index"] = index;
    json[L"Name"] = text::UTF8_UTF16(name);
    json[L"Flags"] = flags;
    json[L"Type"] = IfaceTypeConv.ToName(type);
    json[L"State"] = IfaceStateConv.ToName(state);
    json[L"MTU"] = mtu;
    json[L"EthernetAddress"] = text::UTF8_UTF16(ethernetAddress.ToString(':'));
    // The key holds the hardware broadcast address; SetFromJson reads the same spelling, so the
    // two must change together.
    json[L"BroadbandAddress"] = text::UTF8_UTF16(ethernetBroadcastAddress.ToString(':'));
    JSON::Value& list = json[L"Addresses"];
    list.Clear();
    // The member is made an array even when there are no addresses, because SetFromJson raises if
    // it is missing.
    list.SetTypeArray();
    list.SetArraySize(addresses.size());
    size_t i = 0;
    for (const auto& entry : addresses)
        entry.second.GetToJson(list[i++]);
}

// Overwrites the fields as it goes and does not roll back: if the address list is missing, the
// exception leaves the new scalar values beside the old addresses.
bool NetInterface::SetFromJson(const JSON::Value& json) {
    index = json.TryGet<int>(L"Index", -1);
    name = text::UTF16_UTF8(json.TryGet<std::wstring>(L"Name", std::wstring()));
    flags = json.TryGet<unsigned int>(L"Flags", 0u);
    std::wstring text;
    // A missing or non-text member gives Undefined, while text that the table doesn't know gives
    // Loopback; the state below likewise falls back to Down.
    type = NetInterfaceTextMember(json, L"Type", text) ? Str2InterfaceType(text) : InterfaceType_Undefined;
    state = NetInterfaceTextMember(json, L"State", text) ? Str2InterfaceState(text) : InterfaceState_Undefined;
    mtu = static_cast<unsigned int>(json.TryGet<int>(L"MTU", 0));
    ethernetAddress = ethernet::Address::FromString(text::UTF16_UTF8(json.TryGet<std::wstring>(L"EthernetAddress", {})));
    ethernetBroadcastAddress =
        ethernet::Address::FromString(text::UTF16_UTF8(json.TryGet<std::wstring>(L"BroadbandAddress", {})));

    // Raises when missing, before the address map is touched.
    const JSON::Value& list = json[L"Addresses"];
    // Addresses are collected here first, so the map is replaced in one place whether or not
    // reading succeeds.
    std::vector<NetAddress> read;
    bool complete = true;
    try {
        for (size_t i = 0; i < list.ArraySize(); ++i) {
            NetAddress address;
            if (!address.SetFromJson(list[i])) {
                complete = false;
                break;
            }
            read.push_back(std::move(address));
        }
    } catch (const std::exception&) {
        // An exception counts like an entry that reports failure: reading ends, and the entries
        // before it are kept. If the second of three is bad, the first alone is stored and the
        // result is false.
        complete = false;
    }
    addresses.clear();
    // Unlike AddNetworkAddress, a stored unspecified address is kept; a later duplicate wins.
    for (const NetAddress& address : read)
        addresses.insert_or_assign(address.getIpString(), address);
    return complete;
}

std::ostream& operator<<(std::ostream& os, const NetInterface& iface) {
    os << iface.index << ": " << iface.name << ": <";
    // A working copy, because printFlag clears each bit it prints; what remains after the loop has
    // no name in the table.
    unsigned rest = iface.flags;
    for (const InterfaceFlagName& flag : kInterfaceFlagNames)
        printFlag(os, rest, flag.bit, flag.name);
    // The leftover bits in hexadecimal; every number after them is decimal again.
    if (rest != 0)
        os << std::hex << rest << std::dec;
    os << "> state " << iface.state << " mtu " << iface.mtu << '\n';
    os << "    link/" << iface.type << ' ' << iface.ethernetAddress << " brd " << iface.ethernetBroadcastAddress
       << '\n';
    for (const auto& entry : iface.addresses) {
        const NetAddress& address = entry.second;
        // The label follows the stored family field, so an address with an unspecified family is
        // also printed as "inet6".
        os << "    " << (address.family == AddressFamily_V4 ? "inet " : "inet6 ") << address;
        if (iface.CanBroadcast() && !address.IsIpUnspecified())
            os << " brd " << address.getBroadcastString();
        os << " scope " << address.scope << '\n';
    }
    return os;
}

}  // namespace Network
