#pragma once

// Play-log messages: one record or several sent to the database service, and the
// subscription through which the service distributes play logs of other clients.

#include <vector>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "JsonMsg/JsonMsgRecordForms.h"
#include "JsonMsg/JsonMsgRedundancy.h"

namespace Network {

// The record's members at the top level of the message.
class JsonMsgElemPlayInfoMsg : public JsonMsgFlatRecord<MelvarDbServiceCommon::ElemPlayLogInfo> {
public:
    JsonMsgElemPlayInfoMsg() : JsonMsgFlatRecord(L"elem_play_log_msg") {}
};

// Several records under "play_log_info_items". Reading empties the list first and fails with
// "Play log items not found" without the member.
class JsonMsgMultElemPlayInfoMsg : public JsonMsgBase {
public:
    JsonMsgMultElemPlayInfoMsg() : JsonMsgBase(L"mult_elem_play_log_msg") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<MelvarDbServiceCommon::ElemPlayLogInfo> Items;
};

class JsonMsgSubscribeElemPlayInfo : public JsonMsgBase {
public:
    JsonMsgSubscribeElemPlayInfo() : JsonMsgBase(L"subscribe_elem_play_info_request") {}
};

class JsonMsgSubscribeElemPlayInfoResult : public JsonMsgHandleIdBase {
public:
    JsonMsgSubscribeElemPlayInfoResult() : JsonMsgHandleIdBase(L"subscribe_elem_play_info_result") {}
};

class JsonMsgUnSubscribeElemPlayInfo : public JsonMsgHandleIdBase {
public:
    JsonMsgUnSubscribeElemPlayInfo() : JsonMsgHandleIdBase(L"unsubscribe_elem_play_info_request") {}
};

// "subscriber_id" and the record's members at the top level.
class JsonMsgElemPlayInfoEvent : public JsonMsgFlatRecord<MelvarDbServiceCommon::ElemPlayLogInfoEvent> {
public:
    JsonMsgElemPlayInfoEvent() : JsonMsgFlatRecord(L"elem_play_info_event") {}
};

}  // namespace Network
