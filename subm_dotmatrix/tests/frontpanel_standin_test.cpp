#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "FrontPanelProtoTCP.h"
#include "RecordingDebugLog.h"
#include "frontpanel_test_util.h"
#include "json/json_value.h"
#include "peer_process.h"
#include "text/text_conv.h"

namespace frontpanel_standin_test {

using frontpanel_test::Bytes;

using frontpanel_test::Line;
using frontpanel_test::ReadTranscript;

class FrontPanelStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        karbis_test::ProcessLog()->SetStreamState(L"IFrontPanelProto", 2);
        karbis_test::ProcessLog()->Clear();
        folder = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) /
                 ("standin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        peer.reset();
        if (link) {
            link->Stop();
            ErrInfo removed = link->RemoveListener(&recorder);
            removed.Silent();
        }
        link.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        karbis_test::ProcessLog()->SetStreamState(L"IFrontPanelProto", 0);
    }
    // The stand-in says it connected once its own connect returns; the link may take the
    // connection later, and a new connection drops what was queued before it. A test queues
    // frames only once the recorder has heard of the connection.
    void StartPeer(const std::string& script) {
        // Long enough for the stand-in's replies on a busy machine (a Python peer can be off the
        // processor for a second there); only the dropped one waits it out.
        link = DotMatrix::FrontPanelProtoTCP::Create(L"127.0.0.1:0", {std::chrono::milliseconds(5000)});
        ErrInfo added = link->AddListener(&recorder);
        ASSERT_TRUE(added.IsOk());
        ErrInfo started = link->Start(false);
        ASSERT_TRUE(started.IsOk()) << started.GetErrorText();
        std::ofstream(folder / "steps.json") << script;
        peer = std::make_unique<karbis_test::PeerProcess>(
            "tools/frontpanel_peer/frontpanel_peer.py",
            std::vector<std::string>{"--port", std::to_string(link->GetListenPort()), "--script",
                                     (folder / "steps.json").string(), "--transcript", (folder / "t.jsonl").string()});
    }

    std::filesystem::path folder;
    frontpanel_test::Recorder recorder;
    std::shared_ptr<DotMatrix::FrontPanelProtoTCP> link;
    std::unique_ptr<karbis_test::PeerProcess> peer;
};

TEST_F(FrontPanelStandInTest, EveryPanelFrameArrivesInOrderWhateverTheWritesAndTheJunk) {
    StartPeer(R"([
        {"do": "policy", "drop_next": 1},
        {"do": "all_types", "mode": "whole"},
        {"do": "all_types", "mode": "bytewise"},
        {"do": "all_types", "mode": "batch3"},
        {"do": "junk", "hex": "00 7F FF 13 37"},
        {"do": "send", "type": 2, "payload": [7, 1, 1]},
        {"do": "oversized"},
        {"do": "send", "type": 14},
        {"do": "junk"},
        {"do": "send", "type": 16, "length": 0},
        {"do": "mark", "text": "sent"},
        {"do": "wait_frames", "count": 3, "type": 1, "timeout_ms": 20000},
        {"do": "reconnect"},
        {"do": "send", "type": 2, "payload": [1, 0, 1]},
        {"do": "mark", "text": "holding"},
        {"do": "hold", "timeout_ms": 60000}
    ])");
    ASSERT_TRUE(peer->WaitFor("MARK sent", 30000));
    ASSERT_TRUE(recorder.WaitConnected(1, 30000));
    // Screen regions, acknowledged by the panel except the first, which it drops.
    for (uint8_t x : {0, 8, 16})
        link->AddMessage(frontpanel_test::Region(x), frontpanel_test::kRegionLength, true);
    ASSERT_TRUE(peer->WaitFor("MARK holding", 30000));
    ASSERT_TRUE(recorder.WaitConnected(2));
    EXPECT_EQ(recorder.Disconnects(), 1);

    // What the panel sent as frames, acknowledgements included, save the oversized one.
    std::vector<Bytes> sent;
    size_t regionsIn = 0;
    for (const Line& line : ReadTranscript(folder / "t.jsonl")) {
        if (line.dir == L"out" && line.typed && line.bytes.size() <= DotMatrix::Message::kMaxSize)
            sent.push_back(line.bytes);
        if (line.dir == L"in" && line.bytes.size() > 1 && line.bytes[0] == 0xAA && line.bytes[1] == 0x01)
            ++regionsIn;
    }
    ASSERT_EQ(sent.size(), 3u * 12u + 4u + 2u);  // three rounds of every type, four single frames, two replies
    ASSERT_TRUE(recorder.WaitFrames(sent.size()));
    EXPECT_EQ(recorder.Frames(), sent);
    EXPECT_EQ(regionsIn, 3u);
    EXPECT_EQ(frontpanel_test::CountRecords(L"timeout waiting ACK"), 1u);
    EXPECT_TRUE(frontpanel_test::WaitForRecords(L"FrontPanelProtoTCP: frame longer than 1031 bytes skipped; 1 "));
}

TEST_F(FrontPanelStandInTest, RepliesOfAnotherTypeOrLateWithinTheWaitEndIt) {
    StartPeer(R"([
        {"do": "policy", "wrong_type": true},
        {"do": "mark", "text": "wrong"},
        {"do": "wait_frames", "count": 2, "type": 1, "timeout_ms": 20000},
        {"do": "policy", "wrong_type": false, "delay_ms": 100},
        {"do": "mark", "text": "late"},
        {"do": "wait_frames", "count": 4, "type": 1, "timeout_ms": 20000},
        {"do": "mark", "text": "holding"},
        {"do": "hold", "timeout_ms": 60000}
    ])");
    ASSERT_TRUE(peer->WaitFor("MARK wrong", 30000));
    ASSERT_TRUE(recorder.WaitConnected(1, 30000));
    for (uint8_t x : {0, 8})
        link->AddMessage(frontpanel_test::Region(x), frontpanel_test::kRegionLength, true);
    ASSERT_TRUE(peer->WaitFor("MARK late", 30000));
    for (uint8_t x : {16, 24})
        link->AddMessage(frontpanel_test::Region(x), frontpanel_test::kRegionLength, true);
    ASSERT_TRUE(peer->WaitFor("MARK holding", 30000));
    ASSERT_TRUE(frontpanel_test::WaitForRecords(L"IFrontPanelProto: MessageQueue: received reply, #4"));
    EXPECT_EQ(frontpanel_test::CountRecords(L"timeout waiting ACK"), 0u);
    // The queue hears a reply before the listeners do.
    ASSERT_TRUE(recorder.WaitFrames(4));
    EXPECT_EQ(recorder.Frames(), (std::vector<Bytes>{{0x55, 0x03}, {0x55, 0x03}, {0x55, 0x01}, {0x55, 0x01}}));
}

}  // namespace frontpanel_standin_test
