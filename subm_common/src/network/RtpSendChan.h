#pragma once

// One sent RTP stream: up to two UDP sockets, each with its own destination (one per network
// path); every packet goes out through both.

#include <memory>
#include <string>

#include "network/IRtp.h"

class IDebugLog;
struct ComponentInfo;

namespace Network {

class IUdpSock;

class RtpSendChan {
public:
    // The sockets bind to the receive description's addresses (any port) when they are set.
    RtpSendChan(const ComponentInfo& info, INetManager& reactor, const RtpSendChanInfo& send,
                const RtpRecvChanInfo& recv, bool autoSock);
    virtual ~RtpSendChan();
    RtpSendChan(const RtpSendChan&) = delete;
    RtpSendChan& operator=(const RtpSendChan&) = delete;

    // index 0 or 1; an unset destination closes that output.
    ErrInfo SetSendAddr(uint32_t index, const SockAddr& to, const SockAddr& local);
    // Through every output that has a socket; a failure of one is only logged.
    ErrInfo Send(const std::shared_ptr<Packet>& packet);
    const RtpSendChanInfo& GetSendChanInfo() const { return _info; }
    void SetPayloadType(uint8_t type) { _info.PayloadType = type; }

private:
    std::wstring _name;
    std::shared_ptr<IUdpSock> _socks[2];
    INetManager& _reactor;
    std::shared_ptr<IDebugLog> _log;
    RtpSendChanInfo _info;
    bool _autoSock = false;
};

}  // namespace Network
