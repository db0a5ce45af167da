// The "Null" playback and "Sinus" capture devices, each ticked by its own sync thread. Tests
// count ticks and look at positions and contents after bounded waits; they assert no timing.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "alsa_test_tools.h"
#include "audio-format.h"
#include "audiodevs/audio-capture-device-emulation.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-playback-device-emulation.h"
#include "audiodevs/audio-system-common.h"
#include "wave/WaveHeader.h"

using media::AudioCodecType;
using media::AudioDeviceState;

namespace emulation_devices_test {

// An upper limit for the waits, far above what the ticks need: 480 frames at 48000 Hz last 10 ms.
constexpr int kWaitMs = 10000;

// With the defaults a period is 480 frames x 2 channels x 2 bytes = 1920 bytes for 16-bit samples,
// the size that many checks below expect.
media::AudioDeviceInitSettings EmuSettings(AudioCodecType codec, uint32_t channels = 2, uint32_t period = 480,
                                           uint32_t rate = 48000) {
    media::AudioDeviceInitSettings s;
    s.DeviceName = L"emulated";
    s.Format = media::AudioFormat(codec, rate, channels);
    s.PeriodSizeSamples = period;
    s.BufferSizeSamples = period * 4;
    return s;
}

// What the tick thread saw, in memory reserved before the device starts.
struct TickLog {
    // At 10 ms a tick, 4096 entries last about 41 s, longer than the waits. Later values would be
    // dropped and the count would stand still.
    static constexpr size_t kMax = 4096;
    std::array<uint64_t, kMax> values{};
    std::atomic<size_t> count{0};
    // Meant for one writer, the tick thread: the load and the later store of count are separate
    // steps, so two writers could take the same slot.
    void Add(uint64_t v) {
        const size_t i = count.load(std::memory_order_relaxed);
        if (i < kMax) {
            values[i] = v;
            // Release after the value is written, paired with the acquire in Count, so a reader
            // that sees the new count also sees the value.
            count.store(i + 1, std::memory_order_release);
        }
    }
    size_t Count() const { return count.load(std::memory_order_acquire); }
};

// Interleaved 16-bit frames captured by the data callback, up to a fixed size.
struct Capture16 {
    explicit Capture16(size_t frames, uint32_t channels) : samples(frames * channels), channelCount(channels) {}
    std::vector<int16_t> samples;
    uint32_t channelCount;
    // Counts samples over all channels, and is published in the same way as TickLog's count.
    std::atomic<size_t> filled{0};  // samples
    std::atomic<int> badSizes{0};
    void Add(const uint8_t* src, uint64_t bytes, uint64_t expectedBytes) {
        // Sizes are checked on the tick thread but only counted there; the test asserts on the
        // count after Stop.
        if (bytes != expectedBytes)
            ++badSizes;
        const size_t at = filled.load(std::memory_order_relaxed);
        // Copies no more than what is left. With room for 5760 samples and blocks of 960, the
        // sixth block fills the buffer and a seventh copies nothing.
        const size_t n = std::min<size_t>(bytes / 2, samples.size() - at);
        std::memcpy(samples.data() + at, src, n * 2);
        filled.store(at + n, std::memory_order_release);
    }
    bool Full() const { return filled.load(std::memory_order_acquire) == samples.size(); }
};

// Peak deviation of channel `ch` from amplitude·sin(2π f n / rate), in units of full scale.
double SineError(const Capture16& c, uint32_t ch, double amplitude, double frequency, double rate) {
    double worst = 0;
    for (size_t n = 0; n * c.channelCount < c.samples.size(); ++n) {
        // The reference starts at phase 0 in frame 0, so the capture has to begin with the first
        // block the device makes.
        const double expected = amplitude * std::sin(2 * std::numbers::pi * frequency * double(n) / rate);
        // Dividing by 32767 maps the largest positive 16-bit sample to 1.0.
        worst = std::max(worst, std::abs(c.samples[n * c.channelCount + ch] / 32767.0 - expected));
    }
    return worst;
}

// Follows a playback device through its states: Created, Initialized, Started, back to Initialized
// on Stop, and Created again after Deinit.
TEST(NullEmulationDevice, DataCallbackGetsOnePeriodPerTick) {
    media::AudioPlaybackDeviceEmulation device;
    ASSERT_TRUE(device.Init(EmuSettings(AudioCodecType::PCM16Fixed)).IsOk());
    EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
    EXPECT_EQ(device.GetActualPeriodSizeSamples(), 480u);
    EXPECT_EQ(device.GetSampleFrequency(), 48000u);
    TickLog sizes;
    // The callback is set before Start, which fails without one.
    device.SetPlaybackDataCallback([&sizes](uint8_t* dst, uint64_t bytes) {
        std::memset(dst, 0x5a, bytes);
        sizes.Add(bytes);
        return bytes;
    });
    ASSERT_TRUE(device.Start().IsOk());
    EXPECT_TRUE(device.Started());
    EXPECT_EQ(device.GetState(), AudioDeviceState::Started);
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return sizes.Count() >= 5; }, kWaitMs));
    device.Stop();
    EXPECT_FALSE(device.Started());
    EXPECT_EQ(device.GetState(), AudioDeviceState::Initialized);
    // Read after Stop, when no more ticks arrive, so the count and the device position can be
    // compared exactly.
    const size_t ticks = sizes.Count();
    for (size_t i = 0; i < ticks; ++i)
        EXPECT_EQ(sizes.values[i], 1920u) << i;
    // Each tick advances the position by one period, counted in frames and not in bytes.
    EXPECT_EQ(device.GetPlaybackPosition(), ticks * 480);
    device.Deinit();
    EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
}

// Both callbacks are set here. Only the buffer callback may be called, and it has to receive the
// same buffer object on every tick.
TEST(NullEmulationDevice, BufferCallbackGetsOneBufferAtRisingPositionsAndWins) {
    media::AudioPlaybackDeviceEmulation device;
    ASSERT_TRUE(device.Init(EmuSettings(AudioCodecType::PCM16Fixed)).IsOk());
    TickLog positions;
    std::atomic<int> dataCalls{0};
    std::atomic<const media::AudioBuffer*> first{nullptr};
    std::atomic<int> otherBuffers{0};
    std::atomic<int> badFrames{0};
    device.SetPlaybackDataCallback([&dataCalls](uint8_t*, uint64_t bytes) {
        ++dataCalls;
        return bytes;
    });
    device.SetPlaybackBufferCallback([&](media::AudioBufferPtr buffer) {
        const media::AudioBuffer* expected = nullptr;
        // The first tick stores its pointer. On later ticks the exchange fails and loads the
        // stored pointer into expected, so a different buffer is counted.
        if (!first.compare_exchange_strong(expected, buffer.get()) && expected != buffer.get())
            ++otherBuffers;
        if (buffer->GetNumPcmSamples() != 480 || buffer->GetDataSize() != 1920)
            ++badFrames;
        // Writes the full reported size, so the buffer has to hold all 1920 bytes.
        std::memset(buffer->GetMemoryPtr(), 0x11, buffer->GetDataSize());
        positions.Add(uint64_t(buffer->GetAudioPositionCounter()));
    });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return positions.Count() >= 5; }, kWaitMs));
    device.Stop();
    const size_t ticks = positions.Count();
    // The buffer carries the position of its first frame: 0, 480, 960 and so on.
    for (size_t i = 0; i < ticks; ++i)
        EXPECT_EQ(positions.values[i], i * 480) << i;
    // The device stands one period past the position of the last buffer, since it counts that one
    // too.
    EXPECT_EQ(device.GetPlaybackPosition(), ticks * 480);
    EXPECT_EQ(dataCalls.load(), 0);
    EXPECT_EQ(otherBuffers.load(), 0);
    EXPECT_EQ(badFrames.load(), 0);
}

TEST(NullEmulationDevice, WideSamplesFillTheWholePeriodAndStartNeedsTheCallbackAgain) {
    // 64-bit float: the period is 8 bytes a sample; writing all of it stays inside the memory.
    for (const bool viaBuffer : {false, true}) {
        // A new device for each kind of callback, so that neither run sees what the other has set.
        media::AudioPlaybackDeviceEmulation device;
        ASSERT_TRUE(device.Init(EmuSettings(AudioCodecType::PCM64Float, 2, 256)).IsOk());
        TickLog sizes;
        if (viaBuffer) {
            device.SetPlaybackBufferCallback([&sizes](media::AudioBufferPtr buffer) {
                std::memset(buffer->GetMemoryPtr(), 0x7f, buffer->GetDataSize());
                sizes.Add(buffer->GetDataSize());
            });
        } else {
            device.SetPlaybackDataCallback([&sizes](uint8_t* dst, uint64_t bytes) {
                std::memset(dst, 0x7f, bytes);
                sizes.Add(bytes);
                return bytes;
            });
        }
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return sizes.Count() >= 2; }, kWaitMs));
        device.Stop();
        // 256 frames x 2 channels x 8 bytes = 4096 bytes; the wait above guarantees that the first
        // entry exists.
        EXPECT_EQ(sizes.values[0], 256u * 2 * 8);

        // Stop drops the callback, so a restart has to set it again; without it Start reports the
        // missing callback.
        const ErrInfo again = device.Start();
        EXPECT_FALSE(again.IsOk());
        EXPECT_NE(again.FormatErrorText(true).find(L"Cannot start: source callback not set. Playback device name: emulated"),
                  std::wstring::npos);
        (void)again.SilentIfOk();
    }
}

// Walks both devices through wrong call orders and bad settings, and checks the error text
// together with the state the device is left in.
TEST(EmulationDevices, ErrorTexts) {
    media::AudioSystem system;
    media::IAudioSystem::InitInfo info;
    info.SinusGeneratorInfo.Frequency = 0;
    media::AudioSystem zeroTone;
    // The system accepts a tone of 0 Hz; the error comes later, when a capture device is
    // initialised.
    EXPECT_TRUE(zeroTone.Init(info));

    struct Case {
        const char* what;
        bool playback;
        std::function<ErrInfo(media::IAudioDevice&)> act;
        const wchar_t* text;
        // The state expected after the failure: a refused first Init leaves Created, a refused
        // second Init or Start leaves Initialized.
        AudioDeviceState after;
    };
    // Brings a device to the state a case starts from; such cases drop this first result and
    // return the next one.
    const auto init = [](media::IAudioDevice& d) { return d.Init(EmuSettings(AudioCodecType::PCM16Fixed)); };
    // Before any Init the device has no name, so those texts end after the colon. With a rate of 0
    // the name already appears, although the state stays Created.
    const Case cases[] = {
        {"start before init", true, [](media::IAudioDevice& d) { return d.Start(); },
         L"Cannot start: not initialized. Playback device name: ", AudioDeviceState::Created},
        {"start before init", false, [](media::IAudioDevice& d) { return d.Start(); },
         L"Cannot start: not initialized. Capture device name: ", AudioDeviceState::Created},
        {"rate 0", true, [](media::IAudioDevice& d) { return d.Init(EmuSettings(AudioCodecType::PCM16Fixed, 2, 480, 0)); },
         L"SampleFrequency=0. Playback device name: emulated", AudioDeviceState::Created},
        {"rate 0", false, [](media::IAudioDevice& d) { return d.Init(EmuSettings(AudioCodecType::PCM16Fixed, 2, 480, 0)); },
         L"SampleFrequency=0. Capture device name: emulated", AudioDeviceState::Created},
        {"second init", true, [&](media::IAudioDevice& d) { (void)init(d); return init(d); },
         L"Cannot init: state is not Created. Playback device name: emulated", AudioDeviceState::Initialized},
        {"second init", false, [&](media::IAudioDevice& d) { (void)init(d); return init(d); },
         L"Cannot init: state is not Created. Capture device name: emulated", AudioDeviceState::Initialized},
        {"no callback", true, [&](media::IAudioDevice& d) { (void)init(d); return d.Start(); },
         L"Cannot start: source callback not set. Playback device name: emulated", AudioDeviceState::Initialized},
        {"no callback", false, [&](media::IAudioDevice& d) { (void)init(d); return d.Start(); },
         L"Cannot start: data callback not set. Capture device name: emulated", AudioDeviceState::Initialized},
    };
    for (const Case& c : cases) {
        std::unique_ptr<media::IAudioDevice> device;
        if (c.playback)
            device = std::make_unique<media::AudioPlaybackDeviceEmulation>();
        else
            device = std::make_unique<media::AudioCaptureDeviceEmulation>(system);
        const ErrInfo err = c.act(*device);
        EXPECT_FALSE(err.IsOk()) << c.what;
        // Looks for the text as a part, because the formatted error may hold more around it.
        EXPECT_NE(err.FormatErrorText(true).find(c.text), std::wstring::npos)
            << c.what << ": " << text::UTF16_UTF8(err.FormatErrorText(true));
        (void)err.SilentIfOk();
        EXPECT_EQ(device->GetState(), c.after) << c.what;
    }

    // A configured tone of 0 Hz fails the Sinus device opened with generic settings.
    media::AudioCaptureDeviceEmulation sinus(zeroTone);
    // Generic settings carry no tone of their own, so the device takes it from the system, here
    // zeroTone.
    const ErrInfo err = sinus.Init(EmuSettings(AudioCodecType::PCM16Fixed));
    EXPECT_NE(err.FormatErrorText(true).find(L"SinGenInfo.Frequency=0. Capture device name: emulated"),
              std::wstring::npos);
    (void)err.SilentIfOk();
    EXPECT_EQ(sinus.GetState(), AudioDeviceState::Created);
}

// Compares six captured blocks with a computed sine, once with the system's tone and twice with
// the tone given in the device's own settings.
TEST(SinusEmulationDevice, BlocksJoinIntoOneSineAtTheConfiguredLevel) {
    media::AudioSystem system;  // 1000 Hz at 0 dB unless configured otherwise
    struct Case {
        const char* what;
        bool emulationSettings;
        uint32_t frequency;
        double gainDb;
        double amplitude;
    };
    // At 1000 Hz a block of 480 frames holds exactly 10 cycles, so restarting the phase in each
    // block would go unseen. At 440 Hz it holds 4.4 cycles, and a restart would show as a jump.
    // The level -6 dB is 10^(-6/20) = 0.501187.
    const Case cases[] = {
        {"configured default", false, 1000, 0.0, 1.0},
        {"-6 dB", true, 1000, -6.0, 0.501187},
        {"440 Hz in the device's own settings", true, 440, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        media::AudioCaptureDeviceEmulation device(system);
        media::AudioDeviceInitSettingsEmulation s;
        // Assigns the base part only; the tone fields of the derived object are set next.
        static_cast<media::AudioDeviceInitSettings&>(s) = EmuSettings(AudioCodecType::PCM16Fixed);
        s.SinGenInfo.Frequency = c.frequency;
        s.SinGenInfo.GainDb = c.gainDb;
        const media::AudioDeviceInitSettings generic = EmuSettings(AudioCodecType::PCM16Fixed);
        // Both choices bind as a reference to the base type, so the emulation settings are not
        // sliced and their tone stays reachable.
        const media::AudioDeviceInitSettings& given = c.emulationSettings ? s : generic;
        ASSERT_TRUE(device.Init(given).IsOk());
        Capture16 captured(480 * 6, 2);  // six blocks
        device.SetCapturedDataCallback([&captured](const uint8_t* src, uint64_t bytes) { captured.Add(src, bytes, 1920); });
        ASSERT_TRUE(device.Start().IsOk());
        ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return captured.Full(); }, kWaitMs)) << c.what;
        device.Stop();
        EXPECT_EQ(captured.badSizes.load(), 0) << c.what;
        // Within two steps of 16 bits everywhere: no phase step where blocks join.
        EXPECT_LT(SineError(captured, 0, c.amplitude, c.frequency, 48000), 2.0 / 32767) << c.what;
        // Stereo frames are stored left, right; both channels have to carry the same sample.
        for (size_t n = 0; n < captured.samples.size(); n += 2)
            ASSERT_EQ(captured.samples[n], captured.samples[n + 1]) << c.what << " frame " << n / 2;
        // At least six periods, because the device may tick again between the full capture and
        // Stop.
        EXPECT_GE(device.GetRecordPosition(), 6u * 480) << c.what;
        device.Deinit();
    }
}

// The capture side of the callback rule: with both callbacks set, the buffer callback alone is
// called, and its positions rise by one period.
TEST(SinusEmulationDevice, BufferCallbackGetsNewBuffersAtRisingPositions) {
    media::AudioSystem system;
    media::AudioCaptureDeviceEmulation device(system);
    ASSERT_TRUE(device.Init(EmuSettings(AudioCodecType::PCM32Float, 2, 480)).IsOk());
    TickLog positions;
    std::atomic<int> bad{0};
    std::atomic<int> dataCalls{0};
    device.SetCapturedDataCallback([&dataCalls](const uint8_t*, uint64_t) { ++dataCalls; });
    device.SetCapturedBufferCallback([&](media::AudioBufferPtr buffer) {
        // Samples are interleaved, so f[24] is the first channel of frame 12. f[0] must be exactly
        // 0 in every block, since a block of 480 frames ends on a whole cycle.
        const auto* f = reinterpret_cast<const float*>(buffer->GetMemoryPtr());
        // Frame 12 of every block is a quarter cycle of 1 kHz at 48 kHz: full scale.
        if (buffer->GetNumPcmSamples() != 480 || std::abs(f[24] - 1.0f) > 1e-6f || f[0] != 0.0f)
            ++bad;
        positions.Add(uint64_t(buffer->GetAudioPositionCounter()));
    });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return positions.Count() >= 4; }, kWaitMs));
    device.Stop();
    for (size_t i = 0; i < positions.Count(); ++i)
        EXPECT_EQ(positions.values[i], i * 480);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(dataCalls.load(), 0);
}

// Has an independent tool measure the captured tone, so that the result does not rest on this
// file's own sine formula.
TEST(SinusEmulationDevice, SoxHearsAFullScaleOneKilohertzToneInACapturedSecond) {
    if (!alsa_test_tools::HasTool("sox"))
        GTEST_SKIP() << "sox missing";
    media::AudioSystem system;
    media::AudioCaptureDeviceEmulation device(system);
    ASSERT_TRUE(device.Init(EmuSettings(AudioCodecType::PCM16Fixed)).IsOk());
    // 48000 frames are one second, or 100 blocks of 480, which is why the wait below is longer
    // than kWaitMs.
    Capture16 captured(48000, 2);
    device.SetCapturedDataCallback([&captured](const uint8_t* src, uint64_t bytes) { captured.Add(src, bytes, 1920); });
    ASSERT_TRUE(device.Start().IsOk());
    ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return captured.Full(); }, 30000));
    device.Stop();

    alsa_test_tools::TempFolder dir;
    const std::string path = dir.File("sinus.wav");
    const uint32_t dataBytes = uint32_t(captured.samples.size() * 2);
    // The file is the 44 bytes of a plain PCM wave header followed by the samples.
    const RIFF::SimpleWaveFileHeaderPcm header(44 + dataBytes, 2, 48000, 2, 1);
    {
        // The scope closes the file, so that everything is on disk before sox opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&header), sizeof header);
        out.write(reinterpret_cast<const char*>(captured.samples.data()), dataBytes);
    }
    // The effect remix 1 measures the first channel only. The stat effect prints to the error
    // stream, hence the redirection.
    const std::string stat = alsa_test_tools::RunCommand("sox '" + path + "' -n remix 1 stat 2>&1");
    // Takes the number after the first colon that follows the key. A key that is not found gives
    // -1, which fails each check below.
    const auto value = [&stat](const std::string& key) {
        const size_t at = stat.find(key);
        return at == std::string::npos ? -1.0 : std::stod(stat.substr(stat.find(':', at) + 1));
    };
    EXPECT_NEAR(value("Maximum amplitude"), 1.0, 0.001) << stat;
    // The RMS of a full-scale sine is 1 / sqrt(2) = 0.7071. The blanks inside the key have to
    // match the tool's output exactly.
    EXPECT_NEAR(value("RMS     amplitude"), 0.7071, 0.002) << stat;
    // The tool gives only a rough estimate of the frequency, so 10 Hz either way are allowed.
    EXPECT_NEAR(value("Rough   frequency"), 1000, 10) << stat;
}

TEST(SinusEmulationDevice, DeinitOfANeverInitialisedDeviceOnlyLogs) {
    media::AudioSystem system;
    media::AudioCaptureDeviceEmulation device(system);
    // The log is shared by the process; clearing it makes the count below cover this Deinit alone.
    karbis_test::ProcessLog()->Clear();
    device.Deinit();
    EXPECT_EQ(device.GetState(), AudioDeviceState::Created);
    EXPECT_EQ(alsa_test_tools::LogRecordsWith(L"Sync target not found").size(), 1u);
}

// Both directions share one life cycle: Deinit of a started device stops it first, a second
// Deinit only logs, and the device opens and ticks again afterwards.
TEST(EmulationDevices, DeinitOfAStartedDeviceStopsItAndTheDeviceOpensAgain) {
    media::AudioSystem system;
    for (const bool playback : {true, false}) {
        SCOPED_TRACE(playback ? "Null" : "Sinus");
        // Declared before the device and so destroyed after it: the callback must not outlive the
        // counter it increments.
        std::atomic<int> ticks{0};
        std::unique_ptr<media::IAudioDevice> device;
        // The two devices name their callback setters differently, so arm hides which one is
        // called once the device is held as IAudioDevice.
        std::function<void()> arm;
        if (playback) {
            auto null = std::make_unique<media::AudioPlaybackDeviceEmulation>();
            // Keeps a raw pointer of the concrete type. It stays valid after the move below, which
            // passes on ownership but leaves the object where it is.
            arm = [d = null.get(), &ticks] {
                d->SetPlaybackDataCallback([&ticks](uint8_t*, uint64_t bytes) {
                    ++ticks;
                    return bytes;
                });
            };
            device = std::move(null);
        } else {
            auto sinus = std::make_unique<media::AudioCaptureDeviceEmulation>(system);
            arm = [d = sinus.get(), &ticks] { d->SetCapturedDataCallback([&ticks](const uint8_t*, uint64_t) { ++ticks; }); };
            device = std::move(sinus);
        }
        // The second round shows that a device closed by Deinit can be opened and started once
        // more.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(device->Init(EmuSettings(AudioCodecType::PCM16Fixed)).IsOk()) << round;
            arm();
            ASSERT_TRUE(device->Start().IsOk()) << round;
            // The counter runs on from the first round, so the wait asks for three ticks beyond
            // this value.
            const int before = ticks.load();
            ASSERT_TRUE(alsa_test_tools::WaitFor([&] { return ticks.load() > before + 2; }, kWaitMs)) << round;
            device->Deinit();
            EXPECT_FALSE(device->Started());
            EXPECT_EQ(device->GetState(), AudioDeviceState::Created);
            const int after = ticks.load();  // the tick thread is joined: no tick comes later
            // Drops the records of the first Deinit; the single record expected below belongs to
            // the second.
            karbis_test::ProcessLog()->Clear();
            device->Deinit();
            EXPECT_EQ(alsa_test_tools::LogRecordsWith(L"Sync target not found").size(), 1u);
            EXPECT_EQ(ticks.load(), after);
        }
        // Destroyed while started: the destructor stops the clock before the callback's owner goes.
        ASSERT_TRUE(device->Init(EmuSettings(AudioCodecType::PCM16Fixed)).IsOk());
        // Set again after every Init, because Start needs a callback.
        arm();
        ASSERT_TRUE(device->Start().IsOk());
        device.reset();
    }
}

}  // namespace emulation_devices_test
