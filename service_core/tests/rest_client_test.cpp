// The REST client against real sockets on the loopback address: a raw one-connection server of
// the test's own for the exact request bytes and hand-made replies, and the stand-in hardware
// service (tools/hardware_rest_standin.py) for the appliance's three paths and its faults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "child_program.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "web/RestClient.h"

namespace rest_client_test {

namespace stdfs = std::filesystem;
using Core::QueryBehavior;
using Core::QueryMethods;
using Core::RestClient;

// Accepts connections on 127.0.0.1 and answers each with `reply` once the request is whole
// (headers and Content-Length body), keeping the bytes received. `Silent` answers nothing and
// keeps the connection open until the client closes it.
class RawServer {
public:
    // Port 0 in the bind address lets the kernel pick a free port, and getsockname reads the
    // choice back. If bind, listen or getsockname fails, the port stays 0.
    explicit RawServer(std::string reply, bool silent = false) : _reply(std::move(reply)), _silent(silent) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(_fd, 16) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            _port = ntohs(addr.sin_port);
        // The thread starts in the constructor body and not in the initializer list, because
        // _Serve uses _mutex and _requests, which are declared after _thread and must be
        // constructed first.
        _thread = std::thread([this] { _Serve(); });
    }
    ~RawServer() {
        // The order matters: the flag ends the loops, the shutdown stops the listening, and the
        // descriptor is closed only after the join, so the thread cannot poll a number the system
        // has already given to another file.
        _stop = true;
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    uint16_t Port() const { return _port; }
    // Returns a copy taken under the lock, since the server thread may append while the caller
    // still reads.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

private:
    // A request without a Content-Length header is whole at the blank line. With one, the body
    // length counts too: a blank line found at offset 60 and a length of 9 need 60 + 4 + 9 = 73
    // bytes. A match past the blank line lies in the body and is ignored. The search is
    // case-sensitive and so relies on the spelling the client uses.
    static bool Complete(const std::string& data) {
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        const size_t cl = data.find("Content-Length: ");
        if (cl == std::string::npos || cl > end)
            return true;
        return data.size() >= end + 4 + std::stoul(data.substr(cl + 16));
    }
    void _Serve() {
        while (!_stop) {
            // The wait is cut into steps of 100 ms so that the loop sees _stop soon, even when no
            // client comes.
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string data;
            char chunk[4096];
            while (!Complete(data)) {
                pollfd q{c, POLLIN, 0};
                // A client that goes quiet for 10 s ends the reading. What came so far is still
                // recorded below, so a half-sent request shows up in Requests() as it was.
                if (::poll(&q, 1, 10000) <= 0)
                    break;
                const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                data.append(chunk, static_cast<size_t>(n));
            }
            {
                // The request is stored before the first reply byte goes out. A caller that has
                // its reply can therefore read Requests().back() and find its own request there.
                std::lock_guard<std::mutex> lock(_mutex);
                _requests.push_back(data);
            }
            if (_silent) {
                pollfd q{c, POLLIN, 0};
                // Bytes that still arrive are read and dropped. The loop ends when the server
                // stops, when poll fails, or when recv returns 0 or less, which is how the
                // client's close shows up. A poll that times out returns 0 and just goes round
                // again.
                while (!_stop && ::poll(&q, 1, 100) >= 0 && !(q.revents & POLLIN && ::recv(c, chunk, sizeof chunk, 0) <= 0))
                    ;
            } else {
                size_t sent = 0;
                // send may take only part of a large reply, so the loop goes on from the bytes
                // already sent. MSG_NOSIGNAL turns a write to a closed connection into an error
                // return; without it SIGPIPE would end the whole test process when a client hangs
                // up early.
                while (sent < _reply.size()) {
                    const ssize_t n = ::send(c, _reply.data() + sent, _reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += static_cast<size_t>(n);
                }
            }
            ::close(c);
        }
    }

    std::string _reply;
    bool _silent;
    int _fd = -1;
    uint16_t _port = 0;
    // Atomic because the destructor sets it on one thread while _Serve reads it on another.
    std::atomic<bool> _stop{false};
    std::thread _thread;
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
};

// A port on which nothing listens: bound, then closed.
uint16_t ClosedPort() {
    // The return value is read before the local server is destroyed, and its destructor closes the
    // socket before the caller gets the number.
    RawServer server("");
    return server.Port();
}

// Looks through the log shared by the whole process, so a caller clears it first if it must not
// find records of an earlier request.
bool LogHas(const std::wstring& part) {
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            return true;
    return false;
}

JSON::Value ParseJson(const std::string& text) {
    JSON::Value value;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On a parse failure the test is marked failed and goes on with whatever value holds.
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), value)) << text;
    return value;
}

TEST(RestClient, RequestBytesFollowTheMethodHeadersAndBody) {
    RawServer server("HTTP/1.1 204 No Content\r\n\r\n");
    RestClient client(L"127.0.0.1", server.Port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";

    QueryBehavior get;
    get.Path = L"/api/hardware/device_info?x=1";
    // Given as B before A, while the expected bytes have A before B: the headers go out ordered by
    // name, between User-Agent and the client's own closing headers.
    get.Headers = {{L"B", L"2"}, {L"A", L"1"}};
    get.Body = ParseJson("{\"ignored\":true}");  // never sent with GET
    QueryBehavior putBody;
    putBody.Method = QueryMethods::Put;
    putBody.Path = L"/api/hardware/frequency";
    putBody.Body = L"ab\u00e9\u20ac";  // "ab" + 2 + 3 bytes: the JSON text "\"abé€\"" is 9 bytes
    // With no body set, the expected PUT has neither Content-Type nor Content-Length, and it has
    // no Accept line, which only the GET shows.
    QueryBehavior putEmpty;
    putEmpty.Method = QueryMethods::Put;
    putEmpty.Path = L"/p";

    struct Case {
        const QueryBehavior* behavior;
        std::string expected;
    } cases[] = {
        {&get, "GET /api/hardware/device_info?x=1 HTTP/1.1\r\n" + host +
                   "User-Agent: Melvar-Client\r\nA: 1\r\nB: 2\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {&putBody, "PUT /api/hardware/frequency HTTP/1.1\r\n" + host +
                       "User-Agent: Melvar-Client\r\nContent-Type: application/json\r\nContent-Length: 9\r\n"
                       "Connection: close\r\n\r\n\"ab\xc3\xa9\xe2\x82\xac\""},
        {&putEmpty, "PUT /p HTTP/1.1\r\n" + host + "User-Agent: Melvar-Client\r\nConnection: close\r\n\r\n"},
    };
    // One server takes the cases in turn and its request list keeps growing, so the last entry
    // belongs to the query just made.
    for (const Case& c : cases) {
        JSON::Value reply;
        EXPECT_TRUE(client.ExecQuery(*c.behavior, reply));
        ASSERT_FALSE(server.Requests().empty());
        EXPECT_EQ(server.Requests().back(), c.expected);
    }

    // A 7-byte body given as text, and the host line of a client that never connects.
    RestClient remote(L"10.0.0.5", 8080);
    QueryBehavior put7;
    put7.Method = QueryMethods::Put;
    put7.Path = L"/x";
    // BuildRequestText only composes the text, so no host has to answer at that address. The
    // length counts UTF-8 bytes and not characters: two brackets, two quotes and three bytes for
    // the euro sign make 7, though the text has 5 characters.
    const std::string text = remote.BuildRequestText(put7, L"[\"\u20ac\"]");
    EXPECT_NE(text.find("\r\nHost: 10.0.0.5:8080\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Length: 7\r\nConnection: close\r\n\r\n[\"\xe2\x82\xac\"]"), std::string::npos);
    // What follows the blank line must be exactly the announced 7 bytes, with no line end after
    // the body.
    EXPECT_EQ(text.size() - text.find("\r\n\r\n") - 4, 7u);
}

TEST(RestClient, AnOverlongLineIsCutButKeepsItsLineEnd) {
    RestClient client(L"127.0.0.1", 1);
    QueryBehavior get;
    get.Path = L"/" + std::wstring(5000, L'a');
    const std::string text = client.BuildRequestText(get, L"");
    const size_t end = text.find("\r\n");
    // Uncut, the line would be 4 + 5001 + 9 = 5014 characters long: the method with its space, the
    // path, and the version with its space. It is cut to 2044, and the line end follows, so that
    // the Host header still begins a line of its own.
    EXPECT_EQ(end, 2044u);
    EXPECT_EQ(text.substr(end + 2, 6), "Host: ");
}

TEST(RestClient, RepliesAsOneTable) {
    struct Case {
        const char* name;
        std::string reply;
        // Goes into ParseJsonReply and so selects what ExecQuery judges the reply by.
        bool parse;
        // 0 stands for a status line from which no code could be read, as in the row without a
        // reason phrase.
        int32_t status;
        std::wstring body;
        // With parsing on, the body alone decides: a 500 with valid JSON succeeds, while a 200
        // with HTML and a 404 with an empty body fail. With parsing off, the status decides: 204
        // succeeds and 500 fails.
        bool execQuery;
        // Whether the log must hold the record about an unreadable status. The rows with false
        // check that it is absent.
        bool statusRecord;
    } cases[] = {
        {"404 without a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, 404, L"", false, false},
        {"status line without a reason phrase", "HTTP/1.1 200\r\n\r\n{\"a\":1}", true, 0, L"{\"a\":1}", true, true},
        {"500 with a JSON body", "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"e\":2}", true, 500, L"{\"e\":2}", true,
         false},
        {"a body that is no JSON", "HTTP/1.1 200 OK\r\n\r\n<html>", true, 200, L"<html>", false, false},
        {"204 without parsing", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, L"", true, false},
        {"500 without parsing", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, 500, L"", false, false},
        {"no header end", "HTTP/1.0 200 OK\r\nX: y", false, 200, L"", true, false},
        {"UTF-8 body", "HTTP/1.1 200 OK\r\n\r\n\"\xd0\x9f\"", true, 200, L"\"\u041f\"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sends two requests to this server, one by ExecQueryWithResult and one by
        // ExecQuery, and both get the same reply.
        RawServer server(c.reply);
        RestClient client(L"127.0.0.1", server.Port());
        QueryBehavior behavior;
        behavior.Path = L"/api/hardware/frequency";
        behavior.ParseJsonReply = c.parse;
        // Cleared for each row, since a status record left by the row before would satisfy the
        // search below.
        karbis_test::ProcessLog()->Clear();
        const Core::QueryResult result = client.ExecQueryWithResult(behavior);
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.Body, c.body);
        // Compared with the expected flag before the second query is made, so the record can only
        // come from the first one. The reply is converted to UTF-16 because the log holds wide
        // text.
        EXPECT_EQ(LogHas(L"Failed to extract status code from response. Response: " + text::UTF8_UTF16(c.reply)),
                  c.statusRecord);
        JSON::Value reply;
        EXPECT_EQ(client.ExecQuery(behavior, reply), c.execQuery);
    }
}

TEST(RestClient, FailuresAreBoundedLoggedAndAnsweredAsStatusZero) {
    RawServer silent("", true);
    // The 2097152 body bytes are twice the 1048576 the client accepts, so it gives up in the
    // middle of the reply while the server is still sending.
    RawServer huge("HTTP/1.1 200 OK\r\n\r\n" + std::string(2 * 1024 * 1024, 'x'));
    struct Case {
        const char* name;
        std::wstring host;
        uint16_t port;
        // The part of the record that names the step which failed: resolve, connect or read_some.
        // The texts of the system's own errors are left out, as they differ between machines. The
        // name under .invalid is reserved and does not resolve.
        const wchar_t* logged;
    } cases[] = {
        {"refused", L"127.0.0.1", ClosedPort(), L": connect: "},
        {"silent server", L"127.0.0.1", silent.Port(), L": read_some: no complete reply within 3000 ms"},
        {"2 MiB reply", L"127.0.0.1", huge.Port(), L": read_some: reply longer than 1048576 bytes"},
        {"host that does not resolve", L"no-such-host.invalid", 80, L": resolve: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestClient client(c.host, c.port);
        karbis_test::ProcessLog()->Clear();
        QueryBehavior behavior;
        behavior.Path = L"/api/hardware/device_info";
        // The steady clock is used because a change of the system time during the wait must not
        // alter the measured span.
        const auto start = std::chrono::steady_clock::now();
        const Core::QueryResult result = client.ExecQueryWithResult(behavior);
        // The bounds are 3 s for connecting and 3 s for the reply; a busy machine gets slack.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(result.Status, 0);
        EXPECT_TRUE(result.Body.empty());
        EXPECT_TRUE(LogHas(L"RestClient. Request to " + c.host + L":" + std::to_wstring(c.port) + L" failed")) ;
        EXPECT_TRUE(LogHas(c.logged)) << text::UTF16_UTF8(c.logged);
        JSON::Value reply;
        // The same failure is asked for in both modes: without parsing, status 0 is no success,
        // and with parsing, the empty body is no JSON. Each row thus makes three requests, and the
        // silent server costs the reply limit each time.
        EXPECT_FALSE(client.ExecQuery(behavior, reply));
        behavior.ParseJsonReply = true;
        EXPECT_FALSE(client.ExecQuery(behavior, reply));
    }
}

TEST(RestClient, LoggedQueryNamesMethodPathHeadersAndBody) {
    RawServer server("HTTP/1.1 200 OK\r\n\r\n");
    RestClient client(L"127.0.0.1", server.Port());
    QueryBehavior behavior;
    behavior.Method = QueryMethods::Put;
    behavior.Path = L"/api/hardware/device_parameters";
    behavior.Headers = {{L"X-B", L"2"}, {L"X-A", L"1"}};
    // Without this switch the record searched for below is not to be expected.
    behavior.LogQuery = true;
    karbis_test::ProcessLog()->Clear();
    // The body is handed over as ready text, and behavior.Body stays unset. The record must
    // therefore show the text passed here.
    client.ExecByQueryWithBody(behavior, L"{\"p\":1}");
    // The record has no space between method and path, lists the headers by name and not in the
    // given order, and has two spaces before the body.
    EXPECT_TRUE(LogHas(L"PUT/api/hardware/device_parameters header: X-A=1 X-B=2  body: {\"p\":1}"));
}

// tools/hardware_rest_standin.py in a child process, killed when dropped.
class HardwareStandIn {
public:
    // Writes the script into a new folder, starts the program and waits up to 20 s for the line
    // with its port. Whatever goes wrong on the way, the port stays 0, so a test checks Port()
    // before it goes on.
    explicit HardwareStandIn(const std::string& script) {
        std::string tmpl = (stdfs::temp_directory_path() / "karbis-hwstandin-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, hence the modifiable string. The
        // folder is remembered only on success, so the destructor does not remove one that was
        // never made.
        if (::mkdtemp(tmpl.data()) == nullptr)
            return;
        _dir = tmpl;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child is started and reads it.
        std::ofstream(_dir / "script.json") << script;
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(KARBIS_SOURCE_DIR) + "/tools/hardware_rest_standin.py",
                                         "--script", (_dir / "script.json").string(),
                                         "--transcript", (_dir / "transcript.jsonl").string()};
        int fd = -1;
        _pid = karbis_test::SpawnWithStdoutPipe(std::move(args), fd);
        if (_pid < 0)
            return;
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Three things end the wait: a port was read, the deadline passed, or the pipe reached its
        // end because the child quit.
        while (_port == 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char chunk[64];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            out.append(chunk, static_cast<size_t>(n));
            // The line counts only once its newline has come. A read that ends within the number,
            // say after "PORT 41" of "PORT 41234", would otherwise give port 41. The digits begin
            // at offset 5.
            if (out.rfind("PORT ", 0) == 0 && out.find('\n') != std::string::npos)
                _port = static_cast<uint16_t>(std::atoi(out.c_str() + 5));
        }
        ::close(fd);
    }
    ~HardwareStandIn() {
        // The child goes first, because it writes its transcript into the folder that is removed
        // next. The error code overload keeps remove_all from throwing out of a destructor.
        karbis_test::KillChild(_pid);
        std::error_code ec;
        if (!_dir.empty())
            stdfs::remove_all(_dir, ec);
    }
    uint16_t Port() const { return _port; }
    // The raw request bytes the stand-in received, in order.
    std::vector<std::string> RawRequests() const {
        std::vector<std::string> raw;
        std::ifstream in(_dir / "transcript.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            JSON::Value value;
            // A line that is no valid JSON is skipped, so a missing entry shows up as a difference
            // in the caller's comparison.
            if (!JSON::Value::Parse(std::string_view(line), value))
                continue;
            std::string bytes;
            for (wchar_t c : value.TryGet(L"raw", std::wstring()))
                bytes.push_back(static_cast<char>(c));  // Latin-1: one byte a character
            raw.push_back(bytes);
        }
        return raw;
    }

private:
    stdfs::path _dir;
    pid_t _pid = -1;
    uint16_t _port = 0;
};

TEST(RestClient, TheHardwarePathsReachTheStandInByteForByte) {
    HardwareStandIn standIn(R"({"device_info": {"SerialNumber": "QM100-7"}, "frequency": {"Frequency": 87.5}})");
    ASSERT_NE(standIn.Port(), 0);
    RestClient client(L"127.0.0.1", standIn.Port());
    // Collects the expected bytes in the order of the queries: one request for device_info and
    // three for each of the other two paths, seven in all.
    std::vector<std::string> sent;
    for (const wchar_t* path : {L"/api/hardware/device_info", L"/api/hardware/frequency",
                                L"/api/hardware/device_parameters"}) {
        QueryBehavior get;
        get.Path = path;
        get.ParseJsonReply = true;
        JSON::Value reply;
        EXPECT_TRUE(client.ExecQuery(get, reply)) << text::UTF16_UTF8(path);
        // Built from the same behavior that was just executed, so the text must equal what went
        // over the wire.
        sent.push_back(client.BuildRequestText(get, L""));
        if (std::wstring(path) == L"/api/hardware/device_info") {
            EXPECT_EQ(reply.TryGet(L"SerialNumber", std::wstring()), L"QM100-7");
            continue;
        }
        QueryBehavior put;
        put.Method = QueryMethods::Put;
        put.Path = path;
        // The two bytes D0 96 are the UTF-8 form of U+0416. A letter outside ASCII shows that the
        // body survives the way out and back.
        put.Body = ParseJson("{\"Value\":\"\xd0\x96\"}");
        put.ParseJsonReply = true;
        EXPECT_TRUE(client.ExecQuery(put, reply));
        sent.push_back(client.BuildRequestText(put, put.Body.GetString()));
        EXPECT_TRUE(client.ExecQuery(get, reply));
        sent.push_back(client.BuildRequestText(get, L""));
        EXPECT_EQ(reply.TryGet(L"Value", std::wstring()), L"\u0416");
    }
    // The queries ran one after another, so the order of the transcript is fixed and the lists can
    // be compared whole.
    EXPECT_EQ(standIn.RawRequests(), sent);
}

TEST(RestClient, ScriptedFaultsOfTheStandInAreFailures) {
    HardwareStandIn standIn(R"({"faults": {
        "/api/hardware/device_info": "http500",
        "/api/hardware/frequency": "non_json",
        "/api/hardware/device_parameters": "close"}})");
    ASSERT_NE(standIn.Port(), 0);
    RestClient client(L"127.0.0.1", standIn.Port());
    QueryBehavior behavior;
    // Off, so that the status decides. With parsing on, a 500 whose body is valid JSON would count
    // as success.
    behavior.ParseJsonReply = false;
    JSON::Value reply;
    behavior.Path = L"/api/hardware/device_info";
    EXPECT_FALSE(client.ExecQuery(behavior, reply));  // 500 is no success
    EXPECT_EQ(client.ExecQueryWithResult(behavior).Status, 500);
    behavior.Path = L"/api/hardware/frequency";
    behavior.ParseJsonReply = true;
    EXPECT_FALSE(client.ExecQuery(behavior, reply));  // not JSON
    behavior.Path = L"/api/hardware/device_parameters";
    EXPECT_FALSE(client.ExecQuery(behavior, reply));  // closed without a reply: empty body
    EXPECT_EQ(client.ExecQueryWithResult(behavior).Status, 0);

    HardwareStandIn serial(R"({"faults": {"/api/hardware/device_info": "empty_serial"}})");
    RestClient serialClient(L"127.0.0.1", serial.Port());
    behavior.Path = L"/api/hardware/device_info";
    ASSERT_TRUE(serialClient.ExecQuery(behavior, reply));
    // The default is "x" and not an empty string, so that a serial number that is present but
    // empty can be told from a missing one.
    EXPECT_EQ(reply.TryGet(L"SerialNumber", std::wstring(L"x")), L"");

    HardwareStandIn slow(R"({"faults": {"/api/hardware/frequency": {"delay": 10}}})");
    RestClient slowClient(L"127.0.0.1", slow.Port());
    behavior.Path = L"/api/hardware/frequency";
    EXPECT_FALSE(slowClient.ExecQuery(behavior, reply));
}

TEST(RestClient, OneClientServesEightThreads) {
    HardwareStandIn standIn(R"({"device_info": {"SerialNumber": "S"}})");
    ASSERT_NE(standIn.Port(), 0);
    // One const client is shared by all the threads, while the behavior and the reply are local to
    // each pass of the loop.
    const RestClient client(L"127.0.0.1", standIn.Port());
    // The threads only count their successes, and the main thread checks the sum: 8 threads with 5
    // queries each must give 40.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                QueryBehavior behavior;
                behavior.Path = L"/api/hardware/device_info";
                behavior.ParseJsonReply = true;
                JSON::Value reply;
                if (client.ExecQuery(behavior, reply) && reply.TryGet(L"SerialNumber", std::wstring()) == L"S")
                    ++good;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
}

}  // namespace rest_client_test
