#pragma once

// RTP audio between the service and its network audio devices: the set-up records, the
// manager interfaces and the factories. One packet per stream and audio cycle each way; the
// arrival of received audio ticks the cycle (the managers are sync sources).
//
//     Network::RtpManagerInfo info;
//     info.SampleFreq = 48000;
//     info.PacketSmplSize = 64;
//     info.RecvChans.emplace_back().Init(L"10.0.0.2", L"", 5004);
//     auto rtp = std::shared_ptr<Network::IRtpAudioManager>(
//         Network::RtpFactory::CreateRtpAudioManager(ComponentInfo{L"Dev1"}, *reactor));
//     rtp->AddTarget(this);                       // OnSync: RecvAudio, then SendAudio
//     ErrInfo ei = rtp->Init(info);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"
#include "network/INet.h"
#include "network/ISyncManager.h"

struct ComponentInfo;

namespace Network {

class INetManager;
class PacketPipeManager;
class RtpPacket;

// Where one channel's datagrams come from or go to: up to two addresses (network paths #0 and
// #1), or a named in-process pipe (which opens nothing).
struct RtpTransportInfo {
    SockAddr Addr;
    SockAddr Addr2;
    bool Reserved1 = true;       // carried with the record, read by nothing here
    int32_t Reserved2 = 100;     // carried with the record, read by nothing here
    bool UsePipe = false;
    PacketPipeManager* PipeManager = nullptr;  // not owned
    std::wstring PipeName;
    uint32_t Reserved3 = 5;      // carried with the record, read by nothing here
    uint32_t Reserved4 = 9;      // carried with the record, read by nothing here

    // Empty texts clear the address; both take `port`.
    void Init(const std::wstring& addr, const std::wstring& addr2, int port);
    void Init(PacketPipeManager* pipeManager, const std::wstring& pipeName);
    bool IsValid() const;
    // The two carried values after Addr2 are not compared.
    bool operator==(const RtpTransportInfo& other) const;
};

struct RtpRecvChanInfo : RtpTransportInfo {
    // Fixes the channel count expected here; 0 accepts any two-channel type.
    uint8_t PayloadType = 0;
    // Unset: datagrams from any sender. Set: only from this address (and port, when it has
    // one); others are dropped and counted.
    SockAddr ExpectedPeer;
};

class IRtpReceiver;

struct RtpRecvChanInfoEx : RtpRecvChanInfo {
    IRtpReceiver* Receiver = nullptr;  // not owned
    uint32_t BufSize = 9;
};

struct RtpSendChanInfo : RtpTransportInfo {
    uint8_t PayloadType = 0;
    uint8_t Reserved5 = 0;   // carried, read by nothing here
    uint32_t Reserved6 = 0;  // carried, read by nothing here
    uint64_t Reserved7 = 0;  // carried, read by nothing here
};

struct RtpManagerInfo {
    uint32_t SampleFreq = 0;
    uint32_t PacketSmplSize = 0;  // frames per packet (one audio cycle)
    uint32_t BufSize = 9;         // packet slots per receive channel (the receive window)
    uint32_t PosInBuf = 5;        // slot of the first packet when reception locks
    std::vector<RtpRecvChanInfo> RecvChans;
    std::vector<RtpSendChanInfo> SendChans;
    bool UseAutoSock = false;

    ErrInfo IsValid() const;
};

class RtpRecvChan;

class IRtpReceiver {
public:
    virtual ~IRtpReceiver() = default;
    virtual void OnRtpPacketReceived(RtpRecvChan* channel, std::unique_ptr<Packet> packet, const SockAddr& from) = 0;
};

// Optional hook on outgoing packets: false sends `out` in place of the packet.
class IRtpIoProcessor {
public:
    virtual ~IRtpIoProcessor() = default;
    virtual bool ProcessSendPacket(RtpPacket& packet, std::vector<RtpPacket>& out) = 0;
};

class IRtpManager : public ISyncSource {
public:
    virtual ErrInfo Init(const RtpManagerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual uint32_t RecvChannelsCount() = 0;
    virtual uint32_t SendChannelsCount() = 0;
    virtual ErrInfo SetSendChanAddr(uint32_t k, const SockAddr& to, const SockAddr& local) = 0;
    virtual ErrInfo SetSendChanAddr2(uint32_t k, const SockAddr& to, const SockAddr& local) = 0;
    virtual ErrInfo SetPayloadType(uint32_t k, uint8_t type) = 0;
    // One slot of every receive channel (empty where nothing arrived).
    virtual void RecvPackets(std::vector<std::shared_ptr<Packet>>& out) = 0;
    // One packet per send channel, stamped with the common sequence number and timestamp.
    virtual void SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) = 0;
    virtual void SetIoProcessor(IRtpIoProcessor* processor) = 0;
    virtual bool IsStreamOk(uint32_t k) = 0;
};

class IRtpAudio {
public:
    virtual ~IRtpAudio() = default;
    // One mono buffer per channel of every receive stream (streams in order, channel 0 first);
    // null buffers are skipped.
    virtual void RecvAudio(const std::vector<float*>& buffers, uint32_t frames) = 0;
    virtual void SendAudio(const std::vector<const float*>& buffers, uint32_t frames) = 0;
};

class IRtpAudioManager : public IRtpManager, public IRtpAudio {};

class RtpFactory {
public:
    // A new, unconfigured sync manager; an empty component name becomes "SyncManager". With
    // `statistics` it logs the wait between cycles and their duration once a minute.
    static std::unique_ptr<ISyncManager> CreateSyncManager(const ComponentInfo& info, bool statistics);
    // Its sockets are served by `netManager`, which must outlive it.
    static std::unique_ptr<IRtpManager> CreateRtpManager(const ComponentInfo& info, INetManager& netManager);
    static std::unique_ptr<IRtpAudioManager> CreateRtpAudioManager(const ComponentInfo& info,
                                                                   INetManager& netManager);
};

}  // namespace Network
