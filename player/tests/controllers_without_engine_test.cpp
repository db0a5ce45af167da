// The controllers that the service has before their engines exist: what they answer, that each
// call is one record of the controller's debug stream, and the WebSocket messages handed to the
// sink.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlayerController.h"
#include "RecordingDebugLog.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "errors/ErrInfo.h"
#include "json/json_value.h"
#include "notify/WebSocketController.h"

namespace controllers_without_engine_test {

// Checks the player and WebSocket controllers of a brain that is initialised but never started, by
// comparing what their calls return. EnginelessBrain builds that brain over a test folder, and the
// tests fetch a controller from it by its numeric id. StreamRecords counts the log texts that
// begin with a stream's name and "::", so the player test empties the process log after Init and
// counts once at the end. The WebSocket test installs a lambda as the sink and compares the bytes
// reaching it with hand-built frames.
size_t StreamRecords(const std::wstring& stream) {
    size_t count = 0;
    // rfind from position 0 can match at the very start alone, so a text that mentions the stream
    // further in is not counted.
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.rfind(stream + L"::", 0) == 0)
            ++count;
    return count;
}

// Start is never called, so the destructor has no Stop to make before Deinit.
class EnginelessBrain {
public:
    EnginelessBrain() {
        // The cast assigns just the base part of the info; the player's own fields keep their
        // defaults.
        static_cast<Core::BaseBrainInfo&>(_info) = _folder.Info();
        _info.DefaultConfig.NetworkMonitorEnabled = false;
        _brain = std::make_unique<VexoPlayer::Brain>(_info);
        if (!_brain->Init().IsOk())
            throw std::runtime_error("brain Init failed");
    }
    ~EnginelessBrain() { _brain->Deinit(); }
    VexoPlayer::Brain& Brain() { return *_brain; }

private:
    // Declared first and so destroyed last: the folder outlives the brain that works in it.
    karbis_test::BrainTestFolder _folder;
    VexoPlayer::BrainInfo _info;
    std::unique_ptr<VexoPlayer::Brain> _brain;
};

TEST(ControllersWithoutEngine, PlayerAnswersAsWithNothingToPlayAndRecordsEachCall) {
    EnginelessBrain owner;
    auto* player = owner.Brain().FindController<VexoPlayer::PlayerController>(6);
    ASSERT_NE(player, nullptr);
    // Records written while the brain was initialised would otherwise be counted below.
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(player->StartPlay());
    EXPECT_FALSE(player->StopPlay());
    EXPECT_FALSE(player->IsPlayStarted());
    EXPECT_FALSE(player->SetRetrOn(1));
    EXPECT_FALSE(player->SetRetrOff());
    EXPECT_EQ(player->GetPlayMode(), L"Auto");
    EXPECT_FALSE(player->SetNext(5, 7));
    EXPECT_FALSE(player->IsAudioProcessorPresent());
    EXPECT_TRUE(player->GetAudioProcPresetsList().empty());
    EXPECT_FALSE(player->SwitchAudioProcPreset(L"Rock", true));
    ErrInfo load = player->CreateAndLoadPresetFromJson(JSON::Value());
    EXPECT_FALSE(load.IsOk());  // not reported as loaded
    load.Silent();
    ErrInfo save = player->SaveAudioProcPreset(L"Mine");
    EXPECT_FALSE(save.IsOk());
    save.Silent();
    EXPECT_EQ(player->GetKarbisProcessor(), nullptr);
    EXPECT_TRUE(player->GetPflStates(true).empty());
    EXPECT_FALSE(player->SetPflOn(L"src", true, false));
    const Core::StereoLevels levels = player->GetOutputLevel();
    EXPECT_EQ(levels.Left, 0.0f);
    EXPECT_EQ(levels.Right, 0.0f);
    EXPECT_EQ(player->GetMpxEncoderNodePtr(), nullptr);
    EXPECT_EQ(player->GetMpxLevelMeterPtr(), nullptr);
    EXPECT_FALSE(player->GetFlagRenderHasBeenReset());
    // One per control call; the getters, which other controllers poll (IsPlayStarted among
    // them), write none.
    EXPECT_EQ(StreamRecords(L"PlayerController"), 7u);
}

TEST(ControllersWithoutEngine, WebSocketMpxLevelIsZero) {
    EnginelessBrain owner;
    EXPECT_EQ(owner.Brain().FindController<VexoPlayer::WebSocketController>(10)->GetMpxAverageLevel(), 0.0f);
}

// Copies by the string's length, not up to a zero, so zeros inside a frame survive.
std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(WebSocketController, SinkGetsEachMessageAsFramedAndOtherTagsAreRefused) {
    EnginelessBrain owner;
    auto* socket = owner.Brain().FindController<VexoPlayer::WebSocketController>(10);
    ASSERT_NE(socket, nullptr);
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> sent;
    socket->SetMessageSink([&](const std::vector<uint8_t>& message) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(message);
    });
    struct Case {
        std::string tag;
        std::string text;
        bool accepted;
        std::vector<uint8_t> message;
    };
    // A frame is the four-byte tag, the text's length in four bytes, lowest first, the text and a
    // zero the length leaves out. 300 is 0x12c, hence 2c 01 00 00. The literals pass their size, 8
    // or 9, because std::string would otherwise stop at their first zero.
    const Case cases[] = {
        {"note", "0123456789", true, Bytes(std::string("note\x0a\0\0\0", 8) + "0123456789" + std::string(1, '\0'))},
        {"stfx", "", true, Bytes(std::string("stfx\0\0\0\0\0", 9))},
        {"fknf", std::string(300, 'x'), true,
         Bytes(std::string("fknf\x2c\x01\0\0", 8) + std::string(300, 'x') + std::string(1, '\0'))},
        {"abc", "x", false, {}},
        {"abcde", "x", false, {}},
        {"", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        sent.clear();
        EXPECT_EQ(socket->SendStringData(c.tag, c.text), c.accepted);
        if (c.accepted) {
            // Nothing waits here: the sink must have run before SendStringData returned.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.message);
            // Four bytes of tag, four of length and the closing zero make 9, so the 300-character
            // text gives 309.
            EXPECT_EQ(sent[0].size(), 9 + c.text.size());
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    sent.clear();
    const std::vector<uint8_t> binary = {0, 1, 2, 255};
    // Binary data gets no tag, length or closing zero.
    EXPECT_TRUE(socket->SendBinaryData(binary));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], binary);

    // Without a sink a send still answers true, and the count stays at 1. The lambda refers to
    // locals that are destroyed before the brain, so it is detached here.
    socket->SetMessageSink(nullptr);
    EXPECT_TRUE(socket->SendBinaryData(binary));
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace controllers_without_engine_test
