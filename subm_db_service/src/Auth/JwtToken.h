#pragma once

// Signed tokens of the REST login: header.claims.signature, the first two Base64 of compact
// JSON, the signature HMAC-SHA256 over "header.claims" as 64 lower-case hex digits. Only this
// service issues and checks them. The signing key is the installation's (see SigningKeyFile.h);
// it is never logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Auth/AuthRecords.h"

namespace MelvarDbServiceCommon {

using JwtCoder = std::function<std::wstring(const std::wstring&)>;
using JwtSigningKey = std::shared_ptr<const std::vector<uint8_t>>;

class JwtToken {
public:
    // `nowMs` gives milliseconds since 1970 UTC; empty means the system clock.
    explicit JwtToken(JwtSigningKey key, std::function<int64_t()> nowMs = {});
    virtual ~JwtToken() = default;

    // The token text; empty without an encoder or a signing key.
    virtual std::wstring ToString(const JwtCoder& encoder) const;
    // True when the text is a token of this installation (header "alg" "HS256", signature
    // matching, "exp" after now) and its claims were taken; false leaves the members as they were.
    virtual bool FromString(const std::wstring& text, const JwtCoder& decoder);
    virtual void PayloadToJson(JSON::Value& claims) const;
    virtual bool PayloadFromJson(const JSON::Value& claims);
    // Lower-case hex HMAC-SHA256 of the UTF-8 input; empty without a signing key.
    virtual std::wstring GenerateSignature(const std::wstring& signingInput) const;

private:
    JwtSigningKey _key;
    std::function<int64_t()> _nowMs;
};

class JwtAccessToken : public JwtToken {
public:
    using JwtToken::JwtToken;
    void PayloadToJson(JSON::Value& claims) const override;
    // Throws JSON::Exception when "rights" is not an array of strings.
    bool PayloadFromJson(const JSON::Value& claims) override;

    uint32_t UserId = 0;
    std::wstring Name;
    std::vector<AuthUserRight> Rights;
    int64_t Expiry = 0;  // "exp", ms since 1970 UTC
    // "sid": the refresh id of the session the token was issued with, so that the token dies
    // with its session; written only when set. Never logged.
    std::wstring SessionId;
};

class JwtRefreshToken : public JwtToken {
public:
    using JwtToken::JwtToken;
    void PayloadToJson(JSON::Value& claims) const override;
    bool PayloadFromJson(const JSON::Value& claims) override;

    std::wstring Guid;   // the session's refresh-token id; never logged
    int64_t Expiry = 0;  // "exp", ms since 1970 UTC
};

}  // namespace MelvarDbServiceCommon
