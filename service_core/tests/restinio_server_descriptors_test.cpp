// The HTTP server out of descriptors: a child of this test program runs a listener under a low
// descriptor limit, the test uses the descriptors up with idle connections of its own and checks
// that a fresh client is answered or refused at once, that the child does not spin, and that it
// serves again once the idle connections have gone.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "restinio_test_util.h"
#include "web/RestinioRouter.h"

namespace restinio_server_descriptors_test {

using namespace Web::Restinio;

constexpr const char* kChildVariable = "KARBIS_HTTP_DESCRIPTOR_CHILD";
constexpr const char* kTestName = "RestinioHttpServerDescriptors.UsedUpByIdleConnectionsTheListenerRefusesAtOnceAndRecovers";
// Descriptors the child may open beyond those it holds when it lowers its limit: fewer than the
// connections one peer may hold, so the descriptors run out first.
constexpr rlim_t kHeadroom = 20;
constexpr size_t kIdleConnections = 120;

class DescriptorPingRouter : public Router {
public:
    DescriptorPingRouter() : Router(false, nullptr) {
        Add(HttpMethod::Get, "/ping",
            [this](const RequestHandle& r, const RouteParams&) { return Reply(r, 200, std::string_view("pong")); });
    }
};

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++n;
        ::closedir(dir);
    }
    return n;
}

// The child: a listener under a limit a little above what it holds, its port on standard
// output, then serving until the test kills it (at most a minute).
void RunChild() {
    restinio_test_util::RunningServer<DescriptorPingRouter> server(std::make_unique<DescriptorPingRouter>(), 0, std::nullopt,
                                                                   std::chrono::seconds(30), 10);
    if (!server.WaitOpened())
        std::_Exit(2);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors()) + kHeadroom;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::_Exit(3);
    const std::string line = "PORT " + std::to_string(server.Port()) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::_Exit(4);
    for (int i = 0; i < 600; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(5);
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Outcome { Answered, Refused, Silent };

// A fresh client's request: answered (a status line), refused (closed or reset without one),
// or nothing within `limit`.
Outcome FreshRequest(uint16_t port, std::chrono::milliseconds limit, std::string* status = nullptr) {
    const int fd = Connect(port);
    if (fd < 0)
        return Outcome::Refused;
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    Outcome outcome = Outcome::Silent;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        outcome = Outcome::Refused;
    } else {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (outcome == Outcome::Silent) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[512];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                reply.append(buffer, static_cast<size_t>(n));
            if (reply.find("\r\n") != std::string::npos)
                outcome = Outcome::Answered;
            else if (n <= 0)
                outcome = Outcome::Refused;
        }
    }
    if (status)
        *status = reply.substr(0, reply.find("\r\n"));
    ::close(fd);
    return outcome;
}

// User and system time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

TEST(RestinioHttpServerDescriptors, UsedUpByIdleConnectionsTheListenerRefusesAtOnceAndRecovers) {
    if (std::getenv(kChildVariable) != nullptr) {
        RunChild();
        return;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    std::vector<std::string> args{"/usr/bin/env", std::string(kChildVariable) + "=1"};
    std::istringstream sanitizer(karbis_test::kDescriptorChildEnvironment);
    for (std::string word; sanitizer >> word;)
        args.push_back(word);
    args.push_back(std::string(self, static_cast<size_t>(n)));
    args.push_back(std::string("--gtest_filter=") + kTestName);
    int out = -1;
    pid_t child = karbis_test::SpawnWithStdoutPipe(args, out);
    ASSERT_GT(child, 0);
    std::string line;
    pollfd p{out, POLLIN, 0};
    // gtest writes its own lines first.
    const auto portLine = [&] {
        const size_t at = line.rfind("PORT ");
        return at != std::string::npos && line.find('\n', at) != std::string::npos;
    };
    while (!portLine() && line.size() < 65536 && ::poll(&p, 1, 60000) > 0) {
        char c[64];
        const ssize_t got = ::read(out, c, sizeof c);
        if (got <= 0)
            break;
        line.append(c, static_cast<size_t>(got));
    }
    ::close(out);
    const uint16_t port = portLine() ? static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind("PORT ") + 5)) : 0;
    ASSERT_NE(port, 0) << "child said: " << line;
    ASSERT_EQ(FreshRequest(port, std::chrono::seconds(10)), Outcome::Answered);

    // More idle connections than the child has descriptors: it takes what it can hold.
    std::vector<int> idle;
    for (size_t i = 0; i < kIdleConnections; ++i) {
        const int fd = Connect(port);
        if (fd >= 0)
            idle.push_back(fd);
    }
    std::string status;
    const Outcome fresh = FreshRequest(port, std::chrono::seconds(1), &status);
    EXPECT_NE(fresh, Outcome::Silent) << "no answer within 1 s with " << idle.size() << " idle connections";

    // Over a short window the child, holding its descriptors, stays under a tenth of a core.
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long before = CpuTicks(child);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = static_cast<double>(CpuTicks(child) - before) / static_cast<double>(ticksPerSecond) / seconds;
    EXPECT_LT(share, 0.10) << "the child used " << share * 100 << " % of a core";

    for (int fd : idle)
        ::close(fd);
    EXPECT_TRUE(restinio_test_util::WaitFor(
        [&] { return FreshRequest(port, std::chrono::seconds(2), &status) == Outcome::Answered; },
        std::chrono::seconds(10)))
        << "no service once the idle connections had gone";
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    karbis_test::KillChild(child);
}

}  // namespace restinio_server_descriptors_test
