/*
 * Turns the driver's input, gain and bypass calls into control messages and keeps the values the
 * device last reported. A setter sends its message, waits for the acknowledgement and then asks
 * for a report. The report comes in through OnState or OnMsgBypass, which store the values and the
 * message id together under stateMutex. That id is what SendRequestAndAwaitReport waits on, so
 * stateMutex must be free whenever a request is sent.
 */
#include "audiodevs/RovalinkDeviceQm310.h"

#include "json/JsonMsgAsioDriver.h"
#include "text/string_format.h"

namespace Rovalink {

namespace rovalink_qm310_detail {

// Control codes for the input: 2 is analog, 1 is AES. A value outside the enum gives 0, which
// OnState ignores and SelectText shows as *undef*.
int32_t SelectCode(IDeviceQm310::Input input) {
    switch (input) {
        case IDeviceQm310::Analog: return 2;
        case IDeviceQm310::DigitalAes: return 1;
    }
    return 0;
}

int32_t GainCode(IDeviceQm310::Gain gain) {
    switch (gain) {
        case IDeviceQm310::Plus4dBu: return 2;
        case IDeviceQm310::Minus10dBu: return 1;
    }
    return 0;
}

const wchar_t* SelectText(int32_t code) {
    return code == 2 ? L"Analog" : code == 1 ? L"Digital(AES)" : L"*undef*";
}

const wchar_t* GainText(int32_t code) {
    return code == 1 ? L"-10dBu" : code == 2 ? L"+4dBu" : L"*undef*";
}

}  // namespace rovalink_qm310_detail

ErrInfo DeviceQm310::SendMsgGetState(bool wait) {
    // lastStateMsgId goes in by reference, so the wait sees the change that OnState makes. With
    // `wait` false the members may still hold the older report on return.
    return SendRequestAndAwaitReport(std::make_shared<Network::JsonMsgGetState>(), lastStateMsgId, wait,
                                     "RovalinkDeviceQm310", "SendMsgGetState", L"state");
}

ErrInfo DeviceQm310::SendMsgGetBypass(bool wait) {
    return SendRequestAndAwaitReport(std::make_shared<Network::JsonMsgGetBypass>(), lastBypassMsgId, wait,
                                     "RovalinkDeviceQm310", "SendMsgGetBypass", L"bypass");
}

// True means that the device acknowledged the message and a state report followed, not that the
// reported value equals the requested one.
bool DeviceQm310::SendSetStateAndRefresh(const std::shared_ptr<Network::JsonMsgSetState>& msg) {
    ErrInfo ei = SendMessageToDevice(msg, true);
    if (ei.IsOk())
        ei = SendMsgGetState(true);
    return ei.IsOk();
}

bool DeviceQm310::SetSampleFreq(uint32_t freq) {
    auto msg = std::make_shared<Network::JsonMsgSetState>();
    msg->deviceFreq = freq;
    return SendSetStateAndRefresh(msg);
}

bool DeviceQm310::SetInputSelection(Input in, Gain g) {
    auto msg = std::make_shared<Network::JsonMsgSetState>();
    msg->inputs.push_back({rovalink_qm310_detail::SelectCode(in), rovalink_qm310_detail::GainCode(g), 0});
    return SendSetStateAndRefresh(msg);
}

bool DeviceQm310::GetInputSelection(Input& in, Gain& g, uint32_t& freq, bool refresh) {
    // A failed refresh leaves the three outputs untouched. Without a refresh the stored values are
    // returned, at first Analog, Plus4dBu and 48000.
    if (refresh && !SendMsgGetState(true).IsOk())
        return false;
    std::lock_guard lock(stateMutex);
    in = input;
    g = gain;
    freq = inputFreq;
    return true;
}

bool DeviceQm310::GetBypass(Bypass& state, bool refresh) {
    if (refresh && !SendMsgGetBypass(true).IsOk())
        return false;
    std::lock_guard lock(stateMutex);
    state = bypass;
    return true;
}

bool DeviceQm310::SetBypass(bool on) {
    // From version 2 of the control protocol the switch is the device's own.
    if (InfoSnapshot().controlProtocol >= 2)
        return false;
    auto msg = std::make_shared<Network::JsonMsgSetBypass>();
    msg->bypass = on;
    ErrInfo ei = SendMessageToDevice(msg, true);
    if (ei.IsOk())
        ei = SendMsgGetBypass(true);
    return ei.IsOk();
}

void DeviceQm310::OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                                const Network::SockAddr& from) {
    if (auto* b = dynamic_cast<Network::JsonMsgBypass*>(msg.get()))
        OnMsgBypass(*b, from);
    DeviceBase::OnMsgReceived(manager, msg, from);
}

void DeviceQm310::OnMsgBypass(const Network::JsonMsgBypass& msg, const Network::SockAddr& from) {
    Log(wstring_format(L"\"bypass\" status from %ls; bypass is %ls", from.ToString().c_str(), msg.bypass ? L"ON" : L"OFF"));
    std::lock_guard lock(stateMutex);
    bypass = msg.bypass ? BypassOn : BypassOff;
    lastBypassMsgId = msg.MsgId;
}

void DeviceQm310::OnState(const Network::JsonMsgState& msg, const Network::SockAddr& from) {
    DeviceBase::OnState(msg, from);
    if (msg.inputs.empty()) {
        Log(wstring_format(L"\"state\" from %ls DeviceFreq=%u contains empty inputs vector", from.ToString().c_str(),
                           msg.deviceFreq));
        // lastStateMsgId stays as it was, so a waiting SendMsgGetState fails by timeout and does
        // not pass old values off as fresh.
        return;
    }
    const Network::InputState& first = msg.inputs.front();
    {
        std::lock_guard lock(stateMutex);
        // A zero frequency or an unknown code keeps the previous value: select 1 with gain 0
        // switches to DigitalAes and leaves the gain alone.
        if (first.freq != 0)
            inputFreq = first.freq;
        if (first.select == 2)
            input = Analog;
        else if (first.select == 1)
            input = DigitalAes;
        if (first.gain == 1)
            gain = Minus10dBu;
        else if (first.gain == 2)
            gain = Plus4dBu;
        lastStateMsgId = msg.MsgId;
    }
    Log(wstring_format(L"\"state\" from %ls Device.Freq=%u Input.Freq=%u Input.Select=%ls Analog.Gain=%ls",
                       from.ToString().c_str(), msg.deviceFreq, first.freq, rovalink_qm310_detail::SelectText(first.select),
                       rovalink_qm310_detail::GainText(first.gain)));
}

void DeviceQm310::OnInit() {
    {
        std::lock_guard lock(stateMutex);
        lastBypassMsgId = 0;
        bypass = BypassNone;
        if (deviceInfo.controlProtocol < 2)
            return;
        bypass = BypassUnknown;
    }
    // Sent after the lock is released: the wait and OnMsgBypass both take stateMutex, so holding
    // it here would deadlock. The error is dropped, and bypass then stays BypassUnknown until a
    // report comes.
    ErrInfo ei = SendMsgGetBypass(true);
}

// Goes back to the values of the member initializers, so a later Init does not start from the
// previous session's settings.
void DeviceQm310::OnDeinit() {
    std::lock_guard lock(stateMutex);
    input = Analog;
    inputFreq = 48000;
    gain = Plus4dBu;
    bypass = BypassNone;
    lastBypassMsgId = 0;
    lastStateMsgId = 0;
}

void DeviceQm310::AddSetStateDeviceSpecificFields(Network::JsonMsgSetState& msg) const {
    msg.inputs.resize(1);
    msg.inputs[0].select = rovalink_qm310_detail::SelectCode(input);
    msg.inputs[0].gain = rovalink_qm310_detail::GainCode(gain);
}

}  // namespace Rovalink
