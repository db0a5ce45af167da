/*
 * Writes what is held of the filler categories as a request array and reads the categories that
 * come back under "CatFillerParams". The list reader empties itself and fills a fresh record per
 * entry, which matters because the record reader appends its ids.
 */
#include "rest/replies/RestApiFillerCategories.h"

#include "json/json_value.h"
#include "records/PlayerRecordJson.h"

namespace RestApi {

using namespace VexoPlayer::record_json;

void FillerCatInfo::GetToJson(JSON::Value& json) const {
    json.Clear();
    json[L"CategoryId"] = CategoryId;
    json[L"CategoryTimeStamp"] = CategoryTimeStamp;
    json[L"ElemsCount"] = ElemsCount;
    json[L"ElemTimeStampMax"] = ElemTimeStampMax;
}

void FillerCatRequest::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

void CatFillerParam::SetFromJson(const JSON::Value& json) {
    Read(json, L"CategoryId", CategoryId, int32_t{0});
    Read(json, L"CategoryName", CategoryName, std::wstring());
    Read(json, L"SortPosition", SortPosition, int32_t{0});
    Read(json, L"CategoryTimeStamp", CategoryTimeStamp, uint64_t{0});
    Read(json, L"ElemTimeStampMax", ElemTimeStampMax, uint64_t{0});
    Read(json, L"IsDeleted", IsDeleted, false);
    if (const JSON::Value* list = ListMember(json, L"Elems")) {
        // Nothing is emptied before this loop: reading ids 1, 2 and then 3 into one record leaves
        // 1, 2, 3.
        for (size_t i = 0; i < list->ArraySize(); ++i)
            Elems.push_back(static_cast<uint32_t>((*list)[i]));
    }
}

bool CatFillerParams::SetFromJson(const JSON::Value& json) {
    Items.clear();
    if (const JSON::Value* list = ListMember(json, L"CatFillerParams")) {
        for (size_t i = 0; i < list->ArraySize(); ++i) {
            // If an entry throws, it is not added, and the entries read before it stay in Items.
            CatFillerParam param;
            param.SetFromJson((*list)[i]);
            Items.push_back(std::move(param));
        }
    }
    return true;
}

}  // namespace RestApi
