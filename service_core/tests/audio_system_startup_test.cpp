// Audio-system start-up: what a configuration file and the I2S flag make of the description
// given to the audio system, the device listing, and the whole start-up in a child process of
// its own (the audio system is process-wide) with the file beside the program.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AudioDeviceList.h"
#include "AudioSystemStartup.h"
#include "audio-format.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/audio-system-common.h"
#include "child_program.h"
#include "fs_test_util.h"
#include "os/system_helpers.h"
#include "text/text_conv.h"

namespace audio_system_startup_test {

using fs_test::TempDir;
using fs_test::W;
using media::AudioDeviceType;

// A router object with the given members added to a valid playback router over ALSA's null PCM.
std::string Router(const std::string& name, const std::string& members = "") {
    // The pieces are pasted in as they stand: `name` without JSON escaping, `members` as complete
    // "key": value text without a leading comma, since the comma is added here. The period of 480
    // samples at 48000 Hz is 10 ms, and the buffer holds four periods.
    return R"({"DeviceType": "Playback", "TargetDeviceName": "null", "RoutingDeviceName": ")" + name +
           R"(", "NumChannels": 2, "SampleRate": 48000, "PeriodSizeSamples": 480, "BufferSizeSamples": 1920,
               "PlaybackRoutingDevicesInfo": {})" +
           (members.empty() ? "" : ", " + members) + "}";
}

// The first router gives its sizes in samples, the second in milliseconds at 44100 Hz, so one file
// covers both forms and, through EnableMonoDevices, a side setting that differs from the default.
const std::string kTwoRouters = R"({"Routers": [)" + Router("Out") + ", " +
                                R"({"DeviceType": "Capture", "TargetDeviceName": "hw:1", "RoutingDeviceName": "In",
                                    "NumChannels": 8, "SampleRate": 44100, "PeriodSizeMs": 10, "BufferSizeMs": 40,
                                    "CaptureRoutingDevicesInfo": {"EnableMonoDevices": false}}]})";
// The first router is valid on purpose: the error must name index 1, and the good router before it
// must not survive the rejection of the file.
const std::string kSecondTargetEmpty =
    R"({"Routers": [)" + Router("Out") + R"(, {"DeviceType": "Playback", "TargetDeviceName": "",
        "RoutingDeviceName": "B", "NumChannels": 2, "SampleRate": 48000, "PeriodSizeSamples": 480,
        "BufferSizeSamples": 1920, "PlaybackRoutingDevicesInfo": {}}]})";

std::string Text(const ErrInfo& ei) { return text::UTF16_UTF8(ei.GetErrorText()); }

// Each text appears in the error, after the one before it.
void ExpectTextsInOrder(const ErrInfo& ei, const std::vector<std::string>& texts, const std::string& context) {
    // The ASSERT below leaves only this helper, so the calling test carries on after a missing
    // text.
    const std::string all = Text(ei);
    size_t at = 0;
    for (const std::string& part : texts) {
        const size_t found = all.find(part, at);
        ASSERT_NE(found, std::string::npos) << context << ": '" << part << "' missing or out of order in\n" << all;
        // Searching on from the end of the match means that overlapping or repeated texts each
        // need a place of their own in the error.
        at = found + part.size();
    }
}

// Checks one side, so callers run it once for playback and once for capture. An empty device list
// together with the three flags is what a side holds when nothing was configured for it.
void ExpectBothSidesDefault(const media::AudioRoutingDevicesInfo& side) {
    EXPECT_TRUE(side.EnableBypassDevice);
    EXPECT_TRUE(side.EnableMonoDevices);
    EXPECT_TRUE(side.EnableStereoDevices);
    EXPECT_TRUE(side.Devices.empty());
}

// The router that the I2S flag adds without any help from the file; the values here must change
// together with the ones the start-up code fills in.
void ExpectI2sRouter(const media::AudioRoutingDriverInfo& r) {
    EXPECT_EQ(r.DeviceType, AudioDeviceType::Playback);
    EXPECT_EQ(r.NumChannels, 32u);
    EXPECT_EQ(r.SampleRate, 48000u);
    EXPECT_EQ(r.PeriodSizeSamples, 2048u);
    EXPECT_EQ(r.BufferSizeSamples, 0u);
    ExpectBothSidesDefault(r.PlaybackRoutingDevicesInfo);
    ExpectBothSidesDefault(r.CaptureRoutingDevicesInfo);
    EXPECT_EQ(r.TargetDeviceName, L"default");
    EXPECT_EQ(r.RoutingDeviceName, L"I2s");
    EXPECT_TRUE(r.I2s8x32Mode);
}

// Crosses four states of the file with the flag on and off. Init is expected when the file yields
// routers or the flag is set; a broken file is reported in both cases, but with the flag the I2S
// router still comes up.
TEST(AudioSystemStartup, FileAndI2sFlagDecideTheRoutersAndTheErrors) {
    enum class File { Absent, TwoRouters, Unparsable, SecondTargetEmpty };
    struct Case {
        File file;
        bool i2s;
        bool init;                          // Init must run
        std::vector<std::wstring> routers;  // routing-device names, in order
        std::vector<std::string> texts;     // of the result, in order; "@" stands for the path
    };
    // The error texts run from the innermost cause outwards: the bad member, then the router's
    // index, then the file. A file that is not valid JSON has the single parse message instead.
    const Case cases[] = {
        {File::Absent, false, false, {}, {}},
        {File::Absent, true, true, {L"I2s"}, {}},
        {File::TwoRouters, false, true, {L"Out", L"In"}, {}},
        {File::TwoRouters, true, true, {L"Out", L"In", L"I2s"}, {}},
        {File::Unparsable, false, false, {}, {"Can not parse file: @"}},
        {File::Unparsable, true, true, {L"I2s"}, {"Can not parse file: @"}},
        {File::SecondTargetEmpty, false, false, {},
         {"TargetDeviceName is empty", "Can not load router 1", "Can not load from file: @"}},
        {File::SecondTargetEmpty, true, true, {L"I2s"},
         {"TargetDeviceName is empty", "Can not load router 1", "Can not load from file: @"}},
    };
    for (const Case& c : cases) {
        const std::string context = "file " + std::to_string(int(c.file)) + ", i2s " + std::to_string(c.i2s);
        // A new folder for each case, so no file from the case before can be found; for
        // File::Absent none of the branches below writes one.
        TempDir dir;
        const std::string path = dir / "player.ausys_config.json";
        if (c.file == File::TwoRouters)
            fs_test::WriteRaw(path, kTwoRouters);
        else if (c.file == File::Unparsable)
            fs_test::WriteRaw(path, R"({"Routers": [)");
        else if (c.file == File::SecondTargetEmpty)
            fs_test::WriteRaw(path, kSecondTargetEmpty);

        media::AudioSystemStartup startup = media::PrepareAudioSystemStartup(W(path), c.i2s);
        startup.Result.Silent();
        ASSERT_EQ(startup.Info.has_value(), c.init) << context;
        if (c.texts.empty()) {
            EXPECT_TRUE(startup.Result.IsOk()) << context << ": " << Text(startup.Result);
        } else {
            EXPECT_FALSE(startup.Result.IsOk()) << context;
            // The case table is const and the path differs from case to case, so the "@" is filled
            // in on a copy. Only the first "@" of a text is replaced.
            std::vector<std::string> texts = c.texts;
            for (std::string& t : texts)
                if (const size_t at = t.find('@'); at != std::string::npos)
                    t.replace(at, 1, path);
            ExpectTextsInOrder(startup.Result, texts, context);
        }
        EXPECT_EQ(std::filesystem::exists(path), c.file != File::Absent) << context << ": the file is never created";
        // Cases without Info are finished here, after their error and the file's existence were
        // checked; the code below dereferences Info.
        if (!startup.Info)
            continue;
        const auto& routers = startup.Info->Routers;
        std::vector<std::wstring> names;
        for (const auto& r : routers)
            names.push_back(r.RoutingDeviceName);
        EXPECT_EQ(names, c.routers) << context;
        // The I2S router is appended after those of the file, hence back(). The check for an empty
        // list is needed because the EXPECT above does not end the test when the names differ.
        if (c.i2s && !routers.empty())
            ExpectI2sRouter(routers.back());
        // A rejected file leaves the default tone as well as no routers of its own.
        EXPECT_EQ(startup.Info->SinusGeneratorInfo.Frequency, 1000u) << context;
        EXPECT_EQ(startup.Info->SinusGeneratorInfo.GainDb, 0.0) << context;
        if (c.file == File::TwoRouters) {
            const auto& in = routers[1];
            EXPECT_EQ(in.DeviceType, AudioDeviceType::Capture);
            EXPECT_EQ(in.TargetDeviceName, L"hw:1");
            // 10 ms at 44100 Hz are 44100 * 10 / 1000 = 441 samples, and the 40 ms buffer below is
            // 1764.
            EXPECT_EQ(in.PeriodSizeSamples, 441u);
            EXPECT_EQ(in.BufferSizeSamples, 1764u);
            EXPECT_FALSE(in.CaptureRoutingDevicesInfo.EnableMonoDevices);
        }
    }
}

// A period may be given in milliseconds next to a buffer in samples, a period of zero is rejected,
// and a capture router must have its CaptureRoutingDevicesInfo object, though that object may be
// empty.
TEST(AudioSystemStartup, RouterSizesAndRequiredSidesFromTheFile) {
    // Left without its closing brace, so that a case can end the object at once or add the capture
    // side first.
    const std::string capture = R"({"DeviceType": "Capture", "TargetDeviceName": "null", "RoutingDeviceName": "In",
                                    "NumChannels": 2, "SampleRate": 48000, "PeriodSizeSamples": 480,
                                    "BufferSizeSamples": 1920)";
    struct Case {
        std::string router;
        std::string error;  // empty: read, with this period
        uint32_t period;
    };
    // In the first case 10 ms at 48000 Hz must become 480 samples, the same period the last case
    // gives directly.
    const Case cases[] = {
        {R"({"DeviceType": "Playback", "TargetDeviceName": "null", "RoutingDeviceName": "Out", "NumChannels": 2,
             "SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeSamples": 1920, "PlaybackRoutingDevicesInfo": {}})",
         "", 480},
        {R"({"DeviceType": "Playback", "TargetDeviceName": "null", "RoutingDeviceName": "Out", "NumChannels": 2,
             "SampleRate": 48000, "PeriodSizeMs": 0, "BufferSizeSamples": 1920, "PlaybackRoutingDevicesInfo": {}})",
         "PeriodSizeSamples=0 and PeriodSizeMs=0", 0},
        {capture + "}", "CaptureRoutingDevicesInfo object not found", 0},
        {capture + R"(, "CaptureRoutingDevicesInfo": {}})", "", 480},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "p.ausys_config.json";
        // The router under test is alone in the list, which is why the error expected below names
        // router 0.
        fs_test::WriteRaw(path, R"({"Routers": [)" + c.router + "]}");
        media::AudioSystemStartup startup = media::PrepareAudioSystemStartup(W(path), false);
        startup.Result.Silent();
        if (c.error.empty()) {
            ASSERT_TRUE(startup.Result.IsOk()) << c.router << "\n" << Text(startup.Result);
            ASSERT_TRUE(startup.Info);
            ASSERT_EQ(startup.Info->Routers.size(), 1u);
            EXPECT_EQ(startup.Info->Routers[0].PeriodSizeSamples, c.period) << c.router;
        } else {
            EXPECT_FALSE(startup.Info) << c.router;
            // For a rejected router the expected period in the table is not looked at; the order
            // of the three messages is what counts.
            ExpectTextsInOrder(startup.Result, {c.error, "Can not load router 0", "Can not load from file: " + path},
                               c.router);
        }
    }
}

// The fixed frame of a listing: both headings appear even with a count of zero, and the closing
// dashes have no newline after them. SectionLines relies on this frame.
TEST(AudioDeviceList, NoDevicesGiveTheBareListing) {
    std::wostringstream os;
    media::WriteAudioDeviceList(os, {}, {});
    EXPECT_EQ(os.str(), L"Available audio devices: \n---- Playback audio devices: Count=0\n"
                        L"---- Capture audio devices: Count=0\n----");
}

// The lines of one section of a listing ("---- Playback" or "---- Capture").
std::vector<std::wstring> SectionLines(const std::wstring& listing, const std::wstring& title) {
    std::vector<std::wstring> lines;
    std::wistringstream in(listing);
    // Stays false until the wanted heading, which drops the "Available audio devices" line at the
    // top.
    bool inside = false;
    for (std::wstring line; std::getline(in, line);) {
        // Any line that starts with four dashes ends the current section, including the closing
        // "----". The title is compared as a prefix, so "---- Playback" matches "---- Playback
        // audio devices: Count=3" whatever the count.
        if (line.rfind(L"----", 0) == 0) {
            inside = line.rfind(title, 0) == 0;
            continue;
        }
        if (inside)
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::wstring> RouterLines(const std::vector<std::wstring>& lines) {
    std::vector<std::wstring> out;
    for (const auto& line : lines)
        if (line.rfind(L"Router : ", 0) == 0)
            out.push_back(line);
    // Sorted so that a comparison does not depend on the order of enumeration; expected lists must
    // therefore be written in sorted order too.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AudioDeviceList, RouterOverTheNullPcmListsItsRoutingDevicesOnBothSides) {
    TempDir dir;
    const std::string path = dir / "p.ausys_config.json";
    fs_test::WriteRaw(path, R"({"Routers": [)" + Router("Out") + "]}");
    media::AudioSystemStartup startup = media::PrepareAudioSystemStartup(W(path), false);
    ASSERT_TRUE(startup.Result.IsOk()) << Text(startup.Result);
    ASSERT_TRUE(startup.Info);
    // An AudioSystem of this test's own, initialised directly from the prepared Info, so this
    // listing needs no child process.
    media::AudioSystem system;
    ASSERT_TRUE(system.Init(*startup.Info));
    std::wostringstream os;
    media::AudioDevicesToStream(os, system, false);
    const std::wstring listing = os.str();
    EXPECT_EQ(listing.rfind(L"Available audio devices: \n---- Playback audio devices: Count=", 0), 0u) << listing;
    EXPECT_EQ(listing.substr(listing.size() - 5), L"\n----");
    // Two channels give one bypass device, a mono device for each channel and one stereo pair. The
    // same four names are expected under Capture, although the router's DeviceType is Playback.
    const std::vector<std::wstring> expected = {L"Router : Out:bypass", L"Router : Out:mono(01)",
                                                L"Router : Out:mono(02)", L"Router : Out:stereo(01:02)"};
    const auto playback = SectionLines(listing, L"---- Playback");
    const auto capture = SectionLines(listing, L"---- Capture");
    EXPECT_EQ(RouterLines(playback), expected) << listing;
    EXPECT_EQ(RouterLines(capture), expected) << listing;
    // Each count is the number of lines that follow it.
    EXPECT_NE(listing.find(L"Playback audio devices: Count=" + std::to_wstring(playback.size()) + L"\n"),
              std::wstring::npos);
    EXPECT_NE(listing.find(L"Capture audio devices: Count=" + std::to_wstring(capture.size()) + L"\n"),
              std::wstring::npos);
    // The emulated devices must still be listed next to the routers, each on its own side: the
    // null sink for playback, the sine source for capture.
    EXPECT_NE(std::find(playback.begin(), playback.end(), L"Emulation : Null"), playback.end());
    EXPECT_NE(std::find(capture.begin(), capture.end(), L"Emulation : Sinus"), capture.end());
}

// --- Children -----------------------------------------------------------------------------

constexpr const char* kChildVariable = "KARBIS_AUSYS_CHILD";

// A null system selects the overload without a system argument, which the "init" child uses after
// InitAudioSystem; the other callers pass their own object.
std::wstring Listing(media::IAudioSystem* system, bool rescan) {
    std::wostringstream os;
    if (system != nullptr)
        media::AudioDevicesToStream(os, *system, rescan);
    else
        media::AudioDevicesToStream(os, rescan);
    return os.str();
}

// Plays one routing device for a tenth of a second of the device's time, bounded in wall time.
bool PlaysRoutingDevice(const std::wstring& name) {
    media::IAudioSystemPtr system;
    std::unique_ptr<media::IAudioPlaybackDevice> device(
        system->CreateAudioPlaybackDevice(media::AudioDriverType::Router));
    std::unique_ptr<media::AudioDeviceInitSettings> settings(
        system->CreateAudioDeviceInitStruc(media::AudioDriverType::Router));
    if (!device || !settings)
        return false;
    settings->DeviceName = name;
    settings->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2);
    // The callback holds a reference to this local, so the device is stopped and deinitialised
    // before the function returns. Atomic, because the waiting loop below reads it while the
    // device may be calling back from another thread.
    std::atomic<uint64_t> bytes{0};
    // Fills the whole request with silence and reports it as fully supplied, so the count follows
    // what the device asks for.
    device->SetPlaybackDataCallback([&](uint8_t* dst, uint64_t n) {
        std::memset(dst, 0, n);
        bytes += n;
        return n;
    });
    if (ErrInfo ei = device->Init(*settings); !ei) {
        std::cout << "INIT FAILED " << Text(ei) << "\n";
        return false;
    }
    bool played = false;
    if (device->Start()) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // 4800 frames are a tenth of a second at 48000 Hz, and a frame is two 4-byte floats, so
        // the goal is 38400 bytes. The assignment inside the condition keeps the last result:
        // after ten seconds without enough data, `played` is false.
        while (!(played = bytes.load() >= 4800 * 8) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        device->Stop();
    }
    device->Deinit();
    return played;
}

// Started by the tests below with the mode in kChildVariable.
TEST(AudioSystemStartupChild, Run) {
    // An ordinary run of the whole test program also reaches this test; without the variable it
    // must be skipped, as it would otherwise start the audio system in the parent's process.
    const char* mode = std::getenv(kChildVariable);
    if (mode == nullptr)
        GTEST_SKIP() << "runs only as the child of the start-up tests";
    if (std::strcmp(mode, "init") == 0) {
        ErrInfo result = media::InitAudioSystem(false);
        // The parent cuts these blocks out with Between, which looks for the opening marker and
        // then for "]" followed by a newline. A successful start prints empty brackets, which
        // differs from no output at all.
        std::cout << "RESULT[" << (result.IsOk() ? std::string() : Text(result)) << "]\n";
        result.Silent();
        const std::wstring listing = Listing(nullptr, false);
        std::cout << "LISTING[" << text::UTF16_UTF8(listing) << "]\n";
        // Without the router from the file neither PLAYED nor NOT PLAYED is printed, so the case
        // with a broken file does not try to play.
        if (listing.find(L"Router : Out:stereo(01:02)") != std::wstring::npos)
            std::cout << (PlaysRoutingDevice(L"Out:stereo(01:02)") ? "PLAYED\n" : "NOT PLAYED\n");
        std::cout << "WENT ON\n";
        return;
    }
    // "rescan=<ALSA file>": a PCM added to that file shows only when the listing rescans.
    const std::string file = std::string(mode).substr(std::strlen("rescan="));
    // Made before the PCM is added to the ALSA file: the listing without a rescan must still lack
    // it, and only the second listing may show it.
    media::AudioSystem system;
    // Written under another name and renamed over the original, so the file is replaced in one
    // step and the path gets a new inode; noticing the change then does not hang on the
    // modification time alone.
    const std::string fresh = file + ".new";
    fs_test::WriteRaw(fresh, "pcm.karbis_rescanned {\n type null\n hint {\n  show on\n  description \"x\"\n }\n}\n");
    ASSERT_EQ(std::rename(fresh.c_str(), file.c_str()), 0);
    const std::wstring before = Listing(&system, false);
    EXPECT_EQ(before.find(L"karbis_rescanned"), std::wstring::npos) << text::UTF16_UTF8(before);
    const std::wstring after = Listing(&system, true);
    const std::vector<std::wstring> line = {L"Platform : karbis_rescanned"};
    for (const wchar_t* title : {L"---- Playback", L"---- Capture"}) {
        auto lines = SectionLines(after, title);
        // Keeps only the lines that mention the new PCM. Comparing the rest with a one-element
        // list also catches a duplicate or a wrong "Platform : " prefix.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::wstring& l) { return l.find(L"karbis_rescanned") == std::wstring::npos; }),
                    lines.end());
        EXPECT_EQ(lines, line) << text::UTF16_UTF8(after);
    }
}

// Runs `program` with the child's filter and the given environment entries; its output.
std::string RunChild(const std::string& program, const std::vector<std::string>& environment, int& rc) {
    // The order matters to `env`: its own arguments first, then the NAME=value entries, then the
    // program and its arguments.
    std::vector<std::string> args = karbis_test::UnsetShardArguments();
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(), {program, "--gtest_filter=AudioSystemStartupChild.Run", "--gtest_color=no"});
    std::string out;
    os::ExecLimits limits;
    // A child that hangs in the audio start-up is ended after a minute instead of blocking the
    // test run.
    limits.TimeoutMs = 60000;
    rc = os::ExecProgram("env", args, out, limits);
    return out;
}

// Returns the text between the marker and the next "]" with a newline: "RESULT[]\n" gives "". A
// missing marker gives "<missing>", so a child that died early cannot pass for one with an empty
// result; a missing end gives the rest of the output.
std::string Between(const std::string& out, const std::string& open) {
    const size_t at = out.find(open);
    if (at == std::string::npos)
        return "<missing>";
    const size_t end = out.find("]\n", at);
    return out.substr(at + open.size(), end == std::string::npos ? std::string::npos : end - at - open.size());
}

// A folder beside this program (same file system) holding a hard link to it, so that the child
// finds its configuration file beside its own executable; removed afterwards.
class LinkedProgram {
public:
    LinkedProgram() {
        const std::string self = fs_test::SelfExe();
        // mkdtemp replaces the six X characters in place, so the string must be writable. If it
        // fails, _program stays empty, which the test asserts against.
        std::string pattern = std::filesystem::path(self).parent_path().string() + "/startup-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        _dir = pattern;
        _program = _dir + "/" + std::filesystem::path(self).filename().string();
        // Where hard links are refused, a full copy serves the same purpose; if that fails as
        // well, the program path is cleared but _dir is kept so the folder is still removed.
        if (::link(self.c_str(), _program.c_str()) != 0) {
            std::error_code ec;
            std::filesystem::copy_file(self, _program, ec);
            if (ec)
                _program.clear();
        }
    }
    ~LinkedProgram() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!_dir.empty())
            std::filesystem::remove_all(_dir, ec);
    }
    const std::string& Program() const { return _program; }
    // The name is the full program file name plus the suffix, beside the executable. Meaningful
    // only when Program() is not empty.
    std::string ConfigPath() const { return _program + ".ausys_config.json"; }

private:
    std::string _dir;
    std::string _program;
};

// Runs the real InitAudioSystem once with a good file and once with one that does not parse. In
// both cases the child must exit with 0 and reach its last line: a broken file costs the routers,
// not the start-up.
TEST(AudioSystemStartup, WholeStartupReadsTheFileBesideTheProgramAndGoesOn) {
    struct Case {
        std::string content;
        bool parsed;
    };
    const Case cases[] = {{R"({"Routers": [)" + Router("Out") + "]}", true}, {R"({"Routers": [})", false}};
    for (const Case& c : cases) {
        LinkedProgram linked;
        ASSERT_FALSE(linked.Program().empty());
        fs_test::WriteRaw(linked.ConfigPath(), c.content);
        int rc = -1;
        const std::string out = RunChild(linked.Program(), {std::string(kChildVariable) + "=init"}, rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("WENT ON"), std::string::npos) << out;
        const std::string listing = Between(out, "LISTING[");
        if (c.parsed) {
            EXPECT_EQ(Between(out, "RESULT["), "") << out;
            // The leading newline ties the match to the start of a line in the listing.
            EXPECT_NE(listing.find("\nRouter : Out:bypass"), std::string::npos) << out;
            EXPECT_NE(out.find("PLAYED\n"), std::string::npos) << out;
            // Needed beside the check above, because "NOT PLAYED\n" contains "PLAYED\n" and would
            // satisfy it.
            EXPECT_EQ(out.find("NOT PLAYED"), std::string::npos) << out;
        } else {
            // The path in the message is the one beside the linked program, which shows that the
            // child looked next to its own executable and not next to the parent's.
            EXPECT_NE(Between(out, "RESULT[").find("Can not parse file: " + linked.ConfigPath()), std::string::npos)
                << out;
            EXPECT_EQ(listing.find("Router : "), std::string::npos) << out;
            EXPECT_NE(listing.find("\nEmulation : Null"), std::string::npos) << out;
        }
    }
}

TEST(AudioDeviceList, RescanFlagReachesBothEnumerations) {
    TempDir dir;
    const std::string file = dir / "extra.conf";
    // The file has to exist before the child starts, as ALSA_CONFIG_PATH names it; it defines no
    // PCM until the child replaces it.
    fs_test::WriteRaw(file, "# filled by the child\n");
    int rc = -1;
    // ALSA reads the files of the colon-separated list in turn, so the system's own configuration
    // stays in force and the extra file only adds to it.
    const std::string out =
        RunChild(fs_test::SelfExe(),
                 {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + file, std::string(kChildVariable) + "=rescan=" + file},
                 rc);
    EXPECT_EQ(rc, 0) << out;
    // The exit code alone is not enough: a skipped test, or a filter that matches nothing, also
    // ends with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace audio_system_startup_test
