/*
 * Reads and writes the player's state records and the play-log item. Instants are nanoseconds in
 * memory and microseconds in JSON, and the two helpers below do that conversion for the start-time
 * and edit-log records. A play-log item holds its parts through shared pointers; its getters ask
 * them in a fixed order, played element, start-time fix, edit log, which is also the order in
 * which reading looks for them. Changing the block replaces the parts instead of writing to them,
 * so holders of the old pointers see no change.
 */
#include "records/PlayerState.h"

#include "JsonMsg/ElemPlayLogInfo.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "random/Random.h"
#include "records/PlayerRecordJson.h"

namespace VexoPlayer {

using namespace record_json;

namespace {

constexpr int64_t kNsPerUs = 1000;

// The division drops what is below a microsecond: 1234567 ns is written as 1234 and comes back as
// 1234000 ns.
void WriteMicroseconds(JSON::Value& json, const wchar_t* key, DateTime::Time instant) {
    json[key] = static_cast<long>(instant.Ns() / kNsPerUs);
}

// A missing or zero member keeps the instant. Microseconds beyond what nanoseconds in 64 bits
// hold keep it too, rather than wrapping into another date.
void ReadMicroseconds(const JSON::Value& json, const wchar_t* key, DateTime::Time& instant) {
    const long us = json.TryGet(key, 0L);
    // The limit is 9223372036854775, which times 1000 still fits in 64 bits; one microsecond more
    // would overflow the product below.
    constexpr long kLimit = INT64_MAX / kNsPerUs;
    if (us != 0 && us <= kLimit && us >= -kLimit)
        instant = DateTime::Time(us * kNsPerUs);
}

}  // namespace

// ---- start-time fix

void StartTimeFixInfo::GetToJson(JSON::Value& json) const {
    json[L"ScheduleId"] = ScheduleId;
    WriteMicroseconds(json, L"Date", Date);
    WriteMicroseconds(json, L"StartTime", StartTime);
    json[L"BlockId"] = static_cast<unsigned long>(BlockId);
    json[L"ElemInBlockId"] = ElemInBlockId;
}

bool StartTimeFixInfo::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"ScheduleId", ScheduleId);
    ReadMicroseconds(json, L"Date", Date);
    ReadMicroseconds(json, L"StartTime", StartTime);
    // Unlike the schedule and element numbers, a missing block number becomes 0, which makes
    // IsValid answer false.
    Read(json, L"BlockId", BlockId, uint64_t{0});
    ReadKeep(json, L"ElemInBlockId", ElemInBlockId);
    return true;
}

// Zero stands for "not set" in the four fields tested. ScheduleId is not tested, so a fix with
// schedule 0 can still be valid.
bool StartTimeFixInfo::IsValid() const {
    return !Date.IsZero() && BlockId != 0 && ElemInBlockId != 0 && !StartTime.IsZero();
}

// ---- edit log

void EditLogInfo::GetToJson(JSON::Value& json) const {
    json[L"ScheduleId"] = ScheduleId;
    WriteMicroseconds(json, L"Date", Date);
    WriteMicroseconds(json, L"EventTime", EventTime);
    json[L"Text"] = Text;
    json[L"BlockId"] = static_cast<unsigned long>(BlockId);
}

bool EditLogInfo::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"ScheduleId", ScheduleId);
    ReadMicroseconds(json, L"Date", Date);
    ReadMicroseconds(json, L"EventTime", EventTime);
    Read(json, L"Text", Text, std::wstring());
    Read(json, L"BlockId", BlockId, uint64_t{0});
    return true;
}

// ---- player and service state

void PlayerState::GetToJson(JSON::Value& json) const {
    WriteEnum(json, L"PlayMode", PLAY_MODE_TYPE_CONV, PlayMode);
    if (LastPlayedElem)
        WriteObject(json, L"LastPlayedElem", *LastPlayedElem);
}

bool PlayerState::SetFromJson(const JSON::Value& json) {
    // A new state starts in Auto, but one read without a mode text comes back as Manual.
    PlayMode = ReadEnum(json, L"PlayMode", PLAY_MODE_TYPE_CONV, VexoPlayer::PlayMode::Manual);
    if (const JSON::Value* last = Member(json, L"LastPlayedElem")) {
        // Reading into a fresh record keeps fields of the previous element from filling gaps in
        // the new one. Without the member, the previous element stays.
        StartTimeFixInfo info;
        info.SetFromJson(*last);
        LastPlayedElem = info;
    }
    return true;
}

void ServiceState::GetToJson(JSON::Value& json) const { json[L"LastCleanupDiskTime"] = LastCleanupDiskTime; }

bool ServiceState::SetFromJson(const JSON::Value& json) {
    Read(json, L"LastCleanupDiskTime", LastCleanupDiskTime, std::wstring());
    return true;
}

// ---- play-log item

PlayLogItem::PlayLogItem() : _playLogId(Random::UUIDdata::MakeNewUuid(nullptr)) {}

// Writes every part present, though SetFromJson takes only the first it finds: an item with both a
// played element and an edit log comes back with the played element alone.
void PlayLogItem::GetToJson(JSON::Value& json) const {
    json[L"PlayLogId"] = _playLogId;
    if (_elemPlayLog) {
        _elemPlayLog->Serialize(ObjectMember(json, L"ElemPlayLog")).Silent();  // it never fails
    }
    if (_startTimeFix)
        WriteObject(json, L"StartTimeFix", *_startTimeFix);
    if (_editLog)
        WriteObject(json, L"EditLog", *_editLog);
}

bool PlayLogItem::SetFromJson(const JSON::Value& json) {
    // The identifier made by the constructor gives way to the stored one, or to an empty text when
    // the member is missing.
    Read(json, L"PlayLogId", _playLogId, std::wstring());
    if (const JSON::Value* member = Member(json, L"ElemPlayLog")) {
        _elemPlayLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
        // A JSON exception from the played element becomes a plain false, like a failed result.
        // The part is already set by then, so after false the item may be partly read.
        try {
            return _elemPlayLog->Deserialize(*member).IsOk();
        } catch (const JSON::Exception&) {
            return false;
        }
    }
    if (const JSON::Value* member = Member(json, L"StartTimeFix")) {
        _startTimeFix = std::make_shared<StartTimeFixInfo>();
        return _startTimeFix->SetFromJson(*member);
    }
    if (const JSON::Value* member = Member(json, L"EditLog")) {
        _editLog = std::make_shared<EditLogInfo>();
        return _editLog->SetFromJson(*member);
    }
    return false;
}

// A played element without a block number does not end the search: the later parts are asked next,
// and 0 means that none gave one.
uint64_t PlayLogItem::GetBlockId() const {
    if (_elemPlayLog && _elemPlayLog->BlockDbId)
        return *_elemPlayLog->BlockDbId;
    if (_startTimeFix)
        return _startTimeFix->BlockId;
    if (_editLog)
        return _editLog->BlockId;
    return 0;
}

void PlayLogItem::SetBlockId(uint64_t blockId) {
    // A copied item shares its parts with the stored one, which the storage may be writing to
    // disk meanwhile: the part changes in a copy of its own.
    if (_elemPlayLog) {
        auto copy = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>(*_elemPlayLog);
        copy->BlockDbId = blockId;
        _elemPlayLog = std::move(copy);
    }
    if (_startTimeFix) {
        auto copy = std::make_shared<StartTimeFixInfo>(*_startTimeFix);
        copy->BlockId = blockId;
        _startTimeFix = std::move(copy);
    }
    if (_editLog) {
        auto copy = std::make_shared<EditLogInfo>(*_editLog);
        copy->BlockId = blockId;
        _editLog = std::move(copy);
    }
}

// Here a played element decides by its mere presence, even when its time is zero. An item without
// parts gives the zero time.
DateTime::Time PlayLogItem::GetEventTime() const {
    if (_elemPlayLog)
        return _elemPlayLog->PlayTime;
    if (_startTimeFix)
        return _startTimeFix->StartTime;
    if (_editLog)
        return _editLog->EventTime;
    return DateTime::Time();
}

}  // namespace VexoPlayer
