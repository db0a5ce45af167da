/*
 * Checks the records that describe a redundant pair of servers, and the brain calls that store and
 * read them. The first tests use the records alone: names to values and back, with their
 * fallbacks, and the rules for reading JSON. The later ones run a brain on a test folder, where
 * RedundancyBrain notes the operation name of each storage change, so that a call which stored
 * something can be told from one that found nothing to change. The parameterised test at the end
 * stores a mode and an operation state, starts the brain and asks from a second thread what the
 * services should do.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreBaseBrain.h"
#include "CoreEvents.h"
#include "brain_test_util.h"
#include "json/json_value.h"
#include "redundancy/RedundancyConfig.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"

namespace redundancy_test {

using Redundancy::RedundancyRole;
using Redundancy::ServerRunningMode;
using Redundancy::ServerRunningState;
using Redundancy::ServicesControl;

// A text that does not parse is reported but does not stop the test, since ASSERT cannot be used
// in a function that returns a value.
JSON::Value RedundancyJson(const std::string& text) {
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(text, json)) << text;
    return json;
}

// Keeps the operation names of every change of the brain's storage.
class RedundancyBrain : public Core::BaseBrain {
public:
    explicit RedundancyBrain(const Core::BaseBrainInfo& info) : BaseBrain(info) {}
    // Init and then record the operation names of the changes that follow.
    bool InitAndWatch() {
        // Nothing is subscribed when Init fails, and what Init itself stores is not in the list.
        if (!Init().IsOk())
            return false;
        // A change without operation info adds an empty name, so the list still has one entry for
        // each change.
        GetKeyStorage()->SubscribeAnyValueChanged([this](const std::vector<Storage::NotifyStruct>& changes) {
            for (const auto& change : changes)
                operations.push_back(change.operationInfo ? change.operationInfo->operationName : L"");
        });
        return true;
    }
    // Notes the command number of control events only, then passes every event on, so the brain
    // behaves as it would without the override.
    void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override {
        if (auto* command = dynamic_cast<const Redundancy::ServerControlOperationStateEvent*>(event.get()))
            commands.push_back(command->Command);
        BaseBrain::FireAsyncEvent(event);
    }
    // Reads the storage directly, because GetRedundancyConfig would create a missing record and so
    // alter what is being tested. A missing record comes back as the default one, so this cannot
    // tell the two apart.
    Redundancy::ServerRedundancyConfig Config() {
        auto value = GetKeyStorage()->GetValue<Redundancy::ServerRedundancyConfigValue>(L"ServerRedundancyConfig");
        return value ? static_cast<const Redundancy::ServerRedundancyConfig&>(*value)
                     : Redundancy::ServerRedundancyConfig();
    }

    std::vector<std::wstring> operations;
    std::vector<uint32_t> commands;
};


TEST(RedundancyRecords, NameTablesAndFallbacks) {
    EXPECT_EQ(Redundancy::Str2ServerOpState(L"Active"), ServerRunningState::Active);
    // Names match exactly, case included. "Invalid" is what the writer gives for an unknown value,
    // so such a value written and read back becomes Failure.
    for (const wchar_t* text : {L"Failure", L"Invalid", L"stopped", L""})
        EXPECT_EQ(Redundancy::Str2ServerOpState(text), ServerRunningState::Failure) << text;
    EXPECT_EQ(Redundancy::ServerOpState2Str(static_cast<ServerRunningState>(5)), L"Invalid");
    EXPECT_EQ(Redundancy::ServerOpState2Str(ServerRunningState::Selection), L"Selection");
    // The role has no "Invalid" text: an unknown value is written as A, and unknown text is read
    // as A.
    EXPECT_EQ(Redundancy::RedundancyRole2Str(static_cast<RedundancyRole>(7)), L"A");
    EXPECT_EQ(Redundancy::RedundancyRole2Str(RedundancyRole::B), L"B");
    EXPECT_EQ(Redundancy::Str2RedundancyRole(L"b"), RedundancyRole::A);
    EXPECT_EQ(Redundancy::Str2RedundancyRoleOpt(L"B"), RedundancyRole::B);
    // The Opt form returns no value for bad text, so a caller can tell a mistake from a real "A".
    EXPECT_FALSE(Redundancy::Str2RedundancyRoleOpt(L"b").has_value());
    EXPECT_FALSE(Redundancy::Str2RedundancyRoleOpt(L"").has_value());
    EXPECT_EQ(Redundancy::Str2ServicesControl(L"active"), ServicesControl::Inactive);
    EXPECT_EQ(Redundancy::Str2ServicesControl(L"Standby"), ServicesControl::Standby);
    EXPECT_EQ(Redundancy::ServicesControl2Str(static_cast<ServicesControl>(3)), L"Invalid");
    // Standby is a running state and a services control state but not a mode, so as a mode it
    // falls back to Offline.
    EXPECT_EQ(Redundancy::Str2ServerOpMode(L"Standby"), ServerRunningMode::Offline);
    EXPECT_EQ(Redundancy::ServerOpMode2Str(ServerRunningMode::Redundancy), L"Redundancy");
    EXPECT_EQ(Redundancy::Str2RedundancyConnState(L"x"), Redundancy::RedundancyConnectionState::StateDisconnected);
    EXPECT_EQ(Redundancy::Str2RedundancyConnState(L"WaitConnect"), Redundancy::RedundancyConnectionState::WaitConnect);
    EXPECT_EQ(Redundancy::RedundancyConnState2Str(static_cast<Redundancy::RedundancyConnectionState>(4)),
              L"UnknownConnState");
    // The tests below read and write the stored records under these same literal keys.
    EXPECT_EQ(Redundancy::GetRedundancyConfigStorageKey(), L"ServerRedundancyConfig");
    EXPECT_EQ(Redundancy::GetServerOperationStateStorageKey(), L"ServerOperationState");
}

TEST(RedundancyRecords, ConfigurationJsonMemberRules) {
    Redundancy::ServerRedundancyConfig fresh;
    EXPECT_EQ(fresh.RedundancyIpAddrA1, L"127.0.0.3");
    EXPECT_EQ(fresh.RedundancyIpAddrB0, L"127.0.0.2");
    EXPECT_EQ(fresh.OperationMode, ServerRunningMode::Standalone);

    Redundancy::ServerRedundancyConfig empty;
    // Reading {} is not the same as a fresh record: the addresses become empty and the mode
    // Offline, where a fresh one has loopback addresses and Standalone. Port, secure flag and role
    // come out at their usual defaults.
    empty.SetFromJson(RedundancyJson("{}"));
    EXPECT_EQ(empty.RedundancyIpAddrA0, L"");
    EXPECT_EQ(empty.RedundancyIpAddrB1, L"");
    EXPECT_EQ(empty.RedundancyServerPort, 15355u);
    EXPECT_TRUE(empty.RedundancySecureTCP);
    EXPECT_EQ(empty.RedundancyRole, RedundancyRole::A);
    EXPECT_EQ(empty.OperationMode, ServerRunningMode::Offline);

    Redundancy::ServerRedundancyConfig typed;
    // Set to false first because true is the default: that it stays false shows that the text
    // "yes" leaves the flag as it was.
    typed.RedundancySecureTCP = false;
    typed.SetFromJson(RedundancyJson(R"({"RedundancyServerPort":"80","RedundancySecureTCP":"yes"})"));
    EXPECT_EQ(typed.RedundancyServerPort, 15355u);
    EXPECT_FALSE(typed.RedundancySecureTCP);
    // A negative number does not wrap into a large unsigned port; it reads as the default.
    typed.SetFromJson(RedundancyJson(R"({"RedundancyServerPort":-1,"RedundancyRole":"B"})"));
    EXPECT_EQ(typed.RedundancyServerPort, 15355u);
    EXPECT_EQ(typed.RedundancyRole, RedundancyRole::B);
    // Only a TCP port is taken; any other number reads as the default.
    const struct {
        const char* json;
        // The order matters: 65536 is read just after 65535 was taken and gives 15355, so a bad
        // number puts the default back and does not keep the earlier port. 2.5 is not cut down to
        // 2.
        uint32_t port;
    } ports[] = {{"0", 15355}, {"1", 1}, {"65535", 65535}, {"65536", 15355}, {"4294967295", 15355}, {"2.5", 15355}};
    for (const auto& c : ports) {
        typed.SetFromJson(RedundancyJson(std::string(R"({"RedundancyServerPort":)") + c.json + "}"));
        EXPECT_EQ(typed.RedundancyServerPort, c.port) << c.json;
    }

    // The members set here differ from their defaults, so losing one on the way through JSON would
    // break the comparison below. A lost address among the others would show as well, since a
    // missing address reads as empty and not as its default.
    Redundancy::ServerRedundancyConfig source;
    source.RedundancyIpAddrB1 = L"10.0.0.4";
    source.RedundancyServerPort = 2000;
    source.RedundancySecureTCP = false;
    source.RedundancyRole = RedundancyRole::B;
    source.OperationMode = ServerRunningMode::Redundancy;
    JSON::Value json;
    source.GetToJson(json);
    Redundancy::ServerRedundancyConfig copy;
    copy.SetFromJson(json);
    EXPECT_TRUE(copy == source);
    copy.RedundancySecureTCP = true;
    EXPECT_FALSE(copy == source);
    // The link address follows the record's own role. This one is B, so index 1 gives B1 and index
    // 0 gives B0; an index beyond the two links gives an empty text.
    EXPECT_EQ(source.GetRedundancyLinkAddress(1), L"10.0.0.4");
    EXPECT_EQ(source.GetRedundancyLinkAddress(0), L"127.0.0.2");
    EXPECT_EQ(source.GetRedundancyLinkAddress(2), L"");
}

TEST(RedundancyRecords, OperationStateJsonAndServicesControl) {
    Redundancy::ServerOperationState state;
    state.InitConfig();
    const Random::UUIDdata guid = state.ConfigGUID;
    // Reading {} resets the running state and the generation but keeps the GUID the record already
    // had.
    state.SetFromJson(RedundancyJson("{}"));
    EXPECT_EQ(state.RunningState, ServerRunningState::Failure);
    EXPECT_EQ(state.Generation, 0u);
    EXPECT_TRUE(state.ConfigGUID == guid);

    state.InitConfig();
    JSON::Value json;
    state.GetToJson(json);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"RunningState"]), L"Stopped");
    // The text is 35 characters long and not the usual 36: groups of 8, 4, 4 and 16 digits with
    // three hyphens, as the all-zero text below shows.
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"ConfigGUID"]).size(), 35u);
    EXPECT_EQ(static_cast<unsigned long>(json[L"Generation"]), 1u);
    Redundancy::ServerOperationState copy;
    copy.SetFromJson(json);
    EXPECT_TRUE(copy == state);

    state.ClearConfig();
    state.GetToJson(json);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"ConfigGUID"]), L"00000000-0000-0000-0000000000000000");
    EXPECT_EQ(static_cast<unsigned long>(json[L"Generation"]), 0u);

    // Active counts only with an initialised configuration. ClearConfig has just removed it, so
    // the answer is Inactive until InitConfigKeepState supplies a new one. InitConfig would not do
    // here, as it also sets the running state to Stopped.
    state.RunningState = ServerRunningState::Active;
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Inactive);
    state.InitConfigKeepState();
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Active);
    state.RunningState = ServerRunningState::Standby;
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Standby);
    state.RunningState = ServerRunningState::Selection;
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Inactive);
}

TEST(BrainRedundancy, CreateOrUpdateReturnsTrueOnlyWhenCreatingAndStoresOnlyChanges) {
    karbis_test::BrainTestFolder folder;
    RedundancyBrain brain(folder.Info());
    ASSERT_TRUE(brain.InitAndWatch());

    // True means that the record was created, not that the call worked. It is stored even though
    // Standalone is the default mode, because there was no record yet; the repeat finds it equal
    // and stores nothing.
    EXPECT_TRUE(brain.SetServerRunningMode(ServerRunningMode::Standalone));
    EXPECT_FALSE(brain.SetServerRunningMode(ServerRunningMode::Standalone));
    EXPECT_EQ(brain.operations, std::vector<std::wstring>{L"Set.Mode.Server.Redundancy.Config"});

    // A null address or a port of 0 means leave as it is, so this call changes nothing. The next
    // one does store B1 and still returns false, because the record already exists.
    EXPECT_FALSE(brain.SetRedundancyPeerLink(nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(brain.SetRedundancyPeerLink(nullptr, nullptr, nullptr, L"10.1.1.4", 0));
    Redundancy::ServerRedundancyConfig expected;
    expected.RedundancyIpAddrB1 = L"10.1.1.4";
    EXPECT_TRUE(brain.Config() == expected);
    EXPECT_FALSE(brain.SetRedundancyPeerLink(L"127.0.0.1", nullptr, nullptr, nullptr, 15355));  // all equal
    EXPECT_FALSE(brain.SetRedundancyPeerLink(nullptr, nullptr, nullptr, nullptr, 9000));
    expected.RedundancyServerPort = 9000;
    EXPECT_TRUE(brain.Config() == expected);

    EXPECT_FALSE(brain.SetServerRedundancyRole(RedundancyRole::B));
    expected.RedundancyRole = RedundancyRole::B;
    EXPECT_FALSE(brain.SetWholeRedundancyStruct(expected));  // equal: nothing stored
    // One changed member is enough for the whole record to be stored.
    expected.OperationMode = ServerRunningMode::Redundancy;
    EXPECT_FALSE(brain.SetWholeRedundancyStruct(expected));
    EXPECT_TRUE(brain.Config() == expected);
    EXPECT_TRUE(*brain.GetRedundancyConfig() == expected);
    // Five of the nine setter calls above changed the record, and only those left a name here.
    EXPECT_EQ(brain.operations,
              (std::vector<std::wstring>{L"Set.Mode.Server.Redundancy.Config", L"Set.IPaddrPort.Server.Redundancy.Config",
                                         L"Set.IPaddrPort.Server.Redundancy.Config",
                                         L"Set.Role.Server.Redundancy.Config", L"Set.Whole.Server.Redundancy.Config"}));
    brain.Deinit();
}

TEST(BrainRedundancy, GettersCreateDefaultRecords) {
    karbis_test::BrainTestFolder folder;
    RedundancyBrain brain(folder.Info());
    ASSERT_TRUE(brain.InitAndWatch());
    // The getter stores the default record when there is none, which is why its operation name
    // heads the list checked below.
    EXPECT_TRUE(*brain.GetRedundancyConfig() == Redundancy::ServerRedundancyConfig());
    auto state = brain.GetServerOperationState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->RunningState, ServerRunningState::Stopped);
    // Generation 0 is also what ClearConfig leaves; a configuration made by InitConfig begins at
    // 1.
    EXPECT_EQ(state->Generation, 0u);
    // The same pointer comes back, so the second call found the stored record and did not make
    // another.
    EXPECT_EQ(brain.GetServerOperationState(), state);  // stored once
    EXPECT_EQ(brain.operations, (std::vector<std::wstring>{L"Set.GetConfig.Server.Redundancy.Config",
                                                           L"CreateDefaultServerOperationState"}));
    EXPECT_EQ(brain.GetRedundancyMainLinkState(), 0u);
    EXPECT_EQ(brain.GetRedundancyReserveLinkState(), 0u);
    // The redundancy record holds the server's own role and so must not be copied over the other
    // server's record. PlayerSettings stands for an item that is shared.
    for (const wchar_t* excluded : {L"ServerRedundancyConfig", L"ServerOperationState", L"BaseBrainConfig", L"NetworkState"})
        EXPECT_FALSE(brain.IsStorageItemHasToBeSynchronized(excluded)) << excluded;
    EXPECT_TRUE(brain.IsStorageItemHasToBeSynchronized(L"PlayerSettings"));
    // The command goes out through FireAsyncEvent within this call, so it can be checked at once,
    // without the brain having been started.
    brain.SendRedundancyControlCommand(7);
    EXPECT_EQ(brain.commands, std::vector<uint32_t>{7});
    brain.Deinit();
}

// The flags config and state say whether each record is stored at all: mode matters only with the
// first, guid and running only with the second.
struct ControlStateCase {
    const char* name;
    bool config;
    ServerRunningMode mode;
    bool state;
    bool guid;
    ServerRunningState running;
    ServicesControl expected;
};

class BrainServicesControl : public ::testing::TestWithParam<ControlStateCase> {};

// Read through the proxy from another thread while the brain runs.
TEST_P(BrainServicesControl, FollowsModeAndOperationState) {
    const ControlStateCase& c = GetParam();
    karbis_test::BrainTestFolder folder;
    RedundancyBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    if (c.config)
        brain.SetServerRunningMode(c.mode);
    if (c.state) {
        auto value = std::make_shared<Redundancy::ServerOperationStateValue>();
        value->RunningState = c.running;
        // Without this the record has a running state but no configuration, the case in which
        // Active must not count.
        if (c.guid)
            value->InitConfigKeepState();
        // Both records are stored before Start, so the brain already has them when it begins to
        // run.
        brain.GetKeyStorage()->SetValue(L"ServerOperationState", value, nullptr);
    }
    ASSERT_TRUE(brain.Start().IsOk());
    // Starts at the value that only the RedundancyStandby case expects, so in the other cases an
    // answer that was never written fails.
    ServicesControl answer = ServicesControl::Standby;
    std::thread reader([&] { answer = brain.GetServicesControlState(); });
    // The join comes before answer is read, which is why a plain variable will do.
    reader.join();
    brain.Stop();
    EXPECT_EQ(answer, c.expected);
    brain.Deinit();
}

// Without a configuration, or in Offline mode, even an Active state gives Inactive. Standalone
// gives Active with no state record at all. Only Redundancy mode looks at the operation state, and
// then only Active and Standby with a GUID pass through.
INSTANTIATE_TEST_SUITE_P(
    All, BrainServicesControl,
    ::testing::Values(
        ControlStateCase{"NoConfig", false, ServerRunningMode::Standalone, true, true, ServerRunningState::Active,
                         ServicesControl::Inactive},
        ControlStateCase{"Standalone", true, ServerRunningMode::Standalone, false, false, ServerRunningState::Stopped,
                         ServicesControl::Active},
        ControlStateCase{"Offline", true, ServerRunningMode::Offline, true, true, ServerRunningState::Active,
                         ServicesControl::Inactive},
        ControlStateCase{"RedundancyWithoutState", true, ServerRunningMode::Redundancy, false, false,
                         ServerRunningState::Active, ServicesControl::Inactive},
        ControlStateCase{"RedundancyActive", true, ServerRunningMode::Redundancy, true, true, ServerRunningState::Active,
                         ServicesControl::Active},
        ControlStateCase{"RedundancyStandby", true, ServerRunningMode::Redundancy, true, true,
                         ServerRunningState::Standby, ServicesControl::Standby},
        ControlStateCase{"RedundancyActiveWithoutGuid", true, ServerRunningMode::Redundancy, true, false,
                         ServerRunningState::Active, ServicesControl::Inactive},
        ControlStateCase{"RedundancyFailure", true, ServerRunningMode::Redundancy, true, true,
                         ServerRunningState::Failure, ServicesControl::Inactive}),
    [](const ::testing::TestParamInfo<ControlStateCase>& info) { return std::string(info.param.name); });

}  // namespace redundancy_test
