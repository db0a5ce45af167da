#pragma once

// The JSON form of a link's keep-alive settings inside a database-service message (the member
// "keep_alive"), and the two built-in settings of the database-service links.

#include <optional>

#include "json/IJsonTcpManager.h"

namespace JSON {
class Value;
}

namespace Network {

// Writes "keep_alive" with "in_timeout_ms" and "out_timeout_ms" into the message object.
void SerializeKeepAliveSettings(JSON::Value& msg, const JsonTcpKeepAliveSettings& settings);
// No value without "keep_alive"; otherwise both durations, each 0 when absent or not an
// integer. Never fails.
std::optional<JsonTcpKeepAliveSettings> DeserializeKeepAliveSettings(const JSON::Value& msg);

// 10000 ms in, 1000 ms out: offered in every "login" and given to new links.
JsonTcpKeepAliveSettings GetDefaultKeepAliveSettings();
// 3500000 ms in, 1000 ms out.
JsonTcpKeepAliveSettings GetLegacyKeepAliveSettings();

}  // namespace Network
