// The router behind a real listener on 127.0.0.1, driven by curl: which route runs, what the
// pre-route and the unhandled handler change, the JSON error replies, the helpers that read a
// request, and the request log with its credentials hidden.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>

#include "RecordingDebugLog.h"
#include "debuglog/IDebugLog.h"
#include "json/json_value.h"
#include "restinio_test_util.h"
#include "text/text_conv.h"
#include "web/RestinioHelpers.h"
#include "web/RestinioRouter.h"
#include "web/ServiceException.h"

namespace restinio_router_test {

using namespace Web::Restinio;
using restinio_test_util::Curl;
using restinio_test_util::RunningServer;
using restinio_test_util::WaitFor;

// Two routes on the same method and path, then routes that throw, read the body or a header.
// The pre-route refuses the first N routes a request matches, N from its "X-Refuse" header.
class TestRouter : public Router {
public:
    // The order of the Add calls is part of the tests: the second "/dup" route is reached only
    // when the pre-route refuses the first.
    TestRouter(bool log, std::shared_ptr<IDebugLog> debugLog, bool withUnhandled) : Router(log, std::move(debugLog)) {
        Add(HttpMethod::Get, "/dup", [this](const RequestHandle& r, const RouteParams&) { return Reply(r, 200, std::string_view("first")); });
        Add(HttpMethod::Get, "/dup", [this](const RequestHandle& r, const RouteParams&) { return Reply(r, 200, std::string_view("second")); });
        // The return type is written out because the body has no return statement. It would
        // otherwise be deduced as void and not fit a handler.
        Add(HttpMethod::Get, "/throw/:kind", [this](const RequestHandle& r, const RouteParams& p) -> RequestHandlingStatus {
            const std::string kind(*p.Get("kind"));
            // Status 0 is no HTTP code. The reply is expected to go out as 400, while its JSON
            // body keeps the 0.
            if (kind == "service0")
                throw ServiceException("Bad thing", 0, "more");
            if (kind == "service404")
                throw ServiceException(L"Nothing here", 404, L"");
            if (kind == "service418")
                throw ServiceException("Teapot", 418, "");
            if (kind == "standard")
                throw std::runtime_error("boom");
            // Answers and then falls through to the throw below, which gives the case of an
            // exception after the reply has been sent.
            if (kind == "replied")
                Reply(r, 200, std::string_view("done"));
            // An int does not derive from std::exception, so it stands for exceptions that carry
            // no text. The kind "other" comes straight here and gets an empty Detail.
            throw 42;
        });
        // Sends back the parsed value written out again and not the raw body, so the reply shows
        // what was understood. A body that does not parse leaves ExtractJsonValue as a
        // ServiceException with status 422.
        Add(HttpMethod::Post, "/json", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, ExtractJsonValue(r).GetString());
        });
        Add(HttpMethod::Get, "/header", [this](const RequestHandle& r, const RouteParams&) {
            // Asked for in lower case, while the client may send the name in any case.
            const auto value = GetHeaderValue(r, "x-token");
            return Reply(r, 200, value ? *value : std::wstring(L"none"));
        });
        // Does the same as "/echo" under the login path, so that the log test can send credentials
        // through it and have them come back in the reply.
        Add(HttpMethod::Post, "/api/identity/login", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, std::string_view(r.Body()));
        });
        Add(HttpMethod::Post, "/echo", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, std::string_view(r.Body()));
        });
        // Runs once for each route that matches, until one is let through. With N = 1 the first
        // call sees 0, and 0 >= 1 is false, so "first" is refused; the second call sees 1 and lets
        // "second" run. With N = 2 both are refused. A request without the header passes at once.
        AddPreRoute([this](const RequestHandle& r, std::string_view) {
            const auto refuse = r.Header("X-Refuse");
            if (!refuse)
                return true;
            std::lock_guard<std::mutex> lock(_mutex);
            // The key joins both numbers so that requests on different connections do not share a
            // count; it is unique while a connection has fewer than 1000 requests. A new key
            // starts at 0, and the increment happens after the value is taken.
            const int seen = _preRouteCalls[r.ConnectionId() * 1000 + r.RequestId()]++;
            return seen >= std::stoi(std::string(*refuse));
        });
        // Left out, a request that no route takes gets the router's own 501 with an empty body.
        if (withUnhandled)
            AddUnhandled([this](const RequestHandle& r) { return Reply(r, 404, std::string_view("unhandled")); });
    }

private:
    std::mutex _mutex;
    // Shared by all requests of this router, hence the lock around its use. Entries are not
    // removed and last as long as the router.
    std::map<uint64_t, int> _preRouteCalls;
};

// The level decides whether request records are written at all: level 4 gives them and level 3
// does not.
std::shared_ptr<karbis_test::RecordingDebugLog> LevelLog(int32_t level) {
    auto log = std::make_shared<karbis_test::RecordingDebugLog>();
    log->SetLogLevel(level);
    return log;
}

TEST(RestinioRouter, FirstMatchingRouteRunsUnlessThePreRouteRefusesIt) {
    struct Case {
        bool withUnhandled;
        const char* refuse;
        int status;
        const char* body;
    } cases[] = {
        {true, "0", 200, "first"},
        {true, "1", 200, "second"},
        {true, "2", 404, "unhandled"},
        {false, "2", 501, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refuse) + (c.withUnhandled ? " with unhandled handler" : ""));
        // A new server for each row, because the unhandled handler is chosen in the router's
        // constructor.
        RunningServer<TestRouter> server(std::make_unique<TestRouter>(false, nullptr, c.withUnhandled));
        ASSERT_TRUE(server.WaitOpened());
        const auto reply = Curl(server.Url("/dup"), std::string("-H 'X-Refuse: ") + c.refuse + "'");
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.body, c.body);
    }
}

// A plain path added after a pattern that takes it, and plain paths that differ only in case or
// method: the route order decides, whatever form of the path comes.
class OrderRouter : public Router {
public:
    OrderRouter() : Router(false, nullptr) {
        Add(HttpMethod::Get, "/items/:id", [this](const RequestHandle& r, const RouteParams& p) {
            return Reply(r, 200, "pattern " + std::string(*p.Get("id")));
        });
        // A GET for this path does not get here, since the pattern before it takes "new" as an id.
        // The route is there to show that a plain path has no precedence over an earlier pattern.
        Add(HttpMethod::Get, "/items/new", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, std::string_view("plain after pattern"));
        });
        // Same path as the next route but another method. A GET must pass over it and go on
        // searching.
        Add(HttpMethod::Post, "/Plain/Path", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, std::string_view("post"));
        });
        Add(HttpMethod::Get, "/Plain/Path", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, std::string_view("get"));
        });
        // Differs from the route before it only in case. As paths match without regard to case,
        // the earlier GET route takes these requests and this one does not run.
        Add(HttpMethod::Get, "/plain/path", [this](const RequestHandle& r, const RouteParams&) {
            return Reply(r, 200, std::string_view("later get"));
        });
        // Takes what the plain routes leave over, but only a single path segment: "pat" fits.
        Add(HttpMethod::Get, "/plain/:rest", [this](const RequestHandle& r, const RouteParams& p) {
            return Reply(r, 200, "rest " + std::string(*p.Get("rest")));
        });
        AddUnhandled([this](const RequestHandle& r) { return Reply(r, 404, std::string_view("unhandled")); });
    }
};

// The rows fix how a path is compared: case and one trailing slash do not count, two slashes do,
// the query is left aside, and %70 matches the letter p. An encoded slash does not split a
// segment, so "path%2F" reaches the pattern and its parameter stays encoded. A captured value
// keeps the case it was sent in, as "New" shows.
TEST(RestinioRouter, TheFirstRouteInOrderTakesEveryFormOfItsPath) {
    struct Case {
        const char* args;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"", "/items/new", 200, "pattern new"},
        {"", "/ITEMS/New/", 200, "pattern New"},
        {"", "/items/7", 200, "pattern 7"},
        {"", "/plain/path", 200, "get"},
        {"", "/PLAIN/PATH/", 200, "get"},
        {"", "/plain/%70ath", 200, "get"},
        {"", "/plain/path?x=1", 200, "get"},
        {"-X POST", "/plain/PATH", 200, "post"},
        {"-X PUT", "/plain/path", 404, "unhandled"},
        {"", "/plain/path//", 404, "unhandled"},
        {"", "/plain/pat", 200, "rest pat"},
        {"", "/plain/path%2F", 200, "rest path%2F"},
    };
    // One server does for all rows, because this router keeps no state between requests.
    RunningServer<OrderRouter> server(std::make_unique<OrderRouter>());
    ASSERT_TRUE(server.WaitOpened());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.path);
        const auto reply = Curl(server.Url(c.path), c.args);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(RestinioRouter, EscapingExceptionsBecomeJsonErrorReplies) {
    struct Case {
        const char* path;
        // May differ from the Status in the body: 418 has no status line in the service's table,
        // so the reply goes out as 500, while the JSON still says 418.
        const char* statusLine;
        const char* body;
    } cases[] = {
        {"/throw/service0", "HTTP/1.1 400 Bad Request", R"({"Detail":"more","Status":0,"Title":"Bad thing"})"},
        {"/throw/service404", "HTTP/1.1 404 Not Found", R"({"Detail":"","Status":404,"Title":"Nothing here"})"},
        {"/throw/service418", "HTTP/1.1 500 Internal Server Error", R"({"Detail":"","Status":418,"Title":"Teapot"})"},
        {"/throw/standard", "HTTP/1.1 500 Internal Server Error",
         R"({"Detail":"boom","Status":500,"Title":"Unexpected exception during request processing"})"},
        {"/throw/other", "HTTP/1.1 500 Internal Server Error",
         R"({"Detail":"","Status":500,"Title":"Unexpected exception during request processing"})"},
        // A handler that answered before it threw keeps its answer.
        {"/throw/replied", "HTTP/1.1 200 OK", "done"},
    };
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(false, nullptr, false));
    ASSERT_TRUE(server.WaitOpened());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto reply = Curl(server.Url(c.path));
        EXPECT_EQ(reply.statusLine, c.statusLine);
        EXPECT_EQ(reply.body, c.body);
        // The type is checked for every row, also for the plain "done", so the error replies and
        // the handlers' replies carry the same one.
        EXPECT_EQ(reply.Header("Content-Type"), "text/json; charset=utf-8");
    }
    // After all those exceptions the same server must still route an ordinary request.
    EXPECT_EQ(Curl(server.Url("/dup")).body, "first");
}

// The second row gives "b" before "a" and gets them back in name order, because the value is
// written anew. A lone "{" ends as a 422 error reply. Of two headers whose names differ only in
// case, the first one sent is used.
TEST(RestinioRouter, HelpersReadTheBodyAndTheFirstHeaderOfAName) {
    struct Case {
        const char* path;
        const char* args;
        int status;
        const char* body;
    } cases[] = {
        {"/json", "--data-binary '{}'", 200, "{}"},
        {"/json", "--data-binary '{\"b\":[1,2],\"a\":\"x\"}'", 200, "{\"a\":\"x\",\"b\":[1,2]}"},
        {"/json", "--data-binary '{'", 422,
         R"({"Detail":"","Status":422,"Title":"Can't parse request string to JSON::Value"})"},
        {"/header", "-H 'X-TOKEN: first' -H 'x-token: second'", 200, "first"},
        {"/header", "", 200, "none"},
    };
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(false, nullptr, false));
    ASSERT_TRUE(server.WaitOpened());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.args);
        const auto reply = Curl(server.Url(c.path), c.args);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(RestinioRouter, LogsRequestReplyNotHandledAndElapsedInOrder) {
    auto log = LevelLog(4);
    RunningServer<TestRouter> server(std::make_unique<TestRouter>(true, log, false));
    ASSERT_TRUE(server.WaitOpened());

    EXPECT_EQ(Curl(server.Url("/dup?secret=1&b=2")).body, "first");
    // The client may have its reply before the ELAPSED record is written, so the test waits for
    // the third record instead of reading the log at once.
    ASSERT_TRUE(WaitFor([&] { return log->Count() >= 3; }));
    auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 3u);
    // The pattern has "/dup" directly followed by the headers: the query string with its "secret"
    // must not be in the record.
    const std::wregex request(L"Request (\\d+): GET /dup, HEADERS: Host: 127\\.0\\.0\\.1:\\d+; User-Agent: curl/[^;]+; Accept: \\*/\\*");
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(texts[0], m, request)) << text::UTF16_UTF8(texts[0]);
    // Copied out of the match, which only points into texts[0], and used below to check that the
    // other two records carry the same request number.
    const std::wstring id = m[1];
    EXPECT_EQ(texts[1], L"REPLY " + id + L": CODE 200, DATA: first");
    EXPECT_TRUE(std::regex_match(texts[2], std::wregex(L"ELAPSED " + id + L": \\d+ ms"))) << text::UTF16_UTF8(texts[2]);
    for (const auto& record : log->Records())
        EXPECT_EQ(record.Level, 4);

    // Cleared only after all three records have come, so none of the first request can slip into
    // the count of the next.
    log->Clear();
    // This router has no unhandled handler, so the request ends in 501, and a NOT HANDLED record
    // stands where the REPLY record was.
    EXPECT_EQ(Curl(server.Url("/nowhere")).status, 501);
    ASSERT_TRUE(WaitFor([&] { return log->Count() >= 3; }));
    texts = log->Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].rfind(L"Request ", 0), 0u);
    EXPECT_EQ(texts[1].rfind(L"NOT HANDLED ", 0), 0u);
    EXPECT_EQ(texts[2].rfind(L"ELAPSED ", 0), 0u);

    // A body is logged after the headers.
    log->Clear();
    EXPECT_EQ(Curl(server.Url("/echo"), "--data-binary 'hello'").body, "hello");
    ASSERT_TRUE(WaitFor([&] { return log->Count() >= 3; }));
    texts = log->Texts();
    EXPECT_NE(texts[0].find(L", BODY: hello"), std::wstring::npos);
    // Compared from the first colon on, because the request number before it is not known here.
    EXPECT_EQ(texts[1].substr(texts[1].find(L": ")), L": CODE 200, DATA: hello");
}

TEST(RestinioRouter, NothingIsLoggedWithTheSwitchOffOrBelowLevelFour) {
    // Each pair has one reason to stay quiet: the switch is off although level 5 would allow the
    // records, or the switch is on and level 3 is too low.
    for (auto [logOn, level] : {std::pair{false, 5}, std::pair{true, 3}}) {
        auto log = LevelLog(level);
        RunningServer<TestRouter> server(std::make_unique<TestRouter>(logOn, log, false));
        ASSERT_TRUE(server.WaitOpened());
        EXPECT_EQ(Curl(server.Url("/dup")).body, "first");
        EXPECT_EQ(Curl(server.Url("/nowhere")).status, 501);
        // Stopped before the count is read, so a record written late would not be missed.
        server.server->Stop(abort_app_in_error_callback_t{});
        EXPECT_EQ(log->Count(), 0u);
    }
}

// Uses a real log on disk, so that what is checked is the bytes in the files and not only the
// texts handed to a log object.
TEST(RestinioRouter, CredentialsNeverReachTheLogFiles) {
    restinio_test_util::TempFolder folder;
    IDebugLog::CreateParameters params;
    params.LogFolderPath = text::UTF8_UTF16(folder.Path());
    params.LogName = L"web";
    params.LoggingLevel = 4;
    params.WriteDirect = true;
    std::shared_ptr<IDebugLog> log = IDebugLog::Create(params, params.LogFolderPath.c_str());
    ASSERT_TRUE(log);
    {
        // The inner block destroys the server and its router, and with them their share of the
        // log, before the files are read.
        RunningServer<TestRouter> server(std::make_unique<TestRouter>(true, log, false));
        ASSERT_TRUE(server.WaitOpened());
        EXPECT_EQ(Curl(server.Url("/dup"), "-H 'Authorization: Bearer tok.SECRET1.sig' -H 'Cookie: refreshToken=SECRET2' "
                                           "-H 'testaccess: SECRET3' -H 'Sec-WebSocket-Protocol: SECRET4'")
                      .status,
                  200);
        EXPECT_EQ(Curl(server.Url("/api/identity/login"), "--data-binary '{\"Login\":\"admin\",\"Pass\":\"SECRET5\"}'").status, 200);
        // %69 is the letter i, so this is the login path in another spelling. The body has to be
        // hidden for it as well.
        EXPECT_EQ(Curl(server.Url("/api/%69dentity/login"), "--data-binary '{\"Login\":\"x\",\"Pass\":\"SECRET6\"}'").status, 200);
        // An ordinary path whose body holds a password. The handler echoes the body, so both the
        // request and the reply record could give it away.
        EXPECT_EQ(Curl(server.Url("/echo"), "--data-binary '{\"Password\":\"SECRET7\"}'").status, 200);
        // The counterpart: a body without credentials must stay readable, which also shows that
        // bodies are logged at all.
        EXPECT_EQ(Curl(server.Url("/echo"), "--data-binary 'visible body'").status, 200);
        server.server->Stop(abort_app_in_error_callback_t{});
    }
    // Gives up the test's own reference, so that the log can be closed and its contents be on disk
    // before the files are opened.
    log.reset();

    std::string all;
    // Goes through every file below the folder, so the test need not know how the log names or
    // nests its files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.Path())) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    // All the hidden values begin with the same word, so one search covers the seven of them.
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    // Without these checks an empty log would pass too. The header names stay in the record, and
    // only the values are replaced.
    EXPECT_NE(all.find("Authorization: ***; Cookie: ***; testaccess: ***; Sec-WebSocket-Protocol: ***"), std::string::npos);
    EXPECT_NE(all.find("BODY: ***"), std::string::npos);
    EXPECT_NE(all.find("DATA: ***"), std::string::npos);
    EXPECT_NE(all.find("BODY: visible body"), std::string::npos);
}

// A code in the table keeps its number and gets the table's wording. Any code outside it, such as
// 0, 418 or 506, becomes the line of 500.
TEST(RestinioHelpers, StatusLinesComeFromTheServiceTable) {
    struct Case {
        uint16_t code;
        StatusLine line;
    } cases[] = {
        {200, {200, "OK"}},
        {418, {500, "Internal Server Error"}},
        {440, {440, "Login Time-Out"}},
        {505, {505, "HTTP Version not supported"}},
        {511, {511, "Network Authentication Required"}},
        {100, {100, "Continue"}},
        {500, {500, "Internal Server Error"}},
        {0, {500, "Internal Server Error"}},
        {506, {500, "Internal Server Error"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusCodeToRestinioStatusLine(c.code), c.line) << c.code;
}

// A text with an equals sign is taken as a pair and gives an empty key. Otherwise the whole text
// is the key after percent-decoding, where the bytes D0 B0 become the one letter U+0430.
TEST(RestinioHelpers, KeyFromArgsReadsOneTagAndNothingFromPairs) {
    struct Case {
        const char* text;
        const wchar_t* key;
    } cases[] = {
        {"a=b", L""},
        {"hello%20world", L"hello world"},
        {"plain", L"plain"},
        {"%D0%B0", L"\u0430"},
    };
    for (const Case& c : cases) {
        const RouteParams params({{"key", c.text}}, {});
        EXPECT_EQ(GetKeyFromArgs(params, "key"), c.key) << c.text;
    }
    const RouteParams params({{"key", "x"}, {"bad", "%zz"}}, {});
    try {
        // The parameter is named "key", so asking for "Key" shows that names are compared with
        // regard to case. A missing one is reported with the same status and title as a body that
        // does not parse.
        GetKeyFromArgs(params, "Key");
        ADD_FAILURE() << "a missing parameter must throw";
    } catch (const ServiceException& e) {
        EXPECT_EQ(e.Status(), 422);
        EXPECT_EQ(e.Title(), L"Can't parse request string to JSON::Value");
    }
    // "zz" are no hexadecimal digits. The exact type is left open; the test asks only for
    // something derived from std::exception.
    EXPECT_THROW(GetKeyFromArgs(params, "bad"), std::exception);
}

TEST(ServiceException, CarriesTitleStatusAndDetail) {
    const ServiceException narrow("Not found", 404, "user 7");
    // what() joins title and detail with a colon and a space.
    EXPECT_STREQ(narrow.what(), "Not found: user 7");
    JSON::Value json;
    // ToJson adds its three members to the value it is given, so a member set before must still be
    // there afterwards.
    json[L"Other"] = 1;
    narrow.ToJson(json);
    EXPECT_EQ(json.GetString(), L"{\"Detail\":\"user 7\",\"Other\":1,\"Status\":404,\"Title\":\"Not found\"}");
    // A wide title comes out of what() as UTF-8: U+0430 becomes the bytes D0 B0.
    EXPECT_STREQ(ServiceException(L"\u0430", 1, L"b").what(), "\xD0\xB0: b");

    EXPECT_TRUE(ServiceException().IsEmpty());
    // With title and detail both empty, the separator is left out too.
    EXPECT_STREQ(ServiceException().what(), "");
    // A status alone is enough for the exception not to count as empty.
    EXPECT_FALSE(ServiceException("", 401, "").IsEmpty());
}

}  // namespace restinio_router_test
