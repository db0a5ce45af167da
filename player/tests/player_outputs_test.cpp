// The player's outputs beside the programme, each built by a running brain from its stored
// records: the PFL and web PFL mixers and their devices, the WebSocket audio output (its
// messages taken from the WebSocket controller's sink and decoded by ffmpeg) and the internet
// output streaming to Debian's icecast2.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

#include "../../subm_libmediaelem/tests/icecast_server.h"
#include "../../subm_libmediaelem/tests/stream_probe.h"
#include "PlayerElement.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "notify/WebSocketController.h"
#include "playdevs/inet-audio-connect-info.h"
#include "render_test_util.h"

namespace player_outputs_test {

using render_test_util::Device;
using render_test_util::kLong;
using render_test_util::LogCount;
using render_test_util::OutputFile;
using render_test_util::Record;
using render_test_util::RenderBrain;
namespace sfs = std::filesystem;
using render_test_util::SoxPeakDb;
using render_test_util::ToneSource;
using VexoPlayer::DeviceRole;
using VexoPlayer::PlayerInternalParameters;

// One chunk of a WebSocket message.
struct Chunk {
    std::string Tag;
    std::string Payload;
};

// Splits a message into chunks of a 4-byte tag, a 4-byte little-endian payload length and the
// payload. A "tokn" chunk with a 36-byte id takes 44 bytes, so the next chunk starts at 44. An
// empty message gives an empty list.
std::vector<Chunk> Chunks(const std::vector<uint8_t>& message) {
    std::vector<Chunk> chunks;
    size_t at = 0;
    while (at + 8 <= message.size()) {
        // Each byte is widened to uint32_t before the shift, so a high byte of 0x80 or more does
        // not shift into the sign bit of an int.
        const uint32_t length =
            uint32_t(message[at + 4]) | uint32_t(message[at + 5]) << 8 | uint32_t(message[at + 6]) << 16 |
            uint32_t(message[at + 7]) << 24;
        // A length that runs past the end stops the walk before the payload is copied; `at` then
        // stays short of the message size and the check after the loop reports it.
        if (at + 8 + length > message.size())
            break;
        chunks.push_back({std::string(message.begin() + long(at), message.begin() + long(at + 4)),
                          std::string(message.begin() + long(at + 8), message.begin() + long(at + 8 + length))});
        at += 8 + length;
    }
    EXPECT_EQ(at, message.size()) << "a message that is not whole chunks";
    return chunks;
}

// Reads a little-endian number; the caller makes sure that four bytes exist from `at`. The uint8_t
// casts matter where char is signed: 44100 is stored as 44 AC 00 00, and AC would otherwise widen
// to a negative value and spoil the upper bytes.
uint32_t U32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// The messages the WebSocket controller sent, kept until `limit` bytes of "mdat" of the device
// `id` came.
class MessageSink {
public:
    MessageSink(std::string id, size_t limit) : _id(std::move(id)), _limit(limit) {}
    // Runs while messages are being delivered, as the test polls MdatBytes, hence the lock around
    // both the count and the list.
    void Take(const std::vector<uint8_t>& message) {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<Chunk> chunks = Chunks(message);
        // The leading "tokn" chunk says which device the message belongs to. Messages of other
        // devices are stored as well but do not count towards the limit.
        const bool mine = !chunks.empty() && chunks[0].Tag == "tokn" && chunks[0].Payload == _id;
        for (const Chunk& chunk : chunks)
            if (mine && chunk.Tag == "mdat") {
                // The limit is tested before the payload is added, so the message that crosses it
                // is kept whole: with a limit of 96000 and 95900 bytes so far, 400 more give
                // 96300. After that the device's "mdat" messages are dropped entirely, while its
                // other messages are still stored.
                if (_mdatBytes >= _limit)
                    return;
                _mdatBytes += chunk.Payload.size();
            }
        _messages.push_back(std::move(chunks));
    }
    size_t MdatBytes() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _mdatBytes;
    }
    // Hands out a copy made under the lock, so the caller can walk it while further messages
    // arrive.
    std::vector<std::vector<Chunk>> Messages() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _messages;
    }

private:
    const std::string _id;
    const size_t _limit;
    std::mutex _mutex;
    size_t _mdatBytes = 0;
    std::vector<std::vector<Chunk>> _messages;
};

// Sets only the codec of the audio format; the other fields keep their defaults, which the "bmsg"
// check below sees as 44100 Hz, 2 channels and 256 kbit/s.
std::shared_ptr<VexoPlayer::WebSocketDeviceParameters> WebDevice(const std::wstring& userName, DeviceRole role,
                                                                 media::AudioCodecType codec) {
    auto device = std::make_shared<VexoPlayer::WebSocketDeviceParameters>();
    device->UserName = userName;
    device->Role = role;
    device->WebSocketDeviceParams.AudioFormat.AudioCodecType = codec;
    return device;
}

// FindController gives null when the id is absent or belongs to another class. Throwing ends the
// test with a clear message instead of returning a reference to nothing.
VexoPlayer::WebSocketController& WebSocket(RenderBrain& owner) {
    auto* web = owner.Brain().FindController<VexoPlayer::WebSocketController>(10);
    if (!web)
        throw std::runtime_error("no WebSocket controller");
    return *web;
}

// Takes the same PFL calls through three brains: one without a render, one whose render has no PFL
// mixers, and one with both mixers. The first two must answer with false or an empty map.
TEST(PlayerOutputs, PflStatesSwitchesAndEvent28) {
    {
        RenderBrain owner;  // no render
        // Start-up has stored its default devices; without the record there is nothing to build.
        owner.Brain().GetKeyStorage()->SetAnyTypeValue(VexoPlayer::PlayerInternalParametersTypeId, nullptr, nullptr);
        owner.Start();
        // The render is built on the player controller's own queue, so Start can return before the
        // missing record is noticed; the log line shows that the attempt was made.
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return LogCount(L"no PlayerInternalParameters stored") > 0; }, kLong));
        EXPECT_TRUE(owner.player->GetPflStates(false).empty());
        EXPECT_FALSE(owner.player->SetPflOn(L"src", true, false));
    }
    {
        RenderBrain owner;  // no PFL devices
        owner.Store(Record({Device(L"Main", L"Null", DeviceRole::Program)}));
        ASSERT_TRUE(owner.StartAndWaitForRender());
        EXPECT_FALSE(owner.player->AddPflSource(false, L"src", L"Studio", std::make_shared<ToneSource>(0.5f)));
        // Baselines for the two log lines, because only the difference shows that each refused
        // switch below logs exactly once and names its own mixer.
        const size_t before = LogCount(L"_pflMixerPtr=null");
        const size_t beforeWeb = LogCount(L"_webPflMixerPtr=null");
        EXPECT_FALSE(owner.player->SetPflOn(L"src", true, false));
        EXPECT_FALSE(owner.player->SetPflOn(L"src", true, true));
        EXPECT_EQ(LogCount(L"_pflMixerPtr=null"), before + 1);
        EXPECT_EQ(LogCount(L"_webPflMixerPtr=null"), beforeWeb + 1);
        EXPECT_TRUE(owner.player->GetPflStates(true).empty());
    }

    // The programme on "Null", the PFL on a file PCM, the web PFL on another "Null".
    RenderBrain owner;
    OutputFile out("KARBIS_PLAYER_OUT_FILE", owner.Folder() / "pfl.raw");
    std::mutex eventsMutex;
    std::vector<std::tuple<std::wstring, bool, bool>> events;
    // Registered before the start, so no switch event can be missed. The handler appends under the
    // mutex because the test polls the list meanwhile.
    owner.Brain().AddEventHandler(VexoPlayer::EventIds::Pfl, [&](const Sync::Event& event) {
        const auto& pfl = static_cast<const VexoPlayer::PflEvent&>(event);
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.emplace_back(pfl.SourceId, pfl.On, pfl.Web);
    });
    owner.Store(Record({Device(L"Main", L"Null", DeviceRole::Program),
                        Device(L"Pfl", L"karbis_player_out", DeviceRole::Pfl),
                        Device(L"Web", L"Null", DeviceRole::WebPfl)}));
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_EQ(owner.player->GetPlayingDeviceIds().size(), 3u);
    // "ch-2" goes in before "ch-1" on purpose of the check below: the states come back in a map,
    // ordered by id and not by time of adding. The web mixer takes its own "ch-1", independent of
    // the one in the PFL mixer.
    ASSERT_TRUE(owner.player->AddPflSource(false, L"ch-2", L"Studio B", std::make_shared<ToneSource>(0.5f)));
    ASSERT_TRUE(owner.player->AddPflSource(false, L"ch-1", L"Studio A", std::make_shared<ToneSource>(0.5f)));
    ASSERT_TRUE(owner.player->AddPflSource(true, L"ch-1", L"Studio A", std::make_shared<ToneSource>(0.5f)));

    using States = std::map<std::wstring, VexoPlayer::PflSourceState>;
    auto Summary = [](const States& states) {
        std::wstring text;
        for (const auto& [id, state] : states)
            text += id + L"=" + state.DisplayName + (state.On ? L":on " : L":off ");
        return text;
    };
    EXPECT_EQ(Summary(owner.player->GetPflStates(false)), L"ch-1=Studio A:off ch-2=Studio B:off ");
    EXPECT_EQ(Summary(owner.player->GetPflStates(true)), L"ch-1=Studio A:off ");

    // Muted while off: the PFL file holds silence.
    const uintmax_t silentFrom = out.Size();
    // 48000 * 8 bytes are one second of the file: 48000 frames of two 4-byte samples. Waiting for
    // that much growth leaves a full second to measure.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= silentFrom + 48000 * 8; }, kLong));
    // The byte position becomes the start time in seconds: 768000 / 384000 is 2.0.
    EXPECT_LT(SoxPeakDb(out.Path(), 48000, 2, double(silentFrom) / (48000 * 8)), -90.0);

    struct Switch {
        const wchar_t* id;
        bool on;
        bool web;
        bool answer;
    };
    // "ch-1" goes on in both mixers and then off in the web mixer only, so the final states differ
    // and a switch that reached the wrong mixer would show. "missing" is in neither mixer and must
    // be refused.
    const Switch switches[] = {
        {L"ch-1", true, false, true}, {L"ch-1", true, true, true}, {L"missing", true, false, false},
        {L"ch-1", false, true, true},
    };
    for (const Switch& s : switches)
        EXPECT_EQ(owner.player->SetPflOn(s.id, s.on, s.web), s.answer) << text::UTF16_UTF8(s.id);
    EXPECT_EQ(Summary(owner.player->GetPflStates(false)), L"ch-1=Studio A:on ch-2=Studio B:off ");
    EXPECT_EQ(Summary(owner.player->GetPflStates(true)), L"ch-1=Studio A:off ");
    // Each switch queued its event 28, the refused one too, in order.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return events.size() == std::size(switches);
    }, kLong));
    for (size_t i = 0; i < std::size(switches); ++i)
        EXPECT_EQ(events[i], std::make_tuple(std::wstring(switches[i].id), switches[i].on, switches[i].web));

    // On: the PFL device plays the source (0.5 = -6.02 dBFS).
    const uintmax_t onFrom = out.Size();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= onFrom + 48000 * 8; }, kLong));
    owner.Stop();
    // The measurement starts 0.1 s after the noted position, to leave out sound from around the
    // switch itself.
    EXPECT_NEAR(SoxPeakDb(out.Path(), 48000, 2, double(onFrom) / (48000 * 8) + 0.1), -6.02, 0.1);
}

// "tokn" + "bmsg" first, then "mdat" messages of whole frames that ffmpeg decodes to the tone;
// a web PFL switch sends "wpfl".
TEST(PlayerOutputs, WebSocketSendsFormatThenMp3FramesOfTheProgramme) {
    if (std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg not available";
    RenderBrain owner;
    const auto web = WebDevice(L"Browser", DeviceRole::Program, media::AudioCodecType::MP3);
    const auto webPfl = WebDevice(L"Browser PFL", DeviceRole::WebPfl, media::AudioCodecType::MP3);
    // 3 s at 256 kbit/s.
    const std::string id = text::UTF16_UTF8(web->Id);
    // 3 * 256000 / 8 is 96000 bytes, the same amount the wait below asks for; a smaller limit here
    // would let that wait run out.
    MessageSink sink(id, 3 * 256000 / 8);
    // Set before the start, so that the "bmsg" sent ahead of the first audio is not lost.
    WebSocket(owner).SetMessageSink([&](const std::vector<uint8_t>& message) { sink.Take(message); });
    owner.Store(Record({Device(L"Main", L"Null", DeviceRole::Program), web, webPfl}));
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_EQ(owner.player->GetPlayingDeviceIds().size(), 3u);
    owner.PlayTone(0.5f);
    ASSERT_TRUE(owner.player->AddPflSource(true, L"ch-1", L"Studio A", std::make_shared<ToneSource>(0.5f)));
    ASSERT_TRUE(owner.player->SetPflOn(L"ch-1", true, true));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return sink.MdatBytes() >= 3 * 256000 / 8; }, kLong));
    owner.Stop();
    // The callback refers to the local `sink`, which is destroyed before `owner`, so the
    // controller must let go of it first.
    WebSocket(owner).SetMessageSink({});

    std::string mp3;
    std::vector<std::string> first;  // the tags after "tokn" of the device's first messages
    size_t wpfl = 0;
    for (const std::vector<Chunk>& message : sink.Messages()) {
        ASSERT_EQ(message.size(), 2u);
        ASSERT_EQ(message[0].Tag, "tokn");
        if (message[0].Payload != id)
            continue;
        // "wpfl" is skipped because the switch may fall anywhere between the other messages; only
        // the order of format and audio is fixed.
        if (first.size() < 2 && message[1].Tag != "wpfl")
            first.push_back(message[1].Tag);
        if (message[1].Tag == "bmsg") {
            // Four little-endian 32-bit numbers: codec, sample rate, channels and kbit/s, at
            // offsets 0, 4, 8 and 12.
            ASSERT_EQ(message[1].Payload.size(), 16u);
            EXPECT_EQ(U32(message[1].Payload, 0), uint32_t(media::AudioCodecType::MP3));
            EXPECT_EQ(U32(message[1].Payload, 4), 44100u);
            EXPECT_EQ(U32(message[1].Payload, 8), 2u);
            EXPECT_EQ(U32(message[1].Payload, 12), 256u);
        } else if (message[1].Tag == "wpfl") {
            // A byte 1 for "on", then the source id. The literal is split because a hex escape
            // takes in every hex digit after it, so "\x01ch-1" would swallow the "c".
            EXPECT_EQ(message[1].Payload, std::string("\x01") + "ch-1");
            ++wpfl;
        } else {
            ASSERT_EQ(message[1].Tag, "mdat");
            // Whole frames: each message starts on a frame header.
            ASSERT_GE(message[1].Payload.size(), 4u);
            EXPECT_EQ(uint8_t(message[1].Payload[0]), 0xFF);
            // An MPEG audio frame header starts with eleven set bits: the whole first byte and the
            // top three bits of the second.
            EXPECT_EQ(uint8_t(message[1].Payload[1]) & 0xE0, 0xE0);
            mp3 += message[1].Payload;
        }
    }
    EXPECT_EQ(first, (std::vector<std::string>{"bmsg", "mdat"}));
    EXPECT_EQ(wpfl, 1u);  // the web PFL output's own messages carry the same, under its id

    const sfs::path file = owner.Folder() / "ws.mp3";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(file, std::ios::binary) << mp3;
    const sfs::path pcm = owner.Folder() / "ws.f32";
    // Keeps just the left channel as 32-bit floats, so one value is one frame and 44100 values are
    // one second for the script below.
    const karbis_test::CommandResult decode = karbis_test::RunCapturing(
        "ffmpeg -v error -y -i '" + file.string() + "' -af 'pan=mono|c0=FL' -f f32le '" + pcm.string() + "'");
    ASSERT_EQ(decode.exitCode, 0) << decode.output;
    // Duration, and the strongest frequency of the last second.
    const karbis_test::CommandResult check = karbis_test::RunCapturing(
        "/usr/bin/python3 -c \"import numpy as n; x=n.fromfile('" + pcm.string() +
        "', dtype='<f4'); t=x[-44100:]; s=n.abs(n.fft.rfft(t*n.hanning(len(t)))); "
        "print(len(x)/44100.0, n.argmax(s)*44100.0/len(t), float(n.max(n.abs(t))))\"");
    ASSERT_EQ(check.exitCode, 0) << check.output;
    // The zeros stay if the script's output cannot be read, and the checks below then fail.
    double seconds = 0, peakHz = 0, amplitude = 0;
    std::istringstream(check.output) >> seconds >> peakHz >> amplitude;
    // The frames decode to the time their bytes stand for at 256 kbit/s: at least the 3 s waited
    // for, and more by the last message, which on a busy machine may carry a few frames more.
    const double sent = double(mp3.size()) * 8.0 / 256000.0;
    EXPECT_GE(sent, 3.0);
    EXPECT_NEAR(seconds, sent, 0.15);
    // The spectrum covers 44100 samples at 44100 Hz, so its steps are 1 Hz wide and the tolerance
    // is two steps.
    EXPECT_NEAR(peakHz, 1000.0, 2.0);
    EXPECT_NEAR(amplitude, 0.5, 0.05);
}

// A device that fails its init is left out of the render, not allowed to stop it: only the "Null"
// device is listed as playing, and the log gives both the failed device and the reason.
TEST(PlayerOutputs, WebSocketOfAnotherCodecFailsInitAndTheProgrammePlays) {
    RenderBrain owner;
    const auto main = Device(L"Main", L"Null", DeviceRole::Program);
    const auto aac = WebDevice(L"Browser", DeviceRole::Program, media::AudioCodecType::AAC);
    owner.Store(Record({main, aac}));
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_EQ(owner.player->GetPlayingDeviceIds(), std::vector<std::wstring>{main->Id});
    EXPECT_EQ(LogCount(L"Can`t init render device \"Browser\""), 1u);
    EXPECT_EQ(LogCount(L"encodes MP3 only"), 1u);
    owner.PlayTone(0.5f);
    // Polled because the level rises only once the tone has reached the output; 0.49 is just under
    // the tone's amplitude of 0.5.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return owner.player->GetOutputLevel().Left > 0.49f; }, kLong));
}

// Builds an internet output for a mount on the local server. Port 0 stands for a device whose
// ConnectInfo is left null, the case that has to fail its init.
std::shared_ptr<VexoPlayer::InternetDeviceParameters> CastDevice(const std::wstring& userName, uint16_t port,
                                                                 const std::string& mount) {
    auto device = std::make_shared<VexoPlayer::InternetDeviceParameters>();
    device->UserName = userName;
    device->AudioDeviceName = L"internet-cast-transmitter";
    if (port == 0)
        return device;  // no connection settings
    device->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
    auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
    // A plain pointer back to the settings that hold this stream; it stays valid as long as the
    // device keeps this ConnectInfo.
    stream->OwnerInfo = device->ConnectInfo.get();
    stream->Address = "127.0.0.1";
    stream->Port = port;
    stream->User = "source";
    stream->Password = "hackme";
    stream->Mount = mount;
    stream->AudioFormat = {media::AudioCodecType::MP3, 44100, 2, 128};
    device->ConnectInfo->SourceName = "Karbis player test";
    device->ConnectInfo->Streams.push_back(stream);
    return device;
}

// An element with nothing but its metadata filled in, which is what the title needs: artist
// "Artist" and name "Title" reach the server as 'Artist' - 'Title'.
std::shared_ptr<VexoPlayer::PlayerElement> Element(const std::wstring& artist, const std::wstring& name) {
    auto elem = std::make_shared<media::MediaElem>();
    auto metadata = media::CreateMediaMetadataObject();
    metadata->SetArtist(artist);
    metadata->SetName(name);
    elem->SetMetadata(metadata);
    return std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), nullptr, elem, DateTime::Time{},
                                                       nullptr);
}

// The programme reaches the mount, an element's start puts its title there, a refused title
// is logged; a device without connection settings is left out once while the rest play.
TEST(PlayerOutputs, InternetOutputStreamsTheProgrammeWithTitles) {
    // Declared before the brain, so it is destroyed after it and the outputs still have their
    // server while they shut down.
    icecast_test::Icecast server;
    if (!server.Up() || std::system("command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "icecast2 or ffprobe not available";
    RenderBrain owner;
    const auto main = Device(L"Main", L"Null", DeviceRole::Program);
    const auto cast = CastDevice(L"Cast", server.Port(), "/karbis");
    const auto broken = CastDevice(L"No settings", 0, "");
    // A control byte in its user agent: its login and title requests cannot be built, so it
    // never logs in and refuses every title.
    const auto badAgent = CastDevice(L"Bad agent", server.Port(), "/other");
    badAgent->ConnectInfo->UserAgent = "agent\x01";
    owner.Store(Record({main, cast, broken, badAgent}));
    ASSERT_TRUE(owner.StartAndWaitForRender());
    const std::vector<std::wstring> playing = owner.player->GetPlayingDeviceIds();
    // The programme, the cast and the bad-agent device. The last one counts as playing although it
    // never logs in, since its init succeeds; only the device without settings is missing.
    ASSERT_EQ(playing.size(), 3u);
    EXPECT_EQ(playing[0], main->Id);
    EXPECT_EQ(std::count(playing.begin(), playing.end(), broken->Id), 0);
    EXPECT_EQ(LogCount(L"Can`t init render device \"No settings\""), 1u);
    owner.PlayTone(0.5f);
    // The mount exists only once the output has logged in, so probing it earlier would find no
    // stream.
    ASSERT_TRUE(server.WaitForSource("/karbis"));

    const stream_probe::ProbedStream probe =
        stream_probe::ProbeFirstStream("http://127.0.0.1:" + std::to_string(server.Port()) + "/karbis");
    ASSERT_TRUE(probe.parsed) << "ffprobe said: " << probe.output;
    // Codec, rate and channels are those that CastDevice put into the stream's format.
    EXPECT_EQ(probe.codec, L"mp3");
    EXPECT_EQ(probe.sampleRate, L"44100");
    EXPECT_EQ(probe.channels, 2);

    // The event is handled asynchronously, so both the title on the server and the refusal in the
    // log are waited for.
    owner.Brain().FireAsyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(Element(L"Artist", L"Title")));
    EXPECT_TRUE(server.WaitForSource("/karbis", std::string("'Artist' - 'Title'")));
    // The device with the bad agent refused it.
    EXPECT_TRUE(karbis_test::WaitUntil([&] {
        // Exactly one refusal: the cast device took the title, and the bad-agent device tried it
        // once.
        return LogCount(L"Can`t send metadata. Error: ") == 1 && LogCount(L"cannot be built from these texts") == 1;
    }, kLong));
    // Still one after all this time, so the device that failed its init was not tried again.
    EXPECT_EQ(LogCount(L"Can`t init render device \"No settings\""), 1u);
    EXPECT_GT(owner.player->GetOutputLevel().Left, 0.49f);
}

}  // namespace player_outputs_test
