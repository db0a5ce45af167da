/*
 * Runs the JSON message layer over real UDP sockets on the loopback address and checks what it
 * sends, repeats, joins, drops and reports. The fixture owns the reactor and a Recorder that
 * collects the callbacks, while Peer plays the far end on a blocking socket driven by the test
 * body. Outgoing messages are read back through Peer, incoming ones are sent by it and looked up
 * in the Recorder. Callbacks may come from another thread, so tests block in Recorder::Wait until
 * the expected counts are reached before they compare contents. Timing checks use lower bounds
 * with some slack.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "json/IJsonUdpManager.h"
#include "json/JsonMsgCommonDefs.h"
#include "net_test_peers.h"
#include "network/NetManager.h"

using Network::JsonMsg;
using Network::SockAddr;

namespace json_udp_test {

using Clock = std::chrono::steady_clock;

// Everything a manager or connection tells its receiver, with the time it arrived.
class Recorder : public Network::IJsonUdpReceiver {
public:
    // The sender address is kept beside the message so that tests can tell two peers apart when
    // the message ids are equal.
    struct Received {
        std::shared_ptr<JsonMsg> Msg;
        SockAddr From;
    };

    // Keeps the very pointer it is given, which lets tests compare it with the one they passed to
    // Send and so prove identity, not just equal contents.
    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _delivered.push_back(msg);
        _cv.notify_all();
    }
    void OnMsgReceived(Network::IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _received.push_back({msg, from});
        _cv.notify_all();
    }
    // The first line of the text is taken before Silent() is called on the error. Text and time go
    // into two vectors under one lock, so entry i of both belongs to the same error.
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _errors.push_back(net_test::FirstLine(error));
        _errorTimes.push_back(Clock::now());
        error.Silent();
        _cv.notify_all();
    }

    // The predicate runs with _mutex held and therefore has to read the underscore members
    // directly: calling DeliveredCount() in it would lock the same non-recursive mutex twice. The
    // predicate is tested before the first sleep, so an event that came earlier is not missed. On
    // timeout the result is the predicate's last value.
    bool Wait(const std::function<bool()>& pred, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }
    size_t DeliveredCount() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _delivered.size();
    }
    std::vector<std::shared_ptr<JsonMsg>> Delivered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _delivered;
    }
    std::vector<Received> ReceivedMsgs() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }
    std::vector<std::wstring> Errors() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _errors;
    }
    // With no error recorded, at(0) throws std::out_of_range, so callers first wait until _errors
    // is non-empty.
    Clock::time_point FirstErrorTime() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _errorTimes.at(0);
    }

    // Unguarded accessors for use inside Wait predicates (the lock is held there).
    std::vector<std::shared_ptr<JsonMsg>> _delivered;
    std::vector<Received> _received;
    std::vector<std::wstring> _errors;

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<Clock::time_point> _errorTimes;
};

// Gives the bytes as they would stand in a datagram, so a test can send the same message several
// times or from several sockets. A failed conversion marks the test as failed but still returns
// what the packet holds.
std::string WireForm(const JsonMsg& msg) {
    Network::Packet packet;
    ErrInfo ei = msg.ToPacket(packet, false, 0);
    EXPECT_TRUE(ei.IsOk());
    return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

// The device end of the link: a plain blocking UDP socket that decodes what it gets.
class Peer {
public:
    uint16_t Port() const { return _sock.Port(); }
    // A timeout gives a null pointer, so callers test the result before they use it. The one place
    // that expects null passes a shorter timeout to keep the test quick.
    std::shared_ptr<JsonMsg> Receive(int timeoutMs = 3000) {
        std::string raw;
        if (!_sock.Receive(raw, timeoutMs))
            return nullptr;
        Network::Packet packet;
        packet.Append(raw.data(), raw.size());
        return std::shared_ptr<JsonMsg>(JsonMsg::Create(packet, nullptr, nullptr));
    }
    void SendRaw(uint16_t port, const std::string& bytes) { _sock.SendTo(port, bytes); }
    void Send(uint16_t port, const JsonMsg& msg) { SendRaw(port, WireForm(msg)); }
    void Ack(uint16_t port, uint32_t id) { Send(port, Network::JsonMsgAck(id)); }
    // Receives one datagram and acknowledges it.
    std::shared_ptr<JsonMsg> ReceiveAndAck(uint16_t port) {
        // Nothing is acknowledged when the wait runs out, and the null result is handed on to the
        // caller.
        auto msg = Receive();
        if (msg)
            Ack(port, msg->MsgId);
        return msg;
    }

private:
    net_test::UdpPeer _sock;
};

// The pattern shows misplaced segments: byte 0 is 3, while byte 1300, the first of a second
// segment, is 1300 * 7 + 3 = 9103, which is 143 modulo 256. Swapped or repeated segments would
// therefore not compare equal.
std::shared_ptr<JsonMsg> WithAttachment(size_t size) {
    auto msg = std::make_shared<Network::JsonMsgOk>();
    msg->Attachment.resize(size);
    for (size_t i = 0; i < size; ++i)
        msg->Attachment[i] = uint8_t(i * 7 + 3);
    return msg;
}

}  // namespace json_udp_test

using json_udp_test::Peer;
using json_udp_test::Recorder;

class JsonUdpTest : public ::testing::Test {
protected:
    void SetUp() override { reactor = std::make_unique<Network::NetManager>(L"JsonUdpTest", true, false); }

    // A device-control connection to `peer` (default send address set), or a discovery one.
    std::shared_ptr<Network::IJsonUdpConnect> Connect(Peer* peer, Network::JsonUdpConnectInfo info = {}) {
        // The chosen port is left in the fixture's `port`, since the peer needs it as the
        // destination of its acknowledgements. `info` is a copy, so the caller's settings stay as
        // they were. Failures are reported with EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        auto conn = Network::JsonUdpFactory::CreateJsonUdpConnect({L"Test.JsonUdpConnect"}, *reactor);
        port = net_test::UnusedUdpPort();
        info.receiver = &recorder;
        info.hostAddr = net_test::Loopback(port);
        if (peer != nullptr)
            info.defaultSendAddr = net_test::Loopback(peer->Port());
        EXPECT_TRUE(conn->Init(info).IsOk());
        EXPECT_TRUE(conn->Start().IsOk());
        return conn;
    }

    std::unique_ptr<Network::NetManager> reactor;
    Recorder recorder;
    uint16_t port = 0;
};

// Follows a plain manager through its states: initialised, started without an address, sending,
// fed with bad input, and initialised again. Unlike a connection it needs no acknowledgement to
// report a delivery.
TEST_F(JsonUdpTest, ManagerSendsReceivesAndReportsBadInput) {
    karbis_test::ProcessLog()->SetLogLevel(4);
    // The log is shared by the process, so it is emptied first and the search further down sees
    // lines from this point on.
    karbis_test::ProcessLog()->Clear();
    auto mgr = Network::JsonUdpFactory::CreateJsonUdpManager({L""}, *reactor);
    Network::JsonUdpManagerInfo info;
    info.receiver = &recorder;
    info.maxAttachmentSize = 1000;
    const uint16_t myPort = net_test::UnusedUdpPort();
    info.hostAddr = net_test::Loopback(myPort);
    ASSERT_TRUE(mgr->Init(info).IsOk());
    auto ping = std::make_shared<Network::JsonMsgPing>();

    // Both reasons to refuse hold here, no socket and no address, and the socket is the one
    // reported. After Start the same call gets as far as the address check.
    ErrInfo notStarted = mgr->SendDirect(ping, SockAddr());
    EXPECT_EQ(net_test::FirstLine(notStarted), L"Bad socket");
    notStarted.Silent();
    ASSERT_TRUE(mgr->Start().IsOk());
    EXPECT_TRUE(mgr->IsStarted());
    ErrInfo noAddr = mgr->SendDirect(ping, SockAddr());
    EXPECT_EQ(net_test::FirstLine(noAddr), L"Bad send address");
    noAddr.Silent();

    Peer peer;
    ASSERT_TRUE(mgr->SetDefaultSendAddr(net_test::Loopback(peer.Port())).IsOk());
    // The empty address now stands for the default one set just before, so the same call that was
    // refused goes through.
    ASSERT_TRUE(mgr->SendDirect(ping, SockAddr()).IsOk());
    auto got = peer.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Msg, L"ping");
    EXPECT_EQ(got->MsgId, ping->MsgId);
    // Checked without a wait: by the time the peer has read the datagram the delivery must have
    // been reported, though the peer sent nothing back.
    EXPECT_EQ(recorder.DeliveredCount(), 1u);

    // Garbage, a document whose required member is missing (decoding throws) and an
    // attachment above the bound: each is one error, the reactor lives on.
    peer.SendRaw(myPort, "no nul here");
    peer.SendRaw(myPort, std::string("{\"msg\":\"ping\"}") + '\0');
    // Announces 4000000000 attachment bytes against a bound of 1000 while three follow, so the
    // refusal must not depend on the data having arrived.
    peer.SendRaw(myPort, std::string("{\"msg\":\"ok\",\"msg_id\":9,\"att\":4000000000}") + '\0' + "abc");
    // The valid message goes last: its arrival shows that the three bad datagrams before it did
    // not stop reception.
    peer.Send(myPort, Network::JsonMsgOk());
    ASSERT_TRUE(recorder.Wait([&] { return recorder._received.size() == 1 && recorder._errors.size() == 3; }));
    for (const auto& e : recorder.Errors())
        EXPECT_EQ(e.rfind(L"Bad message received", 0), 0u) << e;
    EXPECT_EQ(recorder.ReceivedMsgs()[0].From, net_test::Loopback(peer.Port()));

    // Log lines start with the default name, one per direction.
    bool sentLine = false, receivedLine = false;
    // rfind with position 0 matches at the start of the line alone, so this is a prefix test. The
    // sent line is checked down to the port and message name, the received one up to the address.
    for (const auto& t : karbis_test::ProcessLog()->Texts()) {
        sentLine |= t.rfind(L"JsonUdpManager: MSG: -> (127.0.0.1:" + std::to_wstring(peer.Port()) + L") ping : ", 0) == 0;
        receivedLine |= t.rfind(L"JsonUdpManager: MSG: <- (127.0.0.1:", 0) == 0;
    }
    EXPECT_TRUE(sentLine);
    EXPECT_TRUE(receivedLine);
    karbis_test::ProcessLog()->SetLogLevel(0);

    // Init on a started manager closes its socket.
    ASSERT_TRUE(mgr->Init(info).IsOk());
    EXPECT_FALSE(mgr->IsStarted());
}

// The first message is never acknowledged, so it must use up its transmissions and end in an
// error. The second waits behind it and is sent after the first has been given up.
TEST_F(JsonUdpTest, UnacknowledgedMessageIsRepeatedThenGivenUpAndTheNextGoesOut) {
    Peer peer;
    Network::JsonUdpConnectInfo info;  // 300 ms, 3 transmissions
    auto first = std::make_shared<Network::JsonMsgPing>();
    auto second = std::make_shared<Network::JsonMsgOk>();
    // Queued before Start: the entries wait.
    auto conn = Network::JsonUdpFactory::CreateJsonUdpConnect({L"Test.JsonUdpConnect"}, *reactor);
    // Set up by hand because Connect would start the connection before the two messages could be
    // queued.
    info.receiver = &recorder;
    info.defaultSendAddr = net_test::Loopback(peer.Port());
    info.hostAddr = net_test::Loopback(net_test::UnusedUdpPort());
    ASSERT_TRUE(conn->Init(info).IsOk());
    ASSERT_TRUE(conn->Send(first, SockAddr()).IsOk());
    ASSERT_TRUE(conn->Send(second, SockAddr()).IsOk());
    // All counters at zero show that Send before Start queues without transmitting.
    EXPECT_EQ(conn->Statistics().ToString(),
              L"MsgSent=0, MsgReceived=0, RepeatMsgSent=0, RepeatAckSent=0, DupMsgReceived=0, DupAckReceived=0, MaxAckMs=0");
    const auto start = json_udp_test::Clock::now();
    ASSERT_TRUE(conn->Start().IsOk());

    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        auto got = peer.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->MsgId, first->MsgId);
        times.push_back(std::chrono::duration<double, std::milli>(json_udp_test::Clock::now() - start).count());
    }
    ASSERT_TRUE(recorder.Wait([&] { return !recorder._errors.empty(); }));
    EXPECT_EQ(recorder.Errors()[0], L"Protocol error. No ack received");
    const double gaveUp = std::chrono::duration<double, std::milli>(recorder.FirstErrorTime() - start).count();
    // Repetitions come after the interval, never before it (the peer's own reading of the
    // times is late by its scheduling, hence the slack on single gaps).
    EXPECT_GE(times[1] - times[0], 200.0);
    EXPECT_GE(times[2] - times[1], 200.0);
    // Giving up takes one more interval after the last transmission: sent at 0, 300 and 600 ms,
    // failed at about 900 ms. The bound of 800 leaves 100 ms of slack.
    EXPECT_GE(gaveUp - times[0], 800.0);

    // Connect was not used, so the fixture's port is still 0 and is set here, within the call that
    // needs it for the acknowledgement.
    auto next = peer.ReceiveAndAck(port = info.hostAddr.GetPort());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->MsgId, second->MsgId);
    ASSERT_TRUE(recorder.Wait([&] { return recorder._delivered.size() == 1; }));
    EXPECT_EQ(recorder.Delivered()[0], second);
    const auto stats = conn->Statistics();
    // The two repeats are the second and third transmission of the first message. MsgSent is 1
    // although two messages went out: the one given up is not counted.
    EXPECT_EQ(stats.RepeatMsgSent, 2u);
    EXPECT_EQ(stats.MsgSent, 1u);
}

// Walks the sizes around 1300 bytes. Up to that size the attachment travels inside the leader. One
// byte more and the leader carries none of it: 1301 becomes segments of 1300 and 1, and 2601
// becomes 1300, 1300 and 1.
TEST_F(JsonUdpTest, AttachmentsTravelInSegmentsAtTheBoundaries) {
    struct Row {
        size_t size;
        std::vector<size_t> segments;  // bytes of each "attach" datagram; empty: inside the leader
    };
    const Row rows[] = {{0, {}}, {1300, {}}, {1301, {1300, 1}}, {2600, {1300, 1300}}, {2601, {1300, 1300, 1}}};
    Peer peer;
    auto conn = Connect(&peer);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        auto msg = json_udp_test::WithAttachment(row.size);
        // Copied before Send because the connection shares the message object from then on.
        const auto expected = msg->Attachment;
        const size_t deliveredBefore = recorder.DeliveredCount();
        ASSERT_TRUE(conn->Send(msg, SockAddr()).IsOk());
        auto leader = peer.ReceiveAndAck(port);
        ASSERT_TRUE(leader);
        EXPECT_EQ(leader->MsgId, msg->MsgId);
        EXPECT_EQ(leader->Att, row.segments.empty() ? row.size : 0u);
        // Starts with what the leader brought, which is nothing for a segmented message, and each
        // segment is appended in the order it arrives.
        std::vector<uint8_t> joined(leader->Attachment.begin(), leader->Attachment.begin() + leader->Att);
        for (size_t i = 0; i < row.segments.size(); ++i) {
            // The leader alone is no delivery.
            EXPECT_EQ(recorder.DeliveredCount(), deliveredBefore);
            auto seg = std::dynamic_pointer_cast<Network::JsonMsgAtt>(peer.ReceiveAndAck(port));
            ASSERT_TRUE(seg);
            EXPECT_EQ(seg->LeaderId, msg->MsgId);
            EXPECT_EQ(seg->SegCount, row.segments.size());
            EXPECT_EQ(seg->SegNumber, i);
            EXPECT_EQ(seg->Att, row.segments[i]);
            joined.insert(joined.end(), seg->Attachment.begin(), seg->Attachment.end());
        }
        EXPECT_EQ(joined, expected);
        // One delivery for the whole message, however many datagrams it took, and it hands back
        // the same object that was sent.
        ASSERT_TRUE(recorder.Wait([&] { return recorder._delivered.size() == deliveredBefore + 1; }));
        EXPECT_EQ(recorder.Delivered().back(), msg);
    }
}

TEST_F(JsonUdpTest, UnacknowledgedSegmentDropsTheRestOfItsMessage) {
    Peer peer;
    Network::JsonUdpConnectInfo info;
    info.repeatIntervalMs = 200;
    info.repeatCount = 2;
    auto conn = Connect(&peer, info);
    // 3000 bytes split into 1300, 1300 and 400, so segment 1 is the middle one and there is a
    // segment 2 left to be dropped.
    auto big = json_udp_test::WithAttachment(3000);  // leader + 3 segments
    auto after = std::make_shared<Network::JsonMsgPing>();
    ASSERT_TRUE(conn->Send(big, SockAddr()).IsOk());
    ASSERT_TRUE(conn->Send(after, SockAddr()).IsOk());
    // The peer acknowledges everything but segment 1; a late acknowledgement on a loaded
    // machine may bring a repetition, so datagrams are told apart by id.
    std::vector<uint32_t> distinct;
    uint32_t seg1Copies = 0;
    // The expected run is five datagrams: leader, segment 0, segment 1 twice, then the ping that
    // ends the loop. The limit of 20 stops a connection that keeps repeating.
    for (int i = 0; i < 20; ++i) {
        auto got = peer.Receive();
        ASSERT_TRUE(got);
        const auto* seg = dynamic_cast<const Network::JsonMsgAtt*>(got.get());
        if (seg != nullptr && seg->SegNumber == 1)
            ++seg1Copies;
        else
            peer.Ack(port, got->MsgId);
        // Comparing with the last id is enough, because copies of a message follow one another
        // directly.
        if (distinct.empty() || distinct.back() != got->MsgId)
            distinct.push_back(got->MsgId);
        if (got->MsgId == after->MsgId)
            break;
    }
    ASSERT_EQ(distinct.size(), 4u) << "leader, segment 0, segment 1, then the next message: segment 2 dropped";
    EXPECT_EQ(distinct[0], big->MsgId);
    EXPECT_EQ(distinct[3], after->MsgId);
    // Two copies for a repeatCount of 2, so the count includes the first transmission.
    EXPECT_EQ(seg1Copies, 2u);
    ASSERT_TRUE(recorder.Wait([&] { return recorder._delivered.size() == 1; }));
    EXPECT_EQ(recorder.Delivered()[0], after);
    // One error stands for the whole message, not one for each segment left unsent.
    EXPECT_EQ(recorder.Errors(), std::vector<std::wstring>{L"Protocol error. No ack received"});
}

// The acknowledgement of the first copy may have been lost, so a repeated message must be
// acknowledged again without reaching the receiver twice.
TEST_F(JsonUdpTest, DuplicatesAreAcknowledgedTwiceAndDeliveredOnce) {
    Peer peer;
    auto conn = Connect(&peer);
    Network::JsonMsgError err;
    err.Code = 5;
    err.Txt = L"x";
    peer.Send(port, err);
    peer.Send(port, err);
    for (int i = 0; i < 2; ++i) {
        auto ack = peer.Receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Msg, L"ack");
        EXPECT_EQ(ack->AckMsgId, err.MsgId);
    }
    // A later, different message is delivered after it, so the duplicate was not.
    Network::JsonMsgOk ok;
    peer.Send(port, ok);
    ASSERT_TRUE(peer.Receive());
    ASSERT_TRUE(recorder.Wait([&] { return recorder._received.size() == 2; }));
    const auto got = recorder.ReceivedMsgs();
    EXPECT_EQ(got[0].Msg->MsgId, err.MsgId);
    EXPECT_EQ(std::dynamic_pointer_cast<Network::JsonMsgError>(got[0].Msg)->Txt, L"x");
    EXPECT_EQ(got[1].Msg->MsgId, ok.MsgId);
    // Three datagrams came in: two count as received and one as a duplicate, whose acknowledgement
    // is the repeated one.
    const auto stats = conn->Statistics();
    EXPECT_EQ(stats.DupMsgReceived, 1u);
    EXPECT_EQ(stats.RepeatAckSent, 1u);
    EXPECT_EQ(stats.MsgReceived, 2u);
}

// Without a default address the connection takes messages from any sender. The two peers send
// identical bytes, so a duplicate check by message id alone would swallow the second.
TEST_F(JsonUdpTest, DiscoveryConnectionHearsEverySenderAndSameIdFromAnotherPortIsNew) {
    auto conn = Connect(nullptr);
    Peer a, b;
    Network::JsonMsgOk ok;
    const std::string wire = json_udp_test::WireForm(ok);
    a.SendRaw(port, wire);
    // Waiting for the first acknowledgement before the second peer sends fixes the order of the
    // two entries compared below.
    ASSERT_TRUE(a.Receive());
    b.SendRaw(port, wire);
    ASSERT_TRUE(b.Receive());
    ASSERT_TRUE(recorder.Wait([&] { return recorder._received.size() == 2; }));
    const auto got = recorder.ReceivedMsgs();
    EXPECT_EQ(got[0].From, net_test::Loopback(a.Port()));
    EXPECT_EQ(got[1].From, net_test::Loopback(b.Port()));
    EXPECT_EQ(conn->Statistics().DupMsgReceived, 0u);
}

// With a default address set, datagrams from another port must neither complete an outgoing
// message nor touch an incoming one.
TEST_F(JsonUdpTest, DeviceConnectionIgnoresForgedAcknowledgementsAndSegments) {
    Peer device, forger;
    Network::JsonUdpConnectInfo info;
    info.repeatIntervalMs = 200;
    auto conn = Connect(&device, info);
    auto msg = std::make_shared<Network::JsonMsgPing>();
    ASSERT_TRUE(conn->Send(msg, SockAddr()).IsOk());
    // The first transmission is read but left unacknowledged, so the message is still pending when
    // the forged acknowledgement arrives.
    ASSERT_TRUE(device.Receive());
    forger.Ack(port, msg->MsgId);
    // The forged acknowledgement did not complete it: the device sees the repetition.
    auto repeat = device.Receive();
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->MsgId, msg->MsgId);
    device.Ack(port, msg->MsgId);
    ASSERT_TRUE(recorder.Wait([&] { return recorder._delivered.size() == 1; }));

    // A leader from the device waits for its segments; a forger's segment with the right
    // leader id neither joins nor breaks it, and is not acknowledged.
    std::string leader = "{\"att\":3,\"msg\":\"ok\",\"msg_id\":77}";
    leader.push_back('\0');
    // The text announces three attachment bytes but none follow the terminating nul, which makes
    // it a leader whose data is still to come.
    device.SendRaw(port, leader);
    ASSERT_TRUE(device.Receive());
    Network::JsonMsgAtt forged;
    forged.LeaderId = 77;
    forged.SegCount = 1;
    // Leader id, count and size match the real segment, so the sender's address is what sets the
    // two apart. Had it been accepted, the attachment would read BAD.
    forged.Attachment = {'B', 'A', 'D'};
    forged.Att = 3;
    forger.Send(port, forged);
    std::shared_ptr<JsonMsg> none = forger.Receive(300);
    EXPECT_FALSE(none);
    Network::JsonMsgAtt real;
    real.LeaderId = 77;
    real.SegCount = 1;
    real.Attachment = {'a', 'b', 'c'};
    real.Att = 3;
    device.Send(port, real);
    ASSERT_TRUE(device.Receive());
    ASSERT_TRUE(recorder.Wait([&] { return recorder._received.size() == 1; }));
    const auto got = recorder.ReceivedMsgs()[0].Msg;
    EXPECT_EQ(got->MsgId, 77u);
    EXPECT_EQ(got->Attachment, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// Drives reassembly from the peer's side with hand-made leaders and segments. A segment is joined
// while its leader is pending, and a message of another kind in between ends that state.
TEST_F(JsonUdpTest, ReassemblyJoinsInOrderAndDropsBrokenSequences) {
    Peer peer;
    auto conn = Connect(&peer);
    auto leaderText = [](uint32_t id, size_t att) {
        std::string s = "{\"att\":" + std::to_string(att) + ",\"msg\":\"ok\",\"msg_id\":" + std::to_string(id) + "}";
        s.push_back('\0');
        return s;
    };
    // The fill byte marks which segment a stretch of the joined attachment came from.
    auto segment = [](uint32_t leader, uint32_t count, uint32_t number, size_t size, uint8_t fill) {
        Network::JsonMsgAtt seg;
        seg.LeaderId = leader;
        seg.SegCount = count;
        seg.SegNumber = number;
        seg.Attachment.assign(size, fill);
        seg.Att = size;
        return seg;
    };
    // Waiting for each acknowledgement keeps the datagrams in step, so a sequence is broken just
    // where the test means it to be. A failed ASSERT leaves the lambda, not the test.
    auto sendAndAck = [&](const std::string& wire) {
        peer.SendRaw(port, wire);
        auto ack = peer.Receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Msg, L"ack");
    };
    // A segment with nothing pending: acknowledged, dropped.
    sendAndAck(json_udp_test::WireForm(segment(1, 1, 0, 4, 9)));
    // A ping between a leader and its first segment drops both.
    sendAndAck(leaderText(10, 5));
    sendAndAck(json_udp_test::WireForm(Network::JsonMsgPing()));
    // Matches leader 10 in id and size and would complete it, had the ping not dropped that
    // leader. It is acknowledged all the same.
    sendAndAck(json_udp_test::WireForm(segment(10, 1, 0, 5, 1)));
    // 2601 bytes in three segments arrive as one message after the third.
    sendAndAck(leaderText(20, 2601));
    sendAndAck(json_udp_test::WireForm(segment(20, 3, 0, 1300, 1)));
    sendAndAck(json_udp_test::WireForm(segment(20, 3, 1, 1300, 2)));
    // Still zero after two of three segments. It also shows that the earlier segments came to
    // nothing and that the ping was not passed to the receiver; it appears in PingsReceived
    // instead.
    EXPECT_EQ(recorder.ReceivedMsgs().size(), 0u);
    sendAndAck(json_udp_test::WireForm(segment(20, 3, 2, 1, 3)));
    ASSERT_TRUE(recorder.Wait([&] { return recorder._received.size() == 1; }));
    const auto got = recorder.ReceivedMsgs()[0].Msg;
    EXPECT_EQ(got->MsgId, 20u);
    ASSERT_EQ(got->Attachment.size(), 2601u);
    EXPECT_EQ(got->Att, 2601u);
    // Offsets 0, 1300 and 2600 are the first bytes of the three segments, so the values 1, 2 and 3
    // prove the order.
    EXPECT_EQ(got->Attachment[0], 1);
    EXPECT_EQ(got->Attachment[1300], 2);
    EXPECT_EQ(got->Attachment[2600], 3);
    EXPECT_EQ(conn->Statistics().PingsReceived, 1u);
}

TEST_F(JsonUdpTest, SilentLinkIsPingedEveryInterval) {
    Peer peer;
    Network::JsonUdpConnectInfo info;
    info.pingEnabled = true;
    info.pingIntervalMs = 200;
    // Taken before the connection starts, so the first ping cannot seem early: 190 ms is the 200
    // ms interval less a small tolerance.
    const auto start = json_udp_test::Clock::now();
    auto conn = Connect(&peer, info);
    std::vector<double> at;
    for (int i = 0; i < 3; ++i) {
        auto ping = peer.ReceiveAndAck(port);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->Msg, L"ping");
        at.push_back(std::chrono::duration<double, std::milli>(json_udp_test::Clock::now() - start).count());
    }
    EXPECT_GE(at[0], 190.0);
    EXPECT_GE(at[1] - at[0], 150.0);  // the acknowledgement counts as activity
    ASSERT_TRUE(recorder.Wait([&] { return recorder._delivered.size() >= 3; }));
    const auto stats = conn->Statistics();
    // Lower bounds, because another ping may go out while the test is still checking.
    EXPECT_GE(stats.PingsSent, 3u);
    EXPECT_GE(stats.PingsAcknowledged, 3u);
    EXPECT_EQ(stats.DupAckReceived, 0u);
}

// Init has two forms, and a connection accepts just the one with its own settings. A segment size
// of 0 is refused at this point, before any attachment would have to be split by it.
TEST_F(JsonUdpTest, ConnectionRefusesZeroSegmentSizeAndManagerInit) {
    auto conn = Network::JsonUdpFactory::CreateJsonUdpConnect({L""}, *reactor);
    Network::JsonUdpConnectInfo info;
    info.segmentSize = 0;
    ErrInfo zero = conn->Init(info);
    EXPECT_EQ(net_test::FirstLine(zero), L"Segment size must not be 0");
    zero.Silent();
    ErrInfo plain = conn->Init(Network::JsonUdpManagerInfo());
    EXPECT_EQ(net_test::FirstLine(plain), L"Method not available");
    plain.Silent();
}
