/*
 * Carries JSON messages and raw binary packets over one TCP link, and keeps the set of such links.
 * Received bytes run through a small state machine: text goes to the stream parser, becomes a
 * JsonMsg and ends either at a thread waiting in Send or at the receiver, while binary packets go
 * to a pipe. The manager opens or accepts sockets, maps each to its connection, and parks an
 * erased connection until IdleBackground releases it. Init has to run before connections are made,
 * since each copies its bounds and keep-alive settings on construction. Both classes must live in
 * a shared_ptr.
 */
#include "json/JsonTcpManager.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/INetworkEncoder.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "network/INetManager.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace Network {

namespace jsontcp_detail {
constexpr const char* kSourceFile = "JsonTcpManager.cpp";
constexpr uint32_t kLockThresholdMs = 5;
using Guard = LockGuard<DebugMutex<std::mutex>>;

// The socket's send chunk, receive buffer and load factor of every JSON-over-TCP link.
constexpr uint32_t kSendChunk = 8192;
constexpr uint32_t kRecvPacket = 8192;
constexpr uint32_t kLoadFactor = 1000;
}  // namespace jsontcp_detail

std::wstring IJsonTcpConnect::GetRemoteAddr() const {
    std::shared_ptr<ITcpSock> sock = GetTcpSocket();
    return sock ? sock->GetTcpSockInfo().HostAddr.ToString() : std::wstring();
}

// ======================================================================= connection

std::shared_ptr<JsonTcpConnect> JsonTcpConnect::Create(const std::weak_ptr<JsonTcpManager>& manager,
                                                       std::shared_ptr<ITcpSock> sock, INetworkEncoder* encoder,
                                                       bool outgoing) {
    // The shared_ptr is required: the event handlers pass shared_from_this() to the receiver,
    // which throws for an object that no shared_ptr owns.
    return std::shared_ptr<JsonTcpConnect>(new JsonTcpConnect(manager, std::move(sock), encoder, outgoing));
}

// The text and attachment bounds are read from the manager here once, so a later Init does not
// change them for this connection. If the manager is already gone, the default bounds apply and
// there is no log.
JsonTcpConnect::JsonTcpConnect(const std::weak_ptr<JsonTcpManager>& manager, std::shared_ptr<ITcpSock> sock,
                               INetworkEncoder* encoder, bool outgoing)
    : _sock(std::move(sock)),
      _errorState(std::wstring()),
      _outgoing(outgoing),
      _manager(manager),
      _parser(encoder, manager.lock() ? manager.lock()->Info().MaxTextBytes : kDefaultMaxJsonTextBytes,
              manager.lock() ? manager.lock()->Info().MaxAttachmentBytes : kDefaultMaxAttachmentBytes),
      _encoder(encoder) {
    if (auto m = manager.lock()) {
        _log = m->Log();
        _logPrefix = m->LogPrefix();
        _logOn = m->LogOn();
        _keepAlive = m->Info().KeepAlive;
    }
    // Without a fresh start value the first keep-alive check would compare against an old or zero
    // stamp and take the new link for a silent one.
    ResetTimeStamps();
}

// The pipes go first, because the send pipe was given a plain this pointer. Disconnect does
// nothing if the link has already ended.
JsonTcpConnect::~JsonTcpConnect() {
    ClearBinPipes();
    Disconnect();
}

void JsonTcpConnect::SetId(const std::wstring& id) {
    {
        std::lock_guard<std::mutex> lock(_idMutex);
        _id = id;
    }
    // The error state keeps its own copy of the id, so both have to be changed together. It is set
    // after _idMutex is released.
    _errorState.SetInfoStr(id);
}

std::wstring JsonTcpConnect::GetId() const {
    std::lock_guard<std::mutex> lock(_idMutex);
    return _id;
}

uint64_t JsonTcpConnect::GetIndex() const {
    auto m = _manager.lock();
    return m ? m->GetIndex() : 0;
}

int32_t JsonTcpConnect::GetConnectState() const {
    return _sock ? static_cast<int32_t>(_sock->GetConnectState()) : 0;
}

void JsonTcpConnect::SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) {
    std::lock_guard<std::mutex> lock(_keepAliveMutex);
    // The stamps are renewed before the new settings become readable. IdleBackground reads the
    // settings first and the stamps after, so it cannot judge an old stamp by a new, shorter
    // time-out.
    ResetTimeStamps();
    _keepAlive = settings;
}

JsonTcpKeepAliveSettings JsonTcpConnect::GetKeepAliveSettings() const {
    std::lock_guard<std::mutex> lock(_keepAliveMutex);
    return _keepAlive;
}

void JsonTcpConnect::ResetTimeStamps() {
    // The stamps are clock ticks, not milliseconds; whoever compares them with a time-out has to
    // convert the time-out first.
    const uint64_t now = hrt::GetClock();
    _lastRecv.store(now);
    _lastSend.store(now);
}

std::wstring JsonTcpConnect::DbgLogStr() const {
    return wstring_format(L"%ls(addr=%ls): ", _logPrefix.c_str(), GetRemoteAddr().c_str());
}

bool JsonTcpConnect::_LogAbove(int32_t level) const {
    // Callers test this before they build the text, so a quiet log costs no string formatting. The
    // comparison is strict: _LogAbove(3) needs a log level of 4 or more.
    return _logOn && _log && _log->GetLogLevel() > level;
}

void JsonTcpConnect::_Log(std::wstring&& text, int32_t level) const {
    if (!_log)
        return;
    // A negative level selects the LogRecord overload without a level.
    if (level < 0)
        _log->LogRecord(std::move(text));
    else
        _log->LogRecord(std::move(text), level);
}

void JsonTcpConnect::RemoveRequest(uint32_t msgId) {
    jsontcp_detail::Guard lock(_requestsMutex, jsontcp_detail::kLockThresholdMs, L"RemoveRequest");
    _requests.erase(msgId);
}

size_t JsonTcpConnect::PendingRequests() {
    jsontcp_detail::Guard lock(_requestsMutex, jsontcp_detail::kLockThresholdMs, L"PendingRequests");
    return _requests.size();
}

void JsonTcpConnect::SetPreprocessingFilter(std::function<bool(const std::shared_ptr<JsonMsg>&)> filter) {
    _filter = std::move(filter);
}

void JsonTcpConnect::RemovePreprocessingFilter() {
    _filter = nullptr;
}

bool JsonTcpConnect::DoPreprocessingFilter(const std::shared_ptr<JsonMsg>& msg) {
    // With no filter set the answer is false.
    return _filter ? _filter(msg) : false;
}

// ---- receiving

void JsonTcpConnect::OnDataReceived(ITcpSock* sock, const std::shared_ptr<Packet>& packet) {
    // Events of a socket other than this connection's own are ignored, here and in the other
    // socket handlers.
    if (sock != _sock.get() || !packet)
        return;
    // Whatever arrives counts as a sign of life, even a fragment of a message, so a long
    // attachment on a slow link does not run into the receive time-out.
    _lastRecv.store(hrt::GetClock());
    const uint8_t* data = reinterpret_cast<const uint8_t*>(packet->GetDataPtr());
    const size_t size = packet->GetDataSize();
    size_t pos = 0;
    // The state survives between calls, so an item may be cut at any byte. States: 0 start of an
    // item, 1 JSON text or attachment, 3 second header byte, 4 and 5 low and high length byte, 2
    // binary payload. _active is tested on each round because handling one item may disconnect the
    // link, and the rest of the bytes is then dropped.
    while (pos < size && _active.load()) {
        switch (_recvState) {
        case 0:
            // 0xFF cannot occur in UTF-8 text, so as the first byte of an item it marks a binary
            // packet. For example FF 00 05 00 announces five payload bytes.
            if (data[pos] == 0xFF) {
                ++pos;
                _recvState = 3;
            } else {
                // The byte is not consumed here: it is the first one of the text and the parser
                // has to see it.
                _recvState = 1;
            }
            break;
        case 1: {
            // The parser consumes at least one byte per call, so the loop moves on. The state
            // stays 1 until the item ends, which keeps a 0xFF inside an attachment from being read
            // as a binary header.
            const auto [ended, used] = _OnMsgPartReceived(reinterpret_cast<const char*>(data + pos), size - pos);
            pos += static_cast<size_t>(used);
            if (ended)
                _recvState = 0;
            break;
        }
        case 3:
            // The second header byte is skipped whatever its value; the sending side writes 0.
            ++pos;
            _recvState = 4;
            break;
        case 4:
            _binLength = data[pos++];
            _recvState = 5;
            break;
        case 5:
            // The length comes low byte first: 02 then 01 gives 0x02 | 0x01 << 8 = 258. With 16
            // bits a header can announce at most 65535 bytes.
            _binLength = static_cast<uint16_t>(_binLength | (static_cast<uint16_t>(data[pos++]) << 8));
            // An empty packet has no payload to wait for, so nothing is forwarded and the next
            // byte starts a new item.
            if (_binLength == 0) {
                _recvState = 0;
            } else {
                _binPacket = std::make_unique<Packet>(_binLength);
                _recvState = 2;
            }
            break;
        case 2: {
            // Takes what is still needed or what is there, whichever is less. With a length of 5
            // and 3 bytes left in this packet it takes 3, and the next call takes 2; bytes beyond
            // the length stay for the next item.
            const size_t missing = _binLength - _binPacket->GetDataSize();
            const size_t take = missing < size - pos ? missing : size - pos;
            _binPacket->Append(reinterpret_cast<const char*>(data + pos), take);
            pos += take;
            if (_binPacket->GetDataSize() == _binLength) {
                _OnBinPacketReceived();
                _recvState = 0;
            }
            break;
        }
        default:
            _recvState = 0;
            break;
        }
    }
}

// Feeds the parser once and returns whether the item has ended and how many bytes were used. A
// fatal error closes the link; another parse error is logged and reading goes on with the bytes
// that follow.
std::pair<bool, uint64_t> JsonTcpConnect::_OnMsgPartReceived(const char* data, uint64_t count) {
    ErrInfo err;
    err.Silent();
    JSON::Value* doc = nullptr;
    std::vector<uint8_t> attachment;
    const uint64_t used = _parser.ConsumeUtf8Stream(data, count, err, doc, attachment);
    if (!err.IsOk()) {
        err.Silent();
        if (_parser.IsFatal()) {
            // The returned flag no longer matters after this: the link is inactive, so the
            // receiving loop stops.
            _DropPeer(err);
            return {true, used};
        }
        ErrInfo logged(__func__, jsontcp_detail::kSourceFile, __LINE__);
        logged.StrError(GetId() + L": JSON parse error: " + err.GetErrorTextShort());
    }
    // Whatever ended at a 0x00 ends the item: a bad text never swallows what follows it.
    const bool ended = _parser.IsAtItemBoundary();
    // No document means that the text or its attachment is still incomplete, or that the text was
    // bad. With the manager gone there is nobody to deliver to, and the message is dropped.
    if (doc == nullptr || !_manager.lock())
        return {ended, used};
    // Read before the message is made: an answer that cannot be made still ends its wait.
    const uint32_t ackId = doc->TryGet<unsigned int>(L"ack_msg_id", 0u);
    // The receiver's OnMsgReceived runs inside this try as well, so a std::exception thrown there
    // is also caught and logged as a bad message.
    try {
        _DeliverDocument(*doc, attachment, ackId);
    } catch (const std::exception& e) {
        // A malformed message (missing or ill-typed members, no memory for it) is dropped here,
        // never thrown into the reactor thread.
        std::wstring why = L"Bad message received: " + text::UTF8_UTF16(e.what());
        ErrInfo logged(__func__, jsontcp_detail::kSourceFile, __LINE__);
        logged.StrError(GetId() + L": " + why);
        _FailUnreadableAnswer(ackId, std::move(why));
    }
    return {true, used};
}

// Ends the wait for an answer that arrived but could not be turned into a message; otherwise the
// requester would sit until its time-out. An ackId of 0 means the message answered nothing.
void JsonTcpConnect::_FailUnreadableAnswer(uint32_t ackId, std::wstring&& why) {
    if (ackId == 0)
        return;
    {
        jsontcp_detail::Guard lock(_requestsMutex, jsontcp_detail::kLockThresholdMs, L"Unreadable");
        auto it = _requests.find(ackId);
        if (it != _requests.end()) {
            // The entry stays in the map: the thread in Send removes it after waking. Setting the
            // text and notifying under the mutex that Send waits on means that the wake-up cannot
            // be lost.
            it->second->Failure = why;
            it->second->Cond.notify_all();
            return;
        }
    }
    // An owner that matches answers to its requests itself hears it as an "error" answer, so
    // that its wait ends too. Nothing of it goes on the wire.
    auto manager = _manager.lock();
    IJsonTcpReceiver* receiver = manager ? manager->Receiver() : nullptr;
    if (receiver == nullptr)
        return;
    auto error = std::make_shared<JsonMsgError>();
    error->AckMsgId = ackId;
    error->Txt = std::move(why);
    error->PeerAddr = _sock->GetTcpSockInfo().HostAddr;
    // Called after the block above has released _requestsMutex, so the receiver may call Send or
    // RemoveRequest from here without locking itself out.
    receiver->OnMsgReceived(shared_from_this(), error);
}

void JsonTcpConnect::_FailWaitingRequests(const wchar_t* why) {
    jsontcp_detail::Guard lock(_requestsMutex, jsontcp_detail::kLockThresholdMs, L"FailWaiting");
    for (auto& entry : _requests) {
        // A request that already has its reply or an earlier failure keeps it, even if its thread
        // has not woken yet. All waiting threads are notified, and each removes its own entry.
        if (!entry.second->Reply && entry.second->Failure.empty())
            entry.second->Failure = why;
        entry.second->Cond.notify_all();
    }
}

// Makes the message and finds its taker. An answer whose id is in _requests goes to the thread in
// Send; the rest, including an answer that comes after its request timed out, goes to the
// receiver.
void JsonTcpConnect::_DeliverDocument(JSON::Value& doc, std::vector<uint8_t>& attachment, uint32_t ackId) {
    auto manager = _manager.lock();
    if (!manager)
        return;
    const SockAddr peer = _sock->GetTcpSockInfo().HostAddr;
    // The document is the stream parser's and is rebuilt for the next message: reading may take
    // its texts.
    std::unique_ptr<JsonMsg> made(JsonMsg::CreateTaking(doc, manager->MsgFactory(), &peer));
    if (!made) {
        ErrInfo logged(__func__, jsontcp_detail::kSourceFile, __LINE__);
        logged.StrError(GetId() + L": Can not create JsonMsg");
        _FailUnreadableAnswer(ackId, L"Can not create JsonMsg");
        return;
    }
    std::shared_ptr<JsonMsg> msg(made.release());
    if (!attachment.empty())
        msg->Attachment = std::move(attachment);
    // Reply is written under the mutex that Send holds while it checks, so the waiting thread sees
    // either no answer or the whole one.
    if (msg->AckMsgId != 0) {
        jsontcp_detail::Guard lock(_requestsMutex, jsontcp_detail::kLockThresholdMs, L"Reply");
        auto it = _requests.find(msg->AckMsgId);
        if (it != _requests.end()) {
            it->second->Reply = msg;
            it->second->Cond.notify_all();
            return;
        }
    }
    IJsonTcpReceiver* receiver = manager->Receiver();
    // An idle message has done its work by now: its bytes renewed the receive stamp in
    // OnDataReceived.
    if (receiver == nullptr || msg->Msg == L"idle")
        return;
    if (_LogAbove(3))
        _Log(DbgLogStr() + L"<== recv: " + msg->ToLogString());
    receiver->OnMsgReceived(shared_from_this(), msg);
}

void JsonTcpConnect::_DropPeer(const ErrInfo& why) {
    // A link that is already down has had its end handled, so the error is not logged or reported
    // again.
    if (!_active.load())
        return;
    ErrInfo logged(__func__, jsontcp_detail::kSourceFile, __LINE__);
    logged.StrError(GetId() + L": " + why.GetErrorTextShort() + L"; the peer is disconnected");
    auto manager = _manager.lock();
    // The receiver is told before Disconnect, and only while the manager is started, so a manager
    // being stopped raises no more errors through here.
    if (manager && manager->Receiver() != nullptr && manager->IsStarted())
        manager->Receiver()->OnError(shared_from_this(), why);
    Disconnect();
}

void JsonTcpConnect::_OnBinPacketReceived() {
    // The packet is taken out of the member first, so it is dropped when there is no pipe or
    // receiving is disabled; nothing is kept for later.
    std::unique_ptr<Packet> packet = std::move(_binPacket);
    std::shared_ptr<PacketPipe> pipe;
    {
        std::lock_guard<std::mutex> lock(_pipesMutex);
        // The local copy keeps the pipe alive after the lock is released, and Send below runs
        // without the lock, so another thread can change the pipe meanwhile.
        pipe = _recvPipe;
    }
    if (pipe && _recvPipeEnabled.load())
        pipe->Send(std::move(packet));
}

// ---- sending

ErrInfo JsonTcpConnect::_MakePacket(const JsonMsg& msg, bool request, std::shared_ptr<Packet>& packet) {
    // The packet is set even when building or encoding it fails, so callers must look at the
    // returned error before they use it.
    packet = std::make_shared<Packet>();
    ErrInfo ei = msg.ToPacket(*packet, request, 0);
    if (!ei.IsOk())
        return ei;
    if (_encoder != nullptr)
        return _encoder->Encode(packet);
    return ei;
}

// Sends without waiting for an answer. An OK result says that the socket accepted the packet, not
// that the peer has read it.
ErrInfo JsonTcpConnect::Post(const std::shared_ptr<JsonMsg>& msg) {
    if (!msg)
        return ErrInfo(__func__, jsontcp_detail::kSourceFile, __LINE__).StrError("No message to post");
    if (msg->Msg != L"idle" && _LogAbove(3))
        _Log(DbgLogStr() + L"==> post: " + msg->ToLogString());
    std::shared_ptr<Packet> packet;
    ErrInfo ei = _MakePacket(*msg, false, packet);
    if (!ei.IsOk())
        return ei;
    // The send stamp is renewed only on success, so after a failed idle message the next
    // keep-alive check tries again.
    ei = _sock->Send(packet);
    if (ei.IsOk())
        _lastSend.store(hrt::GetClock());
    else if (_logOn)
        _Log(DbgLogStr() + L"==> post error: " + ei.GetErrorTextShort(), 0);
    return ei;
}

// Blocks until the answer arrives, the link ends or kReplyTimeoutMs passes. It must not run on the
// thread that feeds this connection's OnDataReceived: the answer could not be read while that
// thread waits here.
ErrInfo JsonTcpConnect::Send(const std::shared_ptr<JsonMsg>& request, std::shared_ptr<JsonMsg>& reply) {
    ErrInfo ei(__func__, jsontcp_detail::kSourceFile, __LINE__);
    if (!request)
        return ei.StrError("No request to send");
    if (_LogAbove(3))
        _Log(DbgLogStr() + L"==> send: " + request->ToLogString());
    std::shared_ptr<Packet> packet;
    ErrInfo made = _MakePacket(*request, true, packet);
    if (!made.IsOk())
        return made;
    const uint32_t id = request->MsgId;
    auto waiting = std::make_shared<JsonTcpRequest>(id);
    {
        jsontcp_detail::Guard lock(_requestsMutex, jsontcp_detail::kLockThresholdMs, L"Send");
        // Registered before the packet goes out, since the answer may arrive before _sock->Send
        // returns. Ids must differ between waiting requests: a second one with the same id takes
        // over the slot.
        _requests[id] = waiting;
    }
    // Disconnect ends the waits it finds; one registered after it never starts.
    if (!_active.load()) {
        RemoveRequest(id);
        return ei.StrError("Connection lost.");
    }
    ErrInfo sent = _sock->Send(packet);
    if (!sent.IsOk()) {
        if (_logOn)
            _Log(DbgLogStr() + L"==> send error: " + sent.GetErrorTextShort(), 0);
        RemoveRequest(id);
        return sent;
    }
    _lastSend.store(hrt::GetClock());
    std::shared_ptr<JsonMsg> got;
    {
        std::unique_lock<DebugMutex<std::mutex>> lock(_requestsMutex);
        // The predicate covers spurious wake-ups and also an answer that came before the wait
        // began.
        waiting->Cond.wait_for(lock, std::chrono::milliseconds(kReplyTimeoutMs),
                               [&waiting] { return waiting->Done(); });
        auto it = _requests.find(id);
        // Erases only its own entry: if another request took over the id meanwhile, that one keeps
        // waiting.
        if (it != _requests.end() && it->second == waiting)
            _requests.erase(it);
        // Read under the lock because the receiving thread writes it there. A reply that has
        // arrived wins over a failure recorded as well.
        got = waiting->Reply;
        if (!got && !waiting->Failure.empty())
            return ei.StrError(std::wstring_view(waiting->Failure));
    }
    if (!got)
        return ei.StrError("Reply timeout");
    // Set for an "error" answer too, so the caller gets both the failure text and the message that
    // carried it.
    reply = got;
    if (got->Msg == L"error") {
        const auto* error = dynamic_cast<const JsonMsgError*>(got.get());
        return ei.StrError(error != nullptr ? error->Txt : std::wstring(L"Undefined error"));
    }
    return ei;
}

// May be called from several threads and more than once; the exchange lets exactly one caller
// through. The flag falls first, which stops the receiving loop and keeps new requests from
// waiting, and the waits already registered are ended last.
void JsonTcpConnect::Disconnect() {
    bool expected = true;
    if (!_active.compare_exchange_strong(expected, false))
        return;
    // EraseConnect moves the manager's reference into _destroyed rather than dropping it, so the
    // connection is not destroyed in the middle of this call.
    if (auto manager = _manager.lock())
        manager->EraseConnect(_sock.get());
    if (_LogAbove(1))
        _Log(DbgLogStr() + L"Peer disconnected.");
    if (_sock)
        _sock->Close();
    _FailWaitingRequests(L"Connection lost.");
}

// ---- socket events

void JsonTcpConnect::OnConnect(ITcpSock* sock) {
    if (sock != _sock.get())
        return;
    if (_LogAbove(1))
        _Log(DbgLogStr() + L"Connect peer. TCP notification OnConnect");
    auto manager = _manager.lock();
    if (manager && manager->Receiver() != nullptr)
        manager->Receiver()->OnConnect(shared_from_this());
}

void JsonTcpConnect::OnClose(ITcpSock* sock, const ErrInfo& error) {
    (void)error;
    if (sock != _sock.get())
        return;
    if (_LogAbove(1))
        _Log(DbgLogStr() + L"Disconnect peer. TCP notification OnClose");
    // The receiver hears of the close before Disconnect takes the connection out of the manager's
    // map, so unless the link was ended earlier it can still be found during the callback.
    auto manager = _manager.lock();
    if (manager && manager->Receiver() != nullptr)
        manager->Receiver()->OnDisconnect(shared_from_this());
    Disconnect();
}

void JsonTcpConnect::OnError(ITcpSock* sock, const ErrInfo& error) {
    // Once the link is inactive, errors from its socket are of no interest, such as those that
    // follow our own close.
    if (sock != _sock.get() || !_active.load())
        return;
    if (_LogAbove(1))
        _Log(DbgLogStr() + L"Disconnect peer. TCP notification OnError" + error.GetErrorTextShort());
    auto manager = _manager.lock();
    if (manager && manager->Receiver() != nullptr && manager->IsStarted()) {
        ErrInfo copy = error;
        manager->Receiver()->OnError(shared_from_this(), copy);
        copy.Silent();
    }
    Disconnect();
}

// ---- binary packets and pipes

void JsonTcpConnect::SetBinPipesEnabled(bool sendEnabled, bool recvEnabled) {
    _sendPipeEnabled.store(sendEnabled);
    // The receive flag is tested for each finished packet: while it is off, incoming binary
    // packets are still read off the stream but discarded.
    _recvPipeEnabled.store(recvEnabled);
}

void JsonTcpConnect::ClearSendBinPipe() {
    std::shared_ptr<PacketPipe> pipe;
    {
        std::lock_guard<std::mutex> lock(_pipesMutex);
        // Moved out under the lock and released outside it, so the pipe's own work never runs
        // under _pipesMutex. A second call finds no pipe and does nothing.
        pipe = std::move(_sendPipe);
        _sendPipe.reset();
    }
    if (pipe)
        pipe->Release(_UserId());
}

void JsonTcpConnect::ClearRecvBinPipe() {
    std::shared_ptr<PacketPipe> pipe;
    {
        std::lock_guard<std::mutex> lock(_pipesMutex);
        pipe = std::move(_recvPipe);
        _recvPipe.reset();
    }
    if (pipe)
        pipe->Release(_UserId());
}

void JsonTcpConnect::ClearBinPipes() {
    ClearSendBinPipe();
    ClearRecvBinPipe();
}

// Replaces the pipe whose packets this connection sends to the peer; an empty name only detaches
// the old one. The pipe calls back through a plain this, so it has to be released before the
// connection dies, as the destructor does.
void JsonTcpConnect::SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) {
    ClearSendBinPipe();
    if (name.empty())
        return;
    std::shared_ptr<PacketPipe> pipe = pipes.GetPipe(name, _UserId());
    pipe->AddReceiver(_UserId(), this);
    pipe->AddSubscriber(_UserId(), this);
    std::lock_guard<std::mutex> lock(_pipesMutex);
    _sendPipe = std::move(pipe);
}

// The counterpart for packets coming from the peer. This connection only puts packets into the
// pipe, so unlike SetSendBinPipe it does not register as a receiver or subscriber.
void JsonTcpConnect::SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) {
    ClearRecvBinPipe();
    if (name.empty())
        return;
    std::shared_ptr<PacketPipe> pipe = pipes.GetPipe(name, _UserId());
    std::lock_guard<std::mutex> lock(_pipesMutex);
    _recvPipe = std::move(pipe);
}

void JsonTcpConnect::OnDataReceived(std::unique_ptr<Packet>& packet) {
    // The pipe's callback returns nothing, so the error cannot be passed on here; refusals in the
    // checks and the send are still recorded in _errorState.
    Post(packet).Silent();
}

void JsonTcpConnect::OnDataReceived(const std::shared_ptr<Packet>& packet) {
    Post(packet).Silent();
}

ErrInfo JsonTcpConnect::_CheckCanTakeBinPacket(const Packet& packet) {
    ErrInfo ei(__func__, jsontcp_detail::kSourceFile, __LINE__);
    if (!_active.load())
        return _errorState.SetState(ei.StrError("Not connected"));
    // The header has 16 bits for the length: 65535 bytes still fit, while 65536 would be written
    // as 0 and the peer would read the payload as new items.
    if (packet.GetDataSize() >= 65536)
        return _errorState.SetState(ei.StrError("Binary packet is too big"));
    return ei;
}

ErrInfo JsonTcpConnect::Post(std::unique_ptr<Packet>& packet) {
    // A disabled pipe or a null packet is not an error: nothing is sent and the result is OK.
    if (!_sendPipeEnabled.load() || !packet)
        return ErrInfo(__func__, jsontcp_detail::kSourceFile, __LINE__);
    ErrInfo ei = _CheckCanTakeBinPacket(*packet);
    if (!ei.IsOk())
        return ei;
    // From here the packet belongs to the connection, even if the queue check then refuses it.
    // After an error from the check above the caller still owns it.
    return _DoSendBinPacket(std::shared_ptr<Packet>(packet.release()));
}

ErrInfo JsonTcpConnect::Post(const std::shared_ptr<Packet>& packet) {
    if (!packet)
        return ErrInfo(__func__, jsontcp_detail::kSourceFile, __LINE__);
    ErrInfo ei = _CheckCanTakeBinPacket(*packet);
    if (!ei.IsOk())
        return ei;
    // The socket trims a partly written packet in place, and a broadcast packet goes to every
    // subscriber: each connection sends a copy of its own.
    auto copy = std::make_shared<Packet>(packet->GetDataSize());
    copy->Append(packet->GetDataPtr(), packet->GetDataSize());
    return _DoSendBinPacket(std::move(copy));
}

// Refuses packets while the socket's queue is too long. Refusal starts above kDrainStartPackets
// and lasts until the queue has fallen to kDrainEndPackets or less, so the link does not flip
// between the two with each packet. The check comes before the header is built, so a refused
// packet leaves no trace in the stream.
ErrInfo JsonTcpConnect::_DoSendBinPacket(std::shared_ptr<Packet> packet) {
    ErrInfo ei(__func__, jsontcp_detail::kSourceFile, __LINE__);
    const size_t queued = _sock->GetQueueSize();
    if (_draining.load()) {
        if (queued > kDrainEndPackets)
            return _errorState.SetState(ei.StrError("Can not send: queue draining in progress"));
        _draining.store(false);
    } else if (queued > kDrainStartPackets) {
        _draining.store(true);
        return _errorState.SetState(ei.StrError("Can not send: queue size is too big, starting to drain"));
    }
    const size_t size = packet->GetDataSize();
    auto header = std::make_shared<Packet>(4);
    header->SetDataSize(4);
    char* h = header->GetDataPtr();
    // The four bytes match receive states 0, 3, 4 and 5. A payload of 258 bytes gives FF 00 02 01.
    h[0] = static_cast<char>(0xFF);
    h[1] = 0;
    h[2] = static_cast<char>(size & 0xFF);
    h[3] = static_cast<char>((size >> 8) & 0xFF);
    std::shared_ptr<Packet> both[2] = {std::move(header), std::move(packet)};
    // Header and payload go in one call: with two calls another thread's message could get between
    // them, and the peer would take it for payload.
    ErrInfo sent = _sock->Send(both, 2);
    return _errorState.SetState(sent);
}

// ======================================================================= manager

std::shared_ptr<IJsonTcpManager> JsonTcpFactory::CreateJsonTcpManager(const ComponentInfo& info, uint64_t index,
                                                                       INetManager& reactor, INetworkEncoder* encoder,
                                                                       size_t maxUnsentBytes) {
    return std::make_shared<JsonTcpManager>(info, index, reactor, encoder, maxUnsentBytes);
}

JsonTcpManager::JsonTcpManager(const ComponentInfo& info, uint64_t index, INetManager& reactor,
                               INetworkEncoder* encoder, size_t maxUnsentBytes)
    : _name(info.Name.empty() ? std::wstring(L"JsonTcpManager") : info.Name),
      _index(index),
      _reactor(reactor),
      _encoder(encoder),
      _maxUnsentBytes(maxUnsentBytes) {
    Environment env;
    _log = env->DebugLog();
    _logPrefix = L"JsonTcpManager: " + info.Name + L": ";
    _logOn = _log && _log->IsLogEnabled(L"JsonTcpManager");
}

// New links are shut off first, by the flag and the closed listener, and only then are the
// existing ones disconnected. The connections' weak references to the manager have expired by now,
// so their Disconnect no longer calls EraseConnect.
JsonTcpManager::~JsonTcpManager() {
    _started.store(false);
    StopListen();
    _DisconnectAll();
    // Released outside the lock: a socket's close takes its own lock, which a reactor thread
    // may hold while it hands a connection to EraseConnect.
    decltype(_destroyed) released;
    {
        std::lock_guard<DebugMutex<std::mutex>> lock(_destroyedMutex);
        released.swap(_destroyed);
    }
    released.clear();
}

ErrInfo JsonTcpManager::Init(const JsonTcpManagerInfo& info) {
    _info = info;
    _receiver = info.Receiver;
    _msgFactory = info.MsgFactory;
    JsonTcpKeepAliveSettings& ka = _info.KeepAlive;
    // Keeps the sending interval at no more than half the receive time-out, so that a peer with
    // the same settings hears something in time. With in 10000 and out 6000, 12000 >= 10000 holds
    // and out becomes 5000. A value of 0 switches that direction off and is left alone.
    if (ka.in_timeout_ms != 0 && ka.out_timeout_ms != 0 && ka.out_timeout_ms * 2 >= ka.in_timeout_ms)
        ka.out_timeout_ms = ka.in_timeout_ms / 2;
    return ErrInfo(__func__, jsontcp_detail::kSourceFile, __LINE__);
}

ErrInfo JsonTcpManager::Start() {
    // Only opens the gate for accepted sockets and error reports; listening begins with
    // StartListen.
    _started.store(true);
    return ErrInfo(__func__, jsontcp_detail::kSourceFile, __LINE__);
}

void JsonTcpManager::Stop() {
    _started.store(false);
    StopListen();
    _DisconnectAll();
}

void JsonTcpManager::_DisconnectAll() {
    std::map<ITcpSock*, std::shared_ptr<JsonTcpConnect>> taken;
    {
        jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"Stop");
        // Disconnect calls EraseConnect, which locks the same mutex and changes the same map, so
        // the loop below works on a swapped-out copy without the lock. That copy keeps each
        // connection alive until its Disconnect has returned.
        taken.swap(_connects);
    }
    for (auto& entry : taken)
        entry.second->Disconnect();
}

ErrInfo JsonTcpManager::StartListen(const SockAddr& local, bool secure) {
    ErrInfo ei(__func__, jsontcp_detail::kSourceFile, __LINE__);
    // The old listener is closed first, so its address can be bound again. If opening the new one
    // fails, nothing is listening afterwards.
    StopListen();
    std::shared_ptr<ITcpListenSock> listener = _reactor.CreateTcpListenSock();
    if (!listener)
        return ei.StrError("Can not create listen sock");
    TcpListenSockInfo info;
    info.BindAddr = local;
    info.SendPacketSize = jsontcp_detail::kSendChunk;
    info.RecvPacketSize = jsontcp_detail::kRecvPacket;
    info.LoadFactor = jsontcp_detail::kLoadFactor;
    info.Secure = secure;
    // A weak reference, so that the listener does not keep the manager alive.
    info.ListenSockManager = weak_from_this();
    info.MaxUnsentBytes = _maxUnsentBytes;
    ErrInfo opened = listener->Open(info);
    if (!opened.IsOk()) {
        listener->Close();
        return opened;
    }
    std::lock_guard<std::mutex> lock(_listenerMutex);
    _listener = std::move(listener);
    return ei;
}

void JsonTcpManager::StopListen() {
    std::shared_ptr<ITcpListenSock> listener;
    {
        std::lock_guard<std::mutex> lock(_listenerMutex);
        // Taken out under the lock and closed outside it; of two concurrent calls only one gets
        // the listener.
        listener = std::move(_listener);
        _listener.reset();
    }
    if (listener)
        listener->Close();
}

// Makes the connection, registers it and then opens its socket. If the socket cannot be created
// conn is left untouched; if opening fails it is reset to null.
ErrInfo JsonTcpManager::CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& conn, const SockAddr& local,
                                            const SockAddr& remote, const std::wstring& id, bool secure) {
    ErrInfo ei(__func__, jsontcp_detail::kSourceFile, __LINE__);
    std::shared_ptr<ITcpSock> sock = secure ? _reactor.CreateTcpSecureSock() : _reactor.CreateTcpSock();
    if (!sock)
        return ei.StrError(secure ? "Can not create TCP secure socket" : "Can not create TCP socket");
    std::shared_ptr<JsonTcpConnect> connect = JsonTcpConnect::Create(weak_from_this(), sock, _encoder, true);
    connect->SetId(id);
    conn = connect;
    TcpSockInfo info;
    info.BindAddr = local;
    info.HostAddr = remote;
    info.SendPacketSize = jsontcp_detail::kSendChunk;
    info.RecvPacketSize = jsontcp_detail::kRecvPacket;
    info.LoadFactor = jsontcp_detail::kLoadFactor;
    info.SockManager = connect;
    info.MaxUnsentBytes = _maxUnsentBytes;
    {
        jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"CreateClientConnect");
        // Entered before Open, so that socket events raised during it find the connection
        // registered. The map holds a strong reference, which keeps the link alive even if the
        // caller drops conn.
        _connects[sock.get()] = connect;
    }
    ErrInfo opened = sock->Open(info);
    if (!opened.IsOk()) {
        // Undoes the registration: the entry leaves the map and the socket is closed.
        connect->Disconnect();
        conn.reset();
        return opened;
    }
    // The time spent in Open is not to count as silence.
    connect->ResetTimeStamps();
    return ei;
}

std::weak_ptr<ITcpSockManager> JsonTcpManager::OnAccept(ITcpListenSock* listener,
                                                        const std::shared_ptr<ITcpSock>& sock) {
    (void)listener;
    // An empty result gives the socket no handler; this is how connections are turned away before
    // Start and after Stop.
    if (!_started.load() || !sock)
        return std::weak_ptr<ITcpSockManager>();
    std::shared_ptr<JsonTcpConnect> connect = JsonTcpConnect::Create(weak_from_this(), sock, _encoder, false);
    {
        jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"OnAccept");
        // Registered before the receiver is told, so that it may already look up or disconnect the
        // link in OnAccept. The id stays empty until someone calls SetId.
        _connects[sock.get()] = connect;
    }
    if (_receiver != nullptr)
        _receiver->OnAccept(connect);
    return connect;
}

void JsonTcpManager::OnError(ITcpListenSock* listener, const ErrInfo& error) {
    (void)listener;
    error.Silent();
}

std::shared_ptr<JsonTcpConnect> JsonTcpManager::FindConnect(ITcpSock* sock) {
    jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"FindConnect");
    auto it = _connects.find(sock);
    return it == _connects.end() ? nullptr : it->second;
}

// Moves a connection from the live map to the waiting list, because the caller is often still
// running inside that connection or its socket. An unknown socket gives null, so a repeated call
// does no harm. The two mutexes are taken one after the other, not nested.
std::shared_ptr<JsonTcpConnect> JsonTcpManager::EraseConnect(ITcpSock* sock) {
    std::shared_ptr<JsonTcpConnect> erased;
    {
        jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"EraseConnect");
        auto it = _connects.find(sock);
        if (it == _connects.end())
            return nullptr;
        erased = std::move(it->second);
        _connects.erase(it);
    }
    jsontcp_detail::Guard lock(_destroyedMutex, jsontcp_detail::kLockThresholdMs, L"EraseConnect");
    // The time is read under the lock, so the list stays ordered by age, which IdleBackground
    // relies on. It is in milliseconds, unlike the connection's stamps.
    _destroyed.emplace_back(HRT_GetMillisec(), erased);
    return erased;
}

size_t JsonTcpManager::ConnectCount() {
    jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"ConnectCount");
    return _connects.size();
}

size_t JsonTcpManager::DestroyedCount() {
    jsontcp_detail::Guard lock(_destroyedMutex, jsontcp_detail::kLockThresholdMs, L"DestroyedCount");
    return _destroyed.size();
}

// Has to be called regularly: keep-alive messages, idle time-outs and the delayed release of
// erased connections happen here and do not run by themselves.
void JsonTcpManager::IdleBackground() {
    // Release of connections erased more than 10 s ago, outside the lock.
    std::vector<std::shared_ptr<IJsonTcpConnect>> released;
    {
        const uint64_t now = HRT_GetMillisec();
        jsontcp_detail::Guard lock(_destroyedMutex, jsontcp_detail::kLockThresholdMs, L"IdleBackground");
        // The oldest entry is in front, so the loop can stop at the first one that is too young.
        // With a delay of 10000, a connection erased at 1000 is released once now reaches 11001.
        while (!_destroyed.empty() && _destroyed.front().first + kReleaseDelayMs < now) {
            released.push_back(std::move(_destroyed.front().second));
            _destroyed.pop_front();
        }
    }
    released.clear();

    // Each round ends at most one link. Disconnect needs _connectsMutex and changes the map, so
    // the scan stops at the first timed-out link, handles it outside the lock and starts again,
    // until a round finds none.
    for (;;) {
        const uint64_t t = hrt::GetClock();
        std::shared_ptr<JsonTcpConnect> timedOut;
        std::vector<std::shared_ptr<JsonTcpConnect>> idle;
        {
            jsontcp_detail::Guard lock(_connectsMutex, jsontcp_detail::kLockThresholdMs, L"IdleBackground");
            for (auto& entry : _connects) {
                const std::shared_ptr<JsonTcpConnect>& c = entry.second;
                const JsonTcpKeepAliveSettings ka = c->GetKeepAliveSettings();
                // With both time-outs off the link is not watched at all, whatever its socket's
                // state.
                if (ka.in_timeout_ms == 0 && ka.out_timeout_ms == 0)
                    continue;
                const int32_t state = c->GetConnectState();
                if (state == Connected) {
                    // Both sides in clock ticks: the time-outs are milliseconds.
                    if (ka.in_timeout_ms != 0 &&
                        c->GetLastRecvTimeStamp() + hrt::GetClockTicksByMillisecs(ka.in_timeout_ms) < t) {
                        timedOut = c;
                        break;
                    }
                    if (ka.out_timeout_ms != 0 &&
                        c->GetLastSendTimeStamp() + hrt::GetClockTicksByMillisecs(ka.out_timeout_ms) < t)
                        idle.push_back(c);
                } else if (state == Connecting) {
                    // Connecting may take long; moving the stamps along makes the time-outs count
                    // from the moment the link is up.
                    c->ResetTimeStamps();
                } else {
                    // Neither connected nor connecting: the socket is finished, so the link is
                    // cleared away like a timed-out one.
                    timedOut = c;
                    break;
                }
            }
        }
        // Posted without the lock, from references that keep the connections alive. A successful
        // post renews the send stamp, so a further round does not send a second idle message at
        // once.
        for (auto& c : idle)
            c->Post(std::make_shared<JsonMsgIdle>()).Silent();
        if (!timedOut)
            return;
        if (_logOn && _log && _log->GetLogLevel() > 1)
            _log->LogRecord(timedOut->GetRemoteAddr() + L" : Disconnect peer. Peer idle timeout");
        // Unlike in OnClose, the receiver is told after the disconnect, so the link has already
        // left the map when OnDisconnect runs.
        timedOut->Disconnect();
        if (_receiver != nullptr)
            _receiver->OnDisconnect(timedOut);
    }
}

}  // namespace Network
