/*
 * These tests pin the text names of the device enums, the JSON form of a device reference and the
 * typed casts of the init settings records. The name and reference tests watch both the returned
 * values and the process-wide log, because a name that cannot be read is reported only there while
 * the caller gets a default. That log is shared state, so a test clears it before the calls whose
 * records it compares. The settings test leaves the log alone and works on records held through
 * base pointers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device-ref.h"
#include "audiodevs/audio-device-type.h"
#include "json/json_value.h"

using media::AudioDeviceRef;
using media::AudioDeviceState;
using media::AudioDeviceType;
using media::AudioDriverType;

namespace audio_devices_test {

// A parse failure marks the test as failed but does not stop it, so the caller goes on with
// whatever value is in v.
JSON::Value ParseDeviceJson(const wchar_t* text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), v)) << text;
    return v;
}

// The log outlives a single test, so the result includes records left by earlier code unless the
// caller cleared it first.
std::vector<std::wstring> DeviceLogTexts() {
    return karbis_test::ProcessLog()->Texts();
}

// The loop index is cast to the enum, so the order of each list also pins the numeric values, for
// example Playback as 2. Reordering an enum breaks this test even if its names stay the same.
TEST(AudioDeviceNames, EveryNameReadsBackAsItsValue) {
    karbis_test::ProcessLog()->Clear();
    const std::vector<std::wstring> types = {L"Undefined", L"Capture", L"Playback"};
    for (size_t v = 0; v < types.size(); ++v) {
        EXPECT_EQ(media::AudioDeviceTypeToStr(AudioDeviceType(v)), types[v]);
        // The fallback differs from the expected value except at Capture itself. There a failed
        // lookup would return the same result, and only the empty log at the end tells the two
        // apart.
        EXPECT_EQ(media::StrToAudioDeviceType(types[v], AudioDeviceType::Capture), AudioDeviceType(v));
    }
    const std::vector<std::wstring> states = {L"Created", L"Initialized", L"Started", L"Draining", L"Recovery"};
    for (size_t v = 0; v < states.size(); ++v) {
        EXPECT_EQ(media::AudioDeviceStateToStr(AudioDeviceState(v)), states[v]);
        EXPECT_EQ(media::StrToAudioDeviceState(states[v], AudioDeviceState::Recovery), AudioDeviceState(v));
    }
    const std::vector<std::wstring> drivers = {L"Platform",   L"ASIO",      L"Rovalink", L"Router",
                                               L"NullDevice", L"Emulation", L"Internet"};
    for (size_t v = 0; v < drivers.size(); ++v) {
        EXPECT_EQ(media::AudioDriverTypeToStr(AudioDriverType(v)), drivers[v]);
        EXPECT_EQ(media::StrToAudioDriverType(drivers[v], AudioDriverType::Internet), AudioDriverType(v));
    }
    // These are the first values past each list: seven drivers take 0 to 6, so 7 has no name. Such
    // a value gives empty text and, as the last check shows, no log record.
    EXPECT_EQ(media::AudioDriverTypeToStr(AudioDriverType(7)), L"");
    EXPECT_EQ(media::AudioDeviceTypeToStr(AudioDeviceType(3)), L"");
    EXPECT_EQ(media::AudioDeviceStateToStr(AudioDeviceState(5)), L"");
    EXPECT_TRUE(DeviceLogTexts().empty());
}

// Lookup is exact: a different case, a trailing space and an empty string all count as unknown.
// The cases that pass no second argument also pin the built-in defaults Platform, Undefined and
// Created.
TEST(AudioDeviceNames, UnknownNameGivesTheDefaultAndOneLogRecord) {
    const std::wstring typeText = L"ERROR: Can't read JSON audio device type. Set def value ";
    const std::wstring stateText = L"ERROR: Can't read JSON audio device state. Set def value ";
    const std::wstring driverText = L"ERROR: Can't read JSON audio driver type. Set def value ";
    struct Case {
        // Returning int lets readers of three different enums share one table.
        std::function<int()> read;
        int expected;
        std::wstring record;
    };
    const Case cases[] = {
        {[] { return int(media::StrToAudioDriverType(L"router")); }, int(AudioDriverType::Platform),
         driverText + L"Platform"},
        {[] { return int(media::StrToAudioDeviceState(L"Paused", AudioDeviceState::Started)); },
         int(AudioDeviceState::Started), stateText + L"Started"},
        {[] { return int(media::StrToAudioDeviceType(L"playback")); }, int(AudioDeviceType::Undefined),
         typeText + L"Undefined"},
        {[] { return int(media::StrToAudioDeviceType(L"", AudioDeviceType::Capture)); }, int(AudioDeviceType::Capture),
         typeText + L"Capture"},
        {[] { return int(media::StrToAudioDeviceState(L"Started ")); }, int(AudioDeviceState::Created),
         stateText + L"Created"},
        // A default without a name ends the record right after the fixed text.
        {[] { return int(media::StrToAudioDriverType(L"Sinus", AudioDriverType(9))); }, 9, driverText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.record));
        // Clearing for each case lets the comparison below demand exactly one record. Without it
        // the second case would already see two.
        karbis_test::ProcessLog()->Clear();
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(DeviceLogTexts(), std::vector<std::wstring>{c.record});
    }
}

TEST(AudioDeviceRef, JsonRoundTripAndEquality) {
    karbis_test::ProcessLog()->Clear();
    const AudioDeviceRef refs[] = {
        {L"default", AudioDeviceType::Playback, AudioDriverType::Platform},
        {L"Out 1-2", AudioDeviceType::Playback, AudioDriverType::Router},
        {L"Sinus", AudioDeviceType::Capture, AudioDriverType::Emulation},
        {L"null", AudioDeviceType::Undefined, AudioDriverType::NullDevice},
        {L"Студия \u00e9", AudioDeviceType::Capture, AudioDriverType::Rovalink},
    };
    for (const AudioDeviceRef& ref : refs) {
        JSON::Value v;
        v[L"Stale"] = 1;  // GetToJson replaces what was there
        ref.GetToJson(v);
        // The three members are DriverType, Name and Type. A surviving Stale member would make it
        // four.
        EXPECT_EQ(v.ObjectSize(), 3u);
        AudioDeviceRef back;
        EXPECT_TRUE(back.SetFromJson(v));
        EXPECT_EQ(back, ref);
    }
    JSON::Value v;
    refs[0].GetToJson(v);
    // This pins the exact text: members in alphabetical order, enums as names rather than numbers,
    // and no spaces.
    EXPECT_EQ(v.GetString(), L"{\"DriverType\":\"Platform\",\"Name\":\"default\",\"Type\":\"Playback\"}");
    // The same name under another driver family is another device.
    EXPECT_NE(refs[1], (AudioDeviceRef{L"Out 1-2", AudioDeviceType::Playback, AudioDriverType::Platform}));
    // The shorter name is a prefix of the real one, so this fails if names are compared only in
    // part.
    EXPECT_NE(refs[1], (AudioDeviceRef{L"Out 1-", AudioDeviceType::Playback, AudioDriverType::Router}));
    EXPECT_TRUE(DeviceLogTexts().empty());
}

// Reading is lenient: the result is true even for an array or a plain string, and a field that
// cannot be read gets its default instead of keeping its old value.
TEST(AudioDeviceRef, MalformedJsonReadsAsEmptyUndefinedPlatform) {
    const wchar_t* inputs[] = {LR"({"Name": 5})", LR"({"Name": "x", "Type": 2, "DriverType": null})", LR"([1, 2])",
                               LR"("text")"};
    for (const wchar_t* input : inputs) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(input)));
        karbis_test::ProcessLog()->Clear();
        // Each starting value differs from what is expected afterwards, so a field left untouched
        // by the reader shows up.
        AudioDeviceRef ref{L"old", AudioDeviceType::Capture, AudioDriverType::Router};
        EXPECT_TRUE(ref.SetFromJson(ParseDeviceJson(input)));
        // Only the second input has a usable name. The search includes the quotes, so the x inside
        // "text" does not match and that input still expects an empty name.
        EXPECT_EQ(ref.Name, std::wstring(input).find(L"\"x\"") != std::wstring::npos ? L"x" : L"");
        EXPECT_EQ(ref.Type, AudioDeviceType::Undefined);
        EXPECT_EQ(ref.DriverType, AudioDriverType::Platform);
        // The order matters: the type is reported before the driver. A name that cannot be read
        // adds no record, so each input gives exactly two.
        EXPECT_EQ(DeviceLogTexts(), (std::vector<std::wstring>{
                                     L"ERROR: Can't read JSON audio device type. Set def value Undefined",
                                     L"ERROR: Can't read JSON audio driver type. Set def value Platform"}));
    }
}

// A cast from a record reference to a pointer of a derived class goes through the record's own
// conversion, which gives null when the record is of another kind. Callers can therefore test the
// kind by checking for null.
TEST(AudioDeviceInitSettings, EachRecordAnswersOnlyItsOwnCasts) {
    using media::AudioDeviceInitSettings;
    using media::AudioDeviceInitSettingsASIO;
    using media::AudioDeviceInitSettingsEmulation;
    using media::AudioDeviceInitSettingsRovalink;
    struct Case {
        const char* kind;
        std::shared_ptr<AudioDeviceInitSettings> record;
        bool asio, rovalink, emulation;
    };
    auto asio = std::make_shared<AudioDeviceInitSettingsASIO>();
    // The records get contents of their own before they are copied at the end, so the copies have
    // something to release.
    asio->ChannelRanges = {{0, 1}, {4, 7}};
    auto rovalink = std::make_shared<AudioDeviceInitSettingsRovalink>();
    rovalink->ChannelRanges.assign(64, {2, 3});
    rovalink->LocalPort = 5004;
    auto emulation = std::make_shared<AudioDeviceInitSettingsEmulation>();
    emulation->SinGenInfo.Frequency = 440;
    const Case cases[] = {
        {"base", std::make_shared<AudioDeviceInitSettings>(), false, false, false},
        {"asio", asio, true, false, false},
        {"rovalink", rovalink, false, true, false},
        {"emulation", emulation, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        AudioDeviceInitSettings& r = *c.record;
        // The const reference selects the const form of the conversion, which has to give the same
        // answers as the other one.
        const AudioDeviceInitSettings& cr = *c.record;
        EXPECT_EQ(static_cast<AudioDeviceInitSettingsASIO*>(r) != nullptr, c.asio);
        EXPECT_EQ(static_cast<const AudioDeviceInitSettingsASIO*>(cr) != nullptr, c.asio);
        EXPECT_EQ(static_cast<AudioDeviceInitSettingsRovalink*>(r) != nullptr, c.rovalink);
        EXPECT_EQ(static_cast<const AudioDeviceInitSettingsRovalink*>(cr) != nullptr, c.rovalink);
        EXPECT_EQ(static_cast<AudioDeviceInitSettingsEmulation*>(r) != nullptr, c.emulation);
        EXPECT_EQ(static_cast<const AudioDeviceInitSettingsEmulation*>(cr) != nullptr, c.emulation);
        // The casts give the record itself.
        if (c.rovalink) {
            EXPECT_EQ(static_cast<AudioDeviceInitSettingsRovalink*>(r), rovalink.get());
        }
        // These defaults belong to the base, so they have to hold for all four kinds.
        EXPECT_TRUE(r.RealtimeThread);
        EXPECT_FALSE(r.ExactPeriodSize);
        // A name of 200 characters does not fit a string's inline buffer, so it takes heap memory
        // that the copies below must own separately.
        r.DeviceName = std::wstring(200, L'd');
        r.Format.Setup(media::AudioCodecType::PCM32Float, 48000, 2);
    }
    // Writing the base fields through r in the loop must leave the derived fields as they were.
    EXPECT_EQ(emulation->SinGenInfo.Frequency, 440u);
    EXPECT_EQ(media::AudioDeviceInitSettingsEmulation().SinGenInfo.Frequency, 1000u);
    EXPECT_EQ(media::AudioDeviceInitSettingsEmulation().SinGenInfo.GainDb, 0.0);
    // Each record goes with its last base pointer, releasing its own fields (checked by ASan).
    std::shared_ptr<AudioDeviceInitSettings> base(new AudioDeviceInitSettingsRovalink(*rovalink));
    // Each reset deletes the record held before it. The shared pointer remembers the type it was
    // given, so the derived destructor runs although the pointer is to the base.
    base.reset(new AudioDeviceInitSettingsEmulation(*emulation));
    base.reset(new AudioDeviceInitSettingsASIO(*asio));
    base.reset();
}

}  // namespace audio_devices_test
