/*
 * Drives the audio processor node and its preset store through their factories: who keeps a store
 * alive, which folders a store makes, and what a node returns before and after it is set up. The
 * fixture gives the tests a folder named by process id, emptied before and after each test. The
 * copy test depends on its order of calls: null buffers come out until a source is connected and
 * SetupProcessingCycle has run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-format.h"
#include "_karbis/audio-processor-karbis.h"
#include "graph_test_kit.h"
#include "text/text_conv.h"

using media::AudioCodecType;

namespace audio_processor_karbis_test {

using namespace graph_test_kit;

class AudioProcessorKarbisTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) /
            ("karbis-presets-" + std::to_string(getpid()));
        std::filesystem::remove_all(base);
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    std::filesystem::path base;
};

TEST_F(AudioProcessorKarbisTest, TheStoreLivesUntilTheCallerAndEveryNodeLetGo) {
    auto store = media::GetAudioProcessorKarbisPresets(text::UTF8_UTF16(base.string()));
    std::weak_ptr<media::IAudioProcessorKarbisPresets> watch = store;
    auto first = media::CreateAudioProcessorKarbis(store);
    auto second = media::CreateAudioProcessorKarbis(store);
    // One reference is the local store and each of the two nodes holds one more, so after the next
    // two resets the second node alone keeps the store alive.
    EXPECT_EQ(watch.use_count(), 3);
    store.reset();
    first.reset();
    EXPECT_FALSE(watch.expired());
    second.reset();
    EXPECT_TRUE(watch.expired());
    // An empty store is passed on as it is.
    EXPECT_TRUE(media::CreateAudioProcessorKarbis(nullptr));
}

TEST_F(AudioProcessorKarbisTest, EveryStoreIsNewAndPreparesItsFolders) {
    // The detour through ".." must be gone from the work path expected below.
    const std::wstring folder = text::UTF8_UTF16((base / "presets" / ".." / "presets").string());
    auto a = media::GetAudioProcessorKarbisPresets(folder);
    auto b = media::GetAudioProcessorKarbisPresets(folder);
    EXPECT_NE(a, b);
    const std::wstring expectedWork = text::UTF8_UTF16((base / "presets" / "work").string()) + L"/";
    EXPECT_EQ(a->GetProcWorkDirPath(), expectedWork);
    EXPECT_TRUE(std::filesystem::is_directory(base / "presets" / "customer"));
    EXPECT_TRUE(std::filesystem::is_directory(base / "presets" / "elements"));
    // The work folder is named by the store but not created with it.
    EXPECT_FALSE(std::filesystem::exists(base / "presets" / "work"));
}

TEST_F(AudioProcessorKarbisTest, WithoutAPresetTheNodeCopiesItsInputAndMeasuresWhenAsked) {
    auto node = media::CreateAudioProcessorKarbis(media::GetAudioProcessorKarbisPresets(text::UTF8_UTF16(base.string())));
    EXPECT_EQ(CastMask(static_cast<media::IMediaSource&>(*node)), kProcessorCasts);
    EXPECT_FALSE(node->IsEnabledStatistic());
    EXPECT_TRUE(node->GetMediaData().IsNull());
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM32Float, 2, 1024));
    source->SetTail(Step::Audio);
    node->ConnectMediaSource(source);
    std::wostringstream off;
    node->CollectStatistic(off);
    EXPECT_EQ(off.str(), L"");
    // Not set up: nothing comes out and nothing is measured.
    EXPECT_TRUE(node->GetMediaData().IsNull());
    node->SetupProcessingCycle(48000, 1024);
    node->EnableStatistic(true);
    for (int i = 0; i < 3; ++i) {
        const media::MediaBuffer out = node->GetMediaData();
        ASSERT_TRUE(out.audio);
        // A separate buffer with equal samples shows a copy, not the source's buffer passed on.
        EXPECT_NE(out.audio.get(), source->LastDelivered().audio.get());
        std::vector<float> copy(2048), original(2048);
        out.audio->GetAudioSamplesFromBufferInterleaved(copy.data(), 0, 1024);
        source->LastDelivered().audio->GetAudioSamplesFromBufferInterleaved(original.data(), 0, 1024);
        EXPECT_EQ(copy, original);
    }
    std::wostringstream on;
    node->CollectStatistic(on);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the two null pulls made before measuring was enabled are not among the 3 steps.
    EXPECT_EQ(on.str().rfind(L"STATISTICS: AudioProcessorKarbis (mks): steps=3", 0), 0u) << on.str();
    node->Reset();
    EXPECT_FALSE(node->QueryMediaSource());
}

}  // namespace audio_processor_karbis_test
