#include "ServiceSecrets.h"

#include "PlayerRecordJson.h"

namespace VexoPlayer {

void ServiceSecrets::GetToJson(JSON::Value& json) const {
    json[L"InitialAdminPassword"] = InitialAdminPassword;
}

bool ServiceSecrets::SetFromJson(const JSON::Value& json) {
    record_json::ReadKeep(json, L"InitialAdminPassword", InitialAdminPassword);
    return true;
}

}  // namespace VexoPlayer
