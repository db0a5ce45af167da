#pragma once

// The wired network settings of the appliance as the REST API shows and changes them, one record
// per level of the netplan file: the whole file, each Ethernet interface, its DNS settings and
// its default route.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace Core {

// The default route of one interface: netplan's "to", "via", "metric" and "on-link".
struct NetplanGateway {
    std::wstring AddrTo = L"default";
    std::wstring AddrVia;
    // Empty: the route names no metric and netplan's own applies; 0 is a metric like any other.
    std::optional<uint32_t> Metric = 1u;
    // Empty: the file does not say (netplan takes false).
    std::optional<bool> OnLink;

    // "AddrTo", "AddrVia", "Metric" (null when the route names none), and "OnLink" when said.
    void GetToJson(JSON::Value& json) const;
    // Missing or mistyped members take the defaults above; a null "Metric" is none. Returns
    // true.
    bool SetFromJson(const JSON::Value& json);
};

struct Nameserver {
    std::vector<std::wstring> Addresses;
    std::vector<std::wstring> Search;

    // "Addresses" and "Search", always present.
    void GetToJson(JSON::Value& json) const;
    // A missing list stays as it is; a present one becomes its string elements up to the first
    // element that is not a string. Returns true.
    bool SetFromJson(const JSON::Value& json);
};

struct NetplanEth {
    std::wstring EthName;
    // From the MAC file; shown, never written.
    std::wstring MacAddress;
    // The IPv4 address a DHCP interface holds now; never read from JSON, never written.
    std::wstring ObtainedAddress;
    bool EnableDHCP = false;
    // Static addresses as netplan holds them ("10.0.0.5/24").
    std::vector<std::wstring> Addresses;
    Nameserver Nameservers;
    NetplanGateway Gateway;

    void GetToJson(JSON::Value& json) const;
    // "ObtainedAddress" is not read; "Addresses", "Nameservers" and "Gateway" stay as they are
    // when missing. Returns true.
    bool SetFromJson(const JSON::Value& json);
};

struct NetplanData {
    int32_t Version = 2;
    std::wstring Renderer;
    std::vector<NetplanEth> Ethernets;

    // "Version", "Renderer", "Ethernets" (an array, also when empty).
    void GetToJson(JSON::Value& json) const;
    // Empties Ethernets, then reads each element of "Ethernets" into a fresh interface; an
    // "Ethernets" that is not an array throws JSON::Exception. Returns true.
    bool SetFromJson(const JSON::Value& json);

    // At most this many static addresses, name servers and search domains per interface.
    static constexpr size_t kMaxListEntries = 16;

    // Whether netplan may be given these settings: interface names of 1 to 15 bytes without
    // '/', ':', blanks or control characters and not "." or ".."; at most kMaxListEntries
    // entries in each list of an interface ("Ethernets[0].Addresses: 17 entries, at most 16"); addresses IP/prefix; name servers
    // and gateways IP literals; search domains host names; a route to "default" or IP/prefix;
    // the renderer empty, "networkd" or "NetworkManager"; no interface name twice (the file
    // holds one entry per name). The error names the refused field ("Ethernets[0].Addresses[1]")
    // and its value.
    ErrInfo Check() const;
};

}  // namespace Core
