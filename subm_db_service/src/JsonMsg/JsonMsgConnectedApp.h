#pragma once

// The request for the login parameters of every application connected to the database service,
// and its reply. Neither carries "client_id".

#include <memory>
#include <vector>

#include "JsonMsg/JsonMsgBase.h"

namespace MelvarDbServiceCommon {
class CustomLoginParameters;
}

namespace Network {

class JsonMsgSelectConnectedApp : public JsonMsgBase {
public:
    JsonMsgSelectConnectedApp() : JsonMsgBase(L"select_connected_apps", ClientIdUse::None) {}
};

class JsonMsgSelectConnectedAppResult : public JsonMsgBase {
public:
    JsonMsgSelectConnectedAppResult() : JsonMsgBase(L"select_connected_apps_result", ClientIdUse::None) {}

    // "connected_apps" always, each element by its own record; an unset element is an error.
    ErrInfo Serialize(JSON::Value& out) const override;
    // Fails without "connected_apps", and with "Can`t create CustomLoginParameter" at the first
    // element that gives no record (the list keeps those read before it). A "connected_apps"
    // that is not an array throws JSON::Exception.
    ErrInfo Deserialize(const JSON::Value& in) override;

    // Each a player's record when its "client_type" says so.
    std::vector<std::shared_ptr<MelvarDbServiceCommon::CustomLoginParameters>> ConnectedApps;
};

}  // namespace Network
