/*
 * Carries the keep-alive timeouts as a nested "keep_alive" object inside a message and supplies
 * two preset pairs.
 */
#include "JsonMsg/JsonKeepAlive.h"

#include "json/json_value.h"

namespace Network {

void SerializeKeepAliveSettings(JSON::Value& msg, const JsonTcpKeepAliveSettings& settings) {
    JSON::Value& keepAlive = msg[L"keep_alive"];
    keepAlive.SetTypeObject();
    keepAlive[L"in_timeout_ms"] = static_cast<unsigned long>(settings.in_timeout_ms);
    keepAlive[L"out_timeout_ms"] = static_cast<unsigned long>(settings.out_timeout_ms);
}

// No value means the message has no "keep_alive" member; choosing a preset instead is left to the
// caller.
std::optional<JsonTcpKeepAliveSettings> DeserializeKeepAliveSettings(const JSON::Value& msg) {
    if (msg.Type() != JSON::ObjectType_Object)
        return std::nullopt;
    const JSON::Value* keepAlive = msg.Find(L"keep_alive");
    if (keepAlive == nullptr)
        return std::nullopt;
    JsonTcpKeepAliveSettings settings;
    // A timeout missing from a present object becomes 0, not the default, so an empty "keep_alive"
    // object gives 0 for both.
    settings.in_timeout_ms = keepAlive->TryGet<unsigned long>(L"in_timeout_ms", 0);
    settings.out_timeout_ms = keepAlive->TryGet<unsigned long>(L"out_timeout_ms", 0);
    return settings;
}

JsonTcpKeepAliveSettings GetDefaultKeepAliveSettings() {
    JsonTcpKeepAliveSettings settings;
    settings.in_timeout_ms = 10000;
    settings.out_timeout_ms = 1000;
    return settings;
}

JsonTcpKeepAliveSettings GetLegacyKeepAliveSettings() {
    JsonTcpKeepAliveSettings settings;
    // 3500 seconds, a little over 58 minutes, against 10 seconds in the default pair; the outgoing
    // timeout is the same in both.
    settings.in_timeout_ms = 3500000;
    settings.out_timeout_ms = 1000;
    return settings;
}

}  // namespace Network
