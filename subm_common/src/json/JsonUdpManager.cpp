/*
 * Turns JSON messages into single UDP datagrams and back, without acknowledgement or repetition.
 * SendDirect runs on the caller's thread: it asks the filter, serializes, picks the address and
 * sends. Arriving datagrams are parsed in OnDatagramReceived and handed straight to the receiver
 * from the configuration. _sockLock guards the socket pointer and the default address, and is not
 * held during socket or receiver calls. Init stores the settings, and Start opens a socket with
 * them.
 */
#include "json/JsonUdpManager.h"

#include <exception>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/JsonUdpConnect.h"
#include "network/INetManager.h"
#include "text/text_conv.h"

namespace Network {

// A connection needs the fuller JsonUdpConnectInfo, with its segment size and repeat settings, so
// Init with the plain manager settings is answered with an error.
ErrInfo IJsonUdpConnect::Init(const JsonUdpManagerInfo&) {
    ErrInfo ei(ERR_LOCATION);
    ei.StrError(L"Method not available");
    return ei;
}

std::shared_ptr<IJsonUdpManager> JsonUdpFactory::CreateJsonUdpManager(const ComponentInfo& info, INetManager& reactor) {
    return JsonUdpManager::Create(info, reactor);
}

std::shared_ptr<IJsonUdpConnect> JsonUdpFactory::CreateJsonUdpConnect(const ComponentInfo& info, INetManager& reactor) {
    return JsonUdpConnect::Create(info, reactor);
}

std::shared_ptr<JsonUdpManager> JsonUdpManager::Create(const ComponentInfo& info, INetManager& reactor) {
    return std::make_shared<JsonUdpManager>(info, reactor);
}

JsonUdpManager::JsonUdpManager(const ComponentInfo& info, INetManager& reactor)
    : _name(info.Name.empty() ? std::wstring(L"JsonUdpManager") : info.Name), _reactor(reactor) {
    Environment env;
    _log = env->DebugLog();
}

JsonUdpManager::~JsonUdpManager() = default;

ErrInfo JsonUdpManager::Init(const JsonUdpManagerInfo& info) {
    // Sending and receiving read _info without a lock, so the socket is taken down before the
    // settings are replaced. Start must be called again afterwards.
    Stop();
    _info = info;
    return ErrInfo();
}

ErrInfo JsonUdpManager::Start() {
    Stop();
    UdpSockInfo sockInfo;
    sockInfo.recvAddr = _info.hostAddr;
    sockInfo.broadcast = _info.broadcast;
    sockInfo.maxDatagramSize = _info.maxDatagramSize;
    sockInfo.loadFactor = 1000;
    // Weak, so that manager and socket do not own each other. shared_from_this needs an owning
    // shared pointer, which Create provides.
    sockInfo.receiver = std::weak_ptr<IUdpReceiver>(shared_from_this());
    // SendDirect passes a pointer into a local packet, so a socket that read the bytes after Send
    // returned would find them gone.
    sockInfo.syncSend = true;
    sockInfo.sendQueueSize = 100;
    sockInfo.waitWhenBusy = true;
    auto sock = _reactor.CreateUdpSock();
    ErrInfo ei = sock->Open(sockInfo);
    if (!ei.IsOk()) {
        Stop();
        return ei;
    }
    std::lock_guard<std::mutex> lock(_sockLock);
    // Published only after a successful Open, so SendDirect cannot pick up a socket that failed to
    // open.
    _sock = std::move(sock);
    return ErrInfo();
}

void JsonUdpManager::Stop() {
    std::shared_ptr<IUdpSock> sock;
    {
        std::lock_guard<std::mutex> lock(_sockLock);
        // Taken out under the lock but closed outside it. A receive callback may call SendDirect,
        // which takes the same lock, so a Close that waited for that callback would deadlock. A
        // second Stop finds no socket and does nothing.
        sock.swap(_sock);
    }
    if (sock)
        sock->Close();
}

bool JsonUdpManager::IsStarted() {
    return _Socket() != nullptr;
}

ErrInfo JsonUdpManager::SetDefaultSendAddr(const SockAddr& addr) {
    std::lock_guard<std::mutex> lock(_sockLock);
    _info.defaultSendAddr = addr;
    return ErrInfo();
}

SockAddr JsonUdpManager::GetHostAddr() const {
    // The address as configured, not read back from the socket: a port given as 0 still shows as 0
    // after Start.
    return _info.hostAddr;
}

SockAddr JsonUdpManager::GetDefaultSendAddr() const {
    std::lock_guard<std::mutex> lock(_sockLock);
    return _info.defaultSendAddr;
}

std::shared_ptr<IUdpSock> JsonUdpManager::_Socket() const {
    std::lock_guard<std::mutex> lock(_sockLock);
    // The copy keeps the socket object alive through a send even if Stop removes it meanwhile.
    return _sock;
}

ErrInfo JsonUdpManager::SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) {
    // A message refused by the filter counts as success but brings no OnMsgDelivered. The filter
    // sees the address as passed in, which may be unset because the default is applied later.
    if (_info.sendFilter != nullptr && !_info.sendFilter->AllowSend(this, msg, to))
        return ErrInfo();
    Packet packet(_info.maxDatagramSize);
    ErrInfo ei = msg->ToPacket(packet, false, _info.maxDatagramSize);
    if (!ei.IsOk())
        return ei;
    const auto sock = _Socket();
    if (!sock) {
        ErrInfo bad(ERR_LOCATION);
        bad.StrError(L"Bad socket");
        return bad;
    }
    const SockAddr dest = to.IsSet() ? to : GetDefaultSendAddr();
    if (!dest.IsSet()) {
        ErrInfo bad(ERR_LOCATION);
        bad.StrError(L"Bad send address");
        return bad;
    }
    ErrInfo sent = sock->Send(packet.GetDataPtr(), packet.GetDataSize(), dest);
    if (sent.IsOk()) {
        // Here delivered means that the socket accepted the datagram, not that the peer has it.
        // JsonUdpConnect ignores this call and waits for the acknowledgement.
        if (_info.receiver != nullptr)
            _info.receiver->OnMsgDelivered(this, msg);
        _LogMsg(L"->", dest, *msg);
    }
    return sent;
}

void JsonUdpManager::_LogMsg(const wchar_t* direction, const SockAddr& peer, const JsonMsg& msg) const {
    // Tested first, so no text is built when the line would not be logged.
    if (!_log || _log->GetLogLevel() < 4)
        return;
    // Built by concatenation: a formatted line has a length limit that a long message exceeds.
    // Secret members (passwords, tokens) are masked in the text.
    std::wstring line = _name;
    line += L": MSG: ";
    line += direction;
    line += L" (";
    line += peer.ToString();
    line += L") ";
    line += msg.Msg;
    line += L" : ";
    line += msg.ToLogString();
    _log->LogRecord(std::move(line), 4);
}

void JsonUdpManager::OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet> datagram, const SockAddr& from) {
    std::unique_ptr<JsonMsg> msg;
    std::wstring why;
    try {
        msg.reset(JsonMsg::Create(*datagram, _info.msgFactory, &from, kDefaultMaxJsonTextBytes, _info.maxAttachmentSize));
    } catch (const std::exception& e) {
        // The reactor thread does not catch: a peer's malformed message ends here.
        why = L": " + text::UTF8_UTF16(e.what());
    }
    // Reached both when parsing threw and when it returned no message; only an exception adds a
    // reason to the text. Without a receiver the datagram is dropped.
    if (!msg) {
        if (_info.receiver != nullptr) {
            ErrInfo ei(ERR_LOCATION);
            ei.StrError(L"Bad message received" + why);
            _info.receiver->OnError(this, std::move(ei));
        }
        return;
    }
    // Logged before the hand-over, because the move below leaves msg empty.
    _LogMsg(L"<-", from, *msg);
    if (_info.receiver != nullptr)
        _info.receiver->OnMsgReceived(this, std::shared_ptr<JsonMsg>(std::move(msg)), from);
}

void JsonUdpManager::OnError(IUdpSock*, ErrInfo error) {
    // Without a receiver the error object reports itself to the debug log.
    if (_info.receiver != nullptr)
        _info.receiver->OnError(this, std::move(error));
}

}  // namespace Network
