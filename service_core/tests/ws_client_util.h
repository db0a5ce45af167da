/*
 * Joins a spawned Python client to the test by two pipes: commands go down one as lines, and a
 * reader thread parses the lines coming back into a list guarded by a mutex. The test never waits
 * on the thread itself; it polls copies of that list until enough events of a kind are there.
 * Shutdown runs through the child: its death ends its output, the reader sees end of file, and
 * only then can the thread be joined.
 */
#pragma once

// One python3-websockets client (tools/ws_test_client.py) for the tests of "/notify": started as
// a child process, its JSON event lines read on a thread of the test, killed when dropped.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.h"
#include "restinio_test_util.h"
#include "text/text_conv.h"

namespace ws_client_util {

inline std::string Tool() { return std::string(KARBIS_SOURCE_DIR) + "/tools/ws_test_client.py"; }

inline std::string Str(const JSON::Value& value, const wchar_t* name) {
    return text::UTF16_UTF8(value.TryGet(name, std::wstring()));
}

// The client: `headers` as "Name: value" lines, `protocols` offered, `extra` arguments of the tool.
class WsClient {
public:
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    WsClient(uint16_t port, const std::vector<std::string>& headers, const std::vector<std::string>& protocols = {},
             std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"/usr/bin/python3", Tool(), "--port", std::to_string(port)};
        for (const std::string& h : headers)
            args.insert(args.end(), {"--header", h});
        for (const std::string& p : protocols)
            args.insert(args.end(), {"--protocol", p});
        args.insert(args.end(), extra.begin(), extra.end());
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // File actions run in the order added, so these closes must follow the dup2 calls. A child
        // that kept in[1] would hold its own stdin open and never see its end.
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        _pid = restinio_test_util::Spawn(args, actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _stdin = in[1];
        // Started in the constructor's body, when _mutex and _events, declared after _reader,
        // already exist. The thread owns out[0] and closes it.
        _reader = std::thread([this, fd = out[0]] { _Read(fd); });
    }
    ~WsClient() {
        // Killing comes before joining: the reader blocks in read until the child's end of the
        // pipe is closed.
        Kill();
        if (_stdin >= 0)
            ::close(_stdin);
        if (_reader.joinable())
            _reader.join();
    }

    void Command(const std::string& line) {
        if (!TryCommand(line))
            ADD_FAILURE() << "command not written: " << line << " (" << std::strerror(errno) << "), last events: "
                          << _Tail();
    }
    // False when the client has ended (errno tells why).
    bool TryCommand(const std::string& line) {
        const std::string text = line + "\n";
        return _stdin < 0 || ::write(_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void Kill() {
        // kill with -1 would signal every process it may reach. Resetting _pid after the reaping
        // makes a second call, such as the destructor's, do nothing.
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

    std::vector<JSON::Value> Events(const std::string& kind = std::string()) const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<JSON::Value> out;
        for (const JSON::Value& e : _events)
            if (kind.empty() || Str(e, L"event") == kind)
                out.push_back(e);
        return out;
    }
    size_t Count(const std::string& kind) const { return Events(kind).size(); }
    // Counts from the client's start, not from this call: with two events already in, waiting for
    // one more takes n = 3.
    bool WaitCount(const std::string& kind, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return restinio_test_util::WaitFor([&] { return Count(kind) >= n; }, limit);
    }
    // Open or refused.
    bool WaitOpen() {
        // Either event ends the wait, so a refused client gives false without using up the time
        // limit.
        return restinio_test_util::WaitFor([&] { return Count("open") + Count("error") > 0; }) && Count("open") == 1;
    }

private:
    std::string _Tail() const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string out;
        // The test of the size keeps the unsigned subtraction from wrapping: 10 events start at 7,
        // 2 events at 0.
        for (size_t i = _events.size() > 3 ? _events.size() - 3 : 0; i < _events.size(); ++i)
            out += text::UTF16_UTF8(_events[i].GetString()) + " ";
        return out;
    }

    void _Read(int fd) {
        std::string buffer;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, static_cast<size_t>(n));
            // A read may end inside a line, and the rest stays in buffer for the next one. From
            // {"a":1}\n{"b the newline is at 7, 8 characters go and {"b waits. The erase sits in
            // the loop header so that the continue for a line that does not parse still removes
            // it.
            for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
                JSON::Value value;
                if (!JSON::Value::Parse(std::string_view(buffer.data(), end), value))
                    continue;
                std::lock_guard<std::mutex> lock(_mutex);
                // Bounded: a test reads at most this many events.
                if (_events.size() < 100000)
                    _events.push_back(std::move(value));
            }
        }
        ::close(fd);
    }

    pid_t _pid = -1;
    int _stdin = -1;
    std::thread _reader;
    mutable std::mutex _mutex;
    std::vector<JSON::Value> _events;
};

}  // namespace ws_client_util
