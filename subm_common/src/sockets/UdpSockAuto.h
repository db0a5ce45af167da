#pragma once

// A UDP socket that does not give up when it cannot be opened (its local address does not
// exist yet): the failed Open is returned to the owner, and one process-wide opener thread
// tries again every 5 seconds until the socket opens, is closed or is destroyed. All socket
// work goes through a plain UdpSock made from the reactor for each attempt. Once open, the
// inner socket is not watched: if it closes later it is not reopened.
// Implementation header: owners use sockets/IUdpSock.h (CreateUdpSockAuto).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets/IUdpSock.h"
#include "stats/ErrorState.h"

class IDebugLog;

namespace Network {

class UdpSockAuto : public IUdpSock, public std::enable_shared_from_this<UdpSockAuto> {
public:
    static std::shared_ptr<UdpSockAuto> Create(INetManager& reactor);

    explicit UdpSockAuto(INetManager& reactor);
    ~UdpSockAuto() override;

    INetManager& GetNetManager() const override { return _reactor; }
    // Fails with the inner socket's error when the socket cannot be opened now; it then keeps
    // trying on its own.
    ErrInfo Open(const UdpSockInfo& info) override;
    // Closes the inner socket, or cancels the pending reopening.
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(const char* data, size_t len, const SockAddr& to) override;
    ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& to) override;
    ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& to) override;
    const UdpSockInfo& GetUdpSockInfo() const override { return _info; }
    UdpSock* GetUdpSockPtr() override;

    // One reopening attempt (opener thread). True when nothing is left to do: the socket is
    // open, or its reopening was cancelled.
    bool TryOpen();
    bool IsReopenRequested() const { return _reopenRequested.load(); }

private:
    std::shared_ptr<IUdpSock> _Inner() const;
    ErrInfo _NotOpened(const char* method, const wchar_t* text, bool withPrefix);
    void _Log(const std::wstring& text);

    std::shared_ptr<IDebugLog> _log;
    std::wstring _prefix;
    INetManager& _reactor;
    bool _logOn = false;
    std::shared_ptr<IUdpSock> _socket;
    UdpSockInfo _info;
    std::atomic<bool> _reopenRequested{false};
    ErrorState _sendErrState;
    ErrorState _openErrState;
    mutable std::mutex _lock;
};

class IUdpSockAutoOpener {
public:
    virtual ~IUdpSockAutoOpener() = default;
    virtual void TakeCareOfOpeningFor(std::shared_ptr<UdpSockAuto> sock) = 0;
};

// The one opener thread of the process: made at the first failed Open, ended at exit.
class UdpSockAutoOpener : public IUdpSockAutoOpener {
public:
    static constexpr int kRetrySeconds = 5;

    UdpSockAutoOpener();
    ~UdpSockAutoOpener() override;
    UdpSockAutoOpener(const UdpSockAutoOpener&) = delete;
    UdpSockAutoOpener& operator=(const UdpSockAutoOpener&) = delete;

    // Adds the socket to the list; it is tried at the thread's next pass.
    void TakeCareOfOpeningFor(std::shared_ptr<UdpSockAuto> sock) override;

    static UdpSockAutoOpener& Instance();

private:
    void _ThreadBody();

    std::vector<std::weak_ptr<UdpSockAuto>> _list;
    std::mutex _mutex;
    bool _stop = false;
    std::condition_variable _condition;
    std::thread _thread;
};

}  // namespace Network
