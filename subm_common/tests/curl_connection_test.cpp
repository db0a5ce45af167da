// The HTTP transfer client against the stand-in stream server (tools/icy_standin.py): stops,
// the worker's back-off, refused redirects and replies, and the small helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "child_program.h"
#include "icy_standin_process.h"
#include "inet_curl/CurlConnection.h"

namespace curl_connection_test {

using Clock = std::chrono::steady_clock;
using Events = Curl::ICurlCallback::Events;

using StandIn = karbis_test::IcyStandIn;

// Records what the connection hands over; the test waits on it.
class Recorder : public Curl::ICurlCallback {
public:
    // The arrival time is kept so that the back-off test can measure the gaps between transfers.
    struct Event {
        Events event;
        int64_t code;
        Clock::time_point at;
    };

    size_t CurlUpload(uint8_t*, size_t) override { return 0; }
    // Reports all bytes as taken and wakes a waiting test, whose condition may depend on
    // bodyBytes.
    size_t CurlDownload(const uint8_t*, size_t size) override {
        std::lock_guard<std::mutex> lock(_mutex);
        bodyBytes += size;
        _cv.notify_all();
        return size;
    }
    // Does not notify, so a condition on headerBlocks alone would be checked again only at the
    // next event or body data.
    size_t CurlHeader(const char* text, size_t size) override {
        std::lock_guard<std::mutex> lock(_mutex);
        headerBlocks.emplace_back(text, size);
        return size;
    }
    void CurlEvent(Events event, int64_t code) override {
        std::lock_guard<std::mutex> lock(_mutex);
        events.push_back({event, code, Clock::now()});
        _cv.notify_all();
    }

    // Takes no lock, because it is called from inside WaitFor and Locked, which already hold the
    // mutex; std::mutex can't be locked twice by one thread.
    size_t Count(Events event) const {
        size_t n = 0;
        for (const Event& e : events)
            n += e.event == event ? 1 : 0;
        return n;
    }
    // Waits until `ready` holds (checked under the lock), at most 30 s.
    template <class Pred>
    bool WaitFor(Pred ready) {
        std::unique_lock<std::mutex> lock(_mutex);
        // Gives false when 30 s pass without the condition holding, so callers have to check the
        // result.
        return _cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready(*this); });
    }
    template <class F>
    void Locked(F f) {
        // Since f runs with the mutex held, it may read the fields and call Count, but must not
        // call WaitFor or Locked.
        std::lock_guard<std::mutex> lock(_mutex);
        f(*this);
    }

    // Written under the lock by the callbacks, hence to be read through WaitFor or Locked while a
    // connection may still be running.
    std::vector<Event> events;
    std::vector<std::string> headerBlocks;
    size_t bodyBytes = 0;

private:
    std::mutex _mutex;
    std::condition_variable _cv;
};

TEST(CurlHelpers, ErrorTextsCaseBlindCompareAndHeaderLookup) {
    EXPECT_TRUE(Curl::CURLcode2ErrInfo(0).IsOk());
    struct Code {
        int code;
        const wchar_t* text;
    } codes[] = {{2, L"Failed initialization"}, {3, L"URL using bad/illegal format or missing URL"}};
    for (const Code& c : codes) {
        const ErrInfo err = Curl::CURLcode2ErrInfo(c.code).Silent();
        EXPECT_FALSE(err.IsOk());
        EXPECT_EQ(err.GetErrorStr(), c.text);
        EXPECT_EQ(err.GetErrorCode(), static_cast<uint32_t>(c.code));
    }

    // Only letter case is ignored: "a-b" and "a_b" differ, and a common beginning such as "abc" in
    // "abcd" is not enough.
    struct Compare {
        const char* a;
        const char* b;
        bool equal;
    } compares[] = {{"Content-Type", "content-type", true}, {"", "", true}, {"abc", "abcd", false},
                    {"ICY-BR", "icy-bR", true}, {"a-b", "a_b", false}};
    for (const Compare& c : compares)
        EXPECT_EQ(Curl::str_compare_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;

    Curl::Response response;
    // Covers a repeated name, where the first value, 128, wins; a line without a colon; and a line
    // with nothing before the colon, which even an empty name does not find.
    response.HeaderLines = {"Content-Type: audio/mpeg", "icy-br: 128", "no-separator", ": leading",
                            "icy-br: 64", "X-Empty: "};
    struct Lookup {
        const char* name;
        const char* value;
    } lookups[] = {{"content-type", "audio/mpeg"}, {"ICY-BR", "128"}, {"no-separator", ""},
                   {": leading", ""}, {"x-empty", ""}, {"missing", ""}, {"", ""}};
    // An absent header and an empty one both give "", so GetHeader can't tell them apart.
    for (const Lookup& l : lookups)
        EXPECT_EQ(response.GetHeader(l.name), l.value) << l.name;
    EXPECT_EQ(response.GetHeader(nullptr), "");
}

TEST(CurlConnection, UrlPartsRoundTripAndUnparsableUrlsLeaveThemEmpty) {
    Curl::URL parts;
    // The path comes back decoded, %20 as a space, the host keeps its capital letter and the query
    // loses its question mark.
    Curl::Connection::ParseUrl("https://user:pw@Host.example:8443/a%20b/c?x=1", parts);
    EXPECT_EQ(parts.scheme, "https");
    EXPECT_EQ(parts.host, "Host.example");
    EXPECT_EQ(parts.port, "8443");
    EXPECT_EQ(parts.path, "/a b/c");
    EXPECT_EQ(parts.query, "x=1");
    EXPECT_EQ(parts.user, "user");
    EXPECT_EQ(parts.password, "pw");
    // The reverse direction encodes the space again and leaves out the empty query, user and
    // password with their separators.
    EXPECT_EQ(Curl::Connection::ComposeUrl({"http", "h", "8000", "/live stream", "", "", ""}),
              "http://h:8000/live%20stream");
    // Reuses the filled parts on purpose: a failed parse has to clear the old values, not keep
    // them.
    Curl::Connection::ParseUrl("::not a url", parts);
    EXPECT_EQ(parts.scheme + parts.host + parts.port + parts.path, "");

    // Such a URL opens, and every attempt fails until stopped.
    Recorder recorder;
    // Declared after the recorder it points to, so it is destroyed first and can't call a recorder
    // that is gone.
    Curl::Connection connection(&recorder);
    ASSERT_TRUE(connection.Open("::not a url", 1, {}).IsOk());
    ASSERT_TRUE(connection.Start().IsOk());
    EXPECT_TRUE(recorder.WaitFor([](const Recorder& r) { return r.Count(Events::Error) >= 1; }));
    EXPECT_FALSE(connection.GetLastError().IsOk());
    EXPECT_TRUE(connection.Close().IsOk());
}

TEST(CurlConnection, StopDuringAPerformEndsTheTransferWithoutAnError) {
    StandIn server;
    // A port of 0 ends the test here, before a URL is built from it.
    ASSERT_NE(server.Port(), 0);
    // The first round stops by RequestToStop and then closes, the second by Close alone; both must
    // leave the same events.
    for (int cycle = 0; cycle < 2; ++cycle) {
        Recorder recorder;
        Curl::Connection connection(&recorder);
        ASSERT_TRUE(connection.Open(server.Url("/mp3").c_str(), 1, {{"Icy-MetaData", "1"}}).IsOk());
        ASSERT_TRUE(connection.Start().IsOk());
        // The second Start is refused with its own error and leaves the running transfer alone, as
        // the body data awaited below shows.
        const ErrInfo twice = connection.Start().Silent();
        EXPECT_EQ(twice.GetErrorStr(), L"Connection::ExecuteAsync or Start already running");
        // Waits for body data so that the stop falls in the middle of a transfer and not before
        // it.
        ASSERT_TRUE(recorder.WaitFor([](const Recorder& r) { return r.bodyBytes > 10000; }));
        EXPECT_TRUE(connection.IsDownloadStarted());
        if (cycle == 0) {
            EXPECT_TRUE(connection.RequestToStop().IsOk());
            // The stop event arrives before Close is called; the count of 1 checked later shows
            // that Close adds no second one.
            EXPECT_TRUE(recorder.WaitFor([](const Recorder& r) { return r.Count(Events::DownloadStop) == 1; }));
        }
        EXPECT_TRUE(connection.Close().IsOk());
        recorder.Locked([](Recorder& r) {
            EXPECT_EQ(r.Count(Events::Error), 0u);
            EXPECT_EQ(r.Count(Events::DownloadStart), 1u);
            EXPECT_EQ(r.Count(Events::DownloadStop), 1u);
            EXPECT_EQ(r.events.back().event, Events::DownloadStop);
            EXPECT_EQ(r.events.front().event, Events::HeaderStart);
            // The code of a HeaderStart event carries the HTTP status.
            EXPECT_EQ(r.events.front().code, 200);
            ASSERT_EQ(r.headerBlocks.size(), 1u);
            // The header block arrives in one piece, with the status line and the closing blank
            // line.
            EXPECT_EQ(r.headerBlocks[0], "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-br: 128\r\n\r\n");
        });
        EXPECT_EQ(connection.GetRequestHeaderLines(), std::vector<std::string>{"Icy-MetaData: 1"});
    }

    // A connection that never ran closes at once.
    Curl::Connection idle(nullptr);
    const auto start = Clock::now();
    EXPECT_TRUE(idle.Close().IsOk());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

TEST(CurlConnection, RefusedRepliesEndTheTransferWithAnError) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    struct Case {
        const char* path;
        // Status carried by the first event, so each of these replies is refused only after its
        // status line was read.
        int64_t firstCode;
        const wchar_t* error;  // a part of the error text
    } cases[] = {
        {"/redirect", 302, L"Unsupported protocol"},      // a redirect to a local file
        {"/lf", 200, L"Failed writing"},                  // header lines ending in a bare LF
        {"/big", 200, L"longer than 64 KiB"},             // an endless header block
    };
    for (const Case& c : cases) {
        Recorder recorder;
        Curl::Connection connection(&recorder);
        ASSERT_TRUE(connection.Open(server.Url(c.path).c_str(), 1, {}).IsOk());
        ASSERT_TRUE(connection.Start().IsOk());
        EXPECT_TRUE(recorder.WaitFor([](const Recorder& r) { return r.Count(Events::Error) >= 1; })) << c.path;
        // Read before Close, so that the text is that of the transfer and not of the closing.
        const ErrInfo last = connection.GetLastError();
        connection.Close().Silent();
        EXPECT_NE(last.GetErrorStr().find(c.error), std::wstring::npos) << c.path << ": " << last.GetErrorStr();
        recorder.Locked([&](Recorder& r) {
            EXPECT_EQ(r.bodyBytes, 0u) << c.path;
            EXPECT_EQ(r.Count(Events::DownloadStart), 0u) << c.path;
            EXPECT_EQ(r.events.front().code, c.firstCode) << c.path;
        });
    }
}

TEST(CurlConnection, WorkerBacksOffWhileTransfersMoveNoBody) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    Recorder recorder;
    Curl::Connection connection(&recorder);
    ASSERT_TRUE(connection.Open(server.Url("/close1").c_str(), 1, {}).IsOk());
    ASSERT_TRUE(connection.Start().IsOk());
    // Four starts give the three gaps measured below, about 2 + 3 + 5 = 10 s in all, well within
    // the 30 s limit. The assertion also keeps starts[i + 1] in range.
    ASSERT_TRUE(recorder.WaitFor([](const Recorder& r) { return r.Count(Events::HeaderStart) >= 4; }));
    // A stop ends the 8-second wait at once.
    const auto stop = Clock::now();
    EXPECT_TRUE(connection.Close().IsOk());
    EXPECT_LT(Clock::now() - stop, std::chrono::seconds(3));
    recorder.Locked([](Recorder& r) {
        std::vector<Clock::time_point> starts;
        for (const Recorder::Event& e : r.events)
            if (e.event == Events::HeaderStart)
                starts.push_back(e.at);
        // Each stream holds 1 s, then the wait doubles: 1, 2, 4 s.
        const double expected[] = {2.0, 3.0, 5.0};
        for (size_t i = 0; i < 3; ++i) {
            const double gap = std::chrono::duration<double>(starts[i + 1] - starts[i]).count();
            // The allowance above is wide for slow machines, but a wait that did not grow would
            // still fail, because the last gap has to exceed 4.9 s.
            EXPECT_GT(gap, expected[i] - 0.1) << i;
            EXPECT_LT(gap, expected[i] + 1.5) << i;
        }
        EXPECT_EQ(r.Count(Events::Error), 0u);  // the server closed each stream normally
    });
}

TEST(CurlConnection, TransfersOnTheCallingThreadKeepTheirResponses) {
    StandIn server;
    ASSERT_NE(server.Port(), 0);
    Recorder recorder;
    Curl::Connection connection(&recorder);
    ASSERT_TRUE(connection.Open(server.Url("/404").c_str(), 1, {}).IsOk());
    // Runs the transfer on this thread and returns when it is done, so the responses can be read
    // without waiting on the recorder.
    EXPECT_TRUE(connection.Execute().IsOk());  // a 404 is a completed transfer
    std::vector<std::shared_ptr<Curl::Response>> responses = connection.GetResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]->ResponseCode, 404);
    EXPECT_EQ(responses[0]->StatusLine, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(responses[0]->GetHeader("content-type"), "text/html");
    EXPECT_FALSE(connection.Execute().Silent().IsOk());  // the transfer released its handle

    // One more request on a prepared handle, to another path.
    ASSERT_TRUE(connection.InitExecute().IsOk());
    const ErrInfo redirected = connection.SendRequest("/redirect", {{"X-Test", "1"}}, nullptr, 0).Silent();
    EXPECT_NE(redirected.GetErrorStr().find(L"Unsupported protocol"), std::wstring::npos);
    responses = connection.GetResponses();
    // Still one entry: the list holds this request's response, and the earlier 404 is gone from
    // it.
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0]->ResponseCode, 302);
    // The redirect reply itself is kept and readable even though following it was refused.
    EXPECT_EQ(responses[0]->GetHeader("Location"), "file:///etc/passwd");
    EXPECT_EQ(connection.GetUrl().path, "/404");  // the connection's own parts stay
    EXPECT_TRUE(connection.Close().IsOk());
}

}  // namespace curl_connection_test
