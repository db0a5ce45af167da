#pragma once

// Cuts the message bytes of one JSON-over-TCP stream into messages: UTF-8 JSON text, one 0x00,
// then exactly "att" attachment bytes. It is fed whatever the socket delivered, sliced in any
// way, and hands back one complete message per call. What a peer may make it hold is bounded:
// a text longer than the text bound or an "att" above the attachment bound is refused with
// "Bad message received" (IsFatal: the caller ends the link) before anything of that size is
// allocated. One thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"
#include "json/JsonMsgCommonDefs.h"

namespace JSON {
class IStreamParser;
class Value;
}  // namespace JSON

namespace Network {

class INetworkEncoder;

class JsonMsgStreamParser {
public:
    explicit JsonMsgStreamParser(INetworkEncoder* encoder, size_t maxTextBytes = kDefaultMaxJsonTextBytes,
                                 uint64_t maxAttachmentBytes = kDefaultMaxAttachmentBytes);
    ~JsonMsgStreamParser();
    JsonMsgStreamParser(const JsonMsgStreamParser&) = delete;
    JsonMsgStreamParser& operator=(const JsonMsgStreamParser&) = delete;

    // Consumes bytes until one message is complete, an error is found or the bytes are used
    // up; returns how many were consumed (at least 1 when len > 0). On completion value points
    // to the document (valid until the next call, which builds the next one afresh: the caller
    // may take it apart) and a message with attachment moves its
    // bytes into attachment; otherwise both are left untouched. The caller passes an OK err,
    // a null value and an empty attachment, and calls again with the bytes that follow.
    uint64_t ConsumeUtf8Stream(const char* data, uint64_t len, ErrInfo& err, JSON::Value*& value,
                               std::vector<uint8_t>& attachment);
    void Reset();
    void ClearPreviousMsgInfo();

    // Between messages: the last call ended exactly at the end of an item (a delivered message,
    // or a text that gave none) and nothing of a next one has been read.
    bool IsAtItemBoundary() const { return _state == 0 && _text.empty(); }
    // The last error came from a bound: the peer cannot be trusted to continue.
    bool IsFatal() const { return _fatal; }

private:
    uint32_t _state = 0;  // 0 collecting text, 1 collecting attachment
    std::unique_ptr<JSON::IStreamParser> _parser;
    std::string _text;
    std::vector<uint8_t> _attachment;
    int64_t _expected = 0;
    JSON::Value* _pending = nullptr;
    size_t _maxText;
    uint64_t _maxAttachment;
    bool _fatal = false;
};

}  // namespace Network
