/*
 * Declares request and reply messages, each of which fixes its kind string in its constructor.
 * Messages with the same body inherit it from a shared base whose protected constructor takes only
 * the kind, so the concrete classes add no fields or overrides. A sender fills the public member
 * and calls Serialize; a receiver calls Deserialize and should use the member only after checking
 * the returned ErrInfo.
 */
#pragma once

// The messages with which a client reads the database service's users and rights and creates,
// finds, lists and deletes the sessions of the REST login. Replies other than the user-list
// request do not read "client_id" back.

#include <cstdint>
#include <string>
#include <vector>

#include "Auth/AuthRecords.h"
#include "JsonMsg/JsonMsgBase.h"

namespace Network {

// Has no body of its own, so the base class does all the reading and writing. It is also the one
// message here that leaves the client id mode at the base constructor's default.
class JsonMsgSelectAuthUsers : public JsonMsgBase {
public:
    JsonMsgSelectAuthUsers() : JsonMsgBase(L"select_auth_users") {}
};

// Carries complete user records, including the stored Password, so the serialized text needs the
// same care in logs as the record.
class JsonMsgSelectAuthUsersResult : public JsonMsgBase {
public:
    JsonMsgSelectAuthUsersResult() : JsonMsgBase(L"select_auth_users_result", ClientIdUse::WrittenOnly) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<MelvarDbServiceCommon::AuthUser> Users;  // "users"
};

// "user": {"user_id": n}
class JsonMsgAuthUserIdRequest : public JsonMsgBase {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t UserId = 0;

protected:
    // Protected so that this body can only be sent under a kind chosen by a derived class.
    explicit JsonMsgAuthUserIdRequest(std::wstring kind) : JsonMsgBase(std::move(kind), ClientIdUse::WrittenOnly) {}
};

// Asks for the rights of the user in UserId; JsonMsgSelectUserRightsResult carries the list.
class JsonMsgSelectUserRights : public JsonMsgAuthUserIdRequest {
public:
    JsonMsgSelectUserRights() : JsonMsgAuthUserIdRequest(L"select_auth_user_rights") {}
};

// Differs from JsonMsgSelectUserRights only in its kind string, so the kind alone tells the two
// apart in JSON.
class JsonMsgSelectJwtSessions : public JsonMsgAuthUserIdRequest {
public:
    JsonMsgSelectJwtSessions() : JsonMsgAuthUserIdRequest(L"select_auth_user_jwt_sessions") {}
};

class JsonMsgSelectUserRightsResult : public JsonMsgBase {
public:
    JsonMsgSelectUserRightsResult() : JsonMsgBase(L"select_auth_user_rights_result", ClientIdUse::WrittenOnly) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<MelvarDbServiceCommon::AuthUserRight> UserRights;  // "user_rights"
};

// A `JwtSession` under "jwt_session".
class JsonMsgJwtSessionRecord : public JsonMsgBase {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    MelvarDbServiceCommon::JwtSession Session;

protected:
    explicit JsonMsgJwtSessionRecord(std::wstring kind) : JsonMsgBase(std::move(kind), ClientIdUse::WrittenOnly) {}
};

// Sends the whole session record, Id included; the reply, JsonMsgCreateJwtSessionResult, carries
// just a session id.
class JsonMsgCreateJwtSession : public JsonMsgJwtSessionRecord {
public:
    JsonMsgCreateJwtSession() : JsonMsgJwtSessionRecord(L"create_auth_user_jwt_session") {}
};

// Shares its body with the create request, so a change to JsonMsgJwtSessionRecord alters both.
// After a read, Session.IsEmpty() is true when the Id is absent or 0.
class JsonMsgFindJwtSessionResult : public JsonMsgJwtSessionRecord {
public:
    JsonMsgFindJwtSessionResult() : JsonMsgJwtSessionRecord(L"find_auth_user_jwt_session_result") {}
};

class JsonMsgCreateJwtSessionResult : public JsonMsgBase {
public:
    JsonMsgCreateJwtSessionResult()
        : JsonMsgBase(L"create_auth_user_jwt_session_result", ClientIdUse::WrittenOnly) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    // Written even when it is 0, the same value a reader gets if the key is absent.
    uint32_t SessionId = 0;  // "jwt_session": {"session_id": n}
};

// "jwt_session": {"refresh_token_id": text}
class JsonMsgRefreshTokenRequest : public JsonMsgBase {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::wstring RefreshTokenId;  // never logged

protected:
    explicit JsonMsgRefreshTokenRequest(std::wstring kind) : JsonMsgBase(std::move(kind), ClientIdUse::WrittenOnly) {}
};

// Looks a session up by the id of its refresh token, not by the session's own Id.
class JsonMsgFindJwtSession : public JsonMsgRefreshTokenRequest {
public:
    JsonMsgFindJwtSession() : JsonMsgRefreshTokenRequest(L"find_auth_user_jwt_session") {}
};

// Names the session to delete in the same way as JsonMsgFindJwtSession, with an identical body
// under another kind.
class JsonMsgDeleteJwtSession : public JsonMsgRefreshTokenRequest {
public:
    JsonMsgDeleteJwtSession() : JsonMsgRefreshTokenRequest(L"delete_auth_user_jwt_session") {}
};

// The list counterpart of JsonMsgJwtSessionRecord: it uses the plural key and, unlike that class,
// accepts zero sessions as an empty array.
class JsonMsgSelectJwtSessionsResult : public JsonMsgBase {
public:
    JsonMsgSelectJwtSessionsResult()
        : JsonMsgBase(L"select_auth_user_jwt_sessions_result", ClientIdUse::WrittenOnly) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<MelvarDbServiceCommon::JwtSession> Sessions;  // "jwt_sessions"
};

}  // namespace Network
