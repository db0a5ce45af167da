#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audiodevs/RovalinkTypes.h"
#include "json/JsonMsgAsioDriver.h"
#include "json/json_value.h"
#include "net_test_peers.h"
#include "network/NetManager.h"
#include "rovalink_peer_process.h"

using Network::JsonMsg;

namespace rovalink_test {

// The message for a text, as the transport makes it from a datagram.
std::unique_ptr<JsonMsg> FromText(const std::string& json) {
    // The text goes in with a terminating zero byte: appending one byte of "" adds exactly that
    // zero. The result is null when no message can be made, so callers have to test it before use.
    Network::Packet packet;
    packet.Append(json.data(), json.size());
    packet.Append("", 1);
    return std::unique_ptr<JsonMsg>(JsonMsg::Create(packet, Network::GetAsioDriverJsonMsgFactory(), nullptr));
}

// A failed ToString is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The test then goes on with whatever text was produced.
std::wstring Text(const JsonMsg& msg) {
    std::wstring out;
    ErrInfo ei = msg.ToString(out);
    EXPECT_TRUE(ei.IsOk());
    return out;
}

// Deserialize on a parsed document, so the failure and its text can be seen.
ErrInfo Read(JsonMsg& msg, const std::string& json) {
    // Text that is not JSON at all counts as a mistake in the test and fails here. The returned
    // error therefore speaks only of Deserialize, and "msg" may be left out, because no factory
    // has to choose a class.
    JSON::Value doc;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(json), doc)) << json;
    return msg.Deserialize(doc);
}

}  // namespace rovalink_test

using rovalink_test::FromText;
using rovalink_test::Read;
using rovalink_test::Text;

// Sends one message of each listed kind to a packet and back, and compares class and text rather
// than single fields. A field that the writer drops would look equal on both sides, so the exact
// text checks after the loop are what pin the wording.
TEST(RovalinkMessages, EveryKindRoundTripsThroughItsText) {
    auto devInfo = std::make_shared<Network::JsonMsgDevInfo>();
    devInfo->unitId = L"QM-7";
    devInfo->unitType = L"QM320";
    devInfo->rtpPort = 5004;
    devInfo->numInputs = 4;
    devInfo->numOutputs = 2;
    auto state = std::make_shared<Network::JsonMsgState>();
    state->deviceFreq = 48000;
    // The three numbers are select, gain and frequency, with 0 meaning not given. {1, 0, 0} is
    // written as select "aes", {0, 0, 0} as an empty object that still holds its place, and {2, 2,
    // 44100} as "analog", "+4dBu" and 44100.
    state->inputs = {{1, 0, 0}, {0, 0, 0}, {2, 2, 44100}};
    auto setState = std::make_shared<Network::JsonMsgSetState>();
    setState->inputs = {{2, 1, 0}};
    auto inputs = std::make_shared<Network::JsonMsgInputs>();
    inputs->inputs = {Network::SockAddr(), Network::SockAddr(L"192.168.1.20", 5006)};
    auto setInputs = std::make_shared<Network::JsonMsgSetInputs>();
    setInputs->inputs = {{false, Network::SockAddr()}, {true, Network::SockAddr()}, {true, Network::SockAddr(L"10.0.0.5", 5004)}};
    auto curTime = std::make_shared<Network::JsonMsgCurTime>();
    auto fmFreq = std::make_shared<Network::JsonMsgFmFreq>();
    fmFreq->freqs = {8750, -3};
    auto setFmFreq = std::make_shared<Network::JsonMsgSetFmFreq>();
    auto quality = std::make_shared<Network::JsonMsgFmQuality>();
    quality->rssi = {1, 2};
    // The lists may differ in length or stay empty; here two values of rssi stand beside one of
    // valid.
    quality->valid = {0};
    auto rds = std::make_shared<Network::JsonMsgRdsData>();
    rds->psrv = {L"RADIO", L"ÄÖ"};
    rds->time = {L""};
    auto bypass = std::make_shared<Network::JsonMsgBypass>();
    bypass->bypass = true;
    auto setBypass = std::make_shared<Network::JsonMsgSetBypass>();

    // The list is kept by hand. A new kind has to be added here, and the count below raised with
    // it, or it is not covered.
    const std::vector<std::shared_ptr<JsonMsg>> all = {
        std::make_shared<Network::JsonMsgDevFind>(), std::make_shared<Network::JsonMsgGetDevInfo>(), devInfo,
        std::make_shared<Network::JsonMsgGetState>(), state, setState, std::make_shared<Network::JsonMsgGetInputs>(),
        inputs, setInputs, std::make_shared<Network::JsonMsgGetTime>(), curTime,
        std::make_shared<Network::JsonMsgGetFmFreq>(), fmFreq, setFmFreq, std::make_shared<Network::JsonMsgGetFmQuality>(),
        quality, std::make_shared<Network::JsonMsgGetRdsData>(), rds, std::make_shared<Network::JsonMsgGetBypass>(),
        bypass, setBypass};
    ASSERT_EQ(all.size(), 21u);
    for (const auto& msg : all) {
        SCOPED_TRACE(std::string(msg->Msg.begin(), msg->Msg.end()));
        // The factory makes the same class for the kind.
        std::unique_ptr<JsonMsg> fresh(Network::GetAsioDriverJsonMsgFactory()->CreateJsonMsg(msg->Msg));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->Msg, msg->Msg);
        // Both pointers are dereferenced so that typeid gives the dynamic class. On the pointers
        // themselves it would compare the same static type and pass for any kind.
        EXPECT_EQ(typeid(*fresh), typeid(*msg));
        Network::Packet packet;
        ASSERT_TRUE(msg->ToPacket(packet, false, 0).IsOk());
        std::unique_ptr<JsonMsg> back(JsonMsg::Create(packet, Network::GetAsioDriverJsonMsgFactory(), nullptr));
        ASSERT_TRUE(back);
        EXPECT_EQ(typeid(*back), typeid(*msg));
        EXPECT_EQ(Text(*back), Text(*msg));
    }
    // Exact forms of the documented examples.
    EXPECT_EQ(Text(*setInputs).find(L"\"inputs\":[\"\",\"off\",\"10.0.0.5:5004\"]") != std::wstring::npos, true) << Text(*setInputs);
    EXPECT_NE(Text(*inputs).find(L"\"inputs\":[\"\",\"192.168.1.20:5006\"]"), std::wstring::npos) << Text(*inputs);
    EXPECT_NE(Text(*state).find(L"\"inputs\":[{\"select\":\"aes\"},{},{\"freq\":44100,\"gain\":\"+4dBu\",\"select\":\"analog\"}]"),
              std::wstring::npos)
        << Text(*state);
    // A state with nothing set leaves its keys out altogether, instead of writing a zero or an
    // empty array.
    Network::JsonMsgState empty;
    EXPECT_EQ(Text(empty).find(L"device_freq"), std::wstring::npos);
    EXPECT_EQ(Text(empty).find(L"inputs"), std::wstring::npos);
    EXPECT_NE(Text(*bypass).find(L"\"bypass\":\"on\""), std::wstring::npos);
    JSON::Value doc;
    ASSERT_TRUE(curTime->Serialize(doc).IsOk());
    // The form is "2026/12/17 10:11:12.345": the date fills positions 0 to 9, the space is at 10,
    // the first colon at 13, the point at 19, and three digits of milliseconds make 23 characters.
    for (const wchar_t* key : {L"td", L"utc"}) {
        const std::wstring td = static_cast<const std::wstring&>(doc[key]);
        ASSERT_EQ(td.size(), 23u) << key;
        EXPECT_EQ(td[4], L'/');
        EXPECT_EQ(td[10], L' ');
        EXPECT_EQ(td[13], L':');
        EXPECT_EQ(td[19], L'.');
    }
}

// Fixes what each reader tolerates and what it refuses. Some wrong values are ignored, some end a
// list early and some fail the whole message, and the choice differs by field.
TEST(RovalinkMessages, ReadingRules) {
    const std::string env = R"("msg_id":3)";
    {
        Network::JsonMsgState s;
        // 48000.0 is not taken as an integer, so the frequency stays 0 without an error, whereas
        // the -1 below is refused. The stray 5 in the array becomes an empty entry, which keeps
        // the third input at index 2.
        ASSERT_TRUE(Read(s, "{" + env + R"(,"device_freq":48000.0,"inputs":[{"select":"analog"},5,{"gain":"+4dBu","freq":44100}]})").IsOk());
        EXPECT_EQ(s.deviceFreq, 0u);
        EXPECT_EQ(s.inputs, (std::vector<Network::InputState>{{2, 0, 0}, {0, 0, 0}, {0, 2, 44100}}));
        ErrInfo neg = Read(s, "{" + env + R"(,"device_freq":-1})");
        EXPECT_FALSE(neg.IsOk());
        neg.Silent();
        Network::JsonMsgSetState odd;
        // Names are matched by exact case: "AES" reads as 0, not given, while "-10dBu" in the same
        // object still reads as gain 1.
        ASSERT_TRUE(Read(odd, "{" + env + R"(,"inputs":[{"select":"AES","gain":"-10dBu"}]})").IsOk());
        EXPECT_EQ(odd.inputs, (std::vector<Network::InputState>{{0, 1, 0}}));
    }
    {
        Network::JsonMsgDevInfo d;
        // Lacks "outputs" on purpose: used as it stands it must fail, and with that one field
        // added it must succeed, which shows the field is mandatory.
        const std::string full =
            R"("unit_id":"A","unit_type":"QM3","hardware":1,"firmware":2,"software":3,"audio_protocol":4,"control_protocol":5,"rtp_port":70000,"inputs":2)";
        ErrInfo noOutputs = Read(d, "{" + env + "," + full + "}");
        EXPECT_FALSE(noOutputs.IsOk());
        noOutputs.Silent();
        ErrInfo stringPort = Read(d, "{" + env + R"(,"unit_id":"A","unit_type":"QM3","hardware":1,"firmware":2,"software":3,"audio_protocol":4,"control_protocol":5,"rtp_port":"5004","inputs":2,"outputs":2})");
        EXPECT_FALSE(stringPort.IsOk());
        stringPort.Silent();
        ASSERT_TRUE(Read(d, "{" + env + "," + full + R"(,"outputs":2})").IsOk());
        Rovalink::DeviceInfo info;
        Rovalink::SetDeviceInfoFromJsonMsg(d, info);
        // The message keeps the port wider than 16 bits and the conversion cuts it down: 70000 -
        // 65536 = 4464.
        EXPECT_EQ(info.rtpPort, 4464);
        EXPECT_EQ(info.deviceType, Rovalink::DeviceType::QM3);
        EXPECT_EQ(info.sampleFreq, 48000u);
        // An unknown type name does not fail. It falls back to QM310 with a sample frequency of 0,
        // so a reader can tell it from the known QM3 above, which gave 48000.
        d.unitType = L"QM999";
        Rovalink::SetDeviceInfoFromJsonMsg(d, info);
        EXPECT_EQ(info.deviceType, Rovalink::DeviceType::QM310);
        EXPECT_EQ(info.sampleFreq, 0u);
    }
    {
        Network::JsonMsgSetInputs si;
        // The number 7 reads like "", as an entry with its flag off, and still takes up a slot, so
        // later indices would not shift.
        ASSERT_TRUE(Read(si, "{" + env + R"(,"inputs":["","off","10.0.0.5:5004",7]})").IsOk());
        ASSERT_EQ(si.inputs.size(), 4u);
        EXPECT_FALSE(si.inputs[0].first);
        EXPECT_TRUE(si.inputs[1].first);
        EXPECT_FALSE(si.inputs[1].second.IsSet());
        EXPECT_EQ(si.inputs[2].second, Network::SockAddr(L"10.0.0.5", 5004));
        EXPECT_FALSE(si.inputs[3].first);
        Network::JsonMsgInputs in;
        ErrInfo notArray = Read(in, "{" + env + R"(,"inputs":{}})");
        EXPECT_FALSE(notArray.IsOk());
        notArray.Silent();
        // Read on a network thread: a host name is never looked up there; its text is kept for
        // a reader that resolves it elsewhere.
        Network::JsonMsgInputs named;
        ASSERT_TRUE(Read(named, "{" + env + R"(,"inputs":["localhost:5004","10.0.0.6:5006","off",""]})").IsOk());
        ASSERT_EQ(named.inputs.size(), 4u);
        // hostTexts runs parallel to inputs, index for index. A text is kept only where a name was
        // left unresolved; a numeric address, "off" and "" leave it empty.
        ASSERT_EQ(named.hostTexts.size(), 4u);
        EXPECT_FALSE(named.inputs[0].IsSet());
        EXPECT_EQ(named.hostTexts[0], L"localhost:5004");
        EXPECT_EQ(named.inputs[1], Network::SockAddr(L"10.0.0.6", 5006));
        EXPECT_EQ(named.hostTexts[1], L"");
        EXPECT_FALSE(named.inputs[2].IsSet());
        EXPECT_EQ(named.hostTexts[2], L"");
        Network::JsonMsgSetInputs setNamed;
        ASSERT_TRUE(Read(setNamed, "{" + env + R"(,"inputs":["localhost:5004"]})").IsOk());
        ASSERT_EQ(setNamed.inputs.size(), 1u);
        EXPECT_FALSE(setNamed.inputs[0].second.IsSet());
    }
    {
        Network::JsonMsgCurTime t;
        const std::string good = "\"2026/12/17 10:11:12.345\"";
        // The first body has a "td" with two digits of milliseconds, the second has no "utc". A
        // malformed time and a missing one must give the same error.
        for (const std::string& body : {std::string(R"("td":"2026/12/17 10:11:12.34")") + R"(,"utc":)" + good,
                                        std::string(R"("td":)") + good}) {
            ErrInfo bad = Read(t, "{" + env + "," + body + "}");
            EXPECT_EQ(net_test::FirstLine(bad), L"Both time string parameters are mandatory for 'cur_time' message");
            bad.Silent();
        }
        ASSERT_TRUE(Read(t, "{" + env + R"(,"td":)" + good + R"(,"utc":"2026/12/17 09:11:12.345"})").IsOk());
        EXPECT_EQ(t.localTime.hour, 10);
        EXPECT_EQ(t.utcTime.hour, 9);
    }
    {
        Network::JsonMsgFmFreq f;
        // Reading a plain list stops at the first element of the wrong type, so 300 is lost along
        // with "x". This differs from the input arrays above, where a bad element becomes an empty
        // slot; "psrv" below follows the same stopping rule.
        ASSERT_TRUE(Read(f, "{" + env + R"(,"freq":[100,200,"x",300]})").IsOk());
        EXPECT_EQ(f.freqs, (std::vector<int32_t>{100, 200}));
        Network::JsonMsgFmQuality q;
        ASSERT_TRUE(Read(q, "{" + env + R"(,"rssi":[1],"multipath":[2],"pilot":[3],"valid":[4]})").IsOk());
        EXPECT_TRUE(q.snr.empty());
        EXPECT_EQ(q.valid, std::vector<int32_t>{4});
        Network::JsonMsgRdsData r;
        // "text" is a string where a list belongs. It is skipped and leaves the list empty, and
        // the message as a whole still reads.
        ASSERT_TRUE(Read(r, "{" + env + R"(,"psrv":["A",1,"B"],"text":"no"})").IsOk());
        EXPECT_EQ(r.psrv, std::vector<std::wstring>{L"A"});
        EXPECT_TRUE(r.text.empty());
    }
    for (const char* value : {R"("ON")", "true", R"("off")"}) {
        Network::JsonMsgBypass b;
        // Starting from true shows that the reader really writes the field: "ON", the JSON value
        // true and "off" must each turn it to false, not leave it as it was.
        b.bypass = true;
        ASSERT_TRUE(Read(b, "{" + env + R"(,"bypass":)" + value + "}").IsOk());
        EXPECT_FALSE(b.bypass) << value;
    }
    // Kinds are matched exactly, with no folding of case and no trimming of the trailing space;
    // anything else gives null.
    for (const wchar_t* kind : {L"Dev_find", L"", L"ack", L"dev_find "})
        EXPECT_EQ(Network::GetAsioDriverJsonMsgFactory()->CreateJsonMsg(kind), nullptr);
    // A dev_info that does not read is no message at all.
    EXPECT_FALSE(FromText(R"({"msg":"dev_info","msg_id":1})"));
}

// The two directions are not inverses for unknown values. An unknown number gives an empty name,
// while an unknown name gives a real value, QM310 or Disconnected, so callers cannot detect a bad
// name from the result.
TEST(RovalinkTypes, NameAndBroadcastTables) {
    EXPECT_EQ(Rovalink::DeviceType2String(Rovalink::DeviceType::QM320), L"QM320");
    EXPECT_EQ(Rovalink::DeviceType2String(Rovalink::DeviceType(7)), L"");
    for (const wchar_t* t : {L"qm320", L"QM320 ", L""})
        EXPECT_EQ(Rovalink::String2DeviceType(t), Rovalink::DeviceType::QM310) << t;
    EXPECT_EQ(Rovalink::String2DeviceType(L"QM3"), Rovalink::DeviceType::QM3);
    EXPECT_EQ(Rovalink::String2DeviceConnectState(L"RtpActive"), Rovalink::DeviceConnectState::RtpActive);
    EXPECT_EQ(Rovalink::String2DeviceConnectState(L"rtpactive"), Rovalink::DeviceConnectState::Disconnected);
    EXPECT_EQ(Rovalink::DeviceConnectState2String(Rovalink::DeviceConnectState::Connected), L"Connected");

    struct Row {
        const wchar_t* host;
        const wchar_t* mask;
        const wchar_t* broadcast;
    };
    for (const Row& r : {Row{L"10.1.2.3", L"255.255.0.0", L"10.1.255.255:15001"},
                         Row{L"10.1.2.3", L"255.255.255.255", L"10.1.2.3:15001"},
                         Row{L"127.0.0.1", L"255.0.0.0", L"127.255.255.255:15001"},
                         Row{L"192.168.10.37", L"255.255.255.0", L"192.168.10.255:15001"}})
        EXPECT_EQ(Rovalink::BroadcastAddress(Network::SockAddr(r.host, 15001), Network::SockAddr(r.mask, 0)).ToString(),
                  r.broadcast);
}

class RovalinkDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        reactor = std::make_unique<Network::NetManager>(L"RovalinkTest", true, false);
        net = rovalink_test::OwnLoopbackNet();
        host = Network::SockAddr(std::wstring(net.begin(), net.end()).append(L"1").c_str(), 15001);
        peerAddr = Network::SockAddr(std::wstring(net.begin(), net.end()).append(L"2").c_str(), 15001);
    }
    // Returns once the peer has reported that it is ready, so a search cannot run ahead of it. The
    // caller must keep the pointer for as long as answers are wanted, since dropping it kills the
    // process.
    std::unique_ptr<rovalink_test::PeerProcess> StartPeer(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--control", net + "2:15001", "--lifetime", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto peer = std::make_unique<rovalink_test::PeerProcess>(args);
        EXPECT_TRUE(peer->WaitFor("\"ready\""));
        return peer;
    }
    ErrInfo Discover(std::vector<Rovalink::DeviceInfoEx>& out) {
        return Rovalink::FindActiveDevices(*reactor, host, peerAddr, out);
    }

    std::unique_ptr<Network::NetManager> reactor;
    std::string net;
    Network::SockAddr host, peerAddr;
};

// Follows the peer's options through to the record, including port 70000, which arrives as 4464
// just as in the message test. The record also names both ends of the exchange.
TEST_F(RovalinkDiscovery, OnePeerAnswers) {
    auto peer = StartPeer({"--unit-type", "QM320", "--unit-id", "UNIT-9", "--rtp-port", "70000"});
    std::vector<Rovalink::DeviceInfoEx> out;
    ASSERT_TRUE(Discover(out).IsOk());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].unitId, L"UNIT-9");
    EXPECT_EQ(out[0].deviceType, Rovalink::DeviceType::QM320);
    EXPECT_EQ(out[0].rtpPort, 4464);
    EXPECT_EQ(out[0].sampleFreq, 48000u);
    EXPECT_EQ(out[0].hostAddr, host);
    EXPECT_EQ(out[0].devAddr, peerAddr);
}

// Answers are neither merged nor treated as errors: a device that answers twice gives two records,
// and an answer of another kind gives none, with the search still OK.
TEST_F(RovalinkDiscovery, AnswersCountedAsTheyCome) {
    struct Row {
        std::vector<std::string> args;
        size_t records;
    };
    for (const Row& row : {Row{{"--answer-twice"}, 2}, Row{{"--not-dev-info"}, 0}}) {
        // Declared inside the loop so that this peer is gone before the next one takes the same
        // address, and before the search below that expects nobody.
        auto peer = StartPeer(row.args);
        // Starts with three stale records, so the check also proves that the search clears the
        // list and does not append to it.
        std::vector<Rovalink::DeviceInfoEx> out(3);
        ASSERT_TRUE(Discover(out).IsOk());
        EXPECT_EQ(out.size(), row.records);
    }
    // Nobody there: OK and nothing, after the window.
    std::vector<Rovalink::DeviceInfoEx> out(1);
    ASSERT_TRUE(Discover(out).IsOk());
    EXPECT_TRUE(out.empty());
}

// Talks to the peer without any of the library's code, so a mistake shared by its reader and
// writer cannot hide here.
TEST_F(RovalinkDiscovery, PeerAnswersARawRequestFromSocat) {
    if (system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    auto peer = StartPeer({"--unit-id", "RAW-1"});
    // The request ends in a zero byte, as in FromText, and tr turns zero bytes in the reply into
    // line ends. Binding to port 0 takes any free port, so the peer has to answer the sender's own
    // port and not a fixed 15001.
    const std::string cmd = "printf '{\"msg\":\"dev_find\",\"msg_id\":5}\\000' | timeout 5 socat -t 1 - UDP:" + net +
                            "2:15001,bind=" + net + "1:0 | tr '\\000' '\\n'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0 && output.size() < 65536)
        output.append(buf, n);
    pclose(p);
    // The acknowledged id must be the 5 that was sent, which ties the reply to this request.
    EXPECT_NE(output.find("\"ack_msg_id\":5"), std::string::npos) << output;
    EXPECT_NE(output.find("\"unit_id\":\"RAW-1\""), std::string::npos) << output;
}

// The all-interface discovery, inside a private network namespace (no broadcast ever leaves
// on the machine's real interfaces): lo, and a veth pair 10.9.0.1 / 10.9.0.2 whose second
// end's discovery port is already taken; the peer listens on their broadcast address.
TEST(RovalinkDiscoveryNetns, AllInterfacesOneFailing) {
    // Without the variable this is the outer run, which starts the same binary again in a new
    // namespace and judges its output. With it, the body below runs as the inner test.
    if (getenv("KARBIS_ROVALINK_IN_NETNS") == nullptr) {
        // The path is resolved here, in the test process, because /proc/self inside the shell
        // command would name another program.
        const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
        char exe[4096];
        const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
        ASSERT_GT(len, 0);
        // readlink does not terminate the string; the size passed above leaves room for this byte.
        exe[len] = 0;
        if (system("unshare -rn true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "network namespaces are not permitted here";
        // The filter repeats this test's full name, so renaming the test means changing the string
        // too.
        const std::string cmd = karbis_test::UnsetShardCommand() + "KARBIS_ROVALINK_IN_NETNS=1 timeout 60 unshare -rn " +
                                std::string(exe) + " --gtest_filter=RovalinkDiscoveryNetns.AllInterfacesOneFailing 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string output;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0 && output.size() < 1 << 20)
            output.append(buf, n);
        const int status = pclose(p);
        EXPECT_EQ(status, 0) << output;
        // An exit status of 0 is not enough, as a run that matched no test or skipped it also ends
        // with 0. The summary must say that one test passed.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    ASSERT_EQ(system("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
                     "ip addr add 10.9.0.2/24 dev v1 && ip link set v0 up && ip link set v1 up"),
              0);
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    Network::SockAddr taken(L"10.9.0.2", 15001);
    ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(taken)), sizeof(sockaddr_in)), 0);
    rovalink_test::PeerProcess peer(
        {"--control", "10.9.0.2:5000", "--discovery", "10.9.0.255:15001", "--unit-id", "NS-1", "--lifetime", "20"});
    ASSERT_TRUE(peer.WaitFor("\"ready\""));
    std::vector<Rovalink::DeviceInfoEx> out;
    // This form takes no addresses and searches the interfaces by itself. One failing interface
    // makes the result an error, yet the device found through the other one is still delivered, so
    // a caller should look at the list even after a failure.
    ErrInfo ei = Rovalink::FindActiveDevices(out);
    EXPECT_FALSE(ei.IsOk());
    const std::wstring text = ei.GetErrorText();
    ei.Silent();
    EXPECT_NE(text.find(L"bind"), std::wstring::npos) << std::string(text.begin(), text.end());
    ASSERT_EQ(out.size(), 1u) << std::string(text.begin(), text.end());
    EXPECT_EQ(out[0].unitId, L"NS-1");
    // The host address is that of v0, the end whose port was free. The device address carries the
    // peer's control port 5000, not the discovery port 15001.
    EXPECT_EQ(out[0].hostAddr, Network::SockAddr(L"10.9.0.1", 15001));
    EXPECT_EQ(out[0].devAddr, Network::SockAddr(L"10.9.0.2", 5000));
    close(blocker);
}
