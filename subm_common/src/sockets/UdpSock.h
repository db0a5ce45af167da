#pragma once

// The plain reactor-served UDP socket (implementation header: owners use sockets/IUdpSock.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/INetManagerImpl.h"
#include "sockets/BaseSock.h"
#include "sockets/IUdpSock.h"
#include "stats/ErrorState.h"

namespace Network {

class UdpSock : public IUdpSock, public BaseSock, public std::enable_shared_from_this<UdpSock> {
public:
    // One datagram waiting to be sent: the owned or the shared packet (at most one is set).
    struct SendPacketData {
        std::unique_ptr<Packet> ownedPacket;
        std::shared_ptr<Packet> sharedPacket;
        SockAddr destAddr;

        bool HasPacket() const { return ownedPacket || sharedPacket; }
        Packet* GetPacket() const { return ownedPacket ? ownedPacket.get() : sharedPacket.get(); }
        void Clear() {
            ownedPacket.reset();
            sharedPacket.reset();
            destAddr.Clear();
        }
    };

    class CallbackJob;

    explicit UdpSock(INetManagerImpl& reactor);
    ~UdpSock() override;

    // IUdpSock
    INetManager& GetNetManager() const override { return _netManager; }
    ErrInfo Open(const UdpSockInfo& info) override;
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(const char* data, size_t len, const SockAddr& to) override;
    ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& to) override;
    ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& to) override;
    const UdpSockInfo& GetUdpSockInfo() const override { return _info; }
    UdpSock* GetUdpSockPtr() override { return this; }

    // BaseSock
    std::shared_ptr<BaseSock> SharedFromThis() override;
    int GetType() const override { return SockTypeUdp; }
    unsigned int GetHandlerEventMask() const override;
    bool HandleSocketEvents(unsigned int events) override;
    bool IsReadyToSend() const override;
    uint32_t GetLoadFactor() const override { return _info.loadFactor; }
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo& error) override;

    ErrInfo SendSync(const char* data, size_t len, const SockAddr& to);
    ErrInfo SendAsync(SendPacketData& entry);
    // Sends what is queued; service thread, socket lock held. True when it stopped to wait.
    bool OnWriteEvent();
    ErrInfo& SetSendErrState(ErrInfo& result, const SockAddr& dest);

private:
    const SockAddr& _Destination(const SockAddr& to) const { return to.IsSet() ? to : _info.sendAddr; }
    bool _ReadAll();

    UdpSockInfo _info;
    SendPacketData _current;
    std::vector<SendPacketData> _ring;
    std::atomic<uint64_t> _readIndex{0};
    std::atomic<uint64_t> _writeIndex{0};
    ErrorState _sendErrState{L"UdpSock::Send"};
    bool _writable = true;
    // Queued sending is set up: the reactor may look at the ring (it asks every socket of its
    // table, also one that another thread is opening).
    std::atomic<bool> _queuedSend{false};
};

}  // namespace Network
