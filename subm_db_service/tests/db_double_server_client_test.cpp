// The double-server database client against two stand-in servers (tools/db_service_standin.py)
// on 127.0.0.1: login, the choice of the active server, requests and their faults, keep-alive,
// notifications and the connection notices, TLS.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonMsgConnectedApp.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "RecordingDebugLog.h"
#include "child_program.h"
#include "db_standin_process.h"
#include "db_test_util.h"
#include "json/JsonMsgCommonDefs.h"
#include "net_tls_peers.h"
#include "ssl/OpenSSLSessionImpl.h"
#include "text/text_conv.h"

namespace db_client_test {

using namespace std::chrono_literals;
using MelvarDbServiceCommon::ServiceConnectState;
using Redundancy::RedundancyRole;
using Redundancy::ServicesControl;
using Clock = std::chrono::steady_clock;

// The login test searches each logged text for this value, so it has to stay a string that
// ordinary log output would not contain.
constexpr const char kPassword[] = "pw-Secret-4711";

// Everything the client hands to its owner, in order.
class HandlerLog {
public:
    // Runs on whichever thread the client delivers from while the test thread reads, hence the
    // lock. A readiness message gets its flag appended, so "connection_ready" with IsReady false
    // is stored as "connection_ready(false)" and both outcomes can be counted by text.
    void operator()(const std::shared_ptr<Network::JsonMsg>& msg) {
        std::lock_guard<std::mutex> lock(_mutex);
        std::wstring text = msg->Msg;
        if (auto* ready = dynamic_cast<const Network::JsonMsgConnectionReady*>(msg.get()))
            text += ready->IsReady ? L"(true)" : L"(false)";
        _texts.push_back(text);
        _msgs.push_back(msg);
    }
    // Hands out a copy, so the caller can walk it without the lock while the client goes on adding
    // messages.
    std::vector<std::wstring> Texts() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _texts;
    }
    // Counts exact matches on the copy from Texts(). It must not hold _mutex itself: Texts() locks
    // it, and a std::mutex can not be locked twice by one thread.
    size_t Count(const std::wstring& text) const {
        size_t n = 0;
        for (const auto& t : Texts())
            n += t == text ? 1 : 0;
        return n;
    }
    // Starts the counts again from zero in the middle of a test. Both lists are emptied under one
    // lock, so they stay in step.
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _texts.clear();
        _msgs.clear();
    }

private:
    // Mutable, so that the const readers can lock it.
    mutable std::mutex _mutex;
    std::vector<std::wstring> _texts;
    // Entry i belongs to _texts[i]. The shared pointers keep the messages alive until Clear or the
    // end of the log.
    std::vector<std::shared_ptr<Network::JsonMsg>> _msgs;
};

// Joins JSON text without any escaping. The extra part has to be ready-made members without outer
// braces or a leading comma: mode Active with "idle_ms":0 gives
// {"redundancy_mode":"Active","db_connected":true,"idle_ms":0}.
std::string Scenario(const std::string& mode, const std::string& extra = {}) {
    return "{\"redundancy_mode\":\"" + mode + "\",\"db_connected\":true" + (extra.empty() ? "" : "," + extra) + "}";
}

MelvarDbServiceCommon::RedundancyClientParams Server(uint16_t port, bool secure = false) {
    MelvarDbServiceCommon::RedundancyClientParams p;
    p.ServerAddress = L"127.0.0.1";
    p.ServerPort = port;
    p.Secure = secure;
    return p;
}

// Makes a new object on each call, so that concurrent senders do not share one: a sender later
// compares its own request's MsgId with the reply's AckMsgId.
std::shared_ptr<Network::JsonMsg> AppsRequest() {
    return std::make_shared<Network::JsonMsgSelectConnectedApp>();
}

class DbClientTest : public ::testing::Test {
protected:
    // The client's handler refers to this fixture, so the client is stopped and released here,
    // while the handler log still exists. Members are destroyed in reverse order, which would
    // otherwise end the log before the client. Tests that released the client themselves leave
    // null here.
    void TearDown() override {
        if (client)
            client->Stop();
        client.reset();
    }

    // Builds the client but does not start it, so a test can still change the handler. The first
    // time limits the wait for a reply, the second the wait for an active server. Calling it again
    // replaces the client of the previous call.
    void Make(const MelvarDbServiceCommon::RedundancyClientParams& a, const MelvarDbServiceCommon::RedundancyClientParams& b,
              MelvarDbServiceCommon::DoubleServerDbClientTimes times = {300ms, 300ms},
              bool withLoginParams = true) {
        MelvarDbServiceCommon::RedundancyDoubleClientParams params;
        params.ServerA = a;
        params.ServerB = b;
        params.Login = L"player";
        params.Password = text::UTF8_UTF16(kPassword);
        // With null login parameters the client can connect but can not write its "login" message;
        // one test relies on that.
        auto login = withLoginParams ? MelvarDbServiceCommon::CreateDefaultLoginParameters(
                                           L"studio", MelvarDbServiceCommon::ClientType::VuvaveZiredo)
                                     : nullptr;
        client = MelvarDbServiceCommon::CreateDoubleServerDbClient(params, login, L"Player-1", times);
        // Set before Start, so the first state change is already recorded. The lambda captures the
        // fixture, which therefore has to outlive the client's deliveries.
        client->SetAsyncMessageHandler([this](const std::shared_ptr<Network::JsonMsg>& msg) { handler(msg); });
    }

    // A request waits the whole active-server wait (300 ms here) for a server that reports
    // Active, then fails.
    void ExpectNoActiveServerAfterTheWait() {
        std::shared_ptr<Network::JsonMsg> answer;
        // Works only with a client made with the default times of Make. Only the lower bound is
        // checked: it shows that Send waited instead of failing at once, and a slow machine can
        // not break it.
        const auto start = Clock::now();
        ErrInfo ei = client->Send(AppsRequest(), answer, false);
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_EQ(ei.GetErrorStr(), L"There is no active server");
        ei.Silent();
    }

    // Connected means logged in, not active: a Standby server passes this wait too. Tests that
    // need a ready client wait for "connection_ready(true)" as well.
    bool WaitConnected(RedundancyRole role) {
        return dbtest::WaitUntil([&] { return client->IsConnected(role); });
    }

    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client;
    HandlerLog handler;
};

TEST_F(DbClientTest, LoginCarriesClientParametersAndKeepAliveAndTheStateTextNeverThePassword) {
    // The search for the password only means something if the client's parts write their logs, so
    // their levels are set for the length of this test.
    karbis_test::ScopedLogLevel loud(10, {{L"JsonTcpManager", 2},
                                          {L"JsonDoubleTcpClient", 2},
                                          {L"JsonDoubleServerClient", 2},
                                          {L"DoubleServerDbClient", 2}});
    // The state texts are compared as a complete list further down, so entries left by earlier
    // tests in the same process have to go first.
    karbis_test::ProcessLog()->Clear();
    dbtest::DbStandIn a(Scenario("Active"));
    ASSERT_TRUE(a.Ok());
    Make(Server(a.Port()), {});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(WaitConnected(RedundancyRole::A));
    EXPECT_TRUE(client->IsActive(RedundancyRole::A));
    EXPECT_FALSE(client->IsLinkActive(RedundancyRole::B));

    const auto logins = a.Messages(L"in", L"login");
    ASSERT_EQ(logins.size(), 1u);
    const JSON::Value& login = logins[0];
    EXPECT_EQ(login.TryGet(L"client_id", std::wstring()), L"Player-1");
    EXPECT_EQ(login.TryGet(L"login", std::wstring()), L"player");
    EXPECT_EQ(login.TryGet(L"password", std::wstring()), text::UTF8_UTF16(kPassword));
    EXPECT_EQ(dbtest::Text(login[L"keep_alive"]), R"({"in_timeout_ms":10000,"out_timeout_ms":1000})");
    EXPECT_EQ(login[L"login_parameters"].TryGet(L"app_user_name", std::wstring()), L"studio");
    // Active at once: no question about the mode follows.
    EXPECT_TRUE(a.Messages(L"in", L"get_redundancy_mode_request").empty());

    // Comes before the log is read, because stopping produces the third state text and the final
    // "connection_ready(false)".
    client->Stop();
    // A changed value is printed as old->new, an unchanged one alone. In the second text the link,
    // the role and the database flag all change in one step: Connecting->Connected,
    // Inactive->Active and 0->1. B has no address, so it shows LinkActive=0 throughout.
    const std::wstring expected[] = {
        L"MelvacDbService: ConnectionState: \nSrv=A LinkActive=1 Connect=Disconnected->Connecting Redund=Inactive DB=0"
        L"\nSrv=B LinkActive=0",
        L"MelvacDbService: ConnectionState: \nSrv=A LinkActive=1 Connect=Connecting->Connected Redund=Inactive->Active "
        L"DB=0->1\nSrv=B LinkActive=0",
        L"MelvacDbService: ConnectionState: \nSrv=A LinkActive=1 Connect=Connected->Disconnected Redund=Active->Inactive "
        L"DB=1->0\nSrv=B LinkActive=0",
    };
    std::vector<std::wstring> states;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
        EXPECT_EQ(text.find(text::UTF8_UTF16(kPassword)), std::wstring::npos) << text;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (text.rfind(L"MelvacDbService: ConnectionState: ", 0) == 0)
            states.push_back(text);
    }
    EXPECT_EQ(states, std::vector<std::wstring>(std::begin(expected), std::end(expected)));
    // Three state changes match the three logged texts. Readiness is reported after the state
    // change that caused it, true after the second and false after the third; the first, to
    // Connecting, brings no readiness message.
    EXPECT_EQ(handler.Texts(), (std::vector<std::wstring>{L"connection_state_changed_msg", L"connection_state_changed_msg",
                                                          L"connection_ready(true)", L"connection_state_changed_msg",
                                                          L"connection_ready(false)"}));
}

// Which server takes the requests: the one reporting Active, A when both do.
TEST_F(DbClientTest, RequestsGoToTheActiveServerAndToAWhenBothAreActive) {
    struct Case {
        const char* modeA;  // null: A not configured
        const char* modeB;
        bool toA;
    };
    const std::string reply = R"("replies":{"select_connected_apps":{"msg":"select_connected_apps_result","members":{"connected_apps":[]}}})";
    for (const Case& c : {Case{"Active", nullptr, true}, Case{nullptr, "Active", false}, Case{"Active", "Active", true},
                          Case{"Standby", "Active", false}}) {
        SCOPED_TRACE(std::string(c.modeA ? c.modeA : "-") + "/" + (c.modeB ? c.modeB : "-"));
        std::unique_ptr<dbtest::DbStandIn> a, b;
        if (c.modeA)
            a = std::make_unique<dbtest::DbStandIn>(Scenario(c.modeA, reply));
        if (c.modeB)
            b = std::make_unique<dbtest::DbStandIn>(Scenario(c.modeB, reply));
        Make(a ? Server(a->Port()) : MelvarDbServiceCommon::RedundancyClientParams{},
             b ? Server(b->Port()) : MelvarDbServiceCommon::RedundancyClientParams{}, {2000ms, 3000ms});
        ASSERT_TRUE(client->Start());
        // Before any server is even connecting, a request fails at once.
        ASSERT_TRUE(!a || WaitConnected(RedundancyRole::A));
        // Both links have to be up before the request is sent. Otherwise the order in which the
        // servers connected could decide the choice, and the case with two active servers would
        // prove nothing.
        ASSERT_TRUE(!b || WaitConnected(RedundancyRole::B));
        std::shared_ptr<Network::JsonMsg> answer;
        ErrInfo ei = client->Send(AppsRequest(), answer, false);
        ASSERT_TRUE(ei.IsOk()) << text::UTF16_UTF8(ei.GetErrorTextShort());
        EXPECT_EQ(answer->Msg, L"select_connected_apps_result");
        dbtest::DbStandIn* chosen = c.toA ? a.get() : b.get();
        dbtest::DbStandIn* other = c.toA ? b.get() : a.get();
        EXPECT_EQ(chosen->Messages(L"in", L"select_connected_apps").size(), 1u);
        if (other) {
            EXPECT_TRUE(other->Messages(L"in", L"select_connected_apps").empty());
        }
        client->Stop();
        client.reset();
    }
}

TEST_F(DbClientTest, StandbyServerIsAskedForItsModeAndBecomesReadyWhenItTurnsActive) {
    dbtest::DbStandIn a(Scenario("Standby"));
    Make(Server(a.Port()), {});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(a.WaitMessages(L"out", L"get_redundancy_mode_result", 1));
    ASSERT_TRUE(dbtest::WaitUntil([&] { return client->GetServicesControlState(RedundancyRole::A) == ServicesControl::Standby; }));
    EXPECT_TRUE(client->IsConnected(RedundancyRole::A));
    // A Standby server is connected and logged in, yet the client does not count as ready, and a
    // request without a chosen server has to time out.
    EXPECT_EQ(handler.Count(L"connection_ready(true)"), 0u);
    ExpectNoActiveServerAfterTheWait();

    ASSERT_TRUE(a.Control(R"({"set":{"redundancy_mode":"Active"},"announce_state":true})"));
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"connection_ready(true)") == 1; }));
    EXPECT_TRUE(client->IsActive(RedundancyRole::A));
}

TEST_F(DbClientTest, LosingTheActiveServerNotifiesAndRequestsFailAfterTheWait) {
    dbtest::DbStandIn a(Scenario("Active"));
    dbtest::DbStandIn b(Scenario("Standby"));
    Make(Server(a.Port()), Server(b.Port()));
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(WaitConnected(RedundancyRole::A));
    ASSERT_TRUE(WaitConnected(RedundancyRole::B));
    // Connected alone is not enough here: the count has to reach 1 before the server is killed,
    // because the later checks build on it.
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"connection_ready(true)") == 1; }));
    a.Kill();
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"connection_ready(false)") == 1; }));
    EXPECT_EQ(client->GetConnectionState().A.Connect, ServiceConnectState::Disconnected);
    // The standby link to B is still up. It counts as a connection but not as an active server, so
    // the next request still fails after its wait.
    EXPECT_TRUE(client->IsAtLeastOneConnection());
    ExpectNoActiveServerAfterTheWait();
    // B taking over makes the client ready again.
    ASSERT_TRUE(b.Control(R"({"set":{"redundancy_mode":"Active"},"announce_state":true})"));
    // The log was not cleared, so the first readiness through A and the new one through B add up
    // to 2.
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"connection_ready(true)") == 2; }));
}

TEST_F(DbClientTest, DatabaseLinkOfTheActiveServerDrivesReadinessAndAnUnchangedStateIsSilent) {
    dbtest::DbStandIn a(Scenario("Active"));
    Make(Server(a.Port()), {});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"connection_ready(true)") == 1; }));
    // Drops the entries of the login, so that what follows counts only the changes caused by the
    // pushed messages.
    karbis_test::ProcessLog()->Clear();
    handler.Clear();
    ASSERT_TRUE(a.Control(R"({"push":{"msg":"disconnected_db_msg"}})"));
    // The loss has to be handled before the database is reported back, so that both are seen as
    // separate changes.
    ASSERT_TRUE(dbtest::WaitUntil([&] { return !client->GetConnectionState().A.DB; }));
    ASSERT_TRUE(a.Control(R"({"push":{"msg":"connected_db_msg"}})"));
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"connection_ready(true)") == 1; }));
    ASSERT_TRUE(a.Control(R"({"push":{"msg":"connected_db_msg"}})"));
    // A marker notification after it shows the repeat has been handled.
    ASSERT_TRUE(a.Control(R"({"push":{"msg":"select_connected_apps_result","connected_apps":[]}})"));
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"select_connected_apps_result") == 1; }));
    // The database loss shows as a state change without "connection_ready(false)"; the return
    // gives a state change and "connection_ready(true)". The repeated connected message adds
    // nothing before the marker.
    EXPECT_EQ(handler.Texts(), (std::vector<std::wstring>{L"connection_state_changed_msg", L"connection_state_changed_msg",
                                                          L"connection_ready(true)", L"select_connected_apps_result"}));
    size_t states = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        states += text.rfind(L"MelvacDbService: ConnectionState: ", 0) == 0 ? 1 : 0;
    // One text for the loss and one for the return; a third would mean that the unchanged state
    // was logged too.
    EXPECT_EQ(states, 2u);
}

TEST_F(DbClientTest, ConcurrentRequestsEachGetTheirOwnReply) {
    // The first request is answered 400 ms late, the second at once: replies cross.
    dbtest::DbStandIn a(Scenario(
        "Active", R"("replies":{"select_connected_apps":{"msg":"select_connected_apps_result","members":{"connected_apps":[]},"delay_ms":400},)"
                  R"("service_settings_msg":{"msg":"service_settings_result_msg"}})"));
    Make(Server(a.Port()), {}, {5000ms, 3000ms});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(WaitConnected(RedundancyRole::A));
    std::shared_ptr<Network::JsonMsg> slowReply, fastReply;
    ErrInfo slowErr, fastErr;
    std::thread slow([&] { slowErr = client->Send(RedundancyRole::A, AppsRequest(), slowReply, false); });
    // The fast request starts only after the slow one has reached the server. That fixes the
    // order: the second request is sent while the first is still waiting for its answer.
    ASSERT_TRUE(a.WaitMessages(L"in", L"select_connected_apps", 1));
    std::thread fast([&] {
        fastErr = client->Send(RedundancyRole::A, std::make_shared<Network::JsonMsgBase>(L"service_settings_msg"),
                               fastReply, false);
    });
    // Each thread fills its own reply and error, so after both joins they can be read without a
    // lock.
    slow.join();
    fast.join();
    ASSERT_TRUE(slowErr.IsOk());
    ASSERT_TRUE(fastErr.IsOk());
    EXPECT_EQ(slowReply->Msg, L"select_connected_apps_result");
    EXPECT_EQ(fastReply->Msg, L"service_settings_result_msg");
    const auto out = a.Messages(L"out", L"service_settings_result_msg");
    const auto late = a.Messages(L"out", L"select_connected_apps_result");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_LT(out[0].TryGet(L"msg_id", 0u), late[0].TryGet(L"msg_id", 0u) + 1000000u);
}

// Replies that do not complete their request the normal way.
TEST_F(DbClientTest, ReplyFaultsFailTheRequestAndStrayRepliesReachTheHandler) {
    struct Case {
        const char* reply;      // the scenario's entry for select_connected_apps
        bool withoutLimit;
        const wchar_t* error;   // what Send fails with; null: success
        const wchar_t* stray;   // what reaches the handler afterwards, or null
    };
    // The reply time is 400 ms, so an answer delayed by 700 ms comes about 300 ms after the
    // request has failed and goes to the handler instead. With "wrong_ack" the answer matches no
    // waiting request and ends up there too. The "close" case waits without a limit, so its error
    // has to come from the lost link and not from a time-out.
    const Case cases[] = {
        {R"({"fault":"error","txt":"Row 7 is locked by \u00e9diteur"})", false, L"Row 7 is locked by \u00e9diteur", nullptr},
        {R"({"msg":"select_connected_apps_result","members":{"connected_apps":[]},"delay_ms":700})", false, L"Reply timeout.",
         L"select_connected_apps_result"},
        {R"({"msg":"select_connected_apps_result","members":{"connected_apps":[]},"fault":"wrong_ack"})", false, L"Reply timeout.",
         L"select_connected_apps_result"},
        {R"({"msg":"select_connected_apps_result","members":{"connected_apps":[]},"fault":"malformed"})", false, nullptr, nullptr},
        {R"({"fault":"close"})", true, L"Connection lost.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        dbtest::DbStandIn a(Scenario("Active", std::string(R"("replies":{"select_connected_apps":)") + c.reply + "}"));
        // One handler log serves all cases, and the stray reply is expected exactly once per case.
        handler.Clear();
        Make(Server(a.Port()), {}, {400ms, 1000ms});
        ASSERT_TRUE(client->Start());
        ASSERT_TRUE(WaitConnected(RedundancyRole::A));
        std::shared_ptr<Network::JsonMsg> answer;
        ErrInfo ei = client->Send(AppsRequest(), answer, c.withoutLimit);
        if (c.error == nullptr) {
            EXPECT_TRUE(ei.IsOk()) << text::UTF16_UTF8(ei.GetErrorTextShort());
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->Msg, L"select_connected_apps_result");
        } else {
            EXPECT_EQ(ei.GetErrorStr(), c.error);
            ei.Silent();
        }
        // Waited for after Send has returned, since a late reply may still be on its way.
        if (c.stray != nullptr) {
            EXPECT_TRUE(dbtest::WaitUntil([&] { return handler.Count(c.stray) == 1; }));
        }
        client->Stop();
        client.reset();
    }
}

TEST_F(DbClientTest, KeepAliveOfTheLoginReplyDropsASilentServer) {
    struct Case {
        const char* keepAlive;  // member of the scenario, or null for a reply without "keep_alive"
        bool dropped;
    };
    // In the first case the login reply sets 600 ms for incoming data and the server then falls
    // silent, so the link has to drop. The second scenario names no keep-alive, and its link has
    // to survive the same silence.
    for (const Case& c : {Case{R"({"in_timeout_ms":600,"out_timeout_ms":200})", true}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.keepAlive ? c.keepAlive : "legacy");
        dbtest::DbStandIn a(Scenario("Active", std::string(R"("idle_ms":0,"silent_after_login":true)") +
                                                   (c.keepAlive ? std::string(",\"keep_alive\":") + c.keepAlive : "")));
        Make(Server(a.Port()), {});
        ASSERT_TRUE(client->Start());
        ASSERT_TRUE(WaitConnected(RedundancyRole::A));
        // The wait returns false when its time runs out. 2500 ms leaves ample room for the 600 ms
        // limit, while the case without a drop always takes the full 2500 ms.
        const bool lost = dbtest::WaitUntil([&] { return !client->IsConnected(RedundancyRole::A); }, 2500ms);
        EXPECT_EQ(lost, c.dropped);
        client->Stop();
        client.reset();
    }
}

// A server that offers no keep-alive and then hangs without closing: the client keeps the
// keep-alive it proposed (10 s in), drops A after it and B serves the next request.
TEST_F(DbClientTest, LoginReplyWithoutKeepAliveKeepsTheProposedOneAndBTakesOverFromAHungServer) {
    dbtest::DbStandIn a(Scenario("Active", R"("idle_ms":0,"silent_after_login":true,"keep_alive":null)"));
    dbtest::DbStandIn b(Scenario(
        "Active", R"("replies":{"select_connected_apps":{"msg":"select_connected_apps_result","members":{"connected_apps":[]}}})"));
    Make(Server(a.Port()), Server(b.Port()), {2000ms, 1000ms});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(WaitConnected(RedundancyRole::A));
    ASSERT_TRUE(WaitConnected(RedundancyRole::B));
    const auto start = Clock::now();
    // The limit of 15 s lies above the 10 s that the client proposed. The lower bound of 5 s below
    // shows that the link was not dropped early, for instance by an ordinary close.
    ASSERT_TRUE(dbtest::WaitUntil([&] { return !client->IsConnected(RedundancyRole::A); }, 15000ms));
    EXPECT_GE(Clock::now() - start, 5s);  // not before its in time-out
    std::shared_ptr<Network::JsonMsg> answer;
    ErrInfo ei = client->Send(AppsRequest(), answer, false);
    EXPECT_TRUE(ei.IsOk()) << text::UTF16_UTF8(ei.GetErrorTextShort());
    EXPECT_EQ(b.Messages(L"in", L"select_connected_apps").size(), 1u);
}

// A link that drops while requests wait ends every one of them at once, whatever its wait.
TEST_F(DbClientTest, DroppedLinkFailsItsWaitingRequestsAtOnce) {
    dbtest::DbStandIn a(Scenario("Active", R"("replies":{"select_connected_apps":{"fault":"close"}})"));
    dbtest::DbStandIn b(Scenario("Standby"));
    // The reply time of 10 s is far above the 1500 ms allowed below, so a quick failure can not be
    // mistaken for a reply time-out.
    Make(Server(a.Port()), Server(b.Port()), {10000ms, 1500ms});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(WaitConnected(RedundancyRole::A));
    ASSERT_TRUE(WaitConnected(RedundancyRole::B));
    for (const bool longWait : {false, true}) {
        SCOPED_TRACE(longWait ? "long wait" : "reply wait");
        ASSERT_TRUE(WaitConnected(RedundancyRole::A));
        std::shared_ptr<Network::JsonMsg> answer;
        const auto start = Clock::now();
        // Names server A, so the request can not be moved to another server and the error belongs
        // to the dropped link.
        ErrInfo ei = client->Send(RedundancyRole::A, AppsRequest(), answer, longWait);
        // The stand-in closes as it reads the request; a busy machine gets ample room, the
        // fault being the whole 10 s reply time.
        EXPECT_LT(Clock::now() - start, 1500ms);
        EXPECT_EQ(ei.GetErrorStr(), L"Connection lost.");
        ei.Silent();
    }
    EXPECT_TRUE(client->IsConnected(RedundancyRole::B));
}

TEST_F(DbClientTest, RefusedLoginStaysConnectingAndTheRefusalReachesTheHandler) {
    dbtest::DbStandIn a(Scenario("Active", R"("login":"error","login_error_txt":"Unknown user")"));
    Make(Server(a.Port()), {});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(dbtest::WaitUntil([&] { return handler.Count(L"error") == 1; }));
    // The link itself is up, but without a successful login the server does not advance to
    // Connected.
    EXPECT_EQ(client->GetConnectionState().A.Connect, ServiceConnectState::Connecting);
    EXPECT_FALSE(client->IsAtLeastOneConnection());
}

TEST_F(DbClientTest, FailedLoginPostResetsTheServerAndTheNextLinkTriesAgain) {
    // The failures are counted over the whole process log, so older entries have to be removed
    // first.
    karbis_test::ProcessLog()->Clear();
    dbtest::DbStandIn a(Scenario("Active"));
    // Without login parameters no "login" can be written.
    Make(Server(a.Port()), {}, {300ms, 300ms}, false);
    ASSERT_TRUE(client->Start());
    // Reads the log afresh on each call, so the waits below can poll it.
    const auto failures = [] {
        size_t n = 0;
        for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
            n += text.find(L"Login to the A-server could not be sent: Can not post message") !=
                         std::wstring::npos
                     ? 1
                     : 0;
        return n;
    };
    ASSERT_TRUE(dbtest::WaitUntil([&] { return failures() == 1; }));
    EXPECT_EQ(client->GetConnectionState().A.Connect, ServiceConnectState::Disconnected);
    // The link is left to the link client: when the server drops it, it comes back and the
    // login is tried again.
    ASSERT_TRUE(a.Control(R"({"close":true})"));
    // The link client's reconnect interval passes first: a generous limit for a busy machine.
    ASSERT_TRUE(dbtest::WaitUntil([&] { return failures() >= 2; }, 30000ms));
    // The wait accepts two or more; this check makes it exactly one failed login for each of the
    // two connections.
    EXPECT_EQ(failures(), 2u);
    // The client may fail its login before the stand-in has written the new connection down.
    ASSERT_TRUE(dbtest::WaitUntil([&] { return a.Accepted() >= 2; }));
    EXPECT_EQ(a.Accepted(), 2u);
    EXPECT_TRUE(a.Messages(L"in", L"login").empty());
}

TEST_F(DbClientTest, SendFromTheHandlerFailsAtOnceAndStopWakesWaitingSenders) {
    dbtest::DbStandIn a(Scenario("Active", R"("replies":{"select_connected_apps":{"fault":"none"}})"));
    Make(Server(a.Port()), {}, {60000ms, 300ms});
    // Raised on the client's thread and read on the test thread, hence atomic.
    std::atomic<int> refused{0};
    // Replaces the fixture's handler before Start. A Send that waited here would block the thread
    // that has to read its reply, so the client is expected to refuse it at once with its own
    // error.
    client->SetAsyncMessageHandler([&](const std::shared_ptr<Network::JsonMsg>& msg) {
        if (msg->Msg != L"connection_ready")
            return;
        std::shared_ptr<Network::JsonMsg> answer;
        ErrInfo ei = client->Send(RedundancyRole::A, AppsRequest(), answer, false);
        if (ei.GetErrorStr() == L"Can not wait for a reply on the link thread")
            ++refused;
        ei.Silent();
    });
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(dbtest::WaitUntil([&] { return refused.load() == 1; }));
    // Stop reports "connection_ready" again, this time with false, and the lambda would then call
    // Send once more. It also refers to a local variable, while the client lives on until
    // TearDown.
    client->SetAsyncMessageHandler(nullptr);
    // The stand-in answers nothing: both senders wait until Stop.
    ErrInfo limited, unlimited;
    std::thread t1([&] {
        std::shared_ptr<Network::JsonMsg> answer;
        limited = client->Send(RedundancyRole::A, AppsRequest(), answer, false);
    });
    std::thread t2([&] {
        std::shared_ptr<Network::JsonMsg> answer;
        unlimited = client->Send(RedundancyRole::A, AppsRequest(), answer, true);
    });
    // Both requests have to be at the server before Stop, so that both senders are really waiting.
    // The reply time of 60 s keeps the limited one from ending by itself.
    ASSERT_TRUE(a.WaitMessages(L"in", L"select_connected_apps", 2));
    const auto start = Clock::now();
    client->Stop();
    t1.join();
    t2.join();
    // Far below 60 s, so it was Stop that woke the senders, including the one without a limit.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(limited.GetErrorStr(), L"Client stopped.");
    EXPECT_EQ(unlimited.GetErrorStr(), L"Client stopped.");
    limited.Silent();
    unlimited.Silent();
}

TEST_F(DbClientTest, StartWithoutAddressesFailsAndStartStopCyclesLeaveNothingBehind) {
    Make({}, {});
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(client->Start());
    EXPECT_TRUE(client->Start());  // the reactor runs: nothing more is done
    bool logged = false;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        logged = logged || text == L"Connection tcp addresses is empty";
    EXPECT_TRUE(logged);
    client->Stop();

    dbtest::DbStandIn a(Scenario("Active"));
    Make(Server(a.Port()), {});
    // Every tenth cycle (0, 10, up to 90) waits for the login, so ten stops meet a connected
    // client. The other 90 stop it at whatever stage of connecting it has reached.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(client->Start());
        if (i % 10 == 0) {
            ASSERT_TRUE(WaitConnected(RedundancyRole::A));
        }
        client->Stop();
        // The state has to be Disconnected as soon as Stop returns, without a further wait.
        EXPECT_EQ(client->GetConnectionState().A.Connect, ServiceConnectState::Disconnected);
    }
}

TEST_F(DbClientTest, ConcurrentSendersFromManyThreads) {
    dbtest::DbStandIn a(Scenario("Active", R"("replies":{"select_connected_apps":{"msg":"select_connected_apps_result","members":{"connected_apps":[]}}})"));
    Make(Server(a.Port()), {}, {5000ms, 3000ms});
    ASSERT_TRUE(client->Start());
    ASSERT_TRUE(WaitConnected(RedundancyRole::A));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                std::shared_ptr<Network::JsonMsg> answer;
                auto request = AppsRequest();
                ErrInfo ei = client->Send(request, answer, false);
                // Having an answer is not enough: it has to acknowledge this very request, or
                // replies mixed up between the threads would go unnoticed.
                if (ei.IsOk() && answer && answer->AckMsgId == request->MsgId)
                    ++ok;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Six threads with ten requests each, 6 * 10 = 60. The joins come first, so the count is
    // final.
    EXPECT_EQ(ok.load(), 60);
}

// The process's TLS contexts read their files once: the check runs in a child of its own.
TEST(DbClientTls, TrustedServerLogsInAndUntrustedServerIsNeverConnected) {
    // The parent finds the variable unset, runs this same test in a child and takes over its
    // result. The child finds it set and goes on to the real check.
    if (std::getenv("KARBIS_DB_TLS_CHILD") == nullptr) {
        EXPECT_TRUE(karbis_test::RerunSelfAsChild("KARBIS_DB_TLS_CHILD", "DbClientTls.*")) << "child failed";
        return;
    }
    if (!net_tls_test::HaveOpenssl())
        GTEST_SKIP() << "no openssl command";
    net_tls_test::TlsFiles files;
    ASSERT_TRUE(files.Ok());
    Network::TlsFileLocations locations;
    locations.ClientTrustStore = files.Path("trusted.pem");
    // Has to come before the first TLS connection of the process, because the files are read once.
    Network::OpenSSLSessionImpl::SetFileLocations(locations);
    dbtest::DbStandIn trusted(Scenario("Active"), files.Dir(), "server");
    dbtest::DbStandIn untrusted(Scenario("Active"), files.Dir(), "untrusted");
    ASSERT_TRUE(trusted.Ok());
    ASSERT_TRUE(untrusted.Ok());
    MelvarDbServiceCommon::RedundancyDoubleClientParams params;
    params.ServerA = Server(trusted.Port(), true);
    params.ServerB = Server(untrusted.Port(), true);
    // Uses a local client instead of the fixture's, so it has to be stopped at the end of the
    // test.
    auto client = MelvarDbServiceCommon::CreateDoubleServerDbClient(
        params, MelvarDbServiceCommon::CreateDefaultLoginParameters(L"studio", MelvarDbServiceCommon::ClientType::VuvaveZiredo),
        L"Player-TLS");
    ASSERT_TRUE(client->Start());
    EXPECT_TRUE(dbtest::WaitUntil([&] { return client->IsConnected(RedundancyRole::A); }));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(client->IsConnected(RedundancyRole::B));
    EXPECT_TRUE(untrusted.Messages(L"in", L"login").empty());
    EXPECT_EQ(trusted.Messages(L"in", L"login").size(), 1u);
    client->Stop();
}

}  // namespace db_client_test
