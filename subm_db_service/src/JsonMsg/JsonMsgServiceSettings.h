#pragma once

// The request for the database service's own settings and its reply, which carries them at
// the top level of the message.

#include "JsonMsg/JsonMsgBase.h"
#include "JsonMsg/ServiceSettings.h"

namespace Network {

class JsonMsgServiceSettings : public JsonMsgBase {
public:
    JsonMsgServiceSettings() : JsonMsgBase(L"service_settings_msg") {}
};

class JsonMsgServiceSettingsResult : public JsonMsgBase {
public:
    JsonMsgServiceSettingsResult() : JsonMsgBase(L"service_settings_result_msg") {}

    // "root_path" and "service_db_config" beside the envelope members.
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    MelvarDbServiceCommon::ServiceSettings Settings;
};

}  // namespace Network
