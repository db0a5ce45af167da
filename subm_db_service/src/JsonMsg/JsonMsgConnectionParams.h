#pragma once

// The requests that carry a client's customizable parameters and its dynamic connection
// figures to the database service. Neither carries "client_id".

#include <string>

#include "JsonMsg/CustomizableParams.h"
#include "JsonMsg/DynamicConnectionParams.h"
#include "JsonMsg/JsonMsgBase.h"

namespace Network {

class JsonMsgUpdateCustomizableParams : public JsonMsgBase {
public:
    JsonMsgUpdateCustomizableParams() : JsonMsgBase(L"update_customizable_params", ClientIdUse::None) {}

    ErrInfo Serialize(JSON::Value& out) const override;
    // Fails when "customizable_params" is missing, not an object or holds a mistyped member.
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::wstring CustomizableClientId;                 // "customizable_client_id"
    MelvarDbServiceCommon::CustomizableParams Params;  // "customizable_params"
};

class JsonDynConnParamsMsg : public JsonMsgBase {
public:
    JsonDynConnParamsMsg() : JsonMsgBase(L"update_dynamic_params", ClientIdUse::None) {}

    ErrInfo Serialize(JSON::Value& out) const override;
    // Fails when "dynamic_params" is missing, not an object or holds a mistyped member.
    ErrInfo Deserialize(const JSON::Value& in) override;

    MelvarDbServiceCommon::DynamicConnectionParams Params;  // "dynamic_params"
};

}  // namespace Network
