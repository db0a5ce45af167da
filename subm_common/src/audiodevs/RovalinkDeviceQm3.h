#pragma once

#include "audiodevs/RovalinkDeviceBase.h"

namespace Rovalink {

// The plain model: fixed 48000 Hz, no controls of its own.
class DeviceQm3 : public DeviceBase, public IDeviceQm3 {
public:
    DeviceQm3(Network::INetManager& jsonNet, Network::INetManager& rtpNet) : DeviceBase(jsonNet, rtpNet) {}
    ~DeviceQm3() override { Deinit(); }

    operator IDeviceQm3*() override { return this; }
    DeviceType GetDeviceType() const override { return DeviceType::QM3; }
    uint32_t GetNumCycleSamples() const override { return 192; }

protected:
    void OnInit() override {}
    void OnDeinit() override {}
};

}  // namespace Rovalink
