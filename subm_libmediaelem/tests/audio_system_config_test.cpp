/*
 * Feeds JSON configurations to InitInfo::FromJson and checks either the record it fills or the
 * exact wording of its refusal. One table pairs each JSON text with the error lines expected, or
 * with a function that inspects the result. The loop at the end parses the text first and insists
 * that this succeeds, so that a refusal can come only from FromJson. The error is then split into
 * lines and compared as a whole, which pins down the fault, its contexts and their order. Each
 * case fills a fresh record, so the cases do not depend on each other.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "audiodevs/i-audio-system.h"
#include "json/json_value.h"

using media::AudioDeviceType;

namespace audio_system_config_test {

using InitInfo = media::IAudioSystem::InitInfo;

// The error's text split into its lines, the first being the fault and the rest the context
// added on the way out.
std::vector<std::wstring> ConfigErrorLines(const ErrInfo& ei) {
    ei.Silent();
    std::vector<std::wstring> lines;
    const std::wstring& text = ei.GetErrorStr();
    size_t start = 0;
    // The bound is inclusive: an empty text still gives one empty line, and a text ending in a
    // line break gives an empty last line, so a stray break shows up as a mismatch.
    while (start <= text.size()) {
        size_t end = text.find(L"\r\n", start);
        // Without another break the rest of the text is the last line. The step below then moves
        // start past the size, which ends the loop.
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        // The indentation of context lines is not compared. For a line of spaces only the search
        // returns npos, and the erase empties the line.
        line.erase(0, line.find_first_not_of(L' '));
        lines.push_back(line);
        // Skips both characters of the break: in "ab\r\ncd" end is 2 and the next line starts at
        // 4.
        start = end + 2;
    }
    return lines;
}

// A configuration with one playback router built from its size members and its devices.
std::wstring PlaybackRouterConfig(const std::wstring& sizes, const std::wstring& devices = L"{}") {
    // The sizes are pasted in before a comma, so they must be at least one bare member without
    // braces or a trailing comma. The devices may be any complete JSON value, which lets a case
    // pass 5 where an object belongs. The default is an empty object, so that a case about sizes
    // does not fail for a missing playback part.
    return LR"({"Routers": [{"DeviceType": "Playback", "TargetDeviceName": "hw:0", "RoutingDeviceName": "Out", )" +
           sizes + LR"(, "PlaybackRoutingDevicesInfo": )" + devices + L"}]}";
}

// Sizes that load without error, for the cases whose subject is the devices part.
const std::wstring kGoodRouterSizes = LR"("NumChannels": 8, "SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeMs": 40)";

TEST(AudioSystemConfig, ReadsConfigurationsOrNamesTheFaultWithItsContext) {
    struct Case {
        std::wstring json;
        std::vector<std::wstring> error;  // empty: success
        // Null where an error is expected. A failed ASSERT inside such a function leaves only that
        // function, and the loop goes on with the next case.
        std::function<void(const InitInfo&)> check;
    };
    // Contexts are added from the inside out, so this line stands last in each list that has it.
    const std::wstring router0 = L"Can not load router 0";
    // Added only for faults inside the playback object. When the object itself is missing or of
    // the wrong type, the router is the only context.
    const std::wstring playbackCtx = L"Can not load PlaybackRoutingDevicesInfo";
    // The cases also fix the order of the checks: a bad channel count or sample rate is reported
    // although the period and buffer sizes are missing too. A count of the wrong type, such as "8"
    // in quotes, reads as 0. Device types are case-sensitive, so "playback" is undefined. The
    // count 4294967297 is 2^32 + 1 and would pass as 1 channel if it were cut to 32 bits.
    const Case cases[] = {
        {L"{}", {},
         [](const InitInfo& i) {
             // No key is required at the top level: an empty object loads, without routers and
             // with the tone at its defaults.
             EXPECT_TRUE(i.Routers.empty());
             EXPECT_EQ(i.SinusGeneratorInfo.Frequency, 1000u);
             EXPECT_EQ(i.SinusGeneratorInfo.GainDb, 0.0);
         }},
        {LR"({"Routers": {}})", {L"Routers node should be array type"}, nullptr},
        {L"[]", {L"Audio system configuration should be object type"}, nullptr},
        {LR"({"Routers": [{"DeviceType": "playback", "TargetDeviceName": "a", "RoutingDeviceName": "b"}]})",
         {L"DeviceType == AudioDeviceType::Undefined", router0}, nullptr},
        {LR"({"Routers": [{"DeviceType": "Playback", "RoutingDeviceName": "b"}]})",
         {L"TargetDeviceName is empty", router0}, nullptr},
        {LR"({"Routers": [{"DeviceType": "Capture", "TargetDeviceName": "a", "RoutingDeviceName": ""}]})",
         {L"RoutingDeviceName is empty", router0}, nullptr},
        // The documented example: sizes from milliseconds, mono devices off.
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"EnableMonoDevices": false})"), {},
         [](const InitInfo& i) {
             // Must be fatal, since the next line would otherwise index an empty vector.
             ASSERT_EQ(i.Routers.size(), 1u);
             const auto& r = i.Routers[0];
             EXPECT_EQ(r.DeviceType, AudioDeviceType::Playback);
             EXPECT_EQ(r.TargetDeviceName, L"hw:0");
             EXPECT_EQ(r.RoutingDeviceName, L"Out");
             // The key is absent from this configuration, so this is the default.
             EXPECT_FALSE(r.I2s8x32Mode);
             EXPECT_EQ(r.NumChannels, 8u);
             EXPECT_EQ(r.SampleRate, 48000u);
             // Frames are rate times milliseconds over 1000: 48000 * 10 / 1000 = 480, and 48000 *
             // 40 / 1000 = 1920 for the buffer.
             EXPECT_EQ(r.PeriodSizeSamples, 480u);
             EXPECT_EQ(r.BufferSizeSamples, 1920u);
             // Only this flag was given; the other two stay on when their keys are absent.
             EXPECT_FALSE(r.PlaybackRoutingDevicesInfo.EnableMonoDevices);
             EXPECT_TRUE(r.PlaybackRoutingDevicesInfo.EnableBypassDevice);
             EXPECT_TRUE(r.PlaybackRoutingDevicesInfo.EnableStereoDevices);
         }},
        // A capture router needs no playback side; explicit samples win over milliseconds.
        {LR"({"Routers": [{"DeviceType": "Capture", "TargetDeviceName": "a", "RoutingDeviceName": "In",
              "I2s8x32Mode": true, "NumChannels": 2, "SampleRate": 44100, "PeriodSizeSamples": 441,
              "PeriodSizeMs": 999999, "BufferSizeMs": 1, "CaptureRoutingDevicesInfo": {}}]})",
         {},
         [](const InitInfo& i) {
             ASSERT_EQ(i.Routers.size(), 1u);
             EXPECT_TRUE(i.Routers[0].I2s8x32Mode);
             // The milliseconds given beside the samples are not even checked for range: 999999
             // passes here, while 89479 is refused in a case below where it is used.
             EXPECT_EQ(i.Routers[0].PeriodSizeSamples, 441u);
             // The buffer ends up shorter than the period of 441 frames and still loads, so the
             // two sizes are not compared with each other.
             EXPECT_EQ(i.Routers[0].BufferSizeSamples, 44u);  // 44.1 rounded down
         }},
        {LR"({"Routers": [{"DeviceType": "Playback", "TargetDeviceName": "a", "RoutingDeviceName": "b",
              "NumChannels": 2, "SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeMs": 40}]})",
         {L"PlaybackRoutingDevicesInfo object not found", router0}, nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, L"5"), {L"PlaybackRoutingDevicesInfo node should be object type", router0},
         nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 8, "SampleRate": 48000, "BufferSizeMs": 40)"),
         {L"PeriodSizeSamples=0 and PeriodSizeMs=0", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 8, "SampleRate": 48000, "PeriodSizeMs": 10)"),
         {L"BufferSizeSamples=0 and BufferSizeMs=0", router0}, nullptr},
        {PlaybackRouterConfig(LR"("SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeMs": 40)"),
         {L"NumChannels=0", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": "8", "SampleRate": 48000)"), {L"NumChannels=0", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 8, "SampleRate": 0)"), {L"SampleRate=0", router0}, nullptr},
        // Bounds: no count is taken as its 32-bit pattern, no product wraps.
        {PlaybackRouterConfig(LR"("NumChannels": -1, "SampleRate": 48000)"), {L"NumChannels out of range: -1", router0},
         nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 129, "SampleRate": 48000)"),
         {L"NumChannels out of range: 129", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 4294967297, "SampleRate": 48000)"),
         {L"NumChannels out of range: 4294967297", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": 768001)"),
         {L"SampleRate out of range: 768001", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": -48000)"),
         {L"SampleRate out of range: -48000", router0}, nullptr},
        // 89479 ms at 48000 Hz wraps in 32 bits to a product of 24704, which would give 24 frames.
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": 48000, "PeriodSizeMs": 89479, "BufferSizeMs": 40)"),
         {L"PeriodSizeMs out of range: 89479", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": 48000, "PeriodSizeMs": -10)"),
         {L"PeriodSizeMs out of range: -10", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": 48000, "PeriodSizeSamples": -480)"),
         {L"PeriodSizeSamples out of range: -480", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeSamples": 480001)"),
         {L"BufferSizeSamples out of range: 480001", router0}, nullptr},
        {PlaybackRouterConfig(LR"("NumChannels": 2, "SampleRate": 768000, "PeriodSizeMs": 10000, "BufferSizeSamples": 7680000)"),
         {},
         [](const InitInfo& i) {
             ASSERT_EQ(i.Routers.size(), 1u);
             // 768000 * 10000 is 7680000000, more than 32 bits can hold. A wrapped product would
             // be 3385032704 and give 3385032 frames.
             EXPECT_EQ(i.Routers[0].PeriodSizeSamples, 7680000u);
             // The limit on samples follows the rate: 480001 is refused above at 48000 Hz, while
             // this far larger count passes at 768000 Hz.
             EXPECT_EQ(i.Routers[0].BufferSizeSamples, 7680000u);
         }},
        // Routing devices and channel maps.
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"DeviceName": "Mix", "NumChannels": 2,
              "RoutingMap": [{"SrcChannel": 0, "DstChannel": 1}, {"SrcChannel": 1, "DstChannel": 0, "Mult": 0.5}]}]})"),
         {},
         [](const InitInfo& i) {
             ASSERT_EQ(i.Routers.size(), 1u);
             const auto& devices = i.Routers[0].PlaybackRoutingDevicesInfo.Devices;
             ASSERT_EQ(devices.size(), 1u);
             EXPECT_EQ(devices[0].DeviceName, L"Mix");
             EXPECT_EQ(devices[0].NumChannels, 2u);
             ASSERT_EQ(devices[0].RoutingMap.size(), 2u);
             // The map crosses the channels, 0 to 1 and 1 to 0, so a reader that mixed up source
             // and destination or lost the order of entries would be noticed.
             EXPECT_EQ(devices[0].RoutingMap[0].DstChannel, 1u);
             // An entry without Mult passes its channel at unity gain.
             EXPECT_EQ(devices[0].RoutingMap[0].Mult, 1.0f);
             EXPECT_EQ(devices[0].RoutingMap[1].SrcChannel, 1u);
             // 0.5 has an exact float value, so plain equality is enough.
             EXPECT_EQ(devices[0].RoutingMap[1].Mult, 0.5f);
         }},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"DeviceName": "Mix", "NumChannels": 2,
              "RoutingMap": [{"SrcChannel": 0, "DstChannel": 1}, {"SrcChannel": 1}]}]})"),
         {L"DstChannel undefined", L"Can not load RoutingMap 1", L"Can not load device 0", playbackCtx, router0}, nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"DeviceName": "A", "NumChannels": 1, "RoutingMap": []},
              {"DeviceName": "B", "NumChannels": 1, "RoutingMap": [{"SrcChannel": -1, "DstChannel": 0}]}]})"),
         {L"SrcChannel undefined", L"Can not load RoutingMap 0", L"Can not load device 1", playbackCtx, router0},
         nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": {}})"),
         {L"Devices node should be array type", playbackCtx, router0}, nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"NumChannels": 2, "RoutingMap": []}]})"),
         {L"Device name is empty", L"Can not load device 0", playbackCtx, router0}, nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"DeviceName": "A", "NumChannels": -2, "RoutingMap": []}]})"),
         {L"NumChannels out of range: -2", L"Can not load device 0", playbackCtx, router0}, nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"DeviceName": "A", "NumChannels": 2}]})"),
         {L"RoutingMap array not found", L"Can not load device 0", playbackCtx, router0}, nullptr},
        {PlaybackRouterConfig(kGoodRouterSizes, LR"({"Devices": [{"DeviceName": "A", "NumChannels": 2, "RoutingMap": 1}]})"),
         {L"RoutingMap node should be array type", L"Can not load device 0", playbackCtx, router0}, nullptr},
        // The second router fails: its index is named.
        {LR"({"Routers": [{"DeviceType": "Capture", "TargetDeviceName": "a", "RoutingDeviceName": "b",
              "NumChannels": 2, "SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeMs": 40,
              "CaptureRoutingDevicesInfo": {}},
             {"DeviceType": "Capture", "TargetDeviceName": "a", "RoutingDeviceName": "b",
              "CaptureRoutingDevicesInfo": []}]})",
         {L"CaptureRoutingDevicesInfo node should be object type", L"Can not load router 1"}, nullptr},
        // The tone keeps what it holds for keys of the wrong type.
        {LR"({"SinusGeneratorInfo": {"Frequency": "x", "GainDb": -6.5}})", {},
         [](const InitInfo& i) {
             // A key of the wrong type is skipped without an error, and the gain beside it is
             // still read.
             EXPECT_EQ(i.SinusGeneratorInfo.Frequency, 1000u);
             EXPECT_EQ(i.SinusGeneratorInfo.GainDb, -6.5);
         }},
        {LR"({"SinusGeneratorInfo": {"Frequency": 440, "GainDb": "loud"}})", {},
         [](const InitInfo& i) {
             // The mirror case: the frequency is taken although the gain is unusable.
             EXPECT_EQ(i.SinusGeneratorInfo.Frequency, 440u);
             EXPECT_EQ(i.SinusGeneratorInfo.GainDb, 0.0);
         }},
    };
    for (const Case& c : cases) {
        // The cases have no names, so a failure is identified by its JSON text.
        SCOPED_TRACE(testing::PrintToString(c.json));
        JSON::Value v;
        // Fatal for the whole test: text that does not parse is a mistake in the table, not a
        // result of FromJson.
        ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(c.json), v));
        InitInfo info;
        const ErrInfo result = info.FromJson(v);
        if (c.error.empty()) {
            EXPECT_TRUE(result.IsOk()) << result.GetErrorText();
        } else {
            EXPECT_FALSE(result.IsOk());
            // Comparing the vectors whole also catches a context that is missing, repeated or out
            // of order.
            EXPECT_EQ(ConfigErrorLines(result), c.error);
            // The method name is looked for in the full error text, because the lines compared
            // above do not contain it.
            EXPECT_NE(result.GetErrorText().find(L"Method=FromJson"), std::wstring::npos) << result.GetErrorText();
        }
        // Calling an empty std::function throws, so the cases with a null check must be skipped.
        if (c.check)
            c.check(info);
    }
}

}  // namespace audio_system_config_test
