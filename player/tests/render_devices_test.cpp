// Output devices and the internal parameters that hold them: what new records write, what
// reading fixtures gives, the stable text after a write and read, and which changes the running
// player can take without rebuilding its graph.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio-format.h"
#include "playdevs/inet-audio-connect-info.h"
#include "record_test_util.h"
#include "records/PlayerInternalParameters.h"
#include "records/RenderDeviceParameters.h"
#include "video-codec-type.h"
#include "video-format.h"

namespace render_devices_test {

using namespace VexoPlayer;
using karbis_record_test::Masked;
using karbis_record_test::Parse;
using karbis_record_test::Text;

// Builds fixtures partly with the records' own writer, reads them over records that already hold
// other values, and compares members or written text. The device tests come first, then
// PlayerInternalParameters, which reads a list of devices, keys them by id and names one as
// master. A read can return false and still have changed the record, so the tables check the
// result and the members separately. The last test compares a stored record with changed copies
// through CanApplyParamsImmediately, where devices held by shared pointer must be replaced and not
// changed in place.
std::wstring FormatText(media::AudioCodecType codec) {
    return Text(media::AudioFormat(codec, 48000, 2));
}

std::wstring VideoText() {
    media::VideoFormat format;
    // Sets only two members; the test that uses this text checks that a format is held, not what
    // is in it.
    format.SetCodecType(media::VideoCodecType::YUV420P);
    format.SetWidth(1280);
    return Text(format);
}

// A device entry of the list with its "Id", kind and user name, and further members.
std::wstring Entry(const std::wstring& id, const std::wstring& type, const std::wstring& more = L"") {
    // The further members go straight before the closing brace, so they must begin with a comma.
    // Nothing is escaped, so ids and types must hold no quotes or backslashes.
    return L"{\"Id\":\"" + id + L"\",\"DeviceType\":\"" + type + L"\",\"UserName\":\"" + id + L"\"" + more + L"}";
}

TEST(RenderDevice, NewDevicesWriteTheirDefaults) {
    // The id is new for each object and has to be masked. No device format is set yet, and the
    // text leaves the member out instead of writing null.
    EXPECT_EQ(Masked(Text(SoundCardDeviceParameters())),
              L"{\"Advanced\":{\"Common\":{\"OutputGain\":0.0},\"SoundCardParams\":{\"AudioBlockSizeSmpl\":480,"
              L"\"AudioBufferSizeSmpl\":4800}},\"AudioDeviceName\":\"default\",\"DeviceType\":\"SoundCardChannel\","
              L"\"Id\":\"*\",\"Role\":\"Program\",\"UserName\":\"\"}");
    EXPECT_EQ(Masked(Text(WebSocketDeviceParameters())),
              L"{\"Advanced\":{\"Common\":{\"OutputGain\":0.0},\"WebSocketDeviceParams\":{\"AudioFormat\":{"
              L"\"AudioCodecType\":\"MP3\",\"Bitrate\":256,\"Channels\":2,\"SampleRate\":44100},"
              L"\"SendAudioDataPeriodMs\":100}},\"AudioDeviceName\":\"default\",\"DeviceType\":\"WebSocketChannel\","
              L"\"Id\":\"*\",\"Role\":\"Program\",\"UserName\":\"\"}");
    // A new device has no connection info and writes none. One that has been read writes an empty
    // stream list, as a later test shows.
    EXPECT_EQ(Masked(Text(InternetDeviceParameters())),
              L"{\"Advanced\":{\"Common\":{\"OutputGain\":0.0}},\"AudioDeviceName\":\"default\","
              L"\"DeviceType\":\"InternetChannel\",\"Id\":\"*\",\"Role\":\"Program\",\"UserName\":\"\"}");
    // The internal parameters key their devices by id, so two devices with the same id would
    // collapse into one.
    EXPECT_NE(SoundCardDeviceParameters().Id, SoundCardDeviceParameters().Id);
}

TEST(RenderDevice, SoundCardFormatIsPcmOrKeptAndRoleFallsBackToProgram) {
    const std::wstring pcm = FormatText(media::AudioCodecType::PCM16Fixed);
    const std::wstring mp3 = FormatText(media::AudioCodecType::MP3);
    struct Case {
        std::wstring json;
        bool formatAfter;  // a PCM format held afterwards
        DeviceRole role;
        uint32_t buffer;
    };
    // The MP3 row keeps the held PCM format but still takes the buffer size beside it. A
    // SoundCardParams object without a format clears the held one, whereas a missing object leaves
    // it. Role names are case-sensitive: "pfl" gives Program, not the held Mpx, while a missing
    // Role keeps Mpx.
    const Case cases[] = {
        {L"{\"Role\":\"WebPfl\",\"Advanced\":{\"SoundCardParams\":{\"AudioDeviceFormat\":" + pcm + L"}}}", true,
         DeviceRole::WebPfl, 4800},
        {L"{\"Role\":\"Pfl\",\"Advanced\":{\"SoundCardParams\":{\"AudioDeviceFormat\":" + mp3 +
             L",\"AudioBufferSizeSmpl\":960}}}",
         true, DeviceRole::Pfl, 960},
        {L"{\"Role\":\"pfl\",\"Advanced\":{\"SoundCardParams\":{}}}", false, DeviceRole::Program, 4800},
        {L"{}", true, DeviceRole::Mpx, 4800},  // nothing present: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        SoundCardDeviceParameters device;
        // Neither the default role nor a format from the fixtures, so a kept value differs from
        // one that was read or reset.
        device.Role = DeviceRole::Mpx;
        device.SoundCardParams.AudioDeviceFormat =
            std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 44100, 2);
        // A refused format or an unknown role does not fail the read; the caller gets true and the
        // fallback.
        EXPECT_TRUE(device.SetFromJson(Parse(c.json)));
        EXPECT_EQ(device.SoundCardParams.AudioDeviceFormat != nullptr, c.formatAfter);
        if (device.SoundCardParams.AudioDeviceFormat) {
            EXPECT_TRUE(device.SoundCardParams.AudioDeviceFormat->IsPcmAudioFormat());
        }
        EXPECT_EQ(device.Role, c.role);
        EXPECT_EQ(device.SoundCardParams.AudioBufferSizeSmpl, c.buffer);
        karbis_record_test::ExpectStableRoundTrip(device);
    }
}

TEST(RenderDevice, InternetDeviceReadWithoutConnectInfoWritesAnEmptyOne) {
    InternetDeviceParameters device;
    EXPECT_TRUE(device.SetFromJson(Parse(L"{\"Id\":\"a\"}")));
    // The read made this object, since a new device has none. The lines below go through the
    // pointer, so the test stops if it is null.
    ASSERT_NE(device.ConnectInfo, nullptr);
    EXPECT_NE(Text(device).find(L"\"ConnectInfo\":{\"Streams\":[]}"), std::wstring::npos);

    // Streams numbered 1 and 3: the second entry is no server and is left out; "HTTPS" is no
    // protocol name.
    const std::wstring info =
        L"{\"ConnectInfo\":{\"Streams\":[{\"ServerType\":\"Icecast\",\"Address\":\"h\",\"Port\":8000,"
        L"\"Protocol\":\"HTTPS\"},{\"ServerType\":\"None\"},{\"ServerType\":\"Shoutcast\",\"Protocol\":\"https\"}]}}";
    EXPECT_TRUE(device.SetFromJson(Parse(info)));
    ASSERT_EQ(device.ConnectInfo->Streams.size(), 2u);
    // The number is the place in the JSON list, counted from 1, not the index in Streams: the
    // third entry lands at index 1 and is still called 3.
    EXPECT_EQ(device.ConnectInfo->Streams[0]->StreamName, "internet-stream-1");
    EXPECT_EQ(device.ConnectInfo->Streams[1]->StreamName, "internet-stream-3");
    // Protocol names are case-sensitive as well: the upper-case one falls back to Http, the
    // lower-case one in the last entry is taken.
    EXPECT_EQ(device.ConnectInfo->Streams[0]->Protocol, media::InternetProtocol::Http);
    EXPECT_EQ(device.ConnectInfo->Streams[1]->Protocol, media::InternetProtocol::Https);
    karbis_record_test::ExpectStableRoundTrip(device);
    // A mistyped connection member ends its read without failing the device.
    EXPECT_TRUE(device.SetFromJson(Parse(L"{\"ConnectInfo\":{\"Genre\":5}}")));
}

TEST(PlayerInternalParametersRecord, NewRecordWritesItsDefaults) {
    const PlayerInternalParameters record;
    // Nothing needs masking, because a new record has no devices and an empty master id.
    // FillGapWithRetrChan is written as 1 although the member holds 0: the text counts channels
    // from 1.
    EXPECT_EQ(Text(record),
              L"{\"Advanced\":{\"CrossfadeParameters\":{\"FadeGainMinDb\":-40.0,\"FadeOutDurationSec\":1.0,"
              L"\"RetrFadeInDurationSec\":1.0,\"RetrFadeOutDurationSec\":1.0},\"DiskSpaceParameters\":{"
              L"\"DiskAnalyzeName\":\"\",\"FreeSpaceAvailable\":1024},\"GapFillerParameters\":{"
              L"\"FillGapWithMusicOn\":true,\"FillGapWithRetrChan\":1,\"FillGapWithRetrOn\":false},"
              L"\"MixerParameters\":{\"MixerBlockSizeSmpl\":480},\"MpxThreadBufferMs\":50.0,\"MpxThreadEnable\":true,"
              L"\"OutputGain\":0.0,\"PreloadPeriodMs\":100,\"PreloadTimeMs\":1000,\"ScheduleParameters\":{"
              L"\"SchedulePeriodOffset\":1,\"UseLocalNetwork\":true}},\"MasterRenderId\":\"\","
              L"\"PlayerType\":\"AudioPlayer\",\"RenderDevices\":[]}");
    // The multiplier comes from decibels of amplitude: 10^(-40 / 20) = 0.01.
    EXPECT_NEAR(record.Advanced.CrossfadeParameters.FadeGainMinMult(), 0.01, 1e-9);
}

TEST(PlayerInternalParametersRecord, ReadingDeviceListsAndOlderForm) {
    std::wstring many = L"{\"MasterRenderId\":\"d0\",\"RenderDevices\":[";
    // Runs from 0 to 64 inclusive, which makes 65 devices. The read refuses such a list whole and
    // does not keep a first part of it.
    for (int i = 0; i <= 64; ++i)
        many += (i ? L"," : L"") + Entry(L"d" + std::to_wstring(i), L"SoundCardChannel");
    many += L"]}";
    struct Case {
        std::wstring json;
        bool result;
        std::wstring master;
        size_t devices;
        AudioDeviceType firstType;
    };
    const auto T = AudioDeviceType::SoundCardChannel;
    // An empty list, a list of the wrong type, too many devices or a master not in the list gives
    // false, yet the master id has already been taken. Of two entries with one id the later wins.
    // Entries of an unknown or undefined kind are skipped, and a missing kind means sound card.
    // Without RenderDevices the object itself is read as a single device, whose id becomes the
    // master; a web socket device in that form changes nothing and still returns true.
    const Case cases[] = {
        {L"{\"MasterRenderId\":\"a\",\"RenderDevices\":[]}", false, L"a", 0, T},
        {L"{\"MasterRenderId\":\"a\",\"RenderDevices\":{}}", false, L"a", 0, T},
        {L"{\"MasterRenderId\":\"a\",\"RenderDevices\":[" + Entry(L"a", L"InternetChannel") + L"," +
             Entry(L"a", L"WebSocketChannel") + L"]}",
         true, L"a", 1, AudioDeviceType::WebSocketChannel},
        {L"{\"MasterRenderId\":\"zz\",\"RenderDevices\":[" + Entry(L"a", L"SoundCardChannel") + L"]}", false, L"zz",
         1, T},
        {L"{\"MasterRenderId\":\"b\",\"RenderDevices\":[" + Entry(L"a", L"Undefined") + L"," + Entry(L"x", L"Sound") +
             L",{\"Id\":\"b\"}]}",
         true, L"b", 1, T},
        {L"{\"DeviceType\":\"InternetChannel\",\"Id\":\"old\",\"AudioDeviceName\":\"cast\"}", true, L"old", 1,
         AudioDeviceType::InternetChannel},
        {L"{\"Id\":\"card\"}", true, L"card", 1, T},
        {L"{\"DeviceType\":\"WebSocketChannel\",\"Id\":\"ws\"}", true, L"kept", 0, T},
        {many, false, L"d0", 0, T},
    };
    for (const Case& c : cases) {
        // Cut because the row with 65 devices would flood the trace; a shorter text is shown
        // whole.
        SCOPED_TRACE(text::UTF16_UTF8(c.json.substr(0, 200)));
        PlayerInternalParameters record;
        // Shows whether the read set the master at all; only the web socket row in the
        // single-device form leaves it.
        record.MasterRenderId = L"kept";
        EXPECT_EQ(record.SetFromJson(Parse(c.json)), c.result);
        EXPECT_EQ(record.MasterRenderId, c.master);
        // Stops the test on a wrong count, since begin() of an empty map must not be dereferenced
        // below. For rows without devices the kind in the table is only a filler.
        ASSERT_EQ(record.RenderDevices.size(), c.devices);
        if (c.devices > 0) {
            EXPECT_EQ(record.RenderDevices.begin()->second->GetDeviceType(), c.firstType);
        }
    }
}

TEST(PlayerInternalParametersRecord, AdvancedReadingTakesEverySettingButACompressedMixerFormat) {
    const std::wstring pcm = FormatText(media::AudioCodecType::PCM16Fixed);
    const std::wstring mp3 = FormatText(media::AudioCodecType::MP3);
    struct Case {
        std::wstring advanced;
        uint32_t heldChannel;
        bool mixerFormat;
        uint32_t blockSize;
    };
    // The channel is counted from 1 in the text and from 0 in memory: 3 is held as 2, and 0 stays
    // 0 instead of wrapping below zero. An MP3 mixer format drops the whole mixer object, so the
    // 960 beside it is not taken and the block size stays 480.
    const Case cases[] = {
        {L"{\"GapFillerParameters\":{\"FillGapWithRetrChan\":3}}", 2, false, 480},
        {L"{\"GapFillerParameters\":{\"FillGapWithRetrChan\":0}}", 0, false, 480},
        {L"{\"MixerParameters\":{\"AudioFormat\":" + pcm + L",\"MixerBlockSizeSmpl\":960}}", 0, true, 960},
        {L"{\"MixerParameters\":{\"AudioFormat\":" + mp3 + L",\"MixerBlockSizeSmpl\":960}}", 0, false, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.advanced));
        PlayerInternalParameters record;
        // The list and a matching master are needed for a true result; without RenderDevices the
        // object would be read as a single device.
        const std::wstring json = L"{\"MasterRenderId\":\"a\",\"RenderDevices\":[" +
                                  Entry(L"a", L"SoundCardChannel") + L"],\"Advanced\":" + c.advanced + L"}";
        EXPECT_TRUE(record.SetFromJson(Parse(json)));
        EXPECT_EQ(record.Advanced.GapFillerParameters.FillGapWithRetrChan, c.heldChannel);
        EXPECT_EQ(record.Advanced.MixerParameters.AudioFormat != nullptr, c.mixerFormat);
        EXPECT_EQ(record.Advanced.MixerParameters.MixerBlockSizeSmpl, c.blockSize);
        // The channel shift has to cancel out: held 2 is written as 3 and read as 2 again. The row
        // read from 0 is written as 1 and also comes back as 0.
        karbis_record_test::ExpectStableRoundTrip(record);
    }
}

TEST(PlayerInternalParametersRecord, DevicesWrittenByUserNameAndVideoDevicesKeepTheirFormat) {
    // The list order z, v, c is the reverse of the expected one, so output in list order would
    // fail. Entry uses the id as user name too, which lets the search below find each device.
    const std::wstring json = L"{\"MasterRenderId\":\"v\",\"RenderDevices\":[" + Entry(L"z", L"WebSocketChannel") +
                              L"," + Entry(L"v", L"SoundCardChannel", L",\"VideoDeviceFormat\":" + VideoText()) +
                              L"," + Entry(L"c", L"InternetChannel") + L"]}";
    PlayerInternalParameters record;
    ASSERT_TRUE(record.SetFromJson(Parse(json)));
    // The entry says SoundCardChannel; it is the VideoDeviceFormat member that makes the reader
    // create a video device. The cast gives null for a plain sound card, which the next check
    // catches.
    const auto* video = dynamic_cast<const VideoDeviceParameters*>(record.RenderDevices.at(L"v").get());
    ASSERT_NE(video, nullptr);
    EXPECT_NE(video->VideoDeviceFormat, nullptr);
    const std::wstring written = Text(record);
    EXPECT_LT(written.find(L"\"UserName\":\"c\""), written.find(L"\"UserName\":\"v\""));
    EXPECT_LT(written.find(L"\"UserName\":\"v\""), written.find(L"\"UserName\":\"z\""));
    EXPECT_NE(written.find(L"\"VideoDeviceFormat\""), std::wstring::npos);
    karbis_record_test::ExpectStableRoundTrip(record);
}

// The stored record's sound card, replaced by a copy the caller may change.
SoundCardDeviceParameters& CardOf(PlayerInternalParameters& p) {
    // The map holds shared pointers, so a copied record can point at the same device as the stored
    // one. A change in place would then alter both sides of the comparison and hide the
    // difference. The cast is not checked at run time: the "card" entry must be a sound card.
    auto copy = std::make_shared<SoundCardDeviceParameters>(
        static_cast<const SoundCardDeviceParameters&>(*p.RenderDevices.at(L"card")));
    p.RenderDevices[L"card"] = copy;
    return *copy;
}

// One table over the internal parameters and their devices: each row changes a copy of the
// stored record and says whether the running player can take it.
TEST(CanApplyParamsImmediately, InternalParametersAndDevices) {
    PlayerInternalParameters stored;
    auto card = std::make_shared<SoundCardDeviceParameters>();
    // Fixed ids replace the generated ones, so the rows below can look the devices up by name.
    card->Id = L"card";
    auto cast = std::make_shared<InternetDeviceParameters>();
    cast->Id = L"cast";
    // A new internet device holds no connection info, so it must be made before a stream can be
    // added.
    cast->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
    auto icecast = std::make_shared<media::IcecastStreamConnectInfo>();
    icecast->Password = "old";
    cast->ConnectInfo->Streams.push_back(icecast);
    auto socket = std::make_shared<WebSocketDeviceParameters>();
    socket->Id = L"socket";
    stored.RenderDevices = {{card->Id, card}, {cast->Id, cast}, {socket->Id, socket}};
    stored.MasterRenderId = L"card";

    using Change = void (*)(PlayerInternalParameters&);
    struct Case {
        const char* what;
        Change change;
        bool immediate;
    };
    // Gains, names shown to the user, preload time, fades, the master and the mixer format can
    // change while playing. Device formats, buffers, roles, connections and the set or kind of
    // devices cannot. The mixer format and the mixer block size fall on different sides, so the
    // mixer settings cannot be judged as one group. A new setting needs a row here with its own
    // answer.
    const Case cases[] = {
        {"nothing", [](PlayerInternalParameters&) {}, true},
        {"device gain", [](PlayerInternalParameters& p) { CardOf(p).Common.OutputGain = -3.0; }, true},
        {"device user name", [](PlayerInternalParameters& p) { CardOf(p).UserName = L"Studio"; }, true},
        {"output gain", [](PlayerInternalParameters& p) { p.Advanced.OutputGain = 2.0; }, true},
        {"preload", [](PlayerInternalParameters& p) { p.Advanced.PreloadTimeMs = 3000; }, true},
        {"mixer format",
         [](PlayerInternalParameters& p) {
             p.Advanced.MixerParameters.AudioFormat =
                 std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 48000, 2);
         },
         true},
        {"master", [](PlayerInternalParameters& p) { p.MasterRenderId = L"socket"; }, true},
        {"fades", [](PlayerInternalParameters& p) { p.Advanced.CrossfadeParameters.FadeOutDurationSec = 3; }, true},
        {"block size", [](PlayerInternalParameters& p) { CardOf(p).SoundCardParams.AudioBlockSizeSmpl = 960; }, false},
        {"buffer size", [](PlayerInternalParameters& p) { CardOf(p).SoundCardParams.AudioBufferSizeSmpl = 1; }, false},
        {"device format",
         [](PlayerInternalParameters& p) {
             // The stored card has no format, so going from none to one already counts as a
             // change; for the mixer format above it does not.
             CardOf(p).SoundCardParams.AudioDeviceFormat =
                 std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 48000, 2);
         },
         false},
        {"device name", [](PlayerInternalParameters& p) { CardOf(p).AudioDeviceName = L"hw:1"; }, false},
        {"role", [](PlayerInternalParameters& p) { CardOf(p).Role = DeviceRole::Pfl; }, false},
        {"type", [](PlayerInternalParameters& p) { p.PlayerType = PlayerType::VideoPlayer; }, false},
        {"device count", [](PlayerInternalParameters& p) { p.RenderDevices.erase(L"socket"); }, false},
        {"device kind",
         [](PlayerInternalParameters& p) {
             auto other = std::make_shared<InternetDeviceParameters>();
             // Takes the card's id, so the kind of device is the difference under test and the
             // number and keys of the devices stay the same.
             other->Id = L"card";
             p.RenderDevices[L"card"] = other;
         },
         false},
        {"mixer block size", [](PlayerInternalParameters& p) { p.Advanced.MixerParameters.MixerBlockSizeSmpl = 1; }, false},
        {"mpx buffer", [](PlayerInternalParameters& p) { p.Advanced.MpxThreadBufferMs = 80.0f; }, false},
        {"schedule window",
         [](PlayerInternalParameters& p) { p.Advanced.ScheduleParameters.SchedulePeriodOffset = 2; },
         false},
        {"icecast password",
         [](PlayerInternalParameters& p) {
             auto copy = std::make_shared<InternetDeviceParameters>(
                 static_cast<const InternetDeviceParameters&>(*p.RenderDevices.at(L"cast")));
             // Copying the device copies only the pointer to its connection info, so that is
             // copied too. The row also relies on this copy having its own stream objects: if they
             // were shared, the new password would reach the stored record and no difference would
             // be seen.
             copy->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>(*copy->ConnectInfo);
             copy->ConnectInfo->Streams[0]->Password = "new";
             p.RenderDevices[L"cast"] = copy;
         },
         false},
        {"websocket bit rate",
         [](PlayerInternalParameters& p) {
             auto copy = std::make_shared<WebSocketDeviceParameters>(
                 static_cast<const WebSocketDeviceParameters&>(*p.RenderDevices.at(L"socket")));
             // A new web socket device uses 256, so this is a real change.
             copy->WebSocketDeviceParams.AudioFormat.Bitrate = 128;
             p.RenderDevices[L"socket"] = copy;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the stored record again, so changes do not add up from row to row.
        PlayerInternalParameters newer = stored;
        c.change(newer);
        EXPECT_EQ(stored.CanApplyParamsImmediately(newer), c.immediate);
    }

    // A stored video device against the sound-card device a list read back gives.
    VideoDeviceParameters video;
    SoundCardDeviceParameters plain;
    // New devices have different ids, so they are made equal to leave only the class and the video
    // format to compare.
    plain.Id = video.Id;
    EXPECT_TRUE(video.CanApplyParamsImmediately(plain));
    video.VideoDeviceFormat = std::make_shared<media::VideoFormat>();
    // The stored device now has a format that the sound card cannot carry. Before it was set, the
    // difference in class alone did not stop the change.
    EXPECT_FALSE(video.CanApplyParamsImmediately(plain));
    VideoDeviceParameters videoAgain = video;
    // The same format on both sides is accepted, so it is the difference that refuses above and
    // not the mere presence of a video format.
    EXPECT_TRUE(video.CanApplyParamsImmediately(videoAgain));
}

}  // namespace render_devices_test
