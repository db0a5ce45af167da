// The records the brain writes at start-up: the defaults of an empty storage with the local
// administrator, what a second start writes, the repairs of stored device records, the initial
// password as the installer left it, and on the QM100 device the serial number learned from
// the stand-in hardware service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "api/ApiController.h"
#include "api_test_util.h"
#include "audio-format.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "record_test_util.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"
#include "video-format.h"
#include "wait_until.h"
#include "web/AuthBase.h"

namespace startup_records_test {

using namespace VexoPlayer;
using karbis_record_test::Masked;
using karbis_record_test::Text;

// The settings every brain in these tests starts with. A test then adds the stored records it
// needs through DefaultValues before building the brain.
VexoPlayer::BrainInfo StartupInfo(const karbis_test::BrainTestFolder& folder, bool processorMode = true) {
    VexoPlayer::BrainInfo info;
    // Assigns only the base part from the folder's settings; the members that BrainInfo adds keep
    // their defaults until they are set below.
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    // Decides whether the start creates the local administrator. The password test passes false
    // for its first start, where no user may exist yet.
    info.ProcessorMode = processorMode;
    info.AdminHashIterations = 1000;
    // A failing hardware service is asked ten times, so this pause is repeated within one Init().
    info.DeviceInfoRetryPause = std::chrono::milliseconds(1);
    // StartupOperations reads the operation log, so without this its waits would find nothing.
    info.DefaultConfig.OperationLogEnabled = true;
    return info;
}

// Type id by key of the player's records, the local users and the secrets.
std::map<std::wstring, std::wstring> PlayerRecordKeys(const Storage::IKeyStorage& storage) {
    // Records of other types are left out of the result, so a test does not depend on what other
    // parts of the brain store. A new type of player record has to be added here before a test can
    // see it.
    static const std::set<std::wstring> kTypes = {
        ServerConfigTypeId,        PlayerParametersTypeId,          PlayerCustomParametersTypeId,
        PlayerStateTypeId,         PlayerInternalParametersTypeId,  PlayerAudioProcessorPresetTypeId,
        PlayLogItemTypeId,         RetransmissionChannelsTypeId,    DtmfRecognitionStatisticsTypeId,
        ServiceStateTypeId,        ServiceSecretsTypeId,            Core::AuthLocalTypeId};
    // Sorted by key, so the comparison does not depend on the order in which the storage visits
    // its records.
    std::map<std::wstring, std::wstring> keys;
    storage.ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
        // An entry without a value is passed over before its type is asked for.
        if (value && kTypes.count(value->GetTypeId()) != 0)
            keys[key] = value->GetTypeId();
        return true;
    });
    return keys;
}

// The operations StartupOperations lets through. One that is absent here is dropped from its
// result, and waiting for it would run out of time.
const std::vector<std::string> kPlayerOperations = {
    "CreateDefaultServerConfig",      "CreateDefaultPlayerCustomParameters",
    "ClearDtmfRecognitionStatistics", "CreateDtmfRecognitionStatistics",
    "CreateServiceState",             "CreateDefaultPlayerParameters",
    "CreateDefaultPlayerInternalParameters", "SetDefaultAudioDeviceFormat",
    "CreateDefaultQM100PlayerParameters", "UpdateSerialNumber",
    "CreateDefaultQM100InternalParameters", "UpdateQM100InternalParameters",
    "CreateDefaultQM100RetransmissionParameters", "CreateServiceSecrets",
    "AuthLocal-CreateDefaultUser"};

// The start-up operations in the operation log, in order, once `last` has been written.
std::vector<std::string> StartupOperations(const karbis_test::BrainTestFolder& folder, const std::string& last,
                                           size_t lastCount = 1) {
    std::vector<std::string> found;
    // The log is written in the background, after Init() may have returned, so it is read again
    // until the awaited operation is there.
    const bool written = karbis_test::WaitUntil([&] {
        // Each try reads the log from its beginning, so the results of the previous try are thrown
        // away; otherwise every entry would be counted again.
        found.clear();
        size_t seen = 0;
        for (const std::string& name : api_test_util::OperationNames(folder.Path()))
            if (std::find(kPlayerOperations.begin(), kPlayerOperations.end(), name) != kPlayerOperations.end()) {
                found.push_back(name);
                // Counts the awaited name alone. With the default lastCount of 1 the wait ends the
                // first time it is seen, whatever else has been found by then.
                seen += name == last ? 1 : 0;
            }
        return seen >= lastCount;
    });
    // A wait that ran out is recorded as a failure, and what was found is still returned, so the
    // caller's comparison shows how far the log got.
    EXPECT_TRUE(written) << "no operation " << last;
    return found;
}

bool LogHas(const std::wstring& text) {
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        if (record.find(text) != std::wstring::npos)
            return true;
    return false;
}

// Counts records and not occurrences: a record that holds the text twice adds one. The count
// starts from the last time the log was cleared.
size_t LogCount(const std::wstring& text) {
    size_t count = 0;
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        count += record.find(text) != std::wstring::npos ? 1 : 0;
    return count;
}

TEST(StartupRecords, EmptyStorageInProcessorModeGetsTheDefaultsAndTheAdministrator) {
    // Outlives both brains below, so the second one starts on the records and the operation log
    // that the first one left.
    karbis_test::BrainTestFolder folder;
    // Kept outside the first block to be compared with the key the second start hands out.
    MelvarDbServiceCommon::JwtSigningKey signingKey;
    {
        Brain brain(StartupInfo(folder));
        // The defaults are in the storage as soon as Init() returns; the records are read below
        // before Start() is called.
        ASSERT_TRUE(brain.Init().IsOk());
        const Storage::IKeyStorage& storage = *brain.GetKeyStorage();
        // In this mode each record stands under a key equal to its type id. No state, preset, play
        // log or retransmission record is made at this point.
        EXPECT_EQ(PlayerRecordKeys(storage),
                  (std::map<std::wstring, std::wstring>{{L"AuthLocal", L"AuthLocal"},
                                                        {L"DtmfRecognitionStatistics", L"DtmfRecognitionStatistics"},
                                                        {L"PlayerCustomParameters", L"PlayerCustomParameters"},
                                                        {L"PlayerInternalParameters", L"PlayerInternalParameters"},
                                                        {L"PlayerParameters", L"PlayerParameters"},
                                                        {L"ServerConfig", L"ServerConfig"},
                                                        {L"ServiceSecrets", L"ServiceSecrets"},
                                                        {L"ServiceState", L"ServiceState"}}));

        // The expected record is a default one with its two stated differences, so a changed
        // default of any other member does not break this check.
        ServerConfigValue server;
        server.ClientParams.ServerA.ServerAddress = L"127.0.0.1";
        server.ClientParams.ServerA.ServerPort = 9345;
        EXPECT_EQ(Text(*storage.GetValue<ServerConfigValue>(L"ServerConfig")), Text(server));
        EXPECT_EQ(Text(*storage.GetValue<PlayerCustomParametersValue>(L"PlayerCustomParameters")),
                  L"{\"ApplicationName\":\"Karbis processor\",\"Language\":\"ru\"}");
        EXPECT_EQ(Text(*storage.GetValue<DtmfRecognitionStatisticsValue>(L"DtmfRecognitionStatistics")),
                  L"{\"ChannelsStatistics\":[]}");
        EXPECT_EQ(Text(*storage.GetValue<ServiceStateValue>(L"ServiceState")), Text(ServiceStateValue()));
        PlayerParametersValue parameters;
        // Follows from the processor mode; the other members are compared with those of a newly
        // made value.
        parameters.AppType = ApplicationType::KarbisProcessor;
        // Generated ids differ from one value to the next. Masked() puts an asterisk in their
        // place, so both sides have to go through it.
        EXPECT_EQ(Masked(Text(*storage.GetValue<PlayerParametersValue>(L"PlayerParameters"))),
                  Masked(Text(parameters)));
        EXPECT_EQ(storage.GetValue<ServiceSecretsValue>(L"ServiceSecrets")->InitialAdminPassword, L"zamex");
        // The token signing key is made with the record: 64 random bytes.
        signingKey = storage.GetValue<ServiceSecretsValue>(L"ServiceSecrets")->SigningKey();
        ASSERT_NE(signingKey, nullptr);
        EXPECT_EQ(signingKey->size(), 64u);
        // The key handed out by the API must be the stored one, not a second key made for the
        // running process.
        ASSERT_NE(brain.GetVexoServerApi()->GetJwtSigningKey(), nullptr);
        EXPECT_EQ(*brain.GetVexoServerApi()->GetJwtSigningKey(), *signingKey);

        const auto internal = storage.GetValue<PlayerInternalParametersValue>(L"PlayerInternalParameters");
        ASSERT_NE(internal, nullptr);
        ASSERT_EQ(internal->RenderDevices.size(), 2u);
        // The master id has to be a key of the device map, as the master device is looked up by it
        // further down.
        ASSERT_EQ(internal->RenderDevices.count(internal->MasterRenderId), 1u);
        // The whole text is compared, so an added or renamed member shows up here. The sound
        // card's block of 480 samples is 10 ms at 48000 Hz, and its buffer of 4800 samples holds
        // ten such blocks.
        EXPECT_EQ(Masked(Text(*internal)),
                  L"{\"Advanced\":{\"CrossfadeParameters\":{\"FadeGainMinDb\":-40.0,\"FadeOutDurationSec\":1.0,"
                  L"\"RetrFadeInDurationSec\":1.0,\"RetrFadeOutDurationSec\":1.0},\"DiskSpaceParameters\":{"
                  L"\"DiskAnalyzeName\":\"\",\"FreeSpaceAvailable\":1024},\"GapFillerParameters\":{"
                  L"\"FillGapWithMusicOn\":true,\"FillGapWithRetrChan\":1,\"FillGapWithRetrOn\":false},"
                  L"\"MixerParameters\":{\"AudioFormat\":{\"CodecType\":\"PCM32Float\",\"NumChans\":2,"
                  L"\"SampleFreq\":48000},\"MixerBlockSizeSmpl\":480},\"MpxThreadBufferMs\":50.0,"
                  L"\"MpxThreadEnable\":true,\"OutputGain\":0.0,\"PreloadPeriodMs\":100,\"PreloadTimeMs\":1000,"
                  L"\"ScheduleParameters\":{\"SchedulePeriodOffset\":1,\"UseLocalNetwork\":true}},"
                  L"\"MasterRenderId\":\"*\",\"PlayerType\":\"AudioPlayer\",\"RenderDevices\":["
                  L"{\"Advanced\":{\"Common\":{\"OutputGain\":0.0},\"SoundCardParams\":{\"AudioBlockSizeSmpl\":480,"
                  L"\"AudioBufferSizeSmpl\":4800,\"AudioDeviceFormat\":{\"CodecType\":\"PCM32Float\","
                  L"\"NumChans\":2,\"SampleFreq\":48000}}},\"AudioDeviceName\":\"default\","
                  L"\"DeviceType\":\"SoundCardChannel\",\"Id\":\"*\",\"Role\":\"Program\",\"UserName\":\"Dev 1\"},"
                  L"{\"Advanced\":{\"Common\":{\"OutputGain\":0.0},\"WebSocketDeviceParams\":{\"AudioFormat\":{"
                  L"\"AudioCodecType\":\"MP3\",\"Bitrate\":256,\"Channels\":2,\"SampleRate\":48000},"
                  L"\"SendAudioDataPeriodMs\":100}},\"AudioDeviceName\":\"web_pfl\","
                  L"\"DeviceType\":\"WebSocketChannel\",\"Id\":\"*\",\"Role\":\"WebPfl\",\"UserName\":\"WEB PFL\"}]}");
        // The ids are masked in the text above, so it cannot tell which of the two devices is the
        // master. It is the sound card and not the web one.
        EXPECT_EQ(internal->RenderDevices.at(internal->MasterRenderId)->UserName, L"Dev 1");

        // The one local user, whose stored hash verifies the initial password.
        const auto users = storage.GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId);
        ASSERT_NE(users, nullptr);
        // Exactly one user is made, with the id 1.
        ASSERT_EQ(users->Users.size(), 1u);
        EXPECT_EQ(users->Users[0].Login, L"admin");
        EXPECT_EQ(users->Users[0].Id, 1u);
        // The authentication object is taken from the API after Start(), and the logins below go
        // through it.
        ASSERT_TRUE(brain.Start().IsOk());
        const std::shared_ptr<Core::IAuthBase> auth = brain.GetVexoServerApi()->GetAuthBase();
        EXPECT_EQ(auth->Login(L"admin", L"zamex").Login, L"admin");
        // One more character is enough to be refused. A refused login gives an empty result and
        // throws nothing.
        EXPECT_TRUE(auth->Login(L"admin", L"zamex1").IsEmpty());

        // The operation log groups the changes by operation, not in the order they were made.
        std::vector<std::string> operations = StartupOperations(folder, "AuthLocal-CreateDefaultUser");
        // Sorting both sides leaves only the question of which operations ran and how often.
        std::sort(operations.begin(), operations.end());
        // Eight operations for the eight records found above, one each. The clearing of the
        // statistics is not among them, as there were none to clear.
        EXPECT_EQ(operations, (std::vector<std::string>{"AuthLocal-CreateDefaultUser", "CreateDefaultPlayerCustomParameters",
                                                        "CreateDefaultPlayerInternalParameters",
                                                        "CreateDefaultPlayerParameters", "CreateDefaultServerConfig",
                                                        "CreateDtmfRecognitionStatistics", "CreateServiceSecrets",
                                                        "CreateServiceState"}));
        // The first brain is stopped and taken down before its block ends, so the folder is free
        // for the next one.
        brain.Stop();
        brain.Deinit();
    }
    {
        Brain brain(StartupInfo(folder));
        ASSERT_TRUE(brain.Init().IsOk());
        // Only the cleared statistics are written again; the signing key stays the one made.
        const std::vector<std::string> all = StartupOperations(folder, "ClearDtmfRecognitionStatistics");
        // The log still holds the eight entries of the first start; the ninth is the clearing. Any
        // default written again would raise the count.
        EXPECT_EQ(all.size(), 9u);
        EXPECT_EQ(std::count(all.begin(), all.end(), "ClearDtmfRecognitionStatistics"), 1);
        ASSERT_NE(brain.GetVexoServerApi()->GetJwtSigningKey(), nullptr);
        // Compared by content, since the second brain read the key back from the storage into an
        // object of its own.
        EXPECT_EQ(*brain.GetVexoServerApi()->GetJwtSigningKey(), *signingKey);
        brain.Deinit();
    }
}

// A stored internal record and what start-up makes of it.
struct RepairCase {
    const char* name;
    PlayerType playerType;
    // What the stored record holds as its only device; None leaves both the device map and the
    // master id empty.
    enum Device { None, SoundCardWithoutFormat, SoundCardWithFormat, VideoWithoutFormat } device;
    // Whether the stored mixer settings already have an audio format. A missing one is a reason
    // for a repair by itself, even with no device.
    bool mixerFormat;
    // Whether start-up has to write a repaired record; if not, the stored object must stay in
    // place untouched.
    bool written;
};

// Name, device and block size are all set to something other than the defaults, so a device that
// was replaced can be told from one that was only completed.
std::shared_ptr<RenderDeviceParameters> StoredDevice(RepairCase::Device kind) {
    switch (kind) {
    case RepairCase::SoundCardWithoutFormat:
    case RepairCase::SoundCardWithFormat: {
        auto device = std::make_shared<SoundCardDeviceParameters>();
        device->UserName = L"Studio";
        device->AudioDeviceName = L"hw:1";
        device->SoundCardParams.AudioBlockSizeSmpl = 960;
        // 16-bit at 44100 Hz, where the default is 32-bit float at 48000 Hz, so an existing format
        // that got overwritten would be noticed.
        if (kind == RepairCase::SoundCardWithFormat)
            device->SoundCardParams.AudioDeviceFormat =
                std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 44100, 2);
        return device;
    }
    // Only the name is set; the video format stays null, which is what the repair looks for in a
    // video player.
    case RepairCase::VideoWithoutFormat: {
        auto device = std::make_shared<VideoDeviceParameters>();
        device->UserName = L"Screen";
        return device;
    }
    case RepairCase::None:
        break;
    }
    // Reached for None. The caller then stores neither a device nor a master id.
    return nullptr;
}

TEST(StartupRecords, RepairsOfStoredInternalParameters) {
    // A repair goes by the player's type: a missing sound card format matters to an audio player,
    // while a video player with the same device is left alone and is repaired for a missing video
    // format instead.
    const RepairCase cases[] = {
        {"audio player, sound card without format", PlayerType::AudioPlayer, RepairCase::SoundCardWithoutFormat, true,
         true},
        {"no devices, no mixer format", PlayerType::AudioPlayer, RepairCase::None, false, true},
        {"video player, video without format", PlayerType::VideoPlayer, RepairCase::VideoWithoutFormat, true, true},
        {"video player, sound card without format", PlayerType::VideoPlayer, RepairCase::SoundCardWithoutFormat, true,
         false},
        {"nothing missing", PlayerType::AudioPlayer, RepairCase::SoundCardWithFormat, true, false},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        karbis_test::BrainTestFolder folder;
        auto stored = std::make_shared<PlayerInternalParametersValue>();
        stored->PlayerType = c.playerType;
        // The key in the map is deliberately not the device's own id, so the checks below can tell
        // that the key survives although the id changes.
        const std::wstring mapKey = L"device-key";
        if (auto device = StoredDevice(c.device)) {
            stored->RenderDevices[mapKey] = device;
            stored->MasterRenderId = mapKey;
        }
        if (c.mixerFormat)
            stored->Advanced.MixerParameters.AudioFormat =
                std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 44100, 2);
        // The brain receives a pointer to this same object, so its text is taken beforehand to
        // show later that the repair worked on a copy.
        const std::wstring before = Text(*stored);
        VexoPlayer::BrainInfo info = StartupInfo(folder);
        // Added to the list the folder's settings may already carry. The brain then finds the
        // record at start-up as a stored one.
        info.DefaultValues.push_back({PlayerInternalParametersTypeId, stored});
        Brain brain(info);
        ASSERT_TRUE(brain.Init().IsOk());
        const auto now = brain.GetKeyStorage()->GetValue<PlayerInternalParametersValue>(PlayerInternalParametersTypeId);
        ASSERT_NE(now, nullptr);
        // The stored value itself is never changed.
        EXPECT_EQ(Text(*stored), before);
        // Records reach the files in no set order: a repair that is due is waited for itself.
        const std::vector<std::string> operations =
            StartupOperations(folder, c.written ? "SetDefaultAudioDeviceFormat" : "AuthLocal-CreateDefaultUser");
        // One operation covers all that was missing in the record, so it may appear once at most.
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "SetDefaultAudioDeviceFormat"), c.written ? 1 : 0);
        if (!c.written) {
            // Compares pointers: without a repair the storage still holds the very object it was
            // given, not an equal copy.
            EXPECT_EQ(now, std::static_pointer_cast<const PlayerInternalParametersValue>(stored));
            // Every way out of the loop body takes the brain down first, before the brain and its
            // folder are destroyed.
            brain.Deinit();
            continue;
        }
        ASSERT_NE(now->Advanced.MixerParameters.AudioFormat, nullptr);
        // An existing mixer format is kept as it was stored, 16-bit, even when the device beside
        // it is repaired; only a missing one gets the default.
        if (c.mixerFormat)
            EXPECT_EQ(now->Advanced.MixerParameters.AudioFormat->GetCodecType(), media::AudioCodecType::PCM16Fixed);
        else
            EXPECT_EQ(Text(*now->Advanced.MixerParameters.AudioFormat),
                      L"{\"CodecType\":\"PCM32Float\",\"NumChans\":2,\"SampleFreq\":48000}");
        if (c.device == RepairCase::None) {
            // A repair replaces devices that lack a format but adds none, so an empty map stays
            // empty.
            EXPECT_TRUE(now->RenderDevices.empty());
            brain.Deinit();
            continue;
        }
        // Replaced under the same key by a new device with its defaults and the default format.
        ASSERT_EQ(now->RenderDevices.count(mapKey), 1u);
        // The master id still finds its device, because the map key is kept even though the device
        // behind it is new.
        const auto& device = now->RenderDevices.at(mapKey);
        // A different id proves that the device was made anew and not filled in. Its name and
        // audio device therefore go back to the defaults as well.
        EXPECT_NE(device->Id, stored->RenderDevices.at(mapKey)->Id);
        EXPECT_EQ(device->UserName, L"");
        EXPECT_EQ(device->AudioDeviceName, L"default");
        if (c.device == RepairCase::VideoWithoutFormat) {
            // Also checks the kind: a video device must be replaced by a video device, which a
            // comparison of the common members would not show.
            const auto* video = dynamic_cast<const VideoDeviceParameters*>(device.get());
            ASSERT_NE(video, nullptr);
            ASSERT_NE(video->VideoDeviceFormat, nullptr);
            EXPECT_EQ(video->VideoDeviceFormat->GetCodecType(), media::VideoCodecType::YUYV422);
            EXPECT_EQ(video->VideoDeviceFormat->GetColorSpace(), media::ColorSpace::BT_601);
        } else {
            const auto* soundCard = dynamic_cast<const SoundCardDeviceParameters*>(device.get());
            ASSERT_NE(soundCard, nullptr);
            ASSERT_NE(soundCard->SoundCardParams.AudioDeviceFormat, nullptr);
            EXPECT_EQ(Text(*soundCard->SoundCardParams.AudioDeviceFormat),
                      L"{\"CodecType\":\"PCM32Float\",\"NumChans\":2,\"SampleFreq\":48000}");
            // The stored 960 is gone: the block size returns to the default of 480 together with
            // the rest of the device.
            EXPECT_EQ(soundCard->SoundCardParams.AudioBlockSizeSmpl, 480u);
        }
        brain.Deinit();
    }
}

// Each record differs from its default in at least one member, so being overwritten at start-up
// could not pass unnoticed.
TEST(StartupRecords, StoredServerCustomAndServiceRecordsStayAsTheyAre) {
    karbis_test::BrainTestFolder folder;
    auto server = std::make_shared<ServerConfigValue>();
    server->ClientParams.ServerA.ServerAddress = L"10.0.0.5";
    auto custom = std::make_shared<PlayerCustomParametersValue>();
    custom->ApplicationName = L"Studio B";
    custom->Language = Core::Language::English;
    auto service = std::make_shared<ServiceStateValue>();
    service->LastCleanupDiskTime = L"2026-12-01 03:00:00";
    VexoPlayer::BrainInfo info = StartupInfo(folder);
    // Replaces the whole list of default values, unlike the repair test, which adds to it.
    info.DefaultValues = {{ServerConfigTypeId, server}, {PlayerCustomParametersTypeId, custom},
                          {ServiceStateTypeId, service}};
    Brain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    const Storage::IKeyStorage& storage = *brain.GetKeyStorage();
    // Pointers are compared here and in the next two checks: the storage must still hold the
    // objects it was given, and even an equal record written in their place would fail.
    EXPECT_EQ(storage.GetAnyTypeValue(ServerConfigTypeId), server);
    EXPECT_EQ(storage.GetAnyTypeValue(PlayerCustomParametersTypeId), custom);
    EXPECT_EQ(storage.GetAnyTypeValue(ServiceStateTypeId), service);
    brain.Deinit();
}

TEST(StartupRecords, AStoredSecretsRecordWithoutAUsableSigningKeyGetsOneAndKeepsItsOtherMembers) {
    // Stands for the record's other members; it has to come through both when a key is made and
    // when the stored one is kept.
    const std::wstring token(40, L't');
    // Two digits make one byte. 62 digits are 31 bytes, one too few; 65 cannot be split into
    // pairs; 63 digits and a "g" have the right length but a wrong character. 64 digits, 32 bytes,
    // are enough.
    const struct {
        const char* name;
        std::wstring key;
        bool kept;
    } cases[] = {
        {"none", L"", false},
        {"31 bytes", std::wstring(62, L'a'), false},
        {"odd length", std::wstring(65, L'a'), false},
        {"not hexadecimal", std::wstring(63, L'a') + L"g", false},
        {"32 bytes", std::wstring(64, L'A'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        karbis_test::BrainTestFolder folder;
        auto secrets = std::make_shared<ServiceSecretsValue>();
        secrets->RestTestAccessToken = token;
        secrets->RestSigningKey = c.key;
        VexoPlayer::BrainInfo info = StartupInfo(folder);
        info.DefaultValues = {{ServiceSecretsTypeId, secrets}};
        Brain brain(info);
        ASSERT_TRUE(brain.Init().IsOk());
        const auto stored = brain.GetKeyStorage()->GetValue<ServiceSecretsValue>(ServiceSecretsTypeId);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->RestTestAccessToken, token);
        // Taken from the API, so the checks cover the key in use as well as the text in the
        // record.
        const MelvarDbServiceCommon::JwtSigningKey key = brain.GetVexoServerApi()->GetJwtSigningKey();
        ASSERT_NE(key, nullptr);
        if (c.kept) {
            EXPECT_EQ(stored->RestSigningKey, c.key);
            // Each pair "AA" is the byte 0xAA, so the 64 stored characters give 32 of them.
            EXPECT_EQ(*key, std::vector<uint8_t>(32, 0xAA));
        } else {
            // A newly made key has 64 bytes, written as 128 digits, whatever length the unusable
            // one had.
            EXPECT_EQ(stored->RestSigningKey.size(), 128u);
            EXPECT_EQ(*key, *stored->SigningKey());
        }
        brain.Deinit();
    }
}

TEST(StartupRecords, InitialPasswordChangedBeforeTheFirstStartIsTheOneThatVerifiesAndIsNeverShown) {
    const std::wstring password = L"Installer-Pass-97";
    karbis_test::BrainTestFolder folder;
    // The records of both starts below are searched at the end, so the log is emptied once here
    // and not again between them.
    karbis_test::ProcessLog()->Clear();
    // The storage takes edits from a folder that is there, private, when it starts.
    const std::filesystem::path edit = folder.Path() / "storage-edit";
    // Has to happen before the brain is built, since a folder made later would not be watched.
    std::filesystem::create_directories(edit);
    std::filesystem::permissions(edit, std::filesystem::perms::owner_all);
    {
        // The service as shipped, before its processor start: the installer changes the secret
        // through the storage's edit folder.
        Brain brain(StartupInfo(folder, false));
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        // No administrator exists yet. The initial password is hashed when the user is created, so
        // a change made before that still counts.
        EXPECT_EQ(brain.GetStorageProxy()->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId), nullptr);
        const std::filesystem::path file = edit / "secrets.json";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when its permissions are set and the waiting begins.
        std::ofstream(file) << "{\"type\":\"ServiceSecrets\",\"key\":\"ServiceSecrets\",\"value\":"
                               "{\"InitialAdminPassword\":\"" << text::UTF16_UTF8(password) << "\"}}";
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Waits for both signs that the edit was taken: the new value in the record and the file
        // gone from the folder. Stopping earlier could lose the change.
        ASSERT_TRUE(karbis_test::WaitUntil([&] {
            const auto secrets = brain.GetStorageProxy()->GetValue<ServiceSecretsValue>(ServiceSecretsTypeId);
            return secrets && secrets->InitialAdminPassword == password && !std::filesystem::exists(file);
        }));
        // The changed record must be in the folder before the next brain reads it, so this one is
        // taken down completely.
        brain.Stop();
        brain.Deinit();
    }
    // The first start in processor mode, and so the one that creates the administrator from the
    // changed record.
    Brain brain(StartupInfo(folder));
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    IVexoServerApi& api = *brain.GetVexoServerApi();
    EXPECT_EQ(api.GetAuthBase()->Login(L"admin", password).Login, L"admin");
    // The password from the defaults must no longer work, which shows that the user was not
    // created from it.
    EXPECT_TRUE(api.GetAuthBase()->Login(L"admin", L"zamex").IsEmpty());
    (void)StartupOperations(folder, "AuthLocal-CreateDefaultUser");

    // No answer of the API and no log holds it.
    const std::string secret = text::UTF16_UTF8(password);
    // These are fetched after the logins, so a value remembered from them would be found too.
    std::vector<std::wstring> answers = {api.GetAllPlayerParameters().GetString(), api.GetServiceState().GetString(),
                                         api.GetPlayerAdvancedState().GetString(),
                                         api.GetDtmfStatistics(0, true).GetString()};
    for (const std::wstring& answer : answers)
        EXPECT_EQ(answer.find(password), std::wstring::npos) << text::UTF16_UTF8(answer);
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(record.find(password), std::wstring::npos) << text::UTF16_UTF8(record);
    // The files hold bytes, so they are searched for the UTF-8 form, not the wide string used for
    // the answers. The wait above has made sure that the creation of the user is already in the
    // log.
    EXPECT_EQ(api_test_util::AllFileBytes(folder.Path() / "operation_log").find(secret), std::string::npos);
    // Nor the token signing key, in either case of its digits.
    const std::wstring key = brain.GetStorageProxy()->GetValue<ServiceSecretsValue>(ServiceSecretsTypeId)->RestSigningKey;
    // Confirms that there is a complete key to search for; an empty one would be found in every
    // text.
    ASSERT_EQ(key.size(), 128u);
    std::wstring lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    // The first 16 digits, 8 bytes of the key, are searched for rather than all 128, so an
    // abbreviated key would be found as well.
    for (const std::wstring& part : {key.substr(0, 16), lower.substr(0, 16)}) {
        for (const std::wstring& answer : answers)
            EXPECT_EQ(answer.find(part), std::wstring::npos) << text::UTF16_UTF8(answer);
        for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
            EXPECT_EQ(record.find(part), std::wstring::npos) << text::UTF16_UTF8(record);
        EXPECT_EQ(api_test_util::AllFileBytes(folder.Path() / "operation_log").find(text::UTF16_UTF8(part)),
                  std::string::npos);
    }
    brain.Stop();
    brain.Deinit();
}

// ---- QM100: the serial number from the hardware service

struct SerialCase {
    const char* name;
    const char* scenario;  // empty: the service is down
    size_t requests;
    const wchar_t* logged;
    // How many log records must hold that text. Where each try fails, this equals the number of
    // tries.
    size_t loggedCount;
    // Whether the player's id is replaced by the reported serial number and the change is written
    // as an operation.
    bool updated;
};

TEST(StartupRecordsQm100, SerialNumberFromTheHardwareService) {
    const std::wstring storedId = L"QM100-STORED";
    // A request that fails or an answer that cannot be read is tried again, ten times in all. An
    // answer that can be read ends the tries at once, even when its serial number is empty. In the
    // second case the serial number itself is well formed, but the answer as a whole is refused.
    const SerialCase cases[] = {
        {"down", "", 0, L"Can not get device info. Request error.", 10, false},
        {"parse error", R"({"device_info": {"SerialNumber": "QM100-9", "Boards": 5}})", 10,
         L"Can not get device info. Parse error.", 10, false},
        {"empty serial", R"({"faults": {"/api/hardware/device_info": "empty_serial"}})", 1,
         L"Can not get device info. Bad device serial number.", 1, false},
        {"same serial", R"({"device_info": {"SerialNumber": "QM100-STORED"}})", 1, L"Device info Ok. ID=QM100-STORED",
         1, false},
        {"new serial", R"({"device_info": {"SerialNumber": "QM100-NEW"}})", 1, L"Device info Ok. ID=QM100-NEW", 1,
         true},
    };
    // Lives through the whole loop, so each brain below is built and taken down while it exists.
    api_test_util::Qm100Hardware qm100;
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.name);
        karbis_test::BrainTestFolder folder;
        std::unique_ptr<api_test_util::HardwareStandIn> standIn;
        uint32_t port = api_test_util::UnusedPort();
        if (*c.scenario != '\0') {
            standIn = std::make_unique<api_test_util::HardwareStandIn>(folder.Path() / "hw", c.scenario);
            port = standIn->Port();
            ASSERT_NE(port, 0u);
        }
        auto params = std::make_shared<PlayerParametersValue>();
        // The record is stored beforehand, so the id is known and a replaced one can be told from
        // one generated at start-up.
        params->PlayerId = storedId;
        params->HardwareRestPort = port;
        VexoPlayer::BrainInfo info = StartupInfo(folder);
        info.DefaultValues.push_back({PlayerParametersTypeId, params});
        // The counts below are for one case alone, so the log is emptied again on each round.
        karbis_test::ProcessLog()->Clear();
        Brain brain(info);
        // All tries take place inside Init(), so requests and log records can be counted right
        // after it without waiting. A service that never answers does not make Init() fail.
        ASSERT_TRUE(brain.Init().IsOk());
        if (standIn) {
            // Compares the full list, so a request to any other path would fail the check as much
            // as a wrong number of tries.
            EXPECT_EQ(standIn->Requests(), std::vector<std::string>(c.requests, "GET /api/hardware/device_info"));
        }
        EXPECT_EQ(LogCount(c.logged), c.loggedCount);
        const auto now = brain.GetKeyStorage()->GetValue<PlayerParametersValue>(PlayerParametersTypeId);
        // The id also stays when the reported serial number equals the stored one; the last case
        // is the only one that changes it.
        EXPECT_EQ(now->PlayerId, c.updated ? L"QM100-NEW" : storedId);
        const std::vector<std::string> operations = StartupOperations(folder, "AuthLocal-CreateDefaultUser");
        // An equal serial number must not be written again, although the log reports it as
        // received.
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "UpdateSerialNumber"), c.updated ? 1 : 0);
        // The device's records, whatever the service answered.
        const auto internal = brain.GetKeyStorage()->GetValue<PlayerInternalParametersValue>(PlayerInternalParametersTypeId);
        ASSERT_NE(internal, nullptr);
        // Five devices here against two in processor mode without this hardware; the master is the
        // first MPX output and not a default sound card.
        EXPECT_EQ(internal->RenderDevices.size(), 5u);
        EXPECT_EQ(internal->RenderDevices.at(internal->MasterRenderId)->AudioDeviceName, L"out_mpx1");
        EXPECT_EQ(internal->Advanced.DiskSpaceParameters.DiskAnalyzeName, L"/dev/sda1");
        const auto channels = brain.GetKeyStorage()->GetValue<RetransmissionChannelsValue>(RetransmissionChannelsTypeId);
        ASSERT_NE(channels, nullptr);
        // Checked with a fatal assertion because the next lines index the third channel.
        ASSERT_EQ(channels->Channels.size(), 4u);
        EXPECT_EQ(channels->Channels[2]->Device, L"FM1");
        EXPECT_EQ(channels->Channels[2]->Number, -3);
        brain.Deinit();
    }
}

}  // namespace startup_records_test
