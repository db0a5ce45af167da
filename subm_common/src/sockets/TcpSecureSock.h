#pragma once

// A TCP connection that carries TLS (implementation header; owners use sockets/ITcpSock.h and
// make it with the reactor's CreateTcpSecureSock). OpenSSL never touches the descriptor: the
// session reads the ciphertext this socket received from a memory buffer and writes ciphertext
// into another, which this socket drains into its outbound queue. The owner sees plaintext
// only, and OnConnect only once the handshake has completed.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "sockets/TcpSock.h"
#include "ssl/OpenSSLSessionImpl.h"

namespace Network {

class ISSLSession {
public:
    virtual ~ISSLSession() = default;
    virtual bool HandshakeStart(const std::wstring& peer) = 0;
    virtual void Cleanup() = 0;
};

class TcpSecureSock : public TcpSock, public ISSLSession {
public:
    static constexpr size_t kRingSize = 1000;
    static constexpr size_t kDrainChunk = 8192;
    static constexpr uint32_t kHandshakeTimeoutMs = 3000;

    // An outgoing, unopened connection (client role).
    explicit TcpSecureSock(INetManagerImpl& reactor);
    // An accepted connection (server role).
    TcpSecureSock(INetManagerImpl& reactor, int descriptor, const TcpSockInfo& info);
    ~TcpSecureSock() override;

    void Close() override;
    ErrInfo Send(const void* data, size_t length) override;
    ErrInfo Send(std::shared_ptr<Packet>* packets, size_t count) override;
    ErrInfo Send(std::shared_ptr<Packet> packet) override;
    TcpConnectState GetConnectState() const override;
    size_t GetQueueSize() const override;
    bool IsReadyToSend() const override;
    int GetType() const override { return SockTypeTls; }
    ErrInfo OnTcpConnectCompleted() override;
    ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet) override;
    ErrInfo PreprocessOutboundData() override;
    bool OnAcceptEvent() override;

    // ISSLSession
    bool HandshakeStart(const std::wstring& peer) override;
    void Cleanup() override;

    // Feeds received ciphertext to the session, drives the handshake and delivers plaintext.
    virtual ErrInfo ProcessInboundData(const char* data, size_t length);
    virtual bool IsReadyToProtect() const;
    // The handshake time-out.
    void OnTimerEvent() override;

    bool IsServer() const { return _session.GetSSLRole() == SSLRole::Server; }
    // One handshake step: 0 done or nothing to do, 1 waiting for data, 2 failed.
    int DoHandshake();
    // Encrypts one piece into the outbound queue; `written` plaintext bytes were taken.
    bool DoProtectAndWrite(const char* data, size_t length, size_t& written);
    bool OnHandshakeComplete();

    SSLState GetSSLState() const { return _session.GetSSLState(); }
    uint32_t GetCertProblems() const { return _session.GetCertProblems(); }

private:
    enum class DrainResult { Empty, SendFailed, ReadFailed };
    DrainResult _DrainOutput();
    // A refused or broken handshake: its alert goes out, the owner hears why, the socket closes.
    void _FailHandshake(const std::wstring& reason);
    bool _IsHandshaking() const;

    std::vector<std::shared_ptr<Packet>> _decrypted;
    std::vector<std::shared_ptr<Packet>> _ring;
    uint64_t _head = 0;
    uint64_t _count = 0;
    mutable std::mutex _queueMutex;
    OpenSSLSessionImpl _session;
};

}  // namespace Network
