#include "playdevs/inet-audio-device-render.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <ostream>

#include "audio-buffer.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "debuglog/RtLog.h"
#include "errors/ErrInfo.h"
#include "media-buffer.h"
#include "network/INet.h"
#include "network/INetManager.h"
#include "playdevs/inet-http-text.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace media {

namespace inet_audio_device_render_detail {

constexpr int kSleepAfterEmptyPullMs = 5;

ErrInfo MakeError(const char* method, int line, const std::wstring& text) {
    ErrInfo ei(method, __FILE__, line);
    ei.StrError(text);
    return ei;
}

// The connection settings of both the streaming and the title connections; resolving the
// address may wait on DNS, so it is never done under a lock another thread needs.
bool MakeSockInfo(const StreamConnectInfo& stream, int port, std::weak_ptr<Network::ITcpSockManager> owner,
                  Network::TcpSockInfo& info) {
    info = Network::TcpSockInfo();
    info.SendPacketSize = 8192;
    info.RecvPacketSize = 8192;
    info.LoadFactor = 1000;
    info.SockManager = std::move(owner);
    // A server named by host name must show that name in its certificate; one named by its
    // address, that address.
    in_addr numeric{};
    if (::inet_pton(AF_INET, stream.Address.c_str(), &numeric) != 1)
        info.TlsPeerName = stream.Address;
    return info.HostAddr.Set(text::UTF8_UTF16(stream.Address), port);
}

std::shared_ptr<Network::ITcpSock> NewSock(Network::INetManager& reactor, const StreamConnectInfo& stream) {
    // "https" carries the login's password and the title request's: never in clear.
    return stream.Protocol == InternetProtocol::Https ? reactor.CreateTcpSecureSock() : reactor.CreateTcpSock();
}

// A new socket for the stream's connection, or why there is none, checked in this order.
ErrInfo NewConnection(const char* method, const std::shared_ptr<Network::INetManager>& reactor,
                      const std::shared_ptr<StreamConnectInfo>& stream, std::shared_ptr<Network::ITcpSock>& sock) {
    sock = reactor ? NewSock(*reactor, stream ? *stream : StreamConnectInfo()) : nullptr;
    if (!sock)
        return MakeError(method, __LINE__, L"Socket is not created");
    if (!reactor->IsStarted())
        return MakeError(method, __LINE__, L"Tcp manager is not started");
    if (!stream)
        return MakeError(method, __LINE__, L"Streams is not created");
    return ErrInfo();
}

std::string_view PacketText(const std::shared_ptr<Network::Packet>& packet) {
    if (!packet || packet->GetDataPtr() == nullptr)
        return {};
    return std::string_view(packet->GetDataPtr(), packet->GetDataSize());
}

bool LoginReplyHeadComplete(std::string_view reply) {
    if (reply.find("\r\n\r\n") != std::string_view::npos || reply.find("\n\n") != std::string_view::npos)
        return true;
    const size_t ok2 = reply.find("OK2");
    return ok2 != std::string_view::npos && reply.find('\n', ok2) != std::string_view::npos;
}

void SleepMs(int64_t ms) {
    // sleep_for resumes after a signal with the time left.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class RealPacingClock final : public InetPacingClock {
public:
    uint64_t NowMs() override { return HRT_GetMillisec(); }
    void SleepMs(int64_t ms) override { inet_audio_device_render_detail::SleepMs(ms); }
};

}  // namespace inet_audio_device_render_detail

namespace ird = inet_audio_device_render_detail;

// ---- title updates

std::shared_ptr<AudioMetaDataForwarder> AudioMetaDataForwarder::Create(std::shared_ptr<Network::INetManager> reactor) {
    return std::shared_ptr<AudioMetaDataForwarder>(new AudioMetaDataForwarder(std::move(reactor)));
}

void AudioMetaDataForwarder::Init(const InetAudioConnectInfo& info) {
    std::lock_guard lock(_mutex);
    _info = info;
}

ErrInfo AudioMetaDataForwarder::SendMetaData(const std::string& artist, const std::string& title) {
    std::shared_ptr<StreamConnectInfo> stream;
    {
        std::lock_guard lock(_mutex);
        if (!_info.Streams.empty())
            stream = _info.Streams.front();
    }
    std::shared_ptr<Network::ITcpSock> sock;
    if (ErrInfo ei = ird::NewConnection("SendMetaData", _reactor, stream, sock); !ei.IsOk())
        return ei;

    std::string request;
    try {
        request = stream->GetMetadataRequest(artist, title);
    } catch (const std::exception&) {
        request.clear();
    }
    if (request.empty())
        return ird::MakeError("SendMetaData", __LINE__, L"The title update cannot be built from these texts");

    Network::TcpSockInfo info;
    // A Shoutcast server takes its source on the port after its own and answers "/admin.cgi" on
    // its own port only: the title goes there.
    const int port = stream->GetServerType() == InternetServerType::Shoutcast ? stream->Port - 1 : stream->Port;
    if (!ird::MakeSockInfo(*stream, port, weak_from_this(), info))
        return ird::MakeError("SendMetaData", __LINE__,
                              L"Can`t resolve the streaming server's address " + text::UTF8_UTF16(stream->Address));
    std::shared_ptr<Network::ITcpSock> previous;
    {
        std::lock_guard lock(_mutex);
        previous = std::move(_sock);
        _sock = sock;
        _request = std::move(request);
        _openedMs = HRT_GetMillisec();
    }
    // The update before is released now; its connection has had its chance.
    previous.reset();
    return sock->Open(info);
}

void AudioMetaDataForwarder::DropStaleConnect() {
    std::shared_ptr<Network::ITcpSock> stale;
    {
        std::lock_guard lock(_mutex);
        if (!_sock || _request.empty() || HRT_GetMillisec() - _openedMs <= kConnectLimitMs)
            return;
        stale = std::move(_sock);
        _request.clear();
    }
    if (stale->GetConnectState() == Network::Connecting)
        stale->Close();
}

void AudioMetaDataForwarder::OnConnect(Network::ITcpSock* sock) {
    std::string request;
    {
        std::lock_guard lock(_mutex);
        if (sock != _sock.get())
            return;
        request = std::move(_request);
        _request.clear();
    }
    if (!request.empty())
        (void)sock->Send(request.data(), request.size());
}

void AudioMetaDataForwarder::OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) {
    InternetServerType type = InternetServerType::Undefined;
    {
        std::lock_guard lock(_mutex);
        if (!_info.Streams.empty() && _info.Streams.front())
            type = _info.Streams.front()->GetServerType();
    }
    if (IsHttpResponseValid(type, ird::PacketText(packet)))
        sock->Close();
}

void AudioMetaDataForwarder::OnError(Network::ITcpSock*, const ErrInfo&) {}
void AudioMetaDataForwarder::OnClose(Network::ITcpSock*, const ErrInfo&) {}

// ---- the render's connections

template <typename Call>
void InetRenderSockRelay::_Relay(Call&& call) {
    // Counted in before the owner is read, so that Detach, which clears the owner before it
    // reads the count, either sees this call or is seen by it.
    _inside.fetch_add(1);
    if (InetAudioDeviceRender* owner = _owner.load())
        call(*owner);
    _inside.fetch_sub(1);
}

void InetRenderSockRelay::Detach() {
    _owner.store(nullptr);
    // A callback under way only takes short locks of the render's; none waits for this thread.
    while (_inside.load() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void InetRenderSockRelay::OnConnect(Network::ITcpSock* sock) {
    _Relay([&](InetAudioDeviceRender& owner) { owner.OnConnect(sock); });
}

void InetRenderSockRelay::OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) {
    _Relay([&](InetAudioDeviceRender& owner) { owner.OnDataReceived(sock, packet); });
}

void InetRenderSockRelay::OnError(Network::ITcpSock* sock, const ErrInfo& error) {
    _Relay([&](InetAudioDeviceRender& owner) { owner.OnError(sock, error); });
}

void InetRenderSockRelay::OnClose(Network::ITcpSock* sock, const ErrInfo& error) {
    _Relay([&](InetAudioDeviceRender& owner) { owner.OnClose(sock, error); });
}

// ---- the render

InetAudioDeviceRender::InetAudioDeviceRender(std::shared_ptr<InetPacingClock> clock)
    : _reactor(Network::NetFactory::CreateNetManager(L"*UNNAMED*", true, 0, false)),
      _relay(std::make_shared<InetRenderSockRelay>(this)),
      _clock(clock ? std::move(clock) : std::make_shared<ird::RealPacingClock>()),
      _statistic(L"STATISTICS: InetAudioDeviceRender (mks)", 1, impl::MicrosecondsPerClockTick()) {
    _forwarder = AudioMetaDataForwarder::Create(_reactor);
    for (auto& packet : _packets)
        packet = std::shared_ptr<Network::Packet>(Network::AllocateUdpPacket(kPacketBytes));
}

std::shared_ptr<InetAudioDeviceRender> InetAudioDeviceRender::Create(std::shared_ptr<InetPacingClock> clock) {
    std::shared_ptr<InetAudioDeviceRender> render(new InetAudioDeviceRender(std::move(clock)));
    render->_StartThreads();
    return render;
}

void InetAudioDeviceRender::_StartThreads() {
    _sendRun = true;
    _sendThread = std::thread([this] { _SendAudioDataThread(); });
    _reconnectRun = true;
    _reconnectThread = std::thread([this] { _AutoReconnectThread(); });
}

InetAudioDeviceRender::~InetAudioDeviceRender() {
    _relay->Detach();
    Deinit();
    // The connections' callbacks hold no reference of the render, but an owner may still drop the
    // last one on the reactor's own thread, which can neither stop nor free its reactor: another
    // thread does both once the callback is over.
    if (_reactor && _reactor->IsServiceThread())
        std::thread([reactor = std::move(_reactor), forwarder = std::move(_forwarder)]() mutable {
            forwarder.reset();
            reactor->Stop();
        }).detach();
}

void InetAudioDeviceRender::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    std::shared_ptr<IMediaSource> old;
    {
        std::lock_guard lock(_sourceMutex);
        old = std::exchange(_source, std::move(source));
    }
    _sourceCond.notify_all();
}

std::shared_ptr<IMediaSource> InetAudioDeviceRender::QueryMediaSource() const {
    std::lock_guard lock(_sourceMutex);
    return _source;
}

void InetAudioDeviceRender::SelectStreamToProcess(MediaStreamID id, MediaType type) {
    if (type != MediaType::Audio)
        return;
    std::lock_guard lock(_sourceMutex);
    _stream = id;
}

ErrInfo InetAudioDeviceRender::Init(BaseParamStruct& params) {
    auto* info = static_cast<InetAudioDeviceRenderInfo*>(params);
    if (!info)
        throw std::exception();
    const InetAudioConnectInfo& connect = *info;
    if (connect.Streams.empty() || !connect.Streams.front())
        return ird::MakeError("Init", __LINE__, L"Can`t create internet audio render, because streams was not found");
    std::shared_ptr<AudioFormat> format = GetAudioFormatPtrFromCommonStreamAudioFormat(connect.Streams.front()->AudioFormat);
    {
        std::lock_guard lock(_mutex);
        _info = connect;
        _format = format;
    }
    _forwarder->Init(connect);
    _positionRate.store(format ? format->GetSampleFrequency() : 0, std::memory_order_relaxed);
    _positionCount.store(0, std::memory_order_relaxed);
    {
        std::lock_guard lock(_sourceMutex);
        _initialised = true;
    }
    _sourceCond.notify_all();
    return ErrInfo();
}

void InetAudioDeviceRender::Deinit() {
    std::call_once(_deinitOnce, [this] {
        _reconnectRun = false;
        {
            std::lock_guard lock(_reconnectMutex);
            _reconnectRequest = true;
        }
        _reconnectCond.notify_all();
        if (_reconnectThread.joinable())
            _reconnectThread.join();
        {
            std::lock_guard lock(_sourceMutex);
            _sendRun = false;
        }
        _sourceCond.notify_all();
        if (_sendThread.joinable())
            _sendThread.join();
        std::shared_ptr<Network::ITcpSock> sock;
        std::shared_ptr<Network::ITcpSock> retired;
        {
            std::lock_guard lock(_mutex);
            sock = std::move(_sock);
            retired = std::move(_retired);
        }
        if (sock)
            sock->Close();
        sock.reset();
        // Closes the title connections too; the reactor's thread ends here (on that very thread the
        // destructor hands the stop to another one).
        if (_reactor && !_reactor->IsServiceThread())
            _reactor->Stop();
    });
}

std::shared_ptr<StreamConnectInfo> InetAudioDeviceRender::_FirstStream() const {
    std::lock_guard lock(_mutex);
    return _info.Streams.empty() ? nullptr : _info.Streams.front();
}

ErrInfo InetAudioDeviceRender::Start() {
    const std::shared_ptr<StreamConnectInfo> stream = _FirstStream();
    std::shared_ptr<Network::ITcpSock> sock;
    if (ErrInfo ei = ird::NewConnection("Start", _reactor, stream, sock); !ei.IsOk())
        return ei;

    Network::TcpSockInfo info;
    if (!ird::MakeSockInfo(*stream, stream->Port, std::weak_ptr<Network::ITcpSockManager>(_relay), info))
        return ird::MakeError("Start", __LINE__,
                              L"Can`t resolve the streaming server's address " + text::UTF8_UTF16(stream->Address));
    // Sockets are released outside the lock: a socket's end takes its own lock, which the
    // reactor holds while it calls us.
    std::shared_ptr<Network::ITcpSock> replaced;
    std::shared_ptr<Network::ITcpSock> released;
    {
        std::lock_guard lock(_mutex);
        replaced = std::exchange(_sock, sock);
        _sockEnded = false;
        _loginReply.clear();
        _loggedIn = false;
        released = std::exchange(_retired, replaced);
    }
    // A replaced connection left open would keep the mount busy on the server, so that the new
    // login is refused: it is closed.
    if (replaced)
        replaced->Close();
    ErrInfo opened = sock->Open(info);
    if (opened.IsOk())
        _connectAttempts.fetch_add(1, std::memory_order_relaxed);
    return opened;
}

void InetAudioDeviceRender::Stop() {
    if (std::shared_ptr<Network::ITcpSock> sock = _CurrentSock())
        sock->Close();
    _loggedIn = false;
}

std::shared_ptr<Network::ITcpSock> InetAudioDeviceRender::_CurrentSock() {
    std::lock_guard lock(_mutex);
    return _sock;
}

std::shared_ptr<Network::ITcpSock> InetAudioDeviceRender::_TryCurrentSock() {
    std::unique_lock lock(_mutex, std::try_to_lock);
    return lock.owns_lock() ? _sock : nullptr;
}

Network::TcpConnectState InetAudioDeviceRender::_State() {
    std::shared_ptr<Network::ITcpSock> sock;
    {
        std::lock_guard lock(_mutex);
        if (_sockEnded)
            return Network::Disconnected;
        sock = _sock;
    }
    return sock ? sock->GetConnectState() : Network::Disconnected;
}

bool InetAudioDeviceRender::IsStarted() {
    return _reactor && _reactor->IsStarted() && _State() == Network::Connected;
}

std::shared_ptr<AudioFormat> InetAudioDeviceRender::QueryAudioFormat() const {
    std::lock_guard lock(_mutex);
    return _format;
}

AudioPosition InetAudioDeviceRender::GetAudioPlaybackPosition() const {
    return AudioPosition(_positionCount.load(std::memory_order_relaxed), _positionRate.load(std::memory_order_relaxed));
}

void InetAudioDeviceRender::SetAudioPositionCounter(SampleCounter counter) {
    _positionCount.store(counter.value, std::memory_order_relaxed);
}

double InetAudioDeviceRender::GetClock() const {
    const uint32_t rate = _positionRate.load(std::memory_order_relaxed);
    return rate == 0 ? 0.0 : double(_positionCount.load(std::memory_order_relaxed)) / double(rate);
}

ErrInfo InetAudioDeviceRender::SendMetaData(const std::string& artist, const std::string& title) {
    return _forwarder->SendMetaData(artist, title);
}

void InetAudioDeviceRender::SendAutoReconnectEvent() {
    _RaiseReconnect();
}

void InetAudioDeviceRender::_RaiseReconnect() {
    {
        std::lock_guard lock(_reconnectMutex);
        _reconnectRequest = true;
    }
    _reconnectCond.notify_all();
}

void InetAudioDeviceRender::CollectStatistic(std::wostream& os) {
    if (!_statistic.IsEnabled())
        return;
    DurStatData data;
    _statistic.GetStatistics(data);
    data.ToStream(os);
}

void InetAudioDeviceRender::OnConnect(Network::ITcpSock*) {
    // The reconnect thread sends the login on its next check.
}

void InetAudioDeviceRender::_PauseReconnect() {
    // One second between checks; only the end of the render cuts it short.
    std::unique_lock lock(_reconnectMutex);
    _reconnectCond.wait_for(lock, std::chrono::seconds(1), [this] { return !_reconnectRun.load(); });
}

void InetAudioDeviceRender::OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) {
    const std::shared_ptr<StreamConnectInfo> stream = _FirstStream();
    if (!stream || _loggedIn)
        return;
    std::string reply;
    {
        std::lock_guard lock(_mutex);
        if (sock != _sock.get())
            return;
        const std::string_view text = ird::PacketText(packet);
        const size_t room = kMaxLoginReplyBytes + 1 - std::min(_loginReply.size(), kMaxLoginReplyBytes + 1);
        _loginReply.append(text.substr(0, room));
        // The answer is judged once its head is complete: a blank line, or the line of a
        // Shoutcast server's "OK2"; the reconnect thread's limit covers a head that never ends.
        if (!ird::LoginReplyHeadComplete(_loginReply) && _loginReply.size() <= kMaxLoginReplyBytes)
            return;
        reply = std::move(_loginReply);
        _loginReply.clear();
    }
    if (IsHttpResponseValid(stream->GetServerType(), reply)) {
        _loggedIn = true;
        return;
    }
    _loggedIn = false;
    sock->Close();
    _RaiseReconnect();
}

void InetAudioDeviceRender::OnError(Network::ITcpSock* sock, const ErrInfo&) {
    {
        // The socket may still look connected for a moment (it closes after telling us, or
        // lingers to send what is queued): a login sent on it now would go nowhere.
        std::lock_guard lock(_mutex);
        if (sock != _sock.get())
            return;
        _sockEnded = true;
    }
    _loggedIn = false;
    _RaiseReconnect();
}

void InetAudioDeviceRender::_CheckLoginAnswer(LoginWait& wait) {
    if (_loggedIn) {
        wait.Checks = 0;
        wait.LastFailure.clear();
        return;
    }
    if (wait.Checks == 0 || wait.Sock.lock() != _CurrentSock()) {
        // Up and not logged in, with no login on its way on this connection: one the owner's
        // Start made while this thread was idle. The reconnect pass sends the login on it.
        wait.Checks = 0;
        _RaiseReconnect();
        return;
    }
    if (++wait.Checks <= kConnectChecks)
        return;
    wait.Checks = 0;
    const std::shared_ptr<StreamConnectInfo> stream = _FirstStream();
    // Names the server and the mount only: the login itself carries the password.
    ErrInfo failure = ird::MakeError(
        "_AutoReconnectThread", __LINE__,
        L"The streaming server " + (stream ? text::UTF8_UTF16(stream->Address) + L":" + std::to_wstring(stream->Port) +
                                                 L" did not answer the login for " + text::UTF8_UTF16(stream->Mount)
                                           : std::wstring(L"did not answer the login")) +
            L" within " + std::to_wstring(kConnectChecks) + L" s; connecting again");
    // One record per series of equal failures, not one per connection.
    const std::wstring text = failure.GetErrorText();
    if (text == wait.LastFailure)
        failure.Silent();
    wait.LastFailure = text;
    Stop();
}

void InetAudioDeviceRender::_AutoReconnectThread() {
    LoginWait loginWait;
    while (_reconnectRun) {
        if (IsStarted()) {
            // Also wakes once a second to drop a title connection that never completes, to give
            // up a login the server does not answer, and to see whether the connection is still
            // up: one that ended without a request (its end told before the login went out on
            // it) is replaced all the same, and a given-up one at the next check.
            std::unique_lock lock(_reconnectMutex);
            while (!_reconnectRequest && _reconnectRun) {
                if (_reconnectCond.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) {
                    lock.unlock();
                    _forwarder->DropStaleConnect();
                    const bool up = IsStarted();
                    if (up)
                        _CheckLoginAnswer(loginWait);
                    lock.lock();
                    if (!up)
                        break;
                }
            }
        }
        loginWait.Checks = 0;
        int checks = 0;
        std::wstring lastFailure;
        while (true) {
            if (!_reconnectRun) {
                std::lock_guard lock(_reconnectMutex);
                _reconnectRequest = false;
                return;
            }
            _forwarder->DropStaleConnect();
            const Network::TcpConnectState state = _State();
            if (state == Network::Disconnected) {
                _loggedIn = false;
                ErrInfo started = Start();
                if (!started.IsOk()) {
                    // One record per series of equal failures, not one a second.
                    const std::wstring text = started.GetErrorText();
                    if (text == lastFailure)
                        started.Silent();
                    lastFailure = text;
                    _PauseReconnect();
                    continue;
                }
                lastFailure.clear();
                // This pass is the attempt's first check.
                checks = 1;
                // The login goes at the next check, not at once even when the connect is done:
                // a server that refuses it at once would otherwise be asked again and again
                // without a pause.
                _PauseReconnect();
                continue;
            }
            if (state == Network::Connecting) {
                if (++checks > kConnectChecks) {
                    Stop();
                    checks = 0;
                }
                _PauseReconnect();
                continue;
            }
            if (state == Network::Connected) {
                const std::shared_ptr<StreamConnectInfo> stream = _FirstStream();
                if (!stream)
                    return;
                bool ok = true;
                if (!_loggedIn) {
                    // The login carries the source password: it is written, never logged.
                    const std::string login = stream->GetLoginRequest();
                    const std::shared_ptr<Network::ITcpSock> sock = _CurrentSock();
                    ok = !login.empty() && sock && sock->Send(login.data(), login.size()).SilentIfOk().IsOk();
                    // This pass is the first check of the wait for the server's answer.
                    loginWait.Checks = ok ? 1 : 0;
                    loginWait.Sock = sock;
                }
                if (ok) {
                    std::lock_guard lock(_reconnectMutex);
                    _reconnectRequest = false;
                    break;
                }
                checks = 0;
            }
            _PauseReconnect();
        }
    }
}

void InetAudioDeviceRender::_WriteAudio(Network::ITcpSock& sock, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        // The next packet the sockets have let go of; a closed connection may keep a few for a
        // while, so the ring is searched, once round at most.
        size_t free = kPacketCount;
        for (size_t i = 0; i < kPacketCount && free == kPacketCount; ++i)
            if (_packets[(_nextPacket + i) % kPacketCount].use_count() == 1)
                free = (_nextPacket + i) % kPacketCount;
        // None: the connection is backed up, and this buffer is dropped.
        if (free == kPacketCount) {
            _overflowDrops.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::shared_ptr<Network::Packet>& packet = _packets[free];
        _nextPacket = (free + 1) % kPacketCount;
        const size_t chunk = size < kPacketBytes ? size_t(size) : kPacketBytes;
        packet->SetDataSize(0);
        packet->Append(reinterpret_cast<const char*>(data), chunk);
        // A failed write needs nothing here: the connection's own error asks for a reconnect.
        if (!sock.Send(packet).Silent().IsOk())
            return;
        _sentBytes.fetch_add(chunk, std::memory_order_relaxed);
        data += chunk;
        size -= chunk;
    }
}

void InetAudioDeviceRender::_SendAudioDataThread() {
    // Pacing starts at the first buffer's position, and again whenever a position goes back or
    // runs more than a second ahead of the clock: a stream that starts hours into its timeline
    // or is rewound must not sleep for hours.
    bool anchored = false;
    int64_t anchorCount = 0;
    uint32_t anchorRate = 0;
    uint64_t anchorMs = 0;
    int64_t previous = 0;
    while (_sendRun.load(std::memory_order_relaxed)) {
        std::shared_ptr<IMediaSource> source;
        MediaStreamID stream;
        {
            std::unique_lock lock(_sourceMutex);
            // Nothing to send before a source and the settings: wait, do not spin.
            _sourceCond.wait(lock, [this] { return !_sendRun.load() || (_source && _initialised); });
            source = _source;
            stream = _stream;
        }
        if (!source)
            continue;
        MediaBuffer buffer;
        {
            impl::DuraMeasureWrapper measure(_statistic);
            buffer = source->GetMediaData();
        }
        const AudioBuffer* audio = buffer.audio.get();
        if (buffer.IsNull() || (!stream.IsCleared() && stream != buffer.streamId) || !audio ||
            !audio->IsValidAudioBuffer()) {
            ird::SleepMs(ird::kSleepAfterEmptyPullMs);
            continue;
        }
        const AudioPosition& position = audio->GetAudioPosition();
        const int64_t count = position.GetSampleCounter().value;
        const uint32_t rate = position.GetSampleRate() != 0 ? position.GetSampleRate()
                                                            : audio->PeekAudioFormat()->GetSampleFrequency();
        _positionCount.store(count, std::memory_order_relaxed);

        if (_loggedIn.load(std::memory_order_relaxed)) {
            const std::shared_ptr<Network::ITcpSock> sock = _TryCurrentSock();
            if (sock && sock->GetConnectState() == Network::Connected)
                _WriteAudio(*sock, audio->GetMemoryPtr(), audio->GetDataSize());
        }

        if (rate == 0)
            continue;
        const uint64_t now = _clock->NowMs();
        if (anchored && rate == anchorRate && count >= previous) {
            const int64_t dueMs = int64_t(double(count - anchorCount) * 1000.0 / double(rate));
            const int64_t wait = dueMs - int64_t(now - anchorMs);
            if (wait > 1000)
                anchored = false;
            else if (wait > 0)
                _clock->SleepMs(wait);
        } else {
            anchored = false;
        }
        if (!anchored) {
            anchored = true;
            anchorCount = count;
            anchorRate = rate;
            anchorMs = now;
        }
        previous = count;
    }
}

}  // namespace media
