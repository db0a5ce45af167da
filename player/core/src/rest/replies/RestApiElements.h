#pragma once

// REST bodies of element exchanges: element ids with their stamps, and elements whose JSON is
// held whole.

#include <cstdint>
#include <vector>

#include "json/json_value.h"

namespace RestApi {

struct ShortElementInfo {
    int32_t ElementId = 0;
    uint64_t TimeStamp = 0;

    void GetToJson(JSON::Value& json) const;
};

// Written as an array (the target is cleared first).
struct ShortElementsInfo {
    std::vector<ShortElementInfo> Items;

    void GetToJson(JSON::Value& json) const;
};

// One element's JSON, never interpreted here.
using Element = JSON::Value;

struct Elements {
    std::vector<Element> Items;

    // An array of copies of the elements.
    void GetToJson(JSON::Value& json) const;
    // Empties the list, then copies every entry whole when `json` is an array.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace RestApi
