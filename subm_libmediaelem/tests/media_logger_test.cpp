/*
 * Tests the media logger as a node in a media graph: a scripted source feeds it, the tests pull
 * buffers through it, and its figures are read back as text. Those figures reach the tests by two
 * routes, CollectStatistic on demand and a record in the process log when a logger is destroyed.
 * That log is shared by the whole process, so the fixture empties it before a test and the helper
 * filters it by logger name. Timing values differ between runs, so the checks compare step counts
 * and leave the text after "max=" open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-format.h"
#include "graph_test_kit.h"
#include "media-logger.h"

using media::AudioCodecType;

namespace media_logger_test {

using namespace graph_test_kit;

const std::wstring kLoggerName = L"STATISTICS: Player.ReadFile: jingle 7";

std::wstring Collect(media::IMediaLogger& logger) {
    std::wostringstream os;
    logger.CollectStatistic(os);
    return os.str();
}

// The tail step repeats once the script is used up, so without a script the source delivers audio
// on every pull and never signals an end.
std::shared_ptr<ScriptedSource> EndlessSource() {
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM16Fixed, 2, 128));
    source->SetTail(Step::Audio);
    return source;
}

// Filtering by logger name keeps records that other code writes to the same log out of the counts.
std::vector<std::wstring> LoggerRecords() {
    std::vector<std::wstring> found;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(kLoggerName) != std::wstring::npos)
            found.push_back(text);
    return found;
}

class MediaLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { karbis_test::ProcessLog()->Clear(); }
};

TEST_F(MediaLoggerTest, WithStatisticsOffTheLoggerIsInvisible) {
    auto logger = media::CreateMediaLogger(kLoggerName);
    EXPECT_EQ(CastMask(static_cast<media::IMediaSource&>(*logger)), kProcessorCasts);
    EXPECT_FALSE(logger->IsEnabledStatistic());
    EXPECT_TRUE(logger->GetMediaData().IsNull());
    auto source = EndlessSource();
    source->Script({Step::Audio, Step::Video, Step::Foreign});
    logger->ConnectMediaSource(source);
    for (int i = 0; i < 3; ++i) {
        const media::MediaBuffer out = logger->GetMediaData();
        // Comparing the raw pointers proves that the logger hands on the very buffer objects of
        // the source, not equal copies.
        EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get());
        EXPECT_EQ(out.video.get(), source->LastDelivered().video.get());
        EXPECT_EQ(out.streamId, source->LastDelivered().streamId);
    }
    // Both answers are the source's own: it keeps PCM16Fixed and 128 samples although PCM32Float
    // and 50 were asked for.
    EXPECT_EQ(logger->SuggestAudioFormat(AudioCodecType::PCM32Float, source->StreamId()), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(int64_t(logger->SuggestAudioBufferSampleSize(50, source->StreamId())), 128);
    EXPECT_EQ(Collect(*logger), L"");
    // The logger must be destroyed before the log is read, because destruction is the moment at
    // which a record could be written.
    logger.reset();
    EXPECT_TRUE(LoggerRecords().empty());
}

TEST_F(MediaLoggerTest, EachCollectionReportsThePullsSinceThePreviousOne) {
    auto logger = media::CreateMediaLogger(kLoggerName);
    logger->ConnectMediaSource(EndlessSource());
    logger->EnableStatistic(true);
    for (int i = 0; i < 3; ++i)
        logger->GetMediaData();
    const std::wstring first = Collect(*logger);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test.
    EXPECT_EQ(first.rfind(kLoggerName + L": steps=3 max=", 0), 0u) << first;
    logger->GetMediaData();
    logger->GetMediaData();
    const std::wstring second = Collect(*logger);
    EXPECT_EQ(second.rfind(kLoggerName + L": steps=2 max=", 0), 0u) << second;
    // Without pulls in between, the same figures again.
    EXPECT_EQ(Collect(*logger), second);
}

TEST_F(MediaLoggerTest, DestructionWithStatisticsOnWritesOneRecord) {
    {
        auto logger = media::CreateMediaLogger(kLoggerName);
        logger->ConnectMediaSource(EndlessSource());
        logger->EnableStatistic(true);
        logger->GetMediaData();
        // This collection closes the first interval of one pull, so the record written at
        // destruction reports the 4 later pulls, not 5.
        Collect(*logger);
        for (int i = 0; i < 4; ++i)
            logger->GetMediaData();
    }
    std::vector<std::wstring> records = LoggerRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(L"steps=4 max="), std::wstring::npos) << records[0];

    // No pull after the last collection: that collection's figures once more.
    karbis_test::ProcessLog()->Clear();
    {
        auto logger = media::CreateMediaLogger(kLoggerName);
        logger->ConnectMediaSource(EndlessSource());
        logger->EnableStatistic(true);
        logger->GetMediaData();
        logger->GetMediaData();
        Collect(*logger);
    }
    records = LoggerRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(L"steps=2 max="), std::wstring::npos) << records[0];
}

TEST_F(MediaLoggerTest, NothingIsMeasuredOrLoggedWithoutPulls) {
    {
        auto logger = media::CreateMediaLogger(kLoggerName);
        logger->EnableStatistic(true);
        EXPECT_TRUE(logger->GetMediaData().IsNull());  // no source: not a measured pull
        // With no measured pull the block stops after the step count and has no "max=" part, so
        // the whole text can be compared.
        EXPECT_EQ(Collect(*logger), kLoggerName + L": steps=0");
    }
    EXPECT_TRUE(LoggerRecords().empty());
}

// Collections from another thread while one thread pulls (run under ThreadSanitizer too): every
// collection is a whole block, and the steps handed out never exceed the pulls made.
TEST_F(MediaLoggerTest, CollectionsDuringPulls) {
    Watchdog watchdog(std::chrono::seconds(60), "MediaLogger.CollectionsDuringPulls");
    auto logger = media::CreateMediaLogger(kLoggerName);
    logger->ConnectMediaSource(EndlessSource());
    logger->EnableStatistic(true);
    constexpr int kPulls = 20000;
    std::atomic<bool> done{false};
    std::thread puller([&] {
        for (int i = 0; i < kPulls; ++i)
            logger->GetMediaData();
        done.store(true);
    });
    long long lastSteps = -1;
    int collections = 0;
    // The second condition forces at least one collection even if the puller finishes before this
    // loop first tests the flag.
    while (!done.load() || collections == 0) {
        const std::wstring text = Collect(*logger);
        ASSERT_EQ(text.rfind(kLoggerName + L": steps=", 0), 0u) << text;
        // The offset 8 is the length of ": steps=", so the substring begins at the digits; stoll
        // stops at the first character after them.
        const long long steps = std::stoll(text.substr(kLoggerName.size() + 8));
        ASSERT_GE(steps, 0);
        ASSERT_LE(steps, kPulls);
        lastSteps = steps;
        ++collections;
    }
    puller.join();
    EXPECT_GE(lastSteps, 0);
}

}  // namespace media_logger_test
