// Loopback echo through the socket reactor against plain blocking sockets, in one program:
// round trips of one message (latency) and pipelined streams (throughput), TCP and UDP. The
// echo peer is the same plain blocking thread in both cases, so the difference is our side.
//
//     build/bench/bench_subm_common_net_echo --benchmark_filter=Tcp

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <benchmark/benchmark.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "network/INetManager.h"
#include "sockets/ITcpSock.h"
#include "sockets/IUdpSock.h"

namespace {

// Log handed to EnvironmentCommon below. WriteToDisk is false, since file output during a run
// would add to the measured times.
std::shared_ptr<IDebugLog> QuietLog() {
    IDebugLog::CreateParameters params;
    params.LogFolderPath = L"/tmp";
    params.LogName = L"bench_net_echo";
    params.WriteToDisk = false;
    return IDebugLog::Create(params, L"bench_net_echo");
}

// A namespace-scope constant with a run-time initialiser, so the environment is set up during
// static initialisation, before main runs a benchmark that creates a reactor.
const bool g_environment =
    Environment::InitWithEnvironment(std::make_unique<EnvironmentCommon>(L"/tmp", QuietLog()));

// Port and address are stored in network byte order. Port 0 makes bind pick a free port, which
// PortOf then reads back.
sockaddr_in LoopbackAddr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    // In and out parameter: getsockname reads the capacity from it and writes back the real
    // address length, so it must be set before the call.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Turns off Nagle's algorithm, which could hold back a small segment until earlier data is
// acknowledged and so distort the 64-byte round trips. The echo peer and the blocking client both
// call it on their sockets.
void SetNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Echoes everything back on one accepted connection until the client closes.
class TcpEchoPeer {
public:
    // The socket listens before the constructor returns, so a client may connect at once even if
    // the thread has not reached accept yet; the kernel queues the connection.
    TcpEchoPeer() {
        _listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = LoopbackAddr(0);
        if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(_listen, 4) != 0)
            throw std::runtime_error("listen");
        _port = PortOf(_listen);
        // Started last, because the thread uses _listen. It serves a single connection and then
        // ends.
        _thread = std::thread([this] {
            const int fd = ::accept(_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            SetNoDelay(fd);
            char buf[65536];
            // recv returns 0 when the client closes and a negative value on error; both end the
            // loop.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;)
                for (ssize_t done = 0; done < n;) {
                    // send may take less than asked, so done tracks the position: with n = 65536
                    // and w = 40000 the next call sends the remaining 25536 bytes. MSG_NOSIGNAL
                    // turns a write to a closed connection into an error return instead of a
                    // SIGPIPE that would end the process.
                    const ssize_t w = ::send(fd, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    done += w;
                }
            ::close(fd);
        });
    }
    ~TcpEchoPeer() {
        // Blocks until the client has connected and closed again, so the client side must be shut
        // down before the peer is destroyed. The listening socket is closed after the join, as the
        // thread uses it in accept.
        _thread.join();
        ::close(_listen);
    }
    uint16_t Port() const { return _port; }

private:
    int _listen = -1;
    uint16_t _port = 0;
    std::thread _thread;
};

// Echoes datagrams back to their sender until it reads an empty one.
class UdpEchoPeer {
public:
    UdpEchoPeer() {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = LoopbackAddr(0);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        _port = PortOf(_fd);
        _thread = std::thread([this] {
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is never
            // cut short.
            char buf[65536];
            while (true) {
                sockaddr_in from{};
                // recvfrom overwrites len with the sender's address length, so it is set anew for
                // every datagram.
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // An empty datagram gives n = 0, which is the stop signal sent by the destructor.
                // Benchmark messages must therefore have at least one byte.
                if (n <= 0)
                    return;
                ::sendto(_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~UdpEchoPeer() {
        // The thread sits in a blocking recvfrom, so a temporary socket sends it the empty
        // datagram that ends its loop. _fd is closed after the join, when the thread no longer
        // uses it.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = LoopbackAddr(_port);
        ::sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::close(fd);
        _thread.join();
        ::close(_fd);
    }
    uint16_t Port() const { return _port; }

private:
    int _fd = -1;
    uint16_t _port = 0;
    std::thread _thread;
};

// Counts the bytes our socket has received; the benchmark thread waits on the counter.
class CountingOwner : public Network::ITcpSockManager, public Network::IUdpReceiver {
public:
    // The flag is set under the lock, so a connection that completes before WaitConnected is
    // called is still seen by its predicate and the notification need not be caught.
    void OnConnect(Network::ITcpSock*) override {
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
        cv.notify_all();
    }
    // TCP keeps no message borders, so one packet may hold part of a message or several. Adding up
    // bytes gives the right total either way.
    void OnDataReceived(Network::ITcpSock*, const std::shared_ptr<Network::Packet>& packet) override {
        Add(packet->GetDataSize());
    }
    void OnError(Network::ITcpSock*, const ErrInfo& error) override { error.Silent(); }
    // The datagram is owned by this parameter and freed on return; its size is all that is kept.
    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet> datagram,
                            const Network::SockAddr&) override {
        Add(datagram->GetDataSize());
    }
    void OnError(Network::IUdpSock*, ErrInfo error) override { error.Silent(); }

    // Wakes the waiter when the target is reached and not for each packet before it, which saves
    // needless thread switches in a 1 MiB round.
    void Add(size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        received += n;
        if (received >= waitingFor)
            cv.notify_all();
    }
    // total is counted from the start of the run, because received is never set back. The target
    // is stored under the same lock that Add takes, so bytes arriving just before the wait are
    // either seen by the predicate or lead to a notification. There is no timeout: the wait ends
    // when all expected bytes have come back.
    void WaitFor(uint64_t total) {
        std::unique_lock<std::mutex> lock(mutex);
        waitingFor = total;
        cv.wait(lock, [&] { return received >= total; });
    }
    void WaitConnected() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return connected; });
    }

    // Guards connected, received and waitingFor, and is the mutex that cv waits with.
    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false;
    uint64_t received = 0;
    // Target of the latest WaitFor. It stays at the old value between rounds, which received has
    // already reached, so Add notifies until the next WaitFor raises it.
    uint64_t waitingFor = 0;
};

// One connection through the reactor. The constructor returns after OnConnect has arrived, so
// connection set-up stays outside the timed loop.
struct ReactorTcpClient {
    explicit ReactorTcpClient(uint16_t port)
        : reactor(Network::NetFactory::CreateNetManager(L"bench", true, 0, false)),
          owner(std::make_shared<CountingOwner>()) {
        sock = reactor->CreateTcpSock();
        Network::TcpSockInfo info;
        info.HostAddr = Network::SockAddr(L"127.0.0.1", port);
        info.SendPacketSize = 65536;
        info.RecvPacketSize = 65536;
        info.SockManager = owner;
        ErrInfo ei = sock->Open(info);
        if (!ei.IsOk())
            throw std::runtime_error("open");
        owner->WaitConnected();
    }
    ~ReactorTcpClient() {
        // The order matters: the socket is closed and released before the reactor that created it.
        // The owner, which receives the callbacks, is a member and outlives both steps.
        sock->Close();
        sock.reset();
        reactor.reset();
    }
    std::unique_ptr<Network::INetManager> reactor;
    std::shared_ptr<CountingOwner> owner;
    std::shared_ptr<Network::ITcpSock> sock;
};

int BlockingTcpClient(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddr(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("connect");
    SetNoDelay(fd);
    return fd;
}

// Repeats send until the whole buffer is accepted, since a blocking send may still return after a
// part of it.
void SendAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send");
        done += static_cast<size_t>(n);
    }
}

// A reply may arrive in several pieces; the loop goes on until size bytes are in buf. A closed
// connection (0) counts as a failure, because the reply would stay incomplete.
void RecvExactly(int fd, char* buf, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, buf + done, size - done, 0);
        if (n <= 0)
            throw std::runtime_error("recv");
        done += static_cast<size_t>(n);
    }
}

// Arguments: message size, messages in flight per iteration (1 = ping-pong).
void TcpReactor(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    // Declared before the client and so destroyed after it. The client's destructor closes the
    // connection, which lets the peer's thread end and its join return.
    TcpEchoPeer peer;
    ReactorTcpClient client(peer.Port());
    const std::string message(size, 'm');
    // Running total matching the owner's counter. With 64-byte messages sent one at a time, the
    // third iteration waits for 192 bytes.
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < inFlight; ++i) {
            ErrInfo ei = client.sock->Send(message.data(), message.size());
            benchmark::DoNotOptimize(ei.IsOk());
        }
        expected += size * static_cast<uint64_t>(inFlight);
        client.owner->WaitFor(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
}

void TcpBlocking(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    TcpEchoPeer peer;
    // Must be closed before the function returns, as the peer's destructor waits for the end of
    // this connection.
    const int fd = BlockingTcpClient(peer.Port());
    const std::string message(size, 'm');
    std::string buf(size * static_cast<size_t>(inFlight), '\0');
    uint64_t total = 0;
    for (auto _ : state) {
        // A single message is sent whole and then read back with plain blocking calls, which is
        // the ping-pong case.
        if (inFlight == 1) {
            SendAll(fd, message.data(), message.size());
            RecvExactly(fd, buf.data(), buf.size());
        } else {
            // Writes and reads interleaved, so that a round larger than the socket buffers
            // cannot stall against the echo.
            size_t sent = 0, got = 0;
            const size_t round = buf.size();
            while (got < round) {
                // POLLOUT is requested only while something is left to send. An idle socket is
                // nearly always writable, so keeping it set would make poll return at once and
                // spin while the echo is still under way.
                pollfd p{fd, static_cast<short>(POLLIN | (sent < round ? POLLOUT : 0)), 0};
                ::poll(&p, 1, -1);
                if ((p.revents & POLLOUT) != 0) {
                    // Sending from the start of message after a partial write is fine because all
                    // its bytes are the same. With a round of 1048576 bytes and 1048000 sent, the
                    // chunk is 576.
                    const size_t chunk = std::min(message.size(), round - sent);
                    // MSG_DONTWAIT takes what fits and returns, so the loop can go on to read. A
                    // negative result leaves sent unchanged and poll is asked again.
                    const ssize_t n = ::send(fd, message.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0)
                        sent += static_cast<size_t>(n);
                }
                if ((p.revents & POLLIN) != 0) {
                    const ssize_t n = ::recv(fd, buf.data() + got, round - got, MSG_DONTWAIT);
                    if (n > 0)
                        got += static_cast<size_t>(n);
                }
            }
        }
        total += buf.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    ::close(fd);
}

void UdpReactor(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    UdpEchoPeer peer;
    std::unique_ptr<Network::INetManager> reactor(Network::NetFactory::CreateNetManager(L"bench", true, 0, false));
    auto owner = std::make_shared<CountingOwner>();
    auto sock = reactor->CreateUdpSock();
    Network::UdpSockInfo info;
    info.recvAddr = Network::SockAddr(L"127.0.0.1", 0);
    info.maxDatagramSize = 65536;
    info.receiver = owner;
    // A bound port of our own, so that replies are delivered: pick one through a probe socket.
    {
        // Binding to port 0 yields a free port number. The probe is closed before Open, since the
        // port could not be bound a second time while it is held.
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = LoopbackAddr(0);
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        info.recvAddr = Network::SockAddr(L"127.0.0.1", PortOf(probe));
        ::close(probe);
    }
    ErrInfo ei = sock->Open(info);
    if (!ei.IsOk()) {
        state.SkipWithError("open failed");
        return;
    }
    const Network::SockAddr to(L"127.0.0.1", peer.Port());
    const std::string message(size, 'm');
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < inFlight; ++i) {
            ErrInfo sent = sock->Send(message.data(), message.size(), to);
            benchmark::DoNotOptimize(sent.IsOk());
        }
        // Payload bytes are counted as for TCP: 16 datagrams of 1400 bytes add 22400 per
        // iteration.
        expected += size * static_cast<uint64_t>(inFlight);
        owner->WaitFor(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
    sock->Close();
}

void UdpBlocking(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int inFlight = static_cast<int>(state.range(1));
    UdpEchoPeer peer;
    // Not bound explicitly; the first sendto gives it a port, and the peer replies to that
    // address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = LoopbackAddr(peer.Port());
    const std::string message(size, 'm');
    std::string buf(65536, '\0');
    uint64_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < inFlight; ++i)
            ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // One recv returns one datagram, so a round needs as many reads as it had sends.
        for (int i = 0; i < inFlight; ++i)
            total += static_cast<uint64_t>(::recv(fd, buf.data(), buf.size(), 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    ::close(fd);
}

}  // namespace

// Latency: one message at a time. Throughput: 16 messages of 64 KiB (TCP) or 16 datagrams of
// 1400 bytes (UDP, few enough that loopback never drops them) in flight.
BENCHMARK(TcpReactor)->Args({64, 1})->Args({4096, 1})->Args({65536, 16})->UseRealTime();
// Same arguments as the reactor rows, so they can be compared pair by pair. Real time is used
// because a round trip is largely waiting for another thread, which the CPU time of the benchmark
// thread would leave out.
BENCHMARK(TcpBlocking)->Args({64, 1})->Args({4096, 1})->Args({65536, 16})->UseRealTime();
BENCHMARK(UdpReactor)->Args({64, 1})->Args({1400, 1})->Args({1400, 16})->UseRealTime();
BENCHMARK(UdpBlocking)->Args({64, 1})->Args({1400, 1})->Args({1400, 16})->UseRealTime();
