#pragma once

// Shared by the JSON tests: structural equality of trees (json_tree_equal.h), a callback that records the push
// parser's events, and a temporary folder.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json_push_parser.h"
#include "json/json_value.h"
#include "json_tree_equal.h"
#include "text/text_conv.h"

namespace json_test {

// Records every event as a short text: "[", "]", "[,", "{", "}", "{,", "k<", "k>", "s<", "s>",
// "k:<unit>" / "s:<unit>" (hex), "lit:<n>", "int:<v>", "uint:<v>", "dbl:<v>", "err:<code>".
class RecordingCallback : public JSON::IParserCallback {
public:
    std::vector<std::string> events;

    void Reset() override { events.push_back("reset"); }
    void SyntaxError(JSON::ParseError_t e) override { events.push_back("err:" + std::to_string(e)); }
    void ObjectBegin() override { events.push_back("{"); }
    void ObjectNext() override { events.push_back("{,"); }
    void ObjectEnd() override { events.push_back("}"); }
    void ArrayBegin() override { events.push_back("["); }
    void ArrayNext() override { events.push_back("[,"); }
    void ArrayEnd() override { events.push_back("]"); }
    void KeyStringBegin() override { events.push_back("k<"); }
    void KeyStringChar(unsigned c) override { events.push_back("k:" + Hex(c)); }
    void KeyStringEnd() override { events.push_back("k>"); }
    void ValueStringBegin() override { events.push_back("s<"); }
    void ValueStringChar(unsigned c) override { events.push_back("s:" + Hex(c)); }
    void ValueStringEnd() override { events.push_back("s>"); }
    void ValueLiteral(JSON::LiteralValue_t l) override { events.push_back("lit:" + std::to_string(l)); }
    void ValueNumberInt(long v) override { events.push_back("int:" + std::to_string(v)); }
    void ValueNumberUInt(unsigned long v) override { events.push_back("uint:" + std::to_string(v)); }
    void ValueNumberDbl(double v) override {
        char buf[40];
        std::snprintf(buf, sizeof buf, "dbl:%.17g", v);
        events.push_back(buf);
    }

    static std::string Hex(unsigned c) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", c);
        return buf;
    }
};

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "karbis-json-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::wstring W(const std::string& utf8) {
    return text::UTF8_UTF16(utf8);
}

}  // namespace json_test
