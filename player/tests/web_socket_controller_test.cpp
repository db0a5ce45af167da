// The web data sender on "/notify": the MPX clipper hold and the MPX level window as tables, the
// send operations without a route, the parts whose absence ends the sender, and a running brain
// in processor mode (emulation devices, a live channel, the REST server on 127.0.0.1) whose
// messages a python3-websockets client (tools/ws_test_client.py) receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreBaseBrain.h"
#include "PlayerController.h"
#include "RecordingDebugLog.h"
#include "RetransmissionController.h"
#include "_karbis/audio-processor-karbis.h"
#include "api/IVexoServerApi.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "json/json_value.h"
#include "notify/ClipperCountHold.h"
#include "notify/MpxLevelWindow.h"
#include "notify/WebSocketController.h"
#include "panel/FrontPanelController.h"
#include "peer_process.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "records/RetransmissionChannels.h"
#include "render_test_util.h"
#include "rest/RestController.h"
#include "rest_login_util.h"
#include "text/text_conv.h"
#include "wait_until.h"
#include "ws_client_util.h"

namespace web_socket_controller_test {

namespace sfs = std::filesystem;
using render_test_util::Device;
using render_test_util::Record;
using render_test_util::RenderBrain;
using VexoPlayer::DeviceRole;
using VexoPlayer::WebSocketController;
using ws_client_util::Str;
using ws_client_util::WsClient;

constexpr auto kLong = std::chrono::seconds(60);
// A stop waits at most for the tick under way; generous for a loaded machine and TSan.
constexpr int kTickBound = 1000;

size_t LogCount(const std::wstring& text) {
    size_t n = 0;
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        n += record == text;
    return n;
}

// ---------------------------------------------------------------- the clipper hold and MPX window

TEST(ClipperCountHold, ARiseIsShownForTwentyTicksAndOnlyChangesAreSent) {
    struct Row {
        const char* what;
        std::vector<uint64_t> counts;                      // tick 1, 2, ...
        std::vector<std::pair<int, uint32_t>> sends;       // tick, count sent
    };
    auto Then = [](std::vector<uint64_t> head, uint64_t value, size_t times) {
        head.insert(head.end(), times, value);
        return head;
    };
    const Row rows[] = {
        {"a burst held, then the current count", Then({0, 5}, 3, 30), {{1, 0}, {2, 5}, {22, 3}}},
        {"a higher count during the hold restarts it", Then(Then(Then({0, 5}, 3, 5), 7, 1), 3, 30),
         {{1, 0}, {2, 5}, {8, 7}, {28, 3}}},
        {"the hold ends on the same count: nothing new", Then({}, 4, 30), {{1, 4}}},
        {"steady zero: sent once", Then({}, 0, 30), {{1, 0}}},
        {"a lower count only after the hold", Then({9}, 0, 25), {{1, 9}, {21, 0}}},
        {"past 32 bits: the largest count", {uint64_t(1) << 40, 2}, {{1, UINT32_MAX}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VexoPlayer::ClipperCountHold hold;
        std::vector<std::pair<int, uint32_t>> sends;
        for (size_t k = 0; k < row.counts.size(); ++k)
            if (const std::optional<uint32_t> shown = hold.Next(row.counts[k]))
                sends.emplace_back(int(k) + 1, *shown);
        EXPECT_EQ(sends, row.sends);
    }
}

TEST(MpxLevelWindow, AverageOfTheLastTenReadingsThenEmpty) {
    struct Row {
        const char* what;
        std::vector<float> readings;
        float mean;
    };
    const Row rows[] = {
        {"1 to 12: the mean of 3 to 12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 7.5f},
        {"none", {}, 0.0f},
        {"two", {0.5f, 0.25f}, 0.375f},
        {"exactly ten", {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}, 1.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VexoPlayer::MpxLevelWindow window;
        for (float r : row.readings)
            window.Add(r);
        EXPECT_FLOAT_EQ(window.TakeAverage(), row.mean);
        EXPECT_EQ(window.TakeAverage(), 0.0f);
        // Emptied, not just reported: a new reading is averaged alone.
        window.Add(0.125f);
        EXPECT_FLOAT_EQ(window.TakeAverage(), 0.125f);
    }
}

// ---------------------------------------------------------------- without a route

TEST(WebSocketController, SendsWithoutARouteAreLoggedAndFramedForTheSink) {
    Core::BaseBrain brain;
    WebSocketController web(brain);
    std::vector<std::vector<uint8_t>> sent;
    web.SetMessageSink([&](const std::vector<uint8_t>& message) { sent.push_back(message); });
    karbis_test::ProcessLog()->Clear();

    EXPECT_TRUE(web.SendStringData("note", "0123456789"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 19u);
    EXPECT_EQ(sent[0].back(), 0);
    EXPECT_TRUE(web.SendMsg("rndr"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::vector<uint8_t>{'r', 'n', 'd', 'r', 0, 0, 0, 0}));
    EXPECT_TRUE(web.SendBinaryData({1, 2, 3}));
    // Said once, not on every send: a web audio output sends ten times a second.
    EXPECT_EQ(LogCount(L"WebIndicatorRouter is empty"), 1u);
    for (const char* tag : {"rnd", "rndrx", ""}) {
        EXPECT_FALSE(web.SendMsg(tag)) << tag;
        EXPECT_FALSE(web.SendStringData(tag, "x")) << tag;
    }
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_FALSE(web.HasConnections());
    EXPECT_EQ(web.GetMpxAverageLevel(), 0.0f);

    // Without a REST controller nothing starts; Deinit then has nothing to stop.
    web.Init();
    EXPECT_EQ(LogCount(L"Can`t find RestController"), 1u);
    web.Deinit();
    web.Deinit();
}

// ---------------------------------------------------------------- parts that end the sender

std::shared_ptr<VexoPlayer::PlayerParametersValue> RestOnAnyPort(bool tls = false) {
    auto params = std::make_shared<VexoPlayer::PlayerParametersValue>();
    params->RestIpAddr = L"127.0.0.1";
    params->RestPort = 0;
    params->RestTls = tls;
    return params;
}

template <class V>
Storage::SetValuesArgItem Item(std::shared_ptr<V> value) {
    return {V::GetTypeIdText(), std::move(value)};
}

TEST(WebSocketController, MissingPartsAreLoggedAndTheSenderEnds) {
    struct Row {
        const char* what;
        bool tls;          // TLS without its files: the REST server does not start
        bool addPlayer;    // a player controller in the test-mode brain, which has none
        const wchar_t* record;
    };
    const Row rows[] = {
        {"no route", true, false, L"Can`t find Notify route"},
        {"no player controller", false, false, L"Can`t find PlayerController"},
        {"no retransmission controller", false, true, L"Can`t find RetransmissionController"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        karbis_test::BrainTestFolder folder;
        VexoPlayer::BrainInfo info;
        static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
        info.TestMode = true;
        info.DefaultValues = {Item(RestOnAnyPort(row.tls))};
        VexoPlayer::Brain brain(info);
        ASSERT_TRUE(brain.Init().IsOk());
        if (row.addPlayer) {
            ASSERT_NE(brain.AddController(std::make_unique<VexoPlayer::PlayerController>(brain)), nullptr);
        }
        karbis_test::ProcessLog()->Clear();
        ASSERT_TRUE(brain.Start().IsOk());
        EXPECT_TRUE(karbis_test::WaitUntil([&] { return LogCount(row.record) == 1; }, kLong));
        auto* web = brain.FindController<WebSocketController>(10);
        ASSERT_NE(web, nullptr);
        // The thread has ended by itself: the stop only joins it.
        const auto before = std::chrono::steady_clock::now();
        brain.DoVoidFuncSync([&] { web->Deinit(); });
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        brain.Stop();
        brain.Deinit();
        for (const wchar_t* other : {L"Can`t find RestController", L"Can`t find Notify route",
                                     L"Can`t find PlayerController", L"Can`t find RetransmissionController"})
            if (std::wstring(other) != row.record) {
                EXPECT_EQ(LogCount(other), 0u) << text::UTF16_UTF8(other);
            }
    }
}

// ---------------------------------------------------------------- a running brain and a client

struct Chunk {
    std::string Tag;
    std::vector<uint8_t> Payload;
};

uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The chunks of one message; empty when it is not a whole sequence of chunks.
std::vector<Chunk> Chunks(const std::vector<uint8_t>& bytes) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8)
            return {};
        const uint32_t length = U32(&bytes[at + 4]);
        if (bytes.size() - at - 8 < length)
            return {};
        out.push_back({std::string(bytes.begin() + long(at), bytes.begin() + long(at) + 4),
                       std::vector<uint8_t>(bytes.begin() + long(at) + 8, bytes.begin() + long(at + 8 + length))});
        at += 8 + length;
    }
    return out;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    auto Digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(Digit(hex[i]) << 4 | Digit(hex[i + 1])));
    return out;
}

// The binary messages the client received, in order.
std::vector<std::vector<uint8_t>> Messages(const WsClient& client) {
    std::vector<std::vector<uint8_t>> out;
    for (const JSON::Value& e : client.Events("message"))
        if (Str(e, L"type") == "binary")
            out.push_back(FromHex(Str(e, L"hex")));
    return out;
}

// A level message: "tokn" + "mlvl" pairs only.
bool IsLevels(const std::vector<Chunk>& chunks) {
    if (chunks.empty() || chunks.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < chunks.size(); i += 2)
        if (chunks[i].Tag != "tokn" || chunks[i + 1].Tag != "mlvl" || chunks[i + 1].Payload.size() != 4)
            return false;
    return true;
}

// The sender's messages as one tag each ("levels" for a level message), others left out.
std::vector<std::string> SenderTags(const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<std::string> tags;
    for (const auto& message : messages) {
        const std::vector<Chunk> chunks = Chunks(message);
        if (IsLevels(chunks))
            tags.push_back("levels");
        else if (chunks.size() == 1)
            for (const char* tag : {"apiv", "appc", "apup", "mpxc", "rndr"})
                if (chunks[0].Tag == tag)
                    tags.push_back(tag);
    }
    return tags;
}

size_t CountOf(const std::vector<std::string>& tags, const std::string& tag) {
    return size_t(std::count(tags.begin(), tags.end(), tag));
}

// The processor-mode brain: "Main" and "MPX" on the emulation device "Null", the fixture preset
// with read-only meters, the live channel 1 from the emulation capture "Sinus", REST on a port
// the system picks.
class NotifyBrain {
public:
    explicit NotifyBrain(bool withChannel = true)
        : NotifyBrain({Device(L"Main", L"Null", DeviceRole::Program), Device(L"MPX", L"Null", DeviceRole::Mpx)}, true,
                      withChannel) {}
    NotifyBrain(const std::vector<std::shared_ptr<VexoPlayer::RenderDeviceParameters>>& devices, bool processor,
                bool withChannel) {
        const sfs::path folder(text::UTF16_UTF8(owner.player->GetPresetFolder()));
        sfs::create_directories(folder);
        sfs::copy_file(sfs::path(KARBIS_TEST_DATA_DIR) / "meters.karbis", folder / "meters.karbis",
                       sfs::copy_options::overwrite_existing);
        owner.Store(Record(devices), processor, processor ? L"factory:meters" : L"");
        VexoPlayer::PlayerParametersValue params = *RestOnAnyPort();
        params.PlayerId = L"player-under-test";
        params.FrontPanelEmuPort = 0;  // a free port, in the panel manager's "listening on" record
        params.AppType = processor ? VexoPlayer::ApplicationType::KarbisProcessor : VexoPlayer::ApplicationType::Player;
        owner.Put(VexoPlayer::PlayerParametersTypeId, params);
        if (withChannel) {
            auto channel = std::make_shared<VexoPlayer::RetransmissionChannel>();
            channel->UserName = L"Live 1";
            channel->Number = 1;
            channel->Type = VexoPlayer::AudioDeviceType::SoundCardChannel;
            channel->Device = L"Sinus";
            VexoPlayer::RetransmissionChannelsValue channels;
            channels.Channels = {channel};
            owner.Put(VexoPlayer::RetransmissionChannelsTypeId, channels);
        }
        if (!owner.StartAndWaitForRender())
            throw std::runtime_error("no render");
        karbis_test::WaitUntil([&] {
            owner.Brain().DoVoidFuncSync([&] { port = Rest().BoundPort(); });
            return port != 0;
        }, kLong);
        web = owner.Brain().FindController<WebSocketController>(10);
        retr = owner.Brain().FindController<VexoPlayer::RetransmissionController>(7);
        panel = owner.Brain().FindController<VexoPlayer::FrontPanelController>(13);
    }
    VexoPlayer::RestController& Rest() { return *owner.Brain().FindController<VexoPlayer::RestController>(2); }
    // A client with a real session of a user_mode user, logged in through the identity routes.
    std::unique_ptr<WsClient> Connect(std::vector<std::string> extra = {}) {
        const rest_login_util::LoginSession session = rest_login_util::LoginAsUserMode(
            *owner.Brain().GetStorageProxy(), "http://127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(session.Ok()) << session.raw;
        auto client = std::make_unique<WsClient>(
            port,
            std::vector<std::string>{"Authorization: Bearer " + session.token, "Cookie: refreshToken=" + session.refreshCookie},
            std::vector<std::string>{}, std::move(extra));
        EXPECT_TRUE(client->WaitOpen());
        return client;
    }
    // Until the programme has played that much more (at the pace of its "Null" device).
    bool PlaySeconds(double seconds) {
        const auto mixer = owner.player->GetTimelineMixer();
        if (!mixer)
            return false;
        const double from = mixer->GetPlaybackAudioPosition().GetSeconds();
        return karbis_test::WaitUntil([&] { return mixer->GetPlaybackAudioPosition().GetSeconds() >= from + seconds; },
                                      kLong);
    }
    // The panel link's port of the latest start.
    static uint16_t PanelPort() {
        uint16_t found = 0;
        const std::wstring prefix = L"FrontPanelManager: listening on 127.0.0.1:";
        for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
            if (text.rfind(prefix, 0) == 0)
                found = static_cast<uint16_t>(std::stoul(text.substr(prefix.size())));
        return found;
    }
    // The ids of the live channels, as the retransmission controller enumerates them.
    std::vector<std::string> ChannelIds() {
        std::vector<std::string> ids;
        retr->EnumerateLevelsOfChannels(
            [&](const std::wstring& id, const Core::StereoLevels&) { ids.push_back(text::UTF16_UTF8(id)); });
        return ids;
    }

    RenderBrain owner;
    uint16_t port = 0;
    WebSocketController* web = nullptr;
    VexoPlayer::RetransmissionController* retr = nullptr;
    VexoPlayer::FrontPanelController* panel = nullptr;
};

TEST(WebSocketController, WithoutClientsOnlyTheFrontPanelGetsLevelsThenAClientGetsEveryTickInOrder) {
    karbis_test::ProcessLog()->Clear();
    NotifyBrain brain;
    ASSERT_NE(brain.port, 0);
    ASSERT_NE(brain.web, nullptr);
    ASSERT_NE(brain.panel, nullptr);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return brain.ChannelIds().size() == 1; }, kLong));
    const std::string playerId = "player-under-test";
    const std::string channelId = brain.ChannelIds()[0];

    // Neither a client nor a panel: nobody sees a tick and the sender sleeps. Over a second and a
    // half of programme the panel's queue gets no meters (ten a second for each source before).
    EXPECT_FALSE(brain.web->HasConnections());
    const uint64_t idleBefore = brain.panel->GetAcceptedEventCount();
    ASSERT_TRUE(brain.PlaySeconds(1.5));
    // A reading the start asked for may still come in.
    EXPECT_LE(brain.panel->GetAcceptedEventCount() - idleBefore, 2u);

    // A panel: its meters are fed ten times a second for two sources, and the MPX window and the
    // render flag stay untouched.
    const uint16_t panelPort = NotifyBrain::PanelPort();
    ASSERT_NE(panelPort, 0);
    karbis_test::PeerProcess standIn("tools/frontpanel_peer/frontpanel_peer.py", {"--port", std::to_string(panelPort)});
    ASSERT_TRUE(standIn.WaitFor("CONNECTED"));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return brain.panel->IsPanelConnected(); }, kLong));
    const uint64_t panelBefore = brain.panel->GetAcceptedEventCount();
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return brain.panel->GetAcceptedEventCount() >= panelBefore + 2 * 30; }, kLong));
    // 30 ticks take 3 s; none runs early (a late one only shortens the next wait).
    EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(2500));
    EXPECT_EQ(brain.web->GetMpxAverageLevel(), 0.0f);

    // A client: about 50 level messages in 5 s.
    auto client = brain.Connect();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return brain.web->HasConnections(); }, kLong));
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "levels") >= 50; }, kLong));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(4500));

    // Each level message: "tokn", p, the player id, "mlvl", 4, left, right; then the channel's pair.
    size_t levelMessages = 0;
    for (const auto& message : Messages(*client)) {
        const std::vector<Chunk> chunks = Chunks(message);
        if (!IsLevels(chunks))
            continue;
        ++levelMessages;
        ASSERT_EQ(chunks.size(), 4u);
        EXPECT_EQ(std::string(chunks[0].Payload.begin(), chunks[0].Payload.end()), playerId);
        EXPECT_EQ(std::string(chunks[2].Payload.begin(), chunks[2].Payload.end()), channelId);
        EXPECT_EQ(message.size(), 2 * 20 + playerId.size() + channelId.size());
        // Level words within 0 ... 32767.
        for (size_t i : {1u, 3u})
            for (size_t k : {0u, 2u})
                EXPECT_LE(chunks[i].Payload[k] | chunks[i].Payload[k + 1] << 8, 32767);
    }
    EXPECT_GE(levelMessages, 50u);

    // The first tick: levels, "apiv", "appc" (the fresh preset's flag is false: 0x00), "mpxc" with
    // the first count, "rndr" for the build before the client came; no "apup".
    // The client still receives: the copy may end inside a tick, its "levels" read and the rest
    // still on the way. Only whole ticks are counted, so the last tick goes.
    std::vector<std::string> tags = SenderTags(Messages(*client));
    const auto lastTick = std::find(tags.rbegin(), tags.rend(), "levels");
    ASSERT_NE(lastTick, tags.rend());
    tags.erase(std::prev(lastTick.base()), tags.end());
    ASSERT_GE(tags.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 6),
              (std::vector<std::string>{"levels", "apiv", "appc", "mpxc", "rndr", "levels"}));
    EXPECT_EQ(CountOf(tags, "rndr"), 1u);
    EXPECT_EQ(CountOf(tags, "appc"), 1u);
    EXPECT_EQ(CountOf(tags, "apup"), 0u);
    EXPECT_EQ(CountOf(tags, "apiv"), CountOf(tags, "levels"));

    // "apiv": 12-byte records of the processor's read-only parameters, by index; "appc" 0x00.
    const auto processor = brain.owner.player->GetKarbisProcessor();
    ASSERT_TRUE(processor);
    media::KarbisParamsCollection constants;
    processor->GetAllConstParameters(constants);
    ASSERT_FALSE(constants.ParameterValues.empty());
    for (const auto& message : Messages(*client)) {
        const std::vector<Chunk> chunks = Chunks(message);
        if (chunks.size() != 1)
            continue;
        const Chunk& c = chunks[0];
        if (c.Tag == "apiv") {
            ASSERT_EQ(c.Payload.size(), 12 * constants.ParameterValues.size());
            for (size_t k = 0; k < constants.ParameterValues.size(); ++k)
                EXPECT_EQ(U32(&c.Payload[12 * k]), constants.ParameterValues[k].Index);
        } else if (c.Tag == "appc") {
            EXPECT_EQ(c.Payload, std::vector<uint8_t>{0x00});
        } else if (c.Tag == "mpxc") {
            EXPECT_EQ(c.Payload.size(), 4u);
        }
    }

    // A parameter change through the API the REST routes call: "appc" 0xFF once.
    uint32_t gain = 0;
    for (const auto& element : processor->GetKarbisPresetInfo().Elements)
        for (const auto& p : element.Parameters)
            if (p.Name == L"Karbis:drp:InGain")
                gain = p.Index;
    ASSERT_NE(gain, 0u);
    JSON::Value request;
    ASSERT_TRUE(JSON::Value::Parse(L"{\"Index\":" + std::to_wstring(gain) + L",\"Value\":3}", request));
    ASSERT_TRUE(brain.owner.Brain().GetVexoServerApi()->SetAudioProcessorParameterGetElemParams(request).Ok);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "appc") == 2; }, kLong));
    const size_t levelsNow = CountOf(SenderTags(Messages(*client)), "levels");
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "levels") >= levelsNow + 5; }, kLong));
    EXPECT_EQ(CountOf(SenderTags(Messages(*client)), "appc"), 2u);
    for (const auto& message : Messages(*client)) {
        const std::vector<Chunk> chunks = Chunks(message);
        if (chunks.size() == 1 && chunks[0].Tag == "appc") {
            EXPECT_EQ(chunks[0].Payload.size(), 1u);
        }
    }

    // A sender started while the flag is set sends no "appc" on its first tick.
    brain.owner.Brain().DoVoidFuncSync([&] {
        brain.web->Deinit();
        brain.web->Init();
    });
    const size_t levelsRestarted = CountOf(SenderTags(Messages(*client)), "levels");
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "levels") >= levelsRestarted + 5; }, kLong));
    EXPECT_EQ(CountOf(SenderTags(Messages(*client)), "appc"), 2u);

    // The MPX window took the readings of the ticks with the client (the pilot at least).
    EXPECT_GT(brain.web->GetMpxAverageLevel(), 0.0f);
    EXPECT_EQ(brain.web->GetMpxAverageLevel(), 0.0f);

    // Event 11: one more "rndr", after the rebuild.
    brain.owner.Brain().FireAsyncEvent(VexoPlayer::EventIds::RebuildRender);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return brain.owner.restarts.load() == 2; }, kLong));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "rndr") == 2; }, kLong));
    const size_t levelsAfter = CountOf(SenderTags(Messages(*client)), "levels");
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "levels") >= levelsAfter + 5; }, kLong));
    tags = SenderTags(Messages(*client));
    EXPECT_EQ(CountOf(tags, "rndr"), 2u);

    // What other controllers send reaches the client too: the player's state chunk on a mode
    // change, a "note" text and a chunk without payload, byte for byte.
    const std::wstring mode = brain.owner.player->GetPlayMode() == L"Live" ? L"Manual" : L"Live";
    ASSERT_TRUE(brain.owner.player->SetPlayMode(mode));
    EXPECT_TRUE(brain.web->SendStringData("note", "[{\"a\":1}]"));
    EXPECT_TRUE(brain.web->SendMsg("stfx"));
    auto Received = [&](const std::vector<uint8_t>& expected) {
        for (const auto& message : Messages(*client))
            if (message == expected)
                return true;
        return false;
    };
    const std::string note("note\x09\0\0\0[{\"a\":1}]\0", 18);
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return Received(std::vector<uint8_t>(note.begin(), note.end())); }, kLong));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return Received({'s', 't', 'f', 'x', 0, 0, 0, 0}); }, kLong));
    EXPECT_TRUE(karbis_test::WaitUntil([&] {
        for (const auto& message : Messages(*client)) {
            const std::vector<Chunk> chunks = Chunks(message);
            if (chunks.size() == 1 && chunks[0].Tag == "plst" &&
                std::string(chunks[0].Payload.begin(), chunks[0].Payload.end()).find("\"Mode\":\"" + text::UTF16_UTF8(mode) + "\"") !=
                    std::string::npos)
                return true;
        }
        return false;
    }, kLong));

    // Within every tick the order is levels, "apiv", "appc", "apup", "mpxc", "rndr".
    const std::vector<std::string> order{"levels", "apiv", "appc", "apup", "mpxc", "rndr"};
    size_t last = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        const size_t rank = size_t(std::find(order.begin(), order.end(), tags[i]) - order.begin());
        if (tags[i] != "levels") {
            EXPECT_GT(rank, last) << "message " << i << " " << tags[i];
        }
        last = rank;
    }
}

// The processor's test elements: starting a generator pass changes the generator's update flag,
// which the next tick sends as "apup" with the generator's element index.
TEST(WebSocketController, AGeneratorPassSendsItsElementToUpdate) {
    NotifyBrain brain(false);
    ASSERT_NE(brain.port, 0);
    ASSERT_TRUE(brain.owner.player->SwitchAudioProcPreset(L"factory:meters", true));
    std::shared_ptr<media::IKarbisWrapper> processor;
    uint32_t element = 0;
    uint32_t control = 0;
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        processor = brain.owner.player->GetKarbisProcessor();
        if (!processor)
            return false;
        const auto& elements = processor->GetKarbisPresetInfo().Elements;
        for (uint32_t i = 0; i < elements.size(); ++i)
            for (const auto& p : elements[i].Parameters)
                if (p.Name == L"Karbis:Generator32:Control.Freq") {
                    element = i;
                    control = p.Index;
                    return true;
                }
        return false;
    }, kLong));
    auto client = brain.Connect();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "levels") >= 2; }, kLong));
    EXPECT_EQ(CountOf(SenderTags(Messages(*client)), "apup"), 0u);
    JSON::Value request;
    ASSERT_TRUE(JSON::Value::Parse(L"{\"Index\":" + std::to_wstring(control) + L",\"Value\":1}", request));
    ASSERT_TRUE(brain.owner.Brain().GetVexoServerApi()->SetAudioProcessorParameterGetElemParams(request).Ok);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "apup") >= 1; }, kLong));
    for (const auto& message : Messages(*client)) {
        const std::vector<Chunk> chunks = Chunks(message);
        if (chunks.size() == 1 && chunks[0].Tag == "apup") {
            ASSERT_EQ(chunks[0].Payload.size(), 4u);
            EXPECT_EQ(U32(chunks[0].Payload.data()), element);
            break;
        }
    }
    // Stopped again, so the pass does not run on into the graph drawing.
    request = JSON::Value();
    ASSERT_TRUE(JSON::Value::Parse(L"{\"Index\":" + std::to_wstring(control) + L",\"Value\":0}", request));
    EXPECT_TRUE(brain.owner.Brain().GetVexoServerApi()->SetAudioProcessorParameterGetElemParams(request).Ok);
}

std::shared_ptr<VexoPlayer::WebSocketDeviceParameters> Mp3Device(const std::wstring& userName, DeviceRole role) {
    auto device = std::make_shared<VexoPlayer::WebSocketDeviceParameters>();
    device->UserName = userName;
    device->Role = role;
    device->WebSocketDeviceParams.AudioFormat.AudioCodecType = media::AudioCodecType::MP3;
    return device;
}

// The WebSocket audio outputs through the route: after a rebuild with the client connected,
// "tokn" + "bmsg" then "mdat" frames that ffmpeg decodes to the programme's tone, and "wpfl" for
// a web PFL switch.
TEST(WebSocketController, AClientReceivesTheWebAudioOutputsThatFfmpegDecodes) {
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg not available";
    const auto main = Mp3Device(L"Browser", DeviceRole::Program);
    NotifyBrain brain({Device(L"Main", L"Null", DeviceRole::Program), main, Mp3Device(L"Browser PFL", DeviceRole::WebPfl)},
                      false, false);
    ASSERT_NE(brain.port, 0);
    auto client = brain.Connect({"--hex-limit", "1048576"});
    // The format goes out when an output starts: a rebuild starts them with the client there.
    brain.owner.Brain().FireAsyncEvent(VexoPlayer::EventIds::RebuildRender);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return brain.owner.restarts.load() == 2; }, kLong));
    brain.owner.PlayTone(0.5f);
    ASSERT_TRUE(brain.owner.player->AddPflSource(true, L"ch-1", L"Studio A",
                                                 std::make_shared<render_test_util::ToneSource>(0.5f)));
    ASSERT_TRUE(brain.owner.player->SetPflOn(L"ch-1", true, true));

    const std::string id = text::UTF16_UTF8(main->Id);
    struct Seen {
        std::vector<std::string> tags;  // after "tokn", of the programme output's audio messages
        std::string mp3;
        size_t wpfl = 0;
    };
    auto Collect = [&] {
        Seen seen;
        for (const auto& message : Messages(*client)) {
            const std::vector<Chunk> chunks = Chunks(message);
            if (chunks.size() != 2 || chunks[0].Tag != "tokn")
                continue;
            if (chunks[1].Tag == "wpfl") {
                ++seen.wpfl;
                continue;
            }
            if (std::string(chunks[0].Payload.begin(), chunks[0].Payload.end()) != id)
                continue;
            seen.tags.push_back(chunks[1].Tag);
            // Only the frames after the format message: those of the output that started with
            // the client connected.
            if (chunks[1].Tag == "mdat" && std::count(seen.tags.begin(), seen.tags.end(), "bmsg") > 0)
                seen.mp3.append(chunks[1].Payload.begin(), chunks[1].Payload.end());
        }
        return seen;
    };
    // 3 s at 256 kbit/s.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return Collect().mp3.size() >= 3 * 256000 / 8; }, kLong));
    const Seen seen = Collect();
    EXPECT_GE(seen.wpfl, 1u);
    const auto bmsg = std::find(seen.tags.begin(), seen.tags.end(), "bmsg");
    ASSERT_NE(bmsg, seen.tags.end());
    ASSERT_NE(bmsg + 1, seen.tags.end());
    EXPECT_EQ(*(bmsg + 1), "mdat");

    const sfs::path file = brain.owner.Folder() / "notify.mp3";
    std::ofstream(file, std::ios::binary) << seen.mp3;
    const karbis_test::CommandResult decode = karbis_test::RunCapturing(
        "ffmpeg -v error -y -i '" + file.string() + "' -t 2.5 -af 'pan=mono|c0=FL' -f f32le - | /usr/bin/python3 -c \"import sys, numpy as n; "
        "x=n.frombuffer(sys.stdin.buffer.read(), dtype='<f4'); t=x[-44100:]; s=n.abs(n.fft.rfft(t*n.hanning(len(t)))); "
        "print(n.argmax(s)*44100.0/len(t), float(n.max(n.abs(t))))\"");
    ASSERT_EQ(decode.exitCode, 0) << decode.output;
    double peakHz = 0, amplitude = 0;
    std::istringstream(decode.output) >> peakHz >> amplitude;
    EXPECT_NEAR(peakHz, 1000.0, 2.0) << decode.output;
    EXPECT_NEAR(amplitude, 0.5, 0.05) << decode.output;
}

// Twenty stops and starts of the sender while a client listens and other threads send: each
// stop returns without waiting out a tick, and each start sends levels again.
TEST(WebSocketController, TwentyStartsAndStopsWhileOtherThreadsSend) {
    NotifyBrain brain(false);
    ASSERT_NE(brain.port, 0);
    auto client = brain.Connect();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t n = 0; !stop.load(); ++n) {
                brain.web->SendStringData("note", "{\"n\":" + std::to_string(n) + "}");
                brain.web->SendMsg(t == 0 ? "ping" : "pong");
                (void)brain.web->HasConnections();
                (void)brain.web->GetMpxAverageLevel();
                // Paced so that a client on a starved machine keeps up: one flooded with
                // thousands of messages a second is dropped as stalled, or fills the events
                // the test keeps, and then no levels are seen to arrive at all.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    std::chrono::steady_clock::duration longest{};
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        const size_t before = CountOf(SenderTags(Messages(*client)), "levels");
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return CountOf(SenderTags(Messages(*client)), "levels") > before; }, kLong));
        std::chrono::steady_clock::duration took{};
        brain.owner.Brain().DoVoidFuncSync([&] {
            const auto start = std::chrono::steady_clock::now();
            brain.web->Deinit();
            took = std::chrono::steady_clock::now() - start;
        });
        // The wait is cut short: only a tick under way is waited for.
        EXPECT_LT(took, std::chrono::milliseconds(kTickBound));
        longest = std::max(longest, took);
        brain.owner.Brain().DoVoidFuncSync([&] { brain.web->Init(); });
    }
    stop = true;
    for (std::thread& t : senders)
        t.join();
    EXPECT_GT(client->Count("message"), 20u);
    std::cout << "longest stop of the sender: "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";
}

}  // namespace web_socket_controller_test
