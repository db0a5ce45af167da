/*
 * Runs the life cycle common to the device models: a control connection carrying JSON messages,
 * and RTP audio streams set up through it. Init learns the device's identity, channel counts and
 * frequency, Start opens the streams and tells the device where to send, OnSync moves one cycle of
 * audio, and Stop and Deinit undo this in reverse order. Requests block their caller while the
 * connection's callbacks store reports under stateMutex and acknowledgements under ackMutex and
 * wake it, so a waiting request must never be made from those callbacks. connectState goes from
 * Disconnected to Connected to RtpActive and back, and decides what each call may do.
 */
#include "audiodevs/RovalinkDeviceBase.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/JsonMsgAsioDriver.h"
#include "network/INetManager.h"
#include "network/RtpPacket.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace Rovalink {

namespace rovalink_device_base_detail {

// Applies to each wait separately: a request that awaits both its acknowledgement and a report can
// block for about 4 s.
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

// Callers pass their own name and __LINE__, because taken in here they would point at this helper
// for every error.
ErrInfo BaseError(const char* method, int line, std::wstring text) {
    ErrInfo ei(method, "RovalinkDeviceBase", line);
    ei.StrError(std::move(text));
    return ei;
}

// The send payload type for the device's frequency and audio-protocol version; 0 when none.
uint8_t SendPayloadType(uint32_t sampleFreq, uint32_t audioProtocol) {
    // At 48000 Hz, protocol 2 gives RtpPayloadL24Stereo48k and protocol 1 the legacy type; 96000
    // Hz gives 0 with either, which Start refuses.
    const bool current = audioProtocol >= 2;
    if (sampleFreq == 48000)
        return current ? Network::RtpPayloadType::RtpPayloadL24Stereo48k : Network::RtpPayloadType::RtpPayloadL24Stereo48kLegacy;
    if (sampleFreq == 44100)
        return current ? Network::RtpPayloadType::RtpPayloadL24Stereo44k : Network::RtpPayloadType::RtpPayloadL24Stereo44kLegacy;
    return 0;
}

}  // namespace rovalink_device_base_detail

using rovalink_device_base_detail::BaseError;
using rovalink_device_base_detail::kAnswerTimeout;

DeviceBase::DeviceBase(Network::INetManager& jsonNet, Network::INetManager& rtpNet)
    : jsonNetManager(jsonNet), rtpNetManager(rtpNet) {
    Environment env;
    log = env->DebugLog();
}

DeviceBase::~DeviceBase() {
    // The models call Deinit; what is left belongs to a driver that never got that far.
    if (rtpAudioManager) {
        // The streams stop before their buffers are freed, and the control connection goes last.
        // Unlike StopAndCleanupRtp, this sends the device nothing.
        rtpAudioManager->Stop();
        rtpAudioManager.reset();
    }
    DeleteBuffers();
    if (jsonConnect) {
        jsonConnect->Stop();
        jsonConnect.reset();
    }
}

// Counts stereo inputs, not single channels: Start creates two record buffers for each, so 4 here
// means 8 buffers.
uint32_t DeviceBase::GetNumRecordChannels() const {
    std::lock_guard lock(stateMutex);
    return deviceInfo.numInputs;
}

uint32_t DeviceBase::GetNumPlaybackChannels() const {
    std::lock_guard lock(stateMutex);
    return deviceInfo.numOutputs;
}

uint32_t DeviceBase::GetSampleFreq() const {
    std::lock_guard lock(stateMutex);
    return deviceInfo.sampleFreq;
}

std::wstring DeviceBase::GetDeviceId() const {
    std::lock_guard lock(stateMutex);
    return deviceInfo.unitId;
}

// One lock covers the whole copy, so its fields belong together. Calling the single getters in
// turn could mix values from before and after a report.
DeviceInfo DeviceBase::InfoSnapshot() const {
    std::lock_guard lock(stateMutex);
    return deviceInfo;
}

void DeviceBase::Log(const std::wstring& text) const {
    if (log)
        log->LogRecord(std::wstring_view(text), 0);
}

// Runs on the connection's side of SendMessageToDevice. The wait records live on the senders'
// stacks, so they are touched only under ackMutex; all senders share one condition variable, so
// all are woken and each tests its own flag.
void DeviceBase::OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg) {
    {
        std::lock_guard lock(ackMutex);
        for (AckWait* wait : ackWaits)
            if (wait->msgId == msg->MsgId)
                wait->acked = true;
    }
    ackCond.notify_all();
}

// Dispatches on the message's class. The handler finishes before the wake-up, so a waiter finds
// the new values in place; a message without a handler here still wakes the waiters and reaches
// msgCallback.
void DeviceBase::OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>& msg,
                               const Network::SockAddr& from) {
    if (auto* m = dynamic_cast<Network::JsonMsgDevInfo*>(msg.get()))
        OnDevInfo(*m, from);
    else if (auto* s = dynamic_cast<Network::JsonMsgState*>(msg.get()))
        OnState(*s, from);
    else if (auto* i = dynamic_cast<Network::JsonMsgInputs*>(msg.get()))
        OnInputs(*i, from);
    else if (auto* t = dynamic_cast<Network::JsonMsgGetTime*>(msg.get()))
        OnGetTime(*t, from);
    {
        // Taking the mutex orders the wake-up after a waiter's test of its condition.
        std::lock_guard lock(stateMutex);
    }
    stateCond.notify_all();
    // Read without a lock: Init fills initSettings before the connection is given its receiver,
    // and StopAndCleanupJsonUdp clears it only after stopping the connection.
    if (initSettings.msgCallback)
        initSettings.msgCallback(msg);
}

// Connection errors change no state here; a request spoiled by one shows up at its sender as a
// failed send or a timeout.
void DeviceBase::OnError(Network::IJsonUdpManager*, ErrInfo error) {
    error.Silent();
}

void DeviceBase::OnDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from) {
    Log(wstring_format(L"Unit %ls : \"dev_info\" from %ls type=%ls id=%ls; rec.chans=%d play.chans=%d",
                       msg.unitId.c_str(), from.ToString().c_str(), msg.unitType.c_str(), msg.unitId.c_str(),
                       int(msg.numInputs), int(msg.numOutputs)));
    // A report from another model is dropped whole. During Init, unitId then stays empty and the
    // hand-shake ends in its timeout.
    if (String2DeviceType(msg.unitType) != GetDeviceType()) {
        Log(wstring_format(L"Unexpected device type: '%ls' instead of '%ls'", msg.unitType.c_str(),
                           DeviceType2String(GetDeviceType()).c_str()));
        return;
    }
    std::lock_guard lock(stateMutex);
    SetDeviceInfoFromJsonMsg(msg, deviceInfo);
}

// Stored unchecked, zero included: Init waits for a non-zero value, and Start refuses a frequency
// that has no payload type.
void DeviceBase::OnState(const Network::JsonMsgState& msg, const Network::SockAddr&) {
    std::lock_guard lock(stateMutex);
    deviceInfo.sampleFreq = msg.deviceFreq;
}

void DeviceBase::OnInputs(const Network::JsonMsgInputs& msg, const Network::SockAddr&) {
    // The lookup thread below is detached and may outlive this device, so it works on its own
    // share of this record and never on the device itself.
    const std::shared_ptr<InputAddresses> state = inputAddrs;
    uint64_t generation = 0;
    {
        std::lock_guard lock(state->mutex);
        state->addrs = msg.inputs;
        // Marks the report a lookup belongs to. If report 5 is still being resolved when report 6
        // arrives, the late result finds 6 instead of 5 and is dropped rather than overwriting
        // newer addresses.
        generation = ++state->generation;
    }
    std::vector<std::pair<size_t, std::wstring>> names;
    // Inputs without a host text are skipped, so each text keeps its input's index: the texts ""
    // and "studio" give the single pair (1, "studio").
    for (size_t i = 0; i < msg.hostTexts.size() && i < msg.inputs.size(); ++i)
        if (!msg.hostTexts[i].empty())
            names.emplace_back(i, msg.hostTexts[i]);
    if (names.empty())
        return;
    // This is the network thread, which must not wait for DNS: the lookup runs on a thread of
    // its own and hands the addresses back through the shared record.
    try {
        std::thread([state, generation, names = std::move(names)] {
            // Resolved before the mutex is taken, so a slow lookup holds up neither the next
            // report nor the cleanup. An input whose name fails to resolve keeps the address from
            // the report.
            std::vector<std::pair<size_t, Network::SockAddr>> resolved;
            for (const auto& [index, text] : names) {
                Network::SockAddr addr;
                if (addr.Set(text))
                    resolved.emplace_back(index, addr);
            }
            std::lock_guard lock(state->mutex);
            if (state->generation != generation)
                return;  // a newer report replaced this one meanwhile
            for (const auto& [index, addr] : resolved)
                if (index < state->addrs.size())
                    state->addrs[index] = addr;
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when no thread can be created. Caught here, this costs only the
        // names: the reported addresses are already stored.
        Log(L"Rovalink device: input host names left unresolved: " + text::UTF8_UTF16(e.what()));
    }
}

void DeviceBase::OnGetTime(const Network::JsonMsgGetTime&, const Network::SockAddr&) {
    auto reply = std::make_shared<Network::JsonMsgCurTime>();
    reply->SetFromCurrentTime();
    // Never waits: this runs on the connection's thread, which delivers the acknowledgements.
    ErrInfo ei = SendMessageToDevice(reply, false);
}

// With waitAck, success means that the send worked and the delivery of this message id was
// reported in time; without it, success speaks only of the send.
ErrInfo DeviceBase::SendMessageToDevice(const std::shared_ptr<Network::JsonMsg>& msg, bool waitAck) {
    auto conn = jsonConnect;
    if (!conn)
        return BaseError(__func__, __LINE__, L"Rovalink device : send '" + msg->Msg + L"' : not connected");
    if (!waitAck)
        return conn->Send(msg, Network::SockAddr());
    // Registered before the send: the delivery may be reported before this thread waits.
    AckWait wait{msg->MsgId, false};
    {
        std::lock_guard lock(ackMutex);
        ackWaits.push_back(&wait);
    }
    ErrInfo ei = conn->Send(msg, Network::SockAddr());
    bool acked = false;
    {
        std::unique_lock lock(ackMutex);
        // An acknowledgement that came before this lock has already set the flag, so the wait
        // returns at once; after a failed send there is nothing to wait for.
        if (ei.IsOk())
            acked = ackCond.wait_until(lock, std::chrono::steady_clock::now() + kAnswerTimeout, [&] { return wait.acked; });
        // The list holds a pointer to this stack frame, so the entry must go on every path, a
        // failed send and a timeout included, before the function returns.
        std::erase(ackWaits, &wait);
    }
    if (ei.IsOk() && !acked)
        return BaseError(__func__, __LINE__, L"Rovalink device : send '" + msg->Msg + L"' : Timeout on 'ack' response");
    return ei;
}

// The acknowledgement confirms only that the request arrived. The answer is a separate message
// that comes in through OnMsgReceived, so a caller needing the data must wait for that too.
ErrInfo DeviceBase::SendGetDevInfo(bool waitAck) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetDevInfo>(), waitAck);
}

ErrInfo DeviceBase::SendGetState(bool waitAck) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetState>(), waitAck);
}

ErrInfo DeviceBase::SendGetInputs(bool waitAck) {
    return SendMessageToDevice(std::make_shared<Network::JsonMsgGetInputs>(), waitAck);
}

// Goes to the given address instead of the device's and registers no AckWait, so success says
// nothing about arrival.
ErrInfo DeviceBase::SendBroadcastMessage(const std::shared_ptr<Network::JsonMsg>& msg, const Network::SockAddr& to) {
    auto conn = jsonConnect;
    if (!conn)
        return BaseError(__func__, __LINE__, L"Rovalink device : send '" + msg->Msg + L"' : not connected");
    return conn->SendDirect(msg, to);
}

// The condition is tested first, so a report that is already in ends the wait at once. It runs
// with stateMutex held: it may read deviceInfo directly but must not call a method that takes the
// mutex, such as InfoSnapshot.
bool DeviceBase::WaitConditionWithTimeout(const std::function<bool()>& condition) {
    std::unique_lock lock(stateMutex);
    return stateCond.wait_until(lock, std::chrono::steady_clock::now() + kAnswerTimeout, condition);
}

// lastReportId must refer to the live counter, not to a copy, and the report's handler must change
// it under stateMutex. File and method come from the caller so that a timeout names the request
// that failed.
ErrInfo DeviceBase::SendRequestAndAwaitReport(const std::shared_ptr<Network::JsonMsg>& request,
                                              const uint32_t& lastReportId, bool wait, const char* file,
                                              const char* method, const wchar_t* expected) {
    uint32_t before;
    {
        // Read before the send, because the report may arrive while the acknowledgement is still
        // awaited. If the counter goes from 7 to 8 in that time, the wait below sees the change;
        // read afterwards, 8 would count as old and the wait would time out.
        std::lock_guard lock(stateMutex);
        before = lastReportId;
    }
    ErrInfo ei = SendMessageToDevice(request, true);
    if (!ei.IsOk() || !wait)
        return ei;
    if (!WaitConditionWithTimeout([&] { return lastReportId != before; })) {
        ErrInfo err(method, file, __LINE__);
        err.StrError(std::wstring(L"Device response timeout expired for expected \"") + expected + L"\"");
        return err;
    }
    return ei;
}

ErrInfo DeviceBase::Init(const DeviceInitSettings& settings) {
    if (connectState.load() != DeviceConnectState::Disconnected)
        return BaseError("Init", __LINE__, L"Can not init object, device already connected");
    // The socket layer delivers nothing to a socket without an address and a port of its own, so
    // every acknowledgement would be lost: say so now rather than time out on the first request.
    if (!Network::SockAddr(settings.hostAddr.c_str(), settings.hostPort).IsAddressAndPortSet())
        return BaseError("Init", __LINE__,
                         wstring_format(L"Rovalink device Init() : host address '%ls' port %u cannot receive the device's "
                                        L"replies: an address and a non-zero port are needed",
                                        settings.hostAddr.c_str(), unsigned(settings.hostPort)));
    {
        // Init takes a non-empty unitId as the sign that the device has answered; an id left from
        // an earlier connection would end that wait at once.
        std::lock_guard lock(stateMutex);
        deviceInfo = DeviceInfo();
        deviceInfo.deviceType = DeviceType(0);
    }
    jsonConnect = Network::JsonUdpFactory::CreateJsonUdpConnect(ComponentInfo{L"RovalinkDevice.JsonUdpConnect"}, jsonNetManager);
    if (!jsonConnect)
        return BaseError("Init", __LINE__, L"Can not create objects");
    initSettings = settings;

    Network::JsonUdpConnectInfo info;
    info.receiver = this;
    info.msgFactory = Network::GetAsioDriverJsonMsgFactory();
    info.defaultSendAddr = Network::SockAddr(initSettings.devAddr.c_str(), initSettings.devPort);
    info.hostAddr = Network::SockAddr(initSettings.hostAddr.c_str(), initSettings.hostPort);
    info.broadcast = false;
    info.maxDatagramSize = 1472;
    // Three repeats 300 ms apart span about 900 ms, which fits into the 2 s a sender waits for its
    // acknowledgement.
    info.repeatIntervalMs = 300;
    info.repeatCount = 3;
    info.segmentSize = 1300;
    info.pingEnabled = false;
    info.pingIntervalMs = 1000;

    // connectState is still Disconnected during the hand-shake, so Deinit would return without
    // doing anything: each failure from here on must clean up itself. Init can then be called
    // again.
    auto fail = [this](ErrInfo ei) {
        StopAndCleanupJsonUdp();
        return ei;
    };
    ErrInfo ei = jsonConnect->Init(info);
    if (!ei.IsOk())
        return fail(std::move(ei));
    ei = jsonConnect->Start();
    if (!ei.IsOk())
        return fail(std::move(ei));
    ei = SendGetDevInfo(true);
    if (!ei.IsOk())
        return fail(std::move(ei));
    if (!WaitConditionWithTimeout([this] { return !deviceInfo.unitId.empty(); }))
        return fail(BaseError("Init", __LINE__, L"Rovalink device Init() : Timeout on response to 'get_dev_info'"));
    {
        // The channel masks of the audio system are 32 channels wide. The failure path takes
        // stateMutex itself, so the counts are read first and judged outside it.
        uint32_t inputs, outputs;
        {
            std::lock_guard lock(stateMutex);
            inputs = deviceInfo.numInputs;
            outputs = deviceInfo.numOutputs;
        }
        // 16 stereo inputs fill the 32 channels and pass; 17 fail the hand-shake, with a message
        // naming the direction that is too wide.
        for (auto [count, what] : {std::pair{inputs, L"inputs"}, std::pair{outputs, L"outputs"}})
            if (count > kMaxDeviceStereoChannels)
                return fail(BaseError("Init", __LINE__,
                                      wstring_format(L"Rovalink device Init() : device reports %u %ls, at most %u are supported",
                                                     count, what, kMaxDeviceStereoChannels)));
    }
    // Start needs a frequency to choose the payload type, and this model is sent no state request
    // during the hand-shake, so the value is set here.
    if (GetDeviceType() == DeviceType::QM3) {
        std::lock_guard lock(stateMutex);
        deviceInfo.sampleFreq = 48000;
    } else {
        // The frequency must come from this answer: a QM320's "dev_info" already set 48000, and
        // a "state" without "device_freq" has to fail the hand-shake.
        {
            std::lock_guard lock(stateMutex);
            deviceInfo.sampleFreq = 0;
        }
        ei = SendGetState(true);
        if (!ei.IsOk())
            return fail(std::move(ei));
        if (!WaitConditionWithTimeout([this] { return deviceInfo.sampleFreq != 0; }))
            return fail(BaseError("Init", __LINE__, L"Rovalink device Init() : Timeout on response to 'get_state'"));
    }
    // Set before OnInit, so the model's hook runs with a working connection and the state already
    // Connected.
    connectState.store(DeviceConnectState::Connected);
    OnInit();
    const DeviceInfo known = InfoSnapshot();
    Log(wstring_format(L"Device connected: %ls type=%ls id=%ls; rec.chans=%d play.chans=%d",
                       info.defaultSendAddr.ToString().c_str(), DeviceType2String(GetDeviceType()).c_str(),
                       known.unitId.c_str(), int(known.numInputs), int(known.numOutputs)));
    return ErrInfo();
}

// Stop comes first because it still needs the control connection to clear the device's stream
// targets. OnDeinit runs last, with the connection gone and deviceInfo reset. A second call
// returns at once.
void DeviceBase::Deinit() {
    if (connectState.load() == DeviceConnectState::Disconnected)
        return;
    Stop();
    StopAndCleanupJsonUdp();
    connectState.store(DeviceConnectState::Disconnected);
    OnDeinit();
}

void DeviceBase::StopAndCleanupJsonUdp() {
    if (jsonConnect) {
        ErrInfo ei = jsonConnect->SetDefaultSendAddr(Network::SockAddr());
        ei.Silent();
        jsonConnect->Stop();
        jsonConnect.reset();
    }
    {
        // Cleared after the connection has stopped, so that a report handled until then does not
        // leave its values behind for the next Init.
        std::lock_guard lock(stateMutex);
        deviceInfo = DeviceInfo();
        deviceInfo.deviceType = DeviceType(0);
    }
    {
        std::lock_guard lock(inputAddrs->mutex);
        inputAddrs->addrs.clear();
        // Makes a lookup that is still running discard its result instead of writing into the
        // cleared record.
        ++inputAddrs->generation;
    }
    initSettings = DeviceInitSettings();
}

ErrInfo DeviceBase::Start(const DeviceStartSettings& settings) {
    if (connectState.load() != DeviceConnectState::Connected)
        return BaseError("Start", __LINE__, L"Cannot start: device not connected");
    // One copy serves the whole start, so payload type, ports, buffers and streams agree even if a
    // new report changes deviceInfo meanwhile.
    const DeviceInfo known = InfoSnapshot();
    const uint8_t payloadType = rovalink_device_base_detail::SendPayloadType(known.sampleFreq, known.audioProtocol);
    if (payloadType == 0)
        return BaseError("Start", __LINE__, L"Cannot start: invalid sample frequency");
    // Every stream needs a port of its own; wrapping around would aim at unrelated ports.
    const uint32_t numIn = known.numInputs;
    const uint32_t numOut = known.numOutputs;
    // The last input's port must still fit: from host port 65532 one input uses 65534 and passes,
    // while a second would need 65536 and is refused.
    if (numIn != 0 && uint32_t(settings.hostRtpPort) + 2 + 2 * (numIn - 1) > 65535)
        return BaseError("Start", __LINE__,
                         wstring_format(L"Cannot start: host RTP port %u leaves no room for %u inputs", unsigned(settings.hostRtpPort), numIn));
    if (numOut != 0 && uint32_t(known.rtpPort) + 2 * (numOut - 1) > 65535)
        return BaseError("Start", __LINE__,
                         wstring_format(L"Cannot start: device RTP port %u leaves no room for %u outputs", unsigned(known.rtpPort), numOut));

    rtpAudioManager = Network::RtpFactory::CreateRtpAudioManager(ComponentInfo{L"RovalinkDevice.RtpManager"}, rtpNetManager);
    if (!rtpAudioManager)
        return BaseError("Start", __LINE__, L"Can not create objects");
    startSettings = settings;
    // These flags are set before CreateBuffers, which allocates only the lists that no callback is
    // going to supply.
    hasCycleCallback = bool(startSettings.cycleCallback);
    hasRecordBufferCallback = bool(startSettings.recordBufferCallback);
    externalPlaybackBuffers = !startSettings.allocPlaybackBuffers;
    rtpAudioManager->AddTarget(this);
    CreateBuffers(numIn, numOut);

    Network::RtpManagerInfo info;
    info.SampleFreq = known.sampleFreq;
    // The packet size is also the number of samples OnSync handles, so each cycle receives and
    // sends one packet's worth per stream.
    info.PacketSmplSize = GetNumCycleSamples();
    info.BufSize = startSettings.bufPackets;
    info.PosInBuf = startSettings.lockPos;
    const Network::SockAddr devIp(initSettings.devAddr.c_str(), 0);
    for (uint32_t i = 0; i < numIn; ++i) {
        auto& chan = info.RecvChans.emplace_back();
        // With hostRtpPort 30002, inputs 0 and 1 listen on 30004 and 30006. The outputs below
        // start at the device's rtpPort itself, without the extra 2.
        chan.Init(initSettings.hostAddr, L"", int(startSettings.hostRtpPort) + 2 + 2 * int(i));
        // Audio is taken only from the device itself.
        chan.ExpectedPeer = devIp;
    }
    for (uint32_t i = 0; i < numOut; ++i) {
        auto& chan = info.SendChans.emplace_back();
        chan.Init(initSettings.devAddr, L"", int(known.rtpPort) + 2 * int(i));
        chan.PayloadType = payloadType;
    }
    ErrInfo ei = rtpAudioManager->Init(info);
    if (ei.IsOk())
        ei = SetupRtpFromDeviceToHost(info);
    if (ei.IsOk())
        ei = rtpAudioManager->Start();
    // Cleaned up here because the state is still Connected, and Stop would therefore return at
    // once.
    if (!ei.IsOk()) {
        StopAndCleanupRtp();
        return ei;
    }
    // Set last: cycles that arrive before this return early from OnSync, so none uses a
    // half-finished setup.
    connectState.store(DeviceConnectState::RtpActive);
    return ErrInfo();
}

// Entry i of the message is the host address for device input i. The request that follows asks for
// the resulting inputs; only its acknowledgement is awaited, and the report reaches OnInputs on
// its own.
ErrInfo DeviceBase::SetupRtpFromDeviceToHost(const Network::RtpManagerInfo& info) {
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    for (const auto& chan : info.RecvChans)
        msg->inputs.emplace_back(true, chan.Addr);
    ErrInfo ei = SendMessageToDevice(msg, true);
    if (!ei.IsOk())
        return ei;
    return SendGetInputs(true);
}

ErrInfo DeviceBase::CleanupRtpFromDeviceToHost() {
    auto msg = std::make_shared<Network::JsonMsgSetInputs>();
    // As many as were set up: recordBuffers holds two channels per input.
    msg->inputs.assign(recordBuffers.size() / 2, {true, Network::SockAddr()});
    ErrInfo ei = SendMessageToDevice(msg, true);
    if (!ei.IsOk())
        return ei;
    return SendGetInputs(true);
}

void DeviceBase::Stop() {
    if (connectState.load() != DeviceConnectState::RtpActive)
        return;
    // Must come before the wait in StopAndCleanupRtp: while the state is RtpActive, new cycles
    // keep entering and the count may not settle at zero.
    connectState.store(DeviceConnectState::Connected);
    StopAndCleanupRtp();
}

void DeviceBase::StopAndCleanupRtp() {
    // A cycle that saw RtpActive just before the change above still uses the RTP manager and
    // the buffers: let it finish (one cycle's work) before either goes.
    while (_cyclesRunning.load() != 0)
        std::this_thread::yield();
    if (rtpAudioManager)
        rtpAudioManager->Stop();
    // The result is not acted on, so local cleanup goes on even when the device no longer answers,
    // though waiting for its acknowledgements can take a few seconds.
    ErrInfo ei = CleanupRtpFromDeviceToHost();
    rtpAudioManager.reset();
    DeleteBuffers();
    hasCycleCallback = false;
    hasRecordBufferCallback = false;
    externalPlaybackBuffers = false;
    startSettings = DeviceStartSettings();
}

void DeviceBase::CreateBuffers(uint32_t numInputs, uint32_t numOutputs) {
    const uint32_t n = GetNumCycleSamples();
    // Two single-channel buffers per stereo stream: 3 inputs give 6 entries. Entries start as null
    // and stay so where a callback is to supply the buffer.
    recordBuffers.assign(size_t(2) * numInputs, nullptr);
    playbackBuffers.assign(size_t(2) * numOutputs, nullptr);
    _sendBuffers.assign(playbackBuffers.size(), nullptr);
    auto own = [&](std::vector<float*>& list) {
        for (auto& p : list) {
            // The parentheses zero the samples, so playback is silent until the cycle callback
            // writes to it. The list keeps a plain pointer, which stays valid when _ownedArrays
            // grows because the arrays themselves do not move.
            _ownedArrays.emplace_back(new float[n]());
            p = _ownedArrays.back().get();
        }
    };
    if (!hasRecordBufferCallback)
        own(recordBuffers);
    if (!externalPlaybackBuffers)
        own(playbackBuffers);
}

// The three lists only borrow their pointers. Arrays made by CreateBuffers are freed with
// _ownedArrays; buffers supplied by a callback are merely forgotten and remain the callback's to
// free.
void DeviceBase::DeleteBuffers() {
    recordBuffers.clear();
    playbackBuffers.clear();
    _sendBuffers.clear();
    _ownedArrays.clear();
}

void DeviceBase::OnSync(Network::ISyncSource*, long time, int) {
    if (time < 0)
        return;
    // Counted before the state is read, so Stop (state first, then the count) either keeps this
    // cycle out or waits for it.
    struct CycleCount {
        std::atomic<int>& n;
        explicit CycleCount(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
        // Lowering the count in a destructor covers the early return below and an exception from a
        // callback; a missed decrement would leave StopAndCleanupRtp waiting forever.
        ~CycleCount() { n.fetch_sub(1); }
    } counted(_cyclesRunning);
    if (connectState.load() != DeviceConnectState::RtpActive)
        return;
    const uint32_t n = GetNumCycleSamples();
    // The list is all null here, so the callback has to provide room for n samples in each entry
    // before RecvAudio is given the list.
    if (hasRecordBufferCallback)
        startSettings.recordBufferCallback(recordBuffers, n);
    rtpAudioManager->RecvAudio(recordBuffers, n);
    if (hasCycleCallback)
        startSettings.cycleCallback(recordBuffers, playbackBuffers, n);
    // A list the callback resized would no longer match the streams: nothing is sent then.
    if (playbackBuffers.size() == _sendBuffers.size()) {
        // Copies pointers, not samples. _sendBuffers keeps the size set at Start: with 2 outputs
        // it has 4 entries, and a playback list cut to 3 skips the send for this cycle.
        for (size_t i = 0; i < playbackBuffers.size(); ++i)
            _sendBuffers[i] = playbackBuffers[i];
        rtpAudioManager->SendAudio(_sendBuffers, n);
    }
    // Supplied buffers count for one cycle only. Nulling the entries keeps a pointer from this
    // cycle from being reused in the next one if the callback leaves an entry unset; the same
    // holds for playback below.
    if (hasRecordBufferCallback)
        for (auto& p : recordBuffers)
            p = nullptr;
    if (externalPlaybackBuffers)
        for (auto& p : playbackBuffers)
            p = nullptr;
}

}  // namespace Rovalink
