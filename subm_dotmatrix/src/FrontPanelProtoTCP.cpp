#include "FrontPanelProtoTCP.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <thread>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "network/NetManager.h"
#include "sockets/TcpListenSock.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace DotMatrix {

namespace frontpanel_tcp_detail {

constexpr const char* kSourceFile = "FrontPanelProtoTCP.cpp";
constexpr uint32_t kSendChunk = 8192;
constexpr uint32_t kReadSize = 8192;
constexpr uint32_t kLoadFactor = 1000;

}  // namespace frontpanel_tcp_detail

std::shared_ptr<IFrontPanelProto> IFrontPanelProto::Create(const std::wstring& address,
                                                           const FrontPanelProtoOptions& options) {
    return FrontPanelProtoTCP::Create(address, options);
}

std::shared_ptr<FrontPanelProtoTCP> FrontPanelProtoTCP::Create(const std::wstring& address,
                                                               const FrontPanelProtoOptions& options) {
    return std::make_shared<FrontPanelProtoTCP>(CreateTag{}, address, options);
}

FrontPanelProtoTCP::FrontPanelProtoTCP(CreateTag, const std::wstring& address, const FrontPanelProtoOptions& options)
    : IFrontPanelProto(options),
      _reactor(Network::NetFactory::CreateNetManager(L"TCP FrontPanel protocol", true, 0, false)),
      _address(address),
      _parser(GetFrontPanelTypeTables()) {}

FrontPanelProtoTCP::~FrontPanelProtoTCP() {
    // The send thread calls SendMessageToDevice of this object: it ends before anything goes.
    StopSending();
    Sockets sockets = _TakeSockets();
    // The last owner may let go inside a socket's callback on the reactor thread, with that
    // socket's lock held: the reactor cannot join its own thread there, and closing the other
    // socket would nest their locks. Another thread closes both once that callback has
    // returned (a close waits for it) and then stops and deletes the reactor; until then the
    // sockets find their owner gone and report nothing.
    auto* reactor = dynamic_cast<Network::NetManager*>(_reactor.get());
    if (reactor != nullptr && reactor->IsMyThread()) {
        std::thread([sockets = std::move(sockets), taken = std::move(_reactor)]() mutable {
            sockets.Close();
            taken.reset();
        }).detach();
        return;
    }
    sockets.Close();
    _reactor.reset();
}

void FrontPanelProtoTCP::Sockets::Close() {
    // Closed outside the socket mutex: a close waits for a callback of that socket in flight,
    // and callbacks take the socket mutex. Once closed, neither reports anything more.
    if (listener)
        listener->Close();
    if (connection)
        connection->Close();
    listener.reset();
    connection.reset();
}

ErrInfo FrontPanelProtoTCP::Start(bool logOn) {
    (void)logOn;
    ErrInfo ei("Start", frontpanel_tcp_detail::kSourceFile, __LINE__);
    std::lock_guard<std::mutex> serial(_startMutex);
    {
        std::lock_guard<std::mutex> lock(_sockMutex);
        if (_listenSock)
            return ei.StrError("Already started");
    }
    std::shared_ptr<Network::ITcpListenSock> listener = _reactor ? _reactor->CreateTcpListenSock() : nullptr;
    if (!listener)
        return ei.StrError("Couldn't create TCP listen socket");
    {
        // Held even when opening fails: Start answers "Already started" until Stop.
        std::lock_guard<std::mutex> lock(_sockMutex);
        _listenSock = listener;
    }
    Network::TcpListenSockInfo info;
    // Numeric only: no name lookup, and a text that is no "a.b.c.d:port" leaves the address
    // unset, which the open refuses.
    info.BindAddr.SetNumeric(_address);
    info.SendPacketSize = frontpanel_tcp_detail::kSendChunk;
    info.RecvPacketSize = frontpanel_tcp_detail::kReadSize;
    info.LoadFactor = frontpanel_tcp_detail::kLoadFactor;
    info.ListenSockManager = weak_from_this();
    ErrInfo opened = listener->Open(info);
    if (!opened.IsOk())
        opened.AddError(L"front-panel listen address \"" + _address + L"\"");
    return opened;
}

void FrontPanelProtoTCP::Stop() {
    std::lock_guard<std::mutex> serial(_startMutex);
    _TakeSockets().Close();
}

FrontPanelProtoTCP::Sockets FrontPanelProtoTCP::_TakeSockets() {
    Sockets taken;
    std::lock_guard<std::mutex> lock(_sockMutex);
    taken.listener = std::move(_listenSock);
    taken.connection = std::move(_connection);
    _listenSock.reset();
    _connection.reset();
    return taken;
}

Network::SockAddr FrontPanelProtoTCP::GetListenAddress() {
    std::shared_ptr<Network::ITcpListenSock> listener;
    {
        std::lock_guard<std::mutex> lock(_sockMutex);
        listener = _listenSock;
    }
    auto* tcp = dynamic_cast<Network::TcpListenSock*>(listener.get());
    return tcp != nullptr ? tcp->GetLocalAddress() : Network::SockAddr();
}

void FrontPanelProtoTCP::SendMessageToDevice(const Message& message, uint64_t length) {
    std::shared_ptr<Network::ITcpSock> connection;
    {
        std::lock_guard<std::mutex> lock(_sockMutex);
        // A frame queued for the panel before the present one goes nowhere.
        if (!IsSendingCurrent())
            return;
        connection = _connection;
    }
    if (!connection)
        return;
    // The queue learns of a lost frame only through a missing acknowledgement.
    ErrInfo sent = connection->Send(message.bytes, static_cast<size_t>(std::min<uint64_t>(length, Message::kMaxSize)));
    sent.Silent();
}

std::weak_ptr<Network::ITcpSockManager> FrontPanelProtoTCP::OnAccept(
    Network::ITcpListenSock* listener, const std::shared_ptr<Network::ITcpSock>& connection) {
    if (!connection)
        return {};
    const Network::SockAddr peer = connection->GetTcpSockInfo().HostAddr;
    std::shared_ptr<Network::ITcpSock> replaced;
    std::wstring refusedFor;
    {
        std::lock_guard<std::mutex> lock(_sockMutex);
        if (!_listenSock || _listenSock.get() != listener)
            return {};  // stopped meanwhile
        if (_connection && _connectionPeer.GetIPasBin() != peer.GetIPasBin()) {
            refusedFor = _connectionPeer.ToString();
        } else {
            replaced = std::move(_connection);
            _connection = connection;
            _connectionPeer = peer;
            BeginNewConnection();
        }
    }
    if (!refusedFor.empty()) {
        _LogAlways(wstring_format(L"FrontPanelProtoTCP: connection from %ls refused: the panel at %ls is connected",
                                  peer.ToString().c_str(), refusedFor.c_str()));
        return {};
    }
    if (replaced)
        replaced->Close();
    // A new connection starts a new stream.
    _parser.SetState(FrontPanelProtoParser::State::WaitStart);
    _raisedLogged = false;
    if (_logOn)
        _log->LogRecord(wstring_format(L"FrontPanelProtoTCP: panel connected from %ls%ls", peer.ToString().c_str(),
                                       replaced ? L", replacing the previous connection" : L""),
                        1);
    OnDeviceConnected();
    return weak_from_this();
}

void FrontPanelProtoTCP::OnError(Network::ITcpListenSock*, const ErrInfo& error) {
    // The listener goes on (the socket layer backs off where it must); the error is only told.
    error.Silent();
    _LogAlways(L"FrontPanelProtoTCP: listening socket error: " + error.GetErrorText());
}

void FrontPanelProtoTCP::OnConnect(Network::ITcpSock*) {}

bool FrontPanelProtoTCP::_IsCurrent(Network::ITcpSock* sock) {
    std::lock_guard<std::mutex> lock(_sockMutex);
    return sock != nullptr && sock == _connection.get();
}

void FrontPanelProtoTCP::OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) {
    if (packet && _IsCurrent(sock))
        ParseData(packet);
}

void FrontPanelProtoTCP::OnError(Network::ITcpSock* sock, const ErrInfo& error) {
    _LoseConnection(sock, error);
}

void FrontPanelProtoTCP::OnClose(Network::ITcpSock* sock, const ErrInfo& error) {
    _LoseConnection(sock, error);
}

void FrontPanelProtoTCP::_LoseConnection(Network::ITcpSock* sock, const ErrInfo& reason) {
    reason.Silent();
    std::shared_ptr<Network::ITcpSock> gone;
    {
        std::lock_guard<std::mutex> lock(_sockMutex);
        // A late report of a replaced connection must not end the current one.
        if (sock == nullptr || sock != _connection.get())
            return;
        gone = std::move(_connection);
        _connection.reset();
    }
    gone->Close();
    if (_logOn)
        _log->LogRecord(wstring_format(L"FrontPanelProtoTCP: panel disconnected: %ls", reason.GetErrorStr().c_str()),
                        1);
    OnDeviceDisconnected();
}

void FrontPanelProtoTCP::ParseData(const std::shared_ptr<Network::Packet>& packet) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet->GetDataPtr());
    const size_t size = packet->GetDataSize();
    Message message;
    message.Clear();
    uint64_t length = 0;
    for (size_t i = 0; i < size; ++i) {
        try {
            if (!_parser.TryParseByte(bytes[i], message, length))
                continue;
            OnMessageReceived(message, length);
            message.Clear();
        } catch (const ErrInfo& error) {
            error.Silent();
            _ReportRaised(error.GetErrorText());
        } catch (const std::exception& error) {
            _ReportRaised(text::UTF8_UTF16(error.what()));
        } catch (...) {
            _ReportRaised(L"an exception of unknown type");
        }
    }
    const uint64_t skipped = _parser.GetSkippedFrames();
    // One record at the first skip and at each doubling: a peer sending nothing else is heard
    // without flooding the log.
    if (skipped != _skipsSeen && std::bit_floor(skipped) > _skipsSeen)
        _LogAlways(wstring_format(L"FrontPanelProtoTCP: frame longer than %u bytes skipped; %llu skipped so far",
                                  static_cast<unsigned>(Message::kMaxSize), static_cast<unsigned long long>(skipped)));
    _skipsSeen = skipped;
}

void FrontPanelProtoTCP::_ReportRaised(const std::wstring& what) {
    _parser.SetState(FrontPanelProtoParser::State::WaitStart);
    if (_raisedLogged)
        return;
    _raisedLogged = true;
    _LogAlways(L"FrontPanelProtoTCP: handling the panel's data raised " + what +
               L"; the frame is dropped and parsing starts afresh");
}

void FrontPanelProtoTCP::_LogAlways(std::wstring&& text) {
    if (_log)
        _log->LogRecord(std::move(text), 1);
}

}  // namespace DotMatrix
