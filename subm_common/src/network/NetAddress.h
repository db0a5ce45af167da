#pragma once

// One IP address of a network interface: the address, its broadcast address, family, scope,
// the kernel's address flags and the prefix length.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "network/NetEnums.h"

namespace JSON {
class Value;
}

namespace Network {

class NetAddress {
public:
    // One IP address (network/NetAddrImpl.h): version 4, or version 6 with its scope id.
    struct AddrImpl;

    NetAddress();
    NetAddress(const NetAddress& other);
    // A moved-from record may only be destroyed.
    NetAddress(NetAddress&& other) noexcept;
    NetAddress& operator=(const NetAddress& other);
    virtual ~NetAddress();

    const AddrImpl& getIp() const { return *_ip; }
    const AddrImpl& getBroadcast() const { return *_broadcast; }
    void setIp(const AddrImpl& ip);
    void setBroadcast(const AddrImpl& broadcast);
    // IPv6 (with an optional "%" scope: an interface name or a number) or IPv4 dotted decimal.
    // Any other text raises boost::system::system_error ("invalid argument") and changes nothing.
    void setIp(const std::wstring& text);
    void setBroadcast(const std::wstring& text);

    std::string getIpString() const;
    std::string getBroadcastString() const;

    // These three look at the IP address alone.
    bool IsIpUnspecified() const;
    bool IsIpLoopback() const;
    bool IsIpMulticast() const;

    // Sets "IP", "Broadcast", "Scope", "Family", "Flags" and "PrefixLength" on json.
    void GetToJson(JSON::Value& json) const;
    // A missing or mistyped member reads as its default, except that "IP" and "Broadcast" must
    // be addresses: otherwise the parse error is raised, keeping the members read before it.
    bool SetFromJson(const JSON::Value& json);

    AddressFamily family = AddressFamily_Unspecified;
    AddressScope scope = AddressScope_Abonent;
    uint32_t flags = 0;  // kernel address flags (IFA_F_*)
    uint8_t prefixLength = 0;

private:
    std::unique_ptr<AddrImpl> _ip;
    std::unique_ptr<AddrImpl> _broadcast;
};

// By the IP address alone: IPv4 before IPv6; IPv6 by its bytes, then by its scope id.
bool operator<(const NetAddress& a, const NetAddress& b);
// IP "/" prefix length, e.g. 192.168.1.10/24.
std::ostream& operator<<(std::ostream& os, const NetAddress& address);

}  // namespace Network
