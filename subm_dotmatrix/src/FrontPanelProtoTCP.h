#pragma once

// The front-panel link over TCP (implementation header; the rest of the system uses
// IFrontPanelProto.h). It listens, with a socket reactor of its own, only on the address it is
// given and serves one panel at a time. The panel is an unauthenticated remote peer:
// - while a panel is connected, a connection from another host address is refused and logged;
//   one from the same address replaces the current one (a rebooted panel or bridge);
// - reports (data, error, close) from a connection that is no longer current are ignored, and
//   an error of the current one is reported as a disconnection, as a close is;
// - the byte stream goes through FrontPanelProtoParser, which stores no frame longer than a
//   Message; whatever the parser or a listener raises is caught, logged once per connection,
//   and the parser starts afresh: nothing reaches the reactor.
//
// Made only through Create (it hands itself out as the owner of its sockets). Teardown stops
// the send thread first, dropping what is still queued, then the sockets and the reactor go.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FrontPanelProtoParser.h"
#include "IFrontPanelProto.h"
#include "network/INet.h"
#include "network/INetManager.h"
#include "sockets/ITcpListenSock.h"
#include "sockets/ITcpSock.h"

namespace DotMatrix {

class FrontPanelProtoTCP : public IFrontPanelProto,
                           public Network::ITcpListenSockManager,
                           public Network::ITcpSockManager,
                           public std::enable_shared_from_this<FrontPanelProtoTCP> {
public:
    static std::shared_ptr<FrontPanelProtoTCP> Create(const std::wstring& address,
                                                      const FrontPanelProtoOptions& options = {});
    ~FrontPanelProtoTCP() override;

    // IFrontPanelProto. Start answers "Already started" while a listening socket is held, also
    // after a failed open, until Stop.
    ErrInfo Start(bool logOn) override;
    void Stop() override;
    void SendMessageToDevice(const Message& message, uint64_t length) override;

    Network::SockAddr GetListenAddress() override;
    // The port listened on (useful with port 0); 0 when not listening.
    uint16_t GetListenPort() { return GetListenAddress().GetPort(); }

    // Network::ITcpListenSockManager
    std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock* listener,
                                                     const std::shared_ptr<Network::ITcpSock>& connection) override;
    void OnError(Network::ITcpListenSock* listener, const ErrInfo& error) override;

    // Network::ITcpSockManager
    void OnConnect(Network::ITcpSock* sock) override;
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override;
    void OnError(Network::ITcpSock* sock, const ErrInfo& error) override;
    void OnClose(Network::ITcpSock* sock, const ErrInfo& error) override;

    void ParseData(const std::shared_ptr<Network::Packet>& packet);

private:
    struct CreateTag {};

public:
    FrontPanelProtoTCP(CreateTag, const std::wstring& address, const FrontPanelProtoOptions& options);

private:
    struct Sockets {
        std::shared_ptr<Network::ITcpListenSock> listener;
        std::shared_ptr<Network::ITcpSock> connection;
        void Close();
    };
    // Releases the listening socket and the connection for closing; reports nothing.
    Sockets _TakeSockets();
    bool _IsCurrent(Network::ITcpSock* sock);
    // The current connection ended (error or close): released, closed, reported.
    void _LoseConnection(Network::ITcpSock* sock, const ErrInfo& reason);
    void _ReportRaised(const std::wstring& what);
    void _LogAlways(std::wstring&& text);

    std::unique_ptr<Network::INetManager> _reactor;
    std::mutex _startMutex;  // Start and Stop, one at a time; never taken by a reactor callback
    std::mutex _sockMutex;   // the two sockets below and the peer's address; short sections only
    std::shared_ptr<Network::ITcpSock> _connection;
    Network::SockAddr _connectionPeer;
    std::shared_ptr<Network::ITcpListenSock> _listenSock;
    const std::wstring _address;

    // Reactor thread only.
    FrontPanelProtoParser _parser;
    bool _raisedLogged = false;
    uint64_t _skipsSeen = 0;
};

}  // namespace DotMatrix
