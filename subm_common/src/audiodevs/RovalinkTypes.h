#pragma once

// The Rovalink network audio device family: models, driver connection states, what a device
// says about itself, and discovery by a "dev_find" broadcast on every local IPv4 network.
//
//     std::vector<Rovalink::DeviceInfoEx> found;
//     ErrInfo ei = Rovalink::FindActiveDevices(found);  // blocks ~2 s; failed if an interface
//                                                       // failed, `found` still has the rest
//
// A device that answers twice, or through two interfaces, gives two records: the audio
// system's registry decides between them.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/ErrInfo.h"
#include "json/IJsonUdpManager.h"
#include "network/INet.h"

namespace Network {
class INetManager;
class JsonMsgDevInfo;
}  // namespace Network

namespace Rovalink {

enum class DeviceType : uint32_t { QM310 = 0, QM320 = 1, QM3 = 2 };
enum class DeviceConnectState : uint32_t { Disconnected = 0, Connected = 1, RtpActive = 2 };

// Name texts: exact and case-sensitive; an unknown text reads as the value 0 and an unknown
// value writes as the empty text.
std::wstring DeviceType2String(DeviceType type);
DeviceType String2DeviceType(std::wstring_view name);
std::wstring DeviceConnectState2String(DeviceConnectState state);
DeviceConnectState String2DeviceConnectState(std::wstring_view name);

// UDP port of discovery on both sides.
inline constexpr uint16_t kDiscoveryPort = 15001;
// How long answers are collected.
inline constexpr uint32_t kDiscoveryWindowMs = 2000;

struct DeviceInfo {
    DeviceType deviceType = DeviceType::QM310;
    std::wstring unitId;
    uint32_t hardware = 0;
    uint32_t firmware = 0;
    uint32_t software = 0;
    uint32_t audioProtocol = 0;
    uint32_t controlProtocol = 0;
    uint16_t rtpPort = 0;       // the low 16 bits of what the device reports
    uint32_t numInputs = 0;
    uint32_t numOutputs = 0;
    uint32_t sampleFreq = 0;    // 48000 for QM320 and QM3, 0 for QM310 (set by the driver)
};

struct DeviceInfoEx : DeviceInfo {
    Network::SockAddr hostAddr;  // local interface address the answer arrived on, port 15001
    Network::SockAddr devAddr;   // where the device's "dev_info" came from
};

void SetDeviceInfoFromJsonMsg(const Network::JsonMsgDevInfo& msg, DeviceInfo& out);

// The broadcast address of an interface: host OR NOT mask, with the discovery port.
Network::SockAddr BroadcastAddress(const Network::SockAddr& host, const Network::SockAddr& mask);

// Collects the "dev_info" answers that reach one interface's discovery connection.
class BroadcastReceiver : public Network::IJsonUdpReceiver {
public:
    BroadcastReceiver(const Network::SockAddr& host, const Network::SockAddr& broadcast)
        : hostAddr(host), broadcastAddr(broadcast) {}
    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>&) override {}
    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;
    // Transport errors are not reported during discovery.
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override { error.Silent(); }

    Network::SockAddr hostAddr;
    Network::SockAddr broadcastAddr;
    std::vector<DeviceInfoEx> devices;
    std::mutex mutex;
};

// All IPv4 interfaces at once (the loopback and interfaces that are down included).
ErrInfo FindActiveDevices(std::vector<DeviceInfoEx>& out);
// One interface: binds `host` (port included), sends one "dev_find" to `broadcast`, collects
// answers for the window. On failure `out` is left as it was.
ErrInfo FindActiveDevices(Network::INetManager& reactor, const Network::SockAddr& host,
                          const Network::SockAddr& broadcast, std::vector<DeviceInfoEx>& out);

}  // namespace Rovalink
