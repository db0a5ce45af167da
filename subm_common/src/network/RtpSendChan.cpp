/*
 * Sends each RTP packet through up to two UDP outputs. The constructor and destructor both go
 * through SetSendAddr, which opens, redirects or closes one output and records its destination;
 * Send then uses whichever sockets exist. No lock guards the socket slots, so callers must not
 * overlap Send with SetSendAddr.
 */
#include "network/RtpSendChan.h"

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/ComponentInfo.h"
#include "sockets/IUdpSock.h"
#include "text/string_format.h"

namespace Network {

RtpSendChan::RtpSendChan(const ComponentInfo& info, INetManager& reactor, const RtpSendChanInfo& send,
                         const RtpRecvChanInfo& recv, bool autoSock)
    : _name(info.Name.empty() ? std::wstring(L"RtpSendChan") : info.Name),
      _reactor(reactor),
      _info(send),
      _autoSock(autoSock) {
    Environment env;
    // Fetched before the outputs are set up, because SetSendAddr logs each destination through it.
    _log = env->DebugLog();
    ErrInfo first = SetSendAddr(0, send.Addr, recv.Addr);  // failures are logged when dropped
    ErrInfo second = SetSendAddr(1, send.Addr2, recv.Addr2);
}

RtpSendChan::~RtpSendChan() {
    // An unset destination takes the closing branch; an output that has no socket passes through
    // it without error.
    SetSendAddr(0, SockAddr(), SockAddr()).Silent();
    SetSendAddr(1, SockAddr(), SockAddr()).Silent();
}

ErrInfo RtpSendChan::SetSendAddr(uint32_t index, const SockAddr& to, const SockAddr& local) {
    ErrInfo ei(ERR_LOCATION);
    // Keeps index within the two slots of _socks; without it, index 2 would overwrite Addr2 and
    // then read past the array.
    if (index > 1)
        return ei.StrError(L"Invalid socket index");
    (index == 0 ? _info.Addr : _info.Addr2) = to;
    std::shared_ptr<IUdpSock>& sock = _socks[index];
    if (!to.IsSet()) {
        if (sock) {
            sock->Close();
            sock.reset();
        }
        return ei;
    }
    if (_log)
        _log->LogRecord(wstring_format(L"RtpSendChan \"%ls\": Init: RTP output #%u to %ls", _name.c_str(), index,
                                       to.ToString().c_str()),
                        2);
    // An open output keeps its socket and local binding: `local` counts only on creation, so
    // changing it means closing the output first.
    if (sock)
        return sock->SetSendAddr(to);
    sock = _autoSock ? CreateUdpSockAuto(_reactor) : CreateUdpSock(_reactor);
    UdpSockInfo si;
    // Any free port on the local interface; unset local: not bound until the first send.
    si.recvAddr = local;
    if (si.recvAddr.IsSet())
        static_cast<sockaddr_in*>(si.recvAddr)->sin_port = 0;
    si.sendAddr = to;
    si.maxDatagramSize = 1472;
    si.loadFactor = 1000;
    si.syncSend = true;
    si.sendQueueSize = 100;
    si.waitWhenBusy = true;
    return sock->Open(si);
}

ErrInfo RtpSendChan::Send(const std::shared_ptr<Packet>& packet) {
    ErrInfo ei(ERR_LOCATION);
    // Checked once here, since the loop dereferences the packet for each socket.
    if (!packet)
        return ei.StrError(L"Can not send empty packet");
    for (auto& sock : _socks) {
        if (sock) {
            // The result lives for one pass only, so a failure on output 0 neither stops output 1
            // nor reaches the caller.
            ErrInfo sent = sock->Send(packet->GetDataPtr(), packet->GetDataSize(), SockAddr());
        }
    }
    return ei;
}

}  // namespace Network
