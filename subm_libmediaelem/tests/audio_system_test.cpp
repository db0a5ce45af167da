// The audio system: its process-wide holder, name resolution over the test ALSA configuration,
// format choice, settings records and device creation per driver family.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "alsa_test_tools.h"
#include "audio-format.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/audio-system-common.h"
#include "audiodevs/audio-system.h"

using media::AudioCodecType;
using media::AudioDeviceRef;
using media::AudioDeviceType;
using media::AudioDriverType;

namespace audio_system_test {

// The order matters to name lookup: Platform stands before Emulation, so a card called Null is
// found ahead of the emulation device of that name. Rovalink is not in the list.
constexpr media::AudioDriverList kAllDrivers = {AudioDriverType::NullDevice, AudioDriverType::Platform,
                                                AudioDriverType::ASIO, AudioDriverType::Router,
                                                AudioDriverType::Emulation, AudioDriverType::Internet};

// Gives name, type and driver as one string for failure messages, for example "Null/" followed by
// the two type names.
std::wstring DescribeDeviceRef(const AudioDeviceRef& ref) {
    return ref.Name + L"/" + media::AudioDeviceTypeToStr(ref.Type) + L"/" + media::AudioDriverTypeToStr(ref.DriverType);
}

TEST(AudioSystemHolder, OneSystemForEveryHolderAndThreadGoneWithTheLastHolder) {
    // This file's own holder would keep the system to the end of the process.
    media::static_ptr_to_my_singleton_IAudioSystem.Finalize();
    // Fatal, because the checks below assume that no system exists yet. A holder still keeping one
    // alive elsewhere in the process would make them meaningless.
    ASSERT_FALSE(media::IAudioSystemPtr::Exists());
    {
        // The inner block ends the life of both holders before the check that follows it.
        media::IAudioSystemPtr holder;
        EXPECT_FALSE(media::IAudioSystemPtr::Exists());  // made on the first ->, not before
        media::IAudioSystem* first = holder.operator->();
        EXPECT_TRUE(media::IAudioSystemPtr::Exists());
        // Copied once the system exists, so the copy has to share the object and not make a second
        // one.
        media::IAudioSystemPtr copy(holder);
        EXPECT_EQ(copy.operator->(), first);
    }
    // Also the starting point of the race below: the threads must find no system, or none of them
    // would have to make it.
    EXPECT_FALSE(media::IAudioSystemPtr::Exists());

    // Eight threads race to make it; every one gets the same object.
    constexpr int kThreads = 8;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<media::IAudioSystem*> seen(kThreads, nullptr);
    // Start barrier: no thread uses its holder before all eight have arrived, which brings the
    // first uses as close together as possible.
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it. The rest can be captured by
        // reference, since the threads are joined before those locals go away.
        threads.emplace_back([&, i] {
            // Making a holder does not make the system, so the race is still open when the barrier
            // lifts.
            media::IAudioSystemPtr holder;
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            seen[size_t(i)] = holder.operator->();
            // Every holder stays until all have looked, so the object cannot be remade between.
            ++done;
            while (done.load() < kThreads)
                std::this_thread::yield();
        });
    }
    for (auto& t : threads)
        t.join();
    // Without this, eight null pointers would pass the comparison below as equal.
    ASSERT_NE(seen[0], nullptr);
    for (const auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    // The holders were locals of the threads and are gone after the joins, so the system must be
    // gone as well.
    EXPECT_FALSE(media::IAudioSystemPtr::Exists());
}

TEST(AudioSystem, ResolvesNamesInTheCallersDriverOrder) {
    // Comes before the system is made, so that the lookups see the test configuration and not the
    // cards of the machine.
    alsa_test_tools::UseTestAlsaConfig();
    media::AudioSystem system;
    using L = media::AudioDriverList;
    struct Case {
        const char* what;
        std::wstring name;
        AudioDeviceType type;
        L drivers;
        AudioDeviceRef expected;
    };
    // The drivers are searched in the order given and the first match wins. An undefined type
    // tries playback before capture, and the answer carries the type that matched. A name that is
    // not found gives the null driver with an empty name and the type asked for. Names are
    // case-sensitive, and the emulation family offers Null only for playback and Sinus only for
    // capture.
    const Case cases[] = {
        {"empty name", L"", AudioDeviceType::Playback, kAllDrivers, {L"", AudioDeviceType::Playback, AudioDriverType::NullDevice}},
        {"Null as playback", L"Null", AudioDeviceType::Playback, {AudioDriverType::Emulation},
         {L"Null", AudioDeviceType::Playback, AudioDriverType::Emulation}},
        {"Null as capture", L"Null", AudioDeviceType::Capture, {AudioDriverType::Emulation},
         {L"", AudioDeviceType::Capture, AudioDriverType::NullDevice}},
        {"Null undefined: playback first", L"Null", AudioDeviceType::Undefined, {AudioDriverType::Emulation},
         {L"Null", AudioDeviceType::Playback, AudioDriverType::Emulation}},
        {"Sinus as capture", L"Sinus", AudioDeviceType::Capture, {AudioDriverType::Emulation},
         {L"Sinus", AudioDeviceType::Capture, AudioDriverType::Emulation}},
        {"sinus, wrong case", L"sinus", AudioDeviceType::Capture, {AudioDriverType::Emulation},
         {L"", AudioDeviceType::Capture, AudioDriverType::NullDevice}},
        {"card named Null, Platform first", L"Null", AudioDeviceType::Playback, kAllDrivers,
         {L"Null", AudioDeviceType::Playback, AudioDriverType::Platform}},
        {"card named Null, Emulation first", L"Null", AudioDeviceType::Playback,
         {AudioDriverType::Emulation, AudioDriverType::Platform},
         {L"Null", AudioDeviceType::Playback, AudioDriverType::Emulation}},
        {"card found without update", L"karbis_output", AudioDeviceType::Playback, {AudioDriverType::Platform},
         {L"karbis_output", AudioDeviceType::Playback, AudioDriverType::Platform}},
        {"capture card", L"karbis_input", AudioDeviceType::Undefined, {AudioDriverType::Platform},
         {L"karbis_input", AudioDeviceType::Capture, AudioDriverType::Platform}},
        {"Platform twice", L"karbis_output", AudioDeviceType::Playback,
         {AudioDriverType::Platform, AudioDriverType::Platform},
         {L"karbis_output", AudioDeviceType::Playback, AudioDriverType::Platform}},
        {"unknown name", L"no such device", AudioDeviceType::Playback, kAllDrivers,
         {L"", AudioDeviceType::Playback, AudioDriverType::NullDevice}},
        {"Internet and NullDevice list nothing", L"Null", AudioDeviceType::Playback,
         {AudioDriverType::NullDevice, AudioDriverType::Internet},
         {L"", AudioDeviceType::Playback, AudioDriverType::NullDevice}},
    };
    for (const Case& c : cases) {
        // Asking for an update must not change any answer, so both runs share one expected value.
        // The same system serves all the cases, so earlier lookups must not disturb later ones
        // either.
        for (const bool update : {false, true}) {
            const AudioDeviceRef got = system.GetDeviceRefByName(c.name, c.type, c.drivers, update);
            EXPECT_EQ(got, c.expected) << c.what << (update ? " (update)" : "") << ": " << text::UTF16_UTF8(DescribeDeviceRef(got));
        }
    }
}

TEST(AudioSystem, ListsEachFamilyOnceInTheGivenOrder) {
    alsa_test_tools::UseTestAlsaConfig();
    media::AudioSystem system;
    std::vector<AudioDeviceRef> once;
    std::vector<AudioDeviceRef> twice;
    system.EnumeratePlaybackAudioDevices(once, {AudioDriverType::Platform, AudioDriverType::Emulation}, true);
    // Platform is named again after Emulation. If the repeat were not skipped, its cards would
    // follow the emulation device and the lists would differ.
    system.EnumeratePlaybackAudioDevices(
        twice, {AudioDriverType::Platform, AudioDriverType::Emulation, AudioDriverType::Platform}, true);
    EXPECT_EQ(once, twice);
    // Fatal, because back() below needs a list that is not empty.
    ASSERT_GE(once.size(), 3u);  // karbis_output, the card named Null and the emulation device
    EXPECT_EQ(once.back(), (AudioDeviceRef{L"Null", AudioDeviceType::Playback, AudioDriverType::Emulation}));
    // Covers all but the last entry. Written as i + 1 < size, it does not wrap for an empty list
    // as size - 1 would.
    for (size_t i = 0; i + 1 < once.size(); ++i)
        EXPECT_EQ(once[i].DriverType, AudioDriverType::Platform);

    // Starts with one blank entry, so an enumeration that appended would return two.
    std::vector<AudioDeviceRef> capture{AudioDeviceRef{}};  // replaced, not appended to
    system.EnumerateCaptureAudioDevices(capture, {AudioDriverType::Emulation, AudioDriverType::ASIO,
                                                  AudioDriverType::Router, AudioDriverType::Internet},
                                        false);
    // Four families are asked and one device comes back: ASIO, Router and Internet add nothing on
    // this system, for which no routers were set up.
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0], (AudioDeviceRef{L"Sinus", AudioDeviceType::Capture, AudioDriverType::Emulation}));

    EXPECT_EQ(system.GetDefaultDeviceRef(AudioDeviceType::Capture),
              (AudioDeviceRef{L"default", AudioDeviceType::Capture, AudioDriverType::Platform}));
    // This reference bears the name "null", whereas a failed lookup by name gives the same driver
    // with an empty name.
    EXPECT_EQ(system.GetNullDeviceRef(AudioDeviceType::Playback),
              (AudioDeviceRef{L"null", AudioDeviceType::Playback, AudioDriverType::NullDevice}));
}

TEST(AudioSystem, FirstSupportedFormatPerDriverFamily) {
    alsa_test_tools::UseTestAlsaConfig();
    media::AudioSystem system;
    // The answers are indices into this list: 0 is 16-bit fixed, 1 is planar float and 2 is
    // interleaved float. The caller's order decides among the supported formats.
    const std::vector<media::AudioFormat> formats = {
        media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2),
        media::AudioFormat(AudioCodecType::PCM32FloatP, 48000, 2),
        media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2),
    };
    // With a single entry the answer can only be 0, or -1 when the family does not take planar
    // float.
    const std::vector<media::AudioFormat> planarOnly = {media::AudioFormat(AudioCodecType::PCM32FloatP, 48000, 2)};
    // Differs from -1, which is a real answer, and from every valid index.
    constexpr int32_t kNotChecked = -100;
    struct Case {
        AudioDriverType driver;
        std::wstring name;
        int32_t expected;
        int32_t expectedPlanarOnly;
    };
    // Router and Rovalink pass over the fixed and planar entries and settle on index 2. Emulation
    // takes the first entry but refuses planar float. NullDevice and Internet accept the first
    // entry of either list. The driver value 7 supports nothing.
    const Case cases[] = {
        {AudioDriverType::Router, L"router 1", 2, -1},
        {AudioDriverType::Rovalink, L"unknown network device", 2, -1},
        {AudioDriverType::Emulation, L"Null", 0, -1},
        {AudioDriverType::NullDevice, L"", 0, 0},
        {AudioDriverType::Internet, L"", 0, 0},
        {AudioDriverType::Platform, L"karbis_card", 0, kNotChecked},  // the probe's own tests cover the rest
        {static_cast<AudioDriverType>(7), L"", -1, -1},
    };
    for (const Case& c : cases) {
        const AudioDeviceRef ref{c.name, AudioDeviceType::Playback, c.driver};
        EXPECT_EQ(system.GetFirstSupportedFormatIdx(formats, ref), c.expected) << int(c.driver);
        if (c.expectedPlanarOnly != kNotChecked) {
            EXPECT_EQ(system.GetFirstSupportedFormatIdx(planarOnly, ref), c.expectedPlanarOnly) << int(c.driver);
        }
    }
}

TEST(AudioSystem, SettingsRecordsAndDevicesPerDriverFamily) {
    alsa_test_tools::UseTestAlsaConfig();
    media::AudioSystem system;
    // Both tone values differ from the defaults of a new record, 1000 and 0, so finding them later
    // in the emulation settings proves that they came through Init.
    media::IAudioSystem::InitInfo info;
    info.SinusGeneratorInfo.Frequency = 440;
    info.SinusGeneratorInfo.GainDb = -3.0;
    EXPECT_TRUE(system.Init(info));
    EXPECT_EQ(system.GetInitInfo().SinusGeneratorInfo.Frequency, 440u);

    // Base stands for a settings record that is none of the three special kinds, None for no
    // record at all.
    enum Kind { Base, Asio, Rovalink, Emulation, None };
    struct Case {
        AudioDriverType driver;
        Kind settings;
        bool playback;  // a device is made
        bool capture;
    };
    // Having a settings record does not imply having a device: ASIO, NullDevice and Internet get a
    // record but neither a playback nor a capture device.
    const Case cases[] = {
        {AudioDriverType::Platform, Base, true, true},
        {AudioDriverType::ASIO, Asio, false, false},
        {AudioDriverType::Rovalink, Rovalink, true, true},
        {AudioDriverType::Router, Base, true, true},
        {AudioDriverType::NullDevice, Base, false, false},
        {AudioDriverType::Emulation, Emulation, true, true},
        {AudioDriverType::Internet, Base, false, false},
        {static_cast<AudioDriverType>(7), None, false, false},
    };
    for (const Case& c : cases) {
        // The call returns a raw pointer that the caller owns, so it goes straight into a
        // unique_ptr.
        std::unique_ptr<media::AudioDeviceInitSettings> s(system.CreateAudioDeviceInitStruc(c.driver));
        const int d = int(c.driver);
        if (c.settings == None) {
            EXPECT_EQ(s, nullptr) << d;
        } else {
            // Fatal, because the record is dereferenced below.
            ASSERT_NE(s, nullptr) << d;
            // This is a conversion operator of the settings class, not a downcast: the operand is
            // the object itself, and the result is null when the record is of another kind.
            // Comparing both sides as booleans also checks that the other kinds do convert to
            // null.
            EXPECT_EQ(static_cast<media::AudioDeviceInitSettingsASIO*>(*s) != nullptr, c.settings == Asio) << d;
            EXPECT_EQ(static_cast<media::AudioDeviceInitSettingsRovalink*>(*s) != nullptr, c.settings == Rovalink) << d;
            auto* emulation = static_cast<media::AudioDeviceInitSettingsEmulation*>(*s);
            EXPECT_EQ(emulation != nullptr, c.settings == Emulation) << d;
            if (emulation != nullptr) {
                // The record for the emulation device is filled from the configuration given to
                // Init, not from the built-in defaults.
                EXPECT_EQ(emulation->SinGenInfo.Frequency, 440u);
                EXPECT_EQ(emulation->SinGenInfo.GainDb, -3.0);
            }
            // These two defaults hold for each kind of record: no period chosen yet, and a
            // realtime thread wanted.
            EXPECT_EQ(s->PeriodSizeSamples, 0u);
            EXPECT_TRUE(s->RealtimeThread);
        }
        // Runs for the unknown driver too, which must give null and not fail in some other way. No
        // settings record is needed to make a device.
        std::unique_ptr<media::IAudioPlaybackDevice> playback(system.CreateAudioPlaybackDevice(c.driver));
        std::unique_ptr<media::IAudioCaptureDevice> capture(system.CreateAudioCaptureDevice(c.driver));
        EXPECT_EQ(playback != nullptr, c.playback) << d;
        EXPECT_EQ(capture != nullptr, c.capture) << d;
        if (playback) {
            // Creation alone leaves the device in its first state; nothing has been initialised
            // with the settings above.
            EXPECT_EQ(playback->GetState(), media::AudioDeviceState::Created);
        }
    }
}

}  // namespace audio_system_test
