#pragma once

// Test support for the schedule road: a started player brain in test mode on a temporary root,
// in Europe/Berlin, whose "ServerConfig" points at two database-service stand-ins
// (tools/db_service_standin.py) as servers A and B. Processor mode is off unless asked for, so
// the schedule controller makes its client. What the controllers send to web clients is
// recorded by tag, and the process debug log is loud enough to read the controllers' records.
//
//     ScheduleBrainHarness h;                      // both stand-ins Active
//     ASSERT_TRUE(h.Started());
//     h.Schedule()->GetScheduleStorageProxy()->SetAnyTypeValue(...);
//     karbis_test::WaitUntil([&] { return h.WebMessages("note").size() == 1; });

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CoreBaseBrain.h"
#include "RecordingDebugLog.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "db_standin_process.h"
#include "json/json_value.h"
#include "notify/WebSocketController.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleController.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"
#include "zone_guard.h"

namespace karbis_schedule_harness {

inline constexpr const char kDefaultScenario[] = "{\"redundancy_mode\":\"Active\",\"db_connected\":true}";
inline constexpr const wchar_t kPlayerId[] = L"player-7c1";

// A stand-in scenario of an active server with a connected database and that reply table.
inline std::string Scenario(const JSON::Value& replies) {
    JSON::Value scenario;
    scenario[L"redundancy_mode"] = L"Active";
    scenario[L"db_connected"] = true;
    scenario[L"replies"] = replies;
    return scenario.GetStringUtf8();
}

struct HarnessOptions {
    bool processorMode = false;
    uint32_t scheduleId = 5;
    std::wstring scheduleName;
    bool useLocalNetwork = true;
    // Days of the schedule window beyond today ("SchedulePeriodOffset").
    int32_t windowDays = 1;
    // Scenario texts of servers A and B.
    std::string scenarioA = kDefaultScenario;
    std::string scenarioB = kDefaultScenario;
    // Records stored before the brain starts, beside the player's own.
    std::vector<Storage::SetValuesArgItem> extraValues;
    // Called after Init, before Start (for files an earlier run would have left, handlers).
    std::function<void(VexoPlayer::Brain&)> beforeStart;
    // Off: the brain also makes the retransmission and player controllers (schedule playback).
    bool testMode = true;
    // Changes the stored "PlayerInternalParameters" before the start (devices, gap filling).
    std::function<void(VexoPlayer::PlayerInternalParameters&)> internalParameters;
    // Changes the stored "PlayerState" before the start (play mode, last played element).
    std::function<void(VexoPlayer::PlayerState&)> playerState;
};

class ScheduleBrainHarness {
public:
    explicit ScheduleBrainHarness(HarnessOptions options = {})
        : _zone("Europe/Berlin"),
          _loud(10, {{L"ScheduleCtrl", 2}}),
          _a(options.scenarioA),
          _b(options.scenarioB) {
        if (!_a.Ok() || !_b.Ok())
            return;
        VexoPlayer::BrainInfo info;
        static_cast<Core::BaseBrainInfo&>(info) = _folder.Info();
        info.TestMode = options.testMode;
        info.ProcessorMode = options.processorMode;
        info.AdminHashIterations = 1000;  // the local administrator's hash at full strength costs seconds a start

        auto parameters = std::make_shared<VexoPlayer::PlayerParametersValue>();
        parameters->PlayerId = kPlayerId;
        parameters->ScheduleId = options.scheduleId;
        parameters->ScheduleName = options.scheduleName;
        auto internal = std::make_shared<VexoPlayer::PlayerInternalParametersValue>();
        internal->Advanced.ScheduleParameters.UseLocalNetwork = options.useLocalNetwork;
        internal->Advanced.ScheduleParameters.SchedulePeriodOffset = options.windowDays;
        if (options.internalParameters)
            options.internalParameters(*internal);
        auto server = std::make_shared<VexoPlayer::ServerConfigValue>();
        server->ClientParams.ServerA.ServerAddress = L"127.0.0.1";
        server->ClientParams.ServerA.ServerPort = _a.Port();
        server->ClientParams.ServerB.ServerAddress = L"127.0.0.1";
        server->ClientParams.ServerB.ServerPort = _b.Port();
        server->ClientParams.Login = L"player";
        server->ClientParams.Password = L"pw-harness";
        info.DefaultValues.push_back({VexoPlayer::PlayerParametersTypeId, parameters});
        info.DefaultValues.push_back({VexoPlayer::PlayerInternalParametersTypeId, internal});
        info.DefaultValues.push_back({VexoPlayer::ServerConfigTypeId, server});
        auto state = std::make_shared<VexoPlayer::PlayerStateValue>();
        if (options.playerState)
            options.playerState(*state);
        info.DefaultValues.push_back({VexoPlayer::PlayerStateTypeId, state});
        for (auto& item : options.extraValues)
            info.DefaultValues.push_back(std::move(item));

        _brain = std::make_unique<VexoPlayer::Brain>(info);
        if (!_brain->Init().IsOk())
            return;
        if (auto* ws = _brain->FindController<VexoPlayer::WebSocketController>(10)) {
            ws->SetMessageSink([this](const std::vector<uint8_t>& message) { _OnWebMessage(message); });
        }
        if (options.beforeStart)
            options.beforeStart(*_brain);
        _started = _brain->Start().IsOk();
    }

    ~ScheduleBrainHarness() { Stop(); }
    ScheduleBrainHarness(const ScheduleBrainHarness&) = delete;
    ScheduleBrainHarness& operator=(const ScheduleBrainHarness&) = delete;

    bool Started() const { return _started; }
    void Stop() {
        if (_brain) {
            _brain->Stop();
            _brain->Deinit();
            _brain.reset();
        }
    }

    VexoPlayer::Brain& Brain() { return *_brain; }
    VexoPlayer::ScheduleController* Schedule() const {
        return _brain ? _brain->FindController<VexoPlayer::ScheduleController>(4) : nullptr;
    }
    dbtest::DbStandIn& ServerA() { return _a; }
    dbtest::DbStandIn& ServerB() { return _b; }
    const karbis_test::BrainTestFolder& Folder() const { return _folder; }
    std::filesystem::path SchedulesFolder() const { return _folder.StoragePath() / "schedules"; }

    // The texts sent to web clients with that tag, in order.
    std::vector<std::string> WebMessages(const std::string& tag) const {
        std::lock_guard<std::mutex> lock(_webMutex);
        std::vector<std::string> out;
        for (const auto& [t, text] : _web)
            if (t == tag)
                out.push_back(text);
        return out;
    }
    void ClearWebMessages() {
        std::lock_guard<std::mutex> lock(_webMutex);
        _web.clear();
    }

    // Records of the process debug log that contain the text.
    static std::vector<std::wstring> Records(const std::wstring& part) {
        std::vector<std::wstring> out;
        for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
            if (text.find(part) != std::wstring::npos)
                out.push_back(text);
        return out;
    }

private:
    // The frame of the WebSocket controller: 4-character tag, 32-bit length, text, one 0.
    void _OnWebMessage(const std::vector<uint8_t>& message) {
        if (message.size() < 8)
            return;
        const std::string tag(message.begin(), message.begin() + 4);
        const uint32_t length = uint32_t(message[4]) | uint32_t(message[5]) << 8 | uint32_t(message[6]) << 16 |
                                uint32_t(message[7]) << 24;
        if (message.size() < 8 + size_t(length))
            return;
        std::lock_guard<std::mutex> lock(_webMutex);
        _web.emplace_back(tag, std::string(message.begin() + 8, message.begin() + 8 + length));
    }

    karbis_test::ZoneGuard _zone;
    karbis_test::ScopedLogLevel _loud;
    dbtest::DbStandIn _a;
    dbtest::DbStandIn _b;
    karbis_test::BrainTestFolder _folder;
    std::unique_ptr<VexoPlayer::Brain> _brain;
    bool _started = false;
    mutable std::mutex _webMutex;
    std::vector<std::pair<std::string, std::string>> _web;
};

}  // namespace karbis_schedule_harness
