// The schedule controller's side of the play log: sending the play-log items of one
// ScheduleControllerSendLogsEvent to the database service in batches of at most ten, and the
// hourly send of the daily playback-log files. Both run on the controller's own queue.

#include <utility>
#include <vector>

#include "CoreBaseBrain.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "Settings/SettingsRecords.h"
#include "errors/LogStream.h"
#include "playlog/PlayLogController.h"
#include "playlog/TimeHelp.h"
#include "records/PlayerParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleController.h"
#include "storage/IKeyStorage.h"

namespace VexoPlayer {

namespace schedule_log_upload {

constexpr size_t kBatchSize = 10;

// For schedule 7 the key is schedule\7\, the day as year-month-day, a backslash and the name. The
// day is taken in local time, so entries on either side of local midnight get different keys.
std::wstring DayKey(uint32_t scheduleId, DateTime::Time date, const wchar_t* name) {
    return L"schedule\\" + std::to_wstring(scheduleId) + L"\\" +
           TimeHelp::FormatTimeLocal(date.UtcTimeT(), L"%Y-%m-%d") + L"\\" + name;
}

// Writes the low byte first, whatever the byte order of the machine: 0x1234 in 4 bytes becomes 34
// 12 00 00. `bytes` may be at most 8, since a shift by 64 or more is undefined.
void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Packs the fix into 16 bytes: element id (4), block id (4), start time (8). The record has no
// names or separators, so the order and widths are the format and must not change on their own.
std::shared_ptr<MelvarDbServiceCommon::RootSettings> FixSettings(const StartTimeFixInfo& fix) {
    auto settings = std::make_shared<MelvarDbServiceCommon::BinarySettings>();
    settings->StorageType = MelvarDbServiceCommon::SettingStorageTypes::DiskStorage;
    settings->Key = DayKey(fix.ScheduleId, fix.Date, L"start_time.fix");
    std::vector<uint8_t> data;
    PutLe(data, fix.ElemInBlockId, 4);
    // Only the low 32 bits of the block id are kept: 0x100000005 is stored as 5.
    PutLe(data, fix.BlockId & 0xFFFFFFFFu, 4);
    PutLe(data, static_cast<uint64_t>(fix.StartTime.LocalFileTime()), 8);
    settings->BinaryData = std::move(data);
    return settings;
}

std::shared_ptr<MelvarDbServiceCommon::RootSettings> EditLogSettings(const EditLogInfo& edit) {
    auto settings = std::make_shared<MelvarDbServiceCommon::TextSettings>();
    settings->StorageType = MelvarDbServiceCommon::SettingStorageTypes::DiskStorage;
    settings->Key = DayKey(edit.ScheduleId, edit.Date, L"EDIT_LOG.txt");
    std::wstring text = edit.Text;
    const std::wstring placeholder = L"{block_db_id}";
    const std::wstring id = std::to_wstring(edit.BlockId);
    // Replaces every occurrence and resumes the search behind the inserted id: with block 42,
    // "{block_db_id} and {block_db_id}" becomes "42 and 42".
    for (size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at + id.size()))
        text.replace(at, placeholder.size(), id);
    settings->TextData = std::move(text);
    return settings;
}

}  // namespace schedule_log_upload

// Sorts the items into two batches, play logs and settings, each with a parallel list of item ids.
// An item is removed from the play log only after its batch was accepted, so whatever fails or is
// not reached stays there.
void ScheduleController::_SendLogsToServerThr(const std::vector<PlayLogItem>& items) {
    (void)(_CheckThr() || (_LogAssert(L"_CheckThr()", __func__, __LINE__), false));
    namespace up = schedule_log_upload;
    Dbg::LogStream ls("_SendLogsToServerThr", _log);
    ls.Ok();
    const auto client = GetDbServiceClient();
    if (!client)
        return;
    std::vector<MelvarDbServiceCommon::ElemPlayLogInfo> playLogs;
    std::vector<std::wstring> playLogIds;
    std::vector<std::shared_ptr<MelvarDbServiceCommon::RootSettings>> settings;
    std::vector<std::wstring> settingsIds;
    uint64_t playLogCount = 0;
    uint64_t settingsCount = 0;
    // The ids are cleared even without a play log, so that the list starts level with the next,
    // empty batch.
    const auto removeSent = [this](std::vector<std::wstring>& ids) {
        if (_playLog) {
            for (const std::wstring& id : ids)
                _playLog->RemovePlayLogItem(id);
        }
        ids.clear();
    };
    for (size_t i = 0; i < items.size(); ++i) {
        // Makes the final pass send what is left: 23 play logs go out as 10, 10 and 3.
        const bool last = i + 1 == items.size();
        // Asked again for each item, so a lost connection ends the work early. Items already
        // gathered but not sent are dropped from the local batches only; their ids have not been
        // removed from the play log.
        if (!client->IsAtLeastOneConnection()) {
            ls.Fail(L"No connection");
            return;
        }
        const PlayLogItem& item = items[i];
        if (const auto record = item.GetElemPlayLogInfoPtr()) {
            playLogs.push_back(*record);
            playLogIds.push_back(item.GetPlayLogId());
        } else if (const auto fix = item.GetStartTimeFixInfoPtr()) {
            settings.push_back(up::FixSettings(*fix));
            settingsIds.push_back(item.GetPlayLogId());
        } else if (const auto edit = item.GetEditLogInfoPtr()) {
            settings.push_back(up::EditLogSettings(*edit));
            settingsIds.push_back(item.GetPlayLogId());
        } else {
            // An item of no known kind is not removed, but the pass still goes on to the sends
            // below; skipping them would lose the remaining batches when such an item comes last.
            _LogAssert(L"0", __func__, __LINE__);
        }
        if (playLogs.size() >= up::kBatchSize || (!playLogs.empty() && last)) {
            if (!client->SendElemPlayLog(std::move(playLogs))) {
                // A moved-from vector has no specified content, so it is cleared before it can be
                // filled again.
                playLogs.clear();
                ls.Fail(L"SendElemPlayLog Failed");
                // Leaves the loop, not the method, so the counts of the batches already accepted
                // are still logged. Settings waiting at this moment are not sent.
                break;
            }
            playLogs.clear();
            // Counted from the ids, because the records are gone by now, and before removeSent
            // empties the list.
            playLogCount += playLogIds.size();
            removeSent(playLogIds);
        }
        // Fills and empties independently of the play logs, so the order between the two kinds is
        // not kept, only the order within each.
        if (settings.size() >= up::kBatchSize || (!settings.empty() && last)) {
            auto result = client->AppendLogs(std::move(settings));
            settings.clear();
            // A reply that does not answer the message did not store the batch either.
            if (!result.IsOk() || !result.Result) {
                const std::wstring why = result.IsOk() ? L"Unexpected reply." : result.GetErrorTextShort();
                result.Silent();
                ls.Fail(L"SendEditLogMsg FAILED. AppendLogs error. Text: " + why);
                break;
            }
            settingsCount += settingsIds.size();
            removeSent(settingsIds);
        }
    }
    ls.S() << L" play_log_msg_count=" << playLogCount << L" edit_log_and_time_fix_msg_count=" << settingsCount;
}

void ScheduleController::_SendPlaybackLogsThr() {
    (void)(_CheckThr() || (_LogAssert(L"_CheckThr()", __func__, __LINE__), false));
    const auto client = GetDbServiceClient();
    if (!client || !_playLog)
        return;
    // The cast gives null when the stored value is missing or of another type; then nothing is
    // sent, as there is no schedule id to send the files under.
    const auto parameters = std::dynamic_pointer_cast<const PlayerParametersValue>(
        _brain.GetStorageProxy()->GetAnyTypeValue(PlayerParametersTypeId));
    if (parameters)
        _playLog->GetPlaybackLog().SendLogsToServer(*client, parameters->ScheduleId);
}

}  // namespace VexoPlayer
