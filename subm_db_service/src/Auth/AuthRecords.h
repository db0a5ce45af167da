#pragma once

// Users, their rights and the login sessions of the REST login, as the database service keeps
// them. Readers never fail: a member that is absent or does not convert keeps its value.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}
namespace cmn {
class EnumConvert;
}

namespace MelvarDbServiceCommon {

enum class RightsType : uint32_t {
    undefined = 0,
    user_mode = 65,
    admin_mode = 66,
};

extern const cmn::EnumConvert& RIGHTS_TYPE_CONV;
const std::wstring& RightsTypeEnumToName(RightsType value);
RightsType RightsTypeToEnum(std::wstring_view name);

struct AuthUser {
    uint32_t Id = 0;
    std::wstring Login;
    std::wstring Password;  // the 60-character stored form; never logged
    std::wstring FullName;
    std::wstring Description;
    bool Disabled = false;
    uint64_t Stamp = 0;

    bool IsEmpty() const { return Id == 0 && Login.empty(); }
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);
};

struct AuthUserRight {
    uint32_t Id = 0;
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    RightsType RightId = RightsType::undefined;  // written as its number
    bool Permission = false;

    RightsType GetRightType() const { return RightId; }
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);
};

struct JwtSession {
    uint32_t Id = 0;
    uint32_t UserId = 0;
    std::wstring RefreshToken;  // the refresh token's id; never logged
    int64_t TokenElapseTime = 0;  // ms since 1970 UTC
    std::wstring Fingerprint;
    int64_t TimeCreated = 0;  // ms since 1970 UTC

    bool IsEmpty() const { return Id == 0; }
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);
};

}  // namespace MelvarDbServiceCommon
