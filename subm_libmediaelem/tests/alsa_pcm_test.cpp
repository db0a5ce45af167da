// PCM set-up, the sample-format map, the device lists and the format probe against ALSA's
// user-space PCMs and the stand-in sound card of the test configuration.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alsa_test_tools.h"
#include "audio-format.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/audio-system-platform.h"
#include "audiodevs/linux/alsa-pcm.h"

using media::AudioCodecType;
using media::AudioDeviceRef;
using media::AudioDeviceType;
using media::AudioDriverType;
using media::PcmContext;

namespace alsa_pcm_test {

using namespace alsa_test_tools;

// The period and buffer are in frames, so 1024 stereo frames of 16-bit samples are 4096 bytes.
// InitPcm takes the context by reference and writes the granted values back into it, so a test
// that needs the requested numbers afterwards has to keep them itself.
PcmContext PlaybackContext(int format, uint32_t channels, uint32_t rate, uint64_t period, uint64_t buffer) {
    PcmContext ctx;
    ctx.stream = SND_PCM_STREAM_PLAYBACK;
    ctx.format = format;
    ctx.channels = channels;
    ctx.rate = rate;
    ctx.periodFrames = period;
    ctx.bufferFrames = buffer;
    ctx.openMode = SND_PCM_NONBLOCK;
    return ctx;
}

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning void. A wrong
// type or driver is therefore reported, and the name still goes into the list that the caller
// compares.
std::vector<std::wstring> RefNames(const std::vector<AudioDeviceRef>& refs, AudioDeviceType type) {
    std::vector<std::wstring> names;
    for (const auto& ref : refs) {
        EXPECT_EQ(ref.Type, type);
        EXPECT_EQ(ref.DriverType, AudioDriverType::Platform);
        names.push_back(ref.Name);
    }
    return names;
}

// The PCM names a tool lists with -L: the lines that do not start with a blank.
std::vector<std::wstring> ToolListNames(const char* tool) {
    // The exit status is not asked for and error output is dropped, so a tool that cannot run
    // yields an empty list. Callers check HasTool first.
    std::istringstream lines(RunCommand(std::string(tool) + " -L 2>/dev/null"));
    std::vector<std::wstring> names;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ' && line[0] != '\t')
            names.push_back(text::UTF8_UTF16(line));
    return names;
}

// Types whose names differ only by a final P share one ALSA format: PCM16Fixed and PCM16FixedP
// both give S16_LE. The types ending in M, the compressed MP3 and the two bare numbers give -1,
// which is also the value of SND_PCM_FORMAT_UNKNOWN.
TEST(AlsaPcm, SampleFormatMapTakesOnlyLittleEndianPcm) {
    const struct {
        AudioCodecType type;
        int alsa;
    } cases[] = {
        {AudioCodecType::Undefined, -1},
        {AudioCodecType::PCM8FixedU, SND_PCM_FORMAT_U8},
        {AudioCodecType::PCM8FixedUP, SND_PCM_FORMAT_U8},
        {AudioCodecType::PCM16Fixed, SND_PCM_FORMAT_S16_LE},
        {AudioCodecType::PCM16FixedP, SND_PCM_FORMAT_S16_LE},
        {AudioCodecType::PCM16FixedM, -1},
        {AudioCodecType::PCM24Fixed, SND_PCM_FORMAT_S24_3LE},
        {AudioCodecType::PCM24FixedP, SND_PCM_FORMAT_S24_3LE},
        {AudioCodecType::PCM24FixedM, -1},
        {AudioCodecType::PCM32Fixed, SND_PCM_FORMAT_S32_LE},
        {AudioCodecType::PCM32FixedPM, -1},
        {AudioCodecType::PCM32Float, SND_PCM_FORMAT_FLOAT_LE},
        {AudioCodecType::PCM32FloatP, SND_PCM_FORMAT_FLOAT_LE},
        {AudioCodecType::PCM64Float, SND_PCM_FORMAT_FLOAT64_LE},
        {AudioCodecType::PCM64FloatP, SND_PCM_FORMAT_FLOAT64_LE},
        {AudioCodecType::PCM64FloatM, -1},
        {AudioCodecType(22), -1},
        {AudioCodecType(23), -1},
        {AudioCodecType::MP3, -1},
    };
    // The type is printed as a number on a mismatch because it is the only thing that tells the
    // rows apart.
    for (const auto& c : cases)
        EXPECT_EQ(media::GetAlsaPcmFormatFromAudioSampleType(c.type), c.alsa) << int(c.type);
    // The frame size the devices derive from the ALSA format matches the library's 3-byte samples.
    EXPECT_EQ(snd_pcm_format_physical_width(SND_PCM_FORMAT_S24_3LE), 24);
}

TEST(AlsaPcm, SetUpLogsOkOrTheRoundedValues) {
    // Has to come before the PCMs are opened, since ALSA finds its configuration through the
    // environment variable set here. A path already present in the environment is kept.
    UseTestAlsaConfig();
    // The log is shared by the whole process, and the comparison at the end of this test is exact,
    // so records left by earlier tests would make it fail.
    karbis_test::ProcessLog()->Clear();
    PcmContext exact = PlaybackContext(SND_PCM_FORMAT_S16_LE, 2, 48000, 1024, 4096);
    ASSERT_TRUE(media::InitPcm("null", exact).IsOk());
    ASSERT_NE(exact.pcm, nullptr);
    EXPECT_EQ(exact.periodFrames, 1024u);
    EXPECT_TRUE(media::DeinitPcm(exact).IsOk());
    EXPECT_EQ(exact.pcm, nullptr);

    // The stand-in card rounds a period of 1000 frames to 1024.
    PcmContext rounded = PlaybackContext(SND_PCM_FORMAT_S16_LE, 2, 44100, 1000, 4000);
    // A period or buffer the card rounds is still a success; the caller learns of it from the
    // changed context and from the warning in the log.
    ErrInfo roundedResult = media::InitPcm("karbis_card", rounded);
    ASSERT_TRUE(roundedResult.IsOk()) << text::UTF16_UTF8(roundedResult.GetErrorStr());
    EXPECT_EQ(rounded.periodFrames, 1024u);
    EXPECT_EQ(rounded.rate, 44100u);
    // All three pairs appear even when just one value changed, hence 44100->44100. The granted
    // buffer is taken from the context, because the test fixes the rounded period but not the
    // rounded buffer.
    const std::wstring warning = L"Alsa.OpenDevice: DeviceName=karbis_card period=1000 buffer=4000 freq=44100 : OK: "
                                 L"Warn: Can not set required parameters: period=1000->1024 buffer=4000->" +
                                 std::to_wstring(rounded.bufferFrames) + L" freq=44100->44100";
    EXPECT_TRUE(media::DeinitPcm(rounded).IsOk());
    // Compares number, order and text of the records, so it also shows that the two DeinitPcm
    // calls log nothing.
    EXPECT_EQ(karbis_test::ProcessLog()->Texts(),
              (std::vector<std::wstring>{
                  L"Alsa.OpenDevice: DeviceName=null period=1024 buffer=4096 freq=48000 : OK", warning}));

    // Closing a context that was never opened counts as success, so clean-up code can call
    // DeinitPcm without checking first.
    PcmContext closed;
    EXPECT_TRUE(media::DeinitPcm(closed).IsOk());
}

TEST(AlsaPcm, BusyFirstOpenIsRetriedOnce) {
    UseTestAlsaConfig();
    karbis_test::ProcessLog()->Clear();
    // The counters run on for the life of the process, so tests compare differences, not absolute
    // values.
    const unsigned long failedBefore = Count(Standin().failed_opens);
    PcmContext ctx = PlaybackContext(SND_PCM_FORMAT_S16_LE, 2, 48000, 1024, 4096);
    ErrInfo result = media::InitPcm("karbis_card_busy", ctx);
    ASSERT_TRUE(result.IsOk()) << text::UTF16_UTF8(result.GetErrorText());
    // Exactly one more failure: the first open was refused and the second succeeded. With no retry
    // InitPcm would have failed above.
    EXPECT_EQ(Count(Standin().failed_opens), failedBefore + 1);
    EXPECT_TRUE(media::DeinitPcm(ctx).IsOk());
    const auto texts = karbis_test::ProcessLog()->Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find(L"First chance FAIL. alsa.snd_pcm_open. DeviceName=karbis_card_busy"), std::wstring::npos);
    // The searched text stops at the colon, so both a plain OK and the rounding warning are
    // accepted here.
    EXPECT_NE(texts[1].find(L"DeviceName=karbis_card_busy period=1024 buffer=4096 freq=48000 :"), std::wstring::npos);
}

TEST(AlsaPcm, RefusedSetUpFailsWithItsTextAndLeavesNothingOpen) {
    UseTestAlsaConfig();
    // Unlike a rounded period, a changed rate is an error: 32000 Hz material played at 44100 Hz
    // would run about 1.38 times too fast. The three rows fail at different steps: the rate, the
    // channel count and the open itself.
    const struct {
        const char* name;
        uint32_t channels;
        uint32_t rate;
        std::wstring text;
    } cases[] = {
        // A card that would play 32000 Hz material at 44100 Hz is refused: it would change the speed.
        {"karbis_card", 2, 32000,
         L"Alsa.OpenDevice: DeviceName=karbis_card period=1024 buffer=4096 freq=32000 : Fail: sample rate not "
         L"granted: 32000->44100"},
        {"karbis_card", 16, 48000,
         L"Alsa.OpenDevice: DeviceName=karbis_card period=1024 buffer=4096 freq=48000 : Fail: unable to set channel "
         L"count: Invalid argument"},
        {"karbis_no_such_pcm", 2, 48000,
         L"Alsa.OpenDevice: DeviceName=karbis_no_such_pcm period=1024 buffer=4096 freq=48000 : Fail: unable to open "
         L"audio device: No such file or directory"},
    };
    for (const auto& c : cases) {
        const unsigned long opens = Count(Standin().opens);
        const unsigned long closes = Count(Standin().closes);
        PcmContext ctx = PlaybackContext(SND_PCM_FORMAT_S16_LE, c.channels, c.rate, 1024, 4096);
        ErrInfo result = media::InitPcm(c.name, ctx);
        ASSERT_FALSE(result.IsOk()) << c.name;
        EXPECT_EQ(result.GetErrorStr(), c.text);
        EXPECT_EQ(ctx.pcm, nullptr);
        // Opens and closes must grow by the same amount. A set-up refused after the open has
        // succeeded, as with the rate and channel rows, must close the PCM before returning.
        EXPECT_EQ(Count(Standin().opens) - opens, Count(Standin().closes) - closes) << c.name;
        result.Silent();
    }
}

TEST(AlsaPlatform, DeviceListsEqualTheAlsaToolsAndFollowIoid) {
    UseTestAlsaConfig();
    // Without the tools the reference lists would be empty and the comparisons below would fail
    // for no fault of the enumeration.
    if (!HasTool("aplay") || !HasTool("arecord"))
        GTEST_SKIP() << "alsa-utils missing";
    // The marker entry has a different driver, so RefNames would report it if it stayed. Had the
    // enumeration emptied the list, the erase below would remove a real device instead, and the
    // comparison with aplay would come out one name short.
    std::vector<AudioDeviceRef> playback{AudioDeviceRef{L"kept", AudioDeviceType::Playback, AudioDriverType::Router}};
    media::_PlatformSpecific_EnumeratePlaybackAudioDevices(playback);
    playback.erase(playback.begin());  // the lists are appended to, never emptied
    std::vector<AudioDeviceRef> capture;
    media::_PlatformSpecific_EnumerateCaptureAudioDevices(capture);
    const auto playbackNames = RefNames(playback, AudioDeviceType::Playback);
    const auto captureNames = RefNames(capture, AudioDeviceType::Capture);
    // Order counts as well as content. The tool runs as a child process and inherits
    // ALSA_CONFIG_PATH, so both sides read the same configuration.
    EXPECT_EQ(playbackNames, ToolListNames("aplay"));
    EXPECT_EQ(captureNames, ToolListNames("arecord"));
    auto has = [](const std::vector<std::wstring>& names, const wchar_t* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // A name hint whose IOID is Output belongs to playback only, one with Input to capture only,
    // and one without IOID to both, which is how karbis_card gets into both lists.
    EXPECT_TRUE(has(playbackNames, L"karbis_output"));
    EXPECT_FALSE(has(captureNames, L"karbis_output"));
    EXPECT_TRUE(has(captureNames, L"karbis_input"));
    EXPECT_FALSE(has(playbackNames, L"karbis_input"));
    EXPECT_TRUE(has(playbackNames, L"karbis_card"));
    EXPECT_TRUE(has(captureNames, L"karbis_card"));
}

TEST(AlsaPlatform, ProbeAnswersTheFirstAcceptedFormatAndClosesItsPcm) {
    UseTestAlsaConfig();
    const media::AudioFormat mp3(AudioCodecType::MP3, 48000, 2);
    const media::AudioFormat s16(AudioCodecType::PCM16Fixed, 48000, 2);
    const media::AudioFormat s16at32k(AudioCodecType::PCM16Fixed, 32000, 2);
    const media::AudioFormat s16be(AudioCodecType::PCM16FixedM, 48000, 2);
    // The name as a plain pointer: an array of references, each owning a string, draws a false
    // -Wmaybe-uninitialized from g++ 12 at -O3.
    const struct {
        const wchar_t* name;
        AudioDeviceType type;
        AudioDriverType driver;
        std::vector<media::AudioFormat> formats;
        // Position in formats of the first one accepted, or -1. For karbis_card with 32000 Hz then
        // 48000 Hz, the first is refused for its rate and the answer is 1; for null with MP3
        // first, MP3 has no ALSA format and the answer is again 1.
        int32_t index;
    } cases[] = {
        {L"null", AudioDeviceType::Playback, AudioDriverType::Platform, {mp3, s16}, 1},
        {L"null", AudioDeviceType::Capture, AudioDriverType::Platform, {s16be, mp3}, -1},
        {L"karbis_card", AudioDeviceType::Playback, AudioDriverType::Platform, {s16at32k, s16}, 1},
        {L"karbis_card", AudioDeviceType::Capture, AudioDriverType::Platform, {s16}, 0},
        {L"karbis_card_busy", AudioDeviceType::Playback, AudioDriverType::Platform, {s16}, 0},
        {L"karbis_no_such_pcm", AudioDeviceType::Playback, AudioDriverType::Platform, {s16}, -1},
        {L"null", AudioDeviceType::Undefined, AudioDriverType::Platform, {s16}, -1},
        {L"null", AudioDeviceType::Playback, AudioDriverType::Router, {s16}, -1},
    };
    for (const auto& c : cases) {
        const AudioDeviceRef ref{c.name, c.type, c.driver};
        // Cleared for each row, because the record counts below are per probe.
        karbis_test::ProcessLog()->Clear();
        const unsigned long opens = Count(Standin().opens);
        const unsigned long closes = Count(Standin().closes);
        EXPECT_EQ(media::_PlatformSpecific_GetFirstSupportedFormatIdx(c.formats, ref), c.index) << ref.Name;
        EXPECT_EQ(Count(Standin().opens) - opens, Count(Standin().closes) - closes) << ref.Name;
        const auto firstChance = LogRecordsWith(L"First chance FAIL. alsa.snd_pcm_open. DeviceName=");
        // The missing PCM is included because its first open fails just like that of the busy
        // card. The rows with an undefined type or the Router driver must log no failed open,
        // although the null PCM itself would open.
        const bool busy = ref.Name == L"karbis_card_busy" || ref.Name == L"karbis_no_such_pcm";
        EXPECT_EQ(firstChance.size(), busy ? 1u : 0u) << ref.Name;
        // The searched text is also part of the "First chance FAIL." record, so the missing PCM
        // gives two matches: the first attempt and the final failure after the retry.
        EXPECT_EQ(LogRecordsWith(L"FAIL. alsa.snd_pcm_open. DeviceName=karbis_no_such_pcm").size(),
                  ref.Name == L"karbis_no_such_pcm" ? 2u : 0u);
    }
}

// The factories return raw pointers that the caller owns, and a null pointer for the other drivers
// tried here.
TEST(AlsaPlatform, DeviceFactoriesServeOnlyThePlatformDriver) {
    std::unique_ptr<media::IAudioPlaybackDevice> playback(
        media::_PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType::Platform));
    std::unique_ptr<media::IAudioCaptureDevice> capture(
        media::_PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType::Platform));
    EXPECT_NE(playback, nullptr);
    EXPECT_NE(capture, nullptr);
    EXPECT_EQ(media::_PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType::Emulation), nullptr);
    EXPECT_EQ(media::_PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType::Rovalink), nullptr);
    EXPECT_EQ(media::_PlatformSpecific_GetDefaultDeviceName(AudioDeviceType::Capture), L"default");
}

// A writer that filled the card's ring and then stalled longer than the ring lasts finds the ring
// empty, not full: a pointer that had gone round the ring exactly once read as no progress, and
// a device thread delayed that long (a loaded machine) waited for room for ever.
TEST(AlsaStandin, StallLongerThanTheRingReadsAsAnEmptyRing) {
    UseTestAlsaConfig();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "karbis_card", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    // Closes the PCM on every way out from here, including the early return of a failed ASSERT.
    std::unique_ptr<snd_pcm_t, int (*)(snd_pcm_t*)> closer(pcm, snd_pcm_close);
    const snd_pcm_uframes_t period = 256, buffer = 1024;
    // The last argument is the wanted latency in microseconds: 48000 frames/s for 21333 µs is
    // about 1024 frames, which ALSA splits into four periods of 256. The 0 before it forbids
    // resampling.
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 0, 21333), 0);
    snd_pcm_uframes_t actualBuffer = 0, actualPeriod = 0;
    ASSERT_EQ(snd_pcm_get_params(pcm, &actualBuffer, &actualPeriod), 0);
    // The stall below is measured against the ring length, so a different granted size must end
    // the test here.
    ASSERT_EQ(actualBuffer, buffer);
    ASSERT_EQ(actualPeriod, period);
    // Started once the ring is full, so the card's pointer was last seen at the ring's start.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    ASSERT_EQ(snd_pcm_sw_params_current(pcm, sw), 0);
    // With the threshold equal to the buffer, the stream starts by itself once 1024 frames are
    // queued, so no snd_pcm_start is needed. The change takes effect only when the parameters are
    // installed by the next call.
    ASSERT_EQ(snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer), 0);
    ASSERT_EQ(snd_pcm_sw_params(pcm, sw), 0);
    // Two samples per frame, so 2048 values, while snd_pcm_writei counts in frames and gets 1024.
    const std::vector<int16_t> silence(buffer * 2, 0);
    ASSERT_EQ(snd_pcm_writei(pcm, silence.data(), buffer), snd_pcm_sframes_t(buffer));
    // If the stream were not running, the pause below would prove nothing.
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // about four rings
    // All 1024 frames must be free. A ring misread as full would give 0, and an underrun reported
    // as an error would give a negative value; both fail.
    EXPECT_EQ(snd_pcm_avail(pcm), snd_pcm_sframes_t(buffer));
    // The PCM is non-blocking, so a write without room would return an error instead of waiting.
    // Getting all 256 frames accepted shows that the stream can go on after the stall.
    EXPECT_EQ(snd_pcm_writei(pcm, silence.data(), period), snd_pcm_sframes_t(period));
}

}  // namespace alsa_pcm_test
