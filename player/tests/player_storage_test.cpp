// The player's records through the real key-storage files: stored, the brain made anew over
// the same folder, read back equal; and records holding passwords never reach the debug log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "RecordingDebugLog.h"
#include "audio-format.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "playdevs/inet-audio-connect-info.h"
#include "record_test_util.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"

namespace player_storage_test {

using namespace VexoPlayer;
using karbis_record_test::Text;

// Fills a test folder through one brain and opens it again with a second, so what is compared has
// passed through the files. Stored builds one set of records; StoreAll and ExpectAll walk the same
// keys and must be changed together. The first test compares every record after the restart and
// looks at one file's content and permissions. The second works through a started brain's storage
// proxy, changes two records, restarts, and then searches the captured log for these values. They
// differ from each other, so a hit shows which one leaked.
const std::string kDbPassword = "db-Secret-81";
const std::string kCastPassword = "cast-Secret-82";
const std::string kInputPassword = "input-Secret-83";
const std::string kAdminPassword = "admin-Secret-84";
// A stored key that reads, so the start-up keeps it rather than making one.
const std::string kSigningKey = std::string(64, '5') + "AB";
const std::string kDbPasswordKey = "0f1347619fdb300119151c216670f17dee12cd78a284e023c36da02d356de40";

VexoPlayer::BrainInfo Info(const karbis_test::BrainTestFolder& folder) {
    VexoPlayer::BrainInfo info;
    // Only the base part is assigned from the folder; the members VexoPlayer::BrainInfo adds keep
    // their own defaults until they are set below. Both brains of a test must get the same folder,
    // or the second finds nothing to read.
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    info.ProcessorMode = true;
    info.AdminHashIterations = 1000;
    return info;
}

std::shared_ptr<media::InetAudioConnectInfo> ConnectInfo(const std::string& password) {
    auto info = std::make_shared<media::InetAudioConnectInfo>();
    auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
    // A loopback address, so a brain that opens this stream stays on this machine.
    stream->Address = "127.0.0.1";
    stream->Port = 8000;
    stream->User = "source";
    stream->Password = password;
    info->Streams.push_back(stream);
    return info;
}

// One record of every type with something set, under the key it is stored under.
struct Stored {
    ServerConfigValue server;
    PlayerParametersValue parameters;
    PlayerCustomParametersValue custom;
    PlayerStateValue state;
    PlayerInternalParametersValue internal;
    PlayerAudioProcessorPresetValue preset;
    PlayLogItemValue logItem;
    RetransmissionChannelsValue channels;
    DtmfRecognitionStatisticsValue dtmf;
    ServiceStateValue service;
    ServiceSecretsValue secrets;

    Stored() {
        server.ClientParams.Login = L"player";
        server.ClientParams.Password = text::UTF8_UTF16(kDbPassword);
        server.ClientParams.ServerA.ServerAddress = L"10.1.1.1";
        parameters.ScheduleId = 12;
        parameters.AppType = ApplicationType::KarbisProcessor;
        custom.Language = Core::Language::English;
        state.PlayMode = PlayMode::Live;
        auto cast = std::make_shared<InternetDeviceParameters>();
        cast->ConnectInfo = ConnectInfo(kCastPassword);
        // The id is made by the constructor and serves both as map key and as master. They must
        // agree: reading internal parameters whose master is not in the list returns false.
        internal.RenderDevices[cast->Id] = cast;
        internal.MasterRenderId = cast->Id;
        // With a mixer format the start-up has nothing to repair.
        internal.Advanced.MixerParameters.AudioFormat =
            std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 44100, 2);
        preset.CurrentPresetName = L"Loud";
        auto fix = std::make_shared<StartTimeFixInfo>();
        fix->BlockId = 77;
        // An item without any part fails its read, so it needs one to come back from its file.
        logItem.Init(fix);
        auto input = std::make_shared<InternetRetransmissionChannel>();
        input->Type = AudioDeviceType::InternetChannel;
        input->ConnectInfo = ConnectInfo(kInputPassword);
        channels.Channels.push_back(input);
        // Gives the next start something to clear; without it the empty record expected later
        // would prove nothing.
        dtmf.AddItem(1, L"12#");
        service.LastCleanupDiskTime = L"2026-12-19 07:00:00";
        secrets.InitialAdminPassword = text::UTF8_UTF16(kAdminPassword);
        secrets.RestSigningKey = text::UTF8_UTF16(kSigningKey);
        secrets.DbServicePasswordKey = text::UTF8_UTF16(kDbPasswordKey);
        secrets.DbServicePasswordMask = L"5c";
    }

    template <class V>
    static void Put(Storage::IKeyStorage& storage, const std::wstring& key, const V& value) {
        // The storage gets its own copy, so the caller's record can change later without touching
        // the stored value.
        storage.SetValue(key, std::make_shared<V>(value), Storage::OperationInfo::CreateSystem(L"PlayerStorageTest"));
    }

    void StoreAll(Storage::IKeyStorage& storage) const {
        Put(storage, ServerConfigTypeId, server);
        Put(storage, PlayerParametersTypeId, parameters);
        Put(storage, PlayerCustomParametersTypeId, custom);
        Put(storage, PlayerStateTypeId, state);
        Put(storage, PlayerInternalParametersTypeId, internal);
        Put(storage, L"PlayerAudioProcessorPreset", preset);
        // The only key made at run time. The same Stored object must be used for storing and
        // checking, since a new one would have another id.
        Put(storage, logItem.GetPlayLogId(), logItem);
        Put(storage, RetransmissionChannelsTypeId, channels);
        Put(storage, DtmfRecognitionStatisticsTypeId, dtmf);
        Put(storage, ServiceStateTypeId, service);
        Put(storage, ServiceSecretsTypeId, secrets);
    }

    template <class V>
    static void ExpectSame(const Storage::IKeyStorage& storage, const std::wstring& key, const V& expected) {
        SCOPED_TRACE(text::UTF16_UTF8(key));
        const typename V::ConstPtr read = storage.GetValue<V>(key);
        // Leaves only this helper when the record is missing, so ExpectAll still compares the
        // rest.
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(read->IsPermanent());
        // Equality here means equal written text; a member that GetToJson leaves out is not
        // compared.
        EXPECT_EQ(Text(*read), Text(expected));
    }

    void ExpectAll(const Storage::IKeyStorage& storage) const {
        ExpectSame(storage, ServerConfigTypeId, server);
        ExpectSame(storage, PlayerParametersTypeId, parameters);
        ExpectSame(storage, PlayerCustomParametersTypeId, custom);
        ExpectSame(storage, PlayerStateTypeId, state);
        ExpectSame(storage, PlayerInternalParametersTypeId, internal);
        ExpectSame(storage, L"PlayerAudioProcessorPreset", preset);
        ExpectSame(storage, logItem.GetPlayLogId(), logItem);
        ExpectSame(storage, RetransmissionChannelsTypeId, channels);
        // Every start clears the recognitions.
        ExpectSame(storage, DtmfRecognitionStatisticsTypeId, DtmfRecognitionStatisticsValue());
        ExpectSame(storage, ServiceStateTypeId, service);
        ExpectSame(storage, ServiceSecretsTypeId, secrets);
    }
};

std::string ReadAll(const std::filesystem::path& file) {
    // A file that cannot be opened gives an empty string, so the caller's search for the password
    // fails the test.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PlayerStorage, EveryRecordSurvivesABrainRestartThroughItsFiles) {
    karbis_test::BrainTestFolder folder;
    const Stored stored;
    {
        VexoPlayer::Brain brain(Info(folder));
        ASSERT_TRUE(brain.Init().IsOk());
        stored.StoreAll(*brain.GetKeyStorage());
        // Checked while the brain is still up, so a failed sync shows here and not as missing
        // records after the restart.
        ASSERT_TRUE(brain.SyncStorage());
        brain.Deinit();
    }
    // The stored forms stay readable, the passwords included, for the clients that need them,
    // in files only the service's user can read.
    const std::filesystem::path serverFile = folder.StoragePath() / "ServerConfig-ServerConfig.json";
    EXPECT_NE(ReadAll(serverFile).find(kDbPassword), std::string::npos);
    // Masks out the owner's bits: mode 0600 leaves nothing, while 0640 would leave the group's
    // read bit and fail.
    const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
    EXPECT_EQ(std::filesystem::status(serverFile).permissions() & others, std::filesystem::perms::none);
    {
        VexoPlayer::Brain brain(Info(folder));
        // Init is enough to load the files and to clear the recognitions; Start is not called in
        // this test.
        ASSERT_TRUE(brain.Init().IsOk());
        stored.ExpectAll(*brain.GetKeyStorage());
        brain.Deinit();
    }
}

TEST(PlayerStorage, PasswordsNeverReachTheDebugLog) {
    karbis_test::BrainTestFolder folder;
    // The log belongs to the whole process, so what earlier tests wrote is dropped first.
    karbis_test::ProcessLog()->Clear();
    Stored stored;
    {
        VexoPlayer::Brain brain(Info(folder));
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        Storage::IKeyStorage& storage = *brain.GetStorageProxy();
        stored.StoreAll(storage);
        // Read, changed and stored again, as the API does.
        ServerConfig changed = *storage.GetValue<ServerConfigValue>(ServerConfigTypeId);
        changed.ClientParams.Login = L"other";
        // SetValue takes a Value object, so the changed plain record is wrapped again before it is
        // stored.
        Stored::Put(storage, ServerConfigTypeId, ServerConfigValue(changed));
        PlayerInternalParameters internal = *storage.GetValue<PlayerInternalParametersValue>(
            PlayerInternalParametersTypeId);
        internal.Advanced.OutputGain = -1.0;
        Stored::Put(storage, PlayerInternalParametersTypeId, PlayerInternalParametersValue(internal));
        ASSERT_TRUE(brain.SyncStorage());
        brain.Stop();
        brain.Deinit();
    }
    {
        VexoPlayer::Brain brain(Info(folder));
        ASSERT_TRUE(brain.Init().IsOk());
        // Shows that the second version of the record reached the disk. This restart also puts the
        // loading of the password records into the log searched below.
        EXPECT_EQ(brain.GetKeyStorage()->GetValue<ServerConfigValue>(ServerConfigTypeId)->ClientParams.Login, L"other");
        brain.Deinit();
    }
    // With an empty log the loop below would pass without checking anything.
    EXPECT_GT(karbis_test::ProcessLog()->Count(), 0u);
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        for (const std::string& password : {kDbPassword, kCastPassword, kInputPassword, kAdminPassword, kSigningKey,
                                            kDbPasswordKey})
            EXPECT_EQ(record.find(text::UTF8_UTF16(password)), std::wstring::npos) << text::UTF16_UTF8(record);
}

}  // namespace player_storage_test
