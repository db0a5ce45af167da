#pragma once

// The login exchange of a database-service link ("login" and its reply
// "success_login_result") and the service's notices about its own database link.

#include <memory>
#include <optional>
#include <string>

#include "JsonMsg/JsonKeepAlive.h"
#include "JsonMsg/JsonMsgBase.h"
#include "redundancy/OstrandServerRedundancyTypes.h"

namespace MelvarDbServiceCommon {
class CustomLoginParameters;
}

namespace Network {

class JsonMsgLogin : public JsonMsgBase {
public:
    JsonMsgLogin() : JsonMsgBase(L"login") {}

    // Fails with "Login parameters is not defined" when no parameters are set.
    ErrInfo Serialize(JSON::Value& out) const override;
    // Unreadable "login_parameters" leave the message without parameters; the message itself
    // is still read.
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::shared_ptr<MelvarDbServiceCommon::CustomLoginParameters> LoginParameters;  // "login_parameters"
    std::wstring Login;                                                             // "login"
    std::wstring Password;  // "password": travels in this member only; never logged
    std::optional<JsonTcpKeepAliveSettings> KeepAlive;  // "keep_alive", written only when set
};

class JsonMsgSuccessLoginResult : public JsonMsgBase {
public:
    JsonMsgSuccessLoginResult() : JsonMsgBase(L"success_login_result") {}

    ErrInfo Serialize(JSON::Value& out) const override;
    // Fails with "Can`t find server state node" without the object "server_state".
    ErrInfo Deserialize(const JSON::Value& in) override;

    // "server_state" → "redundancy_mode": an unknown name reads as Inactive.
    Redundancy::ServicesControl RedundancyMode = Redundancy::ServicesControl::Inactive;
    // "server_state" → "db_connected": true when absent or not a bool.
    bool DbConnected = false;
    std::optional<JsonTcpKeepAliveSettings> KeepAlive;  // "keep_alive", written only when set
};

class JsonMsgDbConnected : public JsonMsgBase {
public:
    JsonMsgDbConnected() : JsonMsgBase(L"connected_db_msg") {}
};

class JsonMsgDbDisconnected : public JsonMsgBase {
public:
    JsonMsgDbDisconnected() : JsonMsgBase(L"disconnected_db_msg") {}
};

}  // namespace Network
