// The REST router base behind a real listener on 127.0.0.1, driven by curl: the access table
// (public paths, token and cookie forms, live sessions, rights, test access), CORS for listed
// origins, the identity routes with a cookie jar, the login back-off, the session sweep at the
// database stand-in, the proxy routes, and the request helpers as tables.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "jwt_test_util.h"
#include "auth_test_util.h"
#include "fs/FileSystem.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"
#include "web/RestinioHelpers.h"
#include "web/RestinoRouterBase.h"

namespace restino_router_base_test {

using Core::RestinoRouterBase;
using MelvarDbServiceCommon::AuthUser;
using MelvarDbServiceCommon::AuthUserRight;
using MelvarDbServiceCommon::JwtAccessToken;
using MelvarDbServiceCommon::JwtRefreshToken;
using MelvarDbServiceCommon::RightsType;
using restinio_test_util::Curl;
using restinio_test_util::HttpReply;
using restinio_test_util::RunningServer;
using restinio_test_util::TempFolder;
using restinio_test_util::WaitFor;
using Web::Restinio::HttpMethod;

constexpr int64_t kNow = 1893715200000;  // Fri, 4 Jan 2030 00:00:00 UTC: a day below 10, after today (cookie jars drop past dates)
constexpr uint32_t kIterations = 1000;
constexpr const char* kListedOrigin = "http://127.0.0.1:4000";
// Forty characters, while AccessTable shows that a router given a token of 31 refuses it even when
// the header matches exactly. The wrong token in that table is also 40 characters long, so it can
// only be refused for its content.
const std::string kTestAccess(40, 'k');

using jwt_test_util::Base64;

// Gives the "Title" of an error body. A body that does not parse comes back inside a marker text,
// so a failed comparison shows what the server sent. JSON without a title gives an empty string.
std::string Title(const HttpReply& reply) {
    JSON::Value json;
    if (!JSON::Value::Parse(std::string_view(reply.body), json))
        return "<no JSON: " + reply.body + ">";
    return text::UTF16_UTF8(json.TryGet(L"Title", std::wstring()));
}

using jwt_test_util::Right;

// A derived router as the REST API's: paths without context, one for administrators only, a
// parameter route, and the proxy value it is given.
class TestRouter : public RestinoRouterBase {
public:
    // The literal paths are added before "/api/:name", a pattern that fits them too. A null auth
    // is accepted here, and HelpersAsTables relies on that to call the helpers without a store.
    TestRouter(std::shared_ptr<Core::IAuthBase> auth, Options options, JSON::Value proxy = JSON::Value())
        : RestinoRouterBase(std::move(auth), std::move(options)), _proxy(std::move(proxy)) {
        // Makes a handler that answers 200 with its label, such as {"ok":"thing"}. The handler
        // keeps the bare pointer and the router's this, so labels must be string literals and the
        // handlers must not outlive the router.
        const auto ok = [this](const char* what) {
            return [this, what](const RequestHandle& r, const Web::Restinio::RouteParams&) {
                return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(200),
                                         L"{\"ok\":\"" + text::UTF8_UTF16(what) + L"\"}", L"");
            };
        };
        // Nothing in this class marks the path as public. That the access table gets it without a
        // token comes from the base.
        Add(HttpMethod::Get, "/api/version", ok("version"));
        for (HttpMethod method : {HttpMethod::Get, HttpMethod::Put}) {
            Add(method, "/api/thing", ok("thing"));
            Add(method, "/api/admin", ok("admin"));
        }
        Add(HttpMethod::Get, "/api/:name", ok("named"));
        // Only this path gets a context. "/api/thing" has none and shows the base's default:
        // user_mode may GET but not PUT, while admin_mode may do both.
        RegisterPreRouteContext("/api/admin", Core::CreateValidateContext({RightsType::admin_mode}));
    }
    // The base's proxy routes answer from this value. ProxyRoutes passes an array, an empty array
    // and an object through it, and the other tests leave it at the default.
    JSON::Value GetDataArrayForProxy() const override { return _proxy; }

private:
    JSON::Value _proxy;
};

// The store with no database client: the administrator "admin" (id 1, admin_mode), the operator
// "op" (id 2, user_mode) and the disabled "off" (id 3), a shared clock and signing key.
struct Store {
    // The members are declared further down but have their initial values before this body runs,
    // so storage, clock and key can be used here. The record is completed first and auth is built
    // on it last.
    Store() {
        Core::CreateDefaultAuth(*storage, L"admin", L"zamex", kIterations);
        // A copy of the stored record. The users and rights added below reach the store only
        // through SetRecord.
        Core::AuthLocal record = *storage->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId);
        ErrInfo err;
        // Both users get the same password and the same right, so "off" differs from "op" only in
        // id, login and the disabled flag. A refusal of "off" that "op" does not get therefore
        // comes from that flag.
        for (auto [id, login, disabled] : {std::tuple{2u, L"op", false}, std::tuple{3u, L"off", true}}) {
            AuthUser user;
            user.Id = id;
            user.Login = login;
            user.Disabled = disabled;
            user.Password = text::UTF8_UTF16(MelvarDbServiceCommon::HashPassword("op-pw", err, kIterations));
            record.Users.push_back(user);
            record.Rights[id] = {Right(id, RightsType::user_mode)};
        }
        SetRecord(record);
        auth = std::make_shared<Core::AuthBase>(access, *storage, AuthOptions());
    }
    // The iteration count is the one the passwords were hashed with in the constructor. The clock
    // is read through this at each call, so a test that moves now is seen at once by an AuthBase
    // already running, and the Store has to outlive it.
    Core::AuthBase::Options AuthOptions() {
        Core::AuthBase::Options options;
        options.PasswordKey = auth_test_util::TestPasswordKey();
        options.SigningKey = key;
        options.NowMs = [this] { return now.load(); };
        options.HashIterations = kIterations;
        return options;
    }
    void SetRecord(const Core::AuthLocal& record) {
        storage->SetValue(Core::AuthLocalTypeId, std::make_shared<Core::AuthLocalValue>(record),
                          Storage::OperationInfo::CreateSystem(L"test"));
    }
    // Key and clock are the same as in AuthOptions. The router can therefore check the tokens that
    // auth or Mint signs, and both sides agree on when a token expires.
    RestinoRouterBase::Options RouterOptions(std::string testAccess = kTestAccess) {
        RestinoRouterBase::Options options;
        options.AllowedOrigins = {kListedOrigin};
        options.TestAccessToken = std::move(testAccess);
        options.SigningKey = key;
        options.NowMs = [this] { return now.load(); };
        return options;
    }
    // Every router made here shares the one auth. A session opened through one server is thus
    // known to the next, which AccessTable uses with three servers side by side and the identity
    // test uses when it replaces its server.
    std::unique_ptr<TestRouter> Router(std::string testAccess = kTestAccess, JSON::Value proxy = JSON::Value()) {
        return std::make_unique<TestRouter>(auth, RouterOptions(std::move(testAccess)), std::move(proxy));
    }

    // A pair minted here for a stored session of the user.
    struct Pair {
        std::string access;
        std::string cookie;
        std::wstring guid;
    };
    // Opens a real session in auth and signs both tokens around it. The rights go into the access
    // token as given and are not compared with the record, so a token can claim more than the
    // store grants: AccessTable gives "off" a token with admin_mode although its record says
    // user_mode.
    Pair Mint(uint32_t userId, const std::wstring& name, std::vector<AuthUserRight> rights, int64_t accessExpiry,
              int64_t refreshExpiry = 0, const std::wstring& sid = L"<session>") {
        AuthUser user;
        user.Id = userId;
        user.Login = name;
        const MelvarDbServiceCommon::JwtSession session = auth->CreateJwtSession(user, L"fp");
        JwtAccessToken token(key);
        token.UserId = userId;
        token.Name = name;
        token.Rights = std::move(rights);
        token.Expiry = accessExpiry;
        // The text "<session>" is a marker for the session just created; any other value is
        // written as it is. A pair fits together only when this id equals the Guid of the refresh
        // token below.
        token.SessionId = sid == L"<session>" ? session.RefreshToken : sid;
        JwtRefreshToken refresh(key);
        refresh.Guid = session.RefreshToken;
        // Zero means the lifetime that auth gave the session. Any other value is an absolute time
        // in milliseconds on the store's clock.
        refresh.Expiry = refreshExpiry != 0 ? refreshExpiry : session.TokenElapseTime;
        return {text::UTF16_UTF8(token.ToString(&Base64)), text::UTF16_UTF8(refresh.ToString(&Base64)),
                session.RefreshToken};
    }

    std::shared_ptr<Storage::IKeyStorage> storage = Storage::CreateKeyStorage();
    auth_test_util::ClientAccess access;
    // Atomic because the test's thread moves the clock while the server's threads read it through
    // NowMs.
    std::atomic<int64_t> now{kNow};
    MelvarDbServiceCommon::JwtSigningKey key = std::make_shared<const std::vector<uint8_t>>(32, uint8_t{0x5c});
    // Declared last and so destroyed first, while the storage, the client access and the clock it
    // was built on still exist.
    std::shared_ptr<Core::AuthBase> auth;
};

// Both pieces end in a blank so that they can be joined with each other and with further curl
// arguments. The value stands in single quotes and must not contain one.
std::string Bearer(const std::string& token) { return "-H 'Authorization: Bearer " + token + "' "; }
std::string Cookie(const std::string& value) { return "-H 'Cookie: " + value + "' "; }

TEST(RestinoRouterBase, AccessTable) {
    Store store;
    RunningServer<TestRouter> server(store.Router());
    ASSERT_TRUE(server.WaitOpened());
    RunningServer<TestRouter> noTestAccess(store.Router(""));
    RunningServer<TestRouter> shortTestAccess(store.Router(std::string(31, 'k')));
    ASSERT_TRUE(noTestAccess.WaitOpened() && shortTestAccess.WaitOpened());

    // The two tokens carry different rights for different users and each has its own session, so
    // the cookie of one can be paired with the token of the other in the rows below.
    const auto admin = store.Mint(1, L"admin", {Right(1, RightsType::admin_mode)}, kNow + 60000);
    const auto op = store.Mint(2, L"op", {Right(2, RightsType::user_mode)}, kNow + 60000);
    const auto off = store.Mint(3, L"off", {Right(3, RightsType::admin_mode)}, kNow + 60000);
    // The pre-route reads the pair without the store: these need no sessions of their own.
    JwtAccessToken expired(store.key);
    // This token carries the admin's session id and a good signature, so its time is what the row
    // tests. Its expiry equals the current time, which pins the boundary: a token is expired at
    // its expiry and not one millisecond later.
    expired.UserId = 1;
    expired.Expiry = kNow;
    expired.SessionId = admin.guid;
    const std::string expiredAccess = text::UTF16_UTF8(expired.ToString(&Base64));
    JwtRefreshToken oldRefresh(store.key);
    oldRefresh.Guid = admin.guid;
    // The same boundary for the refresh token. It names the admin's live session and is sent with
    // a current access token, so the answer must be "Refresh token expired".
    oldRefresh.Expiry = kNow;
    const std::string expiredCookie = text::UTF16_UTF8(oldRefresh.ToString(&Base64));
    JwtAccessToken otherSid(store.key);
    otherSid.UserId = 1;
    otherSid.Expiry = kNow + 60000;
    otherSid.Rights = {Right(1, RightsType::admin_mode)};
    // User and rights are the admin's, but the session id is that of "op". Sent with the admin's
    // cookie, both tokens read well and only the comparison of session id and Guid can refuse
    // them.
    otherSid.SessionId = op.guid;
    const std::string otherSidAccess = text::UTF16_UTF8(otherSid.ToString(&Base64));
    // Copies the good token and then changes its last character to 'a', or to 'b' if it is 'a'
    // already, so the text always differs from the signed one.
    std::string forged = admin.access;
    forged.back() = forged.back() == 'a' ? 'b' : 'a';

    const std::string adminPair = Bearer(admin.access) + Cookie("refreshToken=" + admin.cookie);
    const std::string opPair = Bearer(op.access) + Cookie("refreshToken=" + op.cookie);
    struct Row {
        const char* what;
        // A pointer, so that each row can choose among the three routers, which differ only in
        // their test access token.
        RunningServer<TestRouter>* server;
        std::string args;
        std::string path;
        int status;
        std::string title;
    };
    // The rows follow the order of the check. A missing or unreadable access token is reported
    // before the cookie is looked at, then come the cookie, the expiry of each, the match of the
    // two, the session, and last the rights, which give 403 instead of 401. %65 is the letter e,
    // so the path decodes to "/api/version". An encoded slash must not turn a path into a public
    // one. An empty title means that only the status is compared.
    const std::vector<Row> rows{
        {"public path with a query", &server, "", "/api/version?x=1&y", 200, ""},
        {"public path, a letter percent-encoded", &server, "", "/api/v%65rsion", 200, ""},
        {"an encoded slash names no public path", &server, "", "/api/identity%2Flogin", 401, "Access token not valid"},
        {"no header", &server, "", "/api/thing", 401, "Access token not valid"},
        {"no Bearer", &server, "-H 'Authorization: Basic abc' ", "/api/thing", 401, "Bearer not found"},
        {"Bearer and nothing", &server, "-H 'Authorization: Bearer' ", "/api/thing", 401, "Access token not valid"},
        {"Bearer and a blank", &server, "-H 'Authorization: Bearer ' ", "/api/thing", 401, "Access token not valid"},
        {"forged signature", &server, Bearer(forged) + Cookie("refreshToken=" + admin.cookie), "/api/thing", 401,
         "Access token not valid"},
        {"no cookie", &server, Bearer(admin.access), "/api/thing", 401, "Refresh token not valid"},
        {"other cookie only", &server, Bearer(admin.access) + Cookie("a=b"), "/api/thing", 401,
         "Refresh token not valid"},
        {"refresh token that does not read", &server, Bearer(admin.access) + Cookie("refreshToken=x.y.z"),
         "/api/thing", 401, "Refresh token not valid"},
        {"access token expired", &server, Bearer(expiredAccess) + Cookie("refreshToken=" + admin.cookie),
         "/api/thing", 401, "Access token expired"},
        {"refresh token expired", &server, Bearer(admin.access) + Cookie("refreshToken=" + expiredCookie),
         "/api/thing", 401, "Refresh token expired"},
        {"other cookie, bare word, blanks around =", &server,
         Bearer(admin.access) + Cookie("a=b; bare; refreshToken = " + admin.cookie + " "), "/api/thing", 200, ""},
        {"two refreshToken: the later counts", &server,
         Bearer(admin.access) + Cookie("refreshToken=" + op.cookie + "; refreshToken=" + admin.cookie), "/api/thing",
         200, ""},
        {"two refreshToken: a later bad one", &server,
         Bearer(admin.access) + Cookie("refreshToken=" + admin.cookie + "; refreshToken=x"), "/api/thing", 401,
         "Refresh token not valid"},
        {"another session's cookie", &server, Bearer(admin.access) + Cookie("refreshToken=" + op.cookie),
         "/api/thing", 401, "Refresh token not valid"},
        {"sid of another session", &server, Bearer(otherSidAccess) + Cookie("refreshToken=" + admin.cookie),
         "/api/thing", 401, "Refresh token not valid"},
        {"disabled user", &server, Bearer(off.access) + Cookie("refreshToken=" + off.cookie), "/api/thing", 401,
         "Session not found"},
        {"user_mode GET without context", &server, opPair, "/api/thing", 200, ""},
        {"user_mode PUT without context", &server, opPair + "-X PUT ", "/api/thing", 403, "Access denied"},
        {"user_mode GET admin context", &server, opPair, "/api/admin", 403, "Access denied"},
        {"user_mode PUT admin context", &server, opPair + "-X PUT ", "/api/admin", 403, "Access denied"},
        {"admin_mode GET without context", &server, adminPair, "/api/thing", 200, ""},
        {"admin_mode PUT without context", &server, adminPair + "-X PUT ", "/api/thing", 200, ""},
        {"admin_mode GET admin context", &server, adminPair, "/api/admin", 200, ""},
        {"admin_mode PUT admin context", &server, adminPair + "-X PUT ", "/api/admin", 200, ""},
        {"TestAccess right", &server, "-X PUT -H 'TestAccess: " + kTestAccess + "' ", "/api/admin", 200, ""},
        {"TestAccess wrong", &server, "-H 'TestAccess: " + std::string(40, 'j') + "' ", "/api/thing", 401,
         "Access token not valid"},
        {"TestAccess unset", &noTestAccess, "-H 'TestAccess: ' ", "/api/thing", 401, "Access token not valid"},
        {"TestAccess of 31 characters", &shortTestAccess, "-H 'TestAccess: " + std::string(31, 'k') + "' ",
         "/api/thing", 401, "Access token not valid"},
    };
    // The log belongs to the whole process and holds lines from earlier tests. Without clearing it
    // the count of admissions below would not be that of this table.
    karbis_test::ProcessLog()->Clear();
    for (const Row& row : rows) {
        const HttpReply reply = Curl(row.server->Url(row.path), row.args);
        EXPECT_EQ(reply.status, row.status) << row.what << "\n" << reply.raw;
        if (!row.title.empty()) {
            EXPECT_EQ(Title(reply), row.title) << row.what;
        }
    }
    // Each test admission is logged with path and peer, never the token.
    size_t admissions = 0;
    // The whole text is compared, so method, path and peer must all be there and nothing else. One
    // row is admitted by TestAccess, hence the count of 1 below; the refused ones must not add a
    // line of this kind.
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
        admissions += text == L"TestAccess admitted PUT /api/admin from 127.0.0.1" ? 1 : 0;
        EXPECT_EQ(text.find(text::UTF8_UTF16(kTestAccess)), std::wstring::npos);
    }
    EXPECT_EQ(admissions, 1u);
}

// A pair that passed once is admitted again from its kept verdict: what the verdict leaves out
// (the signatures, the store) must not let anything else through. Each row repeats a request
// whose pair has a verdict by then.
TEST(RestinoRouterBase, KeptVerdictsStillApplyExpiryRightsAndLogout) {
    Store store;
    RunningServer<TestRouter> server(store.Router());
    ASSERT_TRUE(server.WaitOpened());
    // The two expiries are a minute apart on purpose. When the clock is set to kNow + 60000, the
    // token of "op" is exactly expired while the admin's has 60000 ms left and can still be used
    // to log out.
    const auto admin = store.Mint(1, L"admin", {Right(1, RightsType::admin_mode)}, kNow + 120000);
    const auto op = store.Mint(2, L"op", {Right(2, RightsType::user_mode)}, kNow + 60000);
    const std::string adminPair = Bearer(admin.access) + Cookie("refreshToken=" + admin.cookie);
    const std::string opPair = Bearer(op.access) + Cookie("refreshToken=" + op.cookie);
    // Only the cookie is changed and the access token stays good. A verdict looked up by the
    // access token alone would let this pair through.
    std::string forgedCookie = op.cookie;
    forgedCookie.back() = forgedCookie.back() == 'a' ? 'b' : 'a';
    // These two requests create the verdicts that the rows below rely on. If either failed, the
    // later refusals would prove nothing about kept verdicts, so the test stops here.
    ASSERT_EQ(Curl(server.Url("/api/thing"), opPair).status, 200);
    ASSERT_EQ(Curl(server.Url("/api/thing"), adminPair).status, 200);

    struct Row {
        const char* what;
        std::string args;
        std::string path;
        int status;
        std::string title;
    };
    // Used twice, before and after the clock moves and the admin logs out. Server and pairs stay
    // the same, so what changes between the two calls is the time and the session alone.
    const auto check = [&](const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const HttpReply reply = Curl(server.Url(row.path), row.args);
            EXPECT_EQ(reply.status, row.status) << row.what << "\n" << reply.raw;
            if (!row.title.empty()) {
                EXPECT_EQ(Title(reply), row.title) << row.what;
            }
        }
    };
    check({
        {"kept user_mode pair, GET", opPair, "/api/thing", 200, ""},
        {"kept user_mode pair, PUT", opPair + "-X PUT ", "/api/thing", 403, "Access denied"},
        {"kept user_mode pair, admin context", opPair, "/api/admin", 403, "Access denied"},
        {"kept access token, forged cookie", Bearer(op.access) + Cookie("refreshToken=" + forgedCookie), "/api/thing",
         401, "Refresh token not valid"},
        {"kept admin pair, PUT admin context", adminPair + "-X PUT ", "/api/admin", 200, ""},
    });
    // The access token's expiry and the logout reach a kept verdict at once.
    store.now = kNow + 60000;
    // The clock has moved before this request and the admin's token is still current. The refusal
    // of the admin pair afterwards is therefore "Session not found", caused by the logout, and not
    // an expiry.
    const HttpReply out = Curl(server.Url("/api/identity/logout"), adminPair + "-X DELETE ");
    EXPECT_EQ(out.status, 200) << out.raw;
    check({
        {"kept pair, access token expired", opPair, "/api/thing", 401, "Access token expired"},
        {"kept pair, logged out", adminPair, "/api/thing", 401, "Session not found"},
    });
}

TEST(RestinoRouterBase, CorsOnlyForListedOrigins) {
    Store store;
    RunningServer<TestRouter> server(store.Router());
    // The same options with an empty origin list. This router is built by hand because Router()
    // always puts in the listed origin.
    RestinoRouterBase::Options none = store.RouterOptions();
    none.AllowedOrigins.clear();
    RunningServer<TestRouter> sameOrigin(std::make_unique<TestRouter>(store.auth, none));
    ASSERT_TRUE(server.WaitOpened() && sameOrigin.WaitOpened());

    const std::string listed = std::string("-H 'Origin: ") + kListedOrigin + "' ";
    // No token is sent, as browsers send none with a preflight, and "/api/thing" needs one for any
    // other request. The answer of 204 shows that the preflight is handled ahead of the access
    // check.
    const HttpReply preflight =
        Curl(server.Url("/api/thing"), "-X OPTIONS " + listed + "-H 'Access-Control-Request-Method: PUT' ");
    EXPECT_EQ(preflight.status, 204) << preflight.raw;
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), kListedOrigin);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Authorization, Content-Type, Content-Range");
    EXPECT_EQ(preflight.Header("Vary"), "Origin");

    // A real request, not a preflight, must carry the origin header as well, otherwise the browser
    // would keep the reply from the page.
    const HttpReply reply = Curl(server.Url("/proxyApi/sessions"), "-X POST " + listed);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), kListedOrigin);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");

    struct Row {
        const char* what;
        RunningServer<TestRouter>* server;
        std::string args;
        int status;
    };
    // An origin that is not listed changes only the headers. POST is still answered 200, and it is
    // the browser that withholds the reply. OPTIONS has no other handler, so without a listed
    // origin it ends as 404 with an empty body. Port 4001 against 4000 shows that the port is part
    // of the comparison.
    for (const Row& row : std::vector<Row>{
             {"OPTIONS, unlisted origin", &server, "-X OPTIONS -H 'Origin: http://127.0.0.1:4001' ", 404},
             {"OPTIONS, no origin", &server, "-X OPTIONS ", 404},
             {"OPTIONS, empty list", &sameOrigin, "-X OPTIONS " + listed, 404},
             {"POST, unlisted origin", &server, "-X POST -H 'Origin: http://127.0.0.1:4001' ", 200},
             {"POST, empty list", &sameOrigin, "-X POST " + listed, 200},
         }) {
        const HttpReply r = Curl(row.server->Url("/proxyApi/sessions"), row.args);
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.raw;
        // rfind with position 0 can match only at the start of the name, so npos means that the
        // header does not begin with "Access-Control-".
        for (const auto& [name, value] : r.headers)
            EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << row.what << ": " << name;
        if (row.status == 404) {
            EXPECT_TRUE(r.body.empty()) << row.what;
        }
    }
}

// Errors are answers like any other: a page of a listed origin can read a refusal of the access
// check, of a login and of a body; another origin still gets no CORS rows.
TEST(RestinoRouterBase, ErrorRepliesCarryTheCorsRowsOfAListedOrigin) {
    Store store;
    RunningServer<TestRouter> server(store.Router());
    ASSERT_TRUE(server.WaitOpened());
    struct Row {
        const char* what;
        const char* path;
        std::string args;
        int status;
    };
    // The refusals arise at different places: two in the access check, one in the login itself and
    // one in reading the body, where the extra brace makes the JSON invalid. Each row is sent
    // twice, so the wrong password counts as two failures, below the five after which
    // LoginBackOffAfterFiveFailures expects a 429.
    const Row rows[] = {
        {"no token", "/api/thing", "", 401},
        {"forged token", "/api/thing", "-H 'Authorization: Bearer abc.def.ghi' ", 401},
        {"wrong password", "/api/identity/login", "-X POST -d '{\"Login\":\"admin\",\"Password\":\"x\"}' ", 401},
        {"body no JSON", "/api/identity/login", "-X POST -d '{\"Login\":1}}' ", 422},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const HttpReply listed = Curl(server.Url(row.path), row.args + "-H 'Origin: " + kListedOrigin + "' ");
        EXPECT_EQ(listed.status, row.status) << listed.raw;
        EXPECT_EQ(listed.Header("Access-Control-Allow-Origin"), kListedOrigin) << listed.raw;
        EXPECT_EQ(listed.Header("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(listed.Header("Vary"), "Origin");
        EXPECT_FALSE(Title(listed).empty()) << listed.raw;
        const HttpReply foreign = Curl(server.Url(row.path), row.args + "-H 'Origin: http://127.0.0.1:4001' ");
        EXPECT_EQ(foreign.status, row.status) << foreign.raw;
        for (const auto& [name, value] : foreign.headers)
            EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << name;
    }
}

// The JwtToken of a login or refresh reply, and the cookie's value and attributes.
struct Issued {
    std::string token;
    std::string cookie;
    std::string setCookie;
};

// Parts that are missing stay empty, so callers test for an empty token instead of an error.
Issued Read(const HttpReply& reply) {
    Issued out;
    JSON::Value json;
    if (JSON::Value::Parse(std::string_view(reply.body), json))
        out.token = text::UTF16_UTF8(json.TryGet(L"JwtToken", std::wstring()));
    out.setCookie = reply.Header("Set-Cookie");
    // The value lies between the first '=' and the first ';', so later '=' signs in the attributes
    // do not matter. For "refreshToken=abc; path=/" eq is 12 and end is 16, and 3 characters from
    // position 13 give "abc".
    const size_t eq = out.setCookie.find('='), end = out.setCookie.find(';');
    if (eq != std::string::npos && end != std::string::npos)
        out.cookie = out.setCookie.substr(eq + 1, end - eq - 1);
    return out;
}

TEST(RestinoRouterBase, IdentityRoutesWithACookieJar) {
    Store store;
    // The record is changed between requests with the server stopped: the store reads it on the
    // I/O threads, and only joining them orders those reads before the change. Cookies go by
    // host, not port, so the jars and tokens carry over to the next server.
    auto server = std::make_unique<RunningServer<TestRouter>>(store.Router());
    ASSERT_TRUE(server->WaitOpened());
    // The server is stopped before the record is copied, so the copy holds the sessions opened so
    // far and writing it back loses none. The result tells whether the new server has opened. The
    // other lambdas reach it through the server pointer and so pick up its new port.
    const auto changeRecord = [&](const std::function<void(Core::AuthLocal&)>& change) {
        server.reset();
        Core::AuthLocal record = *store.storage->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId);
        change(record);
        store.SetRecord(record);
        server = std::make_unique<RunningServer<TestRouter>>(store.Router());
        return server->WaitOpened();
    };
    TempFolder dir;
    const std::string jarA = dir.File("a.jar"), jarB = dir.File("b.jar");
    // With -c curl writes the reply's cookies to the jar, and without -b it sends none. A login
    // thus starts without a cookie even if the jar holds one from before.
    const auto login = [&](const std::string& jar, const std::string& body) {
        return Curl(server->Url("/api/identity/login"), "-c '" + jar + "' -X POST -d '" + body + "' ");
    };

    const HttpReply loggedIn = login(jarB, R"({"Login":"op","Password":"op-pw","Fingerprint":"fp1"})");
    ASSERT_EQ(loggedIn.status, 200) << loggedIn.raw;
    const Issued op = Read(loggedIn);
    EXPECT_FALSE(op.token.empty());
    // The clock stands at midnight, so this expects a refresh token of one hour for a local user.
    // A day below 10 is padded with a second blank, which explains the two blanks after "Fri,".
    EXPECT_EQ(op.setCookie, "refreshToken=" + op.cookie +
                                "; expires=Fri,  4 Jan 2030 01:00:00 GMT; path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(Curl(server->Url("/api/thing"), Bearer(op.token) + "-b '" + jarB + "' ").status, 200);
    EXPECT_EQ(Curl(server->Url("/api/thing"), Bearer(op.token) + "-b '" + jarB + "' -X PUT ").status, 403);

    // 31 minutes on: the access token expired; refresh renews the pair with the rights read again.
    ASSERT_TRUE(changeRecord([](Core::AuthLocal& r) { r.Rights[2] = {Right(2, RightsType::admin_mode)}; }));
    // At 00:31 the access token has run out but the refresh session, good until 01:00, has not.
    // This is the state in which a client has to renew its pair.
    store.now += 31 * 60000;
    EXPECT_EQ(Title(Curl(server->Url("/api/thing"), Bearer(op.token) + "-b '" + jarB + "' ")), "Access token expired");
    // Here the jar is both read and written, so a renewal replaces the cookie in it and the next
    // call with the same jar sends the new one.
    const auto refresh = [&](const std::string& token, const std::string& jar, const std::string& fingerprint) {
        return Curl(server->Url("/api/identity/refresh_token"),
                    Bearer(token) + "-b '" + jar + "' -c '" + jar + "' -X POST -d '{\"Fingerprint\":\"" +
                        fingerprint + "\"}' ");
    };
    // An expired access token is accepted for renewal, though "/api/thing" has just refused it.
    // The PUT that gave 403 before passes with the new token below, since the user's right was
    // changed to admin_mode in the record in between.
    const HttpReply renewed = refresh(op.token, jarB, "fp1");
    ASSERT_EQ(renewed.status, 200) << renewed.raw;
    const Issued op2 = Read(renewed);
    EXPECT_NE(op2.cookie, op.cookie);
    EXPECT_EQ(Curl(server->Url("/api/thing"), Bearer(op2.token) + "-b '" + jarB + "' -X PUT ").status, 200);
    // The old refresh id is used up, and the new access token goes with the new cookie only.
    EXPECT_EQ(Title(Curl(server->Url("/api/identity/refresh_token"),
                         Bearer(op.token) + Cookie("refreshToken=" + op.cookie) + "-X POST -d '{\"Fingerprint\":\"fp1\"}' ")),
              "Session not found");
    // The new access token names the new session and the old cookie the former one. The mismatch
    // alone refuses it, ahead of any look for the session.
    EXPECT_EQ(Title(Curl(server->Url("/api/thing"), Bearer(op2.token) + Cookie("refreshToken=" + op.cookie))),
              "Refresh token not valid");

    // A wrong fingerprint uses the session up.
    EXPECT_EQ(Title(refresh(op2.token, jarB, "other")), "Invalid refresh session");
    // The right fingerprint comes too late. The failed attempt before it has already ended the
    // session, so a second guess cannot be made on the same one.
    EXPECT_EQ(Title(refresh(op2.token, jarB, "fp1")), "Session not found");

    // B's access token with A's cookie: refused by the pre-route and by refresh.
    const Issued admin = Read(login(jarA, R"({"Login":"admin","Password":"zamex","Fingerprint":"fa"})"));
    // The login goes to jar B, so jar A keeps the admin's cookie and the two can be crossed below.
    const Issued op3 = Read(login(jarB, R"({"Login":"op","Password":"op-pw","Fingerprint":"fp1"})"));
    ASSERT_FALSE(admin.token.empty());
    ASSERT_FALSE(op3.token.empty());
    EXPECT_EQ(Title(Curl(server->Url("/api/thing"), Bearer(op3.token) + "-b '" + jarA + "' ")),
              "Refresh token not valid");
    EXPECT_EQ(Curl(server->Url("/api/thing"), Bearer(admin.token) + "-b '" + jarA + "' ").status, 200);

    // After logout the pair is refused at once (no cached check outlives it).
    const HttpReply out =
        Curl(server->Url("/api/identity/logout"), Bearer(admin.token) + "-b '" + jarA + "' -c '" + jarA + "' -X DELETE ");
    EXPECT_EQ(out.status, 200) << out.raw;
    // Exactly one day before the store's current time of 4 January 00:31, so the client drops the
    // cookie. The comparison covers only the beginning of the header and leaves the attributes
    // after the date open.
    EXPECT_EQ(out.Header("Set-Cookie").rfind("refreshToken=deleted; expires=Thu,  3 Jan 2030 00:31:00 GMT", 0), 0u)
        << out.Header("Set-Cookie");
    // The logout has overwritten the cookie in the jar, so the old value is sent by hand.
    // Otherwise the request would fail for want of a cookie and say nothing about the session.
    EXPECT_EQ(Title(Curl(server->Url("/api/thing"), Bearer(admin.token) + Cookie("refreshToken=" + admin.cookie))),
              "Session not found");
    // Logging out a second time is an error with its own title and does not pass silently.
    EXPECT_EQ(Title(Curl(server->Url("/api/identity/logout"),
                         Bearer(admin.token) + Cookie("refreshToken=" + admin.cookie) + "-X DELETE ")),
              "Close session trouble");
    // A disabled user's refresh is refused.
    ASSERT_TRUE(changeRecord([](Core::AuthLocal& r) {
        // Only user 2 is changed; the others keep their flag. The session of the latest "op" login
        // is still in the record, so the refusal below is 403 for the user and not a missing
        // session.
        for (AuthUser& user : r.Users)
            user.Disabled = user.Id == 2 ? true : user.Disabled;
    }));
    const HttpReply disabled = refresh(op3.token, jarB, "fp1");
    EXPECT_EQ(disabled.status, 403) << disabled.raw;
    EXPECT_EQ(Title(disabled), "Access denied");
    // Refresh with another user's session is refused, and that session is used up.
    const Issued admin2 = Read(login(jarA, R"({"Login":"admin","Password":"zamex","Fingerprint":"fa"})"));
    ASSERT_FALSE(admin2.token.empty());
    // The fingerprint is right for the admin's session, so what refuses the request is that the
    // access token belongs to another user. The next line shows the price: the admin's own renewal
    // no longer finds the session.
    EXPECT_EQ(Title(refresh(op3.token, jarA, "fa")), "Invalid refresh session");
    EXPECT_EQ(Title(refresh(admin2.token, jarA, "fa")), "Session not found");
    // Nothing of the secrets reaches the log.
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        for (const std::string& secret : {op.cookie, op.token, std::string("op-pw"), std::string("zamex")})
            EXPECT_EQ(text.find(text::UTF8_UTF16(secret)), std::wstring::npos);
}

// A login, refresh or logout that the disk refuses changes nothing: it is answered 507 with the
// storage's error, the pair the user's client holds still admits it, and the disk then holds
// the record that memory holds. (The store keeps one local session per user, so a second
// client's login that was stored would replace the first client's session.)
TEST(RestinoRouterBase, AnIdentityChangeTheDiskRefusesChangesNothing) {
    // The fault hook is set for the whole process. Clearing it in a destructor ends the fault when
    // the block is left, including by a failed assertion, so later tests do not inherit it.
    struct FaultHookRemover {
        ~FaultHookRemover() { fs::SetFsFaultHook(nullptr); }
    };
    TempFolder dir;
    const std::wstring folder = text::UTF8_UTF16(dir.File("storage"));
    // Storage, backup and edit folder all derive from one path. A second storage added through
    // this function therefore reads the very files the first one wrote, which the comparison
    // further down needs.
    const auto addTo = [&](Storage::IKeyStorageFiler& filer, std::shared_ptr<Storage::IKeyStorage> storage) {
        return filer.AddKeyStorage(storage, folder.c_str(), (folder + L"-backup").c_str(), (folder + L"-edit").c_str(),
                                   storage);
    };
    Store store;
    const std::shared_ptr<Storage::IKeyStorageFiler> filer = Storage::CreateKeyStorageFiler();
    const uint64_t id = addTo(*filer, store.storage);
    ASSERT_NE(id, Storage::IKeyStorageFiler::kInvalidStorageId);
    // The starting record has to be on the disk before the first login, so that a later fault hits
    // a change of an existing record and not its first writing.
    ASSERT_TRUE(filer->WriteKeyStorage(id));
    ASSERT_TRUE(filer->WaitSync());
    RestinoRouterBase::Options routerOptions = store.RouterOptions();
    // The callback holds its own reference to the filer, which thus lives as long as anything can
    // ask for a confirmation. The wait is limited to 8 seconds.
    routerOptions.ConfirmStored = [filer](Storage::SyncCallback done) {
        filer->WhenSynced(std::chrono::seconds(8), std::move(done));
    };
    Core::AuthBase::Options authOptions = store.AuthOptions();
    authOptions.ConfirmStored = routerOptions.ConfirmStored;
    // Replaces the auth made in the Store's constructor, which knew nothing of the disk. It has to
    // happen before the router is built, because the router takes the pointer it is given then.
    store.auth = std::make_shared<Core::AuthBase>(store.access, *store.storage, authOptions);
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(store.auth, routerOptions));
    ASSERT_TRUE(server.WaitOpened());

    const auto login = [&] {
        return Curl(server.Url("/api/identity/login"),
                    R"(-X POST -d '{"Login":"admin","Password":"zamex","Fingerprint":"fa"}' )");
    };
    const auto pairOf = [](const Issued& issued) { return Bearer(issued.token) + Cookie("refreshToken=" + issued.cookie); };
    struct Row {
        const char* what;
        std::function<HttpReply(const Issued& first)> change;
    };
    // Each change gets the pair of the client logged in just before it. The same function is
    // called twice per round, first with the disk refusing and then with it working, so the
    // outcome depends on the disk alone.
    const Row rows[] = {
        {"a second client of the user logs in", [&](const Issued&) { return login(); }},
        {"the client renews its pair",
         [&](const Issued& first) {
             return Curl(server.Url("/api/identity/refresh_token"), pairOf(first) + R"(-X POST -d '{"Fingerprint":"fa"}' )");
         }},
        {"the client logs out",
         [&](const Issued& first) { return Curl(server.Url("/api/identity/logout"), pairOf(first) + "-X DELETE "); }},
    };
    // Limits the fault to files below this test's folder. Renames elsewhere in the process get 0
    // from the hook.
    const std::string root = dir.Path();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Every round starts with a fresh login, since the change stored at the end of the round
        // before has replaced or closed the earlier session.
        const HttpReply loggedIn = login();
        ASSERT_EQ(loggedIn.status, 200) << loggedIn.raw;
        const Issued first = Read(loggedIn);
        {
            FaultHookRemover remover;
            // The error hits the rename and leaves other operations alone, so it strikes when a
            // file is to be put in its place. ENOSPC is also the error whose text is expected in
            // the body below.
            fs::SetFsFaultHook([root](fs::FsOperation op, const char* path) {
                return op == fs::FsOperation::Rename && std::string(path).rfind(root, 0) == 0 ? ENOSPC : 0;
            });
            const HttpReply refused = row.change(first);
            EXPECT_EQ(refused.status, 507) << refused.raw;
            EXPECT_EQ(Title(refused), "Storage not written");
            EXPECT_NE(refused.body.find(std::strerror(ENOSPC)), std::string::npos) << refused.body;
            // Asked while the disk still refuses: the old session must be back in memory by the
            // time the 507 is sent, not only after the next good write.
            EXPECT_EQ(Curl(server.Url("/api/thing"), pairOf(first)).status, 200);
        }
        // With the disk back the pair still admits, and the disk holds the session memory holds.
        EXPECT_EQ(Curl(server.Url("/api/thing"), pairOf(first)).status, 200);
        // The disk has to catch up with the restored record before the files are read below,
        // otherwise the comparison could meet an older state.
        ASSERT_TRUE(filer->WaitSync());
        {
            // A second storage with a filer of its own reads the files afresh, as a restarted
            // service would, so nothing from memory can slip into the comparison.
            const auto disk = Storage::CreateKeyStorage();
            const std::shared_ptr<Storage::IKeyStorageFiler> reader = Storage::CreateKeyStorageFiler();
            const uint64_t readId = addTo(*reader, disk);
            ASSERT_TRUE(reader->ClearAndReadKeyStorage(readId));
            const auto onDisk = disk->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId);
            const auto inMemory = store.storage->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId);
            // Taken out before the assertions, since a failed ASSERT leaves the function at once
            // and would skip this step.
            reader->RemoveKeyStorage(readId);
            ASSERT_TRUE(onDisk && inMemory);
            // One session on each side: the refused login has left no second one behind, and the
            // refused logout has not removed the first. Equal refresh tokens then show that it is
            // the same session.
            ASSERT_EQ(onDisk->Sessions.size(), 1u);
            ASSERT_EQ(inMemory->Sessions.size(), 1u);
            EXPECT_EQ(onDisk->Sessions.begin()->second.RefreshToken, inMemory->Sessions.begin()->second.RefreshToken);
        }
        // The same request is now stored and answered.
        const HttpReply stored = row.change(first);
        EXPECT_EQ(stored.status, 200) << stored.raw;
    }
}

TEST(RestinoRouterBase, LoginBackOffAfterFiveFailures) {
    Store store;
    // A window long enough for the next attempts on a busy machine.
    RestinoRouterBase::Options options = store.RouterOptions();
    options.FirstLoginBackOff = std::chrono::seconds(3);
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(store.auth, options));
    ASSERT_TRUE(server.WaitOpened());
    const auto login = [&](const std::string& name, const std::string& password) {
        return Curl(server.Url("/api/identity/login"),
                    "-X POST -d '{\"Login\":\"" + name + "\",\"Password\":\"" + password + "\"}' ");
    };
    // All five wrong attempts still get the ordinary answer. The block begins with the request
    // after the fifth failure.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Title(login("admin", "wrong")), "User with same login and password not found") << i;
    // Blocked by name and by peer, unchecked: the right password does not pass yet.
    const HttpReply blocked = login("admin", "zamex");
    EXPECT_EQ(blocked.status, 429) << blocked.raw;
    EXPECT_EQ(Title(blocked), "Too Many Requests");
    // It says when to come again: within the 3 s window, in whole seconds.
    const std::string retry = blocked.Header("Retry-After");
    // Checked before the conversion, because std::stoi throws on an empty string and would hide
    // the reply that explains the failure.
    ASSERT_FALSE(retry.empty()) << blocked.raw;
    EXPECT_GE(std::stoi(retry), 1);
    EXPECT_LE(std::stoi(retry), 3);
    // "op" has not failed once, and its password is right. It is blocked because it comes from the
    // same peer as the five failures.
    EXPECT_EQ(login("op", "op-pw").status, 429);
    // After the window a good login passes and clears the count.
    EXPECT_TRUE(WaitFor([&] { return login("admin", "zamex").status == 200; }));
    // One more failure after the good login is answered 401 and the next good login passes at
    // once. Had the count stayed at five, this failure would have blocked again. The store's clock
    // stands still throughout, so the window runs on real time.
    EXPECT_EQ(login("admin", "wrong").status, 401);
    EXPECT_EQ(login("admin", "zamex").status, 200);
}

TEST(RestinoRouterBase, FiveSessionsAtTheServiceAreSweptAtLogin) {
    // Encoded with the key that AuthOptions also gives the store, so the login can compare the
    // stored password with the one sent. It differs from the local users, whose passwords are
    // hashed.
    const std::string coded = MelvarDbServiceCommon::EncodePwd("secret", auth_test_util::TestPasswordKey());
    std::string sessions;
    // Builds five sessions of user 7 with the ids 10 to 14 and the tokens r0 to r4. The comma goes
    // before every entry but the first.
    for (int i = 0; i < 5; ++i)
        sessions += std::string(i ? "," : "") + R"({"Id": )" + std::to_string(10 + i) +
                    R"(, "UserId": 7, "RefreshToken": "r)" + std::to_string(i) + "\"}";
    auth_test_util::TwoServers servers(R"({
        "select_auth_users": {"members": {"users": [{"Id": 7, "Login": "anna", "Password": ")" + coded + R"("}]}},
        "select_auth_user_rights": {"members": {"user_rights": [{"Id": 4, "UserId": 7, "RightId": 65, "Permission": true}]}},
        "create_auth_user_jwt_session": {"members": {"jwt_session": {"session_id": 77}}},
        "select_auth_user_jwt_sessions": {"members": {"jwt_sessions": [)" + sessions + "]}}}");
    ASSERT_TRUE(servers.ready);
    Store store;
    // The client is put in after the Store was built with none. "anna" is not in the local record,
    // so her login can only succeed through the answers scripted above.
    store.access.Set(servers.client);
    RunningServer<TestRouter> server(store.Router());
    ASSERT_TRUE(server.WaitOpened());
    const HttpReply reply = Curl(server.Url("/api/identity/login"),
                                 "-X POST -d '{\"Login\":\"anna\",\"Password\":\"secret\",\"Fingerprint\":\"f\"}' ");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    // Ten days after the store's clock, from 4 to 14 January, where a local login gets one hour.
    EXPECT_NE(reply.Header("Set-Cookie").find("expires=Mon, 14 Jan 2030 00:00:00 GMT"), std::string::npos)
        << reply.Header("Set-Cookie");
    // The deletions are waited for because the login's reply does not promise that they have
    // arrived. The count is then read separately: the wait asks for five, and the equality also
    // rules out more.
    ASSERT_TRUE(servers.a.WaitMessages(L"in", L"delete_auth_user_jwt_session", 5));
    const auto deletes = servers.a.Messages(L"in", L"delete_auth_user_jwt_session");
    EXPECT_EQ(deletes.size(), 5u);
}

TEST(RestinoRouterBase, ProxyRoutes) {
    Store store;
    JSON::Value two;
    two[0][L"name"] = L"first";
    two[1][L"name"] = L"second";
    JSON::Value empty;
    // A default JSON value is not an array, and the row needs one that has the type but no
    // elements, which must come out as "[]".
    empty.SetTypeArray();
    JSON::Value object;
    object[L"name"] = L"x";
    struct Row {
        const char* what;
        JSON::Value proxy;
        std::string services;
        std::string active;
    };
    // The services route gives the value as it is. The active route gives the first element of an
    // array, and an empty body with status 200 for an empty array or an object.
    for (const Row& row : std::vector<Row>{{"array", two, R"([{"name":"first"},{"name":"second"}])", R"({"name":"first"})"},
                                           {"empty array", empty, "[]", ""},
                                           {"object", object, R"({"name":"x"})", ""}}) {
        RunningServer<TestRouter> server(store.Router(kTestAccess, row.proxy));
        ASSERT_TRUE(server.WaitOpened());
        const HttpReply session = Curl(server.Url("/proxyApi/sessions"), "-X POST -d 'ignored' ");
        EXPECT_EQ(session.status, 200);
        EXPECT_EQ(session.body, R"({"id":"direct"})");
        EXPECT_EQ(Curl(server.Url("/proxyApi/services")).body, row.services) << row.what;
        // GET and PUT must give the same answer, so a PUT here does not choose another service.
        for (const char* method : {"GET", "PUT"}) {
            const HttpReply active = Curl(server.Url("/proxyApi/services/active"), std::string("-X ") + method + " ");
            EXPECT_EQ(active.status, 200) << row.what;
            EXPECT_EQ(active.body, row.active) << row.what << " " << method;
            EXPECT_EQ(active.Header("Content-Type"), "application/json");
        }
    }
}

TEST(RestinoRouterBase, BrowserCallsOnlyFromTheListedOrigin) {
    TempFolder listedDir, otherDir, profiles;
    // Both servers run on the same host and differ in their port. That makes them two origins to
    // the browser, while cookies, which ignore the port, treat them as one host.
    restinio_test_util::PageServer listed(listedDir.Path()), other(otherDir.Path());
    ASSERT_NE(listed.Port(), 0);
    ASSERT_NE(other.Port(), 0);
    Store store;
    RestinoRouterBase::Options options = store.RouterOptions();
    options.AllowedOrigins = {listed.Origin()};
    // The browser's clock is the real one: tokens and cookies must be valid now.
    options.NowMs = {};
    // With the router on its own clock, the store must sign for the same present time. The value
    // is set once and does not advance, which matters little for a test that runs far shorter than
    // a token lives.
    store.now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(store.auth, options));
    ASSERT_TRUE(server.WaitOpened());
    // The page logs in, calls "/api/thing" with the token and writes the result to the element
    // that is read afterwards. Its JSON content type makes the browser send a preflight first, so
    // for an unlisted origin fetch throws and the catch branch writes "blocked". document.cookie
    // stays empty even after a login, because the refresh cookie is HttpOnly and scripts cannot
    // see it.
    const std::string page = R"(<html><body><pre id="out">pending</pre><script>
(async () => {
  const out = document.getElementById('out');
  const api = 'http://127.0.0.1:)" + std::to_string(server.Port()) + R"(';
  try {
    const login = await fetch(api + '/api/identity/login', {method: 'POST', credentials: 'include',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({Login: 'admin', Password: 'zamex', Fingerprint: 'b'})});
    const token = (await login.json()).JwtToken;
    const thing = await fetch(api + '/api/thing', {credentials: 'include', headers: {'Authorization': 'Bearer ' + token}});
    out.textContent = 'status ' + thing.status + ' ' + (await thing.text()) + ' cookie[' + document.cookie + ']';
  } catch (e) {
    out.textContent = 'blocked cookie[' + document.cookie + ']';
  }
})();
</script></body></html>)";
    // Both servers offer the identical page, so the origin is the only difference between the two
    // results. The temporary stream closes the file at the end of the statement, before a browser
    // asks for it.
    for (const TempFolder* dir : {&listedDir, &otherDir})
        std::ofstream(dir->File("index.html")) << page;

    // Each run has its own profile, so no cookie from the first can help the second.
    EXPECT_EQ(restinio_test_util::PageResult(profiles.File("a"), listed.Origin() + "/index.html"), R"(status 200 {"ok":"thing"} cookie[])");
    EXPECT_EQ(restinio_test_util::PageResult(profiles.File("b"), other.Origin() + "/index.html"), "blocked cookie[]");
}

TEST(RestinoRouterBase, HelpersAsTables) {
    // No store is needed, since the calls below only take texts apart or format them.
    TestRouter router(nullptr, RestinoRouterBase::Options{});
    using Cookies = std::map<std::string, std::string>;
    // A pair is split at its first '=', so "v=w" and the trailing "==" stay in the value. Blanks,
    // tabs and a carriage return around name and value are dropped, a word without '=' is skipped,
    // and of two equal names the later wins.
    const std::vector<std::pair<std::string, Cookies>> cookies{
        {"", {}},
        {"a=b", {{"a", "b"}}},
        {"a=b; bare; refreshToken = x.y== ;", {{"a", "b"}, {"refreshToken", "x.y=="}}},
        {"t=1; t=2", {{"t", "2"}}},
        {"\tn\t=\tv=w\r", {{"n", "v=w"}}},
    };
    for (const auto& [text, expected] : cookies)
        EXPECT_EQ(router.SplitCookie(text), expected) << text;

    using Query = std::map<std::string, std::vector<std::string>>;
    // Unlike cookies, a repeated name keeps all its values, in the order they came.
    EXPECT_EQ(RestinoRouterBase::SplitQuery("a=1&b=2&a=3"), (Query{{"a", {"1", "3"}}, {"b", {"2"}}}));
    EXPECT_EQ(RestinoRouterBase::SplitQuery("x=%41%20b"), (Query{{"x", {"A b"}}}));
    EXPECT_EQ(RestinoRouterBase::SplitQuery(""), Query{});

    struct Range {
        const char* text;
        std::tuple<int64_t, int64_t, int64_t> expected;
    };
    // The tuple runs backwards from the text: total, end, start. "bytes 0-499/1234" gives 1234,
    // 499, 0. A missing number becomes -1, and without the slash all three do. The last row uses
    // numbers beyond 32 bits, as a file of several gigabytes needs.
    for (const Range& r : {Range{"bytes 0-499/1234", {1234, 499, 0}}, Range{"bytes 0-499", {-1, -1, -1}},
                           Range{"bytes 500-/ 1234 ", {1234, -1, 500}}, Range{"bytes -/", {-1, -1, -1}},
                           Range{"bytes 3000000000-5000000000/6000000000", {6000000000, 5000000000, 3000000000}}})
        EXPECT_EQ(RestinoRouterBase::GetContentRange(r.text), r.expected) << r.text;
    // Letters in place of numbers are an exception and not a -1, so a caller has to be ready for
    // both.
    EXPECT_ANY_THROW(RestinoRouterBase::GetContentRange("bytes a-b/c"));

    // A plus sign stays a plus sign and is not turned into a blank. Hex digits count in either
    // case.
    EXPECT_EQ(router.UrlDecode("a%2Fb+c%3d"), "a/b+c=");
    // Takes seconds, while the store's clock runs in milliseconds, hence the division by 1000. Ten
    // days are 10 * 86400 seconds.
    EXPECT_EQ(RestinoRouterBase::CookieDate(kNow / 1000), "Fri,  4 Jan 2030 00:00:00 GMT");
    EXPECT_EQ(RestinoRouterBase::CookieDate(kNow / 1000 + 10 * 86400), "Mon, 14 Jan 2030 00:00:00 GMT");
}

// A disk the test holds: each request's confirmation waits here until the test tells it.
class HeldDisk {
public:
    // Only keeps the callback and returns, so the calling thread is free at once and the request
    // stays open until Tell.
    void Confirm(Storage::SyncCallback done) {
        std::lock_guard<std::mutex> lock(_mutex);
        _waiting.push_back(std::move(done));
    }
    size_t Waiting() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _waiting.size();
    }
    // Tells the oldest waiting request.
    void Tell(Storage::SyncOutcome::State state, const std::wstring& error = std::wstring()) {
        // The callback is taken out under the lock but called after it is released. Calling it may
        // bring the next request to Confirm, which needs the same mutex and would block for good
        // if it ran on this thread. At least one request must be waiting, so the tests check
        // Waiting() before they call this.
        Storage::SyncCallback done;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            done = std::move(_waiting.front());
            _waiting.erase(_waiting.begin());
        }
        done(Storage::SyncOutcome{state, error});
    }

private:
    std::mutex _mutex;
    std::vector<Storage::SyncCallback> _waiting;
};

// Changes waiting for the disk hold no I/O thread: more of them than the server has threads
// wait at once while a read is answered; each is answered as the disk tells: done, 507 for a
// storage error, 503 with "Retry-After" for one that is late (a login then without its cookie);
// a reply still waiting when the server goes is dropped, and its late outcome touches nothing.
TEST(RestinoRouterBase, ChangesWaitingForTheDiskHoldNoThreadAndAnswerAsTheDiskTells) {
    using State = Storage::SyncOutcome::State;
    Store store;
    auto disk = std::make_shared<HeldDisk>();
    RestinoRouterBase::Options options = store.RouterOptions();
    // Only the router waits for the disk here. The store's auth keeps its options without a
    // confirmation, so each request brings exactly one callback to the held disk, logins included.
    options.ConfirmStored = [disk](Storage::SyncCallback done) { disk->Confirm(std::move(done)); };
    constexpr size_t kPool = 2;
    auto server = std::make_unique<RunningServer<TestRouter>>(std::make_unique<TestRouter>(store.auth, options), 0,
                                                              std::nullopt, std::chrono::seconds(30), kPool);
    ASSERT_TRUE(server->WaitOpened());
    const uint16_t port = server->Port();
    const std::vector<std::string> access{"TestAccess: " + kTestAccess};

    struct Sent {
        const char* what;
        std::string target;
        std::string body;
        State state;
        int status;
    };
    const std::vector<Sent> sent = {
        {"written", "/api/thing", "", State::Written, 200},
        {"failed", "/api/thing", "", State::Failed, 507},
        {"late", "/api/thing", "", State::Late, 503},
        {"late login", "/api/identity/login", R"({"Login":"admin","Password":"zamex","Fingerprint":"fa"})", State::Late,
         503},
        {"written login", "/api/identity/login", R"({"Login":"admin","Password":"zamex","Fingerprint":"fb"})",
         State::Written, 200},
    };
    std::vector<HttpReply> replies(sent.size());
    // Every request runs on its own thread because it blocks until the reply comes, and the reply
    // comes only when this thread tells the disk's outcome. The error text is passed with every
    // state, but it is expected in the reply of the failed one alone.
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].what);
        std::thread request([&, i] {
            replies[i] = restinio_test_util::RawRequest(port, sent[i].target == "/api/thing" ? "PUT" : "POST",
                                                        sent[i].target, access, sent[i].body);
        });
        // One after the other, so that each is told its own outcome.
        ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
        disk->Tell(sent[i].state, L"Storage not written: No space left on device");
        request.join();
        EXPECT_EQ(replies[i].status, sent[i].status) << replies[i].raw;
    }
    EXPECT_EQ(Title(replies[1]), "Storage not written");
    EXPECT_NE(replies[1].body.find("No space left on device"), std::string::npos) << replies[1].body;
    EXPECT_EQ(Title(replies[2]), "Storage not confirmed");
    EXPECT_EQ(replies[2].Header("Retry-After"), std::to_string(RestinoRouterBase::kStoreRetryAfterSeconds));
    // The late login must not hand out a cookie, as the client is told that nothing is confirmed.
    // The written login in the next row does get one.
    EXPECT_EQ(replies[3].Header("Set-Cookie"), "") << replies[3].raw;
    EXPECT_NE(replies[4].Header("Set-Cookie").find("refreshToken="), std::string::npos) << replies[4].raw;

    // Several waiting at once, more than the threads, then told in any order.
    constexpr size_t kAtOnce = 3 * kPool;
    std::vector<HttpReply> many(kAtOnce);
    std::vector<std::thread> requests;
    // Each thread writes only its own element, and the vector has its full size beforehand, so no
    // lock is needed. The replies are read after all threads are joined.
    for (size_t i = 0; i < kAtOnce; ++i)
        requests.emplace_back([&, i] { many[i] = restinio_test_util::RawRequest(port, "PUT", "/api/thing", access); });
    ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == kAtOnce; })) << "changes hold the threads";
    EXPECT_EQ(Curl(server->Url("/api/version")).status, 200) << "a read while more changes wait than threads";
    for (size_t i = 0; i < kAtOnce; ++i)
        disk->Tell(State::Written);
    for (std::thread& request : requests)
        request.join();
    for (const HttpReply& reply : many)
        EXPECT_EQ(reply.status, 200) << reply.raw;

    // The server goes while a change waits: the client's connection closes unanswered, and the
    // outcome told afterwards reaches nothing.
    HttpReply orphan;
    std::thread request([&] { orphan = restinio_test_util::RawRequest(port, "PUT", "/api/thing", access); });
    ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
    // Destroys the server while the disk still holds the callback of the open request. The status
    // 0 below stands for a connection closed without a reply.
    server.reset();
    request.join();
    EXPECT_EQ(orphan.status, 0) << orphan.raw;
    disk->Tell(State::Written);
}

// Logins waiting for the store's disk hold no I/O thread: more of them than the server has
// threads, one at the disk and the rest queued, while a read and a session check are answered.
// Each login is answered as the disk tells of its session: late, 503 with "Retry-After"; refused,
// 507; written, a token. A session not confirmed is taken back, so the pair the user's client
// held before still admits. Beyond the queue's bound a login is refused at once with 503.
TEST(RestinoRouterBase, LoginsWaitingForTheDiskHoldNoThreadAndAnswerAsTheDiskTells) {
    using State = Storage::SyncOutcome::State;
    Store store;
    auto disk = std::make_shared<HeldDisk>();
    Core::AuthBase::Options authOptions = store.AuthOptions();
    // This time the store waits for the disk and the router does not, the reverse of the test
    // before. It is the login's session that has to be confirmed.
    authOptions.ConfirmStored = [disk](Storage::SyncCallback done) { disk->Confirm(std::move(done)); };
    store.auth = std::make_shared<Core::AuthBase>(store.access, *store.storage, authOptions);
    constexpr size_t kPool = 2;
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(store.auth, store.RouterOptions()), 0, std::nullopt,
                                     std::chrono::seconds(30), kPool);
    ASSERT_TRUE(server.WaitOpened());
    const uint16_t port = server.Port();
    const std::string login = restinio_test_util::RequestText(
        port, "POST", "/api/identity/login", {}, R"({"Login":"admin","Password":"zamex","Fingerprint":"fa"})");
    // Sends without waiting for the reply, so one thread can have many logins open at once. The
    // text is the same each time, hence all of them are logins of one user from one client.
    const auto send = [&] { return std::make_unique<restinio_test_util::SentRequest>(port, login, std::chrono::seconds(60)); };

    const auto firstLogin = send();
    ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
    disk->Tell(State::Written);
    const Issued first = Read(firstLogin->Read());
    ASSERT_FALSE(first.token.empty());
    const std::vector<std::string> pair{"Authorization: Bearer " + first.token, "Cookie: refreshToken=" + first.cookie};
    const auto admits = [&] { return restinio_test_util::RawRequest(port, "GET", "/api/thing", pair).status; };

    // All sent before the read, so that a server whose threads they held could not answer it.
    constexpr size_t kLogins = 3 * kPool;
    std::vector<std::unique_ptr<restinio_test_util::SentRequest>> logins;
    for (size_t i = 0; i < kLogins; ++i)
        logins.push_back(send());
    // One, although six logins were sent: the store takes them singly and the others queue before
    // it. The two requests below must still be answered meanwhile, which shows that neither the
    // waiting one nor the queue occupies the threads.
    ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
    EXPECT_EQ(restinio_test_util::RawRequest(port, "GET", "/api/version").status, 200) << "a read behind the logins";
    EXPECT_EQ(admits(), 200) << "a session check behind the logins";
    const State told[] = {State::Late, State::Failed};
    // The first two of the six logins fail, one late and one refused. After each, the pair from
    // the first login must still pass, so a session that was not confirmed has given way to the
    // earlier one.
    for (const State state : told) {
        ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
        disk->Tell(state, L"Storage not written: No space left on device");
        // The next one reaches the disk once this one has been taken back.
        ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
        EXPECT_EQ(admits(), 200) << "a session not stored replaced the user's session";
    }
    // Starts at 2, after the two told above, so the remaining four are written.
    for (size_t i = std::size(told); i < kLogins; ++i) {
        ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
        disk->Tell(State::Written);
    }
    // Which connection was served first is not known, so the replies are sorted by status and
    // counted: one 503, one 507 and four 200.
    std::map<int, std::vector<HttpReply>> byStatus;
    for (const auto& sent : logins) {
        HttpReply reply = sent->Read();
        byStatus[reply.status].push_back(std::move(reply));
    }
    ASSERT_EQ(byStatus[503].size(), 1u);
    ASSERT_EQ(byStatus[507].size(), 1u);
    EXPECT_EQ(byStatus[200].size(), kLogins - 2);
    const HttpReply& late = byStatus[503][0];
    EXPECT_EQ(Title(late), "Storage not confirmed");
    EXPECT_EQ(late.Header("Retry-After"), std::to_string(Core::AuthBase::kStoreRetryAfterSeconds)) << late.raw;
    EXPECT_EQ(late.Header("Set-Cookie"), "") << late.raw;
    EXPECT_EQ(Title(byStatus[507][0]), "Storage not written");
    EXPECT_NE(byStatus[507][0].body.find("No space left on device"), std::string::npos) << byStatus[507][0].body;
    for (const HttpReply& stored : byStatus[200])
        EXPECT_FALSE(Read(stored).token.empty()) << stored.raw;

    // One at the disk and a full queue: a further login is refused at once.
    const auto atDisk = send();
    // The first login has to be at the disk before the others are sent. It then takes no place in
    // the queue, and the numbers below come out exactly.
    ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
    constexpr size_t kBeyond = 3;
    std::vector<std::unique_ptr<restinio_test_util::SentRequest>> queued;
    // With the disk held, the queue takes kIdentityQueueLimit of these and the 3 beyond it are
    // refused without waiting. Answered() counts replies without reading them, so they can still
    // be read below.
    for (size_t i = 0; i < RestinoRouterBase::kIdentityQueueLimit + kBeyond; ++i)
        queued.push_back(send());
    const auto answered = [&] {
        return static_cast<size_t>(std::count_if(queued.begin(), queued.end(), [](const auto& s) { return s->Answered(); }));
    };
    ASSERT_TRUE(WaitFor([&] { return answered() == kBeyond; }));
    size_t refused = 0;
    for (const auto& sent : queued) {
        if (!sent->Answered())
            continue;
        const HttpReply reply = sent->Read();
        EXPECT_EQ(reply.status, 503) << reply.raw;
        EXPECT_EQ(Title(reply), "Identity queue full");
        EXPECT_EQ(reply.Header("Retry-After"), std::to_string(RestinoRouterBase::kStoreRetryAfterSeconds));
        ++refused;
    }
    EXPECT_EQ(refused, kBeyond);
    // Told as they reach the disk until every one is answered: with a token, or (on a machine so
    // busy that the ones before it used up its time) refused as busy, never left unanswered.
    EXPECT_TRUE(WaitFor(
        [&] {
            // The outcomes are told inside the condition because the next login reaches the disk
            // only after the one before it is finished. Each poll serves whatever has arrived by
            // then.
            while (disk->Waiting() > 0)
                disk->Tell(State::Written);
            return atDisk->Answered() && answered() == queued.size();
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(atDisk->Read().status, 200);
    size_t stored = 0;
    for (const auto& sent : queued) {
        const HttpReply reply = sent->Read();
        if (reply.status == 200) {
            ++stored;
        } else if (reply.status != 0) {  // 0: one of the refused ones, read before
            EXPECT_EQ(Title(reply), "Identity queue busy") << reply.raw;
        }
    }
    // Busy answers are allowed above, so the loop alone would pass if no queued login had been
    // stored. At least one must have been.
    EXPECT_GT(stored, 0u);
}

// An identity request is answered within its time however long the disk takes: the login at the
// disk as not confirmed (its session taken back), the one queued behind it, whose time that used
// up, as busy and untouched; both say when to come again.
TEST(RestinoRouterBase, AnIdentityRequestIsAnsweredWithinItsTimeWhateverTheDiskDoes) {
    Store store;
    auto disk = std::make_shared<HeldDisk>();
    Core::AuthBase::Options authOptions = store.AuthOptions();
    // Nothing in this test calls Tell, so both answers below can come only from the time limits of
    // the service itself.
    authOptions.ConfirmStored = [disk](Storage::SyncCallback done) { disk->Confirm(std::move(done)); };
    store.auth = std::make_shared<Core::AuthBase>(store.access, *store.storage, authOptions);
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(store.auth, store.RouterOptions()));
    ASSERT_TRUE(server.WaitOpened());
    const uint16_t port = server.Port();
    const std::string login = restinio_test_util::RequestText(
        port, "POST", "/api/identity/login", {}, R"({"Login":"admin","Password":"zamex","Fingerprint":"fa"})");
    const auto started = std::chrono::steady_clock::now();
    restinio_test_util::SentRequest atDisk(port, login, std::chrono::seconds(60));
    // Makes sure that the first login is the one at the disk before the second is sent. Otherwise
    // it would be open which of them gets which answer.
    ASSERT_TRUE(WaitFor([&] { return disk->Waiting() == 1; }));
    restinio_test_util::SentRequest behind(port, login, std::chrono::seconds(60));
    const HttpReply late = atDisk.Read();
    const HttpReply busy = behind.Read();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(late.status, 503) << late.raw;
    EXPECT_EQ(Title(late), "Storage not confirmed");
    EXPECT_EQ(busy.status, 503) << busy.raw;
    EXPECT_EQ(Title(busy), "Identity queue busy");
    for (const HttpReply* reply : {&late, &busy})
        EXPECT_EQ(reply->Header("Retry-After"), std::to_string(RestinoRouterBase::kStoreRetryAfterSeconds));
    // Within the HTTP server's time for a request, which would close the connection unanswered.
    EXPECT_LT(took, std::chrono::seconds(10));
    // The callback of the first login is still held, since nobody told it. A second one would mean
    // that the login behind had changed the store although it was answered as busy.
    EXPECT_EQ(disk->Waiting(), 1u) << "the login behind reached the store";
    // The user had no session before, and has none now.
    EXPECT_TRUE(store.storage->GetValue<Core::AuthLocalValue>(Core::AuthLocalTypeId)->Sessions.empty());
}

}  // namespace restino_router_base_test
