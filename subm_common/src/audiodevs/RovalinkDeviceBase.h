#pragma once

// What every Rovalink driver shares: the control connection and its hand-shake, the RTP streams
// and the audio cycle, and the answers to the device's own requests. A model derives from it,
// names its type and cycle length and fills the two hooks. For the models and their tests.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audiodevs/IRovalinkDevice.h"
#include "json/IJsonUdpManager.h"
#include "network/IRtp.h"
#include "network/ISyncManager.h"

class IDebugLog;

namespace Network {
class JsonMsgDevInfo;
class JsonMsgState;
class JsonMsgInputs;
class JsonMsgGetTime;
}  // namespace Network

namespace Rovalink {

class DeviceBase : public Network::IJsonUdpReceiver, public IDevice, public Network::ISyncTarget {
public:
    DeviceBase(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager);
    ~DeviceBase() override;

    void OnMsgDelivered(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg) override;
    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;
    void OnError(Network::IJsonUdpManager* manager, ErrInfo error) override;

    ErrInfo Init(const DeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start(const DeviceStartSettings& settings) override;
    void Stop() override;
    // Copies taken under stateMutex: an unasked "state" or "dev_info" rewrites the record on the
    // connection's thread.
    std::wstring GetDeviceId() const override;
    DeviceConnectState GetDeviceConnectState() const override { return connectState.load(); }
    DeviceInfo GetDeviceInfo() const override { return InfoSnapshot(); }
    // Under stateMutex, for the same reason.
    uint32_t GetNumRecordChannels() const override;
    uint32_t GetNumPlaybackChannels() const override;
    uint32_t GetSampleFreq() const override;

    void OnSync(Network::ISyncSource* source, long time, int freq) override;

protected:
    virtual void OnInit() = 0;
    virtual void OnDeinit() = 0;
    virtual ErrInfo SendGetDevInfo(bool waitAck);
    virtual void OnDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from);
    virtual void OnState(const Network::JsonMsgState& msg, const Network::SockAddr& from);
    virtual void OnInputs(const Network::JsonMsgInputs& msg, const Network::SockAddr& from);
    virtual void OnGetTime(const Network::JsonMsgGetTime& msg, const Network::SockAddr& from);

    ErrInfo SendMessageToDevice(const std::shared_ptr<Network::JsonMsg>& msg, bool waitAck);
    ErrInfo SendGetState(bool waitAck);
    ErrInfo SendGetInputs(bool waitAck);
    ErrInfo SendBroadcastMessage(const std::shared_ptr<Network::JsonMsg>& msg, const Network::SockAddr& to);
    // Under stateMutex; up to 2 s on the monotonic clock.
    bool WaitConditionWithTimeout(const std::function<bool()>& condition);
    // Sends the request with acknowledgement; with `wait`, waits until `lastReportId` (written
    // under stateMutex by the report's handler) changes, else fails with "Device response
    // timeout expired for expected \"<expected>\"" naming `file` and `method`.
    ErrInfo SendRequestAndAwaitReport(const std::shared_ptr<Network::JsonMsg>& request, const uint32_t& lastReportId,
                                      bool wait, const char* file, const char* method, const wchar_t* expected);
    void SetConnectState(DeviceConnectState state) { connectState.store(state); }
    ErrInfo SetupRtpFromDeviceToHost(const Network::RtpManagerInfo& info);
    ErrInfo CleanupRtpFromDeviceToHost();
    void StopAndCleanupRtp();
    void StopAndCleanupJsonUdp();
    // A copy of deviceInfo taken under stateMutex, for the owner's thread.
    DeviceInfo InfoSnapshot() const;
    void CreateBuffers(uint32_t numInputs, uint32_t numOutputs);
    void DeleteBuffers();
    void Log(const std::wstring& text) const;

    std::shared_ptr<IDebugLog> log;
    std::mutex ackMutex;
    std::condition_variable ackCond;
    // The messages that SendMessageToDevice callers await, each marked when its delivery is
    // reported (under ackMutex): a later delivery, such as the answer to the device's
    // "get_time" or another caller's request, cannot hide it before its waiter looks.
    struct AckWait {
        uint32_t msgId = 0;
        bool acked = false;
    };
    std::vector<AckWait*> ackWaits;
    mutable std::mutex stateMutex;
    std::condition_variable stateCond;
    Network::INetManager& jsonNetManager;
    Network::INetManager& rtpNetManager;
    std::shared_ptr<Network::IJsonUdpConnect> jsonConnect;
    std::unique_ptr<Network::IRtpAudioManager> rtpAudioManager;
    std::atomic<DeviceConnectState> connectState{DeviceConnectState::Disconnected};
    std::vector<float*> recordBuffers;
    std::vector<float*> playbackBuffers;
    bool hasCycleCallback = false;
    bool hasRecordBufferCallback = false;
    bool externalPlaybackBuffers = false;
    DeviceInitSettings initSettings;
    DeviceStartSettings startSettings;
    DeviceInfo deviceInfo;
    // Where the device streams its inputs, as it last reported. Host names in the report are
    // resolved on a thread of their own, which writes them here when no newer report came.
    struct InputAddresses {
        std::mutex mutex;
        uint64_t generation = 0;
        std::vector<Network::SockAddr> addrs;
    };
    const std::shared_ptr<InputAddresses> inputAddrs = std::make_shared<InputAddresses>();

private:
    // Cycles inside OnSync past its state check; Stop waits for them to leave before it tears
    // the streams and buffers down.
    std::atomic<int> _cyclesRunning{0};
    // The playback list as the RTP manager takes it, refilled every cycle without allocating.
    std::vector<const float*> _sendBuffers;
    // The driver's own sample arrays (zeroed); the lists above point into them.
    std::vector<std::unique_ptr<float[]>> _ownedArrays;
};

}  // namespace Rovalink
