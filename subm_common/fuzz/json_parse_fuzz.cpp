// Fuzz target of the JSON parser: arbitrary bytes are parsed as UTF-8 JSON; for every accepted
// document the written text must parse back into an equal tree, and the stream parser must
// give the same document when the bytes arrive as a NUL-framed message cut into two chunks.
//
// Non-finite doubles (from literals like 1e400) are written as null, so they compare equal to
// the literal null.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "json/json_stream_parser.h"
#include "json/json_value.h"
#include "json_tree_equal.h"

namespace {

bool Equal(const JSON::Value& a, const JSON::Value& b) {
    return json_test::Equal(a, b, json_test::JsonTreeCompare::kNonFiniteIsNull);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    JSON::Value doc;
    bool accepted = false;
    try {
        accepted = JSON::Value::Parse(bytes, doc);
    } catch (const JSON::Exception&) {
        accepted = false;
    }
    if (!accepted)
        return 0;

    std::wstring text = doc.GetString();
    JSON::Value again;
    if (!JSON::Value::Parse(std::wstring_view(text), again) || !Equal(doc, again))
        std::abort();

    // The same bytes as one message of a stream (up to their first NUL), in two chunks.
    std::string_view message = bytes.substr(0, bytes.find('\0'));
    std::string framed(message);
    framed.push_back('\0');
    std::unique_ptr<JSON::IStreamParser> stream(JSON::Factory::CreateStreamParser(nullptr));
    size_t cut = size ? data[0] % (framed.size() + 1) : 0;
    const JSON::Value* streamed = nullptr;
    ErrInfo err;
    // Each chunk is read to its end before the next is set: setting one must never report
    // unread bytes.
    if (!stream->SetUtf8Stream(framed.data(), cut).IsOk())
        std::abort();
    streamed = stream->GetValue(err);
    if (streamed == nullptr) {
        if (!stream->SetUtf8Stream(framed.data() + cut, framed.size() - cut).IsOk())
            std::abort();
        streamed = stream->GetValue(err);
    }
    err.Silent();
    JSON::Value direct;
    bool directOk = false;
    try {
        directOk = JSON::Value::Parse(message, direct);
    } catch (const JSON::Exception&) {
    }
    if ((streamed != nullptr) != directOk || (streamed != nullptr && !Equal(direct, *streamed)))
        std::abort();
    return 0;
}
