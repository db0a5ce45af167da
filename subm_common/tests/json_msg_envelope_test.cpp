// The JSON message envelope: identifiers, decoding from documents and datagrams, the wire form
// and the log text.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "json/JsonMsgCommonDefs.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace json_msg_envelope_test {

using Network::JsonMsg;

// A text that doesn't parse is recorded as a failure with the text shown, but the function still
// returns, so the caller goes on with whatever Parse left in v.
JSON::Value Doc(const std::string& text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(text), v)) << text;
    return v;
}

// A received datagram holding exactly these bytes.
const Network::Packet& Datagram(const std::string& bytes) {
    // One packet per thread, replaced by the next call, so a returned reference is good only until
    // Datagram is called again on the same thread. The tests here use it within a single Create
    // call.
    static thread_local std::unique_ptr<Network::Packet> p;
    p = std::make_unique<Network::Packet>(bytes.size());
    p->SetDataSize(bytes.size());
    // memcpy needs valid pointers even for zero bytes, and an empty packet may have none to give.
    if (!bytes.empty())
        std::memcpy(p->GetDataPtr(), bytes.data(), bytes.size());
    return *p;
}

// The length comes from the packet, not from a terminator, so the NUL after the text and any zero
// bytes in the attachment are kept.
std::string Bytes(const Network::Packet& p) {
    return std::string(p.GetDataPtr(), p.GetDataSize());
}

class CustomMsg : public JsonMsg {
public:
    CustomMsg() : JsonMsg(L"custom") {}
};

// Records each kind it is asked for, so a test can tell whether Create turned to the factory at
// all. The message it makes belongs to whoever receives Create's result.
class CountingFactory : public Network::IJsonMsgFactory {
public:
    JsonMsg* CreateJsonMsg(const std::wstring& kind) override {
        asked.push_back(kind);
        // Null means the kind is not known here either, and Create then returns null, as the
        // "unknown" row below expects.
        return kind == L"custom" ? new CustomMsg() : nullptr;
    }
    std::vector<std::wstring> asked;
};

class FailingMsg : public JsonMsg {
public:
    FailingMsg() : JsonMsg(L"failing") {}
    // The base class fills the document first and only then is the error returned, so callers must
    // go by the result and not by whether out has content.
    ErrInfo Serialize(JSON::Value& out) const override {
        ErrInfo ei = JsonMsg::Serialize(out);
        return ei.StrError("cannot write");
    }
};

TEST(JsonMsgEnvelope, IdentifiersStartAtOneAndSkipZeroWhenTheyWrap) {
    // The counter is static and shared by all messages in the process. Zero is never handed out: a
    // counter at 0 gives 1. Other tests therefore compare with a message's own MsgId instead of a
    // fixed number.
    JsonMsg::NextMsgId = 0;
    EXPECT_EQ(Network::JsonMsgPing().MsgId, 1u);
    EXPECT_EQ(Network::JsonMsgPing().MsgId, 2u);
    // The largest 32-bit value is still a valid id. The step after it wraps to 0, which is
    // skipped, so the next message gets 1.
    JsonMsg::NextMsgId = 4294967295u;
    EXPECT_EQ(Network::JsonMsgPing().MsgId, 4294967295u);
    EXPECT_EQ(Network::JsonMsgPing().MsgId, 1u);
}

TEST(JsonMsgEnvelope, CreatesTheCommonKindsAndAsksTheFactoryOnlyForOthers) {
    struct Case {
        const char* text;
        const char* kind;  // null: no message
        bool withFactory;
    };
    const Case cases[] = {
        {R"({"msg":"idle","msg_id":1})", "idle", true},
        {R"({"msg":"ping","msg_id":7})", "ping", false},
        {R"({"msg":"ack","msg_id":2,"ack_msg_id":9})", "ack", true},
        {R"({"msg":"attach","msg_id":3,"leader_id":4,"seg_count":5,"seg_number":0})", "attach", true},
        {R"({"msg":"error","msg_id":3,"code":17,"txt":"bad"})", "error", true},
        {R"({"msg":"ok","msg_id":3})", "ok", true},
        {R"({"msg":"metrics","msg_id":3,"Metrics":[]})", "metrics", true},
        {R"({"msg":"get_metrics","msg_id":3})", "get_metrics", true},
        {R"({"msg":"custom","msg_id":3})", "custom", true},
        {R"({"msg":"custom","msg_id":3})", nullptr, false},
        {R"({"msg":"unknown","msg_id":3})", nullptr, true},
        {R"({"msg_id":3})", nullptr, true},
        {R"([1,2])", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new factory for each row, so asked holds only the kinds of that row.
        CountingFactory factory;
        std::unique_ptr<JsonMsg> msg(JsonMsg::Create(Doc(c.text), c.withFactory ? &factory : nullptr, nullptr));
        // An unknown kind, a missing "msg" and a document that is not an object all give null
        // without throwing. A "msg" of the wrong type throws instead, as the next test shows.
        if (c.kind == nullptr) {
            EXPECT_EQ(msg, nullptr);
            continue;
        }
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(text::UTF16_UTF8(msg->Msg), c.kind);
        const bool common = std::string(c.kind) != "custom";
        // Both sides must agree: for "idle" nothing was asked and common is true; for "custom" one
        // kind was asked and common is false.
        EXPECT_EQ(factory.asked.empty(), common);
    }
    std::unique_ptr<JsonMsg> ping(JsonMsg::Create(Doc(R"({"msg":"ping","msg_id":7,"req":1})"), nullptr, nullptr));
    // The kind text alone would also match a plain JsonMsg, so the cast checks that the right
    // class was built.
    ASSERT_NE(dynamic_cast<Network::JsonMsgPing*>(ping.get()), nullptr);
    EXPECT_EQ(ping->MsgId, 7u);
    EXPECT_FALSE(ping->Req);  // "req" of a received document is not read
    std::unique_ptr<JsonMsg> err(JsonMsg::Create(Doc(R"({"msg":"error","msg_id":3,"code":17,"txt":"bad"})"), nullptr, nullptr));
    auto* e = dynamic_cast<Network::JsonMsgError*>(err.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, 17u);
    EXPECT_EQ(e->Txt, L"bad");
}

TEST(JsonMsgEnvelope, RequiredMembersThrowAndOptionalOnesDefaultToZero) {
    // Each row has one required member that is missing, of the wrong type or outside the unsigned
    // 32-bit range; 4294967296 is 2^32, one past the largest id.
    const char* throwing[] = {
        R"({"msg":"ping"})",
        R"({"msg":"ping","msg_id":"7"})",
        R"({"msg":"ping","msg_id":-1})",
        R"({"msg":"ping","msg_id":4294967296})",
        R"({"msg":5,"msg_id":1})",
        R"({"msg":"attach","msg_id":3,"leader_id":4,"seg_count":5})",
        R"({"msg":"error","msg_id":3,"code":1})",
        R"({"msg":"metrics","msg_id":3})",
    };
    for (const char* text : throwing) {
        SCOPED_TRACE(text);
        // The delete frees the message if Create returns one instead of throwing, so a failing row
        // does not leak.
        EXPECT_THROW(delete JsonMsg::Create(Doc(text), nullptr, nullptr), JSON::Exception);
    }
    std::unique_ptr<JsonMsg> msg(
        JsonMsg::Create(Doc(R"({"msg":"ok","msg_id":3,"ack_msg_id":"x","att":4294967296})"), nullptr, nullptr));
    ASSERT_NE(msg, nullptr);
    // Optional members are lenient where required ones are strict: the text "x" and the too large
    // 4294967296 both read as 0 and the message is still made.
    EXPECT_EQ(msg->AckMsgId, 0u);
    EXPECT_EQ(msg->Att, 0u);
    // A family that fails to read itself is reported, not thrown.
    EXPECT_EQ(JsonMsg::Create(Doc(R"({"msg":"metrics","msg_id":3,"Metrics":5})"), nullptr, nullptr), nullptr);
    // Here the list is well formed but its one family has nothing except a name, which is not
    // enough to read it.
    EXPECT_EQ(JsonMsg::Create(Doc(R"({"msg":"metrics","msg_id":3,"Metrics":[{"Name":"x"}]})"), nullptr, nullptr),
              nullptr);
}

TEST(JsonMsgEnvelope, DatagramsDecodeWithTheirAttachmentAndSender) {
    const Network::SockAddr sender(L"127.0.0.1", 4000);
    struct Case {
        std::string bytes;
        bool made;
        // The attachment bytes that really arrived, capped at the declared size, which can differ
        // from the attachment's length.
        uint64_t att;
        std::string attachment;
    };
    const std::string okText = R"({"msg":"ok","msg_id":3,"att":5})";
    // okText declares 5 bytes. With "abc" behind it Att becomes 3, while Attachment keeps the
    // declared 5 bytes with zeros at the end. With "abcdefg" the last two bytes are dropped, and
    // without a declared size "zz" is ignored. The first row passes its length, 24, because the
    // literal starts with a NUL and would otherwise be read as empty.
    const Case cases[] = {
        {std::string("\0{\"msg\":\"ok\",\"msg_id\":3}", 24), false, 0, ""},
        {"{", false, 0, ""},
        {R"({"msg":"ok","msg_id":3})", false, 0, ""},  // no NUL
        {std::string(R"({"msg":"ok","msg_id":3)") + '\0', false, 0, ""},  // cut text
        {okText + '\0' + "abc", true, 3, std::string("abc\0\0", 5)},
        {okText + '\0', true, 0, std::string(5, '\0')},
        {okText + '\0' + "abcdefg", true, 5, "abcde"},
        {std::string(R"({"msg":"ok","msg_id":3})") + '\0' + "zz", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::unique_ptr<JsonMsg> msg(JsonMsg::Create(Datagram(c.bytes), nullptr, &sender));
        ASSERT_EQ(msg != nullptr, c.made);
        if (!msg)
            continue;
        EXPECT_EQ(msg->PeerAddr, sender);
        EXPECT_EQ(msg->Att, c.att);
        EXPECT_EQ(std::string(msg->Attachment.begin(), msg->Attachment.end()), c.attachment);
    }
    // A raw line feed inside a string reads as its escape.
    std::unique_ptr<JsonMsg> err(JsonMsg::Create(
        Datagram(std::string("{\"msg\":\"error\",\"msg_id\":1,\"code\":0,\"txt\":\"a\nb\rc\"}") + '\0'), nullptr, nullptr));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(static_cast<Network::JsonMsgError*>(err.get())->Txt, L"a\nb\rc");
}

TEST(JsonMsgEnvelope, DatagramsOverTheBoundsAreRefusedBeforeAllocating) {
    // A 4 GB attachment declared in a small datagram must not be allocated.
    const std::string huge = std::string(R"({"msg":"ok","msg_id":3,"att":4000000000})") + '\0' + "x";
    // 4000000000 is below 2^32, so it is read as a real size and does not fall back to 0 like the
    // out of range value in the test above. It is the default attachment bound that refuses it.
    EXPECT_EQ(JsonMsg::Create(Datagram(huge), nullptr, nullptr), nullptr);
    const std::string att9 = std::string(R"({"msg":"ok","msg_id":3,"att":9})") + '\0';
    // The last two arguments bound the text and the attachment. The declared size is what counts:
    // this datagram carries no attachment bytes, yet 9 against a bound of 8 is refused, while a
    // bound of 9 lets it through and gives nine bytes.
    EXPECT_EQ(JsonMsg::Create(Datagram(att9), nullptr, nullptr, 1000, 8), nullptr);
    std::unique_ptr<JsonMsg> fits(JsonMsg::Create(Datagram(att9), nullptr, nullptr, 1000, 9));
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->Attachment.size(), 9u);
    const std::string text = R"({"msg":"ok","msg_id":3})";
    // The text is 23 bytes long, so a bound of 22 refuses it.
    EXPECT_EQ(JsonMsg::Create(Datagram(text + '\0'), nullptr, nullptr, text.size() - 1), nullptr);
    delete JsonMsg::Create(Datagram(text + '\0'), nullptr, nullptr, text.size());
}

TEST(JsonMsgEnvelope, ToPacketWritesTextNulAndAttachmentAndRoundTrips) {
    Network::JsonMsgPing ping;
    Network::Packet packet;
    ASSERT_TRUE(ping.ToPacket(packet, true, 0).IsOk());
    const std::string expected = "{\"msg\":\"ping\",\"msg_id\":" + std::to_string(ping.MsgId) + ",\"req\":1}";
    // The comparison is exact, so a fresh ping must write no other members. "req" appears because
    // ToPacket was called with true; ToString leaves it out.
    EXPECT_EQ(Bytes(packet), expected + '\0');
    EXPECT_EQ(ping.ToString(), text::UTF8_UTF16("{\"msg\":\"ping\",\"msg_id\":" + std::to_string(ping.MsgId) + "}"));

    Network::JsonMsgAtt seg;
    seg.LeaderId = 11;
    seg.SegCount = 3;
    seg.SegNumber = 2;
    seg.AckMsgId = 5;
    // The bytes start with a zero to show that the attachment is carried by its size and not cut
    // at a NUL. Att has to be set to match, since it is the size the receiver reads.
    seg.Attachment = {0x00, 0xFF, 0x41};
    seg.Att = 3;
    // Ten bytes are fewer than the text alone needs, so ToPacket has to enlarge the buffer it is
    // given.
    Network::Packet small(10);
    ASSERT_TRUE(seg.ToPacket(small, false, 10).IsOk());
    const std::string bytes = Bytes(small);
    // The first NUL is the one that ends the text, because JSON text holds no raw zero byte; the
    // attachment starts right behind it.
    const size_t nul = bytes.find('\0');
    EXPECT_EQ(small.GetDataSize(), nul + 1 + 3);
    EXPECT_GE(small.GetBufSize(), small.GetDataSize());
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFFA"
    // would be read as one character.
    EXPECT_EQ(bytes.substr(nul + 1), std::string("\0\xFF" "A", 3));
    std::unique_ptr<JsonMsg> back(JsonMsg::Create(small, nullptr, nullptr));
    auto* att = dynamic_cast<Network::JsonMsgAtt*>(back.get());
    ASSERT_NE(att, nullptr);
    EXPECT_EQ(att->MsgId, seg.MsgId);
    EXPECT_EQ(att->AckMsgId, 5u);
    EXPECT_EQ(att->LeaderId, 11u);
    EXPECT_EQ(att->SegCount, 3u);
    EXPECT_EQ(att->SegNumber, 2u);
    EXPECT_EQ(att->Attachment, seg.Attachment);

    Network::JsonMsgMetrics metricsMsg;
    metricsMsg.Families.resize(2);
    metricsMsg.Families[0].name = "a";
    metricsMsg.Families[0].type = 0;
    metricsMsg.Families[1].name = "b";
    metricsMsg.Families[1].type = 1;
    Network::Packet mp;
    ASSERT_TRUE(metricsMsg.ToPacket(mp, false, 0).IsOk());
    std::unique_ptr<JsonMsg> mback(JsonMsg::Create(mp, nullptr, nullptr));
    auto* m = dynamic_cast<Network::JsonMsgMetrics*>(mback.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ClientTime, metricsMsg.ClientTime);
    ASSERT_EQ(m->Families.size(), 2u);
    EXPECT_EQ(m->Families[1].name, "b");
    const int64_t now = Network::JsonMsgMetrics::GetMksSinceTheEpoche();
    EXPECT_LE(metricsMsg.ClientTime, now);
    // The test never sets ClientTime. The clock is read after the message was made, so the time
    // must not lie ahead of it, and may be at most 60 million microseconds, one minute, behind.
    EXPECT_GT(metricsMsg.ClientTime, now - 60LL * 1000000);
}

TEST(JsonMsgEnvelope, FailedSerializeGivesAnErrorTextAndNoPacket) {
    FailingMsg msg;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.ToString().rfind(L"ERROR:", 0), 0u);
    // A marker value, to show that a failed ToString leaves the caller's string untouched.
    std::wstring out = L"kept";
    ErrInfo ei = msg.ToString(out);
    EXPECT_FALSE(ei.IsOk());
    ei.Silent();
    EXPECT_EQ(out, L"kept");
    Network::Packet packet;
    ErrInfo sent = msg.ToPacket(packet, false, 0);
    EXPECT_FALSE(sent.IsOk());
    sent.Silent();
}

// Places secrets at the top level, in a nested object and in an object inside an array, under
// three different member names, next to one ordinary member that must stay readable.
class LoginLikeMsg : public JsonMsg {
public:
    LoginLikeMsg() : JsonMsg(L"login") {}
    ErrInfo Serialize(JSON::Value& out) const override {
        ErrInfo ei = JsonMsg::Serialize(out);
        out[L"user"] = L"admin";
        out[L"password"] = L"hunter2";
        out[L"db"][L"DbPassword"] = L"s3cret-db";
        out[L"list"][0][L"AccessToken"] = L"tok-abc";
        return ei;
    }
};

TEST(JsonMsgEnvelope, LogTextBlanksSecretMembersAtAnyDepth) {
    LoginLikeMsg msg;
    const std::wstring log = msg.ToLogString();
    for (const wchar_t* secret : {L"hunter2", L"s3cret-db", L"tok-abc"})
        EXPECT_EQ(log.find(secret), std::wstring::npos) << log;
    // An empty log text would pass the checks above, so these two make sure that ordinary members
    // survive and that a secret keeps its name and loses only its value.
    EXPECT_NE(log.find(L"\"user\":\"admin\""), std::wstring::npos) << log;
    EXPECT_NE(log.find(L"\"password\":\"***\""), std::wstring::npos) << log;
    // The full text is still there for the wire.
    EXPECT_NE(msg.ToString().find(L"hunter2"), std::wstring::npos);
}

}  // namespace json_msg_envelope_test
