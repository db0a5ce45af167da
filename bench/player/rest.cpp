// The player's REST server on a test brain against a bare hello-world server of the same HTTP
// library, both with ten pool threads on loopback, driven by 32 keep-alive client connections
// (one blocking client thread each, one request in flight per connection). Each iteration is a
// batch of 32 x 100 requests; the counters are the batch's requests per second and its 99th
// percentile latency.
//
// HelloWorld: GET "/" of the bare server answering "Hello world".
// Version: GET "/api/version" (open to everyone).
// GetState: GET "/api/play/get_state" with a live session (access token and refresh cookie of a
//   real login); skipped while the route table has no such route.
// Pfl: GET "/api/pfl" with the same session: the session check without a stored record read.
// ServiceState: GET "/api/service_state" with the same session (the record read goes through
//   the brain's storage proxy, a round trip to the brain thread).
// The ratios asked for are each route's requests/s over HelloWorld's, same run.
//
//     taskset -c 2,3 bench_player_rest --benchmark_repetitions=5
//         --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// `wrk -t2 -c32 -d10s http://127.0.0.1:<port>/api/version` repeats it from outside: with
// KARBIS_BENCH_REST_HOLD=<seconds> the program prints both ports and the session headers, then
// keeps the servers up that long before the first benchmark runs; when its standard input ends
// first, the program ends there (bench/player/rest_wrk.py drives it so).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/DiscardLog.h"
#include "brain/VexoPlayerBrain.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "json/json_value.h"
#include "records/PlayerStorage.h"
#include "rest/RestController.h"
#include "text/text_conv.h"
#include "web/internal/RestinioNative.h"

namespace {

namespace stdfs = std::filesystem;

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr size_t kPoolThreads = 10;
constexpr size_t kConnections = 32;
constexpr size_t kRequestsPerConnection = 100;

// ---- a blocking HTTP/1.1 keep-alive client connection

class Connection {
public:
    explicit Connection(uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || ::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        const int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the request and reads one whole reply; its status, or 0 when the connection failed.
    // The reply's text goes to `reply` when given.
    int Exchange(const std::string& request, std::string* reply = nullptr) {
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return 0;
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            const size_t end = _buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                const size_t field = FindField(_buffer, end, "content-length:");
                if (field != std::string::npos)
                    length = std::strtoul(_buffer.c_str() + field, nullptr, 10);
                if (_buffer.size() >= end + 4 + length) {
                    const int status = std::atoi(_buffer.c_str() + 9);
                    if (reply != nullptr)
                        reply->assign(_buffer, 0, end + 4 + length);
                    _buffer.erase(0, end + 4 + length);
                    return status;
                }
            }
            char chunk[16384];
            const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return 0;
            _buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    // The position after the header name (compared without regard to case) within the head.
    static size_t FindField(const std::string& text, size_t headEnd, const char* lowerName) {
        const size_t nameSize = std::char_traits<char>::length(lowerName);
        for (size_t at = text.find("\r\n"); at != std::string::npos && at < headEnd; at = text.find("\r\n", at + 2)) {
            if (at + 2 + nameSize > headEnd)
                break;
            bool same = true;
            for (size_t i = 0; i < nameSize && same; ++i)
                same = std::tolower(static_cast<unsigned char>(text[at + 2 + i])) == lowerName[i];
            if (same)
                return at + 2 + nameSize;
        }
        return std::string::npos;
    }

    int _fd = -1;
    std::string _buffer;
};

// ---- the two servers

// The library's own smallest server: every request answered "Hello world".
class HelloWorldServer {
public:
    HelloWorldServer() {
        using Traits = restinio::default_traits_t;
        restinio::server_settings_t<Traits> settings;
        settings.port(0)
            .address("127.0.0.1")
            .request_handler([](restinio::request_handle_t request) {
                return request->create_response()
                    .append_header(restinio::http_field::content_type, "text/plain")
                    .set_body("Hello world")
                    .done();
            })
            .acceptor_post_bind_hook(
                [this](restinio::asio_ns::ip::tcp::acceptor& acceptor) { _port = acceptor.local_endpoint().port(); });
        _server = std::make_unique<restinio::http_server_t<Traits>>(restinio::external_io_context(_io),
                                                                     std::move(settings));
        _work.emplace(restinio::asio_ns::make_work_guard(_io));
        for (size_t i = 0; i < kPoolThreads; ++i)
            _threads.emplace_back([this] { _io.run(); });
        _server->open_sync();
    }
    ~HelloWorldServer() {
        _server->close_sync();
        _work.reset();
        _io.stop();
        for (std::thread& thread : _threads)
            thread.join();
    }
    uint16_t Port() const { return _port.load(); }

private:
    restinio::asio_ns::io_context _io;
    std::optional<restinio::asio_ns::executor_work_guard<restinio::asio_ns::io_context::executor_type>> _work;
    std::unique_ptr<restinio::http_server_t<restinio::default_traits_t>> _server;
    std::vector<std::thread> _threads;
    std::atomic<uint16_t> _port{0};
};

// A test brain (no audio) whose REST server listens on a loopback port the system picks, and a
// session of its local administrator from a real login.
class PlayerServer {
public:
    PlayerServer() {
        std::string pattern = (stdfs::temp_directory_path() / "karbis_bench_rest_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _folder = pattern.c_str();
        auto params = std::make_shared<VexoPlayer::PlayerParametersValue>();
        params->RestIpAddr = L"127.0.0.1";
        params->RestPort = 0;
        VexoPlayer::BrainInfo info;
        info.StorageRootPath = text::UTF8_UTF16(_folder.string());
        info.TimeEventsOff = true;
        info.TestMode = true;
        info.ProcessorMode = true;
        info.AdminHashIterations = 1000;
        info.DefaultValues = {{VexoPlayer::PlayerParametersValue::GetTypeIdText(), params}};
        _brain = std::make_unique<VexoPlayer::Brain>(info);
        if (!_brain->Init().IsOk() || !_brain->Start().IsOk())
            throw std::runtime_error("brain start failed");
        auto* rest = _brain->FindController<VexoPlayer::RestController>(2);
        for (int i = 0; i < 3000 && _port == 0; ++i) {
            _brain->DoVoidFuncSync([&] { _port = rest->BoundPort(); });
            if (_port == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (_port == 0)
            throw std::runtime_error("the REST server did not open");
        _Login();
    }
    ~PlayerServer() {
        _brain->Stop();
        _brain->Deinit();
        _brain.reset();
        std::error_code ec;
        stdfs::remove_all(_folder, ec);
    }
    uint16_t Port() const { return _port; }
    const std::string& SessionHeaders() const { return _session; }

private:
    void _Login() {
        const std::string body = R"({"Login":"admin","Password":"zamex","Fingerprint":"bench"})";
        const std::string request = "POST /api/identity/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        std::string reply;
        Connection(_port).Exchange(request, &reply);
        const size_t cookie = reply.find("refreshToken=");
        const size_t token = reply.find("\"JwtToken\":\"");
        if (cookie == std::string::npos || token == std::string::npos)
            throw std::runtime_error("login failed: " + reply);
        const size_t cookieEnd = reply.find(';', cookie);
        const size_t tokenStart = token + 12;
        _session = "Authorization: Bearer " + reply.substr(tokenStart, reply.find('"', tokenStart) - tokenStart) +
                   "\r\nCookie: " + reply.substr(cookie, cookieEnd - cookie) + "\r\n";
    }

    stdfs::path _folder;
    std::unique_ptr<VexoPlayer::Brain> _brain;
    uint16_t _port = 0;
    std::string _session;
};

HelloWorldServer& Hello() {
    static HelloWorldServer server;
    return server;
}

PlayerServer& Player() {
    static PlayerServer server;
    return server;
}

std::string Get(const std::string& path, const std::string& headers = std::string()) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// One batch: every connection sends its requests one after the other; the counters of the run.
void RunBatches(benchmark::State& state, uint16_t port, const std::string& request) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (size_t i = 0; i < kConnections; ++i)
        connections.push_back(std::make_unique<Connection>(port));
    if (const int status = connections.front()->Exchange(request); status != 200) {
        state.SkipWithError(("the route answers " + std::to_string(status)).c_str());
        return;
    }
    std::vector<double> latencies;
    size_t requests = 0;
    std::atomic<size_t> failures{0};
    for (auto _ : state) {
        std::vector<std::vector<double>> perConnection(kConnections);
        std::vector<std::thread> clients;
        for (size_t c = 0; c < kConnections; ++c)
            clients.emplace_back([&, c] {
                perConnection[c].reserve(kRequestsPerConnection);
                for (size_t r = 0; r < kRequestsPerConnection; ++r) {
                    const auto begin = std::chrono::steady_clock::now();
                    if (connections[c]->Exchange(request) != 200)
                        ++failures;
                    perConnection[c].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
                }
            });
        for (std::thread& client : clients)
            client.join();
        for (const std::vector<double>& own : perConnection)
            latencies.insert(latencies.end(), own.begin(), own.end());
        requests += kConnections * kRequestsPerConnection;
    }
    if (failures.load() != 0)
        state.SkipWithError("a request failed");
    std::sort(latencies.begin(), latencies.end());
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    if (!latencies.empty())
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

// Both servers up for an outside client (wrk) before the first benchmark, when asked for.
void HoldForOutsideClients() {
    static const bool held = [] {
        const char* seconds = std::getenv("KARBIS_BENCH_REST_HOLD");
        if (seconds == nullptr)
            return false;
        std::printf("hello world: http://127.0.0.1:%u/\nplayer: http://127.0.0.1:%u/\nsession headers:\n%s",
                    Hello().Port(), Player().Port(), Player().SessionHeaders().c_str());
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (::poll(&input, 1, static_cast<int>(std::min<int64_t>(left, 1000))) <= 0)
                continue;
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0)
                std::exit(0);
        }
        return true;
    }();
    (void)held;
}

void HelloWorld(benchmark::State& state) {
    HoldForOutsideClients();
    RunBatches(state, Hello().Port(), Get("/"));
}

void Version(benchmark::State& state) {
    HoldForOutsideClients();
    RunBatches(state, Player().Port(), Get("/api/version"));
}

void GetState(benchmark::State& state) {
    HoldForOutsideClients();
    RunBatches(state, Player().Port(), Get("/api/play/get_state", Player().SessionHeaders()));
}

void Pfl(benchmark::State& state) {
    HoldForOutsideClients();
    RunBatches(state, Player().Port(), Get("/api/pfl", Player().SessionHeaders()));
}

void ServiceState(benchmark::State& state) {
    HoldForOutsideClients();
    RunBatches(state, Player().Port(), Get("/api/service_state", Player().SessionHeaders()));
}

}  // namespace

BENCHMARK(HelloWorld)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Version)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GetState)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pfl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ServiceState)->UseRealTime()->Unit(benchmark::kMillisecond);
