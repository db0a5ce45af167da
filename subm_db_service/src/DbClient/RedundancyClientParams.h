#pragma once

// How the database-service client reaches servers A and B, and the credentials of its login.
// Kept in the player's key storage; the password travels only in this record's JSON form and in
// "login", never into a log or a state text.
//
//     {"client_a": {"orig_ip_addr": "", "peer_ip_addr": "127.0.0.1", "peer_tcp_port": 9345,
//                   "secure_tcp": false},
//      "client_b": {...}, "login": "", "password": ""}

#include <cstdint>
#include <string>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

struct RedundancyClientParams {
    std::wstring LocalAddress;   // "orig_ip_addr": the link's source address; empty: any
    std::wstring ServerAddress;  // "peer_ip_addr": empty: no link to this server
    int32_t ServerPort = 0;      // "peer_tcp_port"
    bool Secure = false;         // "secure_tcp": TLS

    ErrInfo Serialize(JSON::Value& json) const;
    // Never fails: addresses absent or not strings read as empty; a port that is no integer and
    // a flag that is no bool keep their values.
    ErrInfo Deserialize(const JSON::Value& json);

    bool operator==(const RedundancyClientParams&) const = default;
};

struct RedundancyDoubleClientParams {
    RedundancyClientParams ServerA;  // "client_a"
    RedundancyClientParams ServerB;  // "client_b"
    std::wstring Login;              // "login"
    std::wstring Password;           // "password"

    ErrInfo Serialize(JSON::Value& json) const;
    // Login and password first (empty when absent); then fails with "Can`t find ClientA
    // settings" / "Can`t find ClientB settings", reading neither server, when an object is missing.
    ErrInfo Deserialize(const JSON::Value& json);

    bool operator==(const RedundancyDoubleClientParams&) const = default;
};

}  // namespace MelvarDbServiceCommon
