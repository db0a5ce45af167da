#pragma once

// Creating, updating, deleting and listing schedule patterns. The two stamp replies carry no
// "client_id"; the other kinds do. Numbers are always written and read as 0 when absent or
// unreadable.

#include <cstdint>
#include <vector>

#include "JsonMsg/JsonMsgRecordForms.h"
#include "JsonMsg/SchedulePattern.h"

namespace Network {

// The pattern's members at the top level of the message.
class JsonMsgSchedulePatternCreate : public JsonMsgFlatRecord<MelvarDbServiceCommon::SchedulePattern> {
public:
    JsonMsgSchedulePatternCreate() : JsonMsgFlatRecord(L"create_schedule_pattern") {}
};

class JsonMsgSchedulePatternUpdate : public JsonMsgFlatRecord<MelvarDbServiceCommon::SchedulePattern> {
public:
    JsonMsgSchedulePatternUpdate() : JsonMsgFlatRecord(L"update_schedule_pattern") {}
};

// The new pattern's id and stamp. Carries no "client_id".
class JsonMsgSchedulePatternCreateResult : public JsonMsgBase {
public:
    JsonMsgSchedulePatternCreateResult() : JsonMsgBase(L"create_schedule_pattern_result", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t PatternId = 0;  // "pattern_id"
    uint64_t TimeStamp = 0;  // "time_stamp"
};

// The pattern's new stamp. Carries no "client_id".
class JsonMsgSchedulePatternUpdateResult : public JsonMsgBase {
public:
    JsonMsgSchedulePatternUpdateResult() : JsonMsgBase(L"update_schedule_pattern_result", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint64_t TimeStamp = 0;  // "time_stamp"
};

class JsonMsgSchedulePatternDelete : public JsonMsgBase {
public:
    JsonMsgSchedulePatternDelete() : JsonMsgBase(L"delete_schedule_pattern") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t PatternId = 0;  // "pattern_id"
};

class JsonMsgSelectSchedulePatterns : public JsonMsgBase {
public:
    JsonMsgSelectSchedulePatterns() : JsonMsgBase(L"select_schedule_patterns") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t ScheduleId = 0;  // "schedule_id"
};

// The schedule's patterns ("patterns"), in array order; "Selected patterns not found" without
// the member. An element that is not an object throws JSON::Exception.
class JsonMsgSchedulePatternSelectResult : public JsonMsgBase {
public:
    JsonMsgSchedulePatternSelectResult() : JsonMsgBase(L"select_schedule_patterns_result") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<MelvarDbServiceCommon::SchedulePattern> Patterns;
};

}  // namespace Network
