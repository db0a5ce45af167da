/*
 * Tests a capture recorder from both ends: bytes are pushed in through a test device, as a driver
 * would, and pulled out again as media buffers. The pushed bytes follow a running number pattern,
 * so a pull shows not only that data arrived but which bytes were kept, dropped or moved. The
 * fixture creates the recorder from the test audio system and keeps a pointer to the device behind
 * it; a test then calls Init, captures and pulls. Overruns and underruns are told apart by
 * counters in the statistics text, which are reset by reading, so it matters when a test reads
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio-buffer.h"
#include "audio-format.h"
#include "device_test_kit.h"
#include "errors/ErrInfo.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "recdevs/audio-device-recorder.h"
#include "recdevs/inet-audio-device-recorder.h"
#include "text/text_conv.h"

namespace audio_device_recorder_test {
using device_test_kit::TestAudioSystem;
using media::AudioCodecType;

std::shared_ptr<media::AudioFormat> RecorderFormat(AudioCodecType codec = AudioCodecType::PCM16Fixed) {
    return std::make_shared<media::AudioFormat>(codec, 48000, 2);
}

std::string RecorderErrText(const ErrInfo& ei) {
    (void)ei.SilentIfOk();
    return text::UTF16_UTF8(ei.FormatErrorText(true));
}

// Bytes numbered from `first` on, so every byte's origin can be told.
std::vector<uint8_t> RecorderNumbered(uint64_t first, uint64_t count) {
    std::vector<uint8_t> v(count);
    // Neighbouring bytes differ by 7 modulo 251 and the pattern repeats after 251 bytes. Since
    // 1,920 leaves 163 when divided by 251, data displaced by one whole period still compares
    // unequal. Byte 36, for instance, is 36 * 7 = 252, stored as 1.
    for (uint64_t i = 0; i < count; ++i)
        v[i] = uint8_t((first + i) * 7 % 251);
    return v;
}

// A recorder on the test device "Mic": 48 kHz 16-bit stereo, 480-frame periods, 960-frame
// device buffer, so a period of 1,920 bytes and a FIFO of 5,760.
class AudioDeviceRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.AddDevice({L"Mic", media::AudioDeviceType::Capture, media::AudioDriverType::Platform});
        recorder = media::CreateAudioDeviceRecorder(L"Mic", system);
        ASSERT_TRUE(recorder);
        // Borrowed from the system, which remembers its latest capture device, so it has to be
        // read right after the recorder is made.
        device = system.lastCapture;
    }
    // The info stays in the fixture because tests compare its format pointer with the one the
    // recorder reports. An ASSERT in here ends only this helper, so the calling test carries on
    // after a failed Init.
    void InitRecorder(std::shared_ptr<media::AudioFormat> format = RecorderFormat()) {
        info.RecordFormat = std::move(format);
        info.BlockSizeSmpl = 480;
        info.BufferSizeSmpl = 960;
        const ErrInfo ei = recorder->Init(info);
        ASSERT_TRUE(ei.IsOk()) << RecorderErrText(ei);
    }
    // Captures the next `count` numbered bytes.
    void Capture(uint64_t count) {
        const auto bytes = RecorderNumbered(captured, count);
        device->Capture(bytes.data(), count);
        // Advances even when the recorder drops the bytes, so offsets in the tests count what was
        // sent, not what was stored.
        captured += count;
    }
    // A pull that must give one period holding the numbered bytes from `first` on.
    void ExpectPeriod(uint64_t first) {
        const media::MediaBuffer b = recorder->GetMediaData();
        ASSERT_TRUE(b.audio);
        EXPECT_TRUE(b.streamId.IsCleared());
        EXPECT_FALSE(b.video);
        ASSERT_EQ(b.audio->GetNumPcmSamples(), 480);
        const auto expected = RecorderNumbered(first, 1920);
        EXPECT_EQ(std::memcmp(b.audio->GetMemoryPtr(), expected.data(), 1920), 0) << "period from byte " << first;
    }
    // Reading resets the counters, so a test that looks for several things must keep the text of
    // one call.
    std::wstring Statistics() {
        std::wostringstream os;
        recorder->CollectStatistic(os);
        return os.str();
    }

    // Declared before the recorder and therefore destroyed after it, as the recorder is created
    // from this system.
    TestAudioSystem system;
    std::shared_ptr<media::IAudioDeviceRecorder> recorder;
    device_test_kit::TestCaptureDevice* device = nullptr;
    media::AudioDeviceRecorderInfo info;
    uint64_t captured = 0;
};

// The expected 1,440 frames equal the 960-frame device buffer plus one 480-frame period; at 4
// bytes a frame that is 5,760 bytes.
TEST_F(AudioDeviceRecorderTest, SizesItsFifoFromTheInfo) {
    InitRecorder();
    EXPECT_EQ(recorder->QueryAudioRecordFormat(), info.RecordFormat);  // the caller's own object
    EXPECT_EQ(device->seen.periodFrames, 480u);
    EXPECT_EQ(device->seen.bufferFrames, 960u);
    // A proposal of float is answered with the format given to Init, so the source side has to
    // adapt to the recorder.
    EXPECT_EQ(recorder->SuggestAudioFormat(AudioCodecType::PCM32Float, {}), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(recorder->SuggestAudioBufferSampleSize(media::SampleCounter(100), {}), 0);
    EXPECT_TRUE(Statistics().empty());
    recorder->EnableStatistic(true);
    const std::wstring text = Statistics();
    EXPECT_NE(text.find(L"STATISTICS: AudioDeviceRecorder 'Mic' Buf (smpls)"), std::wstring::npos);
    const std::wstring tail = L"; Buffer=1440 Period=480";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text::UTF16_UTF8(text);
}

TEST_F(AudioDeviceRecorderTest, HandsOutWholePeriodsOnly) {
    InitRecorder();
    recorder->EnableStatistic(true);
    // In bytes: 1,000 is short of a period, so the first pull gives nothing. With 2,920 stored one
    // period goes out and 1,000 remain, and the last 920 complete the second. The two empty pulls
    // are the expected UnderrunCnt=2.
    Capture(1000);
    EXPECT_FALSE(recorder->GetMediaData().audio);
    Capture(1920);
    ExpectPeriod(0);
    EXPECT_FALSE(recorder->GetMediaData().audio);  // 1,000 bytes stay
    Capture(920);
    ExpectPeriod(1920);
    const std::wstring text = Statistics();
    EXPECT_NE(text.find(L"; UnderrunCnt=2 Buffer=1440"), std::wstring::npos) << text::UTF16_UTF8(text);
    EXPECT_EQ(Statistics().find(L"UnderrunCnt"), std::wstring::npos);  // read and reset
}

TEST_F(AudioDeviceRecorderTest, OverrunDropsExactlyTheExcess) {
    InitRecorder();
    recorder->EnableStatistic(true);
    // 5,000 stored, then 1,920 more: 1,160 of the oldest go.
    Capture(5000);
    Capture(1920);
    // 5,000 + 1,920 = 6,920, which is 1,160 over the capacity. The 5,760 bytes kept are exactly
    // three periods, so the fourth pull finds nothing and is the single underrun. Dropping a
    // rounded amount, such as a whole period, would shift these offsets.
    ExpectPeriod(1160);
    ExpectPeriod(1160 + 1920);
    ExpectPeriod(1160 + 3840);
    EXPECT_FALSE(recorder->GetMediaData().audio);
    EXPECT_NE(Statistics().find(L"; OverrunCnt=1 UnderrunCnt=1 Buffer="), std::wstring::npos);
}

TEST_F(AudioDeviceRecorderTest, WrapsAroundTheRing) {
    InitRecorder();
    // Periods cut across the ring's end many times over.
    uint64_t next = 0;
    // A round adds 2,700 bytes to at most 1,919 left over, so no more than 4,619 of 5,760 are held
    // and nothing is dropped. The 32,400 bytes in total go round the ring more than five times.
    for (int round = 0; round < 12; ++round) {
        Capture(1000);
        Capture(1700);
        while (captured - next >= 1920) {
            ExpectPeriod(next);
            next += 1920;
        }
    }
}

TEST_F(AudioDeviceRecorderTest, CaptureLargerThanTheFifoKeepsItsNewestCapacity) {
    InitRecorder();
    recorder->EnableStatistic(true);
    Capture(3000);
    Capture(8000);  // 11,000 stored: the pull keeps the newest 5,760 and drops the rest
    // Periods start at 5,240, 7,160 and 9,080, the last one ending exactly at 11,000.
    for (uint64_t first = 11000 - 5760; first + 1920 <= 11000; first += 1920)
        ExpectPeriod(first);
    EXPECT_FALSE(recorder->GetMediaData().audio);
    EXPECT_NE(Statistics().find(L"; OverrunCnt=1 UnderrunCnt=1 Buffer=1440"), std::wstring::npos);
    // A consumer that stalls for more than twice the capacity: a capture that finds no room is
    // dropped on the capture side, no period is handed out across the gap it leaves, and the
    // FIFO goes on.
    captured = 0;
    // The recorder was not started, so this Deinit does empty the FIFO, and the numbering can
    // begin again at 0.
    recorder->Deinit();
    InitRecorder();
    // Twice the capacity, 11,520 bytes, is taken in unread. The next pull trims that to the newest
    // 5,760, which gives periods at 5,760, 7,680 and 9,600.
    Capture(5760 * 2);
    Capture(1920);  // no room
    for (uint64_t first = 5760; first + 1920 <= 5760 * 2; first += 1920)
        ExpectPeriod(first);
    EXPECT_FALSE(recorder->GetMediaData().audio);
    Capture(1000);
    Capture(1920);
    // 13,440 bytes were sent before these 2,920, so the period begins right after the dropped
    // block. Joining old and new data would show up as a different start.
    ExpectPeriod(captured - 2920);
    EXPECT_NE(Statistics().find(L"; OverrunCnt=2 UnderrunCnt=1 Buffer=1440"), std::wstring::npos);
}

TEST_F(AudioDeviceRecorderTest, NullCaptureStillReportsTheClock) {
    InitRecorder();
    std::vector<double> clocks;
    recorder->SetClockCallback([&](double s) { clocks.push_back(s); });
    // The clock is the device position over the sample rate: 96,000 / 48,000 = 2 s. Both a null
    // pointer and a zero length report it, while neither stores data.
    device->position = 96000;
    device->Capture(nullptr, 1920);
    uint8_t one = 0;
    device->Capture(&one, 0);
    ASSERT_EQ(clocks.size(), 2u);
    EXPECT_DOUBLE_EQ(clocks[0], 2.0);
    EXPECT_DOUBLE_EQ(recorder->GetClock(), 2.0);
    EXPECT_FALSE(recorder->GetMediaData().audio);
}

TEST_F(AudioDeviceRecorderTest, DeinitEmptiesTheFifoOnlyWhenStopped) {
    InitRecorder();
    ASSERT_TRUE(recorder->Start().IsOk());
    Capture(1920 * 2);
    recorder->Deinit();
    // Takes one of the two periods, which proves that Deinit left them alone. The other is still
    // stored, so the empty pull after Stop and Deinit shows real clearing.
    ExpectPeriod(0);
    EXPECT_EQ(device->deinits, 0) << "a running device is left alone";
    recorder->Stop();
    recorder->Deinit();
    EXPECT_FALSE(recorder->GetMediaData().audio);
    EXPECT_EQ(device->deinits, 1) << "the device is closed, so that Init may follow";
    // The format outlives Deinit, so a non-null format does not mean that the recorder is
    // initialised.
    EXPECT_TRUE(recorder->QueryAudioRecordFormat());
}

TEST_F(AudioDeviceRecorderTest, InitErrorsKeepThePreviousState) {
    struct WrongKind : media::BaseParamStruct {};
    WrongKind wrong;
    // An info of the wrong type throws, whereas bad values in the right type come back as an
    // ErrInfo.
    EXPECT_THROW((void)recorder->Init(wrong), std::exception);
    EXPECT_EQ(recorder->QueryAudioRecordFormat(), nullptr);
    EXPECT_EQ(recorder->SuggestAudioFormat(AudioCodecType::Undefined, {}), AudioCodecType::Undefined);
    EXPECT_EQ(recorder->GetClock(), 0.0);

    InitRecorder();
    Capture(1920);
    // From here on only 16-bit passes the format check, so the 24-bit case fails there and the
    // third case gets as far as the device.
    system.supported = {*RecorderFormat()};
    struct Case {
        const char* what;
        std::shared_ptr<media::AudioFormat> format;
        bool deviceFails;
        std::string text;
    };
    const Case cases[] = {
        {"no format", nullptr, false, "Record audio format is missing"},
        {"unsupported", RecorderFormat(AudioCodecType::PCM24Fixed), false,
         "Error. Capture audio device does not support any of the requested formats. DeviceName=Mic"},
        {"device refuses", RecorderFormat(), true, "test device refuses Init"},
    };
    for (const Case& c : cases) {
        device->failInit = c.deviceFails;
        media::AudioDeviceRecorderInfo other;
        other.RecordFormat = c.format;
        other.BlockSizeSmpl = 100;
        const ErrInfo ei = recorder->Init(other);
        EXPECT_FALSE(ei.IsOk()) << c.what;
        EXPECT_NE(RecorderErrText(ei).find(c.text), std::string::npos) << c.what << ": " << RecorderErrText(ei);
        EXPECT_EQ(recorder->QueryAudioRecordFormat(), info.RecordFormat) << c.what;
    }
    // The period still has 480 frames although the failed calls asked for 100, so the block size
    // was kept too.
    ExpectPeriod(0);  // the FIFO was kept
}

TEST_F(AudioDeviceRecorderTest, NonPcmFormatNeverHandsOut) {
    InitRecorder(std::make_shared<media::AudioFormat>(AudioCodecType::MP2, 48000, 2));
    recorder->EnableStatistic(true);
    // More than two periods' worth if this were 16-bit stereo, so the empty pull is due to the
    // format and not to a lack of data.
    Capture(4000);
    EXPECT_FALSE(recorder->GetMediaData().audio);
    const std::wstring text = Statistics();
    EXPECT_NE(text.find(L" Undefined format ???"), std::wstring::npos) << text::UTF16_UTF8(text);
}

TEST_F(AudioDeviceRecorderTest, AnswersItsCasts) {
    using namespace graph_test_kit;
    // The common base is reachable through several bases, so the cast has to name the path. The
    // source bit is answered on one path and the clock bit on the other; the recorder bits on
    // both.
    media::IMediaIfaceBase& main = static_cast<media::IMediaSource&>(*recorder);
    EXPECT_EQ(CastMask(main), kCastSource | kCastRecorder | kCastAudioDeviceRecorder);
    media::IMediaIfaceBase& clock = static_cast<media::ISyncClock&>(*recorder);
    EXPECT_EQ(CastMask(clock), kCastSyncClock | kCastRecorder | kCastAudioDeviceRecorder);
}

TEST_F(AudioDeviceRecorderTest, CaptureAndHandOutOnTwoThreads) {
    InitRecorder();
    recorder->EnableStatistic(true);
    ASSERT_TRUE(recorder->Start().IsOk());
    constexpr uint64_t kChunk = 480;
    // 4,000 chunks of 480 bytes make 1,000 periods, while the FIFO holds only 12 chunks. Overruns
    // are therefore possible and allowed.
    constexpr int kChunks = 4000;
    std::atomic<bool> done{false};
    // While this thread runs it is the only one to touch `captured`, so the main thread checks
    // bytes against their neighbours and not against absolute offsets.
    std::thread capture([&] {
        for (int i = 0; i < kChunks; ++i)
            Capture(kChunk);
        done = true;
    });
    // Every period handed out is a contiguous stretch of the captured numbering.
    uint64_t periods = 0;
    bool ordered = true;
    while (!done.load() || periods < 2) {
        const media::MediaBuffer b = recorder->GetMediaData();
        if (!b.audio) {
            // An empty pull ends the loop only once capturing is over; before that it just means
            // the consumer is ahead.
            if (done.load())
                break;
            std::this_thread::yield();
            continue;
        }
        const uint8_t* p = b.audio->GetMemoryPtr();
        // Stepping by 7 modulo 251 must also hold where a period crosses the ring's end. The first
        // break clears the flag for good.
        for (uint64_t i = 1; i < 1920 && ordered; ++i)
            ordered = p[i] == uint8_t((p[i - 1] + 7) % 251);
        ++periods;
    }
    capture.join();
    recorder->Stop();
    EXPECT_TRUE(ordered);
    EXPECT_GT(periods, 0u);
    EXPECT_FALSE(Statistics().empty());
}

TEST(AudioDeviceRecorderFactory, ResolvesCaptureDevicesOnly) {
    TestAudioSystem system;
    system.AddDevice({L"Mic", media::AudioDeviceType::Capture, media::AudioDriverType::Emulation});
    system.AddDevice({L"Card", media::AudioDeviceType::Playback, media::AudioDriverType::Platform});
    EXPECT_TRUE(media::CreateAudioDeviceRecorder(L"Mic", system));
    EXPECT_FALSE(system.lastLookupUpdate);
    EXPECT_EQ(system.lastLookupDrivers.size(), 7u);
    EXPECT_FALSE(media::CreateAudioDeviceRecorder(L"Card", system));
    EXPECT_FALSE(media::CreateAudioDeviceRecorder(L"mic", system));
    // The name is still listed, but a device that cannot be made gives a null recorder.
    system.makeDevices = false;
    EXPECT_FALSE(media::CreateAudioDeviceRecorder(L"Mic", system));

    const int lookups = system.lookups;
    auto inet = media::CreateAudioDeviceRecorder(L"internet-cast-receiver", system);
    ASSERT_TRUE(inet);
    // The internet name is recognised without asking the audio system, hence the unchanged count.
    EXPECT_EQ(system.lookups, lookups);
    EXPECT_TRUE(media::Cast<media::IInternetAudioDeviceRecorder>(std::shared_ptr<media::IMediaSource>(inet)));
    media::InetAudioDeviceRecorderInfo info;
    EXPECT_TRUE(inet->Init(info).IsOk());
    // In other capitals it is an ordinary device name, and no such device was added.
    EXPECT_FALSE(media::CreateAudioDeviceRecorder(L"Internet-Cast-Receiver", system));
}

}  // namespace audio_device_recorder_test
