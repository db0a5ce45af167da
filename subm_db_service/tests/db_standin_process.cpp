/*
 * Runs a Python script as a child process that plays the database service for tests. The
 * constructor writes the scenario into a fresh directory, starts the script and learns its two
 * ports from its output. After that, tests steer it with single-line commands on the control port
 * and see what it did by reading its transcript file. The destructor ends the child before it
 * deletes the directory. A port of 0 after construction means the ports could not be read.
 */
#include "db_standin_process.h"

#include <arpa/inet.h>
#include <exception>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_program.h"
#include "text/text_conv.h"

namespace dbtest {

namespace {

// Reads stdout lines of the child until both numbers are known or 10 s pass.
bool ReadStandInPorts(int fd, uint16_t& port, uint16_t& control) {
    std::string buffer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && (port == 0 || control == 0)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // End of output or a read error means no more lines will come, so the wait ends at once
        // instead of lasting the full 10 s.
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring half a line or several. Only complete lines are used and the rest
        // waits: "PORT 50" followed by "01\n" gives 5001, not 50.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.rfind("PORT ", 0) == 0)
                port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
            else if (line.rfind("CONTROL ", 0) == 0)
                control = static_cast<uint16_t>(std::atoi(line.c_str() + 8));
        }
    }
    return port != 0 && control != 0;
}

}  // namespace

DbStandIn::DbStandIn(const std::string& scenario, const std::string& tlsDir, const std::string& tlsName) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "karbis-dbstandin-XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given. _dir is set only on success, so
    // the destructor has nothing to delete after a failure.
    if (::mkdtemp(tmpl.data()) == nullptr)
        return;
    _dir = tmpl;
    // The stream is a temporary that closes at the end of this statement, so the scenario is
    // complete on disk before the child starts.
    std::ofstream(_dir / "scenario.json") << scenario;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(KARBIS_SOURCE_DIR) + "/tools/db_service_standin.py",
                                     "--scenario",
                                     (_dir / "scenario.json").string(),
                                     "--transcript",
                                     (_dir / "transcript.jsonl").string(),
                                     "--root",
                                     _dir.string()};
    // Without a name the script gets no certificate options; with one, both the .pem and the .key
    // file are expected in tlsDir.
    if (!tlsName.empty()) {
        args.insert(args.end(), {"--cert", tlsDir + "/" + tlsName + ".pem", "--key", tlsDir + "/" + tlsName + ".key"});
    }
    int out = -1;
    _pid = karbis_test::SpawnWithStdoutPipe(std::move(args), out);
    if (_pid < 0)
        return;
    // Both ports are needed, so finding only one also counts as a failed start. The child's output
    // is not read after this.
    if (!ReadStandInPorts(out, _port, _control))
        _port = 0;
    ::close(out);
}

DbStandIn::~DbStandIn() {
    Kill();
    // With the error code a failed removal does not throw, which would end the program inside a
    // destructor.
    std::error_code ec;
    if (!_dir.empty())
        std::filesystem::remove_all(_dir, ec);
}

void DbStandIn::Kill() { karbis_test::KillChild(_pid); }

// Opens a new connection for each command and waits for one line in reply. A failed connect, a
// short send or silence leaves the answer without "ok", so each of them returns false.
bool DbStandIn::Control(const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(_control);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = command + "\n";
        // MSG_NOSIGNAL turns a connection closed by the child into an error return; otherwise
        // SIGPIPE could end the test process.
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            pollfd p{fd, POLLIN, 0};
            char chunk[256];
            // The 5 s limit applies to each wait for more data, not to the whole answer.
            while (answer.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer.rfind("ok", 0) == 0;
}

// Reads the file from the start on each call, so the result is a snapshot. A missing file gives an
// empty list.
std::vector<JSON::Value> DbStandIn::Transcript() const {
    std::vector<JSON::Value> lines;
    std::ifstream in(_dir / "transcript.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        JSON::Value value;
        // The last line may still be being written by the stand-in.
        try {
            // An incomplete line may make the parser return false or throw; either way it is
            // skipped and a later call can pick it up.
            if (JSON::Value::Parse(std::string_view(line), value))
                lines.push_back(std::move(value));
        } catch (const std::exception&) {
        }
    }
    return lines;
}

std::vector<JSON::Value> DbStandIn::Messages(const std::wstring& dir, const std::wstring& kind) const {
    std::vector<JSON::Value> found;
    for (JSON::Value& line : Transcript()) {
        if (line.TryGet(L"dir", std::wstring()) != dir)
            continue;
        const JSON::Value* msg = line.Find(L"msg");
        // The message is copied because the parsed lines go away when the loop ends.
        if (msg != nullptr && msg->TryGet(L"msg", std::wstring()) == kind)
            found.push_back(*msg);
    }
    return found;
}

bool DbStandIn::WaitMessages(const std::wstring& dir, const std::wstring& kind, size_t count,
                             std::chrono::milliseconds limit) const {
    // Each try reads and parses the transcript again. The count is a minimum, so further messages
    // do not make the wait fail.
    return WaitUntil([&] { return Messages(dir, kind).size() >= count; }, limit);
}

size_t DbStandIn::Accepted() const {
    size_t n = 0;
    for (const JSON::Value& line : Transcript())
        n += line.TryGet(L"dir", std::wstring()) == L"accepted" ? 1 : 0;
    return n;
}

}  // namespace dbtest
