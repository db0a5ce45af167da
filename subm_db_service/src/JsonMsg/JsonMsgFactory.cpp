// The table of every database-service message kind the factory makes. Kinds are matched in
// table order; the client's local messages and "subscribe_redundancy_state_result" are not here.

#include "JsonMsg/JsonMsgFactory.h"

#include <string_view>

#include "Auth/JsonMsgAuth.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgDownloadFile.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgMailMessage.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/JsonMsgSchedulePattern.h"
#include "JsonMsg/JsonMsgSchedules.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "Settings/JsonMsgSettings.h"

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
    // Schedules and networks.
    {L"select_networks", &MakeDbMsg<JsonMsgSelectNetworks>},
    {L"select_networks_result", &MakeDbMsg<JsonMsgNetworksSelectResult>},
    {L"select_schedules", &MakeDbMsg<JsonMsgSelectSchedules>},
    {L"select_schedules_result", &MakeDbMsg<JsonMsgSchedulesSelectResult>},
    // Schedule blocks and Zyr blocks.
    {L"create_schedule_block", &MakeDbMsg<JsonMsgScheduleBlockCreate>},
    {L"create_schedule_block_result", &MakeDbMsg<JsonMsgScheduleBlockCreateResult>},
    {L"create_schedule_blocks", &MakeDbMsg<JsonMsgScheduleBlocksCreate>},
    {L"can_edit_schedule_block_request", &MakeDbMsg<JsonMsgScheduleBlockBeginEditRequest>},
    {L"can_edit_schedule_block_result", &MakeDbMsg<JsonMsgScheduleBlockBeginEditResult>},
    {L"end_edit_schedule_block_request", &MakeDbMsg<JsonMsgScheduleBlockEndEditRequest>},
    {L"end_edit_schedule_block_result", &MakeDbMsg<JsonMsgScheduleBlockEndEditResult>},
    {L"cancel_edit_schedule_block_request", &MakeDbMsg<JsonMsgScheduleBlockCancelEditRequest>},
    {L"select_schedule_blocks", &MakeDbMsg<JsonMsgSelectScheduleBlocks>},
    {L"select_schedule_blocks_by_ids", &MakeDbMsg<JsonMsgSelectScheduleBlockByIds>},
    {L"select_schedule_block_result", &MakeDbMsg<JsonMsgScheduleBlockSelectResult>},
    {L"select_schedule_blocks_info", &MakeDbMsg<JsonMsgSelectScheduleBlocksInfo>},
    {L"select_schedule_blocks_info_result", &MakeDbMsg<JsonMsgSelectScheduleBlocksInfoResult>},
    {L"delete_schedule_block", &MakeDbMsg<JsonMsgScheduleBlockDelete>},
    {L"subscribe_request", &MakeDbMsg<JsonMsgSubscribe>},
    {L"subscribe_result", &MakeDbMsg<JsonMsgSubscribeResult>},
    {L"unsubscribe_request", &MakeDbMsg<JsonMsgUnSubscribe>},
    {L"block_change_event", &MakeDbMsg<JsonMsgBlockChange>},
    {L"select_unique_schedule_elems", &MakeDbMsg<JsonMsgSelectUniqueScheduleElems>},
    {L"select_unique_schedule_elems_result", &MakeDbMsg<JsonMsgSelectUniqueScheduleElemsResult>},
    {L"select_schedule_zyr_block", &MakeDbMsg<JsonMsgSelectScheduleZyrBlock>},
    {L"select_schedule_zyr_block_result", &MakeDbMsg<JsonMsgSelectScheduleZyrBlockResult>},
    {L"select_schedule_zyr_blocks", &MakeDbMsg<JsonMsgSelectScheduleZyrBlocks>},
    {L"select_schedule_zyr_blocks_result", &MakeDbMsg<JsonMsgSelectScheduleZyrBlocksResult>},
    {L"select_zyr_block_stamps", &MakeDbMsg<JsonMsgSelectZyrBlockStamps>},
    {L"select_zyr_block_stamps_result", &MakeDbMsg<JsonMsgSelectZyrBlockStampsResult>},
    {L"select_zyr_media_elem_stamps", &MakeDbMsg<JsonMsgSelectZyrMediaElemStamps>},
    {L"select_zyr_media_elem_stamps_result", &MakeDbMsg<JsonMsgSelectZyrMediaElemStampsResult>},
    {L"select_db_modify_elems_over_zyr", &MakeDbMsg<JsonMsgDbModifyElemsOverZyr>},
    {L"select_db_modify_elems_over_zyr_result", &MakeDbMsg<JsonMsgDbModifyElemsOverZyrResult>},
    // Schedule patterns.
    {L"create_schedule_pattern", &MakeDbMsg<JsonMsgSchedulePatternCreate>},
    {L"create_schedule_pattern_result", &MakeDbMsg<JsonMsgSchedulePatternCreateResult>},
    {L"update_schedule_pattern", &MakeDbMsg<JsonMsgSchedulePatternUpdate>},
    {L"update_schedule_pattern_result", &MakeDbMsg<JsonMsgSchedulePatternUpdateResult>},
    {L"delete_schedule_pattern", &MakeDbMsg<JsonMsgSchedulePatternDelete>},
    {L"select_schedule_patterns", &MakeDbMsg<JsonMsgSelectSchedulePatterns>},
    {L"select_schedule_patterns_result", &MakeDbMsg<JsonMsgSchedulePatternSelectResult>},
    // Play logs.
    {L"elem_play_log_msg", &MakeDbMsg<JsonMsgElemPlayInfoMsg>},
    {L"mult_elem_play_log_msg", &MakeDbMsg<JsonMsgMultElemPlayInfoMsg>},
    {L"subscribe_elem_play_info_request", &MakeDbMsg<JsonMsgSubscribeElemPlayInfo>},
    {L"subscribe_elem_play_info_result", &MakeDbMsg<JsonMsgSubscribeElemPlayInfoResult>},
    {L"unsubscribe_elem_play_info_request", &MakeDbMsg<JsonMsgUnSubscribeElemPlayInfo>},
    {L"elem_play_info_event", &MakeDbMsg<JsonMsgElemPlayInfoEvent>},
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
    // File ranges.
    {L"download_file_range", &MakeDbMsg<JsonMsgDownloadFileRange>},
    {L"download_file_range_result", &MakeDbMsg<JsonMsgDownloadFileRangeResult>},
    // Database media elements.
    {L"select_db_elems_from_category", &MakeDbMsg<JsonMsgDbElemsFromCategory>},
    {L"select_db_elems_from_categories", &MakeDbMsg<JsonMsgDbElemsFromCategories>},
    {L"select_db_elems_result", &MakeDbMsg<JsonMsgDbElemsFromCategoryResult>},
    {L"select_db_modify_elems_by_categories", &MakeDbMsg<JsonMsgDbModifyElemsByCategories>},
    {L"select_db_modify_elems_by_categories_result", &MakeDbMsg<JsonMsgDbModifyElemsByCategoriesResult>},
    {L"select_db_modify_dates_by_categories", &MakeDbMsg<JsonMsgDbModifyDatesByCategories>},
    {L"select_db_modify_dates_by_categories_result", &MakeDbMsg<JsonMsgDbModifyDatesByCategoriesResult>},
    {L"select_db_elems_by_ids", &MakeDbMsg<JsonMsgDbElemsByIds>},
    {L"select_db_elems_by_ids_result", &MakeDbMsg<JsonMsgDbElemsByIdsResult>},
    {L"select_db_elems_from_category_by_cat_ids", &MakeDbMsg<JsonMsgDbElemsFromCategoriesByIds>},
    {L"select_db_elems_from_category_by_cat_ids_result", &MakeDbMsg<JsonMsgDbElemsFromCategoriesByIdsResult>},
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
