// The table of every database-service message kind the factory makes. Kinds are matched in
// table order; the client's local messages and "subscribe_redundancy_state_result" are not here.

#include "JsonMsg/JsonMsgFactory.h"

#include <string_view>

#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgServiceSettings.h"

namespace Network {

namespace {

struct DbMsgKind {
    std::wstring_view Kind;
    JsonMsg* (*Make)();
};

template <class T>
JsonMsg* MakeDbMsg() {
    return new T();
}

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
    // Schedule blocks, media elements, schedules and networks, patterns, play logs, settings:
    // their rows come with their messages.
    {L"get_redundancy_mode_request", &MakeDbMsg<JsonMsgGetRedundancyMode>},
    {L"change_redundancy_mode_request", &MakeDbMsg<JsonMsgRedundancyMode>},
    {L"get_redundancy_mode_result", &MakeDbMsg<JsonMsgGetRedundancyModeResult>},
    {L"subscribe_redundancy_state_request", &MakeDbMsg<JsonMsgRedundancyStateSubscribe>},
    {L"unsubscribe_redundancy_state_request", &MakeDbMsg<JsonMsgRedundancyStateUnSubscribe>},
    {L"redundancy_state_changed_event", &MakeDbMsg<JsonMsgRedundancyStateChangedEvent>},
    // File ranges, database media elements, users, rights and sessions: their rows come with
    // their messages.
    {L"mail_message", &MakeDbMsg<JsonMsgMailMessage>},
};

}  // namespace

JsonMsg* JsonMsgFactory::CreateJsonMsg(const std::wstring& kind) {
    for (const DbMsgKind& entry : kDbMsgKinds)
        if (entry.Kind == kind)
            return entry.Make();
    return nullptr;
}

JsonMsgFactory _globalJsonMsgFactory;

JsonMsgFactory* GetJsonBlockMsgFactory() {
    return &_globalJsonMsgFactory;
}

}  // namespace Network
