#pragma once

// The envelope of every JSON message the service exchanges (TCP streams and UDP datagrams),
// the common message kinds that every protocol understands and the per-protocol factory for the
// other kinds.
//
// Wire form of one message (a datagram, or one item of a TCP stream): the compact UTF-8 JSON
// object, one 0x00 byte, then exactly "att" attachment bytes.
//
//     auto msg = std::make_shared<Network::JsonMsgPing>();
//     Network::Packet packet;
//     ErrInfo ei = msg->ToPacket(packet, true, 0);  // {"msg":"ping","msg_id":N,"req":1} NUL
//
// Messages are not synchronised: one thread builds a message, then others only read it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"
#include "metrics/MetricFamily.h"
#include "network/INet.h"

namespace JSON {
class Value;
}

namespace Network {

// Bounds of what a peer may send in one message. The largest real message (a schedule day) is
// a few MiB of text; its attachments are smaller.
inline constexpr size_t kDefaultMaxJsonTextBytes = size_t(8) << 20;
inline constexpr uint64_t kDefaultMaxAttachmentBytes = uint64_t(8) << 20;

class IJsonMsgFactory;

class JsonMsg {
public:
    explicit JsonMsg(std::wstring kind);
    virtual ~JsonMsg() = default;

    // Subclasses call their base first and return its error unchanged.
    virtual ErrInfo Serialize(JSON::Value& out) const;
    // Throws JSON::Exception when "msg_id" is missing or not an unsigned 32-bit integer.
    virtual ErrInfo Deserialize(const JSON::Value& in);
    // As Deserialize, from a document that is dropped afterwards: a kind with long texts may
    // move them out of it instead of copying them, leaving those strings empty (the tree stays
    // whole). The kinds without such texts read as Deserialize.
    virtual ErrInfo DeserializeTaking(JSON::Value& in);

    // The message for a parsed document, owned by the caller, or null (not an object, no
    // "msg", an unknown kind, a failed Deserialize). The common kinds are decided before the
    // factory is asked. JSON::Exception of Deserialize or of a "msg" that is no string passes
    // to the caller. The factory and the sender may be null.
    static JsonMsg* Create(const JSON::Value& doc, IJsonMsgFactory* factory, const SockAddr* sender);
    // The same, reading with DeserializeTaking: for a document that the caller drops after.
    static JsonMsg* CreateTaking(JSON::Value& doc, IJsonMsgFactory* factory, const SockAddr* sender);
    // The message for a received datagram, or null: no NUL, an empty text, text that does not
    // parse, or a text or declared attachment above the bounds. A declared attachment longer
    // than what follows the NUL keeps its declared length; its attachment size then counts
    // only the bytes present. Throws as the form above.
    static JsonMsg* Create(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* sender,
                           size_t maxTextBytes = kDefaultMaxJsonTextBytes,
                           uint64_t maxAttachmentBytes = kDefaultMaxAttachmentBytes);

    // Writes the wire form into the packet, raising its capacity when it is short (the limit
    // does not refuse a larger message). With request, "req": 1 is written whatever Req holds.
    ErrInfo ToPacket(Packet& packet, bool request, size_t sizeLimit) const;
    // The compact JSON text (without a "req" that ToPacket may add).
    ErrInfo ToString(std::wstring& out) const;
    // The same, or "ERROR:" and the error text.
    std::wstring ToString() const;
    // The text for logs: as ToString, with the string values of members that carry secrets
    // (passwords, tokens, secrets; any depth) replaced by "***".
    std::wstring ToLogString() const;

    // A new identifier: 1, 2, ... 4294967295, then 1 again; never 0. Any thread.
    static uint32_t TakeMsgId();
    static std::atomic<uint32_t> NextMsgId;

    std::wstring Msg;          // "msg": the kind
    uint32_t MsgId = 0;        // "msg_id"
    SockAddr PeerAddr;         // sender of a received message
    bool Req = false;          // "req": the sender wants a reply
    uint32_t AckMsgId = 0;     // "ack_msg_id": the message this one answers; 0 none
    uint64_t Att = 0;          // "att": attachment bytes behind the text
    std::vector<uint8_t> Attachment;
};

// A member name that carries a secret: it contains "password", "token" or "secret" in any case.
bool IsSecretJsonMember(const std::wstring& key);
// A copy of the document with the string values of secret members replaced by "***".
void RedactJsonSecrets(JSON::Value& doc);

class JsonMsgIdle : public JsonMsg {
public:
    JsonMsgIdle() : JsonMsg(L"idle") {}
};

class JsonMsgPing : public JsonMsg {
public:
    JsonMsgPing() : JsonMsg(L"ping") {}
};

class JsonMsgAck : public JsonMsg {
public:
    JsonMsgAck() : JsonMsg(L"ack") {}
    explicit JsonMsgAck(uint32_t ackId) : JsonMsg(L"ack") { AckMsgId = ackId; }
};

// One segment of the attachment of a larger message.
class JsonMsgAtt : public JsonMsg {
public:
    JsonMsgAtt() : JsonMsg(L"attach") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t LeaderId = 0;   // "leader_id"
    uint32_t SegCount = 0;   // "seg_count"
    uint32_t SegNumber = 0;  // "seg_number", from 0
};

class JsonMsgError : public JsonMsg {
public:
    JsonMsgError() : JsonMsg(L"error") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint32_t Code = 0;  // "code"
    std::wstring Txt;   // "txt"
};

class JsonMsgOk : public JsonMsg {
public:
    JsonMsgOk() : JsonMsg(L"ok") {}
};

class JsonMsgMetrics : public JsonMsg {
public:
    JsonMsgMetrics();
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    // System clock, microseconds since 1970-01-01 UTC.
    static int64_t GetMksSinceTheEpoche();

    int64_t ClientTime = 0;                     // "ClientTime"
    std::vector<metrics::MetricFamily> Families;  // "Metrics"
};

class JsonMsgGetMetrics : public JsonMsg {
public:
    JsonMsgGetMetrics() : JsonMsg(L"get_metrics") {}
};

// Makes the message object of one protocol's own kinds.
class IJsonMsgFactory {
public:
    virtual ~IJsonMsgFactory() = default;
    // A new message of the class for the kind, owned by the caller, or null for an unknown kind.
    virtual JsonMsg* CreateJsonMsg(const std::wstring& kind) = 0;
};

}  // namespace Network
