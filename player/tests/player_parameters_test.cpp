// The player's general records: what a new record writes, what reading fixtures gives, and
// that writing, reading and writing again gives the same text.

#include <gtest/gtest.h>

#include <string>

#include "record_test_util.h"
#include "records/PlayerParameters.h"

namespace player_parameters_test {

using namespace VexoPlayer;
using karbis_record_test::Masked;
using karbis_record_test::Parse;
using karbis_record_test::Text;

// PlayerId differs from one new record to the next, so the full text can only be compared after
// Masked, and the expected text holds * for it and for ComputerName. The round trip at the end
// takes the record itself, with its real values.
TEST(PlayerParametersRecord, NewRecordWritesEveryDefault) {
    const PlayerParameters record;
    EXPECT_FALSE(record.PlayerId.empty());
    EXPECT_NE(record.PlayerId, PlayerParameters().PlayerId);
    EXPECT_EQ(Masked(Text(record)),
              L"{\"AppUserName\":\"Melvar Pellan\",\"ApplicationType\":\"Player\",\"CanScheduleChanged\":true,"
              L"\"ComputerName\":\"*\",\"FrontPanelEmuPort\":9070,\"FrontPanelListenAddress\":\"127.0.0.1\",\"FrontPanelUartBaudeRate\":230400,"
              L"\"FrontPanelUartPath\":\"/dev/ttyS0\",\"HardwareRestIpAddr\":\"127.0.0.1\",\"HardwareRestPort\":10919,"
              L"\"MacNetplanName\":\"MAC.yaml\",\"NetplanName\":\"melvar-netplan.yaml\","
              L"\"OsUpdateShellCmd\":\"/sysupdate/sysupgrade.sh  /usr/share/melvar/sysupdate/sysupdate/qm100.img.xz\","
              L"\"PlayerId\":\"*\",\"RestAllowedOrigins\":[],\"RestIpAddr\":\"0.0.0.0\",\"RestPort\":8919,\"RestTls\":false,\"ScheduleId\":0,\"ScheduleName\":\"\","
              L"\"SoftwareUpdateShellCmd\":\"/manager/manager.sh install --archive /usr/share/melvar/update/manager/debs "
              L"--config /usr/share/melvar/update/manager/config.json\","
              L"\"UnpackArchiveOsUpdatePath\":\"/usr/share/melvar/sysupdate\","
              L"\"UnpackArchiveSoftwareUpdatePath\":\"/usr/share/melvar/update\",\"VpnIfName\":\"tun0\"}");
    karbis_record_test::ExpectStableRoundTrip(record);
}

// Each row reads into a record preset with values that are not the defaults, so a member that was
// kept can be told from one that was reset.
TEST(PlayerParametersRecord, ReadingKeepsMissingMembersButTheApplicationType) {
    struct Case {
        const wchar_t* json;
        ApplicationType type;
        uint32_t port;
        std::wstring id;
    };
    // A value of the wrong type or out of range counts as missing: the string "8919" leaves the
    // port at 1234, and so does 4294967296, which is 2^32, one more than uint32_t can hold. Type
    // names match case-sensitively, so "qm100player" gives Player.
    const Case cases[] = {
        {L"{}", ApplicationType::Player, 1234, L"kept"},
        {L"{\"ApplicationType\":\"Qm100Player\"}", ApplicationType::Qm100Player, 1234, L"kept"},
        {L"{\"ApplicationType\":\"qm100player\"}", ApplicationType::Player, 1234, L"kept"},
        {L"{\"RestPort\":\"8919\",\"PlayerId\":\"new\"}", ApplicationType::Player, 1234, L"new"},
        {L"{\"RestPort\":4294967296}", ApplicationType::Player, 1234, L"kept"},
        {L"{\"RestPort\":80}", ApplicationType::Player, 80, L"kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        PlayerParameters record;
        // No row expects this type back, so a result of Player proves that the read replaced it.
        record.AppType = ApplicationType::KarbisProcessor;
        record.RestPort = 1234;
        record.PlayerId = L"kept";
        // No row's JSON names ScheduleName, so it has to survive each read.
        record.ScheduleName = L"Morning";
        // The read succeeds even when it ignores a bad value, so the return value does not tell a
        // caller that a member was skipped.
        EXPECT_TRUE(record.SetFromJson(Parse(c.json)));
        EXPECT_EQ(record.AppType, c.type);
        EXPECT_EQ(record.RestPort, c.port);
        EXPECT_EQ(record.PlayerId, c.id);
        EXPECT_EQ(record.ScheduleName, L"Morning");
    }
}

TEST(PlayerCustomParametersRecord, NameKeptWhenEmptyLanguageFallsBackToRussian) {
    EXPECT_EQ(Text(PlayerCustomParameters()), L"{\"ApplicationName\":\"Melvar Pellan\",\"Language\":\"ru\"}");
    struct Case {
        const wchar_t* json;
        // Whether ApplicationName holds "Old" or no value at all before the read.
        bool startPresent;
        std::optional<std::wstring> name;
        Core::Language language;
    };
    // An empty name leaves the optional as it was: "Old" stays "Old", and an absent name stays
    // absent instead of becoming an empty string. Language has no such memory: missing, "de" and
    // "EN" all give Russian.
    const Case cases[] = {
        {L"{}", true, L"Old", Core::Language::Russian},
        {L"{\"ApplicationName\":\"\",\"Language\":\"en\"}", true, L"Old", Core::Language::English},
        {L"{\"ApplicationName\":\"\"}", false, std::nullopt, Core::Language::Russian},
        {L"{\"ApplicationName\":\"New\",\"Language\":\"de\"}", false, L"New", Core::Language::Russian},
        {L"{\"Language\":\"EN\"}", true, L"Old", Core::Language::Russian},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        PlayerCustomParameters record;
        record.ApplicationName = c.startPresent ? std::optional<std::wstring>(L"Old") : std::nullopt;
        // English differs from the fallback, so the row with {} shows that a missing Language is
        // reset and not kept.
        record.Language = Core::Language::English;
        EXPECT_TRUE(record.SetFromJson(Parse(c.json)));
        EXPECT_EQ(record.ApplicationName, c.name);
        EXPECT_EQ(record.Language, c.language);
    }
    PlayerCustomParameters absent;
    absent.ApplicationName.reset();
    // 7 stands for a value with no language text: it is written as an empty string, while the
    // absent name is left out of the object altogether.
    absent.Language = static_cast<Core::Language>(7);
    EXPECT_EQ(Text(absent), L"{\"Language\":\"\"}");
}

TEST(ServerConfigRecord, ReadsOnlyWithClientParams) {
    ServerConfig record;
    record.ClientParams.ServerA.ServerAddress = L"10.0.0.1";
    record.ClientParams.ServerA.ServerPort = 9345;
    record.ClientParams.Login = L"player";
    record.ClientParams.Password = L"pw";
    karbis_record_test::ExpectStableRoundTrip(record);

    struct Case {
        const wchar_t* json;
        bool result;
        std::wstring login;
    };
    // A failed read is not rolled back: the second row returns false, yet the login is already
    // "x". Both server objects must be present, but they may be empty.
    const Case cases[] = {
        {L"{}", false, L"player"},
        {L"{\"ClientParams\":{\"login\":\"x\"}}", false, L"x"},  // servers missing: an error
        {L"{\"ClientParams\":{\"login\":\"y\",\"client_a\":{},\"client_b\":{}}}", true, L"y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        // Each row reads into a fresh copy, so a login left by one row cannot reach the next.
        ServerConfig read = record;
        EXPECT_EQ(read.SetFromJson(Parse(c.json)), c.result);
        EXPECT_EQ(read.ClientParams.Login, c.login);
    }
    // Writing starts from an empty object.
    JSON::Value target = Parse(L"{\"Stale\":1}");
    record.GetToJson(target);
    EXPECT_EQ(target.Find(L"Stale"), nullptr);
}

TEST(PresetAndVersionRecords, WriteTheirMembers) {
    PlayerAudioProcessorPreset preset;
    EXPECT_EQ(Text(preset), L"{\"CurrentPresetName\":\"\"}");
    preset.CurrentPresetName = L"Loud";
    karbis_record_test::ExpectStableRoundTrip(preset);
    // Unlike the player's name or port, a missing preset name is not kept: "Loud" becomes empty.
    EXPECT_TRUE(preset.SetFromJson(Parse(L"{}")));
    EXPECT_EQ(preset.CurrentPresetName, L"");

    ServerVersion version;
    version.BuildVersion = L"1.2";
    version.BuildDate = L"2026-12-01";
    JSON::Value target = Parse(L"{\"Stale\":1}");
    version.GetToJson(target);
    // ImageVersion is still unset here, so its key is left out; it appears in the text once it has
    // a value.
    EXPECT_EQ(target.GetString(), L"{\"BuildDate\":\"2026-12-01\",\"BuildVersion\":\"1.2\"}");
    version.ImageVersion = L"img-3";
    EXPECT_EQ(Text(version), L"{\"BuildDate\":\"2026-12-01\",\"BuildVersion\":\"1.2\",\"ImageVersion\":\"img-3\"}");
}

}  // namespace player_parameters_test
