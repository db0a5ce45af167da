#pragma once

// An RTP manager plus float audio in and out: once per cycle, inside its tick, a network audio
// device reads one packet's worth of every received channel as mono float buffers and turns its
// output buffers into one packet per send stream. The packet work is done by an inner
// RtpManager whose ticks this object relays to its own targets. Created through
// RtpFactory::CreateRtpAudioManager; this header is for the implementation and its tests.

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "network/IRtp.h"

class IDebugLog;

namespace Network {

class RtpManager;

class RtpAudioManager : public IRtpAudioManager, public ISyncTarget {
public:
    RtpAudioManager(const ComponentInfo& info, INetManager& reactor);
    ~RtpAudioManager() override;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;
    ErrInfo Init(const RtpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    uint32_t RecvChannelsCount() override;
    uint32_t SendChannelsCount() override;
    ErrInfo SetSendChanAddr(uint32_t k, const SockAddr& to, const SockAddr& local) override;
    ErrInfo SetSendChanAddr2(uint32_t k, const SockAddr& to, const SockAddr& local) override;
    ErrInfo SetPayloadType(uint32_t k, uint8_t type) override;
    void RecvPackets(std::vector<std::shared_ptr<Packet>>& out) override;
    void SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) override;
    void SetIoProcessor(IRtpIoProcessor* processor) override;
    bool IsStreamOk(uint32_t k) override;

    // Buffers it cannot fill from a packet of the expected layout are zeroed.
    void RecvAudio(const std::vector<float*>& buffers, uint32_t frames) override;
    // A buffer count that does not match the send streams sends nothing.
    void SendAudio(const std::vector<const float*>& buffers, uint32_t frames) override;

    void OnSync(ISyncSource* source, long time, int freq) override;

    RtpManager& Inner() { return *_inner; }

private:
    // A send packet of channel k for `frames` frames, from the channel's pool when one is free.
    std::shared_ptr<Packet> _PooledSendPacket(uint32_t k, uint32_t frames);
    std::shared_ptr<RtpManager> _inner;
    std::set<ISyncTarget*> _targets;
    std::shared_ptr<IDebugLog> _log;
    // Reused every cycle so that the cycle itself allocates only the outgoing packets.
    std::vector<std::shared_ptr<Packet>> _recvPackets;
    std::vector<std::shared_ptr<Packet>> _sendPackets;
    // Per send channel, the packets sent lately: one the channels have let go of is filled
    // again, so a steady send allocates nothing per cycle.
    static constexpr size_t kSendPoolDepth = 4;
    std::vector<std::array<std::shared_ptr<Packet>, kSendPoolDepth>> _sendPool;
    std::vector<size_t> _sendPoolNext;
};

}  // namespace Network
