#pragma once

// REST bodies of the schedule synchronisation: changed or removed blocks with their JSON held
// whole, a day's schedule of such blocks, the short block list with the newest stamp, and a
// file's modification time and size. Stamps are unsigned 64-bit, written and read at full width.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "rest/replies/RestApiEnums.h"

namespace RestApi {

// The one polymorphic record: a reader that only knows the base still writes and reads the
// derived record whole.
struct BaseScheduleItem {
    virtual ~BaseScheduleItem() = default;

    // Clears the target, then "DbId", "TimeStamp".
    virtual void GetToJson(JSON::Value& json) const;
    virtual bool SetFromJson(const JSON::Value& json);

    int32_t DbId = 0;
    uint64_t TimeStamp = 0;
};

struct ScheduleItem : BaseScheduleItem {
    // Clears the target, then "DbId", "TimeStamp", "Mode" and "BLK".
    void GetToJson(JSON::Value& json) const override;
    // A missing "Mode" reads as "Changed"; a missing "BLK" keeps the block held. Throws
    // JSON::Exception when `json` is no object.
    bool SetFromJson(const JSON::Value& json) override;

    ScheduleItemMode Mode = ScheduleItemMode::Changed;
    JSON::Value BLK;  // the block's JSON, never interpreted here
};

struct ScheduleOld {
    int32_t ScheduleId = 0;
    uint64_t TimeStamp = 0;
    std::wstring ScheduleDate;
    std::vector<ScheduleItem> Blocks;

    void GetToJson(JSON::Value& json) const;
    // Appends one item per entry of "Blocks" when it is an array. Throws JSON::Exception when
    // `json` or an entry is no object.
    bool SetFromJson(const JSON::Value& json);
};

struct SimpleScheduleBlock {
    int32_t BlockId = 0;
    uint64_t TimeStamp = 0;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

struct SimpleScheduleBlockIdLess {
    bool operator()(const SimpleScheduleBlock& a, const SimpleScheduleBlock& b) const {
        return a.BlockId < b.BlockId;
    }
};

struct SimpleScheduleBlocks {
    uint64_t MaxTimeStamp = 0;
    // One block per "BlockId", ascending: the first one read of an id stays.
    std::set<SimpleScheduleBlock, SimpleScheduleBlockIdLess> Blocks;

    void GetToJson(JSON::Value& json) const;
    // A missing or non-array "Blocks" reads no blocks. Throws JSON::Exception when `json` is no
    // object.
    bool SetFromJson(const JSON::Value& json);
};

struct FileInfo {
    uint64_t ModifyDT = 0;
    uint64_t FileSize = 0;

    bool IsValid() const { return ModifyDT != 0 && FileSize != 0; }
    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace RestApi
