#pragma once

// Running figures of one client's connection to the database service. Every member is
// optional: a member without value is not written, and a member whose key is absent keeps its
// value when read. No lock of its own: the owner guards it.

#include <cstdint>
#include <optional>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

class DynamicConnectionParams {
public:
    // Only members with a value; always succeeds.
    ErrInfo Serialize(JSON::Value& json) const;
    // Each present key sets its member; a present member of another JSON type is an error.
    ErrInfo Deserialize(const JSON::Value& json);

    // Counts one posted message: the count goes up by one (from 0 when unset) and the
    // last-posted time becomes the local wall clock now, in whole seconds. Is-playing stays.
    void UpdateStatistics();

    bool operator==(const DynamicConnectionParams&) const = default;

    std::optional<bool> IsPlaying;
    std::optional<uint32_t> PostMessagesCount;
    // Seconds since 1970-01-01 00:00 of the local wall clock, counted as if it were UTC.
    std::optional<int64_t> LastPostedMsgTime;
};

}  // namespace MelvarDbServiceCommon
