#pragma once

// Test support for the player's route table: the router over a running brain's API on a
// loopback server, curl requests with the test access token or with real sessions of the local
// store whose tokens the router's own key signs, and the title of an error reply.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "RecordingDebugLog.h"
#include "api/IVexoServerApi.h"
#include "json/json_value.h"
#include "jwt_test_util.h"
#include "rest/RestRouter.h"
#include "restinio_test_util.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"

namespace rest_router_test_util {

using restinio_test_util::HttpReply;

inline const std::string kToken(40, 't');

template <class V>
Storage::SetValuesArgItem Item(std::shared_ptr<V> value) {
    return {V::GetTypeIdText(), std::move(value)};
}

inline bool LogHas(const std::wstring& text) {
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        if (record.find(text) != std::wstring::npos)
            return true;
    return false;
}

inline std::string Title(const HttpReply& reply) {
    JSON::Value json;
    try {
        if (!JSON::Value::Parse(std::string_view(reply.body), json))
            return "<no JSON: " + reply.body + ">";
    } catch (const std::exception&) {
        return "<no JSON: " + reply.body + ">";
    }
    return text::UTF16_UTF8(json.TryGet(L"Title", std::wstring()));
}

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One request and what it must be answered: the status and either the error title or the body.
struct RouteCase {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* title;   // null: the body is compared with `answer` instead
    const char* answer;
};

template <class Router>
void ExpectCases(const Router& router, const std::vector<RouteCase>& cases) {
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const HttpReply reply = router.Admin(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.title != nullptr)
            EXPECT_EQ(Title(reply), c.title);
        else
            EXPECT_EQ(reply.body, c.answer);
    }
}

// The router over the API, served on 127.0.0.1 (a port the system picks) until Close or the end.
class RouterOver {
public:
    RouterOver() = default;
    explicit RouterOver(IVexoServerApi& api, std::vector<std::string> allowedOrigins = {}) {
        Open(api, std::move(allowedOrigins));
    }
    ~RouterOver() { Close(); }
    RouterOver(const RouterOver&) = delete;
    RouterOver& operator=(const RouterOver&) = delete;

    // With the installation's key, so that the sessions made here and real logins both admit.
    void Open(IVexoServerApi& api, std::vector<std::string> allowedOrigins = {}) {
        _api = &api;
        key = api.GetJwtSigningKey();
        RestApi::RestRouter::Options options;
        options.SigningKey = key;
        options.TestAccessToken = kToken;
        options.AllowedOrigins = std::move(allowedOrigins);
        server = std::make_unique<restinio_test_util::RunningServer<RestApi::RestRouter>>(
            std::make_unique<RestApi::RestRouter>(api, std::move(options)));
        if (!server->WaitOpened())
            throw std::runtime_error("the REST test server did not open");
    }
    void Close() { server.reset(); }

    // curl options carrying a live session of a user with that right.
    std::string Session(uint32_t id, MelvarDbServiceCommon::RightsType type) {
        MelvarDbServiceCommon::AuthUser user;
        user.Id = id;
        user.Login = L"u" + std::to_wstring(id);
        const auto session = _api->GetAuthBase()->CreateJwtSession(user, L"fp");
        MelvarDbServiceCommon::JwtAccessToken token(key);
        token.UserId = id;
        token.Name = user.Login;
        token.Rights = {jwt_test_util::Right(id, type)};
        token.Expiry = NowMs() + 600000;
        token.SessionId = session.RefreshToken;
        MelvarDbServiceCommon::JwtRefreshToken refresh(key);
        refresh.Guid = session.RefreshToken;
        refresh.Expiry = session.TokenElapseTime;
        return "-H 'Authorization: Bearer " + text::UTF16_UTF8(token.ToString(&jwt_test_util::Base64)) +
               "' -H 'Cookie: refreshToken=" + text::UTF16_UTF8(refresh.ToString(&jwt_test_util::Base64)) + "' ";
    }
    // The body goes as it is, quoted for the shell; an empty body sends none.
    HttpReply Call(const std::string& method, const std::string& path, const std::string& args,
                   const std::string& body = std::string()) const {
        std::string options = "-X " + method + " " + args;
        if (!body.empty())
            options += "--data-binary '" + body + "' ";
        return restinio_test_util::Curl(server->Url(path), options);
    }
    HttpReply Admin(const std::string& method, const std::string& path, const std::string& body = std::string()) const {
        return Call(method, path, "-H 'TestAccess: " + kToken + "' ", body);
    }

    MelvarDbServiceCommon::JwtSigningKey key;
    std::unique_ptr<restinio_test_util::RunningServer<RestApi::RestRouter>> server;

private:
    IVexoServerApi* _api = nullptr;
};

}  // namespace rest_router_test_util
