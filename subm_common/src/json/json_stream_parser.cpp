/*
 * Splits incoming bytes at zero bytes into messages, decodes each when there is an encoder, and
 * parses it into the single tree m_value. SetUtf8Stream only sets the input window. GetValue walks
 * it, gathers bytes in m_pending through Collect, and at a zero byte runs ProcessMessage and then
 * ProcessUtf8. An unfinished message and the m_dropping flag carry over to the next chunk, so call
 * GetValue until it returns null before setting another one. ProcessText and ProcessCharacter
 * drive the same parser and tree but bypass m_pending.
 */
#include "json/json_stream_parser.h"

#include <cstring>
#include <exception>
#include <string_view>

#include "json/INetworkEncoder.h"
#include "json/json_push_parser.h"
#include "json/json_tree_builder.h"
#include "json/json_utf8.h"

namespace JSON {

namespace {

// The first failure of a call sequence stays in err; later ones are dropped quietly, so that
// a peer sending garbage cannot flood the log.
void Keep(ErrInfo& err, ErrInfo&& failure) {
    if (err.IsOk())
        err = std::move(failure);
    else
        failure.Silent();
}

}  // namespace

// The builder points at m_value and the parser at the builder, so their declaration order matters:
// the builder's destructor may still store waiting values into the tree.
StreamParser::StreamParser(Network::INetworkEncoder* encoder, size_t maxMessageBytes, size_t maxValues)
    : m_encoder(encoder),
      m_builder(std::make_unique<ParsingBuilder>(&m_value)),
      m_parser(std::make_unique<Parser>(m_builder.get())),
      m_maxMessageBytes(maxMessageBytes) {
    // Keys and array slots count, the root does not: with a bound of 3, [1,2,3] passes and
    // [1,2,3,4] is refused.
    m_builder->SetMaxValues(maxValues);
}

StreamParser::~StreamParser() = default;

ErrInfo StreamParser::SetUtf8Stream(const char* data, size_t length) {
    ErrInfo result("SetUtf8Stream", __FILE__, __LINE__);
    if (m_inputLeft != 0) {
        result.StrError(L"JSON stream: " + std::to_wstring(m_inputLeft) +
                        L" unread bytes of the previous chunk dropped");
    }
    if (data == nullptr && length != 0) {
        result.StrError(L"JSON stream: null chunk of " + std::to_wstring(length) + L" bytes refused");
        length = 0;
    }
    m_input = data;
    m_inputLeft = length;
    return result;
}

ErrInfo StreamParser::Dropped(const std::wstring& what) const {
    ErrInfo err("GetValue", __FILE__, __LINE__);
    err.StrError(L"JSON message " + what + L" dropped");
    return err;
}

void StreamParser::Collect(const char* bytes, size_t count, ErrInfo& err) {
    if (m_dropping || count == 0)
        return;
    // Subtracting avoids the overflow a sum could have. With a bound of 10 and 7 bytes pending, 3
    // more fit and a fourth starts the dropping.
    if (count > m_maxMessageBytes - m_pending.size()) {
        m_dropping = true;
        std::string().swap(m_pending);
        Keep(err, Dropped(L"longer than " + std::to_wstring(m_maxMessageBytes) + L" bytes"));
        return;
    }
    m_pending.append(bytes, count);
}

Value* StreamParser::GetValue(ErrInfo& err) {
    while (m_inputLeft > 0) {
        // For the five bytes {} NUL [1 the first pass takes two bytes and leaves two; the next
        // call collects [1 and returns null.
        const char* end = static_cast<const char*>(std::memchr(m_input, 0, m_inputLeft));
        size_t count = end != nullptr ? static_cast<size_t>(end - m_input) : m_inputLeft;
        Collect(m_input, count, err);
        if (end == nullptr) {
            m_input += count;
            m_inputLeft = 0;
            break;
        }
        // The input moves past the terminator before parsing, so the next call resumes after this
        // message whether it parsed or failed.
        m_input = end + 1;
        m_inputLeft -= count + 1;
        if (m_dropping) {
            m_dropping = false;  // the oversized message ends here
            continue;
        }
        ErrInfo result = ProcessMessage();
        if (result.IsOk())
            return &m_value;
        Keep(err, std::move(result));
    }
    return nullptr;
}

ErrInfo StreamParser::ProcessMessage() {
    if (m_encoder != nullptr) {
        // The swap gives the decoder separate input and output strings without copying the
        // message.
        m_received.swap(m_pending);
        m_pending.clear();
        ErrInfo decoded = m_encoder->Decode(m_received, m_pending);
        m_received.clear();
        if (!decoded.IsOk()) {
            // Partial output left here would become the start of the next message.
            m_pending.clear();
            return decoded;
        }
        // A decoder may expand what it got many times over.
        if (m_pending.size() > m_maxMessageBytes) {
            std::string().swap(m_pending);
            return Dropped(L"longer than " + std::to_wstring(m_maxMessageBytes) + L" bytes after decoding");
        }
    }
    ErrInfo result = ProcessUtf8(m_pending);
    m_pending.clear();
    return result;
}

ErrInfo StreamParser::ProcessUtf8(std::string_view utf8) {
    ErrInfo result("ProcessText", __FILE__, __LINE__);
    bool parsed = false;
    try {
        m_parser->Reset();
        m_value.Clear();
        parsed = ParseUtf8(*m_parser, utf8);
    } catch (const std::exception&) {
        parsed = false;
    }
    // Tested before the parse result, because the builder signals the bound by throwing and the
    // catch above has reduced that to a plain failure.
    if (m_builder->ValueLimitReached()) {
        m_value.Clear();
        return Dropped(L"with more than " + std::to_wstring(m_builder->GetMaxValues()) + L" values");
    }
    if (!parsed)
        result.StrError(L"Parse error");
    return result;
}

ErrInfo StreamParser::ProcessText(const wchar_t* text) {
    ErrInfo result("ProcessText", __FILE__, __LINE__);
    bool parsed = false;
    try {
        m_parser->Reset();
        m_value.Clear();
        // Feeding the end lets a bare number such as 12 complete. Here a passed value bound also
        // reads as "Parse error".
        parsed = m_parser->Parse(std::wstring_view(text), true);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed)
        result.StrError(L"Parse error");
    return result;
}

// Nothing is reset here: each character continues from the state the previous call left.
int StreamParser::ProcessCharacter(wchar_t c) {
    try {
        if (!m_parser->Parse(static_cast<unsigned int>(c)))
            return 1;
        return m_parser->IsFinalState() ? 2 : 0;
    } catch (const std::exception&) {
        return 1;
    }
}

namespace Factory {

IStreamParser* CreateStreamParser(Network::INetworkEncoder* encoder, size_t maxMessageBytes, size_t maxValues) {
    try {
        return new StreamParser(encoder, maxMessageBytes, maxValues);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Factory

}  // namespace JSON
