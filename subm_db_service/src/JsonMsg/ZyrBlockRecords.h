#pragma once

// Blocks of the Zyr distributed database as the database service hands them out: the filter
// that selects them, one owner's blocks, and the blocks' stamps (ids, time stamps, deletion
// marks). The stamp keys are "timestamp" and "zyr_timestamp", without the underscore of the
// block's "time_stamp" and "zyr_time_stamp": both spellings are the service's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "JsonMsg/ScheduleBlock.h"
#include "errors/ErrInfo.h"

namespace MelvarDbServiceCommon {

// Every member optional; only those holding a value are written, so an empty filter writes
// nothing at all. Reading: each key emptied when absent, JSON::Exception when unfitting.
class BlockZyrFilter {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    std::optional<uint32_t> ScheduleId;        // "schedule_id"
    std::optional<uint32_t> ZyrId;             // "zyr_id"
    std::optional<std::wstring> ZyrOwner;      // "zyr_owner"
    std::optional<std::wstring> ScheduleName;  // "schedule_name"
    std::optional<bool> ScheduleByDefault;     // "schedule_by_default"
    std::optional<int64_t> DateTimeFrom;       // "date_time_from"
    std::optional<int64_t> DateTimeTo;         // "date_time_to"
    std::optional<uint64_t> TimeStampFrom;     // "time_stamp_from"

    bool operator==(const BlockZyrFilter&) const = default;
};

// The blocks of one owner, in array order, duplicates kept.
class ZyrBlocks {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // Fails with "Blocks not found" without "blocks"; a "blocks" that is not an array throws.
    ErrInfo Deserialize(const JSON::Value& in);

    std::wstring ZyrOwner;              // "zyr_owner"
    std::vector<ScheduleBlock> Blocks;  // "blocks"

    bool operator==(const ZyrBlocks&) const = default;
};

class ZyrBlockStamp {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // Every member plain; never fails.
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t BlockId = 0;        // "block_id"
    uint64_t TimeStamp = 0;      // "timestamp"
    std::wstring ZyrOwner;       // "zyr_owner"
    uint32_t ZyrId = 0;          // "zyr_id"
    uint64_t ZyrTimeStamp = 0;   // "zyr_timestamp"
    bool Deleted = false;        // "deleted"

    bool operator==(const ZyrBlockStamp&) const = default;
};

class ZyrBlockStamps {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // Fails with "BlockStamps not found" without "block_stamps".
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t ScheduleId = 0;                 // "schedule_id"
    std::wstring ZyrOwner;                   // "zyr_owner"
    std::vector<ZyrBlockStamp> BlockStamps;  // "block_stamps"

    bool operator==(const ZyrBlockStamps&) const = default;
};

}  // namespace MelvarDbServiceCommon
