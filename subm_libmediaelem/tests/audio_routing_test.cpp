// Audio routing: the routers' device tables and mixing, routing devices on a loopback driver,
// a driver playing into an ALSA file PCM, and the I2S 8x32 word format.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alsa_test_tools.h"
#include "audio-format.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/audio-system-common.h"
#include "audiodevs/routers/audio-router.h"
#include "audiodevs/routers/audio-routing-device.h"
#include "audiodevs/routers/audio-routing-driver.h"
#include "text/text_conv.h"

namespace audio_routing_test {

using media::AudioDeviceState;

// The default period of 4 frames suits tests that need no real sound; tests that play through a
// driver pass a longer one. The buffer is four periods, so a period of 480 gives 1920 frames.
media::AudioRouterInfo RouterInfo(uint32_t channels, uint32_t period = 4) {
    media::AudioRouterInfo info;
    info.NumChannels = channels;
    info.SampleRate = 48000;
    info.PeriodSizeSamples = period;
    info.BufferSizeSamples = period * 4;
    return info;
}

// The names come back in the order of the router's enumeration, and callers compare the whole
// vector, so both the set of devices and their order are checked.
std::vector<std::wstring> TableOf(const media::AudioPlaybackRouter& router) {
    std::vector<std::wstring> names;
    router.EnumerateDevices([&](const media::AudioDeviceRef& ref) {
        EXPECT_EQ(ref.DriverType, media::AudioDriverType::Router);
        EXPECT_EQ(ref.Type, media::AudioDeviceType::Playback);
        names.push_back(ref.Name);
    });
    return names;
}

// A loopback driver "Main" with N channels and period P, made through the audio system.
media::AudioRoutingDriverInfo LoopbackInfo(uint32_t channels, uint32_t period) {
    media::AudioRoutingDriverInfo info;
    // Assigns the base class part alone, so the fields that the driver info adds keep their
    // defaults until they are set here.
    static_cast<media::AudioRouterInfo&>(info) = RouterInfo(channels, period);
    // No device type and no target name: the driver plays to no card and hands the playback mix to
    // its own capture devices. CardTargetInfo sets both and gets a driver that feeds a card.
    info.DeviceType = media::AudioDeviceType::Undefined;
    info.RoutingDeviceName = L"Main";
    return info;
}

// Period and buffer sizes stay at their defaults, because a routing device takes its period from
// the router: a device on a 4-frame router reports 4 after Init.
media::AudioDeviceInitSettings FloatSettings(const std::wstring& name, uint32_t channels, uint32_t rate = 48000,
                                             media::AudioCodecType codec = media::AudioCodecType::PCM32Float) {
    media::AudioDeviceInitSettings s;
    s.DeviceName = name;
    s.Format = media::AudioFormat(codec, rate, channels);
    return s;
}

std::string TextOf(const ErrInfo& ei) { return text::UTF16_UTF8(ei.GetErrorText()); }


// A router offers one bypass device, one mono device per channel and one stereo device per
// complete pair. Five channels therefore give five mono devices but two stereo ones, and channel 5
// is reachable through mono and bypass alone. Names count channels from 01, routing maps from 0.
TEST(AudioRouter, DeviceTablesFromTheChannelCount) {
    struct Case {
        uint32_t channels;
        std::vector<std::wstring> names;
    };
    const Case cases[] = {
        {1, {L"Main:bypass", L"Main:mono(01)"}},
        {4, {L"Main:bypass", L"Main:mono(01)", L"Main:mono(02)", L"Main:mono(03)", L"Main:mono(04)",
             L"Main:stereo(01:02)", L"Main:stereo(03:04)"}},
        {5, {L"Main:bypass", L"Main:mono(01)", L"Main:mono(02)", L"Main:mono(03)", L"Main:mono(04)",
             L"Main:mono(05)", L"Main:stereo(01:02)", L"Main:stereo(03:04)"}},
    };
    for (const Case& c : cases) {
        media::AudioPlaybackRouter router(L"Main", RouterInfo(c.channels), {});
        EXPECT_EQ(TableOf(router), c.names) << c.channels << " channels";
    }

    media::AudioRoutingDevicesInfo devices;
    devices.EnableMonoDevices = false;
    // A configured device with the name of a generated one takes its place: the bypass becomes a
    // one-channel device that feeds its channel 0 to router channel 3 at half gain. With mono
    // devices off, the sorted table below has one entry for that name and puts "Extra" first.
    devices.Devices.push_back({L"Main:bypass", {{0, 3, 0.5f}}, 1});
    devices.Devices.push_back({L"Extra", {{1, 0, 1.0f}}, 2});
    media::AudioPlaybackRouter router(L"Main", RouterInfo(4), devices);
    EXPECT_EQ(TableOf(router), (std::vector<std::wstring>{L"Extra", L"Main:bypass", L"Main:stereo(01:02)",
                                                           L"Main:stereo(03:04)"}));
    media::AudioRoutingDeviceInfo bypass;
    ASSERT_TRUE(router.GetRoutingDeviceInfo(L"Main:bypass", bypass));
    EXPECT_EQ(bypass.NumChannels, 1u);
    ASSERT_EQ(bypass.RoutingMap.size(), 1u);
    EXPECT_EQ(bypass.RoutingMap[0].DstChannel, 3u);
    EXPECT_EQ(bypass.RoutingMap[0].Mult, 0.5f);

    // The filled-in value shows that a failed lookup leaves the caller's struct alone. The name
    // differs from an existing one in its first letter's case, so lookups are case-sensitive.
    media::AudioRoutingDeviceInfo untouched{L"kept", {}, 7};
    const ErrInfo missing = router.GetRoutingDeviceInfo(L"main:bypass", untouched);
    EXPECT_FALSE(missing);
    EXPECT_NE(TextOf(missing).find("Device not found"), std::string::npos);
    EXPECT_EQ(untouched.DeviceName, L"kept");

    media::AudioCaptureRouter capture(L"Main", RouterInfo(4), {});
    media::AudioRoutingDeviceInfo stereo;
    // A capture map runs from the router to the device: name channel 03 is source channel 2 of the
    // router and arrives as channel 0 of the device.
    ASSERT_TRUE(capture.GetRoutingDeviceInfo(L"Main:stereo(03:04)", stereo));
    ASSERT_EQ(stereo.RoutingMap.size(), 2u);
    EXPECT_EQ(stereo.RoutingMap[0].SrcChannel, 2u);
    EXPECT_EQ(stereo.RoutingMap[0].DstChannel, 0u);
}

TEST(AudioRouter, MixBufferAccumulatesUnclippedAndRefusesAMapOutOfRange) {
    std::vector<float> dst = {0.25f, 0.0f, 0.0f, 0.75f, 0.0f, 0.0f};  // 2 frames x 3 channels
    const std::vector<float> src = {0.5f, 1.0f, -0.5f, 0.8f};           // 2 frames x 2 channels
    // Entries are source, destination and gain, added to what is there. Frame 0 gives 0.25 + 0.5 +
    // 1.0 = 1.75 on channel 0 and 1.0 * 2 = 2.0 on channel 2; frame 1 gives 0.75 - 0.5 + 0.8 =
    // 1.05 and 1.6. Channel 1 has no entry and keeps its value.
    media::MixBuffer(dst.data(), 3, src.data(), 2, 2, {{0, 0, 1.0f}, {1, 0, 1.0f}, {1, 2, 2.0f}});
    EXPECT_EQ(dst, (std::vector<float>{1.75f, 0.0f, 2.0f, 1.05f, 0.0f, 1.6f}));

    const std::vector<float> before = dst;
    // The first entry is valid and would change channel 0, so an unchanged buffer proves that the
    // whole map is checked before any sample is mixed.
    media::MixBuffer(dst.data(), 3, src.data(), 2, 2, {{0, 0, 1.0f}, {0, 3, 1.0f}});  // dst channel 3 of 3
    media::MixBuffer(dst.data(), 3, src.data(), 2, 2, {{2, 0, 1.0f}});                // src channel 2 of 2
    media::MixBuffer(dst.data(), 3, src.data(), 2, 0, {{0, 0, 1.0f}});
    media::MixBuffer(dst.data(), 3, src.data(), 2, 2, {});
    EXPECT_EQ(dst, before);
}

// The frame-by-frame walk that MixBuffer replaced: the sums must stay the same bits, also where
// several entries feed one destination channel with gains other than 1.
TEST(AudioRouter, MixBufferMatchesAFrameByFrameWalkBitForBit) {
    struct Case {
        unsigned dstCh, srcCh;
        std::vector<media::AudioRoutingPair> map;
    };
    const Case cases[] = {
        {8, 2, {{0, 2, 1.0f}, {1, 3, 1.0f}}},
        {3, 2, {{0, 0, 0.7f}, {1, 0, -1.3f}, {1, 2, 2.0f}, {0, 0, 0.1f}}},
        {1, 4, {{3, 0, 0.25f}, {2, 0, 3.0f}, {1, 0, -0.5f}, {0, 0, 1e-3f}}},
        {16, 16, {{15, 0, 1.0f}, {0, 15, 1.0f}, {7, 7, 0.5f}}},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> level(-1.5f, 1.5f);
    for (const Case& c : cases) {
        for (const int64_t frames : {1, 3, 480}) {
            std::vector<float> src(static_cast<size_t>(frames) * c.srcCh);
            std::vector<float> dst(static_cast<size_t>(frames) * c.dstCh);
            for (float& v : src)
                v = level(random);
            for (float& v : dst)
                v = level(random);
            // Infinity, NaN and a value near the largest float travel through the sums, so a
            // rewrite that handles ordinary levels correctly but special values differently is
            // noticed.
            src[0] = std::numeric_limits<float>::infinity();
            if (src.size() > 1)
                src[1] = std::nanf("");
            dst.back() = 3.0e38f;
            std::vector<float> expected = dst;
            // Float addition depends on order, so the entries are applied in map order. In the
            // second case channel 0 takes the gains 0.7, -1.3 and then 0.1; summing them in
            // another order could change the last bits.
            for (int64_t f = 0; f < frames; ++f)
                for (const media::AudioRoutingPair& p : c.map)
                    expected[f * c.dstCh + p.DstChannel] += src[f * c.srcCh + p.SrcChannel] * p.Mult;
            media::MixBuffer(dst.data(), c.dstCh, src.data(), c.srcCh, frames, c.map);
            // Compared as bytes because NaN is unequal to itself, and because == would take -0.0
            // for 0.0.
            ASSERT_EQ(std::memcmp(dst.data(), expected.data(), dst.size() * sizeof(float)), 0)
                << c.dstCh << " <- " << c.srcCh << " channels, " << frames << " frames";
        }
    }
}

// The router's state follows the most advanced of its routed devices: Started while one of them is
// started, Initialized while one is routed, otherwise Created. The callback, which stands for the
// driver, is called when that combined state changes and not for each device.
TEST(AudioRouter, StateAndCallbackFollowTheRoutedDevices) {
    media::AudioSystem system;
    media::AudioPlaybackRouter router(L"Main", RouterInfo(2), {});
    std::vector<AudioDeviceState> calls;
    bool refuse = false;
    // An ErrInfo without an error string counts as success. With `refuse` set the callback still
    // records the call but returns an error, which the router must pass on and answer by going
    // back.
    router.SetStateCallback([&](AudioDeviceState s) {
        calls.push_back(s);
        ErrInfo ei(ERR_LOCATION);
        if (refuse)
            ei.StrError("driver refused");
        return ei;
    });
    media::AudioPlaybackRoutingDevice a(system), b(system);

    // A device has to be routed by InitDevice before it can be started.
    EXPECT_NE(TextOf(router.StartDevice(a)).find("Device not found"), std::string::npos);

    using S = AudioDeviceState;
    // The expected calls are those of this step alone, since the list is cleared before every
    // action. The state, by contrast, builds up over the table, so steps cannot be reordered or
    // removed on their own.
    struct Step {
        const char* what;
        std::function<void()> action;
        S state;
        std::vector<S> calls;
    };
    // The second stop of the first device must not count again: a router that merely counted stops
    // would drop to Initialized there while the second device still plays. In the same way a
    // repeated init or a deinit of an unrouted device changes nothing and calls nobody.
    const Step steps[] = {
        {"first init", [&] { EXPECT_TRUE(router.InitDevice(a)); }, S::Initialized, {S::Initialized}},
        {"init again", [&] { EXPECT_TRUE(router.InitDevice(a)); }, S::Initialized, {}},
        {"second init", [&] { EXPECT_TRUE(router.InitDevice(b)); }, S::Initialized, {}},
        {"first start", [&] { EXPECT_TRUE(router.StartDevice(a)); }, S::Started, {S::Started}},
        {"second start", [&] { EXPECT_TRUE(router.StartDevice(b)); }, S::Started, {}},
        {"one stop of two", [&] { router.StopDevice(a); }, S::Started, {}},
        {"stop unstarted", [&] { router.StopDevice(a); }, S::Started, {}},
        {"last stop", [&] { router.StopDevice(b); }, S::Initialized, {S::Initialized}},
        {"one deinit of two", [&] { router.DeinitDevice(a); }, S::Initialized, {}},
        {"last deinit", [&] { router.DeinitDevice(b); }, S::Created, {S::Created}},
        {"deinit unrouted", [&] { router.DeinitDevice(b); }, S::Created, {}},
    };
    for (const Step& step : steps) {
        calls.clear();
        step.action();
        EXPECT_EQ(router.GetState(), step.state) << step.what;
        EXPECT_EQ(calls, step.calls) << step.what;
    }

    // A refused first init takes the device off the router again, so the same device can be
    // initialised once the driver agrees. A refused start goes back one level only: the device
    // stays routed and still needs its DeinitDevice.
    refuse = true;
    EXPECT_EQ(TextOf(router.InitDevice(a)).find("driver refused") != std::string::npos, true);
    EXPECT_EQ(router.GetState(), S::Created);  // undone
    refuse = false;
    ASSERT_TRUE(router.InitDevice(a));
    refuse = true;
    EXPECT_FALSE(router.StartDevice(a));
    EXPECT_EQ(router.GetState(), S::Initialized);  // stays unstarted
    refuse = false;
    router.DeinitDevice(a);
}

// A routing system over one loopback driver of N channels, period 4.
struct LoopbackSystem {
    // The driver is fetched through the bypass name because a router has that device whatever its
    // channel count. Tests create their devices after this struct, so the devices are destroyed
    // before the system they were made from.
    explicit LoopbackSystem(uint32_t channels, uint32_t period = 4) {
        media::AudioSystem::InitInfo info;
        info.Routers.push_back(LoopbackInfo(channels, period));
        system.Init(info);
        driver = system.GetRoutingDriver(L"Main:bypass");
    }
    // The system returns a base class pointer that the caller owns. The downcast relies on asking
    // for the Router driver type, and the unique_ptr takes over the ownership at once.
    std::unique_ptr<media::AudioPlaybackRoutingDevice> Playback() {
        return std::unique_ptr<media::AudioPlaybackRoutingDevice>(static_cast<media::AudioPlaybackRoutingDevice*>(
            system.CreateAudioPlaybackDevice(media::AudioDriverType::Router)));
    }
    std::unique_ptr<media::AudioCaptureRoutingDevice> Capture() {
        return std::unique_ptr<media::AudioCaptureRoutingDevice>(static_cast<media::AudioCaptureRoutingDevice*>(
            system.CreateAudioCaptureDevice(media::AudioDriverType::Router)));
    }
    media::AudioSystem system;
    std::shared_ptr<media::AudioRoutingDriver> driver;
};

// Two drivers share the name "Main", with two channels and with one. Bypass and mono(01) exist in
// both and go to the later, one-channel driver; mono(02) and the stereo pair exist only in the
// first and stay with it. The list holds four names, not 4 + 2 = 6, as a shared name is published
// once.
TEST(AudioRoutingSystem, PublishesRoutingDevicesAndTheLaterDriverServesAName) {
    media::AudioSystem system;
    media::AudioSystem::InitInfo info;
    info.Routers.push_back(LoopbackInfo(2, 4));
    info.Routers.push_back(LoopbackInfo(1, 4));
    system.Init(info);
    std::vector<media::AudioDeviceRef> refs;
    system.EnumeratePlaybackAudioDevices(refs, {media::AudioDriverType::Router}, false);
    std::vector<std::wstring> names;
    for (const auto& ref : refs)
        names.push_back(ref.Name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Main:bypass", L"Main:mono(01)", L"Main:mono(02)",
                                                L"Main:stereo(01:02)"}));
    EXPECT_EQ(system.GetRoutingDriver(L"Main:bypass")->GetInfo().NumChannels, 1u);
    EXPECT_EQ(system.GetRoutingDriver(L"Main:stereo(01:02)")->GetInfo().NumChannels, 2u);
    EXPECT_EQ(system.GetRoutingDriver(L"Other"), nullptr);
    // A loopback driver offers its routing devices for capture as well as for playback, so the
    // same name is found under the capture type.
    EXPECT_EQ(system.GetDeviceRefByName(L"Main:mono(02)", media::AudioDeviceType::Capture,
                                        {media::AudioDriverType::Router}, false)
                  .DriverType,
              media::AudioDriverType::Router);
}

TEST(AudioRoutingDevice, InitChecksTheFormatAndTheName) {
    LoopbackSystem loop(4);
    auto device = loop.Playback();
    EXPECT_EQ(device->GetSampleFrequency(), 0u);
    EXPECT_EQ(device->GetActualPeriodSizeSamples(), 0u);
    // A device that was never initialised refuses to start, while Stop and Deinit on it are
    // accepted and do nothing.
    EXPECT_NE(TextOf(device->Start()).find("Cannot start: state is not Initialized"), std::string::npos);
    device->Stop();
    device->Deinit();

    // Each case departs from a valid request in one respect, so the message shows which check
    // refused it. The loop reuses one device, which works because a failed Init leaves it in
    // Created with no sample rate.
    struct Case {
        media::AudioDeviceInitSettings settings;
        const char* error;
    };
    const Case cases[] = {
        {FloatSettings(L"Nowhere:stereo(01:02)", 2), "Cannot init: Can not get audio router"},
        {FloatSettings(L"Main:stereo(01:02)", 2, 48000, media::AudioCodecType::PCM16Fixed), "Incorrect AudioCodecType"},
        {FloatSettings(L"Main:stereo(01:02)", 2, 48000, media::AudioCodecType::PCM32FloatP), "Incorrect format"},
        {FloatSettings(L"Main:stereo(01:02)", 1), "Incorrect number of channels"},
        {FloatSettings(L"Main:stereo(01:02)", 2, 44100), "Incorrect sample rate"},
    };
    for (const Case& c : cases) {
        const ErrInfo ei = device->Init(c.settings);
        EXPECT_NE(TextOf(ei).find(c.error), std::string::npos) << c.error << ": " << TextOf(ei);
        EXPECT_EQ(device->GetState(), AudioDeviceState::Created);
        EXPECT_EQ(device->GetSampleFrequency(), 0u);
    }
    // Succeeds on the device that has just failed five times, so the failures left nothing behind.
    // The first routed device also opens the driver, and the Deinit below closes it.
    ASSERT_TRUE(device->Init(FloatSettings(L"Main:stereo(01:02)", 2)));
    EXPECT_EQ(device->GetSampleFrequency(), 48000u);
    EXPECT_EQ(device->GetActualPeriodSizeSamples(), 4u);
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Initialized);
    EXPECT_NE(TextOf(device->Init(FloatSettings(L"Main:stereo(01:02)", 2))).find("Cannot init: state is not Created"),
              std::string::npos);
    device->Deinit();
    EXPECT_EQ(device->GetSampleFrequency(), 0u);
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Created);
}

// Keeps the first periods a capture device gets, without allocating on the device's thread.
struct PeriodRecorder {
    PeriodRecorder(size_t periods, size_t floatsPerPeriod) : data(periods * floatsPerPeriod), period(floatsPerPeriod) {}
    // Runs on the device's thread, so it copies into storage allocated by the constructor. A
    // period of the wrong size is counted and dropped, also when the recorder is already full;
    // further periods of the right size are ignored once it is full.
    void Put(const uint8_t* src, uint64_t bytes) {
        // Relaxed is enough because the device's thread is the only writer of the counter.
        const size_t n = count.load(std::memory_order_relaxed);
        if (n * period >= data.size() || bytes != period * sizeof(float)) {
            if (bytes != period * sizeof(float))
                wrongSizes.fetch_add(1);
            return;
        }
        std::memcpy(data.data() + n * period, src, bytes);
        // The release store comes after the copy and pairs with the acquire load in Full, so a
        // test thread that sees the recorder full also sees all the samples. Raising the count
        // first would let the test read a period still being written.
        count.store(n + 1, std::memory_order_release);
    }
    bool Full() const { return count.load(std::memory_order_acquire) * period >= data.size(); }
    std::vector<float> data;
    size_t period;
    std::atomic<size_t> count{0};
    std::atomic<int> wrongSizes{0};
};

void FillFloats(uint8_t* dst, uint64_t bytes, float value) {
    auto* f = reinterpret_cast<float*>(dst);
    for (size_t i = 0; i < bytes / sizeof(float); ++i)
        f[i] = value;
}

TEST(AudioRoutingLoopback, ShortAndGreedyCallbacksMixOnlyWhatTheyWereOffered) {
    constexpr uint32_t kPeriod = 480;
    LoopbackSystem loop(2, kPeriod);
    auto half = loop.Playback();
    auto greedy = loop.Playback();
    auto buffered = loop.Playback();
    auto sink = loop.Capture();
    auto silent = loop.Capture();
    // Fills the whole buffer but reports half of it, so the frames from 240 on hold 0.25 in memory
    // and still must not be heard.
    half->SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) {
        FillFloats(dst, bytes, 0.25f);
        return bytes / 2;
    });
    // Reports three times what it was offered. The router has to limit this to the period, or it
    // would mix from beyond the end of the buffer.
    greedy->SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) {
        FillFloats(dst, bytes, 0.5f);
        return bytes * 3;
    });
    buffered->SetPlaybackBufferCallback([](media::AudioBufferPtr buffer) {
        FillFloats(buffer->GetMemoryPtr(), buffer->GetDataSize(), 0.125f);
        // The buffer callback returns no byte count; the size set on the buffer tells the router
        // how much to mix, here 479 of 480 frames.
        buffer->SetPcmSampleSize(kPeriod - 1, false);
    });
    PeriodRecorder recorder(5, kPeriod * 2);
    sink->SetCapturedDataCallback([&](const uint8_t* src, uint64_t bytes) { recorder.Put(src, bytes); });
    // The stereo device feeds both channels, "greedy" adds to the right one and "buffered" to the
    // left one, so each output channel is the sum of two players.
    ASSERT_TRUE(half->Init(FloatSettings(L"Main:stereo(01:02)", 2)));
    ASSERT_TRUE(greedy->Init(FloatSettings(L"Main:mono(02)", 1)));
    ASSERT_TRUE(buffered->Init(FloatSettings(L"Main:mono(01)", 1)));
    ASSERT_TRUE(sink->Init(FloatSettings(L"Main:stereo(01:02)", 2)));
    ASSERT_TRUE(silent->Init(FloatSettings(L"Main:bypass", 2)));
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Initialized);
    // The recording sink starts last. All players are then running before its first period
    // arrives, and the exact sums below hold from frame 0 of period 0.
    for (media::IAudioDevice* d : std::initializer_list<media::IAudioDevice*>{half.get(), greedy.get(), buffered.get(), silent.get(), sink.get()})
        ASSERT_TRUE(d->Start());
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Started);
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return recorder.Full(); }, 5000));
    // The players stop before the sink, so it may still receive periods with some of them missing;
    // the recorder is full by now and ignores those.
    for (media::IAudioDevice* d : std::initializer_list<media::IAudioDevice*>{half.get(), greedy.get(), buffered.get(), silent.get(), sink.get()})
        d->Stop();
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Initialized);

    EXPECT_EQ(recorder.wrongSizes.load(), 0);
    for (size_t p = 0; p < 5; ++p) {
        for (uint32_t f = 0; f < kPeriod; ++f) {
            const float* frame = recorder.data.data() + (p * kPeriod + f) * 2;
            // Frame 0 gives 0.375 left and 0.75 right, frame 240 gives 0.125 and 0.5, and frame
            // 479 gives 0 and 0.5. These sums are exact in binary, so they can be compared for
            // equality.
            const float left = (f < kPeriod / 2 ? 0.25f : 0.0f) + (f < kPeriod - 1 ? 0.125f : 0.0f);
            const float right = (f < kPeriod / 2 ? 0.25f : 0.0f) + 0.5f;
            ASSERT_EQ(frame[0], left) << "period " << p << " frame " << f;
            ASSERT_EQ(frame[1], right) << "period " << p << " frame " << f;
        }
    }
    // Positions advance by the frames a callback reported, not by whole periods: multiples of 240
    // for the half-filling player and of 479 for the buffered one. They are read after Stop, when
    // they no longer move.
    EXPECT_GT(half->GetPlaybackPosition(), 0u);
    EXPECT_EQ(half->GetPlaybackPosition() % (kPeriod / 2), 0u);
    EXPECT_EQ(greedy->GetPlaybackPosition() % kPeriod, 0u);
    EXPECT_EQ(buffered->GetPlaybackPosition() % (kPeriod - 1), 0u);
    // A capture device without callbacks still takes every period.
    EXPECT_GT(silent->GetRecordPosition(), 0u);
    EXPECT_EQ(silent->GetRecordPosition() % kPeriod, 0u);

    for (media::IAudioDevice* d : std::initializer_list<media::IAudioDevice*>{half.get(), greedy.get(), buffered.get(), silent.get(), sink.get()})
        d->Deinit();
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Created);
}

TEST(AudioRoutingLoopback, StereoPairsReachTheirChannelsExactlyPeriodAfterPeriod) {
    constexpr uint32_t kPeriod = 240;
    LoopbackSystem loop(4, kPeriod);
    auto front = loop.Playback();
    auto back = loop.Playback();
    auto listener = loop.Capture();
    auto all = loop.Capture();
    front->SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) { FillFloats(dst, bytes, 0.5f); return bytes; });
    back->SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) { FillFloats(dst, bytes, -0.25f); return bytes; });
    auto rear = loop.Capture();
    PeriodRecorder pair(8, kPeriod * 2);
    PeriodRecorder rearPair(8, kPeriod * 2);
    PeriodRecorder bypass(8, kPeriod * 4);
    rear->SetCapturedDataCallback([&](const uint8_t* src, uint64_t bytes) { rearPair.Put(src, bytes); });
    ASSERT_TRUE(rear->Init(FloatSettings(L"Main:stereo(03:04)", 2)));
    listener->SetCapturedDataCallback([&](const uint8_t* src, uint64_t bytes) { pair.Put(src, bytes); });
    all->SetCapturedDataCallback([&](const uint8_t* src, uint64_t bytes) { bypass.Put(src, bytes); });
    ASSERT_TRUE(front->Init(FloatSettings(L"Main:stereo(01:02)", 2)));
    ASSERT_TRUE(back->Init(FloatSettings(L"Main:stereo(03:04)", 2)));
    ASSERT_TRUE(listener->Init(FloatSettings(L"Main:stereo(01:02)", 2)));
    ASSERT_TRUE(all->Init(FloatSettings(L"Main:bypass", 4)));
    ASSERT_TRUE(front->Start());
    ASSERT_TRUE(back->Start());
    ASSERT_TRUE(listener->Start());
    ASSERT_TRUE(all->Start());
    ASSERT_TRUE(rear->Start());
    // A block one frame short routes nothing, however many devices play.
    std::vector<float> shortBlock((kPeriod - 1) * 4, 0.0f);
    // Both calls come from the test's thread while the driver runs. Were the zero block accepted
    // by the capture router, it would turn up in the recorders and break the constant values
    // checked below.
    EXPECT_FALSE(loop.driver->GetPlaybackRouter().GetPlaybackData(shortBlock.data(), kPeriod - 1));
    EXPECT_FALSE(loop.driver->GetCaptureRouter().PutCaptureData(shortBlock.data(), kPeriod - 1));
    EXPECT_TRUE(std::all_of(shortBlock.begin(), shortBlock.end(), [](float v) { return v == 0.0f; }));
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return pair.Full() && bypass.Full() && rearPair.Full(); }, 5000));
    // Four devices are deinitialised while still started, which also ends their part in the
    // driver's started state. The first player is then the last one running, and its Stop alone
    // brings the driver to Initialized.
    rear->Deinit();
    all->Deinit();
    listener->Deinit();
    back->Deinit();
    front->Stop();
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Initialized);
    front->Deinit();
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Created);

    for (const float v : pair.data)
        ASSERT_EQ(v, 0.5f);
    for (const float v : rearPair.data)
        ASSERT_EQ(v, -0.25f);
    // Both players started before the capture devices, so every period they got is whole.
    for (size_t f = 0; f < bypass.data.size() / 4; ++f) {
        // Bypass carries the router's channels unchanged, so one frame shows both pairs at once:
        // 0.5 on the first two channels and -0.25 on the last two.
        ASSERT_EQ(bypass.data[f * 4 + 0], 0.5f);
        ASSERT_EQ(bypass.data[f * 4 + 1], 0.5f);
        ASSERT_EQ(bypass.data[f * 4 + 2], -0.25f);
        ASSERT_EQ(bypass.data[f * 4 + 3], -0.25f);
    }

    // Opened again by the next routing device.
    ASSERT_TRUE(front->Init(FloatSettings(L"Main:stereo(01:02)", 2)));
    EXPECT_EQ(loop.driver->GetState(), AudioDeviceState::Initialized);
    front->Deinit();
}

// Setting up the system reports nothing about a zero value; the error comes from the first device
// that tries to open the driver.
TEST(AudioRoutingDriver, ZeroConfigurationValuesRefuseTheFirstDevice) {
    struct Case {
        void (*spoil)(media::AudioRoutingDriverInfo&);
        const char* error;
    };
    const Case cases[] = {
        {[](media::AudioRoutingDriverInfo& i) { i.NumChannels = 0; }, "Invalid number of channels"},
        {[](media::AudioRoutingDriverInfo& i) { i.SampleRate = 0; }, "Invalid sample rate"},
        {[](media::AudioRoutingDriverInfo& i) { i.PeriodSizeSamples = 0; }, "Invalid period size samples"},
        {[](media::AudioRoutingDriverInfo& i) { i.BufferSizeSamples = 0; }, "Invalid buffer size samples"},
    };
    for (const Case& c : cases) {
        media::AudioSystem system;
        media::AudioSystem::InitInfo info;
        info.Routers.push_back(LoopbackInfo(2, 4));
        c.spoil(info.Routers.back());
        // Names the device explicitly because a router with zero channels generates none for its
        // channels, and the test must find a device to get as far as the driver.
        info.Routers.back().PlaybackRoutingDevicesInfo.Devices.push_back({L"Main:any", {{0, 0, 1.0f}}, 1});
        system.Init(info);
        media::AudioPlaybackRoutingDevice device(system);
        // Read after the value was spoiled. With a rate of 0 the device asks for 0 as well, so its
        // own comparison of rates passes and the driver's message is the one returned.
        const uint32_t rate = info.Routers.back().SampleRate;
        const ErrInfo ei = device.Init(FloatSettings(L"Main:any", 1, rate));
        EXPECT_NE(TextOf(ei).find(c.error), std::string::npos) << c.error << ": " << TextOf(ei);
        // The failed opening is undone at all three levels: the device, the driver and the
        // driver's playback router.
        EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
        EXPECT_EQ(system.GetRoutingDriver(L"Main:any")->GetState(), AudioDeviceState::Created);
        EXPECT_EQ(system.GetRoutingDriver(L"Main:any")->GetPlaybackRouter().GetState(), AudioDeviceState::Created);
    }
}

TEST(AudioRoutingI2s, WordsCarryTheSampleAndTheChannelTag) {
    std::vector<float> frame(16, 0.0f);  // two frames of 8 channels
    // Full scale saturates to 0x7FFFFFFF and loses its low byte to the tag, which is twice the
    // channel: 3 * 2 = 6. NaN has no sensible level and goes to the bottom.
    frame[3] = 1.0f;
    frame[5] = -1.0f;
    frame[8 + 7] = std::nanf("");
    std::vector<uint32_t> words(16);
    media::EncodeI2s8x32(frame.data(), words.data(), frame.size(), 8);
    EXPECT_EQ(words[3], 0x7FFFFF00u | 6u);
    EXPECT_EQ(words[5], 0x80000000u | 10u);  // -2147483647 with its low byte cleared
    EXPECT_EQ(words[8], 0u);                 // the tag starts again with every channel 0
    EXPECT_EQ(words[8 + 7], 0x80000000u | 14u);
    const float overloads[4] = {std::numeric_limits<float>::infinity(), 1e30f, -1e30f,
                                -std::numeric_limits<float>::infinity()};
    media::EncodeI2s8x32(overloads, words.data(), 4, 4);
    EXPECT_EQ(words[0], 0x7FFFFF00u);  // a positive overload saturates at the top
    EXPECT_EQ(words[1], 0x7FFFFF00u | 2u);
    EXPECT_EQ(words[2], 0x80000000u | 4u);
    EXPECT_EQ(words[3], 0x80000000u | 6u);

    // The upper bits 0x40000000 are half of 2^31, so 0.5, and the low byte 2 names channel 1. The
    // decoder goes by the tag and not by the word's place; the 9.0 put in beforehand shows which
    // channels no word has named.
    const std::vector<int32_t> in = {0, 0x40000002, 0, 0};  // one frame of 4 channels
    std::vector<float> out(4, 9.0f);
    media::DecodeI2s8x32(in.data(), out.data(), 1, 4);
    EXPECT_NEAR(out[1], 0.5f, 1.0f / 8388608.0f);
    EXPECT_EQ(out[0], 0.0f);  // word 0 names channel 0 too
    EXPECT_EQ(out[2], 9.0f);  // no word names channels 2 and 3: kept
    EXPECT_EQ(out[3], 9.0f);
}

// The plain rule: scale, saturate to +-(2^31 - 1), NaN to the bottom, clear the low byte, tag by
// channel. (The 64-bit form this encoder replaced sent samples whose scaled value overflowed a
// float, +inf included, to the bottom as well; they now saturate at the top like any other
// positive overload.) Every length up to 40 (and a few past a whole 128-channel frame) runs
// through the vector bodies and the scalar tail at every start offset of the table.
TEST(AudioRoutingI2s, EncoderMatchesThePlainRuleBitForBit) {
    // Half scale at index 9 of 8-channel frames gives 0x40000000 with the tag (9 % 8) * 2 = 2, so
    // 0x40000002. The product is formed in double, where scaling by 2^31 cannot overflow for a
    // finite float. NaN is replaced first because clamp would let it through.
    auto plainWord = [](float v, size_t i, uint32_t channels) {
        double scaled = std::isnan(v) ? -2147483647.0 : double(v) * 2147483648.0;
        scaled = std::clamp(scaled, -2147483647.0, 2147483647.0);
        // Goes through a signed integer, as converting a negative double straight to an unsigned
        // type is undefined.
        const auto sample = static_cast<uint32_t>(static_cast<int32_t>(scaled));
        return (sample & ~0xFFu) | static_cast<uint32_t>((i % channels) * 2);
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Holds both signs of zero, the neighbours of full scale, overloads and denormals. It also
    // straddles the smallest step kept: 2^-23 scales to 256 and survives, 2^-24 scales to 128 and
    // is cleared to 0, while -2^-24 becomes -256, because clearing the low byte rounds downwards.
    const float table[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, std::nextafter(1.0f, 2.0f),
                           std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, -2.0f), std::nextafter(-1.0f, 0.0f),
                           2.0f, -2.0f, 1e30f, -1e30f, 3.4e38f, -3.4e38f, inf, -inf, std::nanf(""), -std::nanf(""),
                           1e-45f, -1e-45f, 1.1754942e-38f, 0.99999994f, 4.6566e-10f, -4.6566e-10f,
                           1.0f / 16777216.0f, -1.0f / 16777216.0f, 1.0f / 8388608.0f, -1.0f / 8388608.0f,
                           0.123456789f, -0.987654321f, 0.25f, -0.75f, 1.5f, -1.5f, 0.1f, -0.1f, 0.9f, -0.9f};
    constexpr size_t kTable = sizeof(table) / sizeof(table[0]);
    for (const uint32_t channels : {4u, 8u, 128u}) {
        for (size_t start = 0; start < kTable; ++start) {
            std::vector<size_t> lengths = {127, 128, 129, 300};
            for (size_t n = 0; n <= 40; ++n)
                lengths.push_back(n);
            for (const size_t n : lengths) {
                std::vector<float> in(n);
                for (size_t i = 0; i < n; ++i)
                    in[i] = table[(start + i) % kTable];
                // The extra word at the end must keep its pattern, which shows that the encoder
                // writes no more than n words, also for n = 0.
                std::vector<uint32_t> words(n + 1, 0xDEADBEEFu);
                media::EncodeI2s8x32(in.data(), words.data(), n, channels);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(words[i], plainWord(in[i], i, channels))
                        << channels << " channels, length " << n << ", sample " << i << " = " << in[i];
                ASSERT_EQ(words[n], 0xDEADBEEFu);
            }
        }
    }
}

TEST(AudioRoutingI2s, EncodeThenDecodeMatchesAReference) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(-1.2f, 1.2f);
    for (const uint32_t channels : {4u, 8u, 128u}) {
        const size_t frames = 33;
        std::vector<float> mix(frames * channels);
        for (float& v : mix)
            v = level(random);
        std::vector<uint32_t> words(mix.size());
        media::EncodeI2s8x32(mix.data(), words.data(), mix.size(), channels);
        std::vector<float> back(mix.size(), 0.0f);
        // Encoded words carry their own channel in the tag, so decoding fills every place of
        // `back` and the zeros it starts with do not survive by accident.
        media::DecodeI2s8x32(reinterpret_cast<const int32_t*>(words.data()), back.data(), frames, channels);
        for (size_t i = 0; i < mix.size(); ++i) {
            // Reference: a 24-bit sample, saturated just below full scale, channel i % N in the tag.
            const double scaled = std::clamp(double(mix[i] * 2147483648.0f), -2147483647.0, 2147483647.0);
            const auto word = static_cast<int32_t>(static_cast<int64_t>(scaled));
            // The tag and the 24-bit sample are checked apart, so a failure tells which of the two
            // is wrong.
            ASSERT_EQ(words[i] & 0xFFu, (i % channels) * 2) << i;
            ASSERT_EQ(words[i] >> 8, static_cast<uint32_t>(word) >> 8) << i;
            // Clearing the low byte loses less than 256 / 2^31, about 1.2e-7, and full scale comes
            // back short by about as much. The tolerance is roughly two such steps.
            ASSERT_NEAR(back[i], std::clamp(mix[i], -1.0f, 1.0f), 2.5e-7f) << channels << " channels, sample " << i;
        }
    }
}

// A driver on the stand-in card, recording what it plays into a file.
media::AudioRoutingDriverInfo CardTargetInfo(const std::string& file, uint32_t channels, uint32_t rate,
                                             uint32_t period, bool i2s) {
    media::AudioRoutingDriverInfo info;
    info.NumChannels = channels;
    info.SampleRate = rate;
    info.PeriodSizeSamples = period;
    info.BufferSizeSamples = period * 4;
    info.DeviceType = media::AudioDeviceType::Playback;
    // The file name travels to the card as an argument inside the ALSA device name, so each driver
    // can record into a file of its own.
    info.TargetDeviceName = text::UTF8_UTF16("karbis_card_record:FILE=" + file);
    info.RoutingDeviceName = L"Main";
    info.I2s8x32Mode = i2s;
    return info;
}

// Frames of the recorded file that are not `expected`, counting those equal to it. A sample may
// also be zero: before the first or after the last period of the player, and in a period mixed
// while only some of the routed devices had started or had not yet stopped (they start and stop
// one after another). Any other value, or a value on the wrong channel, is unexpected.
template <class T>
size_t CountUnexpectedFrames(const std::vector<uint8_t>& bytes, const std::vector<T>& expected, size_t& matching) {
    const size_t channels = expected.size();
    const size_t frameBytes = channels * sizeof(T);
    size_t unexpected = 0;
    matching = 0;
    // A partial frame at the end of the file is not looked at.
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        if (std::memcmp(bytes.data() + at, expected.data(), frameBytes) == 0) {
            ++matching;
            continue;
        }
        for (size_t c = 0; c < channels; ++c) {
            T v;
            // Copied out because the byte vector may not be read through a pointer to T.
            std::memcpy(&v, bytes.data() + at + c * sizeof(T), sizeof(T));
            // With 0.5, 0.5, 0, -0.25 expected, the frame 0.5, 0.5, 0, 0 counts as neither
            // matching nor unexpected, while 0, 0, 0, 0.5 is unexpected. The break counts a frame
            // once however many of its samples are wrong.
            if (v != T(0) && v != expected[c]) {
                ++unexpected;
                break;
            }
        }
    }
    return unexpected;
}

TEST(AudioRoutingTarget, PlaysTheMixIntoTheCardAndFollowsItsRoutingDevices) {
    alsa_test_tools::UseTestAlsaConfig();
    alsa_test_tools::TempFolder folder;
    const std::string file = folder.File("target.raw");
    media::AudioSystem system;
    media::AudioSystem::InitInfo info;
    info.Routers.push_back(CardTargetInfo(file, 4, 48000, 256, false));
    system.Init(info);
    const auto driver = system.GetRoutingDriver(L"Main:bypass");
    media::AudioPlaybackRoutingDevice pair(system), mono(system);
    media::AudioCaptureRoutingDevice echo(system);
    pair.SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) { FillFloats(dst, bytes, 0.5f); return bytes; });
    mono.SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) { FillFloats(dst, bytes, -0.25f); return bytes; });
    // Fills up in the first round and ignores the second, so in round two the wait below depends
    // on the player's position alone.
    PeriodRecorder recorder(4, 256 * 2);
    echo.SetCapturedDataCallback([&](const uint8_t* src, uint64_t bytes) { recorder.Put(src, bytes); });

    for (int round = 0; round < 2; ++round) {  // closed after the first round, opened again
        ASSERT_TRUE(pair.Init(FloatSettings(L"Main:stereo(01:02)", 2)));
        EXPECT_EQ(driver->GetState(), AudioDeviceState::Initialized);
        ASSERT_TRUE(mono.Init(FloatSettings(L"Main:mono(04)", 1)));
        ASSERT_TRUE(echo.Init(FloatSettings(L"Main:stereo(01:02)", 2)));
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(mono.Start());
        // Started after the pair, so the capture device gets no period from before the pair
        // played, and its recording is 0.5 throughout.
        ASSERT_TRUE(echo.Start());
        EXPECT_EQ(driver->GetState(), AudioDeviceState::Started);
        ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return pair.GetPlaybackPosition() >= 256 * 8 && recorder.Full(); }, 5000));
        pair.Stop();
        mono.Stop();
        echo.Stop();
        EXPECT_EQ(driver->GetState(), AudioDeviceState::Initialized);
        pair.Deinit();
        mono.Deinit();
        echo.Deinit();
        EXPECT_EQ(driver->GetState(), AudioDeviceState::Created);
    }
    for (const float v : recorder.data)
        ASSERT_EQ(v, 0.5f);
    size_t matching = 0;
    const auto bytes = alsa_test_tools::ReadWholeFile(file);
    // The pair plays on channels 1 and 2 and the mono device on channel 4. No device is routed to
    // channel 3, so it has to stay at zero.
    EXPECT_EQ(CountUnexpectedFrames(bytes, std::vector<float>{0.5f, 0.5f, 0.0f, -0.25f}, matching), 0u);
    // The file holds the last round; what the card still buffered at Stop is dropped.
    EXPECT_GE(matching, 256u * 4);
    // An independent reading of the file.
    const std::string check = alsa_test_tools::RunCommand(
        "/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "f=struct.unpack('<%df' % (len(d)//4), d[:len(d)//16*16]); "
        "print(sum(1 for i in range(0,len(f),4) if f[i:i+4]==(0.5,0.5,0.0,-0.25)))\" '" + file + "'");
    // The script cuts the data to whole frames of four floats, 16 bytes, and counts those equal to
    // the expected mix; its count must agree with the helper's.
    EXPECT_EQ(std::stoul(check), matching);
}

TEST(AudioRoutingTarget, I2sWordsReachTheCard) {
    alsa_test_tools::UseTestAlsaConfig();
    alsa_test_tools::TempFolder folder;
    const std::string file = folder.File("i2s.raw");
    media::AudioSystem system;
    media::AudioSystem::InitInfo info;
    info.Routers.push_back(CardTargetInfo(file, 8, 12000, 64, true));
    info.Routers.push_back(CardTargetInfo(file, 6, 12000, 64, true));
    info.Routers.back().RoutingDeviceName = L"Six";
    system.Init(info);
    media::AudioPlaybackRoutingDevice six(system);
    // The tagged format is refused for six channels when the first device opens the driver, and
    // the system goes on serving the other router.
    EXPECT_NE(TextOf(six.Init(FloatSettings(L"Six:stereo(01:02)", 2, 12000))).find("I2S 8x32 mode: 6"), std::string::npos);

    // A started capture device keeps the card running with no player: all-zero words.
    media::AudioCaptureRoutingDevice idle(system);
    ASSERT_TRUE(idle.Init(FloatSettings(L"Main:bypass", 8, 12000)));
    ASSERT_TRUE(idle.Start());
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return idle.GetRecordPosition() >= 64 * 4; }, 5000));
    idle.Deinit();
    const auto silence = alsa_test_tools::ReadWholeFile(file);
    ASSERT_FALSE(silence.empty());
    // With no player the words are zero throughout, without even the channel tags. That is why
    // CountUnexpectedFrames can accept silence around the player's sound in the file below.
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](uint8_t b) { return b == 0; }));

    media::AudioPlaybackRoutingDevice player(system);
    player.SetPlaybackDataCallback([](uint8_t* dst, uint64_t bytes) {
        auto* f = reinterpret_cast<float*>(dst);
        // Counts floats and not frames: the device is stereo, so even places are its first channel
        // and odd places its second.
        for (size_t i = 0; i < bytes / 4; i += 2) {
            f[i] = 1.0f;
            f[i + 1] = 0.5f;
        }
        return bytes;
    });
    // Name channels 03 and 04 are the router's channels 2 and 3, which get the tags 4 and 6.
    ASSERT_TRUE(player.Init(FloatSettings(L"Main:stereo(03:04)", 2, 12000)));
    ASSERT_TRUE(player.Start());
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return player.GetPlaybackPosition() >= 64 * 8; }, 5000));
    player.Deinit();
    // One router frame: words of channels 0..7, channel 2 at 1.0, channel 3 at 0.5.
    const std::vector<uint32_t> frame = {0, 2, 0x7FFFFF00u | 4, 0x40000000u | 6, 8, 10, 12, 14};
    size_t matching = 0;
    // Channel 2 at full scale saturates to 0x7FFFFF00 and channel 3 at half scale gives
    // 0x40000000. The six channels without a player carry a zero sample, so their words are the
    // bare tags.
    EXPECT_EQ(CountUnexpectedFrames(alsa_test_tools::ReadWholeFile(file), frame, matching), 0u);
    EXPECT_GE(matching, 64u * 4);
}

}  // namespace audio_routing_test
