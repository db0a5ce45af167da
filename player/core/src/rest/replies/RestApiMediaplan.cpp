/*
 * Maps media plans and their spot positions to JSON and back, a list of plans being a bare array.
 * Reading goes top down from list to plan to position, and an exception from a deeper level passes
 * through uncaught.
 */
#include "rest/replies/RestApiMediaplan.h"

#include "json/json_value.h"
#include "records/PlayerRecordJson.h"
#include "text/EnumConvert.h"

namespace RestApi {

using namespace VexoPlayer::record_json;

void SpotPosition::GetToJson(JSON::Value& json) const {
    json[L"BlockId"] = BlockId;
    json[L"BlockTime"] = BlockTime;
    json[L"BlockType"] = BlockType;
    json[L"PositionId"] = PositionId;
    json[L"ElemId"] = ElemId;
    WriteEnum(json, L"PlacementMethod", PLACEMENT_TYPE_CONV, PlacementMethod);
    json[L"SortPosition"] = SortPosition;
    WriteEnum(json, L"PhonoType", PHONO_TYPE_CONV, PhonoType);
}

bool SpotPosition::SetFromJson(const JSON::Value& json) {
    Read(json, L"BlockId", BlockId, std::wstring());
    Read(json, L"BlockTime", BlockTime, int32_t{0});
    Read(json, L"BlockType", BlockType, int32_t{0});
    Read(json, L"PositionId", PositionId, int32_t{0});
    Read(json, L"ElemId", ElemId, int32_t{0});
    // Unbound is 1, so the default for a missing member differs from ClockBound, 0, the fallback
    // of ToPlacementMethodType.
    PlacementMethod = ReadEnum(json, L"PlacementMethod", PLACEMENT_TYPE_CONV, PlacementMethodType::Unbound);
    Read(json, L"SortPosition", SortPosition, int32_t{0});
    PhonoType = ReadEnum(json, L"PhonoType", PHONO_TYPE_CONV, PhonogramType::Undefined);
    return true;
}

void Mediaplan::GetToJson(JSON::Value& json) const {
    json[L"MediaplanId"] = MediaplanId;
    json[L"TimeStamp"] = TimeStamp;
    WriteRecordArray(json[L"MpPositions"], MpPositions);
}

bool Mediaplan::SetFromJson(const JSON::Value& json) {
    // The list below may be missing, and without this step a plan read twice would then keep its
    // former positions.
    MpPositions.clear();
    Read(json, L"MediaplanId", MediaplanId, int32_t{0});
    // Only an absent stamp keeps the one held; a mistyped one reads as 0 like any member.
    if (Member(json, L"TimeStamp") != nullptr)
        Read(json, L"TimeStamp", TimeStamp, uint64_t{0});
    if (const JSON::Value* list = ListMember(json, L"MpPositions")) {
        // The full length is set first and filled in place, so if an entry throws, the positions
        // after it remain at their defaults.
        MpPositions.resize(list->ArraySize());
        for (size_t i = 0; i < MpPositions.size(); ++i)
            MpPositions[i].SetFromJson((*list)[i]);
    }
    return true;
}

void Mediaplans::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

bool Mediaplans::SetFromJson(const JSON::Value& json) {
    if (json.Type() != JSON::ObjectType_Array)
        return false;
    // Items is not emptied first: three plans read into a list of two make five.
    for (size_t i = 0; i < json.ArraySize(); ++i) {
        // With a fresh plan, an entry without "TimeStamp" gets 0 and not the stamp of the plan
        // before it.
        Mediaplan plan;
        plan.SetFromJson(json[i]);
        Items.push_back(std::move(plan));
    }
    return true;
}

}  // namespace RestApi
