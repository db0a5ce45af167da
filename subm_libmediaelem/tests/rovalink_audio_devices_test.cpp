// Rovalink network audio devices in the audio system: the registry over a replaced search, the
// shared device's rules, and playback and capture against the stand-in device
// (tools/rovalink_peer) on a loopback network of each test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "alsa_test_tools.h"
#include "audio-format.h"
#include "audiodevs/IRovalinkDevice.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/audio-system-common.h"
#include "audiodevs/rovalink/audio-device-rovalink.h"
#include "audiodevs/rovalink/rovalink-device-registry.h"
#include "rovalink_peer_process.h"
#include "text/text_conv.h"

using media::AudioCodecType;
using media::AudioDeviceState;
using media::AudioDeviceType;
using media::AudioDriverType;
using Rovalink::DeviceType;

namespace rovalink_audio_devices_test {

// Each char is widened by itself with no decoding, so the input must be plain ASCII. The callers
// pass loopback addresses with host digits appended, which meet this.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string Narrow(const ErrInfo& ei) {
    return text::UTF16_UTF8(ei.GetErrorText());
}

// Matches a substring in any recorded text, however old. A test that looks for the effect of one
// step must call Clear() on the log before that step, as the merge test does.
bool LogHas(const std::wstring& text) {
    for (const auto& t : karbis_test::ProcessLog()->Texts())
        if (t.find(text) != std::wstring::npos)
            return true;
    return false;
}

// The condition is tried before the clock is read, so one that already holds succeeds even with a
// timeout of 0. It runs on the calling thread between sleeps of 5 ms, so counters that audio
// callbacks write while it polls have to be atomic.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A discovery record of a device at <net>2 seen from <net>1.
Rovalink::DeviceInfoEx Record(const std::string& net, const std::wstring& id, DeviceType type, uint32_t inputs = 2,
                              uint32_t outputs = 2, const std::string& devHost = "2") {
    Rovalink::DeviceInfoEx r;
    r.deviceType = type;
    r.unitId = id;
    r.numInputs = inputs;
    r.numOutputs = outputs;
    r.rtpPort = 5004;
    r.audioProtocol = 1;
    r.controlProtocol = 1;
    // A frequency of 0 stands for a unit not tied to one rate. The format test relies on this when
    // it expects a QM310 to take 44100 Hz where a QM3 refuses it.
    r.sampleFreq = type == DeviceType::QM310 ? 0 : 48000;
    r.hostAddr = Network::SockAddr(Wide(net + "1").c_str(), Rovalink::kDiscoveryPort);
    // The address carries the discovery port, which is why the log lines checked in the merge test
    // end in 15001. The control port, 8000 or 5000, does not come from this record.
    r.devAddr = Network::SockAddr(Wide(net + devHost).c_str(), Rovalink::kDiscoveryPort);
    return r;
}

// Empty ranges select the first `channels` channels of the device. Ranges are inclusive pairs of
// device channel numbers, so {{2, 3}} means channels 2 and 3.
media::AudioDeviceInitSettingsRovalink Settings(const std::wstring& name, AudioCodecType codec, uint32_t channels,
                                                std::vector<std::pair<uint32_t, uint32_t>> ranges = {},
                                                uint32_t rate = 48000) {
    media::AudioDeviceInitSettingsRovalink s;
    s.DeviceName = name;
    s.Format = media::AudioFormat(codec, rate, channels);
    s.ChannelRanges = std::move(ranges);
    return s;
}

// Level and zero crossings of one channel of 16-bit interleaved blocks. A block in which the
// channel is silent (its packet came late on a loaded machine) is counted apart, not measured.
struct Meter16 {
    double sumSquares = 0;
    uint64_t samples = 0;
    uint64_t crossings = 0;
    uint64_t silentBlocks = 0;
    // Kept from one block to the next, so a sign change at a block border is counted too. A
    // skipped silent block leaves it as it was.
    int last = 0;
    void Add(const int16_t* data, size_t frames, size_t channels, size_t channel) {
        // One nonzero sample is enough for the whole block to be measured. Zeros from a missing
        // packet would otherwise pull down both the level and the frequency.
        bool silent = true;
        for (size_t i = 0; i < frames && silent; ++i)
            silent = data[i * channels + channel] == 0;
        if (silent) {
            ++silentBlocks;
            return;
        }
        for (size_t i = 0; i < frames; ++i) {
            const int v = data[i * channels + channel];
            // Dividing by 32768 squared puts full scale at 1.0. A sine at quarter scale then has
            // an RMS of 0.25 / sqrt(2), about 0.177.
            sumSquares += double(v) * v / (32768.0 * 32768.0);
            // Zero counts as positive, so a sample of exactly 0 between a negative and a positive
            // one gives one crossing and not two.
            if ((v >= 0) != (last >= 0))
                ++crossings;
            last = v;
        }
        samples += frames;
    }
    double Rms() const { return samples ? std::sqrt(sumSquares / double(samples)) : 0; }
    // A sine crosses zero twice in each period. For example, 1000 crossings in 48000 samples give
    // 1000 / 2 * 48000 / 48000 = 500 Hz. The rate is fixed here, so the meter suits 48 kHz audio
    // only.
    double Freq() const { return samples ? crossings / 2.0 * 48000.0 / double(samples) : 0; }
};

// The number after `"key": ` in a peer event line; NaN when absent.
double NumberAfter(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = line.find(tag);
    // strtod stops at the first character that is not part of a number, so a value that is a list,
    // such as "rms", would read as 0. An absent key gives NaN, which fails any EXPECT_NEAR instead
    // of passing for a number.
    return at == std::string::npos ? std::nan("") : std::strtod(line.c_str() + at + tag.size(), nullptr);
}

}  // namespace rovalink_audio_devices_test

using rovalink_audio_devices_test::Eventually;
using rovalink_audio_devices_test::LogHas;
using rovalink_audio_devices_test::Narrow;
using rovalink_audio_devices_test::Record;
using rovalink_audio_devices_test::Settings;
using rovalink_audio_devices_test::Wide;

// Gives each test its own loopback network, audio system and replaced device search, so the tests
// share no registry state. The search reads `records`, which a test fills either through Search()
// or directly before the first lookup.
class RovalinkAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // The ALSA test configuration has to be in place before the audio system is created two
        // lines below.
        alsa_test_tools::UseTestAlsaConfig();
        net = rovalink_test::OwnLoopbackNet();
        system = std::make_unique<media::AudioSystem>();
        // The search copies `records` at the moment it runs, not now. A test may therefore fill
        // the list later and let its first name lookup do the searching.
        registry().SetSearch([this](std::vector<Rovalink::DeviceInfoEx>& found) {
            found = records;
            return ErrInfo();
        });
    }
    media::RovalinkDeviceRegistry& registry() { return system->GetRovalinkRegistry(); }
    // A new search over `records`, now.
    void Search(std::vector<Rovalink::DeviceInfoEx> next) {
        records = std::move(next);
        // The same function is set again on purpose: Update() alone does nothing within a second
        // of the last search, while a newly set search runs at once. Without this, tests that call
        // Search() twice in a row would keep the old list.
        registry().SetSearch([this](std::vector<Rovalink::DeviceInfoEx>& found) {
            found = records;
            return ErrInfo();
        });
        registry().Update();
    }
    // A stand-in at <net><host> on the model's control port (8000 for QM3, else 5000).
    std::unique_ptr<rovalink_test::PeerProcess> StartPeer(DeviceType type, const std::wstring& id,
                                                          std::vector<std::string> extra = {}, const std::string& host = "2",
                                                          bool rtp = true) {
        const std::string port = type == DeviceType::QM3 ? "8000" : "5000";
        std::vector<std::string> args = {"--control", net + host + ":" + port, "--unit-type",
                                         text::UTF16_UTF8(Rovalink::DeviceType2String(type)), "--unit-id",
                                         text::UTF16_UTF8(id), "--rtp-port", "5004", "--lifetime", "40", "--commands"};
        if (rtp)
            args.push_back("--rtp");
        // The extra arguments go last, so a test can give an option again with its own value, as
        // the life cycle test does with --lifetime.
        args.insert(args.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<rovalink_test::PeerProcess>(args);
        // Waiting for the ready event keeps a following Init from reaching a port nobody listens
        // on yet. This is an EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(peer->WaitFor("\"ready\""));
        return peer;
    }
    // The factory hands over a raw pointer; wrapping it at once makes the test its owner.
    std::unique_ptr<media::IAudioPlaybackDevice> Playback() {
        return std::unique_ptr<media::IAudioPlaybackDevice>(system->CreateAudioPlaybackDevice(AudioDriverType::Rovalink));
    }
    std::unique_ptr<media::IAudioCaptureDevice> Capture() {
        return std::unique_ptr<media::IAudioCaptureDevice>(system->CreateAudioCaptureDevice(AudioDriverType::Rovalink));
    }

    std::string net;
    std::vector<Rovalink::DeviceInfoEx> records;
    // Declared last and so destroyed first, while `records`, which the registry's search function
    // reads through `this`, still exists.
    std::unique_ptr<media::AudioSystem> system;
};

// ---- registry

TEST_F(RovalinkAudio, RegistryCountsUsersAndKeepsReactorsWhileAnyDeviceIsInUse) {
    Search({Record(net, L"A", DeviceType::QM3), Record(net, L"B", DeviceType::QM310, 2, 0)});
    std::vector<media::AudioDeviceRef> listed;
    system->EnumeratePlaybackAudioDevices(listed, {AudioDriverType::Rovalink}, false);
    ASSERT_EQ(listed.size(), 1u);  // B has no outputs
    EXPECT_EQ(listed[0].Name, L"A");
    EXPECT_EQ(listed[0].DriverType, AudioDriverType::Rovalink);
    // The same vector is passed again and ends with 2 entries, not 3, so enumeration replaces its
    // contents instead of appending.
    system->EnumerateCaptureAudioDevices(listed, {AudioDriverType::Rovalink}, false);
    EXPECT_EQ(listed.size(), 2u);

    // A search alone starts no reactors. They appear with the first acquisition and go with the
    // last release of the last device.
    EXPECT_FALSE(registry().HasNetManagers());
    media::RovalinkDeviceInfo a1 = system->AcquireRovalinkDevice(L"A");
    media::RovalinkDeviceInfo a2 = system->AcquireRovalinkDevice(L"A");
    ASSERT_TRUE(a1.Device && a1.Info);
    EXPECT_EQ(a1.Device, a2.Device);
    EXPECT_TRUE(registry().HasNetManagers());
    media::RovalinkDeviceInfo b = system->AcquireRovalinkDevice(L"B");
    // Units are counted here, not acquisitions: A was taken twice and B once, which makes 2. A
    // leaves the count only after its second release.
    EXPECT_EQ(registry().InUseCount(), 2);
    system->ReleaseRovalinkDevice(L"A");
    system->ReleaseRovalinkDevice(L"A");
    EXPECT_EQ(registry().InUseCount(), 1);
    EXPECT_TRUE(registry().HasNetManagers());
    system->ReleaseRovalinkDevice(L"B");
    EXPECT_FALSE(registry().HasNetManagers());
    system->ReleaseRovalinkDevice(L"B");  // one release too many changes nothing
    EXPECT_EQ(registry().InUseCount(), 0);
    // A later acquisition makes a new device object.
    media::RovalinkDeviceInfo again = system->AcquireRovalinkDevice(L"A");
    ASSERT_TRUE(again.Device);
    EXPECT_NE(again.Device, a1.Device);
    system->ReleaseRovalinkDevice(L"A");

    EXPECT_FALSE(system->AcquireRovalinkDevice(L"never found").Device);
    EXPECT_EQ(system->GetRovalinkDeviceInfo(L"never found"), nullptr);
}

TEST_F(RovalinkAudio, RegistryMergesSearchesAsDecided) {
    Search({Record(net, L"A", DeviceType::QM3), Record(net, L"B", DeviceType::QM3)});
    EXPECT_EQ(registry().SearchCount(), 1u);
    registry().Update();  // within a second: no search
    std::vector<media::AudioDeviceRef> listed;
    // Update() and this enumeration both fall within a second of the first search, so they answer
    // from the list already held and the count stays at 1.
    system->EnumeratePlaybackAudioDevices(listed, {AudioDriverType::Rovalink}, true);
    EXPECT_EQ(registry().SearchCount(), 1u);

    media::RovalinkDeviceInfo a = system->AcquireRovalinkDevice(L"A");
    ASSERT_TRUE(a.Device);
    // A is gone from the network and B answers twice: A stays listed but cannot be acquired.
    karbis_test::ProcessLog()->Clear();
    // An acquired unit must survive a search that misses it, since its driver may still be
    // running. Of the two answers for B the first, at host 7, is kept, and the clash is logged
    // with both addresses.
    Search({Record(net, L"B", DeviceType::QM3, 2, 2, "7"), Record(net, L"B", DeviceType::QM3, 2, 2, "8")});
    system->EnumeratePlaybackAudioDevices(listed, {AudioDriverType::Rovalink}, false);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].Name, L"A");
    // The refused acquisition adds no use. That matters below, where exactly two releases, one for
    // `a` and one for `a2`, free the unit.
    EXPECT_FALSE(system->AcquireRovalinkDevice(L"A").Device);
    ASSERT_TRUE(system->GetRovalinkDeviceInfo(L"A"));
    EXPECT_EQ(system->GetRovalinkDeviceInfo(L"B")->devAddr.ToStringWithoutPort(), Wide(net + "7"));
    EXPECT_TRUE(LogHas(L"unit id 'B' answered from " + Wide(net) + L"7:15001 and from " + Wide(net) + L"8:15001"));

    // A comes back at another address: it keeps the one it is in use with.
    Search({Record(net, L"A", DeviceType::QM3, 2, 2, "9")});
    // Moving the record while a driver talks to host 2 would leave the two disagreeing, so the new
    // address is only logged. Once A answers again it can be acquired, and gives the same device
    // object as before.
    EXPECT_EQ(system->GetRovalinkDeviceInfo(L"A")->devAddr.ToStringWithoutPort(), Wide(net + "2"));
    EXPECT_TRUE(LogHas(L"unit id 'A' in use at " + Wide(net) + L"2:15001 now answers from " + Wide(net) + L"9:15001"));
    media::RovalinkDeviceInfo a2 = system->AcquireRovalinkDevice(L"A");
    EXPECT_EQ(a2.Device, a.Device);
    system->ReleaseRovalinkDevice(L"A");
    system->ReleaseRovalinkDevice(L"A");
    // After its last release the next search may move it; a failed search keeps nothing unused.
    Search({Record(net, L"A", DeviceType::QM3, 2, 2, "9")});
    // Nobody holds A any more, so the record follows the search from host 2 to host 9.
    EXPECT_EQ(system->GetRovalinkDeviceInfo(L"A")->devAddr.ToStringWithoutPort(), Wide(net + "9"));
    registry().SetSearch([](std::vector<Rovalink::DeviceInfoEx>&) {
        ErrInfo ei("search", "test", 0);
        ei.StrError(L"no interfaces").Silent();
        return ei;
    });
    // Contrast this with the search that missed A while it was in use: here A is free, so the
    // failed search drops it and the lookup returns null.
    registry().Update();
    EXPECT_EQ(system->GetRovalinkDeviceInfo(L"A"), nullptr);
}

TEST_F(RovalinkAudio, NamesResolveAndFormatsAreJudgedByTheRecord) {
    // The list is filled directly, without Search(), so that the name lookup below has to make the
    // first search itself.
    records = {Record(net, L"QM3-1", DeviceType::QM3, 1, 2), Record(net, L"QM310-1", DeviceType::QM310, 1, 1)};
    const media::AudioDeviceRef ref = system->GetDeviceRefByName(L"QM3-1", AudioDeviceType::Playback, {AudioDriverType::Rovalink}, true);
    EXPECT_EQ(ref.DriverType, AudioDriverType::Rovalink);
    EXPECT_EQ(registry().SearchCount(), 1u);  // one search for both directions

    using F = media::AudioFormat;
    // Inputs and outputs are stereo pairs, so the QM3 record with 1 input and 2 outputs has 2
    // capture and 4 playback channels. For playback, format 0 wants 6 channels and format 1 wants
    // 44100 Hz, which leaves index 2. For capture, format 2 fails as well, with 4 channels against
    // 2.
    const std::vector<F> formats = {F(AudioCodecType::PCM16Fixed, 48000, 6), F(AudioCodecType::PCM16Fixed, 44100, 2),
                                    F(AudioCodecType::PCM32FloatP, 48000, 4)};
    struct Case {
        std::wstring name;
        AudioDeviceType type;
        int32_t expected;
    };
    const Case cases[] = {
        {L"QM3-1", AudioDeviceType::Playback, 2},     // 4 channels of 4, at 48000
        {L"QM3-1", AudioDeviceType::Capture, -1},     // 2 channels at most, and not at 44100
        {L"QM310-1", AudioDeviceType::Capture, 1},    // any rate
        {L"QM310-1", AudioDeviceType::Undefined, -1},
        {L"unknown", AudioDeviceType::Playback, -1},  // the routing rule: no interleaved float
    };
    for (const Case& c : cases)
        EXPECT_EQ(system->GetFirstSupportedFormatIdx(formats, {c.name, c.type, AudioDriverType::Rovalink}), c.expected)
            << text::UTF16_UTF8(c.name) << int(c.type);
}

// ---- shared device rules

TEST(RovalinkSharedDevice, RtpWindowAndChannelMasks) {
    struct Window {
        uint32_t period, buffer, cycle, lockPos, bufPackets;
    };
    // The expected values fit this rule: the lock position is the period in cycles, rounded up and
    // at least 2; the buffer is its size in cycles, rounded up and at least the lock position plus
    // 2. So 1000/1000/64 gives 16 and 18, since 1000 / 64 rounds up to 16 and 16 + 2 exceeds it,
    // while a buffer of 2000 gives 32.
    for (const Window& w : {Window{0, 0, 192, 2, 4}, Window{1000, 1000, 64, 16, 18}, Window{1000, 2000, 64, 16, 32},
                            Window{192, 192 * 3, 192, 2, 4}}) {
        const media::RovalinkRtpWindow got = media::RovalinkRtpWindowFor(w.period, w.buffer, w.cycle);
        EXPECT_EQ(got.lockPos, w.lockPos) << w.period << "/" << w.buffer;
        EXPECT_EQ(got.bufPackets, w.bufPackets) << w.period << "/" << w.buffer;
    }
    struct Mask {
        uint32_t n, deviceChans;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        bool ok;
        uint32_t mask;
    };
    // Bit i of the mask is device channel i. A channel named twice counts once, so {0,0} with
    // {0,1} still makes two channels. A reversed range selects nothing and fails on the count. The
    // row of 32 channels guards the full mask, where a plain 32-bit shift by 32 would be
    // undefined.
    const Mask masks[] = {
        {2, 4, {}, true, 0b0011},
        {2, 4, {{2, 3}}, true, 0b1100},
        {2, 4, {{0, 0}, {0, 1}}, true, 0b0011},
        {2, 4, {{3, 2}}, false, 0},
        {2, 4, {{3, 3}, {1, 1}}, true, 0b1010},
        {2, 4, {{1, 4}}, false, 0b1110},  // the bits set before the bad channel stay
        {32, 32, {}, true, 0xFFFFFFFF},
        {3, 2, {}, false, 0x5A},  // untouched
        {0, 2, {}, false, 0x5A},
    };
    for (const Mask& m : masks) {
        media::AudioDeviceRovalinkStartInfo info;
        info.numChans = m.n;
        // The preset value tells two failures apart: 0 means the mask was cleared and then left
        // empty, 0x5A means the request was refused before the mask was touched.
        info.chanMask = 0x5A;
        EXPECT_EQ(info.MakeMaskCheckNumChans(m.deviceChans, m.ranges), m.ok) << m.n << " ranges " << m.ranges.size();
        EXPECT_EQ(info.chanMask, m.mask) << m.n << " ranges " << m.ranges.size();
    }
}

TEST_F(RovalinkAudio, ControlPortByModelAndTheErrorsOfInit) {
    // A driver reaches the device on 8000 (QM3) or 5000 (QM310, QM320): the stand-in listens only there.
    for (const DeviceType type : {DeviceType::QM3, DeviceType::QM310, DeviceType::QM320}) {
        SCOPED_TRACE(int(type));
        auto peer = StartPeer(type, L"UNIT");
        Search({Record(net, L"UNIT", type)});
        auto dev = Playback();
        ErrInfo ei = dev->Init(Settings(L"UNIT", AudioCodecType::PCM16Fixed, 2));
        ASSERT_TRUE(ei.IsOk()) << Narrow(ei);
        EXPECT_EQ(dev->GetState(), AudioDeviceState::Initialized);
        // 192 frames at 48000 Hz make a cycle of 4 ms, or 250 cycles a second. The counts and
        // waits in the audio tests below build on this.
        EXPECT_EQ(dev->GetActualPeriodSizeSamples(), 192u);
        EXPECT_EQ(dev->GetSampleFrequency(), 48000u);
        dev->Deinit();
        EXPECT_EQ(registry().InUseCount(), 0);
    }

    auto peer = StartPeer(DeviceType::QM3, L"Q");
    Search({Record(net, L"Q", DeviceType::QM3), Record(net, L"MUTE", DeviceType::QM3, 0, 0, "5")});
    struct Case {
        std::wstring name;
        AudioCodecType codec;
        uint32_t channels;
        uint32_t rate;
        bool capture;
        std::string initError;   // empty: Init succeeds
        std::string startError;  // after a successful Init
    };
    // Codec, name and direction are judged in Init, but rate and channel count only in Start. Q
    // has two stereo pairs each way, so 6 channels exceed its 4. A row with an empty initError
    // must name a startError, because an empty text would be found in any message.
    const Case cases[] = {
        {L"nowhere", AudioCodecType::PCM16Fixed, 2, 48000, false, "Invalid Rovalink device Name: nowhere (cannot find device info)", ""},
        {L"MUTE", AudioCodecType::PCM16Fixed, 2, 48000, false, "This Rovalink device cannot play", ""},
        {L"MUTE", AudioCodecType::PCM16Fixed, 2, 48000, true, "This Rovalink device cannot record", ""},
        {L"Q", AudioCodecType::MP3, 2, 48000, false, "PCM formats only", ""},
        {L"Q", AudioCodecType::PCM16Fixed, 2, 44100, false, "", "Rovalink device does not support requested sample frequency"},
        {L"Q", AudioCodecType::PCM16Fixed, 6, 48000, false, "", "Number of channels mismatch for playback on Rovalink device"},
        {L"Q", AudioCodecType::PCM16Fixed, 6, 48000, true, "", "Number of channels mismatch for capture on Rovalink device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.name) + " " + std::to_string(c.channels) + (c.capture ? " capture" : " playback"));
        std::unique_ptr<media::IAudioDevice> dev;
        if (c.capture)
            dev = Capture();
        else
            dev = Playback();
        ErrInfo ei = dev->Init(Settings(c.name, c.codec, c.channels, {}, c.rate));
        if (!c.initError.empty()) {
            EXPECT_NE(Narrow(ei).find(c.initError), std::string::npos) << Narrow(ei);
            // A refused Init must leave the object as it was created and give back the unit if it
            // had acquired it; otherwise the in-use count would stay above 0 for the rows that
            // follow.
            EXPECT_EQ(dev->GetState(), AudioDeviceState::Created);
            EXPECT_EQ(registry().InUseCount(), 0);
            continue;
        }
        ASSERT_TRUE(ei.IsOk()) << Narrow(ei);
        ei = dev->Start();
        EXPECT_NE(Narrow(ei).find(c.startError), std::string::npos) << Narrow(ei);
        // A failed Start falls back to Initialized, not Created: the unit stays held until Deinit.
        EXPECT_EQ(dev->GetState(), AudioDeviceState::Initialized);
        dev->Deinit();
        EXPECT_EQ(registry().InUseCount(), 0);
    }
    std::unique_ptr<media::IAudioPlaybackDevice> dev = Playback();
    // The base settings type has no Rovalink fields, so Init must refuse it even though the name
    // is that of a known unit. The Start that follows then finds the device not initialized.
    media::AudioDeviceInitSettings plain;
    plain.DeviceName = L"Q";
    EXPECT_NE(Narrow(dev->Init(plain)).find("Invalid init settings struct, must be AudioDeviceInitSettingsRovalink"),
              std::string::npos);
    EXPECT_NE(Narrow(dev->Start()).find("Rovalink playback device not initialized"), std::string::npos);
    EXPECT_EQ(registry().InUseCount(), 0);

    // The second direction must name the driver's unit; ports and sizes come from the first.
    auto capture = Capture();
    auto settings = Settings(L"Q", AudioCodecType::PCM16Fixed, 2);
    // With port 0 the device picks the local port itself. The checks below give its range and
    // place the RTP port 2 above it, for example 30000 and 30002.
    settings.LocalPort = 0;
    ASSERT_TRUE(capture->Init(settings).IsOk());
    // Acquiring the unit while the capture holds it returns the same shared device, which lets the
    // test read the chosen ports. This extra use needs its own release before the Deinit.
    auto info = system->AcquireRovalinkDevice(L"Q");
    const uint16_t hostPort = info.Device->_GetHostPort();
    EXPECT_GE(hostPort, 30000);
    EXPECT_LE(hostPort, 37998);
    EXPECT_EQ(info.Device->_GetStartSettings().hostRtpPort, hostPort + 2);
    system->ReleaseRovalinkDevice(L"Q");
    capture->Deinit();
}

// ---- audio with the stand-in

TEST_F(RovalinkAudio, PlaybackOnChosenChannelsAndDrainsAfterAShortSource) {
    auto peer = StartPeer(DeviceType::QM3, L"P");
    Search({Record(net, L"P", DeviceType::QM3)});
    auto dev = Playback();
    ErrInfo ei = dev->Init(Settings(L"P", AudioCodecType::PCM16Fixed, 2, {{2, 3}}));
    ASSERT_TRUE(ei.IsOk()) << Narrow(ei);
    // A 750 Hz tone (whole periods in every cycle): left at half scale, right at a quarter.
    std::atomic<uint64_t> calls{0};
    dev->SetPlaybackDataCallback([&](uint8_t* dst, uint64_t bytes) -> uint64_t {
        auto* out = reinterpret_cast<int16_t*>(dst);
        const size_t frames = bytes / 4;
        for (size_t i = 0; i < frames; ++i) {
            // At 48000 Hz one period of 750 Hz is 64 samples, so 192 frames hold exactly 3
            // periods. The phase can restart at i = 0 in every call without a jump in the tone.
            const double v = std::sin(2 * M_PI * 750.0 * double(i) / 48000.0);
            out[2 * i] = int16_t(v * 16383);
            out[2 * i + 1] = int16_t(v * 8191);
        }
        ++calls;
        return bytes;
    });
    ASSERT_TRUE(dev->Start().IsOk());
    EXPECT_TRUE(dev->Started());
    // Device channels 2 and 3 are the second output; the first carries silence.
    ASSERT_TRUE(peer->WaitFor("\"output\": 1", 5000));
    // The report judged is the second one for this output, since the first may cover time before
    // the audio was flowing.
    ASSERT_TRUE(peer->WaitFor("\"output\": 1", 3000));
    const std::string second = peer->LastLine();
    EXPECT_NEAR(rovalink_audio_devices_test::NumberAfter(second, "freq"), 750, 10) << second;
    // Half scale gives an RMS of 0.5 / sqrt(2), about 0.354, and quarter scale about 0.177. The
    // order of the two numbers also shows that left and right were not swapped.
    EXPECT_NE(second.find("\"rms\": [0.35"), std::string::npos) << second;
    EXPECT_NE(second.find(", 0.17"), std::string::npos) << second;
    // Walks back from the newest line to the latest report for output 0. Exact zeros are expected
    // because device channels 0 and 1 are outside the mask.
    for (auto it = peer->Lines().rbegin(); it != peer->Lines().rend(); ++it)
        if (it->find("\"output\": 0") != std::string::npos) {
            EXPECT_NE(it->find("\"rms\": [0.0, 0.0]"), std::string::npos) << *it;
            break;
        }
    const uint64_t position = dev->GetPlaybackPosition();
    EXPECT_GT(position, 0u);
    EXPECT_EQ(position % 192, 0u);
    dev->Stop();
    EXPECT_EQ(dev->GetState(), AudioDeviceState::Initialized);

    // Half a cycle, then nothing: the rest is silence, the device drains and asks no more.
    std::atomic<uint64_t> shortCalls{0};
    dev->SetPlaybackDataCallback([&](uint8_t* dst, uint64_t bytes) -> uint64_t {
        ++shortCalls;
        std::fill(dst, dst + bytes, uint8_t(0x11));
        // Of the 768 bytes asked for, 384 are reported as filled. That is 96 frames of 4 bytes,
        // and the position below must count those 96 and not the whole cycle of 192.
        return bytes / 2;
    });
    ASSERT_TRUE(dev->Start().IsOk());
    ASSERT_TRUE(Eventually([&] { return dev->GetState() == AudioDeviceState::Draining; }));
    EXPECT_FALSE(dev->Started());
    // 100 ms is about 25 cycles, time enough for a wrong second request to show up in the call
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(shortCalls.load(), 1u);
    EXPECT_EQ(dev->GetPlaybackPosition(), 96u);
    dev->Stop();

    // A buffer source that hands back more than a cycle counts one cycle.
    std::atomic<uint64_t> bufferCalls{0};
    // The data callback is taken away before the buffer callback is set, so the next run has a
    // single source.
    dev->SetPlaybackDataCallback(nullptr);
    dev->SetPlaybackBufferCallback([&](media::AudioBufferPtr buffer) {
        ++bufferCalls;
        buffer->SetPcmSampleSize(buffer->GetNumPcmSamples() * 2, false);
    });
    ASSERT_TRUE(dev->Start().IsOk());
    ASSERT_TRUE(Eventually([&] { return bufferCalls.load() > 20; }));
    dev->Stop();
    // Read after Stop, when no cycle can slip in between the two values, so they must match
    // exactly. It also shows that Start counts from 0 again and does not go on from the 96 of the
    // run before.
    EXPECT_EQ(dev->GetPlaybackPosition(), bufferCalls.load() * 192);
    EXPECT_EQ(dev->GetState(), AudioDeviceState::Initialized);
    dev->Deinit();
    EXPECT_EQ(dev->GetPlaybackPosition(), 0u);
    EXPECT_EQ(registry().InUseCount(), 0);
}

TEST_F(RovalinkAudio, CaptureGathersMaskedChannelsInMaskOrder) {
    auto peer = StartPeer(DeviceType::QM3, L"C");
    Search({Record(net, L"C", DeviceType::QM3)});
    auto dev = Capture();
    // Received channels: 0/1 = input 0 (500 Hz, half and quarter scale), 2/3 = input 1 (1000 Hz).
    ErrInfo ei = dev->Init(Settings(L"C", AudioCodecType::PCM16Fixed, 2, {{3, 3}, {1, 1}}));
    ASSERT_TRUE(ei.IsOk()) << Narrow(ei);
    // The meters are plain data written on the audio thread. Reading them below is sound because
    // Stop() comes first.
    rovalink_audio_devices_test::Meter16 first, second;
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> badSizes{0};
    std::vector<uint64_t> positionsSeen;
    positionsSeen.reserve(4096);
    dev->SetCapturedDataCallback([&](const uint8_t* src, uint64_t bytes) {
        // A cycle of two 16-bit channels is 192 * 4 = 768 bytes, and no other size may be
        // delivered.
        if (bytes != 192 * 4)
            ++badSizes;
        const auto* s = reinterpret_cast<const int16_t*>(src);
        // The first cycles come before reception has locked.
        if (++cycles > 50) {
            first.Add(s, bytes / 4, 2, 0);
            second.Add(s, bytes / 4, 2, 1);
        }
    });
    ASSERT_TRUE(dev->Start().IsOk());
    // With the first 50 cycles left out, this leaves about 250 measured ones, roughly one second
    // of audio.
    ASSERT_TRUE(Eventually([&] { return cycles.load() > 300; }));
    EXPECT_EQ(dev->GetRecordPosition() % 192, 0u);
    dev->Stop();
    EXPECT_EQ(badSizes.load(), 0u);
    EXPECT_EQ(dev->GetRecordPosition(), cycles.load() * 192);
    // Mask order: buffer channel 0 is received channel 1, channel 1 is received channel 3.
    EXPECT_LT(first.silentBlocks + second.silentBlocks, cycles.load() / 5) << "most cycles carry the tones";
    // Received channels 1 and 3 are the quarter-scale sides of their pairs, hence 0.177 for both;
    // a half-scale side would show about 0.354. The frequencies tell the inputs apart: 500 Hz in
    // buffer channel 0 and 1000 Hz in channel 1, although the ranges named channel 3 first.
    EXPECT_NEAR(first.Rms(), 0.177, 0.02);
    EXPECT_NEAR(first.Freq(), 500, 10);
    EXPECT_NEAR(second.Rms(), 0.177, 0.02);
    EXPECT_NEAR(second.Freq(), 1000, 15);

    // The buffer source sees the position of the cycle's first frame.
    std::vector<int64_t> positions(4096, -1);
    // Counts the entries already written. The callback stores a position before it raises this
    // count, and the vector has its full size from the start, so entries below the count are
    // complete and never move.
    std::atomic<size_t> seen{0};
    dev->SetCapturedBufferCallback([&](media::AudioBufferPtr buffer) {
        const size_t i = seen.load();
        if (i < positions.size()) {
            positions[i] = buffer->GetAudioPositionCounter();
            seen.store(i + 1);
        }
    });
    ASSERT_TRUE(dev->Start().IsOk());
    ASSERT_TRUE(Eventually([&] { return seen.load() > 20; }));
    dev->Stop();
    // The first cycle must report 0, the next 192, then 384: where the cycle starts, not where it
    // ends. The zero also shows that a second Start begins the count anew.
    for (size_t i = 0; i < seen.load(); ++i)
        EXPECT_EQ(positions[i], int64_t(i) * 192);
    dev->Deinit();
}

TEST_F(RovalinkAudio, DirectionsShareTheDriverInEitherOrder) {
    auto peer = StartPeer(DeviceType::QM3, L"S");
    Search({Record(net, L"S", DeviceType::QM3)});
    auto play = Playback();
    auto rec = Capture();
    // Capture comes first here, so playback is the direction that joins an existing driver. The
    // test of foreign cycles below initializes them the other way round.
    ASSERT_TRUE(rec->Init(Settings(L"S", AudioCodecType::PCM32Float, 2)).IsOk());
    ASSERT_TRUE(play->Init(Settings(L"S", AudioCodecType::PCM32Float, 2)).IsOk());
    std::atomic<uint64_t> played{0}, recorded{0};
    play->SetPlaybackDataCallback([&](uint8_t*, uint64_t bytes) -> uint64_t {
        ++played;
        return bytes;
    });
    rec->SetCapturedDataCallback([&](const uint8_t*, uint64_t) { ++recorded; });
    for (const bool playbackStopsFirst : {true, false}) {
        SCOPED_TRACE(playbackStopsFirst);
        ASSERT_TRUE(play->Start().IsOk());
        ASSERT_TRUE(rec->Start().IsOk());
        ASSERT_TRUE(Eventually([&] { return played.load() > 10 && recorded.load() > 10; }));
        // The two branches have different pointer types, so one of them is cast to the common base
        // to give the conditional expression a type.
        media::IAudioDevice* first = playbackStopsFirst ? static_cast<media::IAudioDevice*>(play.get()) : rec.get();
        media::IAudioDevice* last = playbackStopsFirst ? static_cast<media::IAudioDevice*>(rec.get()) : play.get();
        std::atomic<uint64_t>& lastCount = playbackStopsFirst ? recorded : played;
        first->Stop();
        const uint64_t before = lastCount.load();
        // The first Stop must not switch off the shared streams. 20 further cycles take about 80
        // ms, so the other direction is really running and not finishing a leftover cycle.
        EXPECT_TRUE(Eventually([&] { return lastCount.load() > before + 20; })) << "the other direction runs on";
        last->Stop();
        EXPECT_TRUE(peer->WaitFor("\"inputs\": [\"off\", \"off\"]", 3000));
    }
    // A drained playback still holds the running driver: capture starting then joins it.
    play->SetPlaybackDataCallback([](uint8_t*, uint64_t bytes) -> uint64_t { return bytes / 2; });
    ASSERT_TRUE(play->Start().IsOk());
    ASSERT_TRUE(Eventually([&] { return play->GetState() == AudioDeviceState::Draining; }));
    const uint64_t beforeJoin = recorded.load();
    // Playback has ended its source but was not stopped, so the driver is still running. Start
    // must join it as it would join an active playback.
    ErrInfo joined = rec->Start();
    EXPECT_TRUE(joined.IsOk()) << Narrow(joined);
    EXPECT_TRUE(Eventually([&] { return recorded.load() > beforeJoin + 20; })) << "capture runs beside the drain";
    rec->Stop();
    play->Stop();
    EXPECT_TRUE(peer->WaitFor("\"inputs\": [\"off\", \"off\"]", 3000));
    play->Deinit();
    // Both directions hold the same unit, so it stays in use after the first Deinit and becomes
    // free with the second.
    EXPECT_EQ(registry().InUseCount(), 1);
    rec->Deinit();
    EXPECT_EQ(registry().InUseCount(), 0);

    // A unit that calls itself otherwise than its discovery record: the second direction is
    // refused, since the driver's unit is not the one named.
    auto other = StartPeer(DeviceType::QM3, L"REAL", {}, "6");
    Search({Record(net, L"ALIAS", DeviceType::QM3, 2, 2, "6")});
    ASSERT_TRUE(rec->Init(Settings(L"ALIAS", AudioCodecType::PCM32Float, 2)).IsOk());
    ErrInfo ei = play->Init(Settings(L"ALIAS", AudioCodecType::PCM32Float, 2));
    EXPECT_NE(Narrow(ei).find("Init parameters playback/capture mismatch for Rovalink device"), std::string::npos)
        << Narrow(ei);
    EXPECT_EQ(play->GetState(), AudioDeviceState::Created);
    // The remaining use is the capture's; the refused playback must have given back its own.
    EXPECT_EQ(registry().InUseCount(), 1);
    rec->Deinit();
}

TEST_F(RovalinkAudio, ACycleReachesADirectionOnlyWithItsOwnLengths) {
    // No RTP from the stand-in: the only cycles are the ones this test makes.
    auto peer = StartPeer(DeviceType::QM3, L"H", {}, "2", false);
    Search({Record(net, L"H", DeviceType::QM3)});
    auto play = Playback();
    auto rec = Capture();
    // Playback is planar and capture interleaved on device channels 2 and 3, so the made-up cycles
    // pass through both sample layouts.
    ASSERT_TRUE(play->Init(Settings(L"H", AudioCodecType::PCM32FloatP, 2)).IsOk());
    ASSERT_TRUE(rec->Init(Settings(L"H", AudioCodecType::PCM32Float, 2, {{2, 3}})).IsOk());
    play->SetPlaybackDataCallback([](uint8_t*, uint64_t bytes) -> uint64_t { return bytes; });
    rec->SetCapturedDataCallback([](const uint8_t*, uint64_t) {});
    ASSERT_TRUE(play->Start().IsOk());
    ASSERT_TRUE(rec->Start().IsOk());
    // Gives the test the device object that both directions share, so it can call the RTP callback
    // itself.
    media::RovalinkDeviceInfo shared = system->AcquireRovalinkDevice(L"H");
    std::vector<float> samples(4 * 192, 0.5f);
    std::vector<float*> received = {&samples[0], &samples[192], &samples[384], &samples[576]};
    std::vector<float*> toSend(4, nullptr);
    struct Cycle {
        size_t received, toSend;
        unsigned long samples;
        uint64_t playAdds, recAdds;
    };
    // The unit has 4 channels each way and runs 192-frame cycles. Each row changes one length and
    // says how far each position may move. A wrong cycle length stops both directions, a wrong
    // list length just the direction it belongs to.
    const Cycle cycles[] = {
        {4, 4, 192, 192, 192},
        {4, 4, 100, 0, 0},    // another cycle length: neither
        {2, 4, 192, 192, 0},  // a received list of another length: capture skipped
        {4, 3, 192, 0, 192},  // a send list of another length: playback skipped
    };
    for (const Cycle& c : cycles) {
        SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.toSend) + "/" + std::to_string(c.samples));
        const uint64_t p = play->GetPlaybackPosition(), r = rec->GetRecordPosition();
        // Both lists are built anew for each row. The send list starts out null, so a pointer
        // found in it afterwards was set by this very call.
        std::vector<float*> in(received.begin(), received.begin() + long(c.received));
        std::vector<float*> out(c.toSend, nullptr);
        // The callback runs on the test's own thread, so both positions are final when it returns
        // and no waiting is needed.
        shared.Device->_RtpCallbackForLibCommon(in, out, c.samples);
        EXPECT_EQ(play->GetPlaybackPosition() - p, c.playAdds);
        EXPECT_EQ(rec->GetRecordPosition() - r, c.recAdds);
        // Besides being pointless for a skipped playback, these checks would read past the end of
        // the list in the row that has just 3 entries.
        if (c.playAdds != 0) {
            // Two channels, no ranges: the first two device channels get the two planes.
            EXPECT_NE(out[0], nullptr);
            // The planes lie one after the other in one buffer, so the second starts 192 floats
            // after the first. Channels outside the mask keep their null pointer.
            EXPECT_EQ(out[1], out[0] + c.samples);
            EXPECT_EQ(out[2], nullptr);
            EXPECT_EQ(out[3], nullptr);
        }
    }
    system->ReleaseRovalinkDevice(L"H");
    play->Deinit();
    rec->Deinit();
}

// Hundreds of control messages whose events nobody reads while the rounds run: the stand-in
// writes its events from a thread of its own, so a full stdout pipe cannot stall its answers.
TEST_F(RovalinkAudio, LifeCyclesWhileCyclesRunNeverDeadlock) {
    auto peer = StartPeer(DeviceType::QM3, L"L", {"--lifetime", "120"});
    Search({Record(net, L"L", DeviceType::QM3)});
    auto play = Playback();
    auto rec = Capture();
    std::atomic<uint64_t> played{0}, recorded{0};
    bool initialized = false;
    int stalled = 0;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        // Init happens in rounds 0, 10, 20 and so on, so ten start and stop rounds run on each
        // driver. In rounds 10, 30, 50 and so on capture goes first, so both directions get to
        // create the driver.
        if (!initialized) {
            media::IAudioDevice* order[2] = {play.get(), rec.get()};
            if (i % 20 == 10)
                std::swap(order[0], order[1]);
            for (media::IAudioDevice* d : order) {
                ErrInfo ei = d->Init(Settings(L"L", AudioCodecType::PCM16Fixed, 2));
                ASSERT_TRUE(ei.IsOk()) << Narrow(ei);
            }
            initialized = true;
        }
        // Callbacks do not survive Deinit: set them each round.
        play->SetPlaybackDataCallback([&](uint8_t*, uint64_t bytes) -> uint64_t {
            ++played;
            return bytes;
        });
        rec->SetCapturedDataCallback([&](const uint8_t*, uint64_t) { ++recorded; });
        // The start order changes every round and the stop order below every second round, so any
        // four rounds in a row cover all four combinations.
        const bool playFirst = i % 2 == 0;
        ErrInfo started = playFirst ? play->Start() : rec->Start();
        ASSERT_TRUE(started.IsOk()) << Narrow(started);
        started = playFirst ? rec->Start() : play->Start();
        ASSERT_TRUE(started.IsOk()) << Narrow(started);
        const uint64_t before = recorded.load();
        // A round without two new cycles in 3 seconds is counted, not failed, because a loaded
        // machine can delay audio. A real deadlock would hang in a Start, Stop or Deinit call
        // instead.
        if (!Eventually([&] { return recorded.load() >= before + 2; }, 3000))
            ++stalled;
        if ((i / 2) % 2 == 0) {
            play->Stop();
            rec->Stop();
        } else {
            rec->Stop();
            play->Stop();
        }
        if (i % 10 == 9) {
            // Playback is released first in rounds 9, 29 and so on, capture first in rounds 19, 39
            // and so on. Either way the second Deinit must free the unit.
            if (i % 20 == 9) {
                play->Deinit();
                rec->Deinit();
            } else {
                rec->Deinit();
                play->Deinit();
            }
            initialized = false;
            EXPECT_EQ(registry().InUseCount(), 0);
        }
    }
    EXPECT_LT(stalled, 10) << "cycles ran in most rounds";
    EXPECT_GT(played.load(), 200u);
}

TEST_F(RovalinkAudio, AHungDeviceStoppingDoesNotStallAnother) {
    auto hung = StartPeer(DeviceType::QM3, L"HUNG");
    auto fine = StartPeer(DeviceType::QM3, L"FINE", {}, "3");
    // The two units differ in address, so each has its own device object, while the reactors serve
    // both.
    Search({Record(net, L"HUNG", DeviceType::QM3), Record(net, L"FINE", DeviceType::QM3, 2, 2, "3")});
    auto a = Playback();
    auto b = Capture();
    ASSERT_TRUE(a->Init(Settings(L"HUNG", AudioCodecType::PCM16Fixed, 2)).IsOk());
    ASSERT_TRUE(b->Init(Settings(L"FINE", AudioCodecType::PCM16Fixed, 2)).IsOk());
    a->SetPlaybackDataCallback([](uint8_t*, uint64_t bytes) -> uint64_t { return bytes; });
    std::atomic<uint64_t> cycles{0};
    b->SetCapturedDataCallback([&](const uint8_t*, uint64_t) { ++cycles; });
    ASSERT_TRUE(a->Start().IsOk());
    ASSERT_TRUE(b->Start().IsOk());
    ASSERT_TRUE(Eventually([&] { return cycles.load() > 20; }));

    hung->Command(R"({"ack": false})");
    ASSERT_TRUE(hung->WaitFor("command_done"));
    const uint64_t before = cycles.load();
    const auto started = std::chrono::steady_clock::now();
    a->Stop();  // waits out the acknowledgement of "off"
    const auto took = std::chrono::steady_clock::now() - started;
    // Stop() has to last nearly two seconds. A quicker return would mean that the acknowledgement
    // was not waited for, and the cycle count below would prove nothing.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    // About 250 cycles a second went on meanwhile on the same reactor.
    EXPECT_GT(cycles.load() - before, 200u);
    // Stop() must leave the playback in a usable state even though the device never answered.
    EXPECT_EQ(a->GetState(), AudioDeviceState::Initialized);
    b->Stop();
    a->Deinit();
    b->Deinit();
    // Both units are released by now, including the one that stopped answering, so the reactors
    // must be gone as well.
    EXPECT_FALSE(registry().HasNetManagers());
}
