/*
 * Turns lists of element ids with stamps, and lists of whole elements, into JSON arrays and reads
 * the latter back; elements pass through as JSON values, so their members are not checked here.
 */
#include "rest/replies/RestApiElements.h"

#include "records/PlayerRecordJson.h"

namespace RestApi {

using namespace VexoPlayer::record_json;

void ShortElementInfo::GetToJson(JSON::Value& json) const {
    json[L"ElementId"] = ElementId;
    json[L"TimeStamp"] = TimeStamp;
}

void ShortElementsInfo::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

void Elements::GetToJson(JSON::Value& json) const {
    json.Clear();
    // Setting the type before the loop makes an empty list an array too.
    json.SetTypeArray();
    json.ReserveArray(Items.size());
    for (size_t i = 0; i < Items.size(); ++i)
        json[i] = Items[i];
}

bool Elements::SetFromJson(const JSON::Value& json) {
    Items.clear();
    if (json.Type() == JSON::ObjectType_Array) {
        Items.reserve(json.ArraySize());
        for (size_t i = 0; i < json.ArraySize(); ++i)
            Items.push_back(json[i]);
    }
    // The result does not depend on the type: a body that is no array gives true and an empty
    // list.
    return true;
}

}  // namespace RestApi
