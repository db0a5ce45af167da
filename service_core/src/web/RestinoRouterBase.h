#pragma once

// The base of the REST API's router: what every route of the API shares.
//
// - The access pre-route, run for every request whose route matched: public paths pass; a
//   configured test-access token (at least 32 characters) admits through the "TestAccess"
//   header; every other request needs an access token ("Authorization: Bearer ...") and the
//   refresh cookie of the same live session, unexpired, and a right that the path admits.
//   A session is live while the store has it for the token's user and that user exists and is
//   enabled. A pair that passed is kept as a verdict for 5 s under its exact header text, so a
//   client's next requests are admitted without reading the tokens or the store again (the
//   expiry dates and rights are still applied each time); refresh and logout drop the verdicts of
//   their session at once.
// - CORS only for the configured origins: a listed "Origin" is echoed with credentials allowed;
//   others get no CORS headers. The empty list (same-origin use) allows none.
// - The identity routes (login with back-off after failures, refresh, logout) and the proxy
//   routes under "/proxyApi/". The store's changes wait for the disk one at a time under its
//   lock: the routes check what needs no store on the I/O thread and leave the rest to a worker
//   thread of the router's own (a bounded queue), which answers when the store's outcome is
//   known, so that no I/O thread waits for the disk.
// - WebSocket paths ("/notify", AddWebSocketRoute): the upgrade is admitted as the pre-route
//   would admit a request (the access token may also come as the protocol offer "bearer,
//   <token>", percent-encoded, for browsers that cannot set "Authorization"), and only from no
//   "Origin", the listener's own one or a listed one.
// - Helpers for the route handlers: replies, cookie and query splitting, percent decoding,
//   content ranges.
//
// Tables are filled by the constructors (this one and the derived router's) before the server
// accepts connections and only read afterwards; requests run on several I/O threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Auth/AuthRecords.h"
#include "Auth/JwtToken.h"
#include "json/json_value.h"
#include "storage/IKeyStorageFiler.h"
#include "web/RestinioRequest.h"
#include "web/RestinioRouter.h"

class IDebugLog;

namespace Core {

class IAuthBase;
class RestinioWebSocketRoute;

// A per-path context of the access pre-route. Owned through the shared pointer made for its
// concrete type, hence no virtual destructor.
class IPathRouterContext {
public:
    virtual void Execute() = 0;

protected:
    ~IPathRouterContext() = default;
};

// The rights that admit a request on its path.
class RightsValidateContext final : public IPathRouterContext {
public:
    RightsValidateContext() = default;
    explicit RightsValidateContext(const std::set<MelvarDbServiceCommon::RightsType>& rights) : _rights(rights) {}

    bool Validate(MelvarDbServiceCommon::RightsType right) const { return _rights.count(right) != 0; }
    void Execute() override {}

private:
    std::set<MelvarDbServiceCommon::RightsType> _rights;
};

std::shared_ptr<IPathRouterContext> CreateValidateContext(const std::set<MelvarDbServiceCommon::RightsType>& rights);

class RestinoRouterBase : public Web::Restinio::Router {
public:
    using RequestHandle = Web::Restinio::RequestHandle;
    using StatusLine = Web::Restinio::StatusLine;
    using RequestHandlingStatus = Web::Restinio::RequestHandlingStatus;

    struct Options {
        // Exact "Origin" values (scheme, host, port) allowed to call with credentials.
        std::vector<std::string> AllowedOrigins;
        // Admits any request through the "TestAccess" header; shorter than 32 characters
        // (empty by default) admits nothing. Never logged.
        std::string TestAccessToken;
        // Checks the tokens' signatures; the store signs with the same key.
        MelvarDbServiceCommon::JwtSigningKey SigningKey;
        // Milliseconds since 1970 UTC for the tokens' expiry; empty: the system clock.
        std::function<int64_t()> NowMs;
        // The listener speaks TLS: cookies are marked "Secure".
        bool SecureListener = false;
        // Request records and the HTTP router's log; empty: the process debug log, with request
        // records when its stream "RestServer" is on.
        std::shared_ptr<IDebugLog> Log;
        bool LogRequests = false;
        // The first back-off window after the free login failures; each further failure doubles
        // it, up to 5 minutes.
        std::chrono::milliseconds FirstLoginBackOff{1000};
        // Tells the function it is given, once and within its own bound, whether what a request
        // changed is on disk. A success reply to a request other than GET, HEAD or OPTIONS is
        // sent only from that call, and no I/O thread waits for it meanwhile: written, the
        // reply goes as made; failed, it becomes 507 "Storage not written" (the storage's error
        // as the detail); late, 503 "Storage not confirmed" with "Retry-After", as the change
        // is kept and still on its way to the disk. Empty: not waited for.
        std::function<void(Storage::SyncCallback)> ConfirmStored;
    };

    static constexpr int64_t kAccessTokenLifeMs = 1800000;
    static constexpr size_t kMinTestAccessTokenSize = 32;
    static constexpr int kFreeLoginFailures = 5;

    RestinoRouterBase(std::shared_ptr<IAuthBase> auth, Options options);
    ~RestinoRouterBase() override;

    // The array of service descriptions of the proxy routes; the base answers an undefined value.
    virtual JSON::Value GetDataArrayForProxy() const;

    // A context belongs to the route added with exactly that pattern, whatever form of the path
    // reaches it.
    void RegisterPreRouteContext(const std::string& path, std::shared_ptr<IPathRouterContext> context);
    std::shared_ptr<IPathRouterContext> GetPreRouteContext(const std::string& path) const;
    std::shared_ptr<RestinioWebSocketRoute> GetWebSocketRoute(const std::string& path) const;
    // Makes the route of `path` (replacing one made before) and registers GET on it with the
    // WebSocket upgrade. Only while the router is built.
    void AddWebSocketRoute(const std::string& path);
    // Empties every WebSocket route (the routes live on with their senders), lets go of the
    // identity requests still queued and of the replies still waiting for the disk, unsent; an
    // identity request under way is waited for (its waits for the store are bounded).
    void ReleaseConnections() override;
    // How long a client told that its change is not confirmed yet is asked to wait before it
    // reads the value back (or repeats an idempotent request).
    static constexpr int kStoreRetryAfterSeconds = 5;
    // Logins, refreshes and logouts waiting for the ones before them; a further one is refused
    // 503 "Identity queue full" with "Retry-After".
    static constexpr size_t kIdentityQueueLimit = 64;
    // An identity request is answered within this time of its arrival, inside the HTTP server's
    // time for a request (10 s): the store's waits for the disk end by then (503 "Storage not
    // confirmed"), and one whose turn comes with less than kIdentityLeastTime left is refused
    // 503 "Identity queue busy" with "Retry-After", untouched.
    static constexpr std::chrono::milliseconds kIdentityAnswerLimit{8000};
    static constexpr std::chrono::milliseconds kIdentityLeastTime{1000};

    // The server stops: no store is called any more (identity routes answer 401).
    void ResetAuthBase();

    // Body and cookie are sent in UTF-8; the CORS rows (for a listed origin) and
    // "Content-Type: application/json" go with every reply. A success to a changing request
    // is sent when ConfirmStored tells, or as its 507 or 503 (see Options). Answers Accepted.
    RequestHandlingStatus ReplyWithResponse(const RequestHandle& request, const StatusLine& status,
                                            const std::wstring& body, const std::wstring& cookie) const;
    // The same with the body in UTF-8 already and no cookie.
    RequestHandlingStatus ReplyWithUtf8(const RequestHandle& request, const StatusLine& status,
                                        std::string utf8Body) const;
    // {"Title", "Status", "Detail"} through ReplyWithResponse.
    RequestHandlingStatus ReplyWithError(const RequestHandle& request, const std::wstring& title,
                                         const StatusLine& status, const std::wstring& detail) const;

    // False without an "Authorization" header or a token that reads; ServiceException
    // ("Bearer not found", 401) when the header holds no "Bearer". Expiry is left to the caller.
    bool IsValidJwtAccessToken(const RequestHandle& request, MelvarDbServiceCommon::JwtAccessToken& token) const;
    // From the cookie "refreshToken"; expiry is left to the caller.
    bool IsValidJwtRefreshToken(const RequestHandle& request, MelvarDbServiceCommon::JwtRefreshToken& token) const;
    // The common end of login and refresh: sweeps the user's sessions when five or more, makes a
    // new one, binds the access token to it and replies with the token and the cookie.
    RequestHandlingStatus CreateRefreshTokenAndReply(const RequestHandle& request,
                                                     const MelvarDbServiceCommon::AuthUser& user,
                                                     const std::wstring& fingerprint,
                                                     MelvarDbServiceCommon::JwtAccessToken token);

    // Cut at ";", each "name=value" trimmed of white space; a part without "=" is skipped; a
    // later name replaces an earlier one.
    std::map<std::string, std::string> SplitCookie(std::string_view text) const;
    // Cut at "&", each part parsed as a query; repeated names keep all values. The query
    // parser's exception reaches the caller.
    static std::map<std::string, std::vector<std::string>> SplitQuery(std::string_view text);
    // "%hh" becomes that byte, "+" stays; throws std::runtime_error when decoding fails.
    std::string UrlDecode(std::string_view text) const;
    // "bytes first-last/total" as (total, last, first); without "-" or "/" all -1; an empty part
    // -1; a part that is no number throws (std::stoll's exceptions).
    static std::tuple<int64_t, int64_t, int64_t> GetContentRange(std::string_view text);

    // "Sat, 19 Dec 2026 08:00:00 GMT" with the day padded by a space ("%e").
    static std::string CookieDate(int64_t secondsSince1970);

protected:
    std::map<std::string, std::shared_ptr<RestinioWebSocketRoute>> _webSocketRoutes;

private:
    struct LoginFailures;
    // Success replies waiting for the disk; shared with the storage's callbacks, which may
    // come after the router is gone.
    struct PendingReplies;
    // The worker of the identity routes' store work.
    struct IdentityQueue;

    bool _PreRoute(const RequestHandle& request, std::string_view pattern);
    // Admits the request by test access or by a live session and a right on the route (its
    // pattern as added), with the access token from `authorization` ("Bearer <token>"); throws
    // the refusal.
    void _Admit(const RequestHandle& request, std::string_view route, std::optional<std::string_view> authorization);
    bool _ReadAccessToken(std::optional<std::string_view> authorization,
                          MelvarDbServiceCommon::JwtAccessToken& token) const;
    RequestHandlingStatus _UpgradeWebSocket(const RequestHandle& request, const std::string& path);
    bool _IsOriginAdmitted(const RequestHandle& request) const;
    RequestHandlingStatus _NotMatched(const RequestHandle& request) const;
    std::vector<HeaderField> ErrorReplyHeaders(const RequestHandle& request) const override;
    RequestHandlingStatus _Login(const RequestHandle& request);
    RequestHandlingStatus _Refresh(const RequestHandle& request);
    RequestHandlingStatus _Logout(const RequestHandle& request);
    // Leaves the rest of an identity route to the worker; answers Accepted, or throws 503 when
    // the queue is full. The work runs under a StoreDeadline at kIdentityAnswerLimit.
    RequestHandlingStatus _QueueIdentity(const RequestHandle& request,
                                         std::function<RequestHandlingStatus(const RequestHandle&)> work);
    RequestHandlingStatus _ProxyActive(const RequestHandle& request) const;

    std::shared_ptr<IAuthBase> _Auth() const;
    int64_t _NowMs() const;
    std::string _AllowedOrigin(const RequestHandle& request) const;
    std::vector<HeaderField> _ReplyHeaders(const RequestHandle& request) const;
    std::wstring _IssueCookie(const std::wstring& tokenText, int64_t expiryMs) const;
    std::wstring _DeleteCookie() const;
    // `onDisk`: what the request changed is known to be on disk; the reply goes at once.
    RequestHandlingStatus _Reply(const RequestHandle& request, const StatusLine& status, std::string utf8Body,
                                 const std::wstring& cookie, bool onDisk = false) const;
    // An identity route's success: sent at once when the store has confirmed its changes itself,
    // else as ReplyWithResponse.
    RequestHandlingStatus _ReplyIdentity(const RequestHandle& request, const IAuthBase& auth, const std::wstring& body,
                                         const std::wstring& cookie) const;
    struct SessionVerdict;
    // The pair's verdict: kept when younger than 5 s, else read from the headers and the store
    // (and kept); throws the refusal.
    std::shared_ptr<const SessionVerdict> _Verdict(const RequestHandle& request,
                                                   std::optional<std::string_view> authorization);
    bool _IsSessionLive(const MelvarDbServiceCommon::JwtAccessToken& access,
                        const MelvarDbServiceCommon::JwtRefreshToken& refresh);
    void _ForgetSession(const std::wstring& refreshId);
    // The time left of the longer of the name's and the peer's back-off window; zero: free.
    std::chrono::milliseconds _LoginBlockedFor(const std::string& name, const std::string& peer);
    void _LoginFailed(const std::string& name, const std::string& peer);
    void _LoginSucceeded(const std::string& name, const std::string& peer);
    void _LogText(const std::wstring& text) const;

    std::shared_ptr<PendingReplies> _pending;
    std::unique_ptr<IdentityQueue> _identity;
    mutable std::mutex _authMutex;
    std::shared_ptr<IAuthBase> _auth;
    Options _options;
    std::shared_ptr<IDebugLog> _log;
    std::map<std::string, std::shared_ptr<IPathRouterContext>, std::less<>> _contexts;

    std::mutex _sessionMutex;
    // "<Authorization>\n<Cookie>" → the verdict on that pair, at most kSessionCacheLimit of them.
    std::unordered_map<std::string, std::shared_ptr<const SessionVerdict>> _verdicts;
    uint64_t _sessionsEnded = 0;  // counts _ForgetSession calls
    std::mutex _loginMutex;
    std::map<std::string, std::unique_ptr<LoginFailures>> _loginFailures;  // "n:" name / "p:" peer
};

}  // namespace Core
