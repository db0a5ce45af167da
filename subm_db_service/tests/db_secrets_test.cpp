/*
 * Sends two messages with passwords through a real loopback link, with the test itself acting as
 * the service at the far end. The link's callbacks store what arrives in a receiver under a mutex,
 * and the test thread waits there for the connection and for the echoed messages. Only after the
 * link has stopped are the recorded log texts searched, so late records are included. The search
 * also counts the message records, because a log with nothing in it would otherwise pass.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonMsgFactory.h"
#include "JsonMsg/JsonMsgLogin.h"
#include "JsonMsg/JsonMsgServiceSettings.h"
#include "RecordingDebugLog.h"
#include "db_test_util.h"
#include "json/IJsonTcpManager.h"
#include "net_test_peers.h"
#include "network/INetManager.h"

namespace {

// The quote and the space make the JSON text differ from the plain password. The parts looked for
// in the log, "Pa55" and "S3cret", hold no character that needs escaping, so they are found in
// either form.
const std::wstring kLoginPassword = L"Pa55 w\"0rd";
const std::wstring kDbPassword = L"Db-S3cret;x";

// One JSON text from the peer's socket up to its NUL, or what came within the time-out.
std::string ReadDbLinkText(int fd) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        // Short waits of 100 ms let the loop look at the 5 s limit again even when nothing
        // arrives.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // Reading byte by byte stops exactly at the NUL, so the start of a following message stays
        // in the socket for the next call.
        if (::recv(fd, &c, 1, 0) != 1 || c == '\0')
            break;
        text += c;
    }
    return text;
}

// Passes events from the link's callbacks to the waiting test. The state is changed under the
// mutex and then notified, and the waits test that state, so an event that comes before the wait
// is not lost.
class DbLinkReceiver : public Network::IJsonTcpReceiver {
public:
    void OnAccept(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnConnect(const std::shared_ptr<Network::IJsonTcpConnect>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
        cv.notify_all();
    }
    void OnDisconnect(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnMsgReceived(const std::shared_ptr<Network::IJsonTcpConnect>&,
                       const std::shared_ptr<Network::JsonMsg>& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(msg);
        cv.notify_all();
    }
    void OnError(const std::shared_ptr<Network::IJsonTcpConnect>&, const ErrInfo&) override {}

    bool WaitConnected() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return connected; });
    }
    // The count is a minimum and covers messages since the receiver was made; false means 5 s went
    // by without reaching it.
    bool WaitCount(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= count; });
    }

    // Guards both messages and connected.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Network::JsonMsg>> messages;
    bool connected = false;
};

}  // namespace

// A "login" and a "service_settings_result_msg" travel over a JSON-over-TCP link with the
// database-service factory, both ways, while the link logs every message at the highest level:
// the wire and the received objects carry the passwords, the log names the messages but neither
// password.
TEST(DbSecrets, LinkLogsCarryNoPasswordsAtTheHighestLevel) {
    auto log = karbis_test::ProcessLog();
    // The link's records on at the highest level for this test only, also when it fails early.
    struct LinkLogOn {
        // SetLogLevel returns the level it replaces, so saving the old one and raising it is a
        // single step.
        explicit LinkLogOn(karbis_test::RecordingDebugLog& l) : log(l), oldLevel(l.SetLogLevel(10)) {
            log.SetStreamState(L"JsonTcpManager", 2);
        }
        ~LinkLogOn() {
            log.SetLogLevel(oldLevel);
            log.SetStreamState(L"JsonTcpManager", 0);
        }
        karbis_test::RecordingDebugLog& log;
        int32_t oldLevel;
    };
    // Records from before this point would spoil the exact counts at the end.
    log->Clear();
    {
        // Declared first in the block, so it is destroyed last and logging stays on while the link
        // is taken down.
        LinkLogOn logOn(*log);
        std::unique_ptr<Network::INetManager> reactor(
            Network::NetFactory::CreateNetManager(L"DbSecretsTest", true, 0, false));
        auto manager =
            Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"DbLink"}, 1, *reactor, nullptr);
        DbLinkReceiver receiver;
        Network::JsonTcpManagerInfo info;
        // Only a plain pointer is handed over, so the receiver has to live until the link makes no
        // more callbacks.
        info.Receiver = &receiver;
        // Without this factory the received texts could not become the message classes that the
        // casts below expect.
        info.MsgFactory = Network::GetJsonBlockMsgFactory();
        ASSERT_TRUE(manager->Init(info).IsOk());
        ASSERT_TRUE(manager->Start().IsOk());
        net_test::Listener service;
        std::shared_ptr<Network::IJsonTcpConnect> conn;
        ASSERT_TRUE(manager
                        ->CreateClientConnect(conn, Network::SockAddr(), net_test::Loopback(service.Port()),
                                              L"A0", false)
                        .IsOk());
        const int peer = service.Accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(receiver.WaitConnected());  // posting needs the connection's own side up

        auto login = std::make_shared<Network::JsonMsgLogin>();
        login->LoginParameters = MelvarDbServiceCommon::CreateDefaultLoginParameters(
            L"karbis", MelvarDbServiceCommon::ClientType::VuvaveZiredo);
        login->Login = L"player-login";
        login->Password = kLoginPassword;
        auto settings = std::make_shared<Network::JsonMsgServiceSettingsResult>();
        settings->Settings.DbConfig.DbUser = L"db-user";
        settings->Settings.DbConfig.DbPassword = kDbPassword;
        // One message is posted, read, compared and echoed before the next one starts. That fixes
        // the order at the receiver: the login is item 0 and the settings are item 1.
        for (const std::shared_ptr<Network::JsonMsg>& msg :
             {std::shared_ptr<Network::JsonMsg>(login), std::shared_ptr<Network::JsonMsg>(settings)}) {
            ASSERT_TRUE(conn->Post(msg).IsOk());
            const std::string wire = ReadDbLinkText(peer);
            std::wstring sent;
            ASSERT_TRUE(msg->ToString(sent).IsOk());
            EXPECT_EQ(wire, text::UTF16_UTF8(sent));  // the wire keeps the password
            // The read dropped the NUL that ends a message, so it is added again for the link to
            // see a complete text.
            net_test::WriteAll(peer, wire + '\0');    // and the service sends the same back
        }
        // The echoes arrive on the link's own time, so the items may be looked at only after both
        // are in.
        ASSERT_TRUE(receiver.WaitCount(2));
        auto* loginBack = dynamic_cast<Network::JsonMsgLogin*>(receiver.messages[0].get());
        auto* settingsBack = dynamic_cast<Network::JsonMsgServiceSettingsResult*>(receiver.messages[1].get());
        ASSERT_NE(loginBack, nullptr);
        ASSERT_NE(settingsBack, nullptr);
        EXPECT_EQ(loginBack->Password, kLoginPassword);
        EXPECT_EQ(settingsBack->Settings.DbConfig.DbPassword, kDbPassword);
        // The link is shut down before the log is searched, so that its last records are in the
        // log by then.
        conn->Disconnect();
        ::close(peer);
        manager->Stop();
    }

    size_t posts = 0;
    size_t receipts = 0;
    for (const std::wstring& text : log->Texts()) {
        // Each recorded text is searched, not only those that belong to the two messages.
        EXPECT_EQ(text.find(L"Pa55"), std::wstring::npos) << text::UTF16_UTF8(text);
        EXPECT_EQ(text.find(L"S3cret"), std::wstring::npos) << text::UTF16_UTF8(text);
        // The login name and the database user mark a record that shows message content. They are
        // not secret, so they must still be there when the password is left out.
        const bool names =
            text.find(L"player-login") != std::wstring::npos || text.find(L"db-user") != std::wstring::npos;
        // A bool adds 0 or 1. Two messages, each posted once and echoed once, give 2 and 2; a
        // further record of the same content would fail as well.
        posts += names && text.find(L"==> post: ") != std::wstring::npos;
        receipts += names && text.find(L"<== recv: ") != std::wstring::npos;
    }
    EXPECT_EQ(posts, 2u);
    EXPECT_EQ(receipts, 2u);
}
