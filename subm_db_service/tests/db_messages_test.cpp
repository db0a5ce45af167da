/*
 * Round-trips the database service's JSON messages and pins how each one treats absent or mistyped
 * members. A test typically fills a message, writes it with Serialize into a JSON::Value, inspects
 * the members there, then reads that value into a second message and compares. Bad input takes
 * another path: literal text goes through ReadError, which hands back either the error text or a
 * fixed success mark. The tests share no state, so they can run in any order, but within a test
 * some messages are deliberately reused to show what a second read leaves behind.
 */
#include <gtest/gtest.h>

#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonKeepAlive.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

namespace {

// The text of a failed read, with the error silenced.
std::wstring ReadError(Network::JsonMsg& msg, const char* json) {
    // The error is silenced before its status and text are read, so this helper relies on Silent
    // leaving both intact. The "<ok>" mark lets one string comparison cover success as well as a
    // specific failure.
    ErrInfo ei = msg.Deserialize(dbtest::Doc(json));
    ei.Silent();
    return ei.IsOk() ? std::wstring(L"<ok>") : ei.GetErrorStr();
}

}  // namespace

TEST(DbLoginMsg, WritesParametersCredentialsAndKeepAliveOffer) {
    Network::JsonMsgLogin login;
    JSON::Value noParams;
    // Without LoginParameters the write must fail before it reaches the credentials: neither
    // "login" nor "password" may be left in the output value.
    ErrInfo missing = login.Serialize(noParams);
    ASSERT_FALSE(missing.IsOk());
    EXPECT_EQ(missing.GetErrorStr(), L"Login parameters is not defined");
    missing.Silent();
    EXPECT_EQ(noParams.Find(L"login"), nullptr);
    EXPECT_EQ(noParams.Find(L"password"), nullptr);

    auto player = std::make_shared<CustomPlayerLoginParameters>();
    player->Type = ClientType::VuvaveZiredo;
    player->SerialNumber = L"P-1";
    login.LoginParameters = player;
    login.Login = L"player";
    login.ClientId = L"karbis";
    JSON::Value json;
    ASSERT_TRUE(login.Serialize(json).IsOk());
    // The whole key set is compared, so an extra member fails as well as a lost one. Password is
    // still empty here but has its member, while "keep_alive" is absent because KeepAlive holds no
    // value.
    EXPECT_EQ(dbtest::Keys(json), (std::set<std::wstring>{L"msg", L"msg_id", L"client_id",
                                                          L"login_parameters", L"login", L"password"}));
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"password"]), L"");
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"login_parameters"][L"serial_number"]), L"P-1");

    // The password mixes a quote, a space, a backslash and a non-ASCII letter. It is compared raw,
    // so the value must hold the characters themselves and not an escaped form.
    login.Password = L"p\"w d\\\u00e9";
    login.KeepAlive = Network::GetDefaultKeepAliveSettings();
    JSON::Value full;
    ASSERT_TRUE(login.Serialize(full).IsOk());
    EXPECT_EQ(static_cast<const std::wstring&>(full[L"password"]), login.Password);
    EXPECT_EQ(dbtest::Text(full[L"keep_alive"]), R"({"in_timeout_ms":10000,"out_timeout_ms":1000})");

    Network::JsonMsgLogin back;
    ASSERT_TRUE(back.Deserialize(full).IsOk());
    EXPECT_EQ(back.Login, L"player");
    EXPECT_EQ(back.Password, login.Password);
    ASSERT_TRUE(back.KeepAlive.has_value());
    EXPECT_EQ(back.KeepAlive->in_timeout_ms, 10000u);
    // LoginParameters is held through its base type. The cast succeeds only if the reader built
    // the player class again, which is what preserves SerialNumber.
    auto* backPlayer = dynamic_cast<CustomPlayerLoginParameters*>(back.LoginParameters.get());
    ASSERT_NE(backPlayer, nullptr);
    EXPECT_EQ(backPlayer->SerialNumber, L"P-1");

    // Unreadable parameters leave the message without them; the message is still read.
    Network::JsonMsgLogin unreadable;
    EXPECT_EQ(
        ReadError(unreadable, R"({"msg":"login","msg_id":3,"login":"x","login_parameters":)"
                              R"({"client_type":"VuvaveZiredo","dynamic_params":{"is_playing":"yes"}}})"),
        L"<ok>");
    // One string where "is_playing" needs another type costs the whole parameters object, not just
    // that member, yet the read reports success. Code that uses a received login must therefore
    // check this pointer for null.
    EXPECT_EQ(unreadable.LoginParameters, nullptr);
    EXPECT_EQ(unreadable.Login, L"x");
    EXPECT_FALSE(unreadable.KeepAlive.has_value());
}

// The "server_state" object is required, but its members are optional and forgiving: a mode that
// is not recognised reads as Inactive, and a "db_connected" that is absent or not a boolean reads
// as true.
TEST(DbLoginMsg, SuccessLoginResultRows) {
    using Redundancy::ServicesControl;
    struct Row {
        const char* members;
        ServicesControl mode;
        bool dbConnected;
        bool hasKeepAlive;
    };
    // In the third row "db_connected" is the string "no", which is not taken as false, so the
    // result is true; its empty "keep_alive" still counts as present. The fourth row shows that
    // mode names are case-sensitive ("active" gives Inactive), and the last that the number 2 is
    // not accepted as a mode.
    const Row rows[] = {
        {R"("server_state":{})", ServicesControl::Inactive, true, false},
        {R"("server_state":{"redundancy_mode":"Active","db_connected":false})", ServicesControl::Active,
         false, false},
        {R"("server_state":{"redundancy_mode":"Standby","db_connected":"no"},"keep_alive":{})",
         ServicesControl::Standby, true, true},
        {R"("server_state":{"redundancy_mode":"active","db_connected":true})", ServicesControl::Inactive,
         true, false},
        {R"("server_state":{"redundancy_mode":2})", ServicesControl::Inactive, true, false},
    };
    for (const Row& row : rows) {
        // The row's members are spliced in ahead of the closing brace, so the first row becomes
        // {"msg":"success_login_result","msg_id":9,"server_state":{}}.
        const std::string json =
            std::string(R"({"msg":"success_login_result","msg_id":9,)") + row.members + "}";
        Network::JsonMsgSuccessLoginResult result;
        ASSERT_EQ(ReadError(result, json.c_str()), L"<ok>") << json;
        EXPECT_EQ(result.RedundancyMode, row.mode) << json;
        EXPECT_EQ(result.DbConnected, row.dbConnected) << json;
        ASSERT_EQ(result.KeepAlive.has_value(), row.hasKeepAlive) << json;
        if (result.KeepAlive) {
            EXPECT_EQ(result.KeepAlive->in_timeout_ms, 0u);
            EXPECT_EQ(result.KeepAlive->out_timeout_ms, 0u);
        }
    }
    // A keep-alive offer does not make up for the lost state object; this read fails with its own
    // text.
    Network::JsonMsgSuccessLoginResult noState;
    EXPECT_EQ(ReadError(noState, R"({"msg":"success_login_result","msg_id":9,"keep_alive":{}})"),
              L"Can\u0060t find server state node");

    Network::JsonMsgSuccessLoginResult sent;
    EXPECT_EQ(sent.RedundancyMode, ServicesControl::Inactive);
    // A newly built result starts as not connected, whereas reading an empty "server_state" gives
    // connected. The two defaults differ, so one cannot stand in for the other.
    EXPECT_FALSE(sent.DbConnected);
    sent.RedundancyMode = ServicesControl::Active;
    sent.DbConnected = true;
    sent.KeepAlive = Network::GetLegacyKeepAliveSettings();
    JSON::Value json;
    ASSERT_TRUE(sent.Serialize(json).IsOk());
    EXPECT_EQ(dbtest::Text(json[L"server_state"]), R"({"db_connected":true,"redundancy_mode":"Active"})");
    EXPECT_EQ(dbtest::Text(json[L"keep_alive"]), R"({"in_timeout_ms":3500000,"out_timeout_ms":1000})");
}

TEST(DbConnectionParamsMsg, CarryPartialParametersAndRejectMissingOnes) {
    Network::JsonMsgUpdateCustomizableParams custom;
    custom.ClientId = L"set but not sent";
    JSON::Value empty;
    ASSERT_TRUE(custom.Serialize(empty).IsOk());
    // With nothing set, the parameters are still written as an empty object. That matters because
    // the reader rejects a message in which "customizable_params" is missing.
    EXPECT_EQ(dbtest::Text(empty[L"customizable_params"]), "{}");
    EXPECT_EQ(empty.Find(L"client_id"), nullptr);

    // CustomizableClientId is separate from the ClientId set above: this one travels, the other is
    // never written.
    custom.CustomizableClientId = L"player-3";
    custom.Params.ScheduleId = 4;
    JSON::Value json;
    ASSERT_TRUE(custom.Serialize(json).IsOk());
    Network::JsonMsgUpdateCustomizableParams customBack;
    ASSERT_TRUE(customBack.Deserialize(json).IsOk());
    EXPECT_EQ(customBack.CustomizableClientId, L"player-3");
    EXPECT_EQ(customBack.Params.ScheduleId, 4u);
    // Only ScheduleId was set, and the message read back must still say so; parameters left out of
    // the JSON must not come back as set.
    EXPECT_TRUE(customBack.Params.IsCustomizableOnlySchedule());

    Network::JsonDynConnParamsMsg dyn;
    dyn.ClientId = L"set but not sent";
    dyn.Params.UpdateStatistics();
    JSON::Value dynJson;
    ASSERT_TRUE(dyn.Serialize(dynJson).IsOk());
    EXPECT_EQ(dynJson.Find(L"client_id"), nullptr);
    Network::JsonDynConnParamsMsg dynBack;
    ASSERT_TRUE(dynBack.Deserialize(dynJson).IsOk());
    EXPECT_EQ(dynBack.Params, dyn.Params);

    struct Bad {
        bool customizable;
        const char* json;
        // A fragment looked up inside the error text, so the wording around it may change without
        // breaking the row.
        const wchar_t* textPart;
    };
    // Each message gets three kinds of damage: the object is absent, it has the wrong JSON type,
    // or one member inside it has the wrong type. A null "dynamic_params" counts as present but
    // not an object, so its error differs from the one for a missing member.
    const Bad bad[] = {
        {true, R"({"msg":"update_customizable_params","msg_id":1})", L"\"customizable_params\" is missing"},
        {true, R"({"msg":"update_customizable_params","msg_id":1,"customizable_params":[]})",
         L"\"customizable_params\" is not an object"},
        {true, R"({"msg":"update_customizable_params","msg_id":1,"customizable_params":{"schedule_id":"4"}})",
         L"schedule_id"},
        {false, R"({"msg":"update_dynamic_params","msg_id":1})", L"\"dynamic_params\" is missing"},
        {false, R"({"msg":"update_dynamic_params","msg_id":1,"dynamic_params":null})",
         L"\"dynamic_params\" is not an object"},
        {false, R"({"msg":"update_dynamic_params","msg_id":1,"dynamic_params":{"is_playing":"x"}})",
         L"is_playing"},
    };
    for (const Bad& row : bad) {
        Network::JsonMsgUpdateCustomizableParams c;
        Network::JsonDynConnParamsMsg d;
        // Both targets are built for every row, but only the one chosen by the flag is read.
        const std::wstring text = row.customizable ? ReadError(c, row.json) : ReadError(d, row.json);
        EXPECT_NE(text.find(row.textPart), std::wstring::npos)
            << row.json << " gives " << text::UTF16_UTF8(text);
    }
}

TEST(DbServiceSettingsMsg, SettingsTravelAtTheTopLevel) {
    Network::JsonMsgServiceSettingsResult result;
    // The port has a usable default before anything is assigned, and the test leaves it alone.
    EXPECT_EQ(result.Settings.DbConfig.DbPort, 5432u);
    result.Settings.RootPath = L"/srv";
    result.Settings.DbConfig.DbName = L"db";
    result.Settings.DbConfig.DbPassword = L"secret";
    result.ClientId = L"srv";
    JSON::Value json;
    ASSERT_TRUE(result.Serialize(json).IsOk());
    // The exact key set shows that the settings sit beside "msg" and "msg_id", with no wrapping
    // object around them.
    EXPECT_EQ(dbtest::Keys(json),
              (std::set<std::wstring>{L"msg", L"msg_id", L"client_id", L"root_path", L"service_db_config"}));
    Network::JsonMsgServiceSettingsResult back;
    ASSERT_TRUE(back.Deserialize(json).IsOk());
    // Comparing the generated connection strings checks in one step every database setting that
    // goes into them.
    EXPECT_EQ(back.Settings.DbConfig.GenerateConnectionString(),
              result.Settings.DbConfig.GenerateConnectionString());
    EXPECT_EQ(back.ClientId, L"srv");

    Network::JsonMsgServiceSettingsResult rootOnly;
    EXPECT_EQ(ReadError(rootOnly, R"({"msg":"service_settings_result_msg","msg_id":2,"root_path":"/data"})"),
              L"<ok>");
    // Leaving out "service_db_config" is accepted and keeps the default database settings. The
    // next case shows the limit: the member may be absent, but a number in its place is an error.
    EXPECT_EQ(rootOnly.Settings.RootPath, L"/data");
    EXPECT_EQ(rootOnly.Settings.DbConfig.DbType, DbServerType::Postgresql);
    Network::JsonMsgServiceSettingsResult badConfig;
    EXPECT_NE(
        ReadError(badConfig, R"({"msg":"service_settings_result_msg","msg_id":2,"service_db_config":1})"),
        L"<ok>");
}

TEST(DbMailMsg, CarriesTheNoticeWithoutClientId) {
    Network::JsonMsgMailMessage mail;
    mail.ClientId = L"set but not sent";
    mail.Mail.Theme = L"Silence";
    mail.Mail.Addresses.push_back({HandlerType::TgBot, L"@ops"});
    JSON::Value json;
    ASSERT_TRUE(mail.Serialize(json).IsOk());
    EXPECT_EQ(json.Find(L"client_id"), nullptr);
    Network::JsonMsgMailMessage back;
    ASSERT_TRUE(back.Deserialize(json).IsOk());
    EXPECT_EQ(back.Mail, mail.Mail);

    Network::JsonMsgMailMessage none;
    EXPECT_EQ(ReadError(none, R"({"msg":"mail_message","msg_id":5})"), L"Can\u0060t find mail message node");
    // The three bad shapes are an object where the address list belongs, a number as a list entry,
    // and a string in place of the whole notice. None may be quietly read as an empty notice.
    for (const char* bad : {R"({"msg":"mail_message","msg_id":5,"mail_message":{"Addresses":{}}})",
                            R"({"msg":"mail_message","msg_id":5,"mail_message":{"Addresses":[3]}})",
                            R"({"msg":"mail_message","msg_id":5,"mail_message":"text"})"}) {
        Network::JsonMsgMailMessage target;
        EXPECT_NE(ReadError(target, bad), L"<ok>") << bad;
    }
}

TEST(DbRedundancyMsg, ServicesControlAndHandleMembers) {
    Network::JsonMsgRedundancyMode change;
    change.ServicesControl = Redundancy::ServicesControl::Active;
    JSON::Value json;
    ASSERT_TRUE(change.Serialize(json).IsOk());
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"services_control"]), L"Active");

    struct Row {
        const char* members;
        Redundancy::ServicesControl value;
    };
    // Each non-empty fragment brings its own leading comma, so the empty one still leaves valid
    // JSON.
    for (const Row& row : {Row{"", Redundancy::ServicesControl::Inactive},
                           Row{R"(,"services_control":"Active")", Redundancy::ServicesControl::Active},
                           Row{R"(,"services_control":"Standby")", Redundancy::ServicesControl::Standby},
                           Row{R"(,"services_control":"active")", Redundancy::ServicesControl::Inactive},
                           Row{R"(,"services_control":2)", Redundancy::ServicesControl::Inactive}}) {
        const std::string text =
            std::string(R"({"msg":"get_redundancy_mode_result","msg_id":1)") + row.members + "}";
        Network::JsonMsgGetRedundancyModeResult result;
        // Starting from Standby proves that the reader assigns the field every time: rows with an
        // absent or unusable value must end as Inactive, not keep the earlier Standby.
        result.ServicesControl = Redundancy::ServicesControl::Standby;
        ASSERT_EQ(ReadError(result, text.c_str()), L"<ok>");
        EXPECT_EQ(result.ServicesControl, row.value) << text;
    }

    Network::JsonMsgRedundancyStateUnSubscribe unsubscribe;
    // The handle needs more than 32 bits; cut to 32 it would come back as 0x34567890 and fail the
    // comparison below.
    unsubscribe.HandleId = 0x1234567890ull;
    JSON::Value unsubJson;
    ASSERT_TRUE(unsubscribe.Serialize(unsubJson).IsOk());
    Network::JsonMsgRedundancyStateSubscribeResult subscribed;
    // JSON written by the unsubscribe request is read by the subscribe result. This works because
    // both use "handle_id" and because Deserialize, called directly, accepts a differing "msg".
    ASSERT_TRUE(subscribed.Deserialize(unsubJson).IsOk());
    EXPECT_EQ(subscribed.HandleId, 0x1234567890ull);
    EXPECT_EQ(ReadError(subscribed, R"({"msg":"x","msg_id":1,"handle_id":"7"})"), L"<ok>");
    // The string "7" is not converted to a number. The read succeeds, and the handle from the
    // previous read is replaced by 0.
    EXPECT_EQ(subscribed.HandleId, 0u);

    // The local ready notice writes the base members only, whatever its flag.
    Network::JsonMsgConnectionReady ready(true);
    JSON::Value readyJson;
    ASSERT_TRUE(ready.Serialize(readyJson).IsOk());
    EXPECT_EQ(dbtest::Keys(readyJson), (std::set<std::wstring>{L"msg", L"msg_id", L"client_id"}));
}

TEST(DbRedundancyMsg, StateChangedEventRows) {
    using Redundancy::ServerRunningState;
    using Redundancy::ServicesControl;
    struct Row {
        const char* state;
        Network::RedundancyStateInfo expected;
    };
    // Expected values run self state, peer state, self running state, peer running state,
    // synchronized, failure. In the last row the unknown names "Master" and "Running" give
    // Inactive and Failure, while the number 3 gives Stopped: for a running state, an unknown name
    // and a non-string value fall back differently.
    const Row rows[] = {
        {"{}", {}},
        {R"({"self_state":"Active","peer_state":"Standby","self_running_state":"Active",)"
         R"("peer_running_state":"Standby","synchronized_flag":true,"failure_flag":true})",
         {ServicesControl::Active, ServicesControl::Standby, ServerRunningState::Active,
          ServerRunningState::Standby, true, true}},
        {R"({"self_state":"Master","self_running_state":"Running","peer_running_state":3,"failure_flag":"yes"})",
         {ServicesControl::Inactive, ServicesControl::Inactive, ServerRunningState::Failure,
          ServerRunningState::Stopped, false, false}},
    };
    for (const Row& row : rows) {
        const std::string text =
            std::string(R"({"msg":"redundancy_state_changed_event","msg_id":1,"redundancy_state":)") +
            row.state + "}";
        Network::JsonMsgRedundancyStateChangedEvent event;
        ASSERT_EQ(ReadError(event, text.c_str()), L"<ok>") << text;
        EXPECT_TRUE(event.State == row.expected) << text;

        // The state just read is written and read once more, so the fallback values, Failure among
        // them, must also have a written form that reads back as the same value.
        JSON::Value json;
        ASSERT_TRUE(event.Serialize(json).IsOk());
        Network::JsonMsgRedundancyStateChangedEvent back;
        ASSERT_TRUE(back.Deserialize(json).IsOk());
        EXPECT_TRUE(back.State == event.State) << text;
    }
    // An empty "redundancy_state" object was accepted in the first row; leaving the member out is
    // an error.
    Network::JsonMsgRedundancyStateChangedEvent missing;
    EXPECT_EQ(ReadError(missing, R"({"msg":"redundancy_state_changed_event","msg_id":1})"),
              L"Can\u0060t find redundancy_state");
}

TEST(DbConnectedAppsMsg, ListsLoginParametersOfConnectedApplications) {
    Network::JsonMsgSelectConnectedApp request;
    request.ClientId = L"karbis";
    JSON::Value requestJson;
    ASSERT_TRUE(request.Serialize(requestJson).IsOk());
    EXPECT_EQ(dbtest::Keys(requestJson), (std::set<std::wstring>{L"msg", L"msg_id"}));

    Network::JsonMsgSelectConnectedAppResult empty;
    ASSERT_EQ(ReadError(empty, R"({"msg":"select_connected_apps_result","msg_id":1,"connected_apps":[]})"),
              L"<ok>");
    EXPECT_TRUE(empty.ConnectedApps.empty());
    JSON::Value emptyJson;
    ASSERT_TRUE(empty.Serialize(emptyJson).IsOk());
    // An empty list is written as an empty array rather than left out, which the reader needs,
    // since it fails when the member is missing.
    EXPECT_EQ(dbtest::Text(emptyJson[L"connected_apps"]), "[]");

    Network::JsonMsgSelectConnectedAppResult apps;
    ASSERT_EQ(
        ReadError(apps,
                  R"({"msg":"select_connected_apps_result","msg_id":1,"connected_apps":[)"
                  R"({"client_type":"VuvaveZiredo","serial_number":"P-9"},{"client_type":"Logger"},{}]})"),
        L"<ok>");
    // All three entries are kept in order. The first becomes the player class, "Logger" gets some
    // other class, and the empty object still makes an entry, with type None.
    ASSERT_EQ(apps.ConnectedApps.size(), 3u);
    auto* player = dynamic_cast<CustomPlayerLoginParameters*>(apps.ConnectedApps[0].get());
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->SerialNumber, L"P-9");
    EXPECT_EQ(dynamic_cast<CustomPlayerLoginParameters*>(apps.ConnectedApps[1].get()), nullptr);
    EXPECT_EQ(apps.ConnectedApps[1]->Type, ClientType::Logger);
    EXPECT_EQ(apps.ConnectedApps[2]->Type, ClientType::None);
    JSON::Value appsJson;
    ASSERT_TRUE(apps.Serialize(appsJson).IsOk());
    EXPECT_EQ(appsJson[L"connected_apps"].ArraySize(), 3u);
    EXPECT_EQ(appsJson.Find(L"client_id"), nullptr);

    Network::JsonMsgSelectConnectedAppResult broken;
    EXPECT_EQ(ReadError(broken, R"({"msg":"select_connected_apps_result","msg_id":1,"connected_apps":[)"
                                R"({"client_type":"Tarvo"},7,{"client_type":"Logger"}]})"),
              L"Can\u0060t create CustomLoginParameter");
    // Reading stops at the entry 7: the one before it stays in the list and the "Logger" after it
    // is never reached. A failed read can thus leave a partial list.
    ASSERT_EQ(broken.ConnectedApps.size(), 1u);
    EXPECT_EQ(broken.ConnectedApps[0]->Type, ClientType::Tarvo);
    EXPECT_NE(ReadError(broken, R"({"msg":"select_connected_apps_result","msg_id":1})"), L"<ok>");
    // The same message is read again, and the entry left from the earlier failure is gone even
    // though this read fails too.
    EXPECT_TRUE(broken.ConnectedApps.empty());
    // An object in place of the array raises an exception instead of returning an ErrInfo, so
    // checking the returned status alone does not cover this input.
    EXPECT_THROW((void)broken.Deserialize(
                     dbtest::Doc(R"({"msg":"select_connected_apps_result","msg_id":1,"connected_apps":{}})")),
                 JSON::Exception);

    // A null entry makes the write return an error; it is neither skipped nor dereferenced.
    apps.ConnectedApps.push_back(nullptr);
    JSON::Value withHole;
    ErrInfo hole = apps.Serialize(withHole);
    EXPECT_FALSE(hole.IsOk());
    hole.Silent();
}
