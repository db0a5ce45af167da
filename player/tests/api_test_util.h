#pragma once

// Test support of the API controller and start-up tests: the stand-in hardware service in a
// child process, a port nobody listens on, the names in the brain's operation log, the QM100
// switch of the hardware check held for one scope.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiController.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "peer_process.h"
#include "web/HardwareCheck.h"

namespace api_test_util {

// A started brain over its own folder, with the values it is given stored before start-up.
class ApiBrain {
public:
    explicit ApiBrain(bool testMode, std::vector<::Storage::SetValuesArgItem> values = {}) {
        VexoPlayer::BrainInfo info;
        static_cast<Core::BaseBrainInfo&>(info) = _folder.Info();
        info.TestMode = testMode;
        info.ProcessorMode = true;
        info.AdminHashIterations = 1000;
        info.DefaultValues = std::move(values);
        _brain = std::make_unique<VexoPlayer::Brain>(info);
        if (!_brain->Init().IsOk())
            throw std::runtime_error("brain Init failed");
        _brain->AddEventHandler(VexoPlayer::EventIds::RebuildRender, [this](const Sync::Event&) { ++_rebuilds; });
        if (!_brain->Start().IsOk())
            throw std::runtime_error("brain Start failed");
        Settle();
    }
    ~ApiBrain() {
        _brain->Stop();
        _brain->Deinit();
    }
    ApiBrain(const ApiBrain&) = delete;
    ApiBrain& operator=(const ApiBrain&) = delete;

    VexoPlayer::Brain& Brain() { return *_brain; }
    ::IVexoServerApi& Api() { return *_brain->GetVexoServerApi(); }
    VexoPlayer::ApiController& Controller() { return *_brain->FindController<VexoPlayer::ApiController>(1); }
    ::Storage::IKeyStorage& Storage() { return *_brain->GetStorageProxy(); }
    const karbis_test::BrainTestFolder& Folder() const { return _folder; }
    // Everything queued on the brain before this call has been handled.
    void Settle() { _brain->DoVoidFuncSync([] {}); }
    int Rebuilds() {
        Settle();
        return _rebuilds.load();
    }

private:
    karbis_test::BrainTestFolder _folder;
    std::unique_ptr<VexoPlayer::Brain> _brain;
    std::atomic<int> _rebuilds{0};
};

// tools/hardware_rest_standin.py serving the scenario; its transcript counts the requests.
class HardwareStandIn {
public:
    HardwareStandIn(const std::filesystem::path& folder, const std::string& scenario)
        : _script(folder / "hardware-scenario.json"), _transcript(folder / "hardware-transcript.jsonl") {
        std::filesystem::create_directories(folder);
        std::ofstream(_script) << scenario;
        _peer = std::make_unique<karbis_test::PeerProcess>(
            "tools/hardware_rest_standin.py",
            std::vector<std::string>{"--script", _script.string(), "--transcript", _transcript.string()});
        if (_peer->WaitFor("PORT ", 20000))
            _port = static_cast<uint32_t>(std::stoul(_peer->LastLine().substr(5)));
    }
    uint32_t Port() const { return _port; }
    // "METHOD path" of every request received, in order.
    std::vector<std::string> Requests() const {
        std::vector<std::string> requests;
        std::ifstream in(_transcript);
        std::string line;
        while (std::getline(in, line)) {
            const auto field = [&](const std::string& name) {
                const std::string key = "\"" + name + "\": \"";
                const size_t at = line.find(key);
                if (at == std::string::npos)
                    return std::string();
                const size_t begin = at + key.size();
                return line.substr(begin, line.find('"', begin) - begin);
            };
            requests.push_back(field("method") + " " + field("path"));
        }
        return requests;
    }

private:
    std::filesystem::path _script;
    std::filesystem::path _transcript;
    std::unique_ptr<karbis_test::PeerProcess> _peer;
    uint32_t _port = 0;
};

// A loopback port that was free a moment ago and has no listener.
inline uint32_t UnusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint32_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The operation names of every line the brain's operation log holds under the root, in order.
inline std::vector<std::string> OperationNames(const std::filesystem::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(root / "operation_log", ec))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string line;
        // "<time> @ <user> @ <operation> @ ..."
        while (std::getline(in, line)) {
            const size_t first = line.find(" @ ");
            if (first == std::string::npos)
                continue;
            const size_t second = line.find(" @ ", first + 3);
            if (second == std::string::npos)
                continue;
            const size_t third = line.find(" @", second + 3);
            names.push_back(line.substr(second + 3, third == std::string::npos ? std::string::npos : third - second - 3));
        }
    }
    return names;
}

// Everything the files under the folder hold, for looking for a text.
inline std::string AllFileBytes(const std::filesystem::path& folder) {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        all.append(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return all;
}

// The hardware check answers "QM100" while the object lives.
class Qm100Hardware {
public:
    Qm100Hardware() { Core::HardwareCheck::SetQM100HardwareForTests(true); }
    ~Qm100Hardware() { Core::HardwareCheck::SetQM100HardwareForTests(false); }
    Qm100Hardware(const Qm100Hardware&) = delete;
    Qm100Hardware& operator=(const Qm100Hardware&) = delete;
};

}  // namespace api_test_util
