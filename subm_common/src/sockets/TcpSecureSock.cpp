/*
 * Puts a TLS session between the TCP socket and its owner. Received bytes go into OpenSSL's input
 * BIO in ProcessInboundData, which drives the handshake, then decrypts and delivers; outgoing
 * packets wait as plain text in a ring until PreprocessOutboundData encrypts them, and
 * _DrainOutput moves what OpenSSL wrote into the TcpSock queue. HandshakeStart must come first,
 * from OnAcceptEvent on a server or OnTcpConnectCompleted on a client, and a timer ends handshakes
 * that take too long. The ring has its own mutex, taken inside the socket's lock where both are
 * needed.
 */
#include "sockets/TcpSecureSock.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "debuglog/IDebugLog.h"
#include "ssl/my_openssl.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace Network {

namespace tcpsecure_detail {

constexpr const char* kSourceFile = "subm_common/src/sockets/TcpSecureSock";

bool IsHandshakeState(SSLState state) {
    return state == Handshaking || static_cast<int32_t>(state) == 1;
}

}  // namespace tcpsecure_detail

// The constructor fixes the TLS role: a socket made without a descriptor will connect out, so it
// is the client.
TcpSecureSock::TcpSecureSock(INetManagerImpl& reactor)
    : TcpSock(reactor), _ring(kRingSize), _session(*this, reactor, _log) {
    _session.InitContext(SSLRole::Client);
}

// An accepted descriptor makes this side the TLS server.
TcpSecureSock::TcpSecureSock(INetManagerImpl& reactor, int descriptor, const TcpSockInfo& info)
    : TcpSock(reactor, descriptor, info), _ring(kRingSize), _session(*this, reactor, _log) {
    _session.InitContext(SSLRole::Server);
}

TcpSecureSock::~TcpSecureSock() {
    // Runs this class's Close while the ring and the session still exist; the base destructors can
    // no longer reach them.
    Close();
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP secure socket destroyed (%08X)", _name.c_str(), Identity()), 2);
}

bool TcpSecureSock::_IsHandshaking() const {
    return tcpsecure_detail::IsHandshakeState(_session.GetSSLState());
}

TcpConnectState TcpSecureSock::GetConnectState() const {
    const TcpConnectState state = TcpSock::GetConnectState();
    // A finished TCP connect is not yet usable: Connected with the session still Handshaking is
    // reported as Connecting, in line with Send, which refuses data in that state.
    if (state == Connected && _IsHandshaking())
        return Connecting;
    return state;
}

void TcpSecureSock::Close() {
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP secure socket %d (%08X): Close() invoked; state = Disconnected", _name.c_str(),
                            _handle.load(), Identity()),
             2);
    SockLock lock(_sockMutex, kLockReportMs, L"CloseTCPSecure");
    // Comes first, so that a Send starting from now on is refused while the ring is being emptied.
    _state.store(Disconnected);
    {
        std::lock_guard<std::mutex> queueLock(_queueMutex);
        // Clears just the occupied slots, wrapping at the end: with _head at kRingSize - 1 and
        // _count 2 these are the last slot and slot 0. Packets not yet encrypted are dropped.
        for (uint64_t i = 0; i < _count; ++i)
            _ring[(_head + i) % kRingSize].reset();
        _head = 0;
        _count = 0;
    }
    _decrypted.clear();
    _session.SetState(Closed);
    _session.Cleanup();
    TcpSock::Close();
}

void TcpSecureSock::Cleanup() {
    _session.Cleanup();
}

// ---- handshake ----

bool TcpSecureSock::HandshakeStart(const std::wstring& peer) {
    // A session starts only once; a second call is refused and leaves the running one untouched.
    if (_session.GetSSLState() != None)
        return false;
    // The names are set before CreateSSL, so they are there when the session is built. TlsPeerName
    // may be empty, and then the address without its port is what the certificate must carry.
    _session.SetPeer(text::UTF16_UTF8(peer), text::UTF16_UTF8(_info.HostAddr.ToStringWithoutPort()), _info.TlsPeerName);
    _session.SetState(Handshaking);
    ErrInfo created = _session.CreateSSL();
    if (!created.IsOk()) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP secure socket %d (%08X): OpenSSL session can't be created; Error [%ls]; "
                                L"sstate = Disconnected",
                                _name.c_str(), _handle.load(), Identity(), created.GetErrorText().c_str()),
                 0);
        created.Silent();
        Close();
        return false;
    }
    // Armed before the first handshake step and for both roles, so a peer that falls silent at any
    // point is caught by OnTimerEvent.
    _netManager.SetTimerEvent(*this, kHandshakeTimeoutMs);
    // A server waits for the client's first message, and ProcessInboundData takes the first step
    // when it arrives. A client has to speak first, so its step runs now; a result of 1, waiting
    // for the answer, counts as started.
    if (IsServer())
        return true;
    return DoHandshake() != 2;
}

bool TcpSecureSock::OnAcceptEvent() {
    return HandshakeStart(_info.HostAddr.ToString());
}

ErrInfo TcpSecureSock::OnTcpConnectCompleted() {
    ErrInfo ei("OnTcpConnectCompleted", tcpsecure_detail::kSourceFile, __LINE__);
    // Taken before the handshake, so GetConnectTime covers the TCP connect alone. OnConnect is not
    // called here but when the handshake completes.
    _connectEndTime = static_cast<int64_t>(hrt::GetClock());
    const std::wstring host = _info.HostAddr.ToString();
    if (!HandshakeStart(host)) {
        // Kept for the error text, because Close gives the descriptor up.
        const int fd = _handle.load();
        Close();
        _session.LogSSLErrors(L"HandshakeStart");
        ERR_clear_error();
        return ei.StrError(wstring_format(L"%ls: TCPSecure socket %d (%08X) start SSL/TLS handshaking has failed : "
                                          L"host = \"%ls\"",
                                          _name.c_str(), fd, Identity(), host.c_str()));
    }
    return ei;
}

// Moves everything OpenSSL has written into the TcpSock queue, chunk by chunk. Empty is the good
// result: all of it was queued.
TcpSecureSock::DrainResult TcpSecureSock::_DrainOutput() {
    BIO* out = _session.GetOutputBuffer();
    if (out == nullptr)
        return DrainResult::ReadFailed;
    char buffer[kDrainChunk];
    while (true) {
        const int n = BIO_read(out, buffer, static_cast<int>(sizeof(buffer)));
        // BIO_read gives no bytes both for an empty BIO and for a failure; the retry flag tells
        // them apart.
        if (n <= 0)
            return BIO_should_retry(out) ? DrainResult::Empty : DrainResult::ReadFailed;
        // Named as TcpSock::Send, because this class's own Send would encrypt the bytes a second
        // time. A chunk that is refused has already left the BIO, so the TLS stream has a gap and
        // cannot go on.
        ErrInfo sent = TcpSock::Send(buffer, static_cast<size_t>(n));
        if (!sent.IsOk()) {
            sent.Silent();
            return DrainResult::SendFailed;
        }
    }
}

void TcpSecureSock::_FailHandshake(const std::wstring& reason) {
    // The alert OpenSSL wrote goes out before the descriptor closes, as far as the kernel
    // takes it at once.
    if (_DrainOutput() != DrainResult::SendFailed && _state.load() == Connected)
        OnWriteEvent();
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP secure socket %d (%08X): TLS handshake refused: %ls", _name.c_str(),
                            _handle.load(), Identity(), reason.c_str()),
             0);
    _session.Error(L"TLS handshake failed: " + reason, -1, true);
    // An owner that did not close the connection on the news still loses it.
    if (BaseSock::IsHandleValid())
        Close();
}

// One handshake step: 0 when OpenSSL needs nothing more, 1 when it waits, 2 when it failed. The
// step may call the owner or close the socket, so callers must fetch the session again afterwards.
int TcpSecureSock::DoHandshake() {
    SSL* ssl = _session.GetSSL();
    if (ssl == nullptr)
        return 2;
    const uint64_t start = hrt::GetClock();
    // OpenSSL's error queue belongs to the thread, which serves other sockets too. SSL_get_error
    // looks at it, so a leftover entry could turn a plain WANT_READ into a failure.
    ERR_clear_error();
    const int rc = IsServer() ? SSL_accept(ssl) : SSL_connect(ssl);
    const int code = SSL_get_error(ssl, rc);
    // Reported per step, so one handshake may give several samples, without the time spent waiting
    // for the peer.
    _netManager.NotifyStatistics(INetManagerImpl::TlsHandshake, start, hrt::GetClock());
    switch (code) {
    case SSL_ERROR_NONE:
        // The state test lets completion run once: OnHandshakeComplete sets Established, and a
        // later successful call just returns 0.
        if (SSL_is_init_finished(ssl) && _session.GetSSLState() == Handshaking) {
            // The last handshake bytes are queued before the owner hears of the connection, so
            // they stay ahead of whatever it sends from its callback.
            if (_DrainOutput() == DrainResult::SendFailed)
                return 2;
            return OnHandshakeComplete() ? 0 : 2;
        }
        return 0;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_ZERO_RETURN:
        if (_session.GetSSLState() == Handshaking) {
            // Set before the report, so that a further call fails without reporting again. The
            // owner may close the socket during the report, hence the test after it.
            _session.SetState(Failed);
            _session.Error(L"Hanshake failed", -1, true);
            if (BaseSock::IsHandleValid())
                Close();
        }
        return 2;
    case SSL_ERROR_WANT_READ:
        // The peer answers only once it has the bytes OpenSSL just wrote; left in the BIO, both
        // sides would wait for each other.
        return _DrainOutput() == DrainResult::Empty ? 1 : 2;
    case SSL_ERROR_SSL: {
        // A certificate failure gives the most precise reason, then OpenSSL's own errors, then a
        // general text.
        std::wstring reason = _session.VerificationFailureText();
        const std::wstring queue = openssl::TakeOpenSSLErrors();
        if (reason.empty())
            reason = queue.empty() ? std::wstring(L"protocol error") : queue;
        _FailHandshake(reason);
        return 2;
    }
    default:
        return 1;
    }
}

bool TcpSecureSock::OnHandshakeComplete() {
    // Must precede the callbacks: an owner may send at once, and Send refuses until the session is
    // Established.
    _session.SetState(Established);
    _netManager.NotifyHandshakeCompleted(*this);
    if (IsServer()) {
        if (!DeferredAccept) {
            if (_logOn)
                _Log(wstring_format(L"%ls: Incoming TCP connection socket %d (%08X) - TLS handshake completed but Json "
                                    L"manager callback is missing",
                                    _name.c_str(), _handle.load(), Identity()),
                     0);
            // Without the callback nobody could take the connection over.
            Close();
            return false;
        }
        // Moved into a local so that it runs once. The member is then set to null explicitly,
        // because a moved-from callable need not be empty.
        auto deferred = std::move(DeferredAccept);
        DeferredAccept = nullptr;
        if (!deferred()) {
            Close();
            return false;
        }
        if (_logOn)
            _Log(wstring_format(L"%ls: Incoming TCP connection socket %d (%08X) added OK", _name.c_str(),
                                _handle.load(), Identity()),
                 2);
        return true;
    }
    // The owner may close the socket in OnConnect and the result is still true; ProcessInboundData
    // therefore checks the session again after each step.
    if (auto owner = _Owner())
        owner->OnConnect(this);
    return true;
}

void TcpSecureSock::OnTimerEvent() {
    SockLock lock(_sockMutex, kLockReportMs, L"HandshakeTimeout");
    // Checked under the lock, because the handshake may have finished, or the socket closed, just
    // before the timer's turn came.
    if (!BaseSock::IsHandleValid() || !_IsHandshaking())
        return;
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP secure socket %d (%08X): Close() invoked after handshake timeout (3 sec) has "
                            L"expired; state = Disconnected",
                            _name.c_str(), _handle.load(), Identity()),
             2);
    // The owner learns why its connection went before it goes.
    ErrInfo reason("OnTimerEvent", tcpsecure_detail::kSourceFile, __LINE__);
    reason.StrError("TLS handshake timed out").Silent();
    BaseSock::OnClose(reason);
    Close();
}

// ---- receiving ----

ErrInfo TcpSecureSock::ProcessInboundData(std::shared_ptr<Packet> packet) {
    // A null packet takes the same way as an empty one and comes back as an error.
    if (!packet)
        return ProcessInboundData(nullptr, 0);
    return ProcessInboundData(packet->GetDataPtr(), packet->GetDataSize());
}

// One call may carry the end of the handshake and the first data together: the handshake loop
// consumes its part, and the read loop then decrypts the rest from the same input.
ErrInfo TcpSecureSock::ProcessInboundData(const char* data, size_t length) {
    ErrInfo ei("ProcessInboundData", tcpsecure_detail::kSourceFile, __LINE__);
    if (data == nullptr || length == 0)
        return ei.StrError("Trying to process empty packet");
    while (true) {
        // Fetched anew each round, since a handshake step may have ended the session. A socket
        // that is gone by now is no error here.
        SSL* ssl = _session.GetSSL();
        if (ssl == nullptr || !BaseSock::IsHandleValid())
            return ei;
        // BIO_write takes an int, hence the cap, and may accept less than offered: of 5000 bytes
        // with 4096 taken, the other 904 go in on the next round.
        const int taken = BIO_write(_session.GetInputBuffer(), data, static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF)));
        if (taken <= 0)
            return ei.StrError("Unrecoverable bio write failure");
        data += taken;
        length -= static_cast<size_t>(taken);

        bool waitForMore = false;
        while (!SSL_is_init_finished(ssl)) {
            if (DoHandshake() == 2)
                return ei.StrError("SSL/TLS handshake failed").Silent();
            ssl = _session.GetSSL();
            if (ssl == nullptr)
                return ei;
            // OpenSSL has used up its input without finishing. Remaining bytes are fed in the next
            // round; with none left, the next read from the socket continues from here.
            if (!SSL_is_init_finished(ssl)) {
                waitForMore = true;
                break;
            }
        }
        if (waitForMore) {
            if (length != 0)
                continue;
            break;
        }

        int rc = 0;
        // SSL_read returns at most one record's data. Reading goes on until nothing is left,
        // because bytes held inside OpenSSL raise no further socket event.
        while (true) {
            std::shared_ptr<Packet> packet = AllocateUdpPacket(_info.RecvPacketSize);
            // The whole buffer is offered and the packet then cut to what arrived: 100 bytes read
            // into 8192 leave a packet of 100.
            packet->SetDataSize(packet->GetBufSize());
            ERR_clear_error();
            rc = SSL_read(ssl, packet->GetDataPtr(), static_cast<int>(packet->GetBufSize()));
            if (rc <= 0)
                break;
            packet->SetDataSize(static_cast<size_t>(rc));
            _decrypted.push_back(std::move(packet));
        }
        if (!BaseSock::IsHandleValid() || _session.GetSSL() == nullptr)
            return ei;
        const int code = SSL_get_error(ssl, rc);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            // WANT_READ is the normal end of the read loop. Reading can also produce output, such
            // as the answer to a key update, which has to go out.
            if (_DrainOutput() == DrainResult::SendFailed)
                return ei.StrError("TLS: the session's output could not be queued").Silent();
        } else if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL) {
            // The peer ended TLS: what it sent before reaches the owner, then the close.
            for (auto& packet : _decrypted)
                TcpSock::ProcessInboundData(std::move(packet)).Silent();
            _decrypted.clear();
            ErrInfo reason("ProcessInboundData", tcpsecure_detail::kSourceFile, __LINE__);
            reason.StrError("TLS connection closed by the peer").Silent();
            _PeerClosed(reason);
            return ei.StrError("ProcessReceivedBytes failed with SSL").Silent();
        } else if (code == SSL_ERROR_SSL) {
            ErrInfo reason("ProcessInboundData", tcpsecure_detail::kSourceFile, __LINE__);
            reason.StrError(L"TLS protocol error: " + openssl::TakeOpenSSLErrors()).Silent();
            _PeerClosed(reason);
            return ei.StrError("ProcessReceivedBytes failed with SSL").Silent();
        }
        if (length == 0)
            break;
    }
    for (auto& packet : _decrypted) {
        ErrInfo delivered = TcpSock::ProcessInboundData(std::move(packet));
        delivered.Silent();
    }
    _decrypted.clear();
    return ei;
}

// ---- sending ----

bool TcpSecureSock::IsReadyToProtect() const {
    std::lock_guard<std::mutex> lock(_queueMutex);
    return _count != 0;
}

bool TcpSecureSock::IsReadyToSend() const {
    // Queued ciphertext counts in every state, because handshake bytes travel that way too. The
    // ring counts only once Established, as PreprocessOutboundData encrypts nothing earlier.
    if (!_queue.Empty())
        return true;
    return _session.GetSSLState() == Established && IsReadyToProtect();
}

size_t TcpSecureSock::GetQueueSize() const {
    // Adds encrypted packets to those still in the ring: 2 and 3 give 5.
    size_t queued = _queue.Size();
    std::lock_guard<std::mutex> lock(_queueMutex);
    return queued + static_cast<size_t>(_count);
}

ErrInfo TcpSecureSock::Send(std::shared_ptr<Packet> packet) {
    return Send(&packet, 1);
}

ErrInfo TcpSecureSock::Send(std::shared_ptr<Packet>* packets, size_t count) {
    ErrInfo ei("Send", tcpsecure_detail::kSourceFile, __LINE__);
    if (!BaseSock::IsHandleValid()) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP secure socket: %d (%08X) : send failure; socket is not open", _name.c_str(), -1,
                                Identity()),
                 0);
        return ei.StrError("TCP send failure : Socket is not open").Silent();
    }
    if (_state.load() != Connected || _IsHandshaking()) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP secure socket: %d (%08X) : send failure; socket is not connected yet",
                                _name.c_str(), _handle.load(), Identity()),
                 0);
        return ei.StrError("TCP send failure : Socket is not connected or SSL/TLS handshake is not completed yet").Silent();
    }
    // A batch larger than the ring could never find room as a whole.
    if (count > kRingSize)
        return ei.StrError(wstring_format(L"TCP send failure : %zu packets are more than the %zu a secure socket queues",
                                          count, kRingSize))
            .Silent();
    while (true) {
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            // Room is checked and the slots are filled in one hold of the mutex, so a batch goes
            // in whole and no other thread's packets come between. In a ring of 8 with _head 6 and
            // _count 3, the next slot is 9 % 8 = 1.
            if (kRingSize - _count >= count) {
                for (size_t i = 0; i < count; ++i)
                    _ring[(_head + _count + i) % kRingSize] = packets[i];
                _count += count;
                break;
            }
        }
        if (!BaseSock::IsHandleValid())
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    // Called with _queueMutex free, since IsReadyToSend takes it as well.
    _netManager.NotifyPacketsReadyToSend(*this);
    return ei;
}

ErrInfo TcpSecureSock::Send(const void* data, size_t length) {
    ErrInfo ei("Send", tcpsecure_detail::kSourceFile, __LINE__);
    if (_session.GetSSL() == nullptr)
        return ei.StrError("Secure socket can't send data - SSL/TLS session is not initialized").Silent();
    if (_session.GetSSLState() != Established)
        return ei.StrError("Secure socket can't send data - SSL/TLS handshake is not completed.").Silent();
    // A size of 0 falls back to 8192, which cuts 20000 bytes into 8192, 8192 and 3616. Each chunk
    // is queued separately, so packets of other threads may come between, and chunks queued before
    // a failure stay queued.
    const size_t chunkMax = _info.SendPacketSize != 0 ? _info.SendPacketSize : 8192;
    const char* bytes = static_cast<const char*>(data);
    while (length != 0) {
        const size_t chunk = std::min(length, chunkMax);
        std::shared_ptr<Packet> packet = AllocateUdpPacket(chunk);
        packet->Append(bytes, chunk);
        ErrInfo sent = Send(std::move(packet));
        if (!sent.IsOk())
            return sent;
        bytes += chunk;
        length -= chunk;
    }
    return ei;
}

ErrInfo TcpSecureSock::PreprocessOutboundData() {
    ErrInfo ei("PreprocessOutboundData", tcpsecure_detail::kSourceFile, __LINE__);
    // Held throughout, so packets are encrypted in ring order. The queue mutex is taken only to
    // remove a packet, which lets senders go on during the encryption.
    SockLock lock(_sockMutex, kLockReportMs, L"PreprocessOutboundData");
    if (_session.GetSSLState() != Established)
        return ei;
    while (true) {
        std::shared_ptr<Packet> packet;
        {
            std::lock_guard<std::mutex> queueLock(_queueMutex);
            if (_count == 0)
                return ei;
            packet = std::move(_ring[_head]);
            _head = (_head + 1) % kRingSize;
            --_count;
        }
        // Send does not reject a null packet, so one may sit in the ring; it is skipped.
        if (!packet)
            continue;
        size_t offset = 0;
        while (offset < packet->GetDataSize()) {
            size_t written = 0;
            // SSL_write may take a part: with 2000 of 3000 bytes written, the next round offers
            // the last 1000.
            if (!DoProtectAndWrite(packet->GetDataPtr() + offset, packet->GetDataSize() - offset, written))
                return ei.StrError("SSL failed to encrypt and write");
            // Without this test, a call that accepts nothing would repeat forever.
            if (written == 0)
                return ei.StrError("SSL_write couldn't accept data");
            offset += written;
        }
    }
}

bool TcpSecureSock::DoProtectAndWrite(const char* data, size_t length, size_t& written) {
    written = 0;
    SSL* ssl = _session.GetSSL();
    if (ssl == nullptr)
        return false;
    if (!SSL_is_init_finished(ssl)) {
        if (DoHandshake() == 2)
            return false;
        ssl = _session.GetSSL();
        // An unfinished handshake gives true with nothing written, a vanished session gives false.
        if (ssl == nullptr || !SSL_is_init_finished(ssl))
            return ssl != nullptr;
    }
    ERR_clear_error();
    const int rc = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF)));
    const int code = SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SSL)
        return false;
    // The ciphertext is queued before success is reported, so records keep the order in which they
    // were encrypted.
    if (_DrainOutput() != DrainResult::Empty)
        return false;
    // A want-read or want-write result leaves 0, which PreprocessOutboundData treats as an error.
    written = rc > 0 ? static_cast<size_t>(rc) : 0;
    return true;
}

}  // namespace Network
