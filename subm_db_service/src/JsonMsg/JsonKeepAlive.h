#pragma once

// The JSON form of a link's keep-alive settings inside a database-service message (the member
// "keep_alive"), and the two built-in settings of the database-service links.

#include <cstdint>
#include <optional>

// The settings type belongs to the JSON-over-TCP connection. Until that header is in the tree
// the same two members are declared here; once it is, it alone declares them.
#if __has_include("json/IJsonTcpManager.h")
#include "json/IJsonTcpManager.h"
#else
namespace Network {
// 0 = off for either.
struct JsonTcpKeepAliveSettings {
    uint64_t in_timeout_ms = 0;   // drop a peer silent for longer
    uint64_t out_timeout_ms = 0;  // send "idle" after this long without sending
};
}  // namespace Network
#endif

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
// 3500000 ms in, 1000 ms out: for a server whose login reply offers no settings.
JsonTcpKeepAliveSettings GetLegacyKeepAliveSettings();

}  // namespace Network
