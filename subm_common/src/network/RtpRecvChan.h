#pragma once

// One received RTP stream: up to two UDP sockets (the same stream over two network paths) and a
// ring of packet slots that the RTP manager fills by sequence number and empties once per
// audio cycle. The ring is guarded by the manager's receive lock, not by the channel.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "network/IRtp.h"
#include "sockets/IUdpSock.h"

class IDebugLog;
struct ComponentInfo;

namespace Network {

class RtpRecvChan : public IUdpReceiver, public std::enable_shared_from_this<IUdpReceiver> {
public:
    static std::shared_ptr<RtpRecvChan> Create(const ComponentInfo& info, INetManager& reactor,
                                               const RtpRecvChanInfoEx& description, bool autoSock);
    ~RtpRecvChan() override;

    // Opens one socket per set input address; errors go to the debug log only.
    void InitSockets();
    void Stop();

    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> datagram, const SockAddr& from) override;
    void OnError(IUdpSock* sock, ErrInfo error) override;

    // Position counts from the head; at or beyond BufSize nothing is stored.
    void AddPacket(std::shared_ptr<Packet> packet, uint32_t position);
    // Takes the head slot and moves the head on.
    std::shared_ptr<Packet> GetPacket();
    bool IsStreamOk() const { return _streamOk; }

    const RtpRecvChanInfoEx& GetInfo() const { return _info; }
    const std::wstring& GetName() const { return _name; }
    // Channels expected per frame: that of the payload type, 2 for type 0.
    uint32_t ChannelCount() const;
    // Whether a datagram is one of this stream's: from the expected peer (when one is named),
    // at least a header long, version 2 and an audio type with this channel's channel count.
    bool Accepts(const Packet& packet, const SockAddr& from) const;
    // Datagrams refused by Accepts; the manager counts them here.
    void CountDropped() { _dropped.fetch_add(1, std::memory_order_relaxed); }
    uint64_t DroppedCount() const { return _dropped.load(std::memory_order_relaxed); }
    size_t HeadIndex() const { return _head; }

private:
    RtpRecvChan(const ComponentInfo& info, INetManager& reactor, const RtpRecvChanInfoEx& description,
                bool autoSock);

    std::wstring _name;
    std::string _nameUtf8;  // for the real-time log
    RtpRecvChanInfoEx _info;
    std::shared_ptr<IUdpSock> _socks[2];
    INetManager& _reactor;
    std::vector<std::shared_ptr<Packet>> _ring;
    size_t _head = 0;
    std::shared_ptr<IDebugLog> _log;
    bool _logStream = true;
    bool _streamOk = false;
    bool _autoSock = false;
    std::atomic<uint64_t> _dropped{0};
};

}  // namespace Network
