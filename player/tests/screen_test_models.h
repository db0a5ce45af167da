#pragma once

// Stored network-state values built from the network records, as the network controller keeps
// them, and the fixed screen data model the screen tests and the screen gallery draw.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NetworkState.h"
#include "network/NetInterface.h"
#include "panel/ScreenDataModel.h"
#include "text/text_conv.h"

namespace screen_test_models {

struct IfaceModel {
    std::string name;
    bool up = false;
    std::vector<std::wstring> ips;  // IPv4 or IPv6 texts
    Network::InterfaceType type = Network::InterfaceType_Ethernet;
    Network::InterfaceState state = Network::InterfaceState_Running;
    Network::ethernet::Address mac;
};

inline IfaceModel Named(std::string name, bool up = false) {
    IfaceModel model;
    model.name = std::move(name);
    model.up = up;
    return model;
}

inline Network::NetInterface MakeIface(const IfaceModel& model) {
    Network::NetInterface iface;
    iface.name = model.name;
    iface.type = model.type;
    iface.state = model.state;
    iface.flags = model.up ? 0x1u : 0u;
    iface.ethernetAddress = model.mac;
    for (const std::wstring& ip : model.ips) {
        Network::NetAddress address;
        address.setIp(ip);
        address.family = ip.find(L':') == std::wstring::npos ? Network::AddressFamily_V4 : Network::AddressFamily_V6;
        address.prefixLength = address.family == Network::AddressFamily_V4 ? 24 : 64;
        iface.AddNetworkAddress(address);
    }
    return iface;
}

inline std::shared_ptr<const Core::NetworkStateValue> MakeNetState(const std::vector<IfaceModel>& models) {
    auto value = std::make_shared<Core::NetworkStateValue>();
    for (const IfaceModel& model : models)
        value->interfaces.emplace(text::UTF8_UTF16(model.name), MakeIface(model));
    return value;
}

// Every screen's values: "Студия 1" at -6 / -20 dB, eth0 with 192.0.2.10 and its link up,
// 101.74 and 88.0 MHz, a device id, and the channel "Эфир" selected at -12 / -3 dB with PFL as
// asked.
inline void FillScreenModel(VexoPlayer::DataModel::ScreenDataModel& model, bool pflOn) {
    model.SetDeviceName(L"Студия 1");
    model.SetDeviceId(L"QM-0042");
    model.SetMainIndicatorValues(-6.0f, -20.0f);
    IfaceModel eth0 = Named("eth0", true);
    eth0.ips = {L"192.0.2.10"};
    model.SetNetState(MakeNetState({Named("lo", true), eth0}));
    model.SetFrequency1(101.74f);
    model.SetFrequency2(88.0f);
    model.AddChannel({L"out-1", L"Эфир", 0.0f, true});
    model.AddChannel({L"retr-1", L"Линия 2", 0.0f, false});
    model.SetPflState(pflOn);
    model.SetPflIndicatorValues(-12.0f, -3.0f);
}

}  // namespace screen_test_models
