/*
 * Writes a queue item for the REST answer, each field under a member of the same name. It neither
 * clears the target nor leaves out empty fields, and there is no counterpart that reads the item
 * back.
 */
#include "records/PlayerQueueItem.h"

#include "json/json_value.h"

namespace RestApi {

void PlayerQueueItem::GetToJson(JSON::Value& json) const {
    json[L"DbId"] = DbId;
    json[L"BlockDbId"] = BlockDbId;
    json[L"BlockName"] = BlockName;
    json[L"BlockTime"] = BlockTime;
    json[L"Artist"] = Artist;
    json[L"Title"] = Title;
    json[L"Start"] = Start;
    json[L"Stop"] = Stop;
    json[L"TimelineCurPos"] = TimelineCurPos;
    json[L"StartOnTimeline"] = StartOnTimeline;
    json[L"StopOnTimeline"] = StopOnTimeline;
    json[L"Duration"] = Duration;
    json[L"Position"] = Position;
    json[L"IsPlaying"] = IsPlaying;
    json[L"BlockElemId"] = BlockElemId;
    json[L"BlockElemPos"] = BlockElemPos;
    json[L"IsManualLoad"] = IsManualLoad;
}

}  // namespace RestApi
