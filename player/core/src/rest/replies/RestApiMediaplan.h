#pragma once

// REST bodies of media plans: the spot positions of a plan and the list of plans.

#include <cstdint>
#include <string>
#include <vector>

#include "rest/replies/RestApiEnums.h"

namespace JSON {
class Value;
}

namespace RestApi {

struct SpotPosition {
    std::wstring BlockId;  // a text here, unlike the integer block ids elsewhere
    int32_t BlockTime = 0;
    int32_t BlockType = 0;
    int32_t PositionId = 0;
    int32_t ElemId = 0;
    PlacementMethodType PlacementMethod = PlacementMethodType::Unbound;
    int32_t SortPosition = 0;
    PhonogramType PhonoType = PhonogramType::Undefined;

    void GetToJson(JSON::Value& json) const;
    // A missing or mistyped "PlacementMethod" reads as "Unbound", "PhonoType" as "Undefined".
    bool SetFromJson(const JSON::Value& json);
};

struct Mediaplan {
    int32_t MediaplanId = 0;
    uint64_t TimeStamp = 0;
    std::vector<SpotPosition> MpPositions;

    void GetToJson(JSON::Value& json) const;
    // Empties the positions first; a missing "TimeStamp" keeps the stamp held. Throws
    // JSON::Exception when `json` is no object.
    bool SetFromJson(const JSON::Value& json);
};

// Written as an array (the target is cleared first).
struct Mediaplans {
    std::vector<Mediaplan> Items;

    void GetToJson(JSON::Value& json) const;
    // False, reading nothing, when `json` is no array; otherwise appends each entry read into
    // a fresh plan.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace RestApi
