#pragma once

// REST bodies of the gap filler's categories: what the player holds of each category (sent as
// a request) and the categories with their element ids that come back.

#include <cstdint>
#include <string>
#include <vector>

namespace JSON {
class Value;
}

namespace RestApi {

struct FillerCatInfo {
    int32_t CategoryId = 0;
    uint64_t CategoryTimeStamp = 0;
    uint64_t ElemsCount = 0;
    uint64_t ElemTimeStampMax = 0;

    // Clears the target first.
    void GetToJson(JSON::Value& json) const;
};

// Written as an array (the target is cleared first).
struct FillerCatRequest {
    std::vector<FillerCatInfo> Items;

    void GetToJson(JSON::Value& json) const;
};

// Read only.
struct CatFillerParam {
    int32_t CategoryId = 0;
    std::wstring CategoryName;
    int32_t SortPosition = 0;
    uint64_t CategoryTimeStamp = 0;
    uint64_t ElemTimeStampMax = 0;
    bool IsDeleted = false;
    std::vector<uint32_t> Elems;  // element ids

    // Appends the ids of "Elems" in array order. Throws JSON::Exception at an entry that is no
    // unsigned 32-bit number, keeping the ids before it, and when `json` is no object.
    void SetFromJson(const JSON::Value& json);
};

// Read only.
struct CatFillerParams {
    std::vector<CatFillerParam> Items;

    // Empties the list, then reads each entry of the member "CatFillerParams" when it is an
    // array. Throws JSON::Exception when `json` is no object.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace RestApi
