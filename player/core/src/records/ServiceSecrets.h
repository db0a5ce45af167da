#pragma once

// Secrets of the service that an installer may change before the first start: stored like any
// player record (so an edited file in the storage's edit folder reaches it), read only where
// they are used, and never written to a log or answered by the service API.

#include <string>

#include "Auth/JwtToken.h"
#include "Auth/Scrambler.h"
#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace VexoPlayer {

struct ServiceSecrets {
    // The password of the local administrator made at the first start in processor mode; it
    // has no effect once the local-user record exists.
    std::wstring InitialAdminPassword = L"zamex";
    // Admits any REST request through the "TestAccess" header when 32 characters or longer;
    // empty: no test access.
    std::wstring RestTestAccessToken;
    // Opens the REST server's private key when the listener is TLS.
    std::wstring RestTlsKeyPassphrase;
    // The installation's key that signs and checks the REST login tokens, as hexadecimal text;
    // made once from the system's random source when the record holds none that reads.
    std::wstring RestSigningKey;
    // The installation's key of the database service's coded passwords: 32 bytes as 64
    // hexadecimal digits, and its mask byte as 2. Empty (the default): the service's users
    // cannot log in, only local ones.
    std::wstring DbServicePasswordKey;
    std::wstring DbServicePasswordMask;

    void GetToJson(JSON::Value& json) const;
    // A missing or mistyped member keeps its value. Always true.
    bool SetFromJson(const JSON::Value& json);

    // The key "RestSigningKey" holds; null when it is no even-length hexadecimal text of at
    // least 32 bytes.
    MelvarDbServiceCommon::JwtSigningKey SigningKey() const;
    // Replaces "RestSigningKey" by a fresh random key; on failure it stays as it was.
    ErrInfo MakeSigningKey();
    // The key "DbServicePasswordKey" and "DbServicePasswordMask" hold, set only when both read;
    // otherwise `problem` (when given) says which setting is missing or unreadable, never its value.
    MelvarDbServiceCommon::PasswordCodeKey PasswordKey(std::wstring* problem = nullptr) const;
};

}  // namespace VexoPlayer
