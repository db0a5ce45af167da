#pragma once

// Schedule blocks as the database service keeps them: one block of one schedule at a date and
// time, its content (the ordered media elements) carried unparsed as JSON text in
// "block_json"; the records of the block edit protocol, the block-change notification and the
// selection filters.
//
// Reading rules: plain members take their default when absent or of another JSON type;
// optional members are emptied when absent and raise JSON::Exception when of another type
// (OptionalMembers.h); enumerations read their reading default for an absent, non-text or
// unknown name; a missing nested "block" fails with "Block not found".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "JsonMsg/DbServiceEvent.h"
#include "errors/ErrInfo.h"

namespace cmn {
class EnumConvert;
}
namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

enum class PlistBlockType : uint32_t { Undefined = 0, Block = 1, Pattern = 2 };
enum class BeginEditBlockState : uint32_t { Undefined = 0, Success = 1, SuccessBlockWasChanged = 2, Fail = 3 };
enum class ChangeType : uint32_t { Undefined = 0, Created = 1, Changed = 2, Deleted = 3 };

// The name tables; filled before main and only read afterwards.
extern const cmn::EnumConvert& PLIST_BLOCK_TYPE_CONV;
extern const cmn::EnumConvert& BEGIN_EDIT_TYPE_CONV;
extern const cmn::EnumConvert& CHANGE_TYPE_CONV;

// The value's name; the empty text for a value without one.
const std::wstring& PlistBlockTypeToStr(PlistBlockType value);
const std::wstring& BeginEditTypeToStr(BeginEditBlockState value);
const std::wstring& ChangeTypeToStr(ChangeType value);
// Exact, case-sensitive match; any other text gives the reading default: Block, Undefined,
// Undefined.
PlistBlockType StrToPlistBlockType(std::wstring_view name);
BeginEditBlockState StrToBeginEditType(std::wstring_view name);
ChangeType StrToChangeType(std::wstring_view name);

// A block as a client hands it over for creation.
class BaseScheduleBlock {
public:
    virtual ~BaseScheduleBlock() = default;
    // Always succeeds; "pattern_id" only when it holds a value.
    virtual ErrInfo Serialize(JSON::Value& out) const;
    // Succeeds; an unfitting "pattern_id" throws JSON::Exception.
    virtual ErrInfo Deserialize(const JSON::Value& in);
    // As Deserialize, moving "block_json" out of an object that is dropped afterwards.
    ErrInfo DeserializeTaking(JSON::Value& in);

    // "yyyy-mm-dd hh:mm:ss.mmm" of the block's start, in UTC.
    std::string GetDateTimeFormat() const;

    uint32_t ScheduleId = 0;                       // "schedule_id"
    int64_t BlockDateTime = 0;                     // "block_date_time", ms since 1970 UTC
    PlistBlockType PlistType = PlistBlockType::Block;  // "plist_type"
    std::wstring BlockJson;                        // "block_json", unparsed
    std::optional<uint32_t> PatternId;             // "pattern_id"

    bool operator==(const BaseScheduleBlock&) const = default;
};

// A block as the service stores and returns it.
class ScheduleBlock : public BaseScheduleBlock {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    // The base's members first; unfitting optional members throw JSON::Exception.
    ErrInfo Deserialize(const JSON::Value& in) override;

    // Block id, schedule id, start and time stamp 0 and no content; the plist type, "deleted"
    // and the optional members are not looked at.
    bool IsEmpty() const;
    bool ContentExists() const { return !BlockJson.empty(); }

    uint32_t BlockId = 0;                      // "block_id"
    uint64_t TimeStamp = 0;                    // "time_stamp"
    bool Deleted = false;                      // "deleted"
    std::optional<uint32_t> TotalElems;        // "total_elems"
    std::optional<uint32_t> BlockType;         // "block_type"
    std::optional<std::wstring> ZyrOwner;      // "zyr_owner"
    std::optional<uint32_t> ZyrId;             // "zyr_id"
    std::optional<uint64_t> ZyrTimeStamp;      // "zyr_time_stamp"

    bool operator==(const ScheduleBlock&) const = default;
};

// One block of a request to begin editing.
class BeginEditBlockInfo {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t ScheduleId = 0;  // "schedule_id"
    uint32_t BlockId = 0;     // "block_id"
    uint64_t TimeStamp = 0;   // "time_stamp" of the client's copy

    bool operator==(const BeginEditBlockInfo&) const = default;
};

// The service's answer for one block of a begin-edit request.
class BeginEditBlockResult {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // Fails with "Block not found" without "block".
    ErrInfo Deserialize(const JSON::Value& in);

    ScheduleBlock Block;                                        // "block"
    BeginEditBlockState Result = BeginEditBlockState::Undefined;  // "result"

    bool operator==(const BeginEditBlockResult&) const = default;
};

// The service's answer for one edited block.
class EndEditBlockResult {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t BlockId = 0;    // "block_id"
    uint64_t TimeStamp = 0;  // "time_stamp" after the edit
    bool Result = false;     // "result": the service took the block

    bool operator==(const EndEditBlockResult&) const = default;
};

// A change of one block, notified to the subscribers of its schedule.
class ChangedBlockEvent : public DbServiceEvent {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    // "subscriber_id" first; fails with "Block not found" without "block".
    ErrInfo Deserialize(const JSON::Value& in) override;
    // A new "block_change_event" carrying a copy of the event; the flag is not used.
    std::shared_ptr<Network::JsonMsg> GetJsonMsg(bool withData) const override;

    ScheduleBlock Block;                          // "block"
    ChangeType Change = ChangeType::Undefined;    // "change_type"

    bool operator==(const ChangedBlockEvent& other) const {
        return SubscriberId == other.SubscriberId && Block == other.Block && Change == other.Change;
    }
};

// The blocks of one schedule in a time range ("datetime_from", "datetime_to").
class BlockFilter {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // An unfitting "time_stamp_from" throws JSON::Exception.
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t ScheduleId = 0;                           // "schedule_id"
    PlistBlockType PlistType = PlistBlockType::Block;  // "plist_type"
    int64_t DateTimeFrom = 0;                          // "datetime_from", ms since 1970 UTC
    int64_t DateTimeTo = 0;                            // "datetime_to"
    std::optional<uint64_t> TimeStampFrom;             // "time_stamp_from"

    bool operator==(const BlockFilter&) const = default;
};

// The time range of a request for the distinct elements of the schedule.
class UniqueElemsFilter {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    int64_t DateTimeFrom = 0;  // "datetime_from"
    int64_t DateTimeTo = 0;    // "datetime_to"

    bool operator==(const UniqueElemsFilter&) const = default;
};

namespace Helpers {

// "%Y-%m-%d %H:%M:%S" of the UTC instant, ".", then the milliseconds with at least three
// digits. A time before 1970 counts its milliseconds toward the earlier second.
std::string GetDateTimeFormatWithMs(int64_t msSince1970);
// The start of the current UTC day, in whole seconds since 1970.
uint64_t GetDateUtcInSec();
// The current wall-clock time in whole seconds since 1970.
uint64_t GetDateTimeUtcInSec();

}  // namespace Helpers

}  // namespace MelvarDbServiceCommon
