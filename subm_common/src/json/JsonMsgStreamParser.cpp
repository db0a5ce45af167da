/*
 * Cuts a byte stream into JSON messages, each a text ended by 0x00 and, when its "att" is above 0,
 * that many raw bytes. ConsumeUtf8Stream takes pieces of any size: _state tells whether text (0)
 * or attachment (1) is awaited, and _text, _pending and _attachment hold the unfinished message
 * between calls. A call ends after at most one message and returns the number of bytes used, so
 * the caller must call again with the rest. Errors clear this state through Reset, and _fatal
 * marks those where a size bound was exceeded.
 */
#include "json/JsonMsgStreamParser.h"

#include <algorithm>
#include <cstring>

#include "json/json_stream_parser.h"
#include "json/json_value.h"

namespace Network {

namespace jsonmsgstream_detail {
constexpr const char* kSourceFile = "JsonMsgStreamParser.cpp";
// Attachment storage grows with what arrives, never ahead of it by more than this.
constexpr size_t kAttachmentStep = 64 * 1024;
}  // namespace jsonmsgstream_detail

// The inner parser gets one byte more than the text bound, because its input includes the closing
// 0x00.
JsonMsgStreamParser::JsonMsgStreamParser(INetworkEncoder* encoder, size_t maxTextBytes, uint64_t maxAttachmentBytes)
    : _parser(JSON::Factory::CreateStreamParser(encoder, maxTextBytes + 1)),
      _maxText(maxTextBytes),
      _maxAttachment(maxAttachmentBytes) {}

JsonMsgStreamParser::~JsonMsgStreamParser() = default;

void JsonMsgStreamParser::Reset() {
    _state = 0;
    // Only the pointer is dropped; nothing is deleted here.
    _pending = nullptr;
    ClearPreviousMsgInfo();
}

void JsonMsgStreamParser::ClearPreviousMsgInfo() {
    _text.clear();
    _attachment.clear();
    // clear keeps the capacity, so this asks for the memory of an abandoned attachment to be given
    // back.
    _attachment.shrink_to_fit();
    _expected = 0;
}

uint64_t JsonMsgStreamParser::ConsumeUtf8Stream(const char* data, uint64_t len, ErrInfo& err,
                                                JSON::Value*& value, std::vector<uint8_t>& attachment) {
    using namespace jsonmsgstream_detail;
    uint64_t i = 0;
    // The flag describes the current call alone. value is written only when a message is complete,
    // and attachment only when that message has one.
    _fatal = false;
    while (i < len) {
        if (_state == 0) {
            // The text runs to the next 0x00: scanned at once, with the same result as byte by byte.
            const char* start = data + i;
            const void* nul = std::memchr(start, 0, static_cast<size_t>(len - i));
            const size_t run = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start)
                                   : static_cast<size_t>(len - i);
            // With a bound of 10, 8 bytes held and a run of 5, three bytes are consumed: two that
            // fit and the first one over. The count is taken before Reset, which empties _text.
            if (_text.size() + run > _maxText) {
                // Consumes up to the bound's first offending byte; the caller ends the link.
                i += std::min<uint64_t>(run, _maxText - _text.size() + 1);
                Reset();
                _fatal = true;
                err = ErrInfo("ConsumeUtf8Stream", kSourceFile, __LINE__).StrError("Bad message received");
                return i;
            }
            // Text without its 0x00 stays here until a later call brings the rest.
            _text.append(start, run);
            i += run;
            if (nul == nullptr)
                return i;
            ++i;  // the 0x00
            if (_text.empty()) {
                Reset();  // an empty text: no message and no error
                return i;
            }
            // The length counts the NUL that c_str() supplies.
            ErrInfo set = _parser->SetUtf8Stream(_text.c_str(), _text.size() + 1);
            set.Silent();
            JSON::Value* doc = _parser->GetValue(err);
            // The 0x00 is already consumed, so after a parse error the next call starts on a new
            // text.
            if (doc == nullptr) {
                Reset();
                if (!err.IsOk()) {
                    err.Silent();
                    err = ErrInfo("ConsumeUtf8Stream", kSourceFile, __LINE__).StrError("Parse error");
                }
                return i;
            }
            // Read as signed, so that a negative size is recognised and refused below instead of
            // turning into a huge length.
            int32_t att = 0;
            if (doc->Type() == JSON::ObjectType_Object)
                att = doc->TryGet<int>(L"att", 0);
            if (att == 0) {
                _text.clear();
                _attachment.clear();
                _expected = 0;
                value = doc;
                return i;
            }
            if (att < 0) {
                Reset();
                err = ErrInfo("ConsumeUtf8Stream", kSourceFile, __LINE__).StrError("Attachment size is less than 0");
                return i;
            }
            if (static_cast<uint64_t>(att) > _maxAttachment) {
                Reset();
                _fatal = true;
                err = ErrInfo("ConsumeUtf8Stream", kSourceFile, __LINE__).StrError("Bad message received");
                return i;
            }
            // The document waits here for its attachment. If the 0x00 was the last byte given, the
            // loop ends and the next call resumes with the attachment.
            _pending = doc;
            _expected = att;
            _state = 1;
            continue;
        }
        // Attachment bytes: as many as are missing and present.
        const size_t missing = static_cast<size_t>(_expected) - _attachment.size();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(missing, len - i));
        // With 100000 bytes expected and 1000 in the first piece, 65536 are reserved, so a large
        // declared length does not claim all its memory at once.
        if (_attachment.capacity() < _attachment.size() + take)
            _attachment.reserve(std::min<size_t>(static_cast<size_t>(_expected),
                                                 std::max(_attachment.size() + take, _attachment.size() + kAttachmentStep)));
        _attachment.insert(_attachment.end(), reinterpret_cast<const uint8_t*>(data + i),
                           reinterpret_cast<const uint8_t*>(data + i + take));
        i += take;
        if (_attachment.size() == static_cast<size_t>(_expected)) {
            _text.clear();
            attachment = std::move(_attachment);
            // A moved-from vector has no guaranteed content, and the next attachment must start
            // counting from size 0.
            _attachment = std::vector<uint8_t>();
            _expected = 0;
            value = _pending;
            _pending = nullptr;
            _state = 0;
            return i;
        }
    }
    return i;
}

}  // namespace Network
