// The live inputs of a running brain: retransmission channels captured from the emulation
// device "Sinus" and from an ALSA file PCM named "in_analog1" (raw samples made by sox), played
// to the emulation device "Null" and read back at the programme's level meter: switching on air
// with the fades and events 6 and 7, DTMF remote commands, silence flags, play modes with the
// state chunk, an internet channel that cannot start, gains applied live, switching during pulls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "PlayerController.h"
#include "PlayerDefaultFormats.h"
#include "PlayerElement.h"
#include "RecordingDebugLog.h"
#include "RetransmissionController.h"
#include "audiodevs/audio-device-type.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "icecast_server.h"
#include "json/json_value.h"
#include "notify/WebSocketController.h"
#include "playdevs/inet-audio-connect-info.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "records/RetransmissionChannels.h"
#include "render_test_util.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "wait_until.h"

namespace live_inputs_test {

namespace sfs = std::filesystem;
using VexoPlayer::RetransmissionChannel;
// Upper limit for the waits below, not a delay: a wait ends once its condition holds, so a
// generous limit costs time when a test is failing.
constexpr auto kLong = std::chrono::seconds(60);

// Builds a sound card channel record. Number is the key the tests later give to SetRetrOn and
// FindChannel, and it need not match the position in the stored list. The gain is in decibels:
// -6.0206 gives 10^(-6.0206/20) = 0.5, so a full-scale "Sinus" then reads 0.5 on the meter.
std::shared_ptr<RetransmissionChannel> Channel(int32_t number, const std::wstring& device, double gainDb = 0.0) {
    auto channel = std::make_shared<RetransmissionChannel>();
    channel->UserName = L"Live " + std::to_wstring(number);
    channel->Number = number;
    channel->Type = VexoPlayer::AudioDeviceType::SoundCardChannel;
    channel->Device = device;
    channel->OutputGain = gainDb;
    return channel;
}

// Changes the record in place, so call it before the record goes to LiveBrain, whose constructor
// stores the list for the brain to read at start.
void AddPattern(RetransmissionChannel& channel, const std::wstring& dtmf, VexoPlayer::RemoteCommandSwitchType type) {
    VexoPlayer::DtmfSwitchPattern pattern;
    pattern.Active = true;
    pattern.Dtmf = dtmf;
    pattern.SwitchType = type;
    channel.DtmfSwitchPatterns.push_back(pattern);
}

// What the brain's events 5, 6 and 7 carried, in order.
struct SeenEvent {
    uint32_t Id = 0;
    int32_t Channel = 0;  // 6, 7: the element's channel; 5: the channel's index
    bool Signal = false;  // 5
    // Both time flags are worked out while the event is handled, so they show the state of the
    // play log at that moment and not what it became later. They stay false when the event has no
    // element with a channel and a log.
    bool PlayTimeSet = false;
    bool FinishedSet = false;
};

// A brain with the player and retransmission controllers, its records written before it starts:
// one "Null" output (and the other devices given), short fades, the given channels and play mode.
class LiveBrain {
public:
    // Brings the brain up to the point just before Start: Init, event handlers, controllers, then
    // the stored records. Failures throw because gtest's ASSERT macros return from the function
    // and cannot be used in a constructor.
    explicit LiveBrain(std::vector<std::shared_ptr<RetransmissionChannel>> channels,
                       VexoPlayer::PlayMode mode = VexoPlayer::PlayMode::Manual,
                       const std::vector<std::shared_ptr<VexoPlayer::RenderDeviceParameters>>& moreDevices = {}) {
        // The cast assigns the base part alone, so the fields that BrainInfo adds, such as
        // DefaultConfig, keep their own values and can be set afterwards.
        static_cast<Core::BaseBrainInfo&>(_info) = _folder.Info();
        _info.DefaultConfig.NetworkMonitorEnabled = false;
        _brain = std::make_unique<VexoPlayer::Brain>(_info);
        if (!_brain->Init().IsOk())
            throw std::runtime_error("brain Init failed");
        // Handlers are added before Start so that the first render restart is counted too:
        // StartAndWaitForRender waits for that count to reach 1.
        _brain->AddEventHandler(VexoPlayer::EventIds::RenderRestarted, [this](const Sync::Event&) { ++restarts; });
        for (uint32_t id : {VexoPlayer::EventIds::RetrSignalChanged, VexoPlayer::EventIds::ElemToPlayer,
                            VexoPlayer::EventIds::PlayingFinishedElem})
            _brain->AddEventHandler(id, [this](const Sync::Event& event) { _Seen(event); });
        // The 6 and 7 here pick controllers; they are not the events 6 and 7 that SeenEvent
        // records.
        player = _brain->FindController<VexoPlayer::PlayerController>(6);
        retr = _brain->FindController<VexoPlayer::RetransmissionController>(7);
        if (!player || !retr)
            throw std::runtime_error("no player or retransmission controller");
        // "Null" is the emulation device (the tests' ALSA configuration has a card of that
        // name too); "Sinus" the emulation capture; "in_analog1" the file PCM.
        player->SetDeviceDriverOrder({media::AudioDriverType::Emulation, media::AudioDriverType::Platform});

        auto device = std::make_shared<VexoPlayer::SoundCardDeviceParameters>();
        device->UserName = L"Out";
        device->AudioDeviceName = L"Null";
        device->Role = VexoPlayer::DeviceRole::Program;
        device->SoundCardParams.AudioDeviceFormat = VexoPlayer::CreateDefaultAudioDeviceFormat();
        VexoPlayer::PlayerInternalParametersValue params;
        // The map is keyed by the device's own Id, and MasterRenderId below names the master by
        // that same Id, so the two must come from the same object.
        params.RenderDevices[device->Id] = device;
        for (const auto& more : moreDevices)
            params.RenderDevices[more->Id] = more;
        params.MasterRenderId = device->Id;
        params.Advanced.MixerParameters.AudioFormat = VexoPlayer::CreateDefaultAudioDeviceFormat();
        // Fades of 0.3 s keep the tests short, yet the level still takes time to settle after a
        // switch. That is why the tests poll the meter and do not read it once.
        params.Advanced.CrossfadeParameters.RetrFadeInDurationSec = 0.3;
        params.Advanced.CrossfadeParameters.RetrFadeOutDurationSec = 0.3;
        Put(VexoPlayer::PlayerInternalParametersTypeId, params);
        StoreChannels(std::move(channels));
        VexoPlayer::PlayerStateValue state;
        state.PlayMode = mode;
        Put(VexoPlayer::PlayerStateTypeId, state);
    }
    // The brain has to be stopped here, in the body. Members are destroyed in reverse order, so
    // _seen and _mutex go before _brain, and an event handled after that would write to a
    // destroyed vector. _folder is declared first and so outlives the brain.
    ~LiveBrain() {
        _brain->Stop();
        _brain->Deinit();
    }

    // Stores a fresh copy of the value, so the caller may go on changing its own. It serves both
    // for the records written before the start and for changes made while the brain runs.
    template <class V>
    void Put(const std::wstring& key, const V& value) {
        _brain->GetStorageProxy()->SetValue(key, std::make_shared<V>(value),
                                            Storage::OperationInfo::CreateSystem(L"LiveInputsTest"));
    }
    // Replaces the whole list: a channel missing from the argument is taken out, so a test that
    // changes one channel must pass the others again.
    void StoreChannels(std::vector<std::shared_ptr<RetransmissionChannel>> channels) {
        VexoPlayer::RetransmissionChannelsValue value;
        value.Channels = std::move(channels);
        Put(VexoPlayer::RetransmissionChannelsTypeId, value);
    }
    // The result can be null while nothing is stored under the key, so the polling callers test
    // the pointer before they use it.
    template <class V>
    std::shared_ptr<const V> Stored(const std::wstring& key) {
        return _brain->GetKeyStorage()->GetValue<V>(key);
    }
    // Returns once the first render restart has been seen. Tests that later expect restarts to be
    // 1 are proving that a change did not rebuild the render.
    void StartAndWaitForRender() {
        ASSERT_TRUE(_brain->Start().IsOk());
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return restarts.load() >= 1; }, kLong));
    }
    // Reads the left side alone, and the read itself starts a new peak period. After a change one
    // reading can still hold the older, louder peak, so use WaitForLevel to check a level.
    float Level() { return player->GetOutputLevel().Left; }
    // The level meter reports the peak since its last read: the level settled at `value`.
    bool WaitForLevel(double value, double tolerance) {
        // Ends at the first reading inside the band: a value of 0.5 with a tolerance of 0.01
        // accepts 0.49 to 0.51.
        return karbis_test::WaitUntil([&] { return std::fabs(Level() - value) <= tolerance; }, kLong);
    }
    // Hands out a copy taken under the lock, so callers can walk through it while handlers go on
    // appending. SwitchEvents and Count both build on it and need no lock of their own.
    std::vector<SeenEvent> Seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }
    // Events 6 and 7 only.
    std::vector<SeenEvent> SwitchEvents() {
        // Handlers are registered for three event ids, so dropping RetrSignalChanged leaves
        // exactly the on and off events, still in the order they arrived.
        std::vector<SeenEvent> events;
        for (const SeenEvent& e : Seen())
            if (e.Id != VexoPlayer::EventIds::RetrSignalChanged)
                events.push_back(e);
        return events;
    }
    size_t Count(uint32_t id) {
        size_t n = 0;
        // Compares against a single snapshot; the comparison adds 1 for a match and 0 otherwise.
        for (const SeenEvent& e : Seen())
            n += e.Id == id;
        return n;
    }
    VexoPlayer::Brain& Brain() { return *_brain; }

    // Plain pointers to the brain's controllers, set in the constructor and not owned here; the
    // constructor throws if either is null, so tests use them unchecked.
    VexoPlayer::PlayerController* player = nullptr;
    VexoPlayer::RetransmissionController* retr = nullptr;
    std::atomic<int> restarts{0};

private:
    // Reduces an event to plain values at once, so tests never touch the live element. The casts
    // are tried in turn, and one that does not match leaves the defaults. The lock covers just the
    // append, which keeps the time a handler can block a reading test short.
    void _Seen(const Sync::Event& event) {
        SeenEvent seen;
        seen.Id = event.GetId();
        if (const auto* signal = dynamic_cast<const VexoPlayer::RetrSignalChangedEvent*>(&event)) {
            // This is a position in the stored list, counted from 0, unlike the channel number
            // filled in below for the on and off events. With channels numbered 2 and 1 stored in
            // that order, number 1 is reported here as 1 and number 2 as 0.
            seen.Channel = int32_t(signal->ChannelIndex);
            seen.Signal = signal->Signal;
        }
        std::shared_ptr<VexoPlayer::PlayerElement> elem;
        if (const auto* on = dynamic_cast<const VexoPlayer::ElemToPlayerEvent*>(&event))
            elem = on->Element;
        if (const auto* off = dynamic_cast<const VexoPlayer::PlayingFinishedElemPlayerEvent*>(&event))
            elem = off->Element;
        if (elem && elem->GetRetrChannel() && elem->GetElemPlayLogInfo()) {
            seen.Channel = elem->GetRetrChannel()->Number;
            const MelvarDbServiceCommon::ElemPlayLogInfo& log = *elem->GetElemPlayLogInfo();
            // A default-constructed Time stands for "not set", so a difference from it means that
            // the player has filled the field in.
            seen.PlayTimeSet = log.PlayTime != DateTime::Time();
            seen.FinishedSet = log.PlayFinished != DateTime::Time();
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _seen.push_back(seen);
    }

    karbis_test::BrainTestFolder _folder;
    VexoPlayer::BrainInfo _info;
    std::unique_ptr<VexoPlayer::Brain> _brain;
    std::mutex _mutex;
    std::vector<SeenEvent> _seen;
};

// Raw interleaved stereo 32-bit float at 48 kHz for the file PCM "in_analog1", made by sox piece
// by piece: (seconds, first tone Hz, second tone Hz), 0 Hz for silence.
class InputFile {
public:
    // HzA of 0 makes the piece silent, and HzB is then ignored.
    struct Piece {
        double Seconds;
        int HzA;
        int HzB;
    };
    // Raw samples have no header, so pieces can simply be written one after another. One second
    // takes 48000 * 2 channels * 4 bytes = 384000 bytes. Create the object before the LiveBrain
    // that reads it: the variable must be set when the device opens, and reverse destruction then
    // ends the brain before the variable is removed.
    InputFile(const sfs::path& path, const std::vector<Piece>& pieces) : _path(path) {
        std::ofstream out(path, std::ios::binary);
        const sfs::path piece = path.string() + ".piece";
        for (const Piece& p : pieces) {
            std::ostringstream cmd;
            cmd << "sox -n -t raw -r 48000 -c 2 -e floating-point -b 32 '" << piece.string() << "' ";
            // sox's null input gives endless silence, so trimming it to the length is enough.
            if (p.HzA == 0)
                cmd << "trim 0 " << p.Seconds;
            else  // left one tone, right the other: the detector hears their sum
                cmd << "synth " << p.Seconds << " sine " << p.HzA << " sine " << p.HzB << " gain -6";
            // A failed sox run is reported with its command and output, without leaving the
            // constructor, where a fatal ASSERT is not possible.
            const karbis_test::CommandResult result = karbis_test::RunCapturing(cmd.str());
            EXPECT_EQ(result.exitCode, 0) << cmd.str() << "\n" << result.output;
            std::ifstream in(piece, std::ios::binary);
            out << in.rdbuf();
        }
        sfs::remove(piece);
        // The last argument lets this path replace one that is already set.
        setenv("KARBIS_PLAYER_IN_FILE", path.c_str(), 1);
    }
    ~InputFile() { unsetenv("KARBIS_PLAYER_IN_FILE"); }

private:
    sfs::path _path;
};

// The keys of a DTMF text, 80 ms tones with 40 ms pauses.
std::vector<InputFile::Piece> Keys(const std::string& text) {
    // A key is the sum of a row tone and a column tone. The defaults are those of '*', and each
    // branch changes the one tone that differs: '1' is 697 + 1209, '0' is 941 + 1336, '#' is 941 +
    // 1477. Any other character would sound as '*', so add a branch before using a new key.
    std::vector<InputFile::Piece> pieces;
    for (char key : text) {
        int low = 941, high = 1209;  // '*'
        if (key == '1')
            low = 697;
        else if (key == '0')
            high = 1336;
        else if (key == '#')
            high = 1477;
        // Pauses go between keys, not before the first or after the last. "*1#" becomes five
        // pieces lasting 80 + 40 + 80 + 40 + 80 = 320 ms.
        if (!pieces.empty())
            pieces.push_back({0.04, 0, 0});
        pieces.push_back({0.08, low, high});
    }
    return pieces;
}

std::vector<InputFile::Piece> Join(std::vector<std::vector<InputFile::Piece>> parts) {
    std::vector<InputFile::Piece> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Counts log texts that contain the part, a text counting once however often the part occurs in
// it. The log is shared by the whole process, so a test clears it before the action it wants to
// count.
size_t LogCount(const std::wstring& part) {
    size_t count = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            ++count;
    return count;
}

// Follows one channel through a full switch: listed but silent, on air, gain changed while
// playing, off air. The level is awaited before the events are counted, and the event order is
// checked at the end from one snapshot.
TEST(LiveInputs, ManualSwitchFadesTheChannelInAndOutWithEventsSixAndSeven) {
    LiveBrain owner({Channel(1, L"Sinus")});
    owner.StartAndWaitForRender();
    EXPECT_EQ(owner.player->GetPlayMode(), L"Manual");
    const auto channel = owner.retr->FindChannel(1);
    ASSERT_TRUE(channel && channel->HasGraph());
    EXPECT_TRUE(owner.WaitForLevel(0.0, 1e-6));  // listed, off air

    ASSERT_TRUE(owner.player->SetRetrOn(1));
    ASSERT_TRUE(owner.WaitForLevel(1.0, 0.01));  // "Sinus": 1 kHz at full scale, after the fade
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.Count(VexoPlayer::EventIds::ElemToPlayer) == 1; }, kLong));
    EXPECT_EQ(owner.player->GetRetrChannelOnAir(), 1);
    const VexoPlayer::RetrControllerState state = owner.retr->GetRetrState();
    EXPECT_EQ(state.Mode, VexoPlayer::ERetrMode::Manual);
    EXPECT_EQ(state.CurrentChannel, 1);
    std::vector<std::pair<std::wstring, float>> levels;
    owner.retr->EnumerateLevelsOfChannels(
        [&](const std::wstring& id, const Core::StereoLevels& level) { levels.emplace_back(id, level.Left); });
    ASSERT_EQ(levels.size(), 1u);
    // Levels are reported under the record's Id, not under the channel's number or user name.
    EXPECT_EQ(levels[0].first, channel->Record().Id);
    EXPECT_GT(levels[0].second, 0.9f);

    // A gain change of the stored record reaches the running channel: no rebuild.
    VexoPlayer::RetransmissionChannelsValue record(*owner.Stored<VexoPlayer::RetransmissionChannelsValue>(
        VexoPlayer::RetransmissionChannelsTypeId));
    // Copying the stored record keeps its Id and other fields, so the gain is the sole difference.
    // The same FindChannel pointer afterwards shows that the running object took the change.
    auto quieter = std::make_shared<RetransmissionChannel>(*record.Channels.front());
    quieter->OutputGain = -6.0206;
    owner.StoreChannels({quieter});
    EXPECT_TRUE(owner.WaitForLevel(0.5, 0.01));
    EXPECT_EQ(owner.retr->FindChannel(1), channel);
    EXPECT_EQ(owner.restarts.load(), 1);

    ASSERT_TRUE(owner.player->SetRetrOff());
    EXPECT_TRUE(owner.WaitForLevel(0.0, 1e-6));
    ASSERT_TRUE(
        karbis_test::WaitUntil([&] { return owner.Count(VexoPlayer::EventIds::PlayingFinishedElem) == 1; }, kLong));
    const std::vector<SeenEvent> seen = owner.SwitchEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Id, VexoPlayer::EventIds::ElemToPlayer);
    EXPECT_EQ(seen[0].Channel, 1);
    EXPECT_TRUE(seen[0].PlayTimeSet);
    EXPECT_EQ(seen[1].Id, VexoPlayer::EventIds::PlayingFinishedElem);
    EXPECT_TRUE(seen[1].FinishedSet);
    EXPECT_EQ(ERetrModeToStr(owner.retr->GetRetrState().Mode), L"Off");

    // Clearing first makes the count exact: in Auto mode both the on and the off request are
    // refused, and each logs the line once, giving 2.
    karbis_test::ProcessLog()->Clear();
    ASSERT_TRUE(owner.player->SetPlayMode(L"Auto"));
    EXPECT_FALSE(owner.player->SetRetrOn(1));
    EXPECT_FALSE(owner.player->SetRetrOff());
    EXPECT_EQ(LogCount(L"Player in auto mode"), 2u);
}

// Drives the switch by sound alone: no call to SetRetrOn or SetRetrOff is made. The file plays 1 s
// of silence, "*1#", 2 s of silence, "*0#" and a long silent tail, 33.64 s in all.
TEST(LiveInputs, DtmfTextsSwitchTheChannelAndAreStored) {
    karbis_test::BrainTestFolder files;
    InputFile input(files.Path() / "dtmf.raw",
                    Join({{{1.0, 0, 0}}, Keys("*1#"), {{2.0, 0, 0}}, Keys("*0#"), {{30.0, 0, 0}}}));
    auto analog = Channel(1, L"in_analog1");
    AddPattern(*analog, L"*1#", VexoPlayer::RemoteCommandSwitchType::Retransmission);
    AddPattern(*analog, L"*0#", VexoPlayer::RemoteCommandSwitchType::Broadcasting);
    LiveBrain owner({analog});
    owner.StartAndWaitForRender();
    ASSERT_TRUE(owner.retr->FindChannel(1) && owner.retr->FindChannel(1)->HasGraph());

    // Waiting for the finished event is enough, since the element must have started first; the
    // snapshot below must then hold exactly these two events.
    ASSERT_TRUE(
        karbis_test::WaitUntil([&] { return owner.Count(VexoPlayer::EventIds::PlayingFinishedElem) == 1; }, kLong));
    const std::vector<SeenEvent> seen = owner.SwitchEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Id, VexoPlayer::EventIds::ElemToPlayer);
    EXPECT_EQ(seen[0].Channel, 1);
    EXPECT_EQ(seen[1].Id, VexoPlayer::EventIds::PlayingFinishedElem);

    std::shared_ptr<const VexoPlayer::DtmfRecognitionStatisticsValue> stats;
    // The statistics record is stored separately from the switching, so it is polled on its own.
    // The wait accepts two or more items and the check after it demands exactly two, which catches
    // a key text recognised twice.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        stats = owner.Stored<VexoPlayer::DtmfRecognitionStatisticsValue>(VexoPlayer::DtmfRecognitionStatisticsTypeId);
        return stats && stats->Items.size() >= 2;
    }, kLong));
    ASSERT_EQ(stats->Items.size(), 2u);
    EXPECT_EQ(stats->Items[0].ChannelNumber, 1u);
    EXPECT_EQ(stats->Items[0].RecognitionValue, L"*1#");
    EXPECT_EQ(stats->Items[1].RecognitionValue, L"*0#");

    // Channel 9 is not in the stored list, so the command is refused and logged even though its
    // text matches a pattern of channel 1.
    VexoPlayer::RemoteCmd unknown;
    unknown.Type = VexoPlayer::RemoteCmdType::Dtmf;
    unknown.Chan = 9;
    unknown.Cmd = L"*1#";
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(owner.retr->OnRemoteCmd(unknown));
    EXPECT_EQ(LogCount(L"Channel not found"), 1u);
}

// The 1.5 s gap must outlast the deactivation time for the false in the middle to be reported, and
// the long closing tone keeps the signal present for the checks that follow.
TEST(LiveInputs, SilenceFlagsFollowToneSilenceTone) {
    karbis_test::BrainTestFolder files;
    InputFile input(files.Path() / "silence.raw",
                    {{1.0, 1000, 1000}, {1.5, 0, 0}, {30.0, 1000, 1000}});
    auto analog = Channel(1, L"in_analog1");
    analog->SilenceThresholds.SignalActivationTime = 200;
    analog->SilenceThresholds.SignalDeactivationTime = 500;
    LiveBrain owner({Channel(2, L"Sinus"), analog});
    owner.StartAndWaitForRender();

    // Channel index 1 (the second stored): signal, silence, signal again.
    const auto signals = [&] {
        std::vector<bool> values;
        for (const SeenEvent& e : owner.Seen())
            if (e.Id == VexoPlayer::EventIds::RetrSignalChanged && e.Channel == 1)
                values.push_back(e.Signal);
        return values;
    };
    // Waits for at least three changes, then compares the whole sequence, so a wrong order or a
    // repeated flag fails.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return signals().size() >= 3; }, kLong));
    EXPECT_EQ(signals(), (std::vector<bool>{true, false, true}));
    // IsSignal takes the channel's number, while the event carries the list index; for this
    // channel both happen to be 1.
    EXPECT_TRUE(owner.retr->IsSignal(1));
    JSON::Value silence;
    owner.retr->GetSilenceState(silence);
    EXPECT_TRUE(bool(silence[L"Analog"]));
    EXPECT_FALSE(bool(silence[L"AES"]));

    // Thresholds apply to the running channel: a deactivation level above the tone's makes it
    // silent without a rebuild.
    Core::SilenceAnalyzerThresholds deaf = analog->SilenceThresholds;
    // The tone peaks at about 0.5 after sox's -6 dB gain, so it lies under a deactivation level of
    // 1.0. The activation level of 2.0 is above it as well, so the signal cannot come back.
    deaf.SignalDeactivationLevel = 1.0f;
    deaf.SignalActivationLevel = 2.0f;
    ASSERT_TRUE(owner.retr->SetThresholds(1, deaf));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return !owner.retr->IsSignal(1); }, kLong));
    EXPECT_EQ(owner.restarts.load(), 1);
}

TEST(LiveInputs, InternetChannelThatCannotStartIsListedSilentAndLoggedOnce) {
    auto inet = std::make_shared<VexoPlayer::InternetRetransmissionChannel>();
    inet->Number = 2;
    inet->UserName = L"Stream";
    inet->Type = VexoPlayer::AudioDeviceType::InternetChannel;
    inet->Device = L"internet-cast-receiver";
    inet->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();  // no stream to receive
    // Cleared before the brain is made, because the failure is logged while the channels are being
    // started.
    karbis_test::ProcessLog()->Clear();
    LiveBrain owner({Channel(1, L"Sinus"), inet});
    owner.StartAndWaitForRender();
    const auto channel = owner.retr->FindChannel(2);
    ASSERT_TRUE(channel);
    // A channel that fails to start stays in the list as an object without a graph, so callers
    // that need its audio must check HasGraph and not just the pointer.
    EXPECT_FALSE(channel->HasGraph());
    EXPECT_EQ(LogCount(L"Can`t start channel 2"), 1u);
    EXPECT_EQ(owner.retr->GetRetrState().Channels.size(), 2u);

    // The other channel plays, and the silent one can still be put on air.
    ASSERT_TRUE(owner.player->SetRetrOn(1));
    EXPECT_TRUE(owner.WaitForLevel(1.0, 0.01));
    // Going to the silent channel takes channel 1 off, so the programme drops from 1.0 to 0. The
    // log count below stays at 1, showing that the switch did not log the failure again.
    ASSERT_TRUE(owner.player->SetRetrOn(2));
    EXPECT_TRUE(owner.WaitForLevel(0.0, 1e-6));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return owner.player->GetRetrChannelOnAir() == 2; }, kLong));
    EXPECT_EQ(LogCount(L"Can`t start channel 2"), 1u);
}

// Each running channel is on both PFL buses by its id and user name, muted until switched on
// there, and heard before its air gain: on PFL while off air, and nothing of it on the programme.
// A rebuild of the channel keeps it on PFL; a channel taken out of the list leaves both buses.
TEST(LiveInputs, ChannelsAreOnBothPflBusesByIdAndUserName) {
    using render_test_util::SoxPeakDb;
    using VexoPlayer::DeviceRole;
    karbis_test::BrainTestFolder files;
    // Names the output file before the brain is made, so that the "Pfl" device finds it when it
    // opens.
    render_test_util::OutputFile out("KARBIS_PLAYER_OUT_FILE", files.Path() / "pfl.raw");
    auto silent = std::make_shared<VexoPlayer::InternetRetransmissionChannel>();
    silent->Number = 2;
    silent->UserName = L"Stream";
    silent->Type = VexoPlayer::AudioDeviceType::InternetChannel;
    LiveBrain owner({Channel(1, L"Sinus", -6.0206), silent}, VexoPlayer::PlayMode::Manual,
                    {render_test_util::Device(L"Pfl", L"karbis_player_out", DeviceRole::Pfl),
                     render_test_util::Device(L"Web", L"Null", DeviceRole::WebPfl)});
    owner.StartAndWaitForRender();
    const auto channel = owner.retr->FindChannel(1);
    ASSERT_TRUE(channel && channel->HasGraph());
    const std::wstring id = channel->Record().Id;
    ASSERT_FALSE(id.empty());
    // Puts one bus into a single string, for example the id followed by "=Live 1:off ", so that a
    // comparison also catches an unexpected extra source.
    auto Summary = [&](bool web) {
        std::wstring text;
        for (const auto& [source, state] : owner.player->GetPflStates(web))
            text += source + L"=" + state.DisplayName + (state.On ? L":on " : L":off ");
        return text;
    };
    // The channel without a graph has nothing to be heard: it is not on the buses.
    EXPECT_EQ(Summary(false), id + L"=Live 1:off ");
    EXPECT_EQ(Summary(true), id + L"=Live 1:off ");
    // The PFL file's level from `from` (bytes) once a second of it is there.
    auto PeakFrom = [&](uintmax_t from) {
        // 48000 frames of 8 bytes are one second of stereo float. Passing the present file size as
        // the start leaves out what was written before the last change. The offset is turned into
        // seconds and 0.1 s is added to skip the transition: 768000 bytes give 2.0 + 0.1 = 2.1 s.
        EXPECT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= from + 48000 * 8; }, kLong));
        return SoxPeakDb(out.Path(), 48000, 2, double(from) / (48000 * 8) + 0.1);
    };
    EXPECT_LT(PeakFrom(out.Size()), -90.0);

    // The last argument picks the bus, false for Pfl and true for WebPfl; the summaries show that
    // switching one leaves the other as it was.
    ASSERT_TRUE(owner.player->SetPflOn(id, true, false));
    EXPECT_EQ(Summary(false), id + L"=Live 1:on ");
    EXPECT_EQ(Summary(true), id + L"=Live 1:off ");
    EXPECT_NEAR(PeakFrom(out.Size()), -6.02, 0.1);  // "Sinus" at full scale, the channel's -6 dB
    EXPECT_TRUE(owner.WaitForLevel(0.0, 1e-6));     // off air
    ASSERT_TRUE(owner.player->SetPflOn(id, true, true));
    EXPECT_EQ(Summary(true), id + L"=Live 1:on ");

    // A change the running channel cannot take builds it again: still heard on both buses.
    auto rebuilt = std::make_shared<RetransmissionChannel>(channel->Record());
    rebuilt->AudioBlockSizeSmpl = 960;
    owner.StoreChannels({rebuilt, silent});
    // The new object and its PFL state are tested together, since the channel may be replaced
    // before its place on the bus is restored.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        const auto now = owner.retr->FindChannel(1);
        return now && now != channel && Summary(false) == id + L"=Live 1:on ";
    }, kLong));
    EXPECT_EQ(Summary(true), id + L"=Live 1:on ");
    EXPECT_NEAR(PeakFrom(out.Size()), -6.02, 0.1);

    owner.StoreChannels({silent});
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.retr->FindChannel(1) == nullptr; }, kLong));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return Summary(false).empty() && Summary(true).empty(); }, kLong));
    // Once the channel has left the list its id is unknown to the bus, and switching it is
    // refused.
    EXPECT_FALSE(owner.player->SetPflOn(id, true, false));
    EXPECT_EQ(owner.restarts.load(), 1);
}

TEST(LiveInputs, InternetChannelPlaysAnIcecastStream) {
    icecast_test::Icecast server;
    if (!server.Up() || std::system("command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "icecast2 or ffmpeg not available";
    icecast_test::FfmpegSource feeder(server.Port(), icecast_test::SourceLogin("/live"));
    // The source must be on the server before the brain starts, so that the channel finds a stream
    // to connect to.
    ASSERT_TRUE(server.WaitForSource("/live"));
    auto inet = std::make_shared<VexoPlayer::InternetRetransmissionChannel>();
    inet->Number = 3;
    inet->Type = VexoPlayer::AudioDeviceType::InternetChannel;
    inet->Device = L"internet-cast-receiver";
    inet->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
    auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
    stream->Address = "127.0.0.1";
    stream->Port = server.Port();
    stream->Mount = "/live";
    stream->AudioFormat = {media::AudioCodecType::MP3, 44100, 2, 128};
    inet->ConnectInfo->Streams.push_back(stream);
    LiveBrain owner({inet});
    owner.StartAndWaitForRender();
    ASSERT_TRUE(owner.retr->FindChannel(3) && owner.retr->FindChannel(3)->HasGraph());
    ASSERT_TRUE(owner.player->SetRetrOn(3));
    // The level ffmpeg itself decodes from the server, at the mixer's rate, as sox measures it.
    std::ostringstream cmd;
    // ffmpeg decodes 2 s of the same stream as a reference, and sox drops the first 0.5 s so that
    // the start of decoding does not affect the peak.
    cmd << "ffmpeg -nostdin -v error -i http://127.0.0.1:" << server.Port()
        << "/live -t 2 -f f32le -ac 2 -ar 48000 - | sox -t raw -e floating-point -b 32 -r 48000 -c 2 - -n trim 0.5 stats";
    const karbis_test::CommandResult result = karbis_test::RunCapturing(cmd.str());
    const size_t at = result.output.find("Pk lev dB");
    ASSERT_NE(at, std::string::npos) << result.output;
    // "Pk lev dB" is 9 characters long, and stod skips the blanks after it and reads the first
    // figure, the overall one. A figure of -6.02 gives 10^(-6.02/20), about 0.5.
    const double peak = std::pow(10.0, std::stod(result.output.substr(at + 9)) / 20.0);
    // The tolerance is relative because the two measurements cover different stretches of a lossy
    // stream: a peak of 0.5 allows 0.03 either way.
    EXPECT_TRUE(owner.WaitForLevel(peak, peak * 0.06)) << "ffmpeg's peak " << peak << ", ours " << owner.Level();
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return owner.retr->IsSignal(3); }, kLong));
}

// The channels are listed as 3 and then 2, so ending up on 2 shows that Live mode goes by number
// and not by list order.
TEST(LiveInputs, PlayModeIsStoredSentAsStateChunkAndLiveTakesTheLowestChannel) {
    LiveBrain owner({Channel(3, L"Sinus"), Channel(2, L"Sinus")}, VexoPlayer::PlayMode::Auto);
    auto* web = owner.Brain().FindController<VexoPlayer::WebSocketController>(10);
    ASSERT_NE(web, nullptr);
    std::mutex mutex;
    std::vector<std::string> chunks;
    // Installed before the start so that the first chunk is caught; the mutex is there because
    // messages may arrive on another thread than the test's.
    web->SetMessageSink([&](const std::vector<uint8_t>& message) {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.emplace_back(message.begin(), message.end());
    });
    owner.StartAndWaitForRender();

    ASSERT_TRUE(owner.player->SetPlayMode(L"Live"));
    EXPECT_TRUE(owner.WaitForLevel(1.0, 0.01));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return owner.player->GetRetrChannelOnAir() == 2; }, kLong));
    std::shared_ptr<const VexoPlayer::PlayerStateValue> state;
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        state = owner.Stored<VexoPlayer::PlayerStateValue>(VexoPlayer::PlayerStateTypeId);
        return state && state->PlayMode == VexoPlayer::PlayMode::Live;
    }, kLong));
    {
        // The lock is confined to this block. The next wait locks the same mutex in its condition
        // and would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(chunks.size(), 1u);
        const std::string& first = chunks.front();
        ASSERT_GE(first.size(), 8u);
        EXPECT_EQ(first.substr(0, 4), "plst");
        // A chunk is a 4-byte tag, a 4-byte length with the lowest byte first, then the body.
        // Bytes 44, 1, 0, 0 mean 44 + 256 = 300, so the whole message is 308 bytes. The top byte
        // is widened to unsigned before the shift, as shifting an int by 24 could run into its
        // sign bit.
        const uint32_t length = uint8_t(first[4]) | uint8_t(first[5]) << 8 | uint8_t(first[6]) << 16 |
                                uint32_t(uint8_t(first[7])) << 24;
        EXPECT_EQ(length, first.size() - 8);
        EXPECT_NE(first.find("\"Mode\":\"Live\""), std::string::npos) << first;
    }
    size_t sent = 0;
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        sent = chunks.size();
        return sent >= 2;  // the mode, then the channel on air
    }, kLong));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_NE(chunks[1].find("\"Playing\":true,\"Retransmission\":{\"Mode\":\"Manual\",\"Channel\":2}"),
                  std::string::npos)
            << chunks[1];
    }
    karbis_test::ProcessLog()->Clear();
    EXPECT_TRUE(owner.player->SetPlayMode(L"Live"));  // unchanged: only logged
    EXPECT_FALSE(owner.player->SetPlayMode(L"Sometimes"));
    EXPECT_EQ(LogCount(L"unchanged: Live"), 1u);
    // Neither the repeated mode nor the unknown one may send anything, so the number of chunks
    // must still be the one noted above.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(chunks.size(), sent);
}

// A list stored after the start, and a device change, rebuild the channels without the render.
TEST(LiveInputs, ChannelListStoredLaterIsBuiltAndADeviceChangeRebuildsIt) {
    // Starts with an empty list, so the first channel is built entirely by the change of the
    // stored record.
    LiveBrain owner({});
    owner.StartAndWaitForRender();
    EXPECT_EQ(owner.retr->FindChannel(1), nullptr);
    owner.StoreChannels({Channel(1, L"Sinus")});
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.retr->FindChannel(1) != nullptr; }, kLong));
    const auto first = owner.retr->FindChannel(1);
    ASSERT_TRUE(owner.player->SetRetrOn(1));
    EXPECT_TRUE(owner.WaitForLevel(1.0, 0.01));
    // Another device: a new channel, still on air, with no new element.
    auto moved = std::make_shared<RetransmissionChannel>(first->Record());
    moved->Device = L"in_analog1";  // reads /dev/zero without a file named
    owner.StoreChannels({moved});
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        const auto now = owner.retr->FindChannel(1);
        return now && now != first;
    }, kLong));
    // The new device delivers zeros, so a level of 0 shows that the programme has moved to the
    // rebuilt channel, which is still on air by its number.
    EXPECT_TRUE(owner.WaitForLevel(0.0, 1e-6));
    EXPECT_EQ(owner.player->GetRetrChannelOnAir(), 1);
    EXPECT_EQ(owner.Count(VexoPlayer::EventIds::ElemToPlayer), 1u);
    EXPECT_EQ(owner.restarts.load(), 1);
}

// Switches from the test thread while the device thread pulls the channels: the last request
// wins, and the programme carries only the channel on air.
TEST(LiveInputs, SwitchingDuringPullsEndsOnTheLastRequest) {
    LiveBrain owner({Channel(1, L"Sinus"), Channel(2, L"Sinus", -6.0206)});
    owner.StartAndWaitForRender();
    for (int i = 0; i < 200; ++i) {
        // The requests run 1, 2, off, 2, 1, off and so on, which covers on after off, off after on
        // and direct changes between channels.
        if (i % 3 == 2)
            ASSERT_TRUE(owner.player->SetRetrOff());
        else
            ASSERT_TRUE(owner.player->SetRetrOn(uint32_t(1 + i % 2)));
    }
    ASSERT_TRUE(owner.player->SetRetrOn(2));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return owner.player->GetRetrChannelOnAir() == 2; }, kLong));
    // The level tells which channel is heard: channel 2 alone gives 0.5, channel 1 alone gives
    // 1.0, and both together would differ from 0.5 too.
    EXPECT_TRUE(owner.WaitForLevel(0.5, 0.01));
    // How many elements start is not fixed here; the balance is. Those started must all have
    // finished except the one on air, so 5 starts need 4 finishes.
    const size_t on = owner.Count(VexoPlayer::EventIds::ElemToPlayer);
    EXPECT_TRUE(karbis_test::WaitUntil(
        [&] { return owner.Count(VexoPlayer::EventIds::PlayingFinishedElem) + 1 == on; }, kLong));
}

}  // namespace live_inputs_test
