#include "ServiceSecrets.h"

#include "PlayerRecordJson.h"

namespace VexoPlayer {

void ServiceSecrets::GetToJson(JSON::Value& json) const {
    json[L"InitialAdminPassword"] = InitialAdminPassword;
    json[L"RestTestAccessToken"] = RestTestAccessToken;
    json[L"RestTlsKeyPassphrase"] = RestTlsKeyPassphrase;
}

bool ServiceSecrets::SetFromJson(const JSON::Value& json) {
    record_json::ReadKeep(json, L"InitialAdminPassword", InitialAdminPassword);
    record_json::ReadKeep(json, L"RestTestAccessToken", RestTestAccessToken);
    record_json::ReadKeep(json, L"RestTlsKeyPassphrase", RestTlsKeyPassphrase);
    return true;
}

}  // namespace VexoPlayer
