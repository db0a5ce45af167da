#pragma once

// One server of the database service, played by tools/db_service_standin.py in a child process:
// its scenario file, its JSON-lines transcript and its control socket. Killed when dropped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace dbtest {

class DbStandIn {
public:
    // `scenario` is the JSON text of the scenario file; `tlsName` names a certificate and key
    // ("<dir>/<name>.pem", "<dir>/<name>.key") to serve TLS with, or is empty.
    explicit DbStandIn(const std::string& scenario, const std::string& tlsDir = {}, const std::string& tlsName = {});
    ~DbStandIn();
    DbStandIn(const DbStandIn&) = delete;
    DbStandIn& operator=(const DbStandIn&) = delete;

    bool Ok() const { return _port != 0; }
    uint16_t Port() const { return _port; }
    // Sends one control command (a JSON object's text); true when the stand-in said "ok".
    bool Control(const std::string& command);
    void Kill();

    // Every transcript line read so far, parsed.
    std::vector<JSON::Value> Transcript() const;
    // Messages the stand-in received ("in") or sent ("out") of that kind.
    std::vector<JSON::Value> Messages(const std::wstring& dir, const std::wstring& kind) const;
    // Polls the transcript until `count` messages of that direction and kind are there.
    bool WaitMessages(const std::wstring& dir, const std::wstring& kind, size_t count,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) const;
    // The folder the stand-in serves files from (and keeps its scenario and transcript in).
    const std::filesystem::path& Dir() const { return _dir; }
    // Connections accepted so far.
    size_t Accepted() const;

private:
    std::filesystem::path _dir;
    pid_t _pid = -1;
    uint16_t _port = 0;
    uint16_t _control = 0;
};

// Polls `pred` every 10 ms until it holds or `limit` passes.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace dbtest
