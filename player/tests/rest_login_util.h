#pragma once

// Test support of the REST login: a real login through POST "/api/identity/login" as the
// processor-mode brain's local administrator or as a local user_mode user added to the stored
// users, giving the access token and the refresh cookie as curl options for the next requests.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Auth/AuthRecords.h"
#include "Auth/PasswordHash.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"

namespace rest_login_util {

// The administrator a processor-mode brain makes at its first start ("InitialAdminPassword").
constexpr const char* kAdminLogin = "admin";
constexpr const char* kAdminPassword = "zamex";
// The user_mode user LoginAsUserMode adds.
constexpr uint32_t kOperatorId = 2;
constexpr const char* kOperatorLogin = "operator";
constexpr const char* kOperatorPassword = "operator-password";

struct LoginSession {
    int status = 0;             // of the login request
    std::string token;          // "JwtToken" of the answer
    std::string refreshCookie;  // the value of the "refreshToken" cookie
    std::string body;           // the answer's body
    std::string raw;            // the whole answer, for failure messages

    bool Ok() const { return status == 200 && !token.empty() && !refreshCookie.empty(); }
    // curl options that carry this session ("Authorization" and the cookie), quoted for the shell.
    std::string CurlArgs() const {
        return "-H 'Authorization: Bearer " + token + "' -H 'Cookie: refreshToken=" + refreshCookie + "' ";
    }
};

// Logs in at `baseUrl` ("http://127.0.0.1:<port>"); `curlArgs` are further curl options (e.g.
// "--cacert <file> "). Login and password must not hold a single quote.
inline LoginSession Login(const std::string& baseUrl, const std::string& login, const std::string& password,
                          const std::string& curlArgs = std::string()) {
    JSON::Value body;
    body[L"Login"] = text::UTF8_UTF16(login);
    body[L"Password"] = text::UTF8_UTF16(password);
    body[L"Fingerprint"] = L"test-client";
    const restinio_test_util::HttpReply reply = restinio_test_util::Curl(
        baseUrl + "/api/identity/login", "-X POST " + curlArgs + "-H 'Content-Type: application/json' --data-binary '" +
                                             text::UTF16_UTF8(body.GetString()) + "' ");
    LoginSession session;
    session.status = reply.status;
    session.body = reply.body;
    session.raw = reply.raw;
    JSON::Value answer;
    try {
        if (JSON::Value::Parse(std::string_view(reply.body), answer))
            session.token = text::UTF16_UTF8(answer.TryGet(L"JwtToken", std::wstring()));
    } catch (const std::exception&) {
    }
    const std::string cookie = reply.Header("Set-Cookie");
    constexpr std::string_view kName = "refreshToken=";
    if (cookie.rfind(kName, 0) == 0)
        session.refreshCookie = cookie.substr(kName.size(), cookie.find(';') - kName.size());
    return session;
}

inline LoginSession LoginAsAdmin(const std::string& baseUrl, const std::string& curlArgs = std::string()) {
    return Login(baseUrl, kAdminLogin, kAdminPassword, curlArgs);
}

// Adds a local user with one right to the stored users (the record "AuthLocal" the store reads at
// each login); an existing user of that id is replaced. False when the password could not be
// hashed.
inline bool AddLocalUser(Storage::IKeyStorage& storage, uint32_t id, const std::string& login,
                         const std::string& password, MelvarDbServiceCommon::RightsType right) {
    ErrInfo err(ERR_LOCATION);
    const std::string hash = MelvarDbServiceCommon::HashPassword(password, err, 1000);
    if (!err.IsOk() || hash.empty())
        return false;
    Core::AuthLocal record;
    if (const auto stored = storage.GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId))
        record = *stored;
    std::erase_if(record.Users, [id](const MelvarDbServiceCommon::AuthUser& user) { return user.Id == id; });
    MelvarDbServiceCommon::AuthUser user;
    user.Id = id;
    user.Login = text::UTF8_UTF16(login);
    user.FullName = user.Login;
    user.Password = text::UTF8_UTF16(hash);
    user.Stamp = 1;
    record.Users.push_back(user);
    MelvarDbServiceCommon::AuthUserRight granted;
    granted.Id = id;
    granted.UserId = id;
    granted.GroupId = id;
    granted.RightId = right;
    granted.Permission = true;
    record.Rights[id] = {granted};
    storage.SetValue(Core::AuthLocalTypeId, std::make_shared<Core::AuthLocalValue>(record),
                     Storage::OperationInfo::CreateSystem(L"TestAddLocalUser"));
    return true;
}

// Adds the user_mode user "operator" (id 2) and logs in as it.
inline LoginSession LoginAsUserMode(Storage::IKeyStorage& storage, const std::string& baseUrl,
                                    const std::string& curlArgs = std::string()) {
    if (!AddLocalUser(storage, kOperatorId, kOperatorLogin, kOperatorPassword,
                      MelvarDbServiceCommon::RightsType::user_mode))
        return LoginSession{};
    return Login(baseUrl, kOperatorLogin, kOperatorPassword, curlArgs);
}

}  // namespace rest_login_util
