#pragma once
// Test support for the front-panel link: a listener that records what the link reports, plain
// blocking socket clients on loopback that read the service's frames, and the recording log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IFrontPanelListener.h"
#include "Message.h"
#include "RecordingDebugLog.h"
#include "graphics/QmScreen.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace frontpanel_test {

using Bytes = std::vector<uint8_t>;

class Recorder : public DotMatrix::IFrontPanelListener {
public:
    void Connected() override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_connected;
        _cv.notify_all();
    }
    void Disconnected() override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_disconnected;
        _cv.notify_all();
    }
    void Received(const DotMatrix::Message& message, uint64_t length) override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _frames.emplace_back(message.bytes, message.bytes + length);
            _cv.notify_all();
        }
        if (onReceived)
            onReceived();
        if (throwOnType != 0 && message.bytes[0] == 0xAA && message.bytes[1] == throwOnType)
            throw std::runtime_error("listener fault");
    }
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    bool WaitConnected(int count, int timeoutMs = 10000) {
        return WaitUntil([&] { return _connected >= count; }, timeoutMs);
    }
    bool WaitDisconnected(int count, int timeoutMs = 10000) {
        return WaitUntil([&] { return _disconnected >= count; }, timeoutMs);
    }
    bool WaitFrames(size_t count, int timeoutMs = 10000) {
        return WaitUntil([&] { return _frames.size() >= count; }, timeoutMs);
    }
    int Connects() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _connected;
    }
    int Disconnects() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _disconnected;
    }
    std::vector<Bytes> Frames() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _frames;
    }

    uint8_t throwOnType = 0;  // a message frame of this type makes Received raise
    std::function<void()> onReceived;  // runs inside Received, after the frame is recorded

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    int _connected = 0;
    int _disconnected = 0;
    std::vector<Bytes> _frames;
};

// A screen region frame of 8 x 8 pixels at x, its pixel bytes counting from x.
inline DotMatrix::Message Region(uint8_t x, uint64_t* length = nullptr) {
    DotMatrix::Message m{};
    const uint8_t head[] = {0xAA, 0x01, 0x00, x, 0x00, 8, 8};
    std::copy(std::begin(head), std::end(head), m.bytes);
    for (int i = 0; i < 8; ++i)
        m.bytes[7 + i] = static_cast<uint8_t>(x + i);
    if (length != nullptr)
        *length = 15;
    return m;
}
constexpr uint64_t kRegionLength = 15;

// A blocking client of 127.0.0.1:port bound to `source` first; -1 when it cannot connect.
inline int ConnectFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void Write(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads what the service sends (screen regions and acknowledgements) until `count` frames
// arrived, the peer closed or the time ran out; `closed` tells whether the service closed.
inline std::vector<Bytes> ReadFrames(int fd, size_t count, int timeoutMs = 10000, bool* closed = nullptr) {
    std::vector<Bytes> frames;
    Bytes buf;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (closed != nullptr)
        *closed = false;
    while (frames.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        buf.insert(buf.end(), chunk, chunk + n);
        while (frames.size() < count && buf.size() >= 2) {
            size_t length = 2;
            if (buf[0] == 0xAA) {
                if (buf.size() < 7)
                    break;
                length = 7 + (buf[6] / 8) * buf[5];
            }
            if (buf.size() < length)
                break;
            frames.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(length));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    return frames;
}

// True when the service closed the connection within the time.
inline bool ClosedByService(int fd, int timeoutMs = 10000) {
    bool closed = false;
    ReadFrames(fd, 1000000, timeoutMs, &closed);
    return closed;
}

inline size_t CountRecords(const std::wstring& text) {
    size_t n = 0;
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        if (record.find(text) != std::wstring::npos)
            ++n;
    return n;
}

// Until `count` records hold the text; polled, since the log offers no wake-up of its own.
inline bool WaitForRecords(const std::wstring& text, size_t count = 1, int timeoutMs = 10000) {
    return karbis_test::WaitUntil([&] { return CountRecords(text) >= count; }, std::chrono::milliseconds(timeoutMs));
}

inline Bytes ToBytes(const DotMatrix::Message& m, uint64_t length) {
    return Bytes(m.bytes, m.bytes + length);
}

// A screen as the stand-in panel writes its picture text ("screen.txt"): 64 rows of 128, '#' lit.
inline std::string ScreenRows(const DotMatrix::Graphics::QmScreen& screen) {
    std::string rows;
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t x = 0; x < 128; ++x)
            rows += screen.GetPixel(x, y) ? '#' : '.';
        rows += '\n';
    }
    return rows;
}

// One line of the stand-in panel's transcript.
struct Line {
    std::wstring dir;
    bool typed = false;
    Bytes bytes;
};

inline Bytes FromHex(const std::wstring& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text::UTF16_UTF8(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::vector<Line> ReadTranscript(const std::filesystem::path& path) {
    std::vector<Line> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        // A last line without its newline is still being written by the stand-in.
        if (in.eof())
            break;
        JSON::Value v;
        if (!JSON::Value::Parse(std::string_view(text), v)) {
            ADD_FAILURE() << "transcript line is no JSON: " << text;
            continue;
        }
        Line line;
        line.dir = v.TryGet<std::wstring>(L"dir", L"");
        const JSON::Value* type = v.Find(L"type");
        line.typed = type != nullptr && type->Type() == JSON::ObjectType_Integer;
        line.bytes = FromHex(v.TryGet<std::wstring>(L"bytes", L""));
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace frontpanel_test
