// JSON over TCP against stand-in peers written with plain blocking sockets on 127.0.0.1:
// framing of messages and binary packets, requests and replies, keep-alive, hostile input,
// binary pipes and the log text.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "child_program.h"
#include "json/IJsonTcpManager.h"
#include "json/JsonTcpManager.h"
#include "json/PacketPipe.h"
#include "json/json_value.h"
#include "net_test_peers.h"
#include "net_tls_peers.h"
#include "network/INetManager.h"
#include "ssl/OpenSSLSessionImpl.h"
#include "text/text_conv.h"

namespace json_tcp_test {

// Ends a JSON text with the 0x00 that closes it on the wire. Adding the character '\0' makes the
// string one byte longer; adding the literal "\0" would add nothing, as it would be read as an
// empty C string.
std::string Z(const std::string& text) {
    return text + '\0';
}

// Frames a binary packet: 0xFF, 0x00, the payload length in two bytes with the low byte first,
// then the payload. A payload of 300 bytes (0x012C) gets the header FF 00 2C 01. The header has
// room for lengths up to 65535; the higher bits of a longer one would be cut off here.
std::string Bin(const std::string& payload) {
    std::string h(4, '\0');
    h[0] = '\xFF';
    h[2] = static_cast<char>(payload.size() & 0xFF);
    h[3] = static_cast<char>((payload.size() >> 8) & 0xFF);
    return h + payload;
}

// Reads up to n bytes that arrive within timeoutMs.
std::string ReadSome(int fd, size_t n, int timeoutMs) {
    std::string out;
    // One deadline covers the whole call, however many pieces the data comes in. The result is
    // shorter than n after the time-out or when the peer closes, so callers compare the content
    // instead of checking for an error.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        // Never takes more than the n bytes asked for. What follows stays in the socket for the
        // next read, which lets a test read a text first and its attachment afterwards.
        const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// One JSON text up to its 0x00 (the 0x00 dropped), or empty after the time-out.
std::string ReadText(int fd, int timeoutMs = 5000) {
    // Reads byte by byte so that nothing behind the 0x00 is consumed. The time-out starts anew for
    // each byte, and a text cut off by the time-out or by a close is thrown away, not returned in
    // part.
    std::string out;
    for (;;) {
        const std::string c = ReadSome(fd, 1, timeoutMs);
        if (c.empty())
            return std::string();
        if (c[0] == '\0')
            return out;
        out += c;
    }
}

uint32_t MsgIdOf(const std::string& text) {
    if (text.empty()) {
        ADD_FAILURE() << "no message arrived";
        return 0;
    }
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), v)) << text;
    return v.TryGet<unsigned int>(L"msg_id", 0u);
}

// True when the peer closed its end within timeoutMs.
bool PeerClosed(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Data that still arrives is read and thrown away, because a close becomes visible only behind
    // it. An orderly close (recv gives 0) and a reset (recv gives -1) both count. The 50 ms poll
    // slices let the loop look at the deadline again.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
            if (got <= 0)
                return true;
        }
    }
    return false;
}

// Records what the manager reports. The callbacks come in while the test thread waits, so each one
// writes its record under the mutex and wakes Wait; tests then look at events, messages and
// errors. A message is recorded in events as "msg:" and its kind, the other callbacks by a fixed
// word such as "accept".
class Receiver : public Network::IJsonTcpReceiver {
public:
    void OnAccept(const std::shared_ptr<Network::IJsonTcpConnect>& conn) override { Add("accept", conn); }
    void OnConnect(const std::shared_ptr<Network::IJsonTcpConnect>& conn) override { Add("connect", conn); }
    void OnDisconnect(const std::shared_ptr<Network::IJsonTcpConnect>& conn) override { Add("disconnect", conn); }
    void OnMsgReceived(const std::shared_ptr<Network::IJsonTcpConnect>& conn,
                       const std::shared_ptr<Network::JsonMsg>& msg) override {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            messages.push_back(msg);
            events.push_back("msg:" + text::UTF16_UTF8(msg->Msg));
            last = conn;
            cv.notify_all();
        }
        // Runs after the block above has released the mutex, so the connection's code is not
        // entered with the recorder locked.
        if (answerPings && msg->Msg == L"ping")
            (void)conn->Post(Answer(*msg)).Silent();
    }
    // What a server of ours answers a request with.
    static std::shared_ptr<Network::JsonMsg> Answer(const Network::JsonMsg& request) {
        // The reply is tied to its request by number alone: AckMsgId takes the request's MsgId and
        // travels as "ack_msg_id". Static, so that PingServer can give the same answer without a
        // Receiver.
        auto ok = std::make_shared<Network::JsonMsgOk>();
        ok->AckMsgId = request.MsgId;
        return ok;
    }
    void OnError(const std::shared_ptr<Network::IJsonTcpConnect>& conn, const ErrInfo& error) override {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        errors.push_back(error.GetErrorStr());
        events.push_back("error");
        last = conn;
        cv.notify_all();
    }
    // The predicate runs with the mutex held, so it may read the fields directly. Don't call Wait
    // while already holding the mutex: the wait gives up one level of the recursive lock, and the
    // callbacks would stay blocked. On time-out the result is the predicate's last value.
    bool Wait(const std::function<bool()>& pred, int timeoutMs = 5000) {
        std::unique_lock<std::recursive_mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    size_t Count(const std::string& event) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }

    // Recursive: Wait's predicates call Count.
    std::recursive_mutex mutex;
    // The _any form is needed because std::condition_variable works with std::mutex alone, not
    // with a recursive one.
    std::condition_variable_any cv;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<Network::JsonMsg>> messages;
    std::vector<std::wstring> errors;
    // The connection of the latest callback. Being a shared_ptr, it keeps that connection object
    // alive until another callback replaces it.
    std::shared_ptr<Network::IJsonTcpConnect> last;
    // Set before the first connection: every "ping" gets an "ok" that acknowledges it.
    bool answerPings = false;

private:
    void Add(const char* event, const std::shared_ptr<Network::IJsonTcpConnect>& conn) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        events.emplace_back(event);
        last = conn;
        cv.notify_all();
    }
};

// Collects what a pipe offers.
class PipeSink : public Network::IPacketPipeReceiver {
public:
    // The bytes are copied before reset() frees the packet. The pointer is passed by reference, so
    // the caller finds it empty afterwards: the sink has taken the packet.
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        packets.emplace_back(packet->GetDataPtr(), packet->GetDataSize());
        packet.reset();
        cv.notify_all();
    }
    // Counts from the creation of the sink, not from the last call: a test that expects two
    // packets twice waits for 2 and then for 4.
    bool WaitCount(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return packets.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> packets;
};

// Holds one manager on its own reactor, with a recorder and a plain listener as the other side. A
// test calls Start before Dial, because Dial waits for the "connect" that the manager reports to
// the receiver set there.
class JsonTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        reactor.reset(Network::NetFactory::CreateNetManager(L"JsonTcpTest", true, 0, false));
        // The 7 is the index that connections of this manager give back from GetIndex().
        manager = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"Test"}, 7, *reactor, nullptr);
    }
    void TearDown() override {
        for (int fd : fds)
            ::close(fd);
        // The manager works on the reactor it was given by reference, so it has to go first.
        manager.reset();
        reactor.reset();
    }
    // Takes the settings by value and puts the fixture's receiver in, whatever the caller had set.
    // A failed ASSERT leaves this helper but not the test that called it.
    void Start(Network::JsonTcpManagerInfo info = {}) {
        info.Receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
        ASSERT_TRUE(manager->Start().IsOk());
    }
    // A client connection to a stand-in peer; returns the peer's descriptor.
    int Dial(std::shared_ptr<Network::IJsonTcpConnect>& conn, const std::wstring& id = L"Peer") {
        // A test may dial again: wait for this connection's own "connect", not an earlier one.
        const size_t connectsBefore = receiver.Count("connect");
        // The final argument asks for TLS; the plain listener here needs false.
        ErrInfo ei = manager->CreateClientConnect(conn, Network::SockAddr(), net_test::Loopback(listener.Port()), id, false);
        EXPECT_TRUE(ei.IsOk()) << ei.GetErrorText().c_str();
        const int fd = listener.Accept();
        EXPECT_GE(fd, 0);
        // TearDown closes the descriptor, also when an ASSERT ends the test early. Callers must
        // not close it themselves.
        fds.push_back(fd);
        EXPECT_TRUE(receiver.Wait([&] { return receiver.Count("connect") > connectsBefore; }));
        return fd;
    }
    // Reaches counters such as ConnectCount() that the tests read from the concrete class. The
    // cast is unchecked and relies on the factory making a JsonTcpManager.
    Network::JsonTcpManager& Impl() { return static_cast<Network::JsonTcpManager&>(*manager); }

    // Declared first: it outlives every connection bound to its pipes.
    Network::PacketPipeManager pipes;
    std::unique_ptr<Network::INetManager> reactor;
    std::shared_ptr<Network::IJsonTcpManager> manager;
    // The manager keeps a plain pointer to this object, and members are destroyed in reverse
    // order, so the receiver would go before the manager. The explicit reset in TearDown is what
    // keeps the order right.
    Receiver receiver;
    net_test::Listener listener;
    std::vector<int> fds;
};

// Text, attachment and binary packet share one byte stream, and the reader has to find the borders
// from the bytes alone. The same stream is sent whole and then in single bytes, and both rounds
// must give the same result.
TEST_F(JsonTcpTest, MessagesAndBinaryPacketsAreSplitInAnyOrderAndSlicing) {
    Start();
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    const int peer = Dial(conn);
    PipeSink sink;
    auto pipe = pipes.GetPipe(L"in", 1);
    pipe->AddReceiver(1, &sink);
    conn->SetRecvBinPipe(pipes, L"in");

    // Per round this gives three messages (ping, ok, get_metrics) and two packets ("first" and the
    // 300 bytes); the empty packet and "idle" produce nothing. The attachment FF 00 FF looks like
    // the start of a packet and contains a text end, so only the count in "att":3 tells that it is
    // data.
    const std::string stream = Z(R"({"msg":"ping","msg_id":1})") + Bin("first") + Bin("") +
                               Z(R"({"msg":"ok","msg_id":2,"att":3})") + std::string("\xFF\x00\xFF", 3) + Bin(std::string(300, 'b')) +
                               Z(R"({"msg":"idle","msg_id":3})") + Z(R"({"msg":"get_metrics","msg_id":4})");
    // Once in one write, then again one byte per write.
    net_test::WriteAll(peer, stream);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() >= 3; }));
    ASSERT_TRUE(sink.WaitCount(2));
    // Now headers, lengths, texts and attachments are all cut in the middle. The short pause makes
    // it likely that the bytes arrive in separate reads.
    for (char c : stream) {
        net_test::WriteAll(peer, std::string(1, c));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() >= 6; }));
    ASSERT_TRUE(sink.WaitCount(4));
    // Leaves time for a message too many to arrive; without it the exact count below could be
    // checked too early to catch one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::recursive_mutex> lock(receiver.mutex);
    ASSERT_EQ(receiver.messages.size(), 6u);  // "idle" is never handed on
    // The second round starts at messages[3] and packets[2], as a round adds three messages and
    // two packets.
    for (size_t round = 0; round < 2; ++round) {
        EXPECT_EQ(receiver.messages[round * 3]->Msg, L"ping");
        EXPECT_EQ(receiver.messages[round * 3 + 1]->Msg, L"ok");
        EXPECT_EQ(receiver.messages[round * 3 + 1]->Attachment, std::vector<uint8_t>({0xFF, 0x00, 0xFF}));
        EXPECT_EQ(receiver.messages[round * 3 + 2]->Msg, L"get_metrics");
        EXPECT_EQ(sink.packets[round * 2], "first");
        EXPECT_EQ(sink.packets[round * 2 + 1], std::string(300, 'b'));
    }
    EXPECT_EQ(receiver.messages[0]->PeerAddr, conn->GetTcpSocket()->GetTcpSockInfo().HostAddr);
    // The pipe was given the plain address of the local sink, so connection and user are taken off
    // it before the sink goes out of scope.
    conn->ClearBinPipes();
    pipe->Release(1);
}

// Send blocks until a message arrives whose "ack_msg_id" is the number of the request. Other
// traffic in between goes to the receiver, and an "error" reply is returned both as a message and
// as the ErrInfo.
TEST_F(JsonTcpTest, RequestsWaitForTheirReplyAndErrorRepliesBecomeErrors) {
    Start();
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    const int peer = Dial(conn);
    struct Case {
        const char* replyKind;  // the stand-in's answer
        const wchar_t* error;   // null: OK
    };
    const Case cases[] = {{"ok", nullptr}, {"error", L"no such block"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replyKind);
        // The peer needs its own thread because Send holds the test thread until the answer is
        // there.
        std::thread server([&] {
            const std::string request = ReadText(peer);
            // "req":1 marks a message whose sender waits for a reply; a posted message goes out
            // without it.
            EXPECT_NE(request.find("\"req\":1"), std::string::npos) << request;
            const uint32_t id = MsgIdOf(request);
            // An unrelated message first, then the answer.
            net_test::WriteAll(peer, Z(R"({"msg":"ping","msg_id":500})"));
            // For request 12 and the kind "ok" this sends
            // {"msg":"ok","msg_id":501,"ack_msg_id":12,"code":4,"txt":"no such block"}. Code and
            // text are present in both cases, so it is the kind that decides whether Send returns
            // an error.
            net_test::WriteAll(peer, Z(std::string(R"({"msg":")") + c.replyKind + R"(","msg_id":501,"ack_msg_id":)" +
                                       std::to_string(id) + R"(,"code":4,"txt":"no such block"})"));
        });
        std::shared_ptr<Network::JsonMsg> reply;
        ErrInfo ei = conn->Send(std::make_shared<Network::JsonMsgPing>(), reply);
        // Joined before the first ASSERT: leaving the scope with a joinable std::thread would
        // terminate the process.
        server.join();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(text::UTF16_UTF8(reply->Msg), c.replyKind);
        if (c.error == nullptr) {
            EXPECT_TRUE(ei.IsOk()) << ei.GetErrorText().c_str();
        } else {
            EXPECT_FALSE(ei.IsOk());
            EXPECT_EQ(ei.GetErrorStr(), c.error);
            ei.Silent();
        }
    }
    // Two messages are due, the unrelated ping from each of the two cases.
    ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() >= 2; }));
    std::lock_guard<std::recursive_mutex> lock(receiver.mutex);
    ASSERT_EQ(receiver.messages.size(), 2u);  // the replies went to the senders only
    EXPECT_EQ(receiver.messages[0]->Msg, L"ping");
    // An answered request must leave the table of waiting ones, or it would grow with the life of
    // the link.
    EXPECT_EQ(static_cast<Network::JsonTcpConnect&>(*conn).PendingRequests(), 0u);
}

// Nobody reads or answers on the peer's side while Send waits, so this test takes the full reply
// time of about 10 seconds.
TEST_F(JsonTcpTest, UnansweredRequestTimesOutAndItsLateReplyGoesToTheReceiver) {
    Start();
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    const int peer = Dial(conn);
    auto request = std::make_shared<Network::JsonMsgPing>();
    std::shared_ptr<Network::JsonMsg> reply;
    const auto start = std::chrono::steady_clock::now();
    ErrInfo ei = conn->Send(request, reply);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ei.IsOk());
    EXPECT_EQ(ei.GetErrorStr(), L"Reply timeout");
    ei.Silent();
    EXPECT_EQ(reply, nullptr);
    // The lower bound sits 100 ms under the 10 s reply time to allow for timer rounding; the upper
    // one leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::milliseconds(15000));
    // The request has been lying in the peer's socket buffer all along; it is read now to show
    // that it was really sent.
    EXPECT_EQ(MsgIdOf(ReadText(peer)), request->MsgId);
    // No one waits for this number any more, so the reply is treated like any other message and
    // handed to the receiver.
    net_test::WriteAll(peer, Z(R"({"msg":"ok","msg_id":9,"ack_msg_id":)" + std::to_string(request->MsgId) + "}"));
    ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() == 1; }));
    EXPECT_EQ(receiver.messages[0]->AckMsgId, request->MsgId);
}

// A wait whose answer can no longer come ends at once: the peer closes the link, or its answer
// cannot be read. Each case against the whole 10 s reply time.
TEST_F(JsonTcpTest, WaitingRequestEndsAtOnceWhenTheLinkDropsOrItsAnswerIsUnreadable) {
    Start();
    struct Case {
        const char* name;
        const char* answer;  // with the request's id as "ack_msg_id"; null: the peer closes
        const wchar_t* error;
    };
    // In the second and third case the message as a whole cannot be used, yet its "ack_msg_id" is
    // readable, and that is enough to find the waiting request and end it with the reason. The %u
    // takes the request's number.
    const Case cases[] = {
        {"peer closes", nullptr, L"Connection lost."},
        {"bad msg_id", R"({"msg":"ok","msg_id":"seven","ack_msg_id":%u})", L"Bad message received: "},
        {"unknown kind", R"({"msg":"no_such_kind","msg_id":8,"ack_msg_id":%u})", L"Can not create JsonMsg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Network::IJsonTcpConnect> conn;
        const int peer = Dial(conn);
        std::thread server([&] {
            const uint32_t id = MsgIdOf(ReadText(peer));
            if (c.answer == nullptr) {
                ::shutdown(peer, SHUT_RDWR);
                return;
            }
            char text[200];
            std::snprintf(text, sizeof(text), c.answer, id);
            net_test::WriteAll(peer, Z(text));
        });
        std::shared_ptr<Network::JsonMsg> reply;
        const auto start = std::chrono::steady_clock::now();
        ErrInfo ei = conn->Send(std::make_shared<Network::JsonMsgPing>(), reply);
        const auto waited = std::chrono::steady_clock::now() - start;
        server.join();
        // Far below the 10 s reply time, so a wait that simply ran out cannot pass.
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
        // rfind with position 0 can match at the very start only, which makes this a prefix test:
        // details may follow the expected words.
        EXPECT_EQ(ei.GetErrorStr().rfind(c.error, 0), 0u) << text::UTF16_UTF8(ei.GetErrorStr());
        ei.Silent();
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(static_cast<Network::JsonTcpConnect&>(*conn).PendingRequests(), 0u);
        // Later requests on a dropped link fail at once too.
        if (c.answer == nullptr) {
            ErrInfo late = conn->Send(std::make_shared<Network::JsonMsgPing>(), reply);
            EXPECT_FALSE(late.IsOk());
            late.Silent();
        }
        conn->Disconnect();
    }
    // An unreadable message that answers nobody's request reaches no one.
    EXPECT_EQ(receiver.messages.size(), 0u);
}

// Covers the one-way path: Post returns without waiting for a reply, and the attachment follows
// directly behind the text's 0x00.
TEST_F(JsonTcpTest, PostedMessagesReachThePeerAndOnlyTheFirstDisconnectActs) {
    Start();
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    const int peer = Dial(conn);
    auto msg = std::make_shared<Network::JsonMsgError>();
    msg->Code = 3;
    msg->Txt = L"x";
    msg->Attachment = {1, 0, 2};
    // Att announces the attachment's length on the wire and is set by hand to the three bytes
    // above. The 0 among them shows that the attachment is measured by this count and not ended by
    // a 0x00.
    msg->Att = 3;
    ASSERT_TRUE(conn->Post(msg).IsOk());
    const std::string text = ReadText(peer);
    EXPECT_EQ(text.find("\"req\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"att\":3"), std::string::npos) << text;
    // Works because ReadText stopped right behind the 0x00 and left these three bytes in the
    // socket.
    EXPECT_EQ(ReadSome(peer, 3, 2000), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(Impl().ConnectCount(), 1u);
    conn->Disconnect();
    // The second call must change nothing: the destroyed count below stays at 1.
    conn->Disconnect();
    EXPECT_TRUE(PeerClosed(peer, 2000));
    EXPECT_EQ(Impl().ConnectCount(), 0u);
    EXPECT_EQ(Impl().DestroyedCount(), 1u);
    // The owner ended it: the receiver hears nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver.Count("disconnect"), 0u);
    // Posting on an ended connection reports an error to the caller instead of losing the message
    // silently.
    ErrInfo late = conn->Post(msg);
    EXPECT_FALSE(late.IsOk());
    late.Silent();
}

TEST_F(JsonTcpTest, KeepAliveSendsIdleAndDropsASilentPeerOnceAfterItsTimeOut) {
    Network::JsonTcpManagerInfo info;
    // How long the peer may stay silent before it is dropped; the next value is how long our own
    // side may stay silent before it sends "idle". As 100 is below half of 600, the manager takes
    // both unchanged.
    info.KeepAlive.in_timeout_ms = 600;
    info.KeepAlive.out_timeout_ms = 100;
    Start(info);
    const uint16_t port = net_test::UnusedTcpPort();
    ASSERT_TRUE(manager->StartListen(net_test::Loopback(port), false).IsOk());
    // The silence is timed from the accept, which comes before this thread sees it: the clock
    // starts before the connect so that a slow wake-up cannot shorten what was measured.
    const auto start = std::chrono::steady_clock::now();
    const int peer = net_test::ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    fds.push_back(peer);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.Count("accept") == 1; }));
    std::string seen;
    // The test drives the keep-alive by calling IdleBackground itself, about every 50 ms, since
    // ReadSome waits that long. The peer reads but never writes, so it counts as silent. The 5 s
    // limit ends the loop if the drop never comes, and the upper bound below then fails.
    while (receiver.Count("disconnect") == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        manager->IdleBackground();
        seen += ReadSome(peer, 4096, 50);
    }
    const auto dropped = std::chrono::steady_clock::now() - start;
    EXPECT_GE(dropped, std::chrono::milliseconds(600));
    EXPECT_LT(dropped, std::chrono::milliseconds(3000));
    EXPECT_NE(seen.find("\"msg\":\"idle\""), std::string::npos) << seen;
    EXPECT_TRUE(PeerClosed(peer, 2000));
    // Further rounds after the drop must not report the same connection again.
    for (int i = 0; i < 5; ++i)
        manager->IdleBackground();
    EXPECT_EQ(receiver.Count("disconnect"), 1u);
    EXPECT_EQ(Impl().ConnectCount(), 0u);
}

TEST_F(JsonTcpTest, KeepAliveSettingsAreHalvedOnlyWhenOutIsHalfOfInOrMore) {
    struct Case {
        uint64_t in, out, wantOut;
    };
    // With in = 10000 the limit is 5000: 6000 is cut to it, 4000 stays. With in = 0 there is no
    // limit, so 6000 stays, and out = 0 stays 0. For 9 and 5 the half is the integer 4, and 5
    // becomes 4.
    const Case cases[] = {{10000, 6000, 5000}, {10000, 4000, 4000}, {0, 6000, 6000}, {10000, 0, 0}, {9, 5, 4}};
    for (const Case& c : cases) {
        // Made anew for each case and never started: Init alone adjusts the values, and Info()
        // shows the result.
        auto m = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L""}, 0, *reactor, nullptr);
        Network::JsonTcpManagerInfo info;
        info.KeepAlive = {c.in, c.out};
        ASSERT_TRUE(m->Init(info).IsOk());
        const auto& got = static_cast<Network::JsonTcpManager&>(*m).Info().KeepAlive;
        EXPECT_EQ(got.in_timeout_ms, c.in);
        EXPECT_EQ(got.out_timeout_ms, c.wantOut) << c.in << " " << c.out;
    }
}

TEST_F(JsonTcpTest, AcceptWhileNotStartedIsRefusedAndStopDisconnectsQuietly) {
    // Calls Init by hand because the fixture's Start would also start the manager, and the first
    // half needs it listening but not started.
    Network::JsonTcpManagerInfo info;
    info.Receiver = &receiver;
    ASSERT_TRUE(manager->Init(info).IsOk());
    const uint16_t port = net_test::UnusedTcpPort();
    ASSERT_TRUE(manager->StartListen(net_test::Loopback(port), false).IsOk());
    // The TCP connect itself succeeds, as the system completes it for a listening port. The
    // refusal shows as the close that follows.
    const int refused = net_test::ConnectLoopback(port);
    ASSERT_GE(refused, 0);
    fds.push_back(refused);
    EXPECT_TRUE(PeerClosed(refused, 3000));
    EXPECT_EQ(receiver.Count("accept"), 0u);

    ASSERT_TRUE(manager->Start().IsOk());
    const int a = net_test::ConnectLoopback(port);
    const int b = net_test::ConnectLoopback(port);
    fds.push_back(a);
    fds.push_back(b);
    ASSERT_TRUE(receiver.Wait([&] { return receiver.Count("accept") == 2; }));
    // An accepted connection is not outgoing, has no id, since ids are given when dialling, and
    // carries the manager's index 7.
    EXPECT_EQ(receiver.last->IsOutgoingConnection(), false);
    EXPECT_EQ(receiver.last->GetId(), L"");
    EXPECT_EQ(receiver.last->GetIndex(), 7u);
    // Checked straight after the call: when Stop returns, no connection may be left. The receiver
    // hears nothing of it, because the owner ended the links.
    manager->Stop();
    EXPECT_EQ(Impl().ConnectCount(), 0u);
    EXPECT_TRUE(PeerClosed(a, 3000));
    EXPECT_TRUE(PeerClosed(b, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver.Count("disconnect"), 0u);
    EXPECT_FALSE(manager->IsStarted());
}

// Hostile peers: each sends one kind of bad input; the link survives a malformed message and is
// ended for input over the bounds, and nothing throws into the reactor thread.
TEST_F(JsonTcpTest, HostileInputIsDroppedOrEndsTheLinkWithoutThrowing) {
    Network::JsonTcpManagerInfo info;
    // Small bounds, so that short inputs can pass them.
    info.MaxTextBytes = 4096;
    info.MaxAttachmentBytes = 1 << 16;
    Start(info);
    struct Case {
        std::string bytes;
        bool linkEnds;
    };
    // The cases that keep the link are complete texts with wrong content, where the 0x00 shows the
    // reader how to go on. The last two break a bound: an attachment of 65537 bytes is one more
    // than 1 << 16, and 5000 characters without a 0x00 are more than the 4096 allowed for a text.
    const Case cases[] = {
        {Z(R"({"msg":"ping","msg_id":"x"})"), false},
        {Z(R"({"msg":"ping"})"), false},
        {Z(R"({"msg":7,"msg_id":1})"), false},
        {Z(R"({"msg":"attach","msg_id":1,"leader_id":-4,"seg_count":1,"seg_number":0})"), false},
        {Z(R"({"msg":"metrics","msg_id":1,"Metrics":{"a":1}})"), false},
        {Z(R"({"msg":"unknown_kind","msg_id":1})"), false},
        {Z("{broken") + Bin("after-bad-text"), false},
        {Z(R"({"msg":"ok","msg_id":1,"att":-5})"), false},
        {Z(R"({"msg":"ok","msg_id":1,"att":65537})") + "abc", true},
        {std::string(5000, '{'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        // One receiver serves all cases, so its records start empty for each. The errors list is
        // not cleared, which is why the newest entry is the one compared below.
        receiver.messages.clear();
        receiver.events.clear();
        std::shared_ptr<Network::IJsonTcpConnect> conn;
        const int peer = Dial(conn);
        PipeSink sink;
        auto pipe = pipes.GetPipe(L"in", 1);
        pipe->AddReceiver(1, &sink);
        conn->SetRecvBinPipe(pipes, L"in");
        net_test::WriteAll(peer, c.bytes);
        if (c.linkEnds) {
            EXPECT_TRUE(PeerClosed(peer, 3000));
            ASSERT_TRUE(receiver.Wait([&] { return receiver.Count("error") == 1; }));
            EXPECT_EQ(receiver.errors.back(), L"Bad message received");
            EXPECT_EQ(conn->GetConnectState(), 0);
        } else {
            // A valid ping behind the bad input shows that the reader found the next message
            // border. That it is the only message recorded shows that the bad one was not handed
            // on.
            net_test::WriteAll(peer, Z(R"({"msg":"ping","msg_id":77})"));
            ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() == 1; }));
            EXPECT_EQ(receiver.messages[0]->MsgId, 77u);
            // The broken text ends at its 0x00, so the binary packet right behind it must still
            // reach the pipe.
            if (c.bytes.find("after-bad-text") != std::string::npos) {
                ASSERT_TRUE(sink.WaitCount(1));
                EXPECT_EQ(sink.packets[0], "after-bad-text");
            }
            EXPECT_EQ(receiver.Count("error"), 0u);
        }
        conn->ClearBinPipes();
        pipe->Release(1);
        conn->Disconnect();
    }
}

// A peer that sends its request and at once ends its sending (a half-close) still gets the
// answer: what is queued for it goes out before the connection ends. With data delivered on the
// service thread and on the post-processing thread; rounds, as the end may come with the request
// or after it.
TEST(JsonTcpHalfClose, AnswerQueuedAsThePeerFinishesStillArrives) {
    // Builds its own manager and reactor instead of using the fixture, because the thread that
    // delivers data is chosen when the reactor is created.
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "post-processing thread" : "service thread");
        Receiver receiver;
        receiver.answerPings = true;
        std::unique_ptr<Network::INetManager> reactor(
            Network::NetFactory::CreateNetManager(L"JsonTcpHalfClose", true, 0, async));
        auto manager = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"HalfClose"}, 1, *reactor, nullptr);
        Network::JsonTcpManagerInfo info;
        info.Receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
        ASSERT_TRUE(manager->Start().IsOk());
        const uint16_t port = net_test::UnusedTcpPort();
        ASSERT_TRUE(manager->StartListen(net_test::Loopback(port), false).IsOk());
        for (int round = 0; round < 20; ++round) {
            const int fd = net_test::ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            // Numbers 100 to 119, so an answer can be matched to its round.
            const std::string id = std::to_string(100 + round);
            net_test::WriteAll(fd, Z(R"({"msg":"ping","msg_id":)" + id + R"(,"req":1})"));
            ::shutdown(fd, SHUT_WR);
            const std::string answer = ReadText(fd);
            EXPECT_NE(answer.find("\"ack_msg_id\":" + id), std::string::npos) << "round " << round << ": " << answer;
            // Once the answer is out, the server has to close its own direction as well, or
            // half-closed links would pile up.
            EXPECT_TRUE(PeerClosed(fd, 3000));
            ::close(fd);
        }
        // Stop, then the manager, then the reactor: each step needs what the next one removes. The
        // receiver was declared first and outlives them.
        manager->Stop();
        manager.reset();
        reactor.reset();
    }
}

// A lean server for the flood: answers every "ping", keeps nothing.
class PingServer : public Network::IJsonTcpReceiver {
public:
    void OnAccept(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnConnect(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnDisconnect(const std::shared_ptr<Network::IJsonTcpConnect>&) override {}
    void OnMsgReceived(const std::shared_ptr<Network::IJsonTcpConnect>& conn,
                       const std::shared_ptr<Network::JsonMsg>& msg) override {
        ++pings;
        (void)conn->Post(Receiver::Answer(*msg)).Silent();
    }
    void OnError(const std::shared_ptr<Network::IJsonTcpConnect>&, const ErrInfo& error) override {
        error.Silent();
        ++errors;
    }
    // Atomic, because the callbacks count while the test thread may be reading.
    std::atomic<uint64_t> pings{0};
    std::atomic<int> errors{0};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (their allocator_interface.h, which GCC does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The memory the process holds: resident memory, or under a sanitizer (which holds freed memory
// back, so that resident memory says little) the heap bytes in use.
size_t MemoryInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The first two numbers in statm are the total and the resident size, both in pages, hence the
    // multiplication by the page size. If the file cannot be opened or read, the result is 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// A peer that sends 1,000,000 requests and never reads the answers: what waits unsent for it is
// bounded (16 MiB by default), past that its link is dropped with one record, and the server
// goes on serving others.
TEST(JsonTcpFlood, PeerThatNeverReadsLosesItsLinkAndTheServerStaysBounded) {
    PingServer server;
    std::unique_ptr<Network::INetManager> reactor(Network::NetFactory::CreateNetManager(L"JsonTcpFlood", true, 0, false));
    auto manager = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"Flood"}, 1, *reactor, nullptr);
    Network::JsonTcpManagerInfo info;
    info.Receiver = &server;
    ASSERT_TRUE(manager->Init(info).IsOk());
    ASSERT_TRUE(manager->Start().IsOk());
    const uint16_t port = net_test::UnusedTcpPort();
    ASSERT_TRUE(manager->StartListen(net_test::Loopback(port), false).IsOk());
    // The process log is shared by the tests, so it is emptied before the records about the
    // dropped link are counted.
    karbis_test::ProcessLog()->Clear();
    // Taken with the server already running, so its own set-up is not counted as growth.
    const size_t startMemory = MemoryInUse();

    const int flood = net_test::ConnectLoopback(port);
    ASSERT_GE(flood, 0);
    // Limits a blocked send to 30 seconds. If the server neither read on nor dropped the link, the
    // sender would otherwise hang and the join below with it.
    const timeval sendLimit{30, 0};
    ::setsockopt(flood, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        std::string batch;
        // 1000 batches of 1000 requests, numbered b * 1000 + k + 1, which runs from 1 to
        // 1,000,000.
        for (int b = 0; b < 1000; ++b) {
            batch.clear();
            for (int k = 0; k < 1000; ++k)
                batch += Z(R"({"msg":"ping","msg_id":)" + std::to_string(b * 1000 + k + 1) + "}");
            size_t off = 0;
            while (off < batch.size()) {
                // send may take part of the batch, hence the offset. MSG_NOSIGNAL turns a write to
                // the dropped link into an error return; without it SIGPIPE would end the whole
                // test process.
                const ssize_t n = ::send(flood, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    done = true;
                    return;
                }
                off += static_cast<size_t>(n);
            }
            // Counts a batch once it has been handed over completely, so a link lost on the way
            // leaves the total below 1,000,000.
            sent += 1000;
        }
        done = true;
    });
    // Sampled every 5 ms while the flood runs, since the memory may be given back once the link is
    // gone.
    size_t peakMemory = startMemory;
    while (!done.load()) {
        peakMemory = std::max(peakMemory, MemoryInUse());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sender.join();
    EXPECT_TRUE(PeerClosed(flood, 10000));
    ::close(flood);
    EXPECT_EQ(server.errors.load(), 1);
    EXPECT_LT(sent.load(), 1000000);  // the link went before all were sent
    size_t records = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        records += text.find(L"the connection is dropped") != std::wstring::npos ? 1 : 0;
    EXPECT_EQ(records, 1u);
    // 32 MiB is twice the bound on unsent data, which leaves as much again for buffers and other
    // overhead.
    EXPECT_LT(peakMemory, startMemory + (size_t(32) << 20)) << "start " << startMemory << ", peak " << peakMemory;

    // Others are still served.
    const int other = net_test::ConnectLoopback(port);
    ASSERT_GE(other, 0);
    net_test::WriteAll(other, Z(R"({"msg":"ping","msg_id":4242})"));
    EXPECT_NE(ReadText(other).find("\"ack_msg_id\":4242"), std::string::npos);
    ::close(other);
    manager->Stop();
    manager.reset();
    reactor.reset();
}

// Sends secrets in both directions with full logging and then searches every record for them,
// while the wire must still carry the password unchanged.
TEST_F(JsonTcpTest, LogsCarryNoSecretsAtTheHighestLevel) {
    auto log = karbis_test::ProcessLog();
    karbis_test::ScopedLogLevel logged(10, {{L"JsonTcpManager", 2}});
    // A manager made now reads the switch.
    manager = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"Test"}, 7, *reactor, nullptr);
    Start();
    // Emptied after the start, so the records examined come from the connection and its two
    // messages.
    log->Clear();
    std::shared_ptr<Network::IJsonTcpConnect> conn;
    const int peer = Dial(conn);

    class LoginMsg : public Network::JsonMsg {
    public:
        LoginMsg() : JsonMsg(L"login") {}
        ErrInfo Serialize(JSON::Value& out) const override {
            // The base class writes the common fields first; the two own fields are then added to
            // the same object.
            ErrInfo ei = JsonMsg::Serialize(out);
            out[L"user"] = L"admin";
            out[L"password"] = L"hunter2-out";
            return ei;
        }
    };
    ASSERT_TRUE(conn->Post(std::make_shared<LoginMsg>()).IsOk());
    EXPECT_NE(ReadText(peer).find("hunter2-out"), std::string::npos);  // the wire keeps it
    // One secret sits under a longer, mixed-case name and one under a plain "token". Neither is a
    // field a ping needs, so the raw incoming text must be masked, not just known fields.
    net_test::WriteAll(peer, Z(R"({"msg":"ping","msg_id":5,"DbPassword":"hunter2-in","token":"tok-in"})"));
    ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() == 1; }));
    conn->Disconnect();
    // These two flags prove that both directions were logged at all. With an empty log the search
    // for secrets would pass without testing anything.
    bool sawPost = false;
    bool sawRecv = false;
    for (const std::wstring& text : log->Texts()) {
        EXPECT_EQ(text.find(L"hunter2"), std::wstring::npos) << text;
        EXPECT_EQ(text.find(L"tok-in"), std::wstring::npos) << text;
        sawPost = sawPost || text.find(L"==> post: ") != std::wstring::npos;
        sawRecv = sawRecv || text.find(L"<== recv: ") != std::wstring::npos;
    }
    EXPECT_TRUE(sawPost);
    EXPECT_TRUE(sawRecv);
}

TEST_F(JsonTcpTest, BinaryPipesForwardPacketsBetweenPeersWithinTheSizeLimit) {
    Start();
    std::shared_ptr<Network::IJsonTcpConnect> a;
    std::shared_ptr<Network::IJsonTcpConnect> b;
    const int peerA = Dial(a, L"A");
    const int peerB = Dial(b, L"B");
    // The second argument names the pipe a connection sends from, the third the one it receives
    // into, and an empty name means none. Bytes from peerA thus arrive on a, go into "fw", are
    // taken out by b and reach peerB.
    a->SetBinPipes(pipes, L"", L"fw");
    b->SetBinPipes(pipes, L"fw", L"");
    // 65535 is the greatest length the two length bytes can hold.
    const std::string big(65535, 'q');
    net_test::WriteAll(peerA, Bin("hello") + Bin(big));
    // Nine bytes: the header of four and the five of "hello". The packet is framed anew on its way
    // out.
    EXPECT_EQ(ReadSome(peerB, 9, 3000), Bin("hello"));
    EXPECT_EQ(ReadSome(peerB, 4 + big.size(), 5000), Bin(big));

    // An empty packet posted directly does go out, as a bare header, although an empty packet that
    // comes in is not offered to a pipe.
    auto empty = std::make_unique<Network::Packet>();
    ASSERT_TRUE(b->Post(empty).IsOk());
    // Post takes the pointer by reference and empties it when it accepts the packet.
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(ReadSome(peerB, 4, 3000), std::string("\xFF\x00\x00\x00", 4));
    // One byte over the limit. The constructor argument makes the room; SetDataSize declares it as
    // filled.
    auto tooBig = std::make_unique<Network::Packet>(65536);
    tooBig->SetDataSize(65536);
    ErrInfo refused = b->Post(tooBig);
    EXPECT_EQ(net_test::FirstLine(refused), L"Binary packet is too big");
    refused.Silent();
    EXPECT_NE(tooBig, nullptr);  // stays with the caller

    // Send disabled: the pipe offers the packet to its next receiver.
    PipeSink second;
    // 99 is a user number of this test's own; AddReceiver and Release refer to it.
    auto pipe = pipes.GetPipe(L"fw", 99);
    pipe->AddReceiver(99, &second);
    b->SetBinPipesEnabled(false, true);
    auto p = std::make_unique<Network::Packet>(3);
    p->Append("abc", 3);
    pipe->Send(std::move(p));
    ASSERT_TRUE(second.WaitCount(1));
    EXPECT_EQ(second.packets[0], "abc");
    // Takes the local sink off the pipe before it goes out of scope.
    pipe->Release(99);
    a->ClearBinPipes();
    b->ClearBinPipes();
    b->Disconnect();
    // This time a shared packet is posted, and on an ended connection it is refused as well.
    auto late = std::make_shared<Network::Packet>(1);
    ErrInfo closed = b->Post(late);
    EXPECT_EQ(net_test::FirstLine(closed), L"Not connected");
    closed.Silent();
}

// Connections bound to pipes may outlive the manager that made the pipes: traffic still flows
// between them, and letting go of the pipes afterwards touches nothing freed (ASan).
TEST_F(JsonTcpTest, ConnectionsBoundToPipesOutliveTheirPipeManager) {
    Start();
    std::shared_ptr<Network::IJsonTcpConnect> from, to;
    const int peerFrom = Dial(from, L"From");
    const int peerTo = Dial(to, L"To");
    // A pipe manager of the test's own, so that it can be destroyed while the fixture's stays.
    auto local = std::make_unique<Network::PacketPipeManager>();
    from->SetRecvBinPipe(*local, L"forward");
    to->SetSendBinPipe(*local, L"forward");
    // From here on the two connections alone have to keep the pipe alive.
    local.reset();
    net_test::WriteAll(peerFrom, Bin("after the manager"));
    // 4 header bytes and the 17 characters of the text.
    EXPECT_EQ(ReadSome(peerTo, 4 + 17, 3000), Bin("after the manager"));
    // Two ways of letting go are tried: one connection clears its pipes explicitly, the other is
    // disconnected and destroyed while still bound.
    from->ClearBinPipes();
    to->Disconnect();
    to.reset();
    from.reset();
}

// A pipe belongs to numbered users. GetPipe registers the number, subscribing needs a registered
// one, and Release takes the user away together with its subscription.
TEST(PacketPipes, UsersReceiversAndSubscribers) {
    class Sub : public Network::IPacketPipeSubscriber {
    public:
        void OnDataReceived(const std::shared_ptr<Network::Packet>& p) override { got.push_back(p->GetDataSize()); }
        std::vector<size_t> got;
    };
    Network::PacketPipeManager pipes;
    auto pipe = pipes.GetPipe(L"p", 1);
    Sub s1, s2;
    pipe->AddSubscriber(1, &s1);
    pipe->AddSubscriber(2, &s2);  // 2 is no user: nothing added
    // The returned pipe is not needed; the call makes 2 a user, and the same AddSubscriber that
    // did nothing before now works.
    pipes.GetPipe(L"p", 2);
    pipe->AddSubscriber(2, &s2);
    // Broadcast reaches every subscriber, unlike a packet sent to receivers, which one of them
    // takes. The packets are empty because the number of calls is what is checked.
    pipe->Broadcast(std::make_shared<Network::Packet>(0));
    EXPECT_EQ(s1.got.size(), 1u);
    EXPECT_EQ(s2.got.size(), 1u);
    pipe->Release(2);
    pipe->Broadcast(std::make_shared<Network::Packet>(0));
    EXPECT_EQ(s2.got.size(), 1u);
    EXPECT_TRUE(pipe->InUse());
    pipe->Release(1);
    EXPECT_FALSE(pipe->InUse());
    // With its last user gone the old pipe is no longer found under the name. The test still holds
    // it, so the new pipe cannot get the same address by chance and the comparison is sound.
    auto fresh = pipes.GetPipe(L"p", 3);
    EXPECT_NE(fresh.get(), pipe.get());
}

// TLS links against openssl s_server: a server whose certificate the trust store vouches for
// delivers its message; one signed by another authority is refused before any message. The
// process's TLS contexts read their files once, so the check runs in a child process of its own.
TEST(JsonTcpTls, TrustedServerDeliversAndUntrustedServerIsRefused) {
    // Without the variable this is the parent: it starts the program again for this test and
    // passes on the result. With the variable set, the code below runs in the child.
    if (std::getenv("KARBIS_JSON_TLS_CHILD") == nullptr) {
        EXPECT_TRUE(karbis_test::RerunSelfAsChild("KARBIS_JSON_TLS_CHILD", "JsonTcpTls.*")) << "child failed";
        return;
    }
    if (!net_tls_test::HaveOpenssl())
        GTEST_SKIP() << "no openssl command";
    net_tls_test::TlsFiles files;
    if (!files.Ok())
        GTEST_SKIP() << "openssl could not make the test certificates";
    Network::TlsFileLocations locations;
    locations.ServerCertificate = files.Path("server.pem");
    locations.ServerKey = files.Path("server.key");
    locations.ClientTrustStore = files.Path("trusted.pem");
    // Must come before the first TLS connection, as the files are read once per process.
    Network::OpenSSLSessionImpl::SetFileLocations(locations);
    // The message goes through a file because its closing 0x00 could not be part of a shell
    // command.
    net_tls_test::WriteFile(files.Path("ping.bin"), Z(R"({"msg":"ping","msg_id":5})"));

    std::unique_ptr<Network::INetManager> reactor(Network::NetFactory::CreateNetManager(L"JsonTls", true, 0, false));
    struct Case {
        const char* cert;
        bool trusted;
    };
    for (const Case& c : {Case{"server", true}, Case{"untrusted", false}}) {
        SCOPED_TRACE(c.cert);
        Receiver receiver;
        auto manager = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"Tls"}, 0, *reactor, nullptr);
        Network::JsonTcpManagerInfo info;
        info.Receiver = &receiver;
        ASSERT_TRUE(manager->Init(info).IsOk());
        ASSERT_TRUE(manager->Start().IsOk());
        const uint16_t port = net_test::UnusedTcpPort();
        // cat feeds the message to the server's input, and sleep keeps that input open so that the
        // server does not see its end straight away. timeout removes the server after 40 s should
        // Stop not be reached.
        net_tls_test::ChildProcess server("(cat '" + files.Path("ping.bin") +
                                          "'; sleep 30) | timeout 40 openssl s_server -quiet -accept 127.0.0.1:" +
                                          std::to_string(port) + " -cert '" + files.Path(std::string(c.cert) + ".pem") +
                                          "' -key '" + files.Path(std::string(c.cert) + ".key") + "' >/dev/null 2>&1");
        // The server needs a moment to start; dialling before it listens would fail for the wrong
        // reason.
        ASSERT_TRUE(net_tls_test::PollUntil([port] { return net_tls_test::IsListening(port); }, 10000));
        std::shared_ptr<Network::IJsonTcpConnect> conn;
        // Succeeds for the untrusted server too: the certificate is judged later, during the
        // handshake, and the outcome comes through the receiver.
        ASSERT_TRUE(manager->CreateClientConnect(conn, Network::SockAddr(), net_test::Loopback(port), L"S", true).IsOk());
        if (c.trusted) {
            ASSERT_TRUE(receiver.Wait([&] { return receiver.messages.size() == 1; }, 10000));
            EXPECT_EQ(receiver.messages[0]->MsgId, 5u);
            EXPECT_EQ(receiver.Count("connect"), 1u);
        } else {
            // A refusal may be reported as an error or as a disconnect, and either will do. What
            // matters is that neither "connect" nor a message came before it.
            ASSERT_TRUE(receiver.Wait([&] { return receiver.Count("error") + receiver.Count("disconnect") >= 1; }, 10000));
            EXPECT_TRUE(receiver.messages.empty());
            EXPECT_EQ(receiver.Count("connect"), 0u);
        }
        manager->Stop();
        server.Stop();
    }
}

}  // namespace json_tcp_test
