#pragma once

// Listing the networks and the schedules of one network. None of these kinds carries
// "client_id".

#include <cstdint>
#include <vector>

#include "JsonMsg/JsonMsgBase.h"
#include "JsonMsg/Schedules.h"

namespace Network {

class JsonMsgSelectNetworks : public JsonMsgBase {
public:
    JsonMsgSelectNetworks() : JsonMsgBase(L"select_networks", ClientIdUse::None) {}
};

// Records under one array member, replaced on reading; the kind's text without the member.
template <class R>
class JsonMsgRecordVector : public JsonMsgBase {
public:
    JsonMsgRecordVector(std::wstring kind, const wchar_t* key, const wchar_t* missing)
        : JsonMsgBase(std::move(kind), ClientIdUse::None), _key(key), _missing(missing) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<R> Records;

private:
    const wchar_t* _key;
    const wchar_t* _missing;
};

extern template class JsonMsgRecordVector<MelvarDbServiceCommon::ScheduleNetwork>;
extern template class JsonMsgRecordVector<MelvarDbServiceCommon::Schedule>;

class JsonMsgNetworksSelectResult : public JsonMsgRecordVector<MelvarDbServiceCommon::ScheduleNetwork> {
public:
    JsonMsgNetworksSelectResult() : JsonMsgRecordVector(L"select_networks_result", L"networks", L"Networks not found") {}
};

class JsonMsgSelectSchedules : public JsonMsgBase {
public:
    JsonMsgSelectSchedules() : JsonMsgBase(L"select_schedules", ClientIdUse::None) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // 0 when "network_id" is absent or unreadable.
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t NetworkId = 0;  // "network_id"
};

class JsonMsgSchedulesSelectResult : public JsonMsgRecordVector<MelvarDbServiceCommon::Schedule> {
public:
    JsonMsgSchedulesSelectResult()
        : JsonMsgRecordVector(L"select_schedules_result", L"schedules", L"Schedules not found") {}
};

}  // namespace Network
