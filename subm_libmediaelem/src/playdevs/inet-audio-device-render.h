#pragma once

// The internet render: the end of a chain that sends already encoded audio to a streaming server
// as the source of one mount (the first stream of its settings), with title updates on short
// connections of their own.
//
// It owns a socket reactor and two threads. The send thread pulls buffers from the source, writes
// them once the server has accepted the login on the current connection, and paces itself by the
// buffers' sample positions so that the stream leaves in real time; buffers taken while not
// logged in are discarded at the same pace. The reconnect thread opens the connection, sends the
// login once it is up, gives a connect that has not completed after eleven checks one second
// apart up, and so a connection whose login the server has not answered by then (a server that
// took the connection and hangs, or something else on that port: one record per series of such
// connections), and retries a closed or given-up connection once a second.
//
//     auto render = media::InetAudioDeviceRender::Create();
//     media::InetAudioDeviceRenderInfo info;   // its streams: the servers
//     render->ConnectMediaSource(encodedChain);
//     if (ErrInfo ei = render->Init(info); !ei) ...
//     render->Start();
//     render->SendMetaData("Artist", "Title");
//     render->Deinit();
//
// "https" streams log in and update titles over TLS, with the server's certificate and name
// checked against the process's client trust store.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio-position.h"
#include "media-format.h"
#include "media-stream.h"
#include "playdevs/audio-device-render.h"
#include "playdevs/inet-audio-connect-info.h"
#include "sockets/ITcpSock.h"
#include "time-statistics.h"

namespace Network {
class INetManager;
class Packet;
}  // namespace Network

namespace media {

struct InetAudioDeviceRenderInfo : BaseParamStruct, InetAudioConnectInfo {
    operator InetAudioDeviceRenderInfo*() override { return this; }
};

// Title updates: each on a fresh connection to the first stream's server, the request written
// once the connection is up. A connect not done within 10 s is dropped.
class AudioMetaDataForwarder final : public Network::ITcpSockManager,
                                     public std::enable_shared_from_this<AudioMetaDataForwarder> {
public:
    static constexpr uint64_t kConnectLimitMs = 10000;

    static std::shared_ptr<AudioMetaDataForwarder> Create(std::shared_ptr<Network::INetManager> reactor);

    void Init(const InetAudioConnectInfo& info);
    ErrInfo SendMetaData(const std::string& artist, const std::string& title);
    // Drops the update's connection when it has been connecting for longer than the limit.
    void DropStaleConnect();

    void OnConnect(Network::ITcpSock* sock) override;
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override;
    void OnError(Network::ITcpSock* sock, const ErrInfo& error) override;
    void OnClose(Network::ITcpSock* sock, const ErrInfo& error) override;

private:
    explicit AudioMetaDataForwarder(std::shared_ptr<Network::INetManager> reactor) : _reactor(std::move(reactor)) {}

    std::mutex _mutex;  // everything below
    InetAudioConnectInfo _info;
    std::shared_ptr<Network::ITcpSock> _sock;
    std::string _request;  // written in OnConnect
    uint64_t _openedMs = 0;
    std::shared_ptr<Network::INetManager> _reactor;
};

// The clock the send thread paces by: a monotonic count of milliseconds and a pause of that
// many. The render uses the real clock unless it is given one; a clock that moves when paused on
// lets a benchmark stream faster than real time.
class InetPacingClock {
public:
    virtual ~InetPacingClock() = default;
    virtual uint64_t NowMs() = 0;
    // Returns once `ms` (> 0) have passed on this clock.
    virtual void SleepMs(int64_t ms) = 0;
};

class InetAudioDeviceRender;

// What the render's connections call: it holds no reference of the render, so that no callback
// ever keeps the render alive and its end never runs on a socket's thread, inside the socket's
// lock, where it would wait for its own threads that wait for that lock. The render detaches it
// first thing when it ends; a callback then under way finishes before, later ones do nothing.
class InetRenderSockRelay final : public Network::ITcpSockManager {
public:
    explicit InetRenderSockRelay(InetAudioDeviceRender* owner) : _owner(owner) {}
    // Returns once no callback is inside the render.
    void Detach();

    void OnConnect(Network::ITcpSock* sock) override;
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override;
    void OnError(Network::ITcpSock* sock, const ErrInfo& error) override;
    void OnClose(Network::ITcpSock* sock, const ErrInfo& error) override;

private:
    template <typename Call>
    void _Relay(Call&& call);

    std::atomic<InetAudioDeviceRender*> _owner;
    std::atomic<int> _inside{0};
};

class InetAudioDeviceRender final : public IInternetAudioDeviceRender,
                                    public Network::ITcpSockManager,
                                    public std::enable_shared_from_this<InetAudioDeviceRender> {
public:
    static constexpr uint32_t kBufferSampleSize = 1152;
    // Checks one second apart while connecting, or waiting for the login's answer, before the
    // connection is given up.
    static constexpr int kConnectChecks = 10;
    // A login reply whose head has not ended within this many bytes is judged as it stands.
    static constexpr size_t kMaxLoginReplyBytes = 8192;

    // Builds the render and starts its threads; the send thread paces by `clock` (null: the real
    // clock), which is kept for the render's life.
    static std::shared_ptr<InetAudioDeviceRender> Create(std::shared_ptr<InetPacingClock> clock = nullptr);
    ~InetAudioDeviceRender() override;

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override;
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override;

    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;

    std::shared_ptr<AudioFormat> QueryAudioFormat() const override;
    uint32_t QueryAudioBufferSampleSize() const override { return kBufferSampleSize; }
    AudioPosition GetAudioPlaybackPosition() const override;
    void SetAudioPositionCounter(SampleCounter counter);
    // The artist and the title of what now plays.
    ErrInfo SendMetaData(const std::string& artist, const std::string& title) override;
    // Asks the reconnect thread for a new connection, as a connection error does.
    void SendAutoReconnectEvent();

    void EnableStatistic(bool enable) override { _statistic.Enable(enable); }
    bool IsEnabledStatistic() const override { return _statistic.IsEnabled(); }
    void CollectStatistic(std::wostream& os) override;

    double GetClock() const override;
    void SetClockCallback(std::function<void(double)>) override {}

    void OnConnect(Network::ITcpSock* sock) override;
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override;
    void OnError(Network::ITcpSock* sock, const ErrInfo& error) override;

    // The server accepted the login on the current connection; any thread.
    bool IsLoggedIn() const { return _loggedIn.load(std::memory_order_relaxed); }
    // Bytes of audio handed to the connection, and buffers discarded because the connection was
    // backed up; any thread.
    uint64_t QuerySentBytes() const { return _sentBytes.load(std::memory_order_relaxed); }
    uint64_t QueryOverflowDrops() const { return _overflowDrops.load(std::memory_order_relaxed); }
    // Connections opened so far (each Start that got as far as the connect).
    uint64_t QueryConnectAttempts() const { return _connectAttempts.load(std::memory_order_relaxed); }

private:
    explicit InetAudioDeviceRender(std::shared_ptr<InetPacingClock> clock);
    void _StartThreads();
    void _SendAudioDataThread();
    void _AutoReconnectThread();
    // The reconnect thread's wait for a login's answer.
    struct LoginWait {
        int Checks = 0;                         // since the login went out; 0: none waiting
        std::weak_ptr<Network::ITcpSock> Sock;  // the connection it went out on
        std::wstring LastFailure;               // the last login failure logged
    };
    // One of the idle thread's checks while the connection is up: a login still unanswered at the
    // check after the kConnectChecks-th since it went out is given up as a connect is, the first of
    // a series of equal failures logged; a connection with no login on its way gets one.
    void _CheckLoginAnswer(LoginWait& wait);
    void _RaiseReconnect();
    void _PauseReconnect();
    std::shared_ptr<StreamConnectInfo> _FirstStream() const;
    // The current connection, or null when it is being replaced right now (never waits).
    std::shared_ptr<Network::ITcpSock> _TryCurrentSock();
    std::shared_ptr<Network::ITcpSock> _CurrentSock();
    Network::TcpConnectState _State();
    void _WriteAudio(Network::ITcpSock& sock, const uint8_t* data, uint64_t size);

    // Set by the owner while the send thread may read it.
    mutable std::mutex _sourceMutex;
    std::shared_ptr<IMediaSource> _source;
    MediaStreamID _stream;
    bool _initialised = false;
    std::condition_variable _sourceCond;

    // The settings, the format and the connection; never held across a call into a socket.
    mutable std::mutex _mutex;
    InetAudioConnectInfo _info;
    std::shared_ptr<AudioFormat> _format;
    std::shared_ptr<Network::ITcpSock> _sock;
    // The connection replaced last: closed, and released at the next replacement, so that the
    // send thread never frees a socket.
    std::shared_ptr<Network::ITcpSock> _retired;
    // The current connection reported its end (an error or the server's close): it counts as
    // disconnected from then on, so that the reconnect thread replaces it instead of logging in on it.
    bool _sockEnded = false;
    // The server's answer to the login on the current connection, gathered until its head is
    // complete: a reply may come in more than one read.
    std::string _loginReply;
    std::atomic<bool> _loggedIn{false};

    std::shared_ptr<Network::INetManager> _reactor;
    // What the connections are given as their owner, in place of the render itself.
    const std::shared_ptr<InetRenderSockRelay> _relay;
    std::shared_ptr<AudioMetaDataForwarder> _forwarder;
    const std::shared_ptr<InetPacingClock> _clock;  // set before the threads start

    std::atomic<bool> _sendRun{false};
    std::thread _sendThread;
    std::mutex _reconnectMutex;
    std::condition_variable _reconnectCond;
    bool _reconnectRequest = false;
    std::atomic<bool> _reconnectRun{false};
    std::thread _reconnectThread;
    std::once_flag _deinitOnce;

    std::atomic<int64_t> _positionCount{0};
    std::atomic<uint32_t> _positionRate{0};
    std::atomic<uint64_t> _sentBytes{0};
    std::atomic<uint64_t> _overflowDrops{0};
    std::atomic<uint64_t> _connectAttempts{0};
    impl::TimeStatistics _statistic;

    // Packets made once and reused when the reactor has let go of them: the send path allocates
    // none of its own.
    static constexpr size_t kPacketCount = 64;
    static constexpr size_t kPacketBytes = 8192;
    std::shared_ptr<Network::Packet> _packets[kPacketCount];
    size_t _nextPacket = 0;
};

}  // namespace media
