#pragma once

// One UDP socket carrying JSON messages as single datagrams (see IJsonUdpManager.h). Made only
// by JsonUdpFactory, so it is always owned by shared pointers.

#include <memory>
#include <mutex>
#include <string>

#include "json/IJsonUdpManager.h"
#include "sockets/IUdpSock.h"

class IDebugLog;

namespace Network {

class JsonUdpManager : public IJsonUdpManager,
                       public IUdpReceiver,
                       public std::enable_shared_from_this<JsonUdpManager> {
public:
    static std::shared_ptr<JsonUdpManager> Create(const ComponentInfo& info, INetManager& reactor);
    ~JsonUdpManager() override;

    ErrInfo Init(const JsonUdpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetHostAddr() const override;
    SockAddr GetDefaultSendAddr() const override;
    ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override;

    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> datagram, const SockAddr& from) override;
    void OnError(IUdpSock* sock, ErrInfo error) override;

    // Ctor public only for std::make_shared; use Create.
    JsonUdpManager(const ComponentInfo& info, INetManager& reactor);

private:
    std::shared_ptr<IUdpSock> _Socket() const;
    void _LogMsg(const wchar_t* direction, const SockAddr& peer, const JsonMsg& msg) const;

    const std::wstring _name;
    INetManager& _reactor;
    JsonUdpManagerInfo _info;
    // Senders on other threads may race Start/Stop replacing the socket: they take their own
    // reference under this lock and send outside it.
    mutable std::mutex _sockLock;
    std::shared_ptr<IUdpSock> _sock;
    std::shared_ptr<IDebugLog> _log;
};

}  // namespace Network
