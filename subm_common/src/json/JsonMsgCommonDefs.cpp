/*
 * Builds JSON messages from parsed documents or datagrams and writes them back as text or packets.
 * A received packet is cut at its first NUL and parsed into a tree; the "msg" kind picks the class
 * (common kinds first, then the factory) and the virtual Deserialize fills the object. The
 * attachment is copied last, because its length comes from the text. The way out starts at the
 * virtual Serialize, which ToPacket, ToString and ToLogString run on a fresh tree. All messages
 * draw their ids from one atomic counter.
 */
#include "json/JsonMsgCommonDefs.h"

#include <chrono>
#include <cstring>
#include <cwctype>
#include <exception>
#include <utility>

#include "json/json_exception.h"
#include "json/json_value.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace Network {

namespace jsonmsg_detail {

constexpr const char* kSourceFile = "JsonMsgCommonDefs.cpp";

// The common kinds, in the order they are recognised.
JsonMsg* CreateCommonKind(const std::wstring& kind) {
    // The comparison is exact, so "Ping" is not a common kind. The constructor of the new object
    // takes an id from the shared counter, which Deserialize later overwrites; received messages
    // therefore use up ids too, and the ids of sent ones can have gaps.
    if (kind == L"idle")
        return new JsonMsgIdle();
    if (kind == L"ping")
        return new JsonMsgPing();
    if (kind == L"ack")
        return new JsonMsgAck();
    if (kind == L"attach")
        return new JsonMsgAtt();
    if (kind == L"error")
        return new JsonMsgError();
    if (kind == L"ok")
        return new JsonMsgOk();
    if (kind == L"metrics")
        return new JsonMsgMetrics();
    if (kind == L"get_metrics")
        return new JsonMsgGetMetrics();
    // Null sends CreateFromDocument on to the protocol's factory. A kind listed above does not get
    // there, so a factory cannot replace a common class.
    return nullptr;
}

// Optional unsigned 32-bit member: absent or not convertible gives 0.
uint32_t OptionalU32(const JSON::Value& in, const wchar_t* key) {
    return in.TryGet<unsigned int>(key, 0u);
}

// Only the text is lower-cased, so the word must be passed in lower case. For "AccessToken" and
// "token" the start i may run from 0 to 6 (11 - 5), and the match is found at 6.
bool ContainsNoCase(const std::wstring& text, const wchar_t* word) {
    const size_t n = std::wcslen(word);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t k = 0;
        while (k < n && std::towlower(static_cast<wint_t>(text[i + k])) == static_cast<wint_t>(word[k]))
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

}  // namespace jsonmsg_detail

std::atomic<uint32_t> JsonMsg::NextMsgId{0};

uint32_t JsonMsg::TakeMsgId() {
    // fetch_add returns the value before the addition, so the first call gets 0 and draws again,
    // giving 1. The same happens after 4294967295, when the counter wraps to 0. The second draw
    // could meet 0 only after another full round of the counter, so no loop is needed.
    uint32_t id = NextMsgId.fetch_add(1);
    if (id == 0)
        id = NextMsgId.fetch_add(1);
    return id;
}

// The id belongs to the object from construction on: writing the same message twice gives the same
// "msg_id".
JsonMsg::JsonMsg(std::wstring kind) : Msg(std::move(kind)), MsgId(TakeMsgId()) {}

ErrInfo JsonMsg::Serialize(JSON::Value& out) const {
    ErrInfo ei("JsonMsg::Serialize", jsonmsg_detail::kSourceFile, __LINE__);
    out[L"msg"] = Msg;
    out[L"msg_id"] = MsgId;
    // Members at their default are left out. A missing "ack_msg_id" or "att" reads back as 0, so
    // the omission loses nothing.
    if (Req)
        out[L"req"] = 1;
    if (AckMsgId != 0)
        out[L"ack_msg_id"] = AckMsgId;
    // The number comes from Att, not from Attachment.size(). Whoever fills Attachment must set Att
    // to match, or the receiver expects a different number of bytes behind the text.
    if (Att != 0)
        out[L"att"] = static_cast<unsigned long>(Att);
    return ei;
}

ErrInfo JsonMsg::Deserialize(const JSON::Value& in) {
    ErrInfo ei("JsonMsg::Deserialize", jsonmsg_detail::kSourceFile, __LINE__);
    // Msg is not read here: the constructor has set it, and Create picks the class by the
    // document's kind. "msg_id" has no default, unlike the two members after it.
    MsgId = static_cast<unsigned int>(in[L"msg_id"]);
    AckMsgId = jsonmsg_detail::OptionalU32(in, L"ack_msg_id");
    Att = jsonmsg_detail::OptionalU32(in, L"att");
    return ei;
}

ErrInfo JsonMsg::DeserializeTaking(JSON::Value& in) {
    return Deserialize(in);
}

namespace jsonmsg_detail {

// The message of the document's kind, or null (see JsonMsg::Create); read(msg) reads it.
template <class Doc, class ReadFn>
JsonMsg* CreateFromDocument(Doc& doc, IJsonMsgFactory* factory, const SockAddr* sender, ReadFn read) {
    if (doc.Type() != JSON::ObjectType_Object)
        return nullptr;
    const JSON::Value* kindValue = nullptr;
    try {
        kindValue = static_cast<const JSON::Value&>(doc).Find(L"msg");
    } catch (const JSON::Exception&) {
        return nullptr;
    }
    if (kindValue == nullptr)
        return nullptr;
    // The reference points into the document, so the kind is used before read runs, which may move
    // texts out of the tree.
    const std::wstring& kind = static_cast<const std::wstring&>(*kindValue);
    // The unique_ptr frees the message when read fails or throws; only the release at the end
    // hands it to the caller.
    std::unique_ptr<JsonMsg> msg(CreateCommonKind(kind));
    if (!msg && factory != nullptr)
        msg.reset(factory->CreateJsonMsg(kind));
    if (!msg)
        return nullptr;
    ErrInfo ei = read(*msg);
    if (!ei.IsOk())
        return nullptr;
    if (sender != nullptr)
        msg->PeerAddr = *sender;
    return msg.release();
}

}  // namespace jsonmsg_detail

JsonMsg* JsonMsg::Create(const JSON::Value& doc, IJsonMsgFactory* factory, const SockAddr* sender) {
    return jsonmsg_detail::CreateFromDocument(doc, factory, sender,
                                              [&doc](JsonMsg& msg) { return msg.Deserialize(doc); });
}

JsonMsg* JsonMsg::CreateTaking(JSON::Value& doc, IJsonMsgFactory* factory, const SockAddr* sender) {
    return jsonmsg_detail::CreateFromDocument(doc, factory, sender,
                                              [&doc](JsonMsg& msg) { return msg.DeserializeTaking(doc); });
}

JsonMsg* JsonMsg::Create(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* sender,
                         size_t maxTextBytes, uint64_t maxAttachmentBytes) {
    const size_t size = packet.GetDataSize();
    // The shortest acceptable packet is one byte of text and its NUL.
    if (size < 2)
        return nullptr;
    const char* data = packet.GetDataPtr();
    // The search stays within the received size, so a packet without a NUL is refused instead of
    // being read past its end. A NUL in the first byte means an empty text.
    const void* nul = std::memchr(data, 0, size);
    if (nul == nullptr || nul == data)
        return nullptr;
    const size_t textLength = static_cast<size_t>(static_cast<const char*>(nul) - data);
    // Each bound is checked before the work it limits: this one before decoding and parsing, the
    // attachment bound before the buffer is allocated.
    if (textLength > maxTextBytes)
        return nullptr;
    const std::wstring decoded = text::UTF8_UTF16(std::string_view(data, textLength));
    // A raw line break inside the text reads as its escape sequence.
    std::wstring text;
    // Each line break grows from one character to two, so the spare 16 cover up to 16 breaks
    // without another allocation.
    text.reserve(decoded.size() + 16);
    for (wchar_t c : decoded) {
        if (c == L'\n')
            text += L"\\n";
        else if (c == L'\r')
            text += L"\\r";
        else
            text += c;
    }
    JSON::Value doc;
    try {
        if (!JSON::Value::Parse(std::wstring_view(text), doc))
            return nullptr;
    } catch (const JSON::Exception&) {
        return nullptr;
    }
    // The tree is local and not used after this call, so its strings may be emptied. The call
    // stands outside the try above, so an exception from it reaches the caller.
    std::unique_ptr<JsonMsg> msg(CreateTaking(doc, factory, sender));
    if (!msg)
        return nullptr;
    if (msg->Att != 0) {
        if (msg->Att > maxAttachmentBytes)
            return nullptr;
        // The buffer gets the declared length, filled with zeros, and the bytes that arrived are
        // copied over its start. With size 20, a text of 11 and "att" 12, 8 bytes follow the NUL:
        // Attachment has 12 bytes, the last 4 of them zero, and Att becomes 8. With "att" 5, five
        // are copied and the other three are ignored.
        msg->Attachment.assign(static_cast<size_t>(msg->Att), 0);
        const size_t behind = size - textLength - 1;
        const size_t present = behind < msg->Att ? behind : static_cast<size_t>(msg->Att);
        msg->Att = present;
        if (present != 0)
            std::memcpy(msg->Attachment.data(), data + textLength + 1, present);
    }
    return msg.release();
}

ErrInfo JsonMsg::ToPacket(Packet& packet, bool request, size_t sizeLimit) const {
    (void)sizeLimit;  // a message above the limit is still written whole
    ErrInfo ei("JsonMsg::ToPacket", jsonmsg_detail::kSourceFile, __LINE__);
    try {
        JSON::Value doc;
        ErrInfo serialized = Serialize(doc);
        if (!serialized.IsOk())
            return serialized;
        // Set on the tree, not on the message, which is const here. If Serialize has already
        // written "req", the same 1 replaces it.
        if (request)
            doc[L"req"] = 1;
        const std::string utf8 = text::UTF16_UTF8(doc.GetString());
        if (utf8.empty())
            return ei.StrError("Can not deserialize msg");
        // Text, one NUL and the attachment: 30 bytes of text and 100 of attachment make 131. The
        // capacity is raised first, then the data size is set, and only then is the pointer
        // fetched, so that it belongs to the final buffer.
        const size_t total = utf8.size() + 1 + Attachment.size();
        if (packet.GetBufSize() < total)
            packet.SetBufSize(total);
        packet.SetDataSize(total);
        char* out = packet.GetDataPtr();
        std::memcpy(out, utf8.data(), utf8.size());
        out[utf8.size()] = 0;
        if (!Attachment.empty())
            std::memcpy(out + utf8.size() + 1, Attachment.data(), Attachment.size());
    } catch (const std::exception& e) {
        return ei.StrError(e.what());
    }
    return ei;
}

ErrInfo JsonMsg::ToString(std::wstring& out) const {
    ErrInfo ei("JsonMsg::ToString", jsonmsg_detail::kSourceFile, __LINE__);
    try {
        JSON::Value doc;
        ErrInfo serialized = Serialize(doc);
        if (!serialized.IsOk())
            return serialized;
        out = doc.GetString();
    } catch (const std::exception& e) {
        return ei.StrError(e.what());
    }
    return ei;
}

std::wstring JsonMsg::ToString() const {
    std::wstring out;
    ErrInfo ei = ToString(out);
    if (!ei.IsOk()) {
        ei.Silent();
        return wstring_format(L"ERROR:%ls", ei.GetErrorText().c_str());
    }
    return out;
}

std::wstring JsonMsg::ToLogString() const {
    // This method builds the tree itself instead of going through ToString, so it must also turn
    // exceptions into "ERROR:" text; otherwise they would reach the code that is only logging.
    try {
        JSON::Value doc;
        ErrInfo serialized = Serialize(doc);
        if (!serialized.IsOk()) {
            serialized.Silent();
            return wstring_format(L"ERROR:%ls", serialized.GetErrorText().c_str());
        }
        // The tree was built for this call alone, so masking leaves the message itself unchanged.
        RedactJsonSecrets(doc);
        return doc.GetString();
    } catch (const std::exception& e) {
        return L"ERROR:" + text::UTF8_UTF16(e.what());
    }
}

bool IsSecretJsonMember(const std::wstring& key) {
    // A substring test, so "accessToken" and "token_count" both match.
    return jsonmsg_detail::ContainsNoCase(key, L"password") || jsonmsg_detail::ContainsNoCase(key, L"token") ||
           jsonmsg_detail::ContainsNoCase(key, L"secret");
}

void RedactJsonSecrets(JSON::Value& doc) {
    // An explicit stack: a document built by the program is not bounded in depth.
    std::vector<JSON::Value*> pending{&doc};
    // Each round takes one value off the end. Plain values are pushed too and simply match neither
    // branch.
    while (!pending.empty()) {
        JSON::Value* v = pending.back();
        pending.pop_back();
        if (v->Type() == JSON::ObjectType_Object) {
            // The names are collected first because the enumeration hands out const values, while
            // masking needs a writable member looked up by name. It also keeps the object
            // unchanged while it is being enumerated.
            std::vector<std::wstring> keys;
            v->EnumSubObjects([&keys](const std::wstring& key, const JSON::Value&) { keys.push_back(key); });
            for (const std::wstring& key : keys) {
                JSON::Value& member = (*v)[std::wstring_view(key)];
                // Any plain value under such a name is masked, a number or a boolean as well as a
                // string.
                if (IsSecretJsonMember(key) && member.Type() != JSON::ObjectType_Object &&
                    member.Type() != JSON::ObjectType_Array)
                    member = L"***";
                else
                    pending.push_back(&member);
            }
        } else if (v->Type() == JSON::ObjectType_Array) {
            const size_t n = v->ArraySize();
            for (size_t i = 0; i < n; ++i)
                pending.push_back(&(*v)[static_cast<unsigned long>(i)]);
        }
    }
}

// ---- common kinds

ErrInfo JsonMsgAtt::Serialize(JSON::Value& out) const {
    // The envelope goes first, and its error ends the call before a member of this class is
    // written. The other classes below follow the same order.
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"leader_id"] = LeaderId;
    out[L"seg_count"] = SegCount;
    out[L"seg_number"] = SegNumber;
    return ei;
}

ErrInfo JsonMsgAtt::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // None of the three has a default: they are converted in the same way as "msg_id".
    LeaderId = static_cast<unsigned int>(in[L"leader_id"]);
    SegCount = static_cast<unsigned int>(in[L"seg_count"]);
    SegNumber = static_cast<unsigned int>(in[L"seg_number"]);
    return ei;
}

ErrInfo JsonMsgError::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"code"] = Code;
    out[L"txt"] = Txt;
    return ei;
}

ErrInfo JsonMsgError::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Code = static_cast<unsigned int>(in[L"code"]);
    Txt = static_cast<const std::wstring&>(in[L"txt"]);
    return ei;
}

// ClientTime is the time of creation, not of sending. In a message being read, Deserialize
// replaces it, with 0 when the member is absent.
JsonMsgMetrics::JsonMsgMetrics() : JsonMsg(L"metrics"), ClientTime(GetMksSinceTheEpoche()) {}

int64_t JsonMsgMetrics::GetMksSinceTheEpoche() {
    // The fixed nanosecond step makes the result independent of the clock's own tick. The division
    // drops the remainder: 1999 ns gives 1.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<int64_t>(ns / 1000);
}

ErrInfo JsonMsgMetrics::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"ClientTime"] = static_cast<long>(ClientTime);
    // The member is made an array even when Families is empty, because the reader takes "Metrics"
    // as a list and asks for its size. The array is sized before the loop, which fills the items
    // in place by index.
    JSON::Value& list = out[L"Metrics"];
    list.SetTypeArray();
    list.SetArraySize(Families.size());
    for (size_t i = 0; i < Families.size(); ++i)
        Families[i].GetToJson(list[static_cast<unsigned long>(i)]);
    return ei;
}

ErrInfo JsonMsgMetrics::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    ClientTime = in.TryGet<long>(L"ClientTime", 0L);
    // An exception from this lookup passes to the caller, whereas one thrown while the list is
    // read below becomes an error return.
    const JSON::Value& list = in[L"Metrics"];
    try {
        Families.clear();
        const size_t n = list.ArraySize();
        for (size_t i = 0; i < n; ++i) {
            // The family is read directly into its place in the vector. After a failure the
            // families read so far remain, with the incomplete one last, so the message must be
            // dropped, as Create does.
            Families.emplace_back();
            if (!Families.back().SetFromJson(list[static_cast<unsigned long>(i)]))
                return ei.StrError("JsonMsgMetrics::Deserialize - can't deserialize metrics");
        }
    } catch (const std::exception&) {
        return ei.StrError("JsonMsgMetrics::Deserialize - can't deserialize metrics");
    }
    return ei;
}

}  // namespace Network
