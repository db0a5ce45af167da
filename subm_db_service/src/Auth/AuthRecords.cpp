/*
 * Converts users, their rights and login sessions to and from JSON objects, and maps rights types
 * to and from names. Each Serialize assigns the members under fixed keys and the matching
 * Deserialize reads the same keys, so a key has to change on both sides at once. Reading goes
 * through AuthKeep, which starts from what the record already holds; the caller's starting record
 * therefore supplies the defaults.
 */
#include "Auth/AuthRecords.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon {

namespace {

// A value added to RightsType needs a row here too, since both name functions look it up in this
// table.
const cmn::EnumConvert kRightsTypeNames({
    {static_cast<int64_t>(RightsType::undefined), L"undefined"},
    {static_cast<int64_t>(RightsType::user_mode), L"user_mode"},
    {static_cast<int64_t>(RightsType::admin_mode), L"admin_mode"},
});

// Keeps `member` when the key is absent or does not convert.
template <class T>
void AuthKeep(const JSON::Value& in, std::wstring_view key, T& member) {
    // The current value doubles as the fallback: a record with Id 7, read from an object without
    // "Id", still has Id 7.
    member = dbjson::ReadOr<T>(in, key, member);
}

}  // namespace

// Refers to the table above, which is built during static initialization, so initializers in other
// source files must not rely on it.
const cmn::EnumConvert& RIGHTS_TYPE_CONV = kRightsTypeNames;

const std::wstring& RightsTypeEnumToName(RightsType value) {
    return kRightsTypeNames.ToName(value);
}

RightsType RightsTypeToEnum(std::wstring_view name) {
    // An unknown name falls back to undefined, so a caller cannot tell it from the name
    // "undefined" itself.
    return kRightsTypeNames.ToValue(name, RightsType::undefined);
}

ErrInfo AuthUser::Serialize(JSON::Value& out) const {
    out[L"Id"] = Id;
    out[L"Login"] = Login;
    out[L"Password"] = Password;
    out[L"FullName"] = FullName;
    out[L"Description"] = Description;
    out[L"Disabled"] = Disabled;
    out[L"Stamp"] = Stamp;
    return ErrInfo();
}

ErrInfo AuthUser::Deserialize(const JSON::Value& in) {
    AuthKeep(in, L"Id", Id);
    AuthKeep(in, L"Login", Login);
    AuthKeep(in, L"Password", Password);
    AuthKeep(in, L"FullName", FullName);
    AuthKeep(in, L"Description", Description);
    AuthKeep(in, L"Disabled", Disabled);
    AuthKeep(in, L"Stamp", Stamp);
    return ErrInfo();
}

ErrInfo AuthUserRight::Serialize(JSON::Value& out) const {
    out[L"Id"] = Id;
    out[L"UserId"] = UserId;
    out[L"GroupId"] = GroupId;
    // The enum goes out as a plain number, so admin_mode is written as 66 and renaming an
    // enumerator does not change the JSON.
    out[L"RightId"] = static_cast<uint32_t>(RightId);
    out[L"Permission"] = Permission;
    return ErrInfo();
}

ErrInfo AuthUserRight::Deserialize(const JSON::Value& in) {
    AuthKeep(in, L"Id", Id);
    AuthKeep(in, L"UserId", UserId);
    AuthKeep(in, L"GroupId", GroupId);
    // AuthKeep is bypassed because the JSON holds a uint32_t: the current value is cast to a
    // number as the fallback and the result is cast back. The cast does not limit the result to
    // the named enumerators.
    RightId = static_cast<RightsType>(dbjson::ReadOr<uint32_t>(in, L"RightId", static_cast<uint32_t>(RightId)));
    AuthKeep(in, L"Permission", Permission);
    return ErrInfo();
}

ErrInfo JwtSession::Serialize(JSON::Value& out) const {
    out[L"Id"] = Id;
    out[L"UserId"] = UserId;
    out[L"RefreshToken"] = RefreshToken;
    out[L"TokenElapseTime"] = TokenElapseTime;
    out[L"Fingerprint"] = Fingerprint;
    out[L"TimeCreated"] = TimeCreated;
    return ErrInfo();
}

ErrInfo JwtSession::Deserialize(const JSON::Value& in) {
    AuthKeep(in, L"Id", Id);
    AuthKeep(in, L"UserId", UserId);
    AuthKeep(in, L"RefreshToken", RefreshToken);
    AuthKeep(in, L"TokenElapseTime", TokenElapseTime);
    AuthKeep(in, L"Fingerprint", Fingerprint);
    AuthKeep(in, L"TimeCreated", TimeCreated);
    return ErrInfo();
}

}  // namespace MelvarDbServiceCommon
