#pragma once

// The RTP manager: receive channels whose packets it orders by sequence number into per-channel
// jitter rings, send channels that it stamps with a common sequence number and timestamp, and a
// sync source whose ticks follow the received stream's timestamp. Created through
// RtpFactory::CreateRtpManager; this header is for the implementation and its tests.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/IRtp.h"
#include "network/RtpPacket.h"
#include "os/DebugMutex.h"
#include "stats/Histogram.h"
#include "stats/MinuteDetector.h"

class IDebugLog;

namespace Network {

class RtpRecvChan;
class RtpSendChan;

class RtpManager : public IRtpManager, public IRtpReceiver {
public:
    RtpManager(const ComponentInfo& info, INetManager& reactor);
    ~RtpManager() override;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;
    ErrInfo Init(const RtpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override { return _started; }
    uint32_t RecvChannelsCount() override { return uint32_t(_recvChans.size()); }
    uint32_t SendChannelsCount() override { return uint32_t(_sendChans.size()); }
    ErrInfo SetSendChanAddr(uint32_t k, const SockAddr& to, const SockAddr& local) override;
    ErrInfo SetSendChanAddr2(uint32_t k, const SockAddr& to, const SockAddr& local) override;
    ErrInfo SetPayloadType(uint32_t k, uint8_t type) override;
    void RecvPackets(std::vector<std::shared_ptr<Packet>>& out) override;
    void SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) override;
    void SetIoProcessor(IRtpIoProcessor* processor) override { _ioProcessor = processor; }
    bool IsStreamOk(uint32_t k) override;

    void OnRtpPacketReceived(RtpRecvChan* channel, std::unique_ptr<Packet> packet, const SockAddr& from) override;

    void CallSync(long time);
    uint32_t RecvChanChannelsCount(uint32_t k) const;
    uint32_t SendChanChannelsCount(uint32_t k) const;
    uint8_t SendChanPayloadType(uint32_t k) const;
    uint32_t RecvMonoChannelsCount() const;
    uint32_t SendMonoChannelsCount() const;
    // Datagrams receive channel k refused (foreign sender, malformed, another format).
    uint64_t DroppedCount(uint32_t k) const;
    RtpRecvChan* RecvChannel(uint32_t k) const;

    // Receive timing, for tests.
    struct Timing {
        bool Locked;
        int64_t SeqNumPos, SeqNum, LastTimestamp;
    };
    Timing GetTiming();

private:
    ErrInfo _SetSendAddr(uint32_t k, uint32_t output, const SockAddr& to, const SockAddr& local);
    std::vector<std::shared_ptr<RtpRecvChan>> _TakeRecvChannels();
    static void _StopChannels(std::vector<std::shared_ptr<RtpRecvChan>> channels);
    static int64_t _Extend(int64_t previous, uint32_t value, int bits);

    std::wstring _name;
    std::string _nameUtf8;  // for the real-time log
    INetManager& _reactor;
    uint32_t _sampleFreq = 0;
    uint32_t _packetSmplSize = 0;
    uint32_t _bufSize = 9;
    uint32_t _posInBuf = 5;
    bool _useAutoSock = false;

    DebugMutex<std::mutex> _recvLock{L"RtpManager::RecvChansLock"};
    std::vector<std::shared_ptr<RtpRecvChan>> _recvChans;
    std::vector<std::shared_ptr<RtpSendChan>> _sendChans;
    IRtpIoProcessor* _ioProcessor = nullptr;
    std::set<ISyncTarget*> _targets;

    bool _locked = false;
    int64_t _seqNumPos = 0;
    int64_t _seqNum = 0;
    int64_t _lastTimestamp = 0;
    int64_t _sendSeqNum = 0;
    int64_t _sendTimestamp = 0;
    std::atomic<bool> _started{false};

    std::shared_ptr<IDebugLog> _log;
    Histogram _sendHist;
    Histogram _recvHist;
    MinuteDetector _minute{1};
    std::vector<RtpPacket> _ioOut;  // reused by the io processor hook
};

}  // namespace Network
