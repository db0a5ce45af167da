// The ALSA playback and capture devices: into ALSA's file PCM over null (which never waits: the
// devices keep it to its nominal rate, so every source here ends by itself), from its infile,
// and on the paced stand-in card with injected faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_test_tools.h"
#include "audiodevs/linux/audio-capture-device-alsa.h"
#include "audiodevs/linux/audio-playback-device-alsa.h"

using media::AudioCodecType;
using media::AudioDeviceState;

namespace alsa_devices_test {

using namespace alsa_test_tools;

constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo

// A tone written by sox as raw 16-bit stereo; empty when sox is missing.
std::vector<uint8_t> SoxTone(const std::string& path, uint32_t rate, double seconds) {
    if (!HasTool("sox"))
        return {};
    RunCommand("sox -n -r " + std::to_string(rate) + " -c 2 -b 16 -e signed-integer -t raw '" + path +
               "' synth " + std::to_string(seconds) + " sine 440 sine 660 2>/dev/null");
    return ReadWholeFile(path);
}

// A source that plays `data` once, then reports its end with a short block.
struct BytesSource {
    std::vector<uint8_t> data;
    size_t offset = 0;
    std::vector<uint64_t> asked;  // bytes asked for per call (reserved up front: no allocation)

    uint64_t operator()(uint8_t* dst, uint64_t n) {
        if (asked.size() < asked.capacity())
            asked.push_back(n);
        const uint64_t take = std::min<uint64_t>(n, data.size() - offset);
        std::memcpy(dst, data.data() + offset, take);
        offset += take;
        return take;
    }
};

TEST(AlsaPlayback, FileRecordsTheSourceAndTheDrainEndsOnce) {
    UseTestAlsaConfig();
    TempFolder dir;
    // Ten and a half periods: the last half period is padded with zeros.
    const uint32_t period = 1024;
    BytesSource source;
    source.data.resize(size_t(period) * kFrameBytes * 21 / 2);
    const auto tone = SoxTone(dir.File("tone.raw"), 48000, 1.0);
    if (tone.empty())
        GTEST_SKIP() << "sox missing";
    std::memcpy(source.data.data(), tone.data(), source.data.size());
    source.asked.reserve(64);

    media::AudioPlaybackDeviceAlsa device;
    const std::string out = dir.File("out.raw");
    ASSERT_TRUE(device.Init(DeviceSettings("karbis_record:FILE=" + out, AudioCodecType::PCM16Fixed, 48000, 2, period,
                                           period * 4))
                    .IsOk());
    EXPECT_EQ(device.GetActualPeriodSizeSamples(), period);
    std::atomic<int> completes{0};
    device.SetPlaybackDataCallback([&source](uint8_t* dst, uint64_t n) { return source(dst, n); });
    device.SetPlaybackCompleteCallback([&completes] { ++completes; });
    device.SetPlaybackStateCallback([](AudioDeviceState, const ErrInfo&) { ADD_FAILURE() << "state callback"; });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return device.GetState() == AudioDeviceState::Initialized; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return completes.load() == 1; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(completes.load(), 1);
    EXPECT_EQ(source.asked.size(), 11u);  // no call after the short block
    EXPECT_EQ(device.GetPlaybackPosition(), 11u * period);
    device.Deinit();

    const auto written = ReadWholeFile(out);
    ASSERT_EQ(written.size(), size_t(11) * period * kFrameBytes);
    EXPECT_TRUE(std::equal(source.data.begin(), source.data.end(), written.begin()));
    EXPECT_TRUE(std::all_of(written.begin() + long(source.data.size()), written.end(), [](uint8_t b) { return b == 0; }));
    // sox reads the recording as the tone it wrote.
    int status = -1;
    RunCommand("cmp -s -n " + std::to_string(source.data.size()) + " '" + out + "' '" + dir.File("tone.raw") + "'",
               &status);
    EXPECT_EQ(status, 0);
    const std::string stat = RunCommand("sox -t raw -r 48000 -c 2 -b 16 -e signed-integer '" + out + "' -n stat 2>&1");
    const size_t at = stat.find("Samples read:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_EQ(std::stoul(stat.substr(at + std::strlen("Samples read:"))), 11u * period * 2) << stat;
}

TEST(AlsaPlayback, DrainEndedByThePollErrorEndsOnce) {
    UseTestAlsaConfig();
    // Half a period on a card that falls into XRUN once it has played everything.
    BytesSource source;
    source.data.assign(size_t(512) * kFrameBytes, 0x22);
    source.asked.reserve(8);
    const unsigned long pollErrors = Count(Standin().pollerr_reported);
    media::AudioPlaybackDeviceAlsa device;
    ASSERT_TRUE(device.Init(DeviceSettings("karbis_card_xrun", AudioCodecType::PCM16Fixed, 48000, 2, 1024, 4096)).IsOk());
    std::atomic<int> completes{0};
    device.SetPlaybackDataCallback([&source](uint8_t* dst, uint64_t n) { return source(dst, n); });
    device.SetPlaybackCompleteCallback([&completes] { ++completes; });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return completes.load() == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(completes.load(), 1);
    EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
    EXPECT_EQ(device.GetPlaybackPosition(), 1024u);
    EXPECT_GT(Count(Standin().pollerr_reported), pollErrors);
    // A stopped card starts again.
    source.offset = 0;
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return completes.load() == 2; }, 5000));
    device.Deinit();
}

TEST(AlsaPlayback, PartitionerKeepsTheSourceBlockSize) {
    UseTestAlsaConfig();
    // Source blocks of 1000 frames on a card that plays periods of 1024 (without ExactPeriodSize
    // the source sees the card's period).
    for (const bool exact : {true, false}) {
        BytesSource source;
        source.data.assign(size_t(exact ? 128000 : 12800) * kFrameBytes, 0x11);
        source.asked.reserve(256);
        media::AudioPlaybackDeviceAlsa device;
        ASSERT_TRUE(device.Init(DeviceSettings("karbis_card", AudioCodecType::PCM16Fixed, 44100, 2, 1000, 4096, exact))
                        .IsOk());
        EXPECT_EQ(device.GetActualPeriodSizeSamples(), exact ? 1000u : 1024u);
        std::atomic<int> completes{0};
        device.SetPlaybackDataCallback([&source](uint8_t* dst, uint64_t n) { return source(dst, n); });
        device.SetPlaybackCompleteCallback([&completes] { ++completes; });
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(WaitFor([&] { return completes.load() == 1; }, 10000));
        device.Deinit();
        const uint64_t blockBytes = (exact ? 1000u : 1024u) * kFrameBytes;
        ASSERT_FALSE(source.asked.empty());
        EXPECT_TRUE(std::all_of(source.asked.begin(), source.asked.end(), [&](uint64_t n) { return n == blockBytes; }));
        if (exact) {
            // 128 blocks of 1000 fill exactly 125 periods; the 129th call ends the source, and
            // the drain plays one more, silent period.
            EXPECT_EQ(source.asked.size(), 129u);
            EXPECT_EQ(device.GetPlaybackPosition(), 126u * 1024u);
        }
    }
}

TEST(AlsaPlayback, StateErrorsAndRestartAfterStop) {
    UseTestAlsaConfig();
    media::AudioPlaybackDeviceAlsa device;
    ErrInfo early = device.Start();
    EXPECT_EQ(early.GetErrorStr(), L"Cannot start: not initialized. Playback device name: ");
    early.Silent();
    const auto settings = DeviceSettings("null", AudioCodecType::PCM16Fixed, 48000, 2, 512, 2048);
    ASSERT_TRUE(device.Init(settings).IsOk());
    auto again = settings;
    again.DeviceName = L"other";
    ErrInfo second = device.Init(again);
    EXPECT_EQ(second.GetErrorStr(), L"Cannot init: state is not Created. Playback device name: other");
    second.Silent();
    ErrInfo noSource = device.Start();
    EXPECT_EQ(noSource.GetErrorStr(), L"Cannot start: source callback not set. Playback device name: null");
    noSource.Silent();

    // An endless source into null: each run is stopped once it has played enough.
    std::atomic<uint64_t> calls{0};
    device.SetPlaybackDataCallback([&calls](uint8_t* dst, uint64_t n) {
        std::memset(dst, 0, n);
        ++calls;
        return n;
    });
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(device.Start().IsOk());
        EXPECT_TRUE(device.Started());
        EXPECT_TRUE(WaitFor([&] { return device.GetPlaybackPosition() >= 20 * 512; }, 5000)) << run;
        device.Stop();
        EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
    }
    device.Deinit();
    EXPECT_EQ(device.GetState(), AudioDeviceState::Created);

    media::AudioPlaybackDeviceAlsa planar;
    ASSERT_TRUE(planar.Init(DeviceSettings("null", AudioCodecType::PCM16FixedP, 48000, 2, 512, 2048)).IsOk());
    planar.SetPlaybackDataCallback([](uint8_t*, uint64_t n) { return n; });
    ErrInfo wrong = planar.Start();
    EXPECT_EQ(wrong.GetErrorStr(), L"Cannot start: wrong audio format. Playback device name: null");
    wrong.Silent();
    media::AudioPlaybackDeviceAlsa compressed;
    ErrInfo unsupported = compressed.Init(DeviceSettings("null", AudioCodecType::MP3, 48000, 2, 512, 2048));
    EXPECT_EQ(unsupported.GetErrorStr(), L"Cannot init: format is not supported. Playback device name: null");
    unsupported.Silent();
    EXPECT_EQ(compressed.GetState(), AudioDeviceState::Created);
}

// ALSA's null PCM takes and gives data as fast as it is asked: the worker keeps to the nominal
// rate instead of running flat out, a buffer ahead at most. Half a second of frames therefore
// takes close to half a second (a busy machine only makes it take longer).
TEST(AlsaDevices, AnUnpacedPcmIsKeptToItsRate) {
    UseTestAlsaConfig();
    constexpr uint32_t kPeriod = 512, kBuffer = 2048, kRate = 48000, kFrames = kRate / 2;
    const auto settings = DeviceSettings("null", AudioCodecType::PCM16Fixed, kRate, 2, kPeriod, kBuffer);
    media::AudioPlaybackDeviceAlsa playback;
    media::AudioCaptureDeviceAlsa capture;
    std::atomic<uint64_t> calls{0};
    playback.SetPlaybackDataCallback([&calls](uint8_t* dst, uint64_t n) {
        std::memset(dst, 0, n);
        ++calls;
        return n;
    });
    capture.SetCapturedDataCallback([&calls](const uint8_t*, uint64_t) { ++calls; });
    struct Kind {
        const char* name;
        media::IAudioDevice& device;
        std::function<uint64_t()> position;
    } kinds[] = {
        {"playback", playback, [&] { return playback.GetPlaybackPosition(); }},
        {"capture", capture, [&] { return capture.GetRecordPosition(); }},
    };
    for (Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        calls = 0;
        ASSERT_TRUE(kind.device.Init(settings).IsOk());
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(kind.device.Start().IsOk());
        ASSERT_TRUE(WaitFor([&] { return kind.position() >= kFrames; }, 10000));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        kind.device.Stop();
        kind.device.Deinit();
        EXPECT_GE(seconds, double(kFrames - kBuffer - kPeriod) / kRate) << "frames ahead of the clock";
        EXPECT_GT(calls.load(), 0u);
    }
}

TEST(AlsaPlayback, UnderrunAndSuspendAreRecoveredAndReported) {
    UseTestAlsaConfig();
    const struct {
        const char* name;
        const wchar_t* line;
    } cases[] = {
        {"karbis_card_underrun", L"Error name: Broken pipe. Count: 1\n"},
        {"karbis_card_suspend", L"Error name: Streams pipe error. Count: 1\n"},
    };
    for (const auto& c : cases) {
        karbis_test::ProcessLog()->Clear();
        const unsigned long faults = Count(Standin().faults_fired);
        media::AudioPlaybackDeviceAlsa device;
        ASSERT_TRUE(device.Init(DeviceSettings(c.name, AudioCodecType::PCM16Fixed, 48000, 2, 256, 1024)).IsOk());
        device.SetPlaybackDataCallback([](uint8_t* dst, uint64_t n) {
            std::memset(dst, 0, n);
            return n;
        });
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(WaitFor([&] { return Count(Standin().faults_fired) > faults; }, 5000)) << c.name;
        // Recovered: the card keeps playing after the fault.
        const uint64_t at = device.GetPlaybackPosition();
        EXPECT_TRUE(WaitFor([&] { return device.GetPlaybackPosition() >= at + 8 * 256; }, 5000)) << c.name;
        EXPECT_EQ(device.GetState(), AudioDeviceState::Started);
        device.Deinit();
        const auto reports = LogRecordsWith(L"Playback device error statistics.\n");
        ASSERT_FALSE(reports.empty()) << c.name;
        const std::wstring expected = L"Playback device error statistics.\nDevice name: " +
                                      text::UTF8_UTF16(c.name) + L"\n" + c.line;
        EXPECT_EQ(reports.back(), expected);
    }
}

TEST(AlsaCapture, FeedArrivesByteForByteAfterASilentFirstPeriod) {
    UseTestAlsaConfig();
    TempFolder dir;
    const auto tone = SoxTone(dir.File("in.raw"), 48000, 0.5);
    if (tone.empty())
        GTEST_SKIP() << "sox missing";
    const uint32_t period = 1024;
    const size_t periodBytes = size_t(period) * kFrameBytes;
    const size_t wanted = 8;  // blocks: the silent one and seven of the file
    std::vector<uint8_t> captured;
    captured.reserve(periodBytes * (wanted + 4));
    std::atomic<size_t> blocks{0};
    std::atomic<bool> badSize{false};
    std::atomic<bool> stopping{false};  // Stop hands out the partly read period

    media::AudioCaptureDeviceAlsa device;
    ErrInfo noSink;
    ASSERT_TRUE(device.Init(DeviceSettings("karbis_feed:INFILE=" + dir.File("in.raw"), AudioCodecType::PCM16Fixed,
                                           48000, 2, period, period * 4))
                    .IsOk());
    noSink = device.Start();
    EXPECT_EQ(noSink.GetErrorStr(), L"Cannot start: sink callback not set. Capture device name: karbis_feed:INFILE=" +
                                        text::UTF8_UTF16(dir.File("in.raw")));
    noSink.Silent();
    device.SetCapturedDataCallback([&](const uint8_t* src, uint64_t n) {
        if (n != periodBytes && !stopping.load())
            badSize = true;
        if (captured.size() + n <= captured.capacity())
            captured.insert(captured.end(), src, src + n);
        ++blocks;
    });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return blocks.load() >= wanted; }, 5000));
    stopping = true;
    device.Stop();
    device.Deinit();
    EXPECT_FALSE(badSize.load());
    ASSERT_GE(captured.size(), periodBytes * wanted);
    EXPECT_TRUE(std::all_of(captured.begin(), captured.begin() + long(periodBytes), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(captured.begin() + long(periodBytes), captured.begin() + long(periodBytes * wanted),
                           tone.begin()));
}

TEST(AlsaCapture, PartitionerHandsOutTheRequestedBlocks) {
    UseTestAlsaConfig();
    // Blocks of 480 frames from a card that captures periods of 512.
    std::mutex mutex;
    std::vector<uint64_t> sizes;
    sizes.reserve(4096);
    media::AudioCaptureDeviceAlsa device;
    ASSERT_TRUE(device.Init(DeviceSettings("karbis_card", AudioCodecType::PCM16Fixed, 48000, 2, 480, 2048, true)).IsOk());
    EXPECT_EQ(device.GetActualPeriodSizeSamples(), 480u);
    device.SetCapturedDataCallback([&](const uint8_t*, uint64_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (sizes.size() < sizes.capacity())
            sizes.push_back(n);
    });
    ASSERT_TRUE(device.Start().IsOk());
    // The silent first period and 14 read ones: 15 periods of 512 make 16 blocks of 480.
    ASSERT_TRUE(WaitFor([&] { return device.GetRecordPosition() >= 14 * 512; }, 5000));
    device.Stop();
    // The silent first period and every frame read, the last block short when Stop cut it.
    const uint64_t frames = 512 + device.GetRecordPosition();
    device.Deinit();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(sizes.size(), 16u);
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end() - 1, [](uint64_t n) { return n == 480u * kFrameBytes; }));
    EXPECT_LE(sizes.back(), 480u * kFrameBytes);
    uint64_t total = 0;
    for (uint64_t n : sizes)
        total += n;
    EXPECT_EQ(total, frames * kFrameBytes);
}

TEST(AlsaCapture, CardWithoutDataIsWaitedForNotPolledInALoop) {
    UseTestAlsaConfig();
    karbis_test::ProcessLog()->Clear();
    std::atomic<int> blocks{0};
    media::AudioCaptureDeviceAlsa device;
    ASSERT_TRUE(device.Init(DeviceSettings("karbis_card_nodata", AudioCodecType::PCM16Fixed, 48000, 2, 512, 2048)).IsOk());
    device.SetCapturedDataCallback([&](const uint8_t*, uint64_t) { ++blocks; });
    ASSERT_TRUE(device.Start().IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const unsigned long before = Count(Standin().pointer_calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const unsigned long calls = Count(Standin().pointer_calls) - before;
    device.Deinit();
    // About one read per millisecond at most; a worker spinning on EAGAIN makes hundreds of thousands.
    EXPECT_LT(calls, 2000u);
    EXPECT_EQ(blocks.load(), 1);  // only the silent first period
    // "No data yet" is not an error.
    EXPECT_TRUE(LogRecordsWith(L"Capture device error statistics.").empty());
}

TEST(AlsaCapture, StopKeepsEveryFrameTheCardCaptured) {
    UseTestAlsaConfig();
    TempFolder dir;
    // Each 16-bit stereo frame of the feed holds its own index, so lost frames show as a gap.
    std::vector<uint32_t> indices(48000 * 4);
    for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = uint32_t(i + 1);
    {
        std::ofstream feed(dir.File("index.raw"), std::ios::binary);
        feed.write(reinterpret_cast<const char*>(indices.data()), std::streamsize(indices.size() * 4));
    }
    std::mutex mutex;
    std::vector<uint32_t> frames;  // every frame handed out, in order
    frames.reserve(indices.size() + 4096);
    std::atomic<int> blocks{0};
    std::atomic<bool> stall{false};
    std::atomic<bool> stalling{false};
    media::AudioCaptureDeviceAlsa device;
    // Blocks of 480 from periods of 512, so that Stop finds part of a period and part of a block.
    ASSERT_TRUE(device.Init(DeviceSettings("karbis_card_feed:INFILE=" + dir.File("index.raw"), AudioCodecType::PCM16Fixed,
                                           48000, 2, 480, 4096, true))
                    .IsOk());
    device.SetCapturedDataCallback([&](const uint8_t* src, uint64_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (uint64_t at = 0; at + kFrameBytes <= n && frames.size() < frames.capacity(); at += kFrameBytes) {
                uint32_t index;
                std::memcpy(&index, src + at, sizeof(index));
                frames.push_back(index);
            }
        }
        ++blocks;
        // One slow hand-out: the card goes on capturing meanwhile, and Stop comes during it.
        if (stall.exchange(false)) {
            stalling = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    ASSERT_TRUE(device.Start().IsOk());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return blocks.load() >= 4; }, 5000));
    stall = true;
    ASSERT_TRUE(WaitFor([&] { return stalling.load(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The card has captured at least this much by now (its clock started inside Start).
    const auto elapsed = std::chrono::steady_clock::now() - started;
    device.Stop();
    const uint64_t read = device.GetRecordPosition();
    device.Deinit();

    const uint64_t atLeast = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) * 48 / 1000;
    EXPECT_GE(read, atLeast) << "what the card held at Stop was read";
    std::lock_guard<std::mutex> lock(mutex);
    // The silent first period, then every frame read, in order and without a gap.
    ASSERT_EQ(frames.size(), 512 + read);
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(frames[i], 0u) << i;
    for (size_t i = 512; i < frames.size(); ++i)
        ASSERT_EQ(frames[i], uint32_t(i - 512 + 1)) << i;
}

}  // namespace alsa_devices_test
