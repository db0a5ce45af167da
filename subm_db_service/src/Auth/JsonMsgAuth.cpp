/*
 * Writes and reads the bodies of the authentication messages. Every method first runs the
 * JsonMsgBase part and goes on to its own keys only if that succeeded. Lists pass through
 * AuthWriteList and AuthReadList, which call the records' own Serialize and Deserialize, while
 * single nested objects are looked up with AuthNested. A missing list or nested object comes back
 * as an error in ErrInfo, but a list key of the wrong type throws, so callers have to handle both.
 */
#include "Auth/JsonMsgAuth.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_exception.h"
#include "json/json_value.h"

namespace Network {

namespace dbj = MelvarDbServiceCommon::dbjson;

namespace {

// Writes the records in order and stops at the first one that fails, leaving the elements already
// written in the output.
template <class Record>
ErrInfo AuthWriteList(JSON::Value& out, const wchar_t* key, const std::vector<Record>& list) {
    JSON::Value& array = out[key];
    // Set before the loop so that an empty list still gives an array under the key; AuthReadList
    // reports an absent key as an error.
    array.SetTypeArray();
    for (size_t i = 0; i < list.size(); ++i) {
        JSON::Value& element = array[i];
        element.SetTypeObject();
        ErrInfo ei = list[i].Serialize(element);
        if (!ei.IsOk())
            return ei;
    }
    return ErrInfo();
}

// Fills the list from the array under the key. The list is cleared before the lookup, so a missing
// key or a wrong type leaves it empty rather than holding earlier records.
template <class Record>
ErrInfo AuthReadList(const JSON::Value& in, const wchar_t* key, const wchar_t* missing, std::vector<Record>& list) {
    ErrInfo ei(ERR_LOCATION);
    list.clear();
    const JSON::Value* array = in.Find(key);
    if (array == nullptr)
        return ei.StrError(missing);
    if (array->Type() != JSON::ObjectType_Array)
        throw JSON::Exception("a list member is not an array");
    const size_t count = array->ArraySize();
    for (size_t i = 0; i < count; ++i) {
        // A fresh record for each element matters because Deserialize keeps members whose keys are
        // absent. With a shared one, {"Id": 3} after {"Id": 2, "Login": "a"} would come out with
        // Login "a".
        Record record;
        // The result is dropped on purpose: the record readers report no errors, and an element
        // with missing keys is still added with default members.
        record.Deserialize((*array)[i]).Silent();
        list.push_back(std::move(record));
    }
    return ei;
}

// The nested object under `outer`, or null with `missing` in `ei`.
const JSON::Value* AuthNested(const JSON::Value& in, const wchar_t* outer, const wchar_t* missing, ErrInfo& ei) {
    // On success ei is left untouched, so callers can pass in the base result and return it
    // unchanged.
    const JSON::Value* nested = in.Find(outer);
    if (nested == nullptr)
        ei.StrError(missing);
    return nested;
}

}  // namespace

ErrInfo JsonMsgSelectAuthUsersResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    return ei.IsOk() ? AuthWriteList(out, L"users", Users) : ei;
}

// If the base part fails, Users keeps its earlier content; once AuthReadList runs, the old content
// is gone whatever the outcome.
ErrInfo JsonMsgSelectAuthUsersResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    return ei.IsOk() ? AuthReadList(in, L"users", L"Auth users not found", Users) : ei;
}

ErrInfo JsonMsgSelectUserRightsResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    return ei.IsOk() ? AuthWriteList(out, L"user_rights", UserRights) : ei;
}

ErrInfo JsonMsgSelectUserRightsResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    return ei.IsOk() ? AuthReadList(in, L"user_rights", L"Auth user rights not found", UserRights) : ei;
}

ErrInfo JsonMsgSelectJwtSessionsResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    return ei.IsOk() ? AuthWriteList(out, L"jwt_sessions", Sessions) : ei;
}

ErrInfo JsonMsgSelectJwtSessionsResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    return ei.IsOk() ? AuthReadList(in, L"jwt_sessions", L"JWT sessions not found", Sessions) : ei;
}

ErrInfo JsonMsgAuthUserIdRequest::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"user"][L"user_id"] = UserId;
    return ei;
}

ErrInfo JsonMsgAuthUserIdRequest::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // An object without a usable "user_id" gives 0 and still succeeds. When "user" itself is
    // missing, UserId keeps its earlier value and the error is returned.
    if (const JSON::Value* user = AuthNested(in, L"user", L"Auth user not found", ei))
        UserId = dbj::ReadOr<uint32_t>(*user, L"user_id", 0);
    return ei;
}

ErrInfo JsonMsgJwtSessionRecord::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& session = out[L"jwt_session"];
    session.SetTypeObject();
    return Session.Serialize(session);
}

ErrInfo JsonMsgJwtSessionRecord::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Reset first, because the record's reader keeps members that are absent; a reused message
    // would otherwise mix two sessions. It also means that a missing "jwt_session" leaves an empty
    // session beside the error.
    Session = MelvarDbServiceCommon::JwtSession();
    if (const JSON::Value* session = AuthNested(in, L"jwt_session", L"JWT session not found", ei))
        Session.Deserialize(*session).Silent();
    return ei;
}

ErrInfo JsonMsgCreateJwtSessionResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"jwt_session"][L"session_id"] = SessionId;
    return ei;
}

ErrInfo JsonMsgCreateJwtSessionResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // SessionId becomes 0 when the object lacks a usable "session_id", and stays as it was when
    // the object itself is missing.
    if (const JSON::Value* session = AuthNested(in, L"jwt_session", L"Auth JWT session not found", ei))
        SessionId = dbj::ReadOr<uint32_t>(*session, L"session_id", 0);
    return ei;
}

ErrInfo JsonMsgRefreshTokenRequest::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"jwt_session"][L"refresh_token_id"] = RefreshTokenId;
    return ei;
}

ErrInfo JsonMsgRefreshTokenRequest::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Only the nested object is required. Without a usable "refresh_token_id" the read succeeds
    // with an empty id, so a receiver that needs one has to test for it.
    if (const JSON::Value* session =
            AuthNested(in, L"jwt_session", L"Auth JWT session refresh token not found", ei))
        RefreshTokenId = dbj::ReadOr<std::wstring>(*session, L"refresh_token_id", L"");
    return ei;
}

}  // namespace Network
