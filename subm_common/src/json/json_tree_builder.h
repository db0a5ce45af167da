#pragma once

// The parser callback that builds a JSON::Value tree from the push parser's events and turns
// every syntax error into a thrown JSON::Exception.
//
// Object members are inserted when their key is complete, so a member really named
// "temporary_key" is an ordinary member. When a key occurs again in the same object the first
// occurrence wins: the later value is built into a scratch value and dropped. Characters above
// U+FFFF are stored as UTF-16 surrogate pairs; above U+10FFFF they throw
// "illegal UTF-32 character".
//
// A string value collects its characters in a buffer of the builder and is stored in the tree,
// allocated once at its final size, when it ends, when any other event comes or when the build
// throws; so a tree left by an error still holds the text read up to it.

#include <memory>
#include <string>
#include <vector>

#include "json/json_push_parser.h"
#include "json/json_value.h"

namespace JSON {

class ParsingBuilder : public IParserCallback {
public:
    struct ParsingBuilderStateStruct {
        Value* container;                // the object or array being filled
        std::unique_ptr<Value> scratch;  // receives values of repeated keys
    };

    // The root (not owned, may be null) is cleared and filled in place.
    explicit ParsingBuilder(Value* root);
    ~ParsingBuilder() override;
    ParsingBuilder(const ParsingBuilder&) = delete;
    ParsingBuilder& operator=(const ParsingBuilder&) = delete;

    // Back to the start: the key buffer is emptied, the root cleared and the count of values
    // restarted.
    void Reset() override;
    // Bounds the values one document may make (members and elements); past it the
    // build throws JSON::Exception and ValueLimitReached() is true until the next Reset. 0 is
    // no bound (the default).
    void SetMaxValues(size_t maxValues) { m_maxValues = maxValues; }
    bool ValueLimitReached() const { return m_valueLimitReached; }
    size_t GetMaxValues() const { return m_maxValues; }
    // As Reset, then builds into another root.
    void Reset(Value* root);

    void SyntaxError(ParseError_t error) override;
    void ObjectBegin() override;
    void ObjectNext() override;
    void ObjectEnd() override;
    void ArrayBegin() override;
    void ArrayNext() override;
    void ArrayEnd() override;
    void KeyStringBegin() override;
    void KeyStringChar(unsigned int c) override;
    void KeyStringEnd() override;
    void ValueStringBegin() override;
    void ValueStringChar(unsigned int c) override;
    void ValueStringEnd() override;
    void ValueLiteral(LiteralValue_t literal) override;
    void ValueNumberInt(long value) override;
    void ValueNumberDbl(double value) override;
    void ValueNumberUInt(unsigned long value) override;
    void KeyStringChars(const wchar_t* chars, size_t count) override;
    void ValueStringChars(const wchar_t* chars, size_t count) override;

private:
    Value& UndefinedCurrent();
    std::wstring& CurrentText();
    void EndContainer();
    void CountValue();
    // Stores the collected characters into the string value they belong to.
    void FlushText() {
        if (m_textTarget != nullptr)
            StoreText();
    }
    void StoreText();
    [[noreturn]] void Fail(const char* message);

    Value* m_root;
    Value* m_current;  // the value the next value event fills; null while a key is awaited
    std::vector<ParsingBuilderStateStruct> m_stack;
    std::wstring m_key;
    Value* m_textTarget = nullptr;  // the string value whose characters m_text collects
    std::wstring m_text;
    size_t m_maxValues = 0;
    size_t m_values = 0;
    bool m_valueLimitReached = false;
};

}  // namespace JSON
