#pragma once

#include "audiodevs/RovalinkDeviceBase.h"

namespace Network {
class JsonMsgBypass;
class JsonMsgSetState;
}

namespace Rovalink {

// Input selection (analog / AES), analog gain, device frequency and the bypass switch. The
// setters end by asking for a fresh report, so afterwards the members show what the device says.
class DeviceQm310 : public DeviceBase, public IDeviceQm310 {
public:
    DeviceQm310(Network::INetManager& jsonNet, Network::INetManager& rtpNet) : DeviceBase(jsonNet, rtpNet) {}
    ~DeviceQm310() override { Deinit(); }

    operator IDeviceQm310*() override { return this; }
    DeviceType GetDeviceType() const override { return DeviceType::QM310; }
    uint32_t GetNumCycleSamples() const override { return 192; }

    bool SetSampleFreq(uint32_t freq) override;
    bool GetInputSelection(Input& input, Gain& gain, uint32_t& freq, bool refresh) override;
    bool SetInputSelection(Input input, Gain gain) override;
    bool GetBypass(Bypass& state, bool refresh) override;
    bool SetBypass(bool on) override;

    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;
    // Makes the list exactly one entry long and sets its select and gain codes.
    void AddSetStateDeviceSpecificFields(Network::JsonMsgSetState& msg) const;

protected:
    void OnInit() override;
    void OnDeinit() override;
    void OnState(const Network::JsonMsgState& msg, const Network::SockAddr& from) override;
    void OnMsgBypass(const Network::JsonMsgBypass& msg, const Network::SockAddr& from);
    ErrInfo SendMsgGetState(bool wait);
    ErrInfo SendMsgGetBypass(bool wait);

private:
    bool SendSetStateAndRefresh(const std::shared_ptr<Network::JsonMsgSetState>& msg);

    Input input = Analog;
    uint32_t inputFreq = 48000;
    Gain gain = Plus4dBu;
    Bypass bypass = BypassNone;
    uint32_t lastBypassMsgId = 0;
    uint32_t lastStateMsgId = 0;
};

}  // namespace Rovalink
