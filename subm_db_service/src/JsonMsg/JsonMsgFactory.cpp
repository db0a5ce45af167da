// The table of every database-service message kind the factory makes. Kinds are matched in
// table order; the client's local messages and "subscribe_redundancy_state_result" are not here.

#include "JsonMsg/JsonMsgFactory.h"

#include <string_view>

#include "Auth/JsonMsgAuth.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "Settings/JsonMsgSettings.h"

namespace Network {

namespace {

// One row of the table: the text to match and the function that makes the message for it. Kind is
// a view and owns nothing; the rows point it at string literals, which last as long as the
// process. A row built from a temporary string would dangle.
struct DbMsgKind {
    std::wstring_view Kind;
    // A function rather than a ready object, so each received message gets its own instance and no
    // fields carry over from an earlier one.
    JsonMsg* (*Make)();
};

// Gives every message class the same function signature, so that unrelated classes fit in one
// table. T must derive from JsonMsg and have a default constructor, otherwise its row does not
// compile.
template <class T>
JsonMsg* MakeDbMsg() {
    // The object leaves as a raw pointer through Make and CreateJsonMsg, and nothing here keeps a
    // copy. A failed allocation throws, so null from the factory means an unknown kind and nothing
    // else.
    return new T();
}

// Text and class are paired by hand, and the compiler checks only that the class is a JsonMsg. The
// text must equal the kind that the class passes to its base, as "select_connected_apps" does for
// JsonMsgSelectConnectedApp; otherwise a message would be read by the wrong class. If a text stood
// in two rows, the later row would never be reached. The rows are constant expressions, so the
// table is ready before dynamic initialisation begins.
const DbMsgKind kDbMsgKinds[] = {
    {L"login", &MakeDbMsg<JsonMsgLogin>},
    {L"success_login_result", &MakeDbMsg<JsonMsgSuccessLoginResult>},
    {L"service_settings_msg", &MakeDbMsg<JsonMsgServiceSettings>},
    {L"service_settings_result_msg", &MakeDbMsg<JsonMsgServiceSettingsResult>},
    {L"connected_db_msg", &MakeDbMsg<JsonMsgDbConnected>},
    {L"disconnected_db_msg", &MakeDbMsg<JsonMsgDbDisconnected>},
    {L"select_connected_apps", &MakeDbMsg<JsonMsgSelectConnectedApp>},
    {L"select_connected_apps_result", &MakeDbMsg<JsonMsgSelectConnectedAppResult>},
    {L"update_customizable_params", &MakeDbMsg<JsonMsgUpdateCustomizableParams>},
    {L"update_dynamic_params", &MakeDbMsg<JsonDynConnParamsMsg>},
    // Schedule blocks, media elements, schedules and networks, patterns, play logs:
    // their rows come with their messages.
    // Settings.
    {L"insert_or_update_settings_msg", &MakeDbMsg<JsonMsgUpdateSettings>},
    {L"insert_or_update_settings_result", &MakeDbMsg<JsonMsgUpdateSettingsResult>},
    {L"append_settings_msg", &MakeDbMsg<JsonMsgAppendSettings>},
    {L"append_settings_result", &MakeDbMsg<JsonMsgAppendSettingsResult>},
    {L"append_logs_msg", &MakeDbMsg<JsonMsgAppendLogsHandle>},
    {L"select_settings_by_key", &MakeDbMsg<JsonMsgSelectSettingsByKey>},
    {L"select_settings_by_key_result", &MakeDbMsg<JsonMsgSelectSettingsByKeyResult>},
    {L"delete_settings", &MakeDbMsg<JsonMsgSettingsDelete>},
    {L"get_settings_time_modify", &MakeDbMsg<JsonMsgGetTimeModify>},
    {L"get_settings_time_modify_result", &MakeDbMsg<JsonMsgGetTimeModifyResult>},
    {L"is_mync_master_request", &MakeDbMsg<JsonMsgIsSyncMaster>},
    {L"is_mync_master_result", &MakeDbMsg<JsonMsgIsSyncMasterResult>},
    {L"subscribe_settings_changes_request", &MakeDbMsg<JsonMsgSettingsSubscribe>},
    {L"subscribe_settings_changes_result", &MakeDbMsg<JsonMsgSettingsSubscribeResult>},
    {L"unsubscribe_settings_changes_request", &MakeDbMsg<JsonMsgSettingsUnSubscribe>},
    {L"settings_changed_event", &MakeDbMsg<JsonMsgSettingsChangedEvent>},
    {L"get_redundancy_mode_request", &MakeDbMsg<JsonMsgGetRedundancyMode>},
    {L"change_redundancy_mode_request", &MakeDbMsg<JsonMsgRedundancyMode>},
    {L"get_redundancy_mode_result", &MakeDbMsg<JsonMsgGetRedundancyModeResult>},
    {L"subscribe_redundancy_state_request", &MakeDbMsg<JsonMsgRedundancyStateSubscribe>},
    {L"unsubscribe_redundancy_state_request", &MakeDbMsg<JsonMsgRedundancyStateUnSubscribe>},
    {L"redundancy_state_changed_event", &MakeDbMsg<JsonMsgRedundancyStateChangedEvent>},
    // File ranges and database media elements: their rows come with
    // their messages.
    // Users, rights and sessions.
    {L"select_auth_users", &MakeDbMsg<JsonMsgSelectAuthUsers>},
    {L"select_auth_users_result", &MakeDbMsg<JsonMsgSelectAuthUsersResult>},
    {L"select_auth_user_rights", &MakeDbMsg<JsonMsgSelectUserRights>},
    {L"select_auth_user_rights_result", &MakeDbMsg<JsonMsgSelectUserRightsResult>},
    {L"create_auth_user_jwt_session", &MakeDbMsg<JsonMsgCreateJwtSession>},
    {L"create_auth_user_jwt_session_result", &MakeDbMsg<JsonMsgCreateJwtSessionResult>},
    {L"find_auth_user_jwt_session", &MakeDbMsg<JsonMsgFindJwtSession>},
    {L"find_auth_user_jwt_session_result", &MakeDbMsg<JsonMsgFindJwtSessionResult>},
    {L"select_auth_user_jwt_sessions", &MakeDbMsg<JsonMsgSelectJwtSessions>},
    {L"select_auth_user_jwt_sessions_result", &MakeDbMsg<JsonMsgSelectJwtSessionsResult>},
    {L"delete_auth_user_jwt_session", &MakeDbMsg<JsonMsgDeleteJwtSession>},
    {L"mail_message", &MakeDbMsg<JsonMsgMailMessage>},
};

}  // namespace

// Scans the rows and returns at the first match. The comparison covers the length too, so
// "select_connected_apps_result" passes over the row "select_connected_apps" and matches the next
// one. "Login" matches no row and gives null, which the caller must check before use.
JsonMsg* JsonMsgFactory::CreateJsonMsg(const std::wstring& kind) {
    for (const DbMsgKind& entry : kDbMsgKinds)
        if (entry.Kind == kind)
            return entry.Make();
    return nullptr;
}

JsonMsgFactory _globalJsonMsgFactory;

// Hands out the address of the static object above: never null, the same on each call, and not to
// be deleted by the caller.
JsonMsgFactory* GetJsonBlockMsgFactory() {
    return &_globalJsonMsgFactory;
}

}  // namespace Network
