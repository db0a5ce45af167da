#pragma once

// Stored network-state values built from the network records, as the network controller keeps
// them, for the screen data model and the screens.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NetworkState.h"
#include "network/NetInterface.h"
#include "text/text_conv.h"

namespace screen_test_models {

struct IfaceSpec {
    std::string name;
    bool up = false;
    std::vector<std::wstring> ips;  // IPv4 or IPv6 texts
    Network::InterfaceType type = Network::InterfaceType_Ethernet;
    Network::InterfaceState state = Network::InterfaceState_Running;
    Network::ethernet::Address mac;
};

inline IfaceSpec Named(std::string name, bool up = false) {
    IfaceSpec spec;
    spec.name = std::move(name);
    spec.up = up;
    return spec;
}

inline Network::NetInterface MakeIface(const IfaceSpec& spec) {
    Network::NetInterface iface;
    iface.name = spec.name;
    iface.type = spec.type;
    iface.state = spec.state;
    iface.flags = spec.up ? 0x1u : 0u;
    iface.ethernetAddress = spec.mac;
    for (const std::wstring& ip : spec.ips) {
        Network::NetAddress address;
        address.setIp(ip);
        address.family = ip.find(L':') == std::wstring::npos ? Network::AddressFamily_V4 : Network::AddressFamily_V6;
        address.prefixLength = address.family == Network::AddressFamily_V4 ? 24 : 64;
        iface.AddNetworkAddress(address);
    }
    return iface;
}

inline std::shared_ptr<const Core::NetworkStateValue> MakeNetState(const std::vector<IfaceSpec>& specs) {
    auto value = std::make_shared<Core::NetworkStateValue>();
    for (const IfaceSpec& spec : specs)
        value->interfaces.emplace(text::UTF8_UTF16(spec.name), MakeIface(spec));
    return value;
}

}  // namespace screen_test_models
