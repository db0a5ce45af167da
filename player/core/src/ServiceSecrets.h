#pragma once

// Secrets of the service that an installer may change before the first start: stored like any
// player record (so an edited file in the storage's edit folder reaches it), read only where
// they are used, and never written to a log or answered by the service API.

#include <string>

namespace JSON {
class Value;
}

namespace VexoPlayer {

struct ServiceSecrets {
    // The password of the local administrator made at the first start in processor mode; it
    // has no effect once the local-user record exists.
    std::wstring InitialAdminPassword = L"zamex";

    void GetToJson(JSON::Value& json) const;
    // A missing or mistyped member keeps its value. Always true.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace VexoPlayer
