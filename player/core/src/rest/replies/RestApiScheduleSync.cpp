/*
 * Maps the records that keep schedules in step to JSON and back: blocks with their change mode, a
 * day's schedule, a short block list and a file's time and size. A ScheduleItem lets its base
 * handle the id and stamp, then adds its own members. The list readers build a fresh record per
 * entry and add it to what the list already holds.
 */
#include "rest/replies/RestApiScheduleSync.h"

#include "records/PlayerRecordJson.h"
#include "text/EnumConvert.h"

namespace RestApi {

using namespace VexoPlayer::record_json;

void BaseScheduleItem::GetToJson(JSON::Value& json) const {
    // Because of this, a derived writer must call the base before it sets its own members, or they
    // would be lost.
    json.Clear();
    json[L"DbId"] = DbId;
    json[L"TimeStamp"] = TimeStamp;
}

bool BaseScheduleItem::SetFromJson(const JSON::Value& json) {
    Read(json, L"DbId", DbId, int32_t{0});
    Read(json, L"TimeStamp", TimeStamp, uint64_t{0});
    return true;
}

void ScheduleItem::GetToJson(JSON::Value& json) const {
    BaseScheduleItem::GetToJson(json);
    WriteEnum(json, L"Mode", SCHEDULE_ITEM_MODE_CONV, Mode);
    json[L"BLK"] = BLK;
}

bool ScheduleItem::SetFromJson(const JSON::Value& json) {
    BaseScheduleItem::SetFromJson(json);
    Mode = ReadEnum(json, L"Mode", SCHEDULE_ITEM_MODE_CONV, ScheduleItemMode::Changed);
    // The value is copied whole, without a look at its JSON type.
    if (const JSON::Value* block = json.Find(L"BLK"))
        BLK = *block;
    return true;
}

void ScheduleOld::GetToJson(JSON::Value& json) const {
    json[L"ScheduleId"] = ScheduleId;
    json[L"TimeStamp"] = TimeStamp;
    json[L"ScheduleDate"] = ScheduleDate;
    JSON::Value& list = json[L"Blocks"];
    list.Clear();
    // The type is set before the loop, so a day without blocks still writes an array.
    list.SetTypeArray();
    unsigned long index = 0;
    for (const BaseScheduleItem& item : Blocks)
        item.GetToJson(list[index++]);
}

bool ScheduleOld::SetFromJson(const JSON::Value& json) {
    Read(json, L"ScheduleId", ScheduleId, int32_t{0});
    Read(json, L"TimeStamp", TimeStamp, uint64_t{0});
    Read(json, L"ScheduleDate", ScheduleDate, std::wstring());
    // The members above are overwritten, but blocks are added: a second read into the same record
    // keeps the earlier ones.
    if (const JSON::Value* list = ListMember(json, L"Blocks")) {
        for (size_t i = 0; i < list->ArraySize(); ++i) {
            ScheduleItem item;
            item.SetFromJson((*list)[i]);
            Blocks.push_back(std::move(item));
        }
    }
    return true;
}

void SimpleScheduleBlock::GetToJson(JSON::Value& json) const {
    json[L"BlockId"] = BlockId;
    json[L"TimeStamp"] = TimeStamp;
}

bool SimpleScheduleBlock::SetFromJson(const JSON::Value& json) {
    Read(json, L"BlockId", BlockId, int32_t{0});
    Read(json, L"TimeStamp", TimeStamp, uint64_t{0});
    return true;
}

void SimpleScheduleBlocks::GetToJson(JSON::Value& json) const {
    json[L"MaxTimeStamp"] = MaxTimeStamp;
    WriteRecordArray(json[L"Blocks"], Blocks);
}

bool SimpleScheduleBlocks::SetFromJson(const JSON::Value& json) {
    // The newest stamp is taken as sent and not compared with the stamps of the blocks.
    Read(json, L"MaxTimeStamp", MaxTimeStamp, uint64_t{0});
    if (const JSON::Value* list = ListMember(json, L"Blocks")) {
        for (size_t i = 0; i < list->ArraySize(); ++i) {
            SimpleScheduleBlock block;
            block.SetFromJson((*list)[i]);
            // Insertion leaves an existing entry alone: id 7 with stamp 100, then id 7 with stamp
            // 200, keeps stamp 100.
            Blocks.insert(block);
        }
    }
    return true;
}

void FileInfo::GetToJson(JSON::Value& json) const {
    json[L"ModifyDT"] = ModifyDT;
    json[L"FileSize"] = FileSize;
}

bool FileInfo::SetFromJson(const JSON::Value& json) {
    Read(json, L"ModifyDT", ModifyDT, uint64_t{0});
    Read(json, L"FileSize", FileSize, uint64_t{0});
    // True does not mean usable: missing members read as 0, and IsValid then gives false.
    return true;
}

}  // namespace RestApi
