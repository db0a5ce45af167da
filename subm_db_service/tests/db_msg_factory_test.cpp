/*
 * Pins the table that maps message kind strings to classes, and the way each class treats
 * "client_id". DbFactoryRows supplies the expected table; one test creates every kind through the
 * shared factory and checks class, id and usage, and another writes and reads every kind to see
 * whether the declared usage matches what really happens. PrepareForWriting stands between
 * creation and Serialize, because some messages cannot be written while empty. The remaining tests
 * cover the envelope, which picks a class by the "msg" member and then reads into it, and the
 * keep-alive settings with their fallbacks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <typeindex>
#include <typeinfo>

#include "Auth/JsonMsgAuth.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonKeepAlive.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgFactory.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgDownloadFile.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/JsonMsgSchedulePattern.h"
#include "JsonMsg/JsonMsgSchedules.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "Settings/JsonMsgSettings.h"
#include "db_test_util.h"

using Network::JsonMsgBase;
using Use = Network::JsonMsgBase::ClientIdUse;

namespace {

// One expected table entry. The class is kept as std::type_index because std::type_info cannot be
// copied into a row, and the kind points at a string literal, so rows can be copied freely.
struct FactoryRow {
    const wchar_t* kind;
    std::type_index type;
    Use clientId;
};

// The class comes in as a template argument, so its type identity is taken without constructing a
// message.
template <class T>
FactoryRow KindRow(const wchar_t* kind, Use use) {
    return FactoryRow{kind, std::type_index(typeid(T)), use};
}

std::vector<FactoryRow> DbFactoryRows() {
    using namespace Network;
    // A kind added to the service's table needs a row here and a new total in the count check
    // below. Strings are matched exactly, so spellings such as "is_mync_master_request" must stay
    // as they are. A request and its result can differ in their client id use:
    // "create_schedule_block" writes and reads it, while "create_schedule_block_result" does
    // neither.
    return {
        KindRow<JsonMsgLogin>(L"login", Use::WrittenAndRead),
        KindRow<JsonMsgSuccessLoginResult>(L"success_login_result", Use::WrittenAndRead),
        KindRow<JsonMsgServiceSettings>(L"service_settings_msg", Use::WrittenAndRead),
        KindRow<JsonMsgServiceSettingsResult>(L"service_settings_result_msg", Use::WrittenAndRead),
        KindRow<JsonMsgDbConnected>(L"connected_db_msg", Use::WrittenAndRead),
        KindRow<JsonMsgDbDisconnected>(L"disconnected_db_msg", Use::WrittenAndRead),
        KindRow<JsonMsgSelectConnectedApp>(L"select_connected_apps", Use::None),
        KindRow<JsonMsgSelectConnectedAppResult>(L"select_connected_apps_result", Use::None),
        KindRow<JsonMsgUpdateCustomizableParams>(L"update_customizable_params", Use::None),
        KindRow<JsonDynConnParamsMsg>(L"update_dynamic_params", Use::None),
        KindRow<JsonMsgGetRedundancyMode>(L"get_redundancy_mode_request", Use::WrittenAndRead),
        KindRow<JsonMsgRedundancyMode>(L"change_redundancy_mode_request", Use::WrittenAndRead),
        KindRow<JsonMsgGetRedundancyModeResult>(L"get_redundancy_mode_result", Use::WrittenAndRead),
        KindRow<JsonMsgRedundancyStateSubscribe>(L"subscribe_redundancy_state_request", Use::WrittenAndRead),
        KindRow<JsonMsgRedundancyStateUnSubscribe>(L"unsubscribe_redundancy_state_request",
                                                   Use::WrittenAndRead),
        KindRow<JsonMsgRedundancyStateChangedEvent>(L"redundancy_state_changed_event", Use::WrittenAndRead),
        KindRow<JsonMsgMailMessage>(L"mail_message", Use::None),
        KindRow<JsonMsgUpdateSettings>(L"insert_or_update_settings_msg", Use::WrittenAndRead),
        KindRow<JsonMsgUpdateSettingsResult>(L"insert_or_update_settings_result", Use::WrittenAndRead),
        KindRow<JsonMsgAppendSettings>(L"append_settings_msg", Use::WrittenAndRead),
        KindRow<JsonMsgAppendSettingsResult>(L"append_settings_result", Use::WrittenAndRead),
        KindRow<JsonMsgAppendLogsHandle>(L"append_logs_msg", Use::WrittenAndRead),
        KindRow<JsonMsgSelectSettingsByKey>(L"select_settings_by_key", Use::WrittenAndRead),
        KindRow<JsonMsgSelectSettingsByKeyResult>(L"select_settings_by_key_result", Use::WrittenAndRead),
        KindRow<JsonMsgSettingsDelete>(L"delete_settings", Use::WrittenAndRead),
        KindRow<JsonMsgGetTimeModify>(L"get_settings_time_modify", Use::WrittenAndRead),
        KindRow<JsonMsgGetTimeModifyResult>(L"get_settings_time_modify_result", Use::WrittenAndRead),
        KindRow<JsonMsgIsSyncMaster>(L"is_mync_master_request", Use::WrittenAndRead),
        KindRow<JsonMsgIsSyncMasterResult>(L"is_mync_master_result", Use::WrittenAndRead),
        KindRow<JsonMsgSettingsSubscribe>(L"subscribe_settings_changes_request", Use::WrittenAndRead),
        KindRow<JsonMsgSettingsSubscribeResult>(L"subscribe_settings_changes_result", Use::WrittenAndRead),
        KindRow<JsonMsgSettingsUnSubscribe>(L"unsubscribe_settings_changes_request", Use::WrittenAndRead),
        KindRow<JsonMsgSettingsChangedEvent>(L"settings_changed_event", Use::WrittenAndRead),
        KindRow<JsonMsgSelectAuthUsers>(L"select_auth_users", Use::WrittenAndRead),
        KindRow<JsonMsgSelectAuthUsersResult>(L"select_auth_users_result", Use::WrittenOnly),
        KindRow<JsonMsgSelectUserRights>(L"select_auth_user_rights", Use::WrittenOnly),
        KindRow<JsonMsgSelectUserRightsResult>(L"select_auth_user_rights_result", Use::WrittenOnly),
        KindRow<JsonMsgCreateJwtSession>(L"create_auth_user_jwt_session", Use::WrittenOnly),
        KindRow<JsonMsgCreateJwtSessionResult>(L"create_auth_user_jwt_session_result", Use::WrittenOnly),
        KindRow<JsonMsgFindJwtSession>(L"find_auth_user_jwt_session", Use::WrittenOnly),
        KindRow<JsonMsgFindJwtSessionResult>(L"find_auth_user_jwt_session_result", Use::WrittenOnly),
        KindRow<JsonMsgSelectJwtSessions>(L"select_auth_user_jwt_sessions", Use::WrittenOnly),
        KindRow<JsonMsgSelectJwtSessionsResult>(L"select_auth_user_jwt_sessions_result", Use::WrittenOnly),
        KindRow<JsonMsgDeleteJwtSession>(L"delete_auth_user_jwt_session", Use::WrittenOnly),
        KindRow<JsonMsgSelectNetworks>(L"select_networks", Use::None),
        KindRow<JsonMsgNetworksSelectResult>(L"select_networks_result", Use::None),
        KindRow<JsonMsgSelectSchedules>(L"select_schedules", Use::None),
        KindRow<JsonMsgSchedulesSelectResult>(L"select_schedules_result", Use::None),
        KindRow<JsonMsgScheduleBlockCreate>(L"create_schedule_block", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockCreateResult>(L"create_schedule_block_result", Use::None),
        KindRow<JsonMsgScheduleBlocksCreate>(L"create_schedule_blocks", Use::None),
        KindRow<JsonMsgScheduleBlockBeginEditRequest>(L"can_edit_schedule_block_request", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockBeginEditResult>(L"can_edit_schedule_block_result", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockEndEditRequest>(L"end_edit_schedule_block_request", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockEndEditResult>(L"end_edit_schedule_block_result", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockCancelEditRequest>(L"cancel_edit_schedule_block_request", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleBlocks>(L"select_schedule_blocks", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleBlockByIds>(L"select_schedule_blocks_by_ids", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockSelectResult>(L"select_schedule_block_result", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleBlocksInfo>(L"select_schedule_blocks_info", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleBlocksInfoResult>(L"select_schedule_blocks_info_result", Use::WrittenAndRead),
        KindRow<JsonMsgScheduleBlockDelete>(L"delete_schedule_block", Use::WrittenAndRead),
        KindRow<JsonMsgSubscribe>(L"subscribe_request", Use::WrittenAndRead),
        KindRow<JsonMsgSubscribeResult>(L"subscribe_result", Use::WrittenAndRead),
        KindRow<JsonMsgUnSubscribe>(L"unsubscribe_request", Use::WrittenAndRead),
        KindRow<JsonMsgBlockChange>(L"block_change_event", Use::WrittenAndRead),
        KindRow<JsonMsgSelectUniqueScheduleElems>(L"select_unique_schedule_elems", Use::WrittenAndRead),
        KindRow<JsonMsgSelectUniqueScheduleElemsResult>(L"select_unique_schedule_elems_result", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleZyrBlock>(L"select_schedule_zyr_block", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleZyrBlockResult>(L"select_schedule_zyr_block_result", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleZyrBlocks>(L"select_schedule_zyr_blocks", Use::WrittenAndRead),
        KindRow<JsonMsgSelectScheduleZyrBlocksResult>(L"select_schedule_zyr_blocks_result", Use::WrittenAndRead),
        KindRow<JsonMsgSelectZyrBlockStamps>(L"select_zyr_block_stamps", Use::WrittenAndRead),
        KindRow<JsonMsgSelectZyrBlockStampsResult>(L"select_zyr_block_stamps_result", Use::WrittenAndRead),
        KindRow<JsonMsgSelectZyrMediaElemStamps>(L"select_zyr_media_elem_stamps", Use::WrittenAndRead),
        KindRow<JsonMsgSelectZyrMediaElemStampsResult>(L"select_zyr_media_elem_stamps_result", Use::WrittenAndRead),
        KindRow<JsonMsgDbModifyElemsOverZyr>(L"select_db_modify_elems_over_zyr", Use::WrittenAndRead),
        KindRow<JsonMsgDbModifyElemsOverZyrResult>(L"select_db_modify_elems_over_zyr_result", Use::WrittenAndRead),
        KindRow<JsonMsgSchedulePatternCreate>(L"create_schedule_pattern", Use::WrittenAndRead),
        KindRow<JsonMsgSchedulePatternCreateResult>(L"create_schedule_pattern_result", Use::None),
        KindRow<JsonMsgSchedulePatternUpdate>(L"update_schedule_pattern", Use::WrittenAndRead),
        KindRow<JsonMsgSchedulePatternUpdateResult>(L"update_schedule_pattern_result", Use::None),
        KindRow<JsonMsgSchedulePatternDelete>(L"delete_schedule_pattern", Use::WrittenAndRead),
        KindRow<JsonMsgSelectSchedulePatterns>(L"select_schedule_patterns", Use::WrittenAndRead),
        KindRow<JsonMsgSchedulePatternSelectResult>(L"select_schedule_patterns_result", Use::WrittenAndRead),
        KindRow<JsonMsgElemPlayInfoMsg>(L"elem_play_log_msg", Use::WrittenAndRead),
        KindRow<JsonMsgMultElemPlayInfoMsg>(L"mult_elem_play_log_msg", Use::WrittenAndRead),
        KindRow<JsonMsgSubscribeElemPlayInfo>(L"subscribe_elem_play_info_request", Use::WrittenAndRead),
        KindRow<JsonMsgSubscribeElemPlayInfoResult>(L"subscribe_elem_play_info_result", Use::WrittenAndRead),
        KindRow<JsonMsgUnSubscribeElemPlayInfo>(L"unsubscribe_elem_play_info_request", Use::WrittenAndRead),
        KindRow<JsonMsgElemPlayInfoEvent>(L"elem_play_info_event", Use::WrittenAndRead),
        KindRow<JsonMsgDownloadFileRange>(L"download_file_range", Use::None),
        KindRow<JsonMsgDownloadFileRangeResult>(L"download_file_range_result", Use::None),
        KindRow<JsonMsgDbElemsFromCategory>(L"select_db_elems_from_category", Use::WrittenAndRead),
        KindRow<JsonMsgDbElemsFromCategories>(L"select_db_elems_from_categories", Use::WrittenAndRead),
        KindRow<JsonMsgDbElemsFromCategoryResult>(L"select_db_elems_result", Use::WrittenAndRead),
        KindRow<JsonMsgDbModifyElemsByCategories>(L"select_db_modify_elems_by_categories", Use::WrittenAndRead),
        KindRow<JsonMsgDbModifyElemsByCategoriesResult>(L"select_db_modify_elems_by_categories_result", Use::WrittenAndRead),
        KindRow<JsonMsgDbModifyDatesByCategories>(L"select_db_modify_dates_by_categories", Use::WrittenAndRead),
        KindRow<JsonMsgDbModifyDatesByCategoriesResult>(L"select_db_modify_dates_by_categories_result", Use::WrittenAndRead),
        KindRow<JsonMsgDbElemsByIds>(L"select_db_elems_by_ids", Use::WrittenAndRead),
        KindRow<JsonMsgDbElemsByIdsResult>(L"select_db_elems_by_ids_result", Use::WrittenAndRead),
        KindRow<JsonMsgDbElemsFromCategoriesByIds>(L"select_db_elems_from_category_by_cat_ids", Use::WrittenAndRead),
        KindRow<JsonMsgDbElemsFromCategoriesByIdsResult>(L"select_db_elems_from_category_by_cat_ids_result", Use::WrittenAndRead),
    };
}

// What a message needs before it can be written: "login" its parameters, the settings writes
// their record, the Zyr selections a criterion.
void PrepareForWriting(Network::JsonMsg& msg) {
    // Each cast is tried in turn, and a message that matches none is left untouched, so this can
    // be called for any kind. The cast to a shared base covers all settings messages derived from
    // it without naming them.
    if (auto* one = dynamic_cast<Network::JsonMsgOneSettings*>(&msg))
        one->SetSettings(std::make_shared<MelvarDbServiceCommon::TextSettings>());
    // A filter with no criterion cannot be written at all.
    if (auto* zyr = dynamic_cast<Network::JsonMsgZyrBlockFilterRequest*>(&msg))
        zyr->Record.ZyrOwner = L"zyr";
    if (auto* zyr = dynamic_cast<Network::JsonMsgSelectZyrMediaElemStamps*>(&msg))
        zyr->Record.ZyrOwner = L"zyr";
    // A "login" without parameters makes Serialize return an error, which would end the tests that
    // write every kind.
    if (auto* login = dynamic_cast<Network::JsonMsgLogin*>(&msg))
        login->LoginParameters = MelvarDbServiceCommon::CreateDefaultLoginParameters(
            L"app", MelvarDbServiceCommon::ClientType::Tarvo);
}

}  // namespace

// Every kind of the service's table: its class, that kind, a fresh id, and its "client_id" use.
TEST(DbMsgFactory, MakesEachKindAsItsClassWithFreshIds) {
    Network::JsonMsgFactory& factory = *Network::GetJsonBlockMsgFactory();
    // The accessor gives out the address of the one global factory, not a new object, so the
    // caller must not delete it.
    EXPECT_EQ(&factory, &Network::_globalJsonMsgFactory);
    std::set<std::wstring> kinds;
    for (const FactoryRow& row : DbFactoryRows())
        kinds.insert(row.kind);
    // The set drops repeats, so a kind listed twice would leave it short of the number of rows.
    // The fixed total also catches a row that was removed by accident.
    EXPECT_EQ(kinds.size(), 104u);
    for (const FactoryRow& row : DbFactoryRows()) {
        // The factory returns a raw pointer that the caller owns. Wrapping it at once means a
        // failed ASSERT, which returns from the test early, leaks nothing. Two messages are made
        // so that their ids can be compared.
        std::unique_ptr<Network::JsonMsg> first(factory.CreateJsonMsg(row.kind));
        std::unique_ptr<Network::JsonMsg> second(factory.CreateJsonMsg(row.kind));
        ASSERT_NE(first, nullptr) << text::UTF16_UTF8(row.kind);
        ASSERT_NE(second, nullptr);
        // typeid on the object gives its exact class, so a class merely derived from the expected
        // one fails, which a dynamic_cast would let through. The pointer has to be checked for
        // null first, as above, since typeid on a dereferenced null pointer throws.
        EXPECT_EQ(std::type_index(typeid(*first)), row.type) << text::UTF16_UTF8(row.kind);
        EXPECT_EQ(first->Msg, row.kind);
        // Ids must differ between two messages of the same kind, and zero is never handed out
        // here.
        EXPECT_NE(first->MsgId, second->MsgId);
        EXPECT_NE(first->MsgId, 0u);
        // ClientId and GetClientIdUse are reached through JsonMsgBase, so every kind in the table
        // has to derive from it.
        auto* base = dynamic_cast<JsonMsgBase*>(first.get());
        ASSERT_NE(base, nullptr);
        EXPECT_TRUE(base->ClientId.empty());
        EXPECT_EQ(base->GetClientIdUse(), row.clientId) << text::UTF16_UTF8(row.kind);
    }

    // A new "login" is empty.
    std::unique_ptr<Network::JsonMsg> login(factory.CreateJsonMsg(L"login"));
    // The cast to a reference throws std::bad_cast when the class is wrong, so no null check
    // follows it.
    auto& asLogin = dynamic_cast<Network::JsonMsgLogin&>(*login);
    EXPECT_TRUE(asLogin.Login.empty());
    EXPECT_TRUE(asLogin.Password.empty());
    EXPECT_EQ(asLogin.LoginParameters, nullptr);
    EXPECT_FALSE(asLogin.KeepAlive.has_value());

    // Lookup is exact: a capital letter, a trailing space or an empty string finds nothing.
    // "connection_ready", "connection_state_changed_msg" and "subscribe_redundancy_state_result"
    // do have classes, but the factory does not make them; the next test builds those directly.
    // The unique_ptr frees the message should one be made after all.
    for (const wchar_t* other :
         {L"Login", L"login ", L"", L"connection_ready", L"connection_state_changed_msg",
          L"subscribe_redundancy_state_result", L"ping", L"ok"})
        EXPECT_EQ(std::unique_ptr<Network::JsonMsg>(factory.CreateJsonMsg(other)), nullptr)
            << text::UTF16_UTF8(other);
}

// The "client_id" column: written and read, never, or written only; for every kind, a message
// written with a client id and read back by the envelope through the factory.
TEST(DbMsgFactory, ClientIdWrittenAndReadPerKind) {
    // The table is extended with three kinds that the factory does not create, so that their
    // client id handling is checked in the same loop.
    std::vector<FactoryRow> rows = DbFactoryRows();
    rows.push_back(KindRow<Network::JsonMsgRedundancyStateSubscribeResult>(
        L"subscribe_redundancy_state_result", Use::WrittenAndRead));
    rows.push_back(KindRow<Network::JsonMsgConnectionReady>(L"connection_ready", Use::WrittenAndRead));
    rows.push_back(KindRow<Network::JsonMsgConnectionStateChanged>(L"connection_state_changed_msg",
                                                                   Use::WrittenAndRead));

    // Builds an empty message for a row. The three added kinds are constructed by hand, the ready
    // notice with the flag its constructor takes; everything else goes through the factory. An
    // unknown kind yields null, because a dynamic_cast of a null pointer is null, and the check
    // after the first call reports it.
    auto make = [](const FactoryRow& row) -> std::unique_ptr<JsonMsgBase> {
        if (row.type == typeid(Network::JsonMsgRedundancyStateSubscribeResult))
            return std::make_unique<Network::JsonMsgRedundancyStateSubscribeResult>();
        if (row.type == typeid(Network::JsonMsgConnectionReady))
            return std::make_unique<Network::JsonMsgConnectionReady>(true);
        if (row.type == typeid(Network::JsonMsgConnectionStateChanged))
            return std::make_unique<Network::JsonMsgConnectionStateChanged>();
        return std::unique_ptr<JsonMsgBase>(
            dynamic_cast<JsonMsgBase*>(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(row.kind)));
    };

    for (const FactoryRow& row : rows) {
        const std::string name = text::UTF16_UTF8(row.kind);
        std::unique_ptr<JsonMsgBase> sent = make(row);
        ASSERT_NE(sent, nullptr) << name;
        // This must come before Serialize: with an empty "login", for example, the write fails and
        // the ASSERT ends the test before the later rows are tried.
        PrepareForWriting(*sent);
        sent->ClientId = L"player-7";
        JSON::Value json;
        ASSERT_TRUE(sent->Serialize(json).IsOk()) << name;
        const JSON::Value* written = json.Find(L"client_id");
        // Kinds that write the member and kinds that both write and read it look the same at this
        // point; only None requires it to be absent. The read below tells the other two apart.
        ASSERT_EQ(written != nullptr, row.clientId != Use::None) << name;
        if (written != nullptr) {
            EXPECT_EQ(static_cast<const std::wstring&>(*written), L"player-7") << name;
        }

        // The member is overwritten, or added where the message left it out, so every kind is
        // offered a client id on reading. The new value differs from "player-7", which makes it
        // clear where a result came from.
        json[L"client_id"] = L"from-service";
        std::unique_ptr<JsonMsgBase> received = make(row);
        ASSERT_TRUE(received->Deserialize(json).IsOk()) << name;
        // Only a kind that both writes and reads the member takes "from-service". The other two
        // uses must ignore what was offered and stay empty, without failing the read.
        EXPECT_EQ(received->ClientId, row.clientId == Use::WrittenAndRead ? L"from-service" : L"") << name;
        // The receiving message got an id of its own when it was built; reading must replace it
        // with the sender's.
        EXPECT_EQ(received->MsgId, sent->MsgId) << name;
    }

    // An empty client id is still written as an empty string.
    Network::JsonMsgLogin login;
    PrepareForWriting(login);
    JSON::Value json;
    ASSERT_TRUE(login.Serialize(json).IsOk());
    ASSERT_NE(json.Find(L"client_id"), nullptr);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"client_id"]), L"");
}

// JsonMsg::Create yields a message only if the factory knows the kind and the message then reads
// without error. Both failures look the same to the caller: a null pointer, with no error text to
// tell them apart.
TEST(DbMsgFactory, EnvelopeCreatesReceivedMessagesThroughTheFactory) {
    struct Row {
        const char* json;
        bool made;
    };
    // The second and third rows differ only in the state object: empty, it is enough; absent, the
    // message is lost. The fourth is well formed and its class exists, but the factory does not
    // make that kind. The last fails on the capital letter alone.
    const Row rows[] = {
        {R"({"msg":"connected_db_msg","msg_id":41,"client_id":"srv"})", true},
        {R"({"msg":"redundancy_state_changed_event","msg_id":42,"redundancy_state":{}})", true},
        {R"({"msg":"redundancy_state_changed_event","msg_id":43})", false},  // fails to read: dropped
        {R"({"msg":"subscribe_redundancy_state_result","msg_id":44,"handle_id":1})", false},
        {R"({"msg":"Login","msg_id":45})", false},
    };
    for (const Row& row : rows) {
        // As with the factory, the result is owned by the caller, and it may be null.
        std::unique_ptr<Network::JsonMsg> msg(
            Network::JsonMsg::Create(dbtest::Doc(row.json), Network::GetJsonBlockMsgFactory(), nullptr));
        EXPECT_EQ(msg != nullptr, row.made) << row.json;
    }
    std::unique_ptr<Network::JsonMsg> connected(
        Network::JsonMsg::Create(dbtest::Doc(R"({"msg":"connected_db_msg","msg_id":41,"client_id":"srv"})"),
                                 Network::GetJsonBlockMsgFactory(), nullptr));
    ASSERT_NE(connected, nullptr);
    // The id is the 41 from the text, not the fresh one a newly made message carries, so a reply
    // can be matched to its request.
    EXPECT_EQ(connected->MsgId, 41u);
    EXPECT_EQ(dynamic_cast<Network::JsonMsgDbConnected&>(*connected).ClientId, L"srv");
}

TEST(DbKeepAlive, JsonFormAndBuiltInSettings) {
    struct Row {
        const char* json;
        bool hasValue;
        uint64_t in;
        uint64_t out;
    };
    // Whether there is a value depends only on the member being there: even "keep_alive":5 gives
    // settings, with both timeouts 0. Inside the object each timeout falls back to 0 on its own,
    // so the string "10" gives 0 while the 7 beside it is kept. The fraction 1.5 also gives 0; it
    // is not cut down to 1.
    const Row rows[] = {
        {R"({"keep_alive":{}})", true, 0, 0},
        {R"({"keep_alive":{"in_timeout_ms":"10","out_timeout_ms":7}})", true, 0, 7},
        {R"({"keep_alive":{"in_timeout_ms":10000,"out_timeout_ms":1.5}})", true, 10000, 0},
        {R"({"keep_alive":5})", true, 0, 0},
        {R"({"other":{}})", false, 0, 0},
    };
    for (const Row& row : rows) {
        auto settings = Network::DeserializeKeepAliveSettings(dbtest::Doc(row.json));
        ASSERT_EQ(settings.has_value(), row.hasValue) << row.json;
        // Without settings there is nothing to compare, and reading through the empty optional
        // would be undefined behaviour.
        if (!settings)
            continue;
        EXPECT_EQ(settings->in_timeout_ms, row.in) << row.json;
        EXPECT_EQ(settings->out_timeout_ms, row.out) << row.json;
    }

    JSON::Value legacy;
    // The settings are added as a "keep_alive" member of the value passed in, so a message can
    // hand over its own JSON; here an empty value becomes an object with that single member.
    Network::SerializeKeepAliveSettings(legacy, Network::GetLegacyKeepAliveSettings());
    EXPECT_EQ(dbtest::Text(legacy), R"({"keep_alive":{"in_timeout_ms":3500000,"out_timeout_ms":1000}})");
    // The built-in sets differ only in the incoming timeout: 10000 ms is 10 seconds, while the
    // legacy 3500000 ms is a little over 58 minutes. Both use 1000 ms for the outgoing one.
    const auto defaults = Network::GetDefaultKeepAliveSettings();
    EXPECT_EQ(defaults.in_timeout_ms, 10000u);
    EXPECT_EQ(defaults.out_timeout_ms, 1000u);
}
