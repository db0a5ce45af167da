/*
 * Converts schedule blocks, the records for editing them, their change events and the selection
 * filters to and from JSON, and formats and reads UTC times. A stored block extends the base
 * block, and the edit result and the change event nest a whole block under "block", so a change to
 * the block's members shows in those too. Plain members fall back to defaults, but optional ones
 * may throw in the middle of a read, which leaves an object partly updated. Enumerations travel as
 * names, through tables that the conversion functions and the descriptors share.
 */
#include "JsonMsg/ScheduleBlock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "JsonMsg/DbRecordArrays.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/OptionalMembers.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon {

namespace {

// These names are what goes into the JSON, so changing one changes the message format; a reader
// that does not know the new name falls back to its default.
const cmn::EnumConvert kPlistBlockTypeNames({
    {static_cast<int64_t>(PlistBlockType::Undefined), L"Undefined"},
    {static_cast<int64_t>(PlistBlockType::Block), L"Block"},
    {static_cast<int64_t>(PlistBlockType::Pattern), L"Pattern"},
});

const cmn::EnumConvert kBeginEditStateNames({
    {static_cast<int64_t>(BeginEditBlockState::Undefined), L"Undefined"},
    {static_cast<int64_t>(BeginEditBlockState::Success), L"Success"},
    {static_cast<int64_t>(BeginEditBlockState::SuccessBlockWasChanged), L"SuccessBlockWasChanged"},
    {static_cast<int64_t>(BeginEditBlockState::Fail), L"Fail"},
});

const cmn::EnumConvert kChangeTypeNames({
    {static_cast<int64_t>(ChangeType::Undefined), L"Undefined"},
    {static_cast<int64_t>(ChangeType::Created), L"Created"},
    {static_cast<int64_t>(ChangeType::Changed), L"Changed"},
    {static_cast<int64_t>(ChangeType::Deleted), L"Deleted"},
});

}  // namespace

// The tables have internal linkage, and these references open them to other sources.
// Initialization order between sources is not fixed, so another source's static initializers
// should not rely on them.
const cmn::EnumConvert& PLIST_BLOCK_TYPE_CONV = kPlistBlockTypeNames;
const cmn::EnumConvert& BEGIN_EDIT_TYPE_CONV = kBeginEditStateNames;
const cmn::EnumConvert& CHANGE_TYPE_CONV = kChangeTypeNames;

const std::wstring& PlistBlockTypeToStr(PlistBlockType value) {
    return kPlistBlockTypeNames.ToName(value);
}
const std::wstring& BeginEditTypeToStr(BeginEditBlockState value) {
    return kBeginEditStateNames.ToName(value);
}
const std::wstring& ChangeTypeToStr(ChangeType value) {
    return kChangeTypeNames.ToName(value);
}
PlistBlockType StrToPlistBlockType(std::wstring_view name) {
    // Text outside the table gives Block, the value the PlistType members start with, while the
    // text "Undefined" is in the table and still reads as Undefined.
    return kPlistBlockTypeNames.ToValue(name, PlistBlockType::Block);
}
BeginEditBlockState StrToBeginEditType(std::wstring_view name) {
    return kBeginEditStateNames.ToValue(name, BeginEditBlockState::Undefined);
}
ChangeType StrToChangeType(std::wstring_view name) {
    return kChangeTypeNames.ToValue(name, ChangeType::Undefined);
}

// Joins a reading default with both conversions for ReadEnum. The same default also stands in the
// StrTo function, for unknown names, so the two have to be changed together.
const dbjson::EnumStringDescriptor<PlistBlockType> PlistBlockTypeString{PlistBlockType::Block, &PlistBlockTypeToStr,
                                                                        &StrToPlistBlockType};
const dbjson::EnumStringDescriptor<BeginEditBlockState> BeginEditTypeString{
    BeginEditBlockState::Undefined, &BeginEditTypeToStr, &StrToBeginEditType};
const dbjson::EnumStringDescriptor<ChangeType> ChangeTypeString{ChangeType::Undefined, &ChangeTypeToStr,
                                                                &StrToChangeType};

using dbjson::ReadEnum;
using dbjson::ReadOr;

// ---- BaseScheduleBlock, ScheduleBlock

ErrInfo BaseScheduleBlock::Serialize(JSON::Value& out) const {
    out[L"schedule_id"] = ScheduleId;
    out[L"block_date_time"] = BlockDateTime;
    out[L"plist_type"] = PlistBlockTypeToStr(PlistType);
    out[L"block_json"] = BlockJson;
    GetOptional(PatternId, out, L"pattern_id");
    return ErrInfo(ERR_LOCATION);
}

ErrInfo BaseScheduleBlock::Deserialize(const JSON::Value& in) {
    ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    BlockDateTime = ReadOr<int64_t>(in, L"block_date_time", 0);
    PlistType = ReadEnum(in, L"plist_type", PlistBlockTypeString);
    BlockJson = ReadOr<std::wstring>(in, L"block_json", std::wstring());
    // The read that can throw comes last, so the plain members are already set when an unfitting
    // "pattern_id" raises JSON::Exception.
    DeserializeOptField(PatternId, L"pattern_id", in);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo BaseScheduleBlock::DeserializeTaking(JSON::Value& in) {
    // The helper receives the destination of the text and the ordinary reader as a callback.
    // Deserialize is virtual, so on a ScheduleBlock the callback reads the derived members too.
    return dbjson::ReadTakingText(in, L"block_json", BlockJson, [&in, this] { return Deserialize(in); });
}

std::string BaseScheduleBlock::GetDateTimeFormat() const {
    return Helpers::GetDateTimeFormatWithMs(BlockDateTime);
}

ErrInfo ScheduleBlock::Serialize(JSON::Value& out) const {
    ErrInfo ei = BaseScheduleBlock::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"block_id"] = BlockId;
    out[L"time_stamp"] = TimeStamp;
    out[L"deleted"] = Deleted;
    // An empty optional leaves no key, which keeps "no value" apart from 0: a TotalElems holding 0
    // is written as 0.
    GetOptional(TotalElems, out, L"total_elems");
    GetOptional(BlockType, out, L"block_type");
    GetOptional(ZyrOwner, out, L"zyr_owner");
    GetOptional(ZyrId, out, L"zyr_id");
    GetOptional(ZyrTimeStamp, out, L"zyr_time_stamp");
    return ei;
}

ErrInfo ScheduleBlock::Deserialize(const JSON::Value& in) {
    ErrInfo ei = BaseScheduleBlock::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    BlockId = ReadOr<uint32_t>(in, L"block_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    Deleted = ReadOr<bool>(in, L"deleted", false);
    // An exception here leaves the block half read. With a mistyped "zyr_id", for example,
    // ZyrOwner is already new, ZyrId is empty and ZyrTimeStamp still has its former value, so the
    // object should be dropped and not used.
    DeserializeOptField(TotalElems, L"total_elems", in);
    DeserializeOptField(BlockType, L"block_type", in);
    DeserializeOptField(ZyrOwner, L"zyr_owner", in);
    DeserializeOptField(ZyrId, L"zyr_id", in);
    DeserializeOptField(ZyrTimeStamp, L"zyr_time_stamp", in);
    return ei;
}

bool ScheduleBlock::IsEmpty() const {
    return BlockId == 0 && ScheduleId == 0 && BlockDateTime == 0 && TimeStamp == 0 && BlockJson.empty();
}

// ---- edit protocol

ErrInfo BeginEditBlockInfo::Serialize(JSON::Value& out) const {
    out[L"schedule_id"] = ScheduleId;
    out[L"block_id"] = BlockId;
    out[L"time_stamp"] = TimeStamp;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo BeginEditBlockInfo::Deserialize(const JSON::Value& in) {
    // Absent ids and an absent stamp read as 0 and the call still succeeds, so the status does not
    // show that a block was named.
    ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    BlockId = ReadOr<uint32_t>(in, L"block_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    return ErrInfo(ERR_LOCATION);
}

// Reads the nested "block": absent fails with "Block not found"; present but not an object
// throws JSON::Exception from the block's optional members.
static ErrInfo ReadNestedBlock(const JSON::Value& in, ScheduleBlock& block) {
    ErrInfo ei(ERR_LOCATION);
    const JSON::Value* member = in.Find(L"block");
    // Returns before the block is touched, so the caller's block keeps its former content on this
    // error.
    if (member == nullptr)
        return ei.StrError(L"Block not found");
    return block.Deserialize(*member);
}

ErrInfo BeginEditBlockResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = Block.Serialize(out[L"block"]);
    out[L"result"] = BeginEditTypeToStr(Result);
    return ei;
}

ErrInfo BeginEditBlockResult::Deserialize(const JSON::Value& in) {
    // The block is required but the result is not. Without "block" the call ends here and Result
    // keeps its former value; an absent or unknown "result" reads as Undefined and still succeeds.
    ErrInfo ei = ReadNestedBlock(in, Block);
    if (!ei.IsOk())
        return ei;
    Result = ReadEnum(in, L"result", BeginEditTypeString);
    return ei;
}

ErrInfo EndEditBlockResult::Serialize(JSON::Value& out) const {
    out[L"block_id"] = BlockId;
    out[L"time_stamp"] = TimeStamp;
    out[L"result"] = Result;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo EndEditBlockResult::Deserialize(const JSON::Value& in) {
    BlockId = ReadOr<uint32_t>(in, L"block_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    // A reply without a readable "result" counts as a refusal, since false is the fallback.
    Result = ReadOr<bool>(in, L"result", false);
    return ErrInfo(ERR_LOCATION);
}

// ---- change notification

ErrInfo ChangedBlockEvent::Serialize(JSON::Value& out) const {
    ErrInfo ei = DbServiceEvent::Serialize(out);
    if (!ei.IsOk())
        return ei;
    ei = Block.Serialize(out[L"block"]);
    out[L"change_type"] = ChangeTypeToStr(Change);
    return ei;
}

ErrInfo ChangedBlockEvent::Deserialize(const JSON::Value& in) {
    ErrInfo ei = DbServiceEvent::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Subscriber and block are read in turn and the first error ends the read, so Change is set
    // only once both have succeeded.
    ei = ReadNestedBlock(in, Block);
    if (!ei.IsOk())
        return ei;
    Change = ReadEnum(in, L"change_type", ChangeTypeString);
    return ei;
}

std::shared_ptr<Network::JsonMsg> ChangedBlockEvent::GetJsonMsg(bool) const {
    auto msg = std::make_shared<Network::JsonMsgBlockChange>();
    // Copies the event, so the message stays valid and unchanged whatever happens to this object
    // later.
    msg->Record = *this;
    return msg;
}

// ---- filters

ErrInfo BlockFilter::Serialize(JSON::Value& out) const {
    out[L"schedule_id"] = ScheduleId;
    out[L"plist_type"] = PlistBlockTypeToStr(PlistType);
    out[L"datetime_from"] = DateTimeFrom;
    out[L"datetime_to"] = DateTimeTo;
    GetOptional(TimeStampFrom, out, L"time_stamp_from");
    return ErrInfo(ERR_LOCATION);
}

ErrInfo BlockFilter::Deserialize(const JSON::Value& in) {
    ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    // An absent "plist_type" reads as Block, so a filter meant for patterns has to name "Pattern".
    PlistType = ReadEnum(in, L"plist_type", PlistBlockTypeString);
    DateTimeFrom = ReadOr<int64_t>(in, L"datetime_from", 0);
    DateTimeTo = ReadOr<int64_t>(in, L"datetime_to", 0);
    // Stays empty when absent, so a filter with no stamp limit can be told from one that starts at
    // stamp 0.
    DeserializeOptField(TimeStampFrom, L"time_stamp_from", in);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo UniqueElemsFilter::Serialize(JSON::Value& out) const {
    out[L"datetime_from"] = DateTimeFrom;
    out[L"datetime_to"] = DateTimeTo;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo UniqueElemsFilter::Deserialize(const JSON::Value& in) {
    // An absent bound reads as 0, the start of 1970: a message holding only "datetime_to" 5000
    // gives the bounds 0 and 5000.
    DateTimeFrom = ReadOr<int64_t>(in, L"datetime_from", 0);
    DateTimeTo = ReadOr<int64_t>(in, L"datetime_to", 0);
    return ErrInfo(ERR_LOCATION);
}

// ---- date-time helpers

namespace Helpers {

std::string GetDateTimeFormatWithMs(int64_t msSince1970) {
    int64_t seconds = msSince1970 / 1000;
    int64_t ms = msSince1970 % 1000;
    // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
    // is moved into the earlier second. For -1500, seconds is -1 and ms is -500; they become -2
    // and 500, giving 1969-12-31 23:59:58.500.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    char text[64] = {};
    // gmtime_r fills the local tm, so concurrent calls share no buffer as they could with gmtime.
    // If either step reports failure the result is the empty text, which callers have to expect.
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::string();
    char withMs[96];
    // By now ms is between 0 and 999, so the padding gives exactly three digits: 7 becomes ".007".
    // The cast is needed because int64_t need not be long long, which the format expects.
    std::snprintf(withMs, sizeof(withMs), "%s.%03lld", text, static_cast<long long>(ms));
    return withMs;
}

uint64_t GetDateUtcInSec() {
    // Integer division drops the time of day: 100000 / 86400 is 1, and 1 * 86400 gives 86400,
    // midnight at the start of 1970-01-02.
    return GetDateTimeUtcInSec() / 86400 * 86400;
}

uint64_t GetDateTimeUtcInSec() {
    using namespace std::chrono;
    // The cast drops the fraction of a second. The system clock can be set back, so two calls may
    // return decreasing values and should not be used to measure elapsed time.
    return static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace Helpers

}  // namespace MelvarDbServiceCommon
