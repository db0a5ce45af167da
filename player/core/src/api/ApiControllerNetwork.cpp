// The API controller's network and NTP operations, done by the managers it owns on the
// caller's thread.

#include "api/ApiController.h"
#include "chrony_ntp/ChronyNtpManager.h"
#include "chrony_ntp/ChronyNtpServers.h"
#include "json/json_exception.h"
#include "net_plan/NetplanData.h"
#include "net_plan/NetplanManager.h"

namespace VexoPlayer {

namespace api_controller_network {

// A document that is no object, or whose members have the wrong kinds, is not read.
template <class T>
bool ReadDocument(const JSON::Value& json, T& out) {
    if (json.Type() != JSON::ObjectType_Object)
        return false;
    try {
        return out.SetFromJson(json);
    } catch (const JSON::Exception&) {
        return false;
    }
}

ErrInfo Refused(const char* method, const wchar_t* text) {
    ErrInfo err(method, __FILE__, __LINE__);
    err.StrError(text);
    return err;
}

}  // namespace api_controller_network

ErrInfo ApiController::GetNetplan(JSON::Value& out) const {
    Core::NetplanData data;
    data.Version = 2;
    ErrInfo err = _netplanManager->Get(data);
    if (err.IsOk())
        data.GetToJson(out);
    return err;
}

ErrInfo ApiController::SetNetplan(const JSON::Value& netplan) {
    Core::NetplanData data;
    if (!api_controller_network::ReadDocument(netplan, data))
        return api_controller_network::Refused(__func__, L"Can`t set netplan from JSON");
    return _netplanManager->Set(data);
}

ErrInfo ApiController::ResetNetplanToDefault() {
    return _netplanManager->ResetToDefault();
}

ErrInfo ApiController::GetNtpServers(JSON::Value& out) const {
    Core::ChronyNtpServers servers;
    ErrInfo err = _ntpManager->Get(servers);
    if (err.IsOk())
        servers.GetToJson(out);
    return err;
}

ErrInfo ApiController::SetNtpServers(const JSON::Value& servers) {
    Core::ChronyNtpServers parsed;
    if (!api_controller_network::ReadDocument(servers, parsed))
        return api_controller_network::Refused(__func__, L"Can`t set ntp servers from JSON");
    return _ntpManager->Set(parsed);
}

}  // namespace VexoPlayer
