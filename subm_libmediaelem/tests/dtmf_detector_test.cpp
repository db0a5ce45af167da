/*
 * Checks a DTMF detector node that sits between a media source and its consumer: buffers are
 * pulled through it, and recognised keys reach a callback during the pulls. Key tones are
 * generated with the sox tool into a temporary folder, opened as media files and connected as the
 * source. PullAll drives the node until the source runs dry, and the tests compare the texts heard
 * with the keys played. Scripted and queued sources supply the buffers for the pass-through
 * checks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-format.h"
#include "dtmf-detector.h"
#include "graph_test_kit.h"
#include "mediafile/media-file-iface.h"
#include "text/text_conv.h"

using media::AudioCodecType;

namespace dtmf_detector_test {

using namespace graph_test_kit;

class DtmfDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) /
            ("dtmf-node-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The key as sox makes it (an 80 ms tone pair between 50 and 300 ms of silence, the same in
    // both channels), opened and streamed as stereo at 8000 Hz.
    std::shared_ptr<media::IMediaFile> KeyFile(const std::string& name, int row, int column,
                                               AudioCodecType codec = AudioCodecType::PCM32Float) {
        const std::filesystem::path path = folder / (name + ".wav");
        // The synth effect makes one sine per channel, and remix then mixes both at 0.35 into each
        // output channel, so the sum stays within 0.7 of full scale and does not clip.
        const std::string command = "sox -r 8000 -c 2 -n '" + path.string() + "' synth 0.08 sine " +
            std::to_string(row) + " sine " + std::to_string(column) +
            " remix 1v0.35,2v0.35 1v0.35,2v0.35 pad 0.05 0.3 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        auto file = media::OpenMediaFile(text::UTF8_UTF16(path.string()));
        EXPECT_TRUE(file);
        // A failed open has already marked the test as failed; null is returned without touching
        // the file further.
        if (!file)
            return file;
        file->SetDefaultBufferSize(160);
        EXPECT_TRUE(file->SetupAudioStreaming(0, std::make_shared<media::AudioFormat>(codec, 8000, 2), L"key"));
        return file;
    }

    std::filesystem::path folder;
};

// Pulls until the source ends (bounded) and returns what the callback was given.
std::vector<std::string> PullAll(media::IDtmfDetector& node) {
    std::vector<std::string> heard;
    node.SetRecognitionDtmfCallback([&](const std::string& text) { heard.push_back(text); });
    // The bound keeps a source that never ends from hanging the test.
    for (int i = 0; i < 1000; ++i)
        if (node.GetMediaData().IsEmpty())
            break;
    // The callback refers to the local vector, so it must be gone before this function returns.
    node.SetRecognitionDtmfCallback(nullptr);
    return heard;
}

TEST_F(DtmfDetectorTest, KeysFromAWaveFileReachTheCallbackAndTheAudioPassesUnchanged) {
    // A key is the pair of its row and column frequencies: 770 Hz with 1336 Hz is 5.
    const struct {
        const char* key;
        int row;
        int column;
    } keys[] = {{"5", 770, 1336}, {"#", 941, 1477}, {"A", 697, 1633}};
    for (const auto& k : keys) {
        // Each key gets a fresh node, so nothing heard earlier can influence the result.
        auto node = media::CreateDtmfDetector(dsp::DtmfConfig{}, 8000);
        EXPECT_EQ(CastMask(static_cast<media::IMediaSource&>(*node)), kProcessorCasts);
        node->ConnectMediaSource(KeyFile(k.key, k.row, k.column));
        // Exactly one entry is expected: a key is reported once, not once for each buffer its tone
        // spans.
        EXPECT_EQ(PullAll(*node), std::vector<std::string>{k.key});
    }
    // What passes is the source's buffer itself.
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM32Float, 1, 160, 8000));
    // One step for each of the three pulls below.
    source->Script({Step::Audio, Step::Video, Step::Foreign});
    auto node = media::CreateDtmfDetector(dsp::DtmfConfig{}, 8000);
    node->ConnectMediaSource(source);
    for (int i = 0; i < 3; ++i) {
        const media::MediaBuffer out = node->GetMediaData();
        // Comparing pointers rather than contents shows that the node neither copies nor replaces
        // the buffer.
        EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get());
        EXPECT_EQ(out.video.get(), source->LastDelivered().video.get());
        EXPECT_EQ(out.streamId, source->LastDelivered().streamId);
    }
}

TEST_F(DtmfDetectorTest, OnlyFloatSamplesAreAnalysed) {
    // The same key as 16-bit samples: the bytes are not floats, so nothing is detected.
    auto file = KeyFile("one", 697, 1209, AudioCodecType::PCM16Fixed);
    // The check below expects nothing to be heard, so a file that failed to open has to stop the
    // test here.
    ASSERT_TRUE(file);
    auto node = media::CreateDtmfDetector(dsp::DtmfConfig{}, 8000);
    node->ConnectMediaSource(file);
    EXPECT_TRUE(PullAll(*node).empty());

    // Empty audio buffers and video frames pass without detection.
    auto queue = std::make_shared<QueuedSource>();
    // The codec is float here, so it is the missing data and not the format that this buffer
    // tests.
    queue->PushAudio(std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 8000, 1), {});
    auto video = std::make_shared<ScriptedSource>();
    video->Script({Step::Video});
    // The scripted source serves only to make one video buffer, which is then queued behind the
    // empty audio.
    queue->Push(video->GetMediaData());
    node->ConnectMediaSource(queue);
    bool called = false;
    node->SetRecognitionDtmfCallback([&](const std::string&) { called = true; });
    EXPECT_TRUE(node->GetMediaData().audio);
    EXPECT_TRUE(node->GetMediaData().video);
    EXPECT_FALSE(called);
}

TEST_F(DtmfDetectorTest, AfterResetPullsAreEmptyUntilReconnectedAndTheCallbackStays) {
    auto node = media::CreateDtmfDetector(dsp::DtmfConfig{}, 8000);
    std::vector<std::string> heard;
    // Set once and not again below, so hearing the second key proves that Reset keeps the
    // callback.
    node->SetRecognitionDtmfCallback([&](const std::string& text) { heard.push_back(text); });
    node->ConnectMediaSource(KeyFile("seven", 852, 1209));
    // The file lasts 0.05 + 0.08 + 0.3 = 0.43 s, and the final check needs the key to be reported
    // within these 30 pulls.
    for (int i = 0; i < 30; ++i)
        node->GetMediaData();
    node->Reset();
    EXPECT_FALSE(node->QueryMediaSource());
    EXPECT_TRUE(node->GetMediaData().IsNull());
    // Held in a variable so that the node's answer can be compared with the very object connected.
    auto file = KeyFile("star", 941, 1209);
    node->ConnectMediaSource(file);
    EXPECT_EQ(node->QueryMediaSource(), file);
    for (int i = 0; i < 30; ++i)
        node->GetMediaData();
    EXPECT_EQ(heard, (std::vector<std::string>{"7", "*"}));
}

}  // namespace dtmf_detector_test
