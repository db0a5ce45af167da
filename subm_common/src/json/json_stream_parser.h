#pragma once

// Turns a byte stream of zero-terminated UTF-8 JSON messages into JSON values. The stream
// arrives in chunks of any size: a message may span chunks and a chunk may hold many messages.
// A bad message is reported through the caller's ErrInfo and skipped; reading goes on with the
// next one. What one message may cost is bounded: the bytes held while it arrives, its text
// after decoding, and the number of values its tree holds (a tree costs tens of times its
// text). Past a bound the message is dropped with an error and the stream resynchronises at
// its terminating zero byte.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/ErrInfo.h"
#include "json/json_value.h"

namespace Network {
class INetworkEncoder;
}

namespace JSON {

class ParsingBuilder;
class Parser;

// The largest real message, a schedule day, is a few MiB of text with a few hundred thousand
// values; the defaults leave a margin over that.
inline constexpr size_t kDefaultMaxMessageBytes = size_t(8) << 20;
inline constexpr size_t kDefaultMaxMessageValues = size_t(1) << 19;

class IStreamParser {
public:
    virtual ~IStreamParser() = default;

    // Makes the chunk the input. It is not copied: the caller keeps it alive and unchanged
    // while calling GetValue. Unconsumed bytes of an earlier chunk are forgotten, and then the
    // result is an error that says how many; an unfinished message stays pending. A null
    // chunk with a length is refused with an error.
    virtual ErrInfo SetUtf8Stream(const char* data, size_t length) = 0;
    // Reads on until a message is complete and parsed (its value, valid until the next message
    // is parsed or the parser is destroyed; the caller may take it apart, the next message is
    // built afresh) or the chunk is used up (null). A failure met on the way is stored in err
    // only when err holds no error yet; later ones are dropped.
    virtual Value* GetValue(ErrInfo& err) = 0;
};

class StreamParser : public IStreamParser {
public:
    // The encoder is not owned and may be null (no decoding). maxMessageBytes bounds a message
    // as received and after decoding; maxValues the values of its tree (0: no bound).
    explicit StreamParser(Network::INetworkEncoder* encoder,
                          size_t maxMessageBytes = kDefaultMaxMessageBytes,
                          size_t maxValues = kDefaultMaxMessageValues);
    ~StreamParser() override;
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;

    ErrInfo SetUtf8Stream(const char* data, size_t length) override;
    Value* GetValue(ErrInfo& err) override;

    // Parses one message (up to its first NUL) into the value: OK, or the error "Parse error".
    ErrInfo ProcessText(const wchar_t* text);
    // Feeds one character: 0 more input needed, 1 failure, 2 the value is complete.
    int ProcessCharacter(wchar_t c);

private:
    void Collect(const char* bytes, size_t count, ErrInfo& err);
    ErrInfo ProcessMessage();
    ErrInfo ProcessUtf8(std::string_view utf8);
    ErrInfo Dropped(const std::wstring& what) const;

    Network::INetworkEncoder* m_encoder;
    Value m_value;
    std::unique_ptr<ParsingBuilder> m_builder;
    std::unique_ptr<Parser> m_parser;
    std::string m_pending;   // the current message
    std::string m_received;  // a message handed to the decoder
    const char* m_input = nullptr;
    size_t m_inputLeft = 0;
    size_t m_maxMessageBytes;
    bool m_dropping = false;  // the current message passed the bound; skip to its end
};

namespace Factory {
// A new stream parser owned by the caller, or null when it cannot be made.
IStreamParser* CreateStreamParser(Network::INetworkEncoder* encoder,
                                  size_t maxMessageBytes = kDefaultMaxMessageBytes,
                                  size_t maxValues = kDefaultMaxMessageValues);
}  // namespace Factory

}  // namespace JSON
