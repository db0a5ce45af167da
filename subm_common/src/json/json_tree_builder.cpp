#include "json/json_tree_builder.h"

#include <tuple>
#include <utility>

#include "errors/ErrInfo.h"
#include "fs/textfiles.h"
#include "json/json_object_store.h"
#include "json/json_utf8.h"

namespace JSON {

namespace {

[[noreturn]] void ThrowBuildError(const char* message) {
    throw Exception(message);
}

// False for a character above U+10FFFF, which is not stored.
bool AppendUnit(std::wstring& text, unsigned int c) {
    if (c <= 0xFFFF) {
        text.push_back(static_cast<wchar_t>(c));
    } else if (c <= 0x10FFFF) {
        c -= 0x10000;
        wchar_t pair[2] = {static_cast<wchar_t>(0xD800 + (c >> 10)),
                           static_cast<wchar_t>(0xDC00 + (c & 0x3FF))};
        text.append(pair, 2);
    } else {
        return false;
    }
    return true;
}

// False at the first character above U+10FFFF; the characters before it are appended.
bool AppendUnits(std::wstring& text, const wchar_t* chars, size_t count) {
    uint32_t any = 0;  // every unit ORed: above 0xFFFF exactly when one of them is
    for (size_t i = 0; i < count; ++i)
        any |= static_cast<uint32_t>(chars[i]);
    if (any <= 0xFFFF) {
        text.append(chars, count);
        return true;
    }
    for (size_t i = 0; i < count; ++i)
        if (!AppendUnit(text, static_cast<uint32_t>(chars[i])))
            return false;
    return true;
}

// The collecting buffer keeps its room between documents only up to this many characters.
constexpr size_t kTextKeep = size_t(1) << 16;

}  // namespace

ParsingBuilder::ParsingBuilder(Value* root) : m_root(root), m_current(root) {
    if (m_root != nullptr)
        m_root->Clear();
}

ParsingBuilder::~ParsingBuilder() {
    try {
        FlushText();
    } catch (...) {
        // No memory for the text: the string stays as it was stored last.
    }
}

void ParsingBuilder::Reset() {
    m_textTarget = nullptr;
    if (m_text.capacity() > kTextKeep)
        std::wstring().swap(m_text);
    else
        m_text.clear();
    m_values = 0;
    m_valueLimitReached = false;
    m_key.clear();
    m_stack.clear();
    m_current = m_root;
    if (m_current != nullptr)
        m_current->Clear();
}

void ParsingBuilder::Reset(Value* root) {
    Reset();
    m_root = root;
    m_current = root;
    if (m_current != nullptr)
        m_current->Clear();
}

void ParsingBuilder::StoreText() {
    Value* target = m_textTarget;
    m_textTarget = nullptr;
    target->SetText(m_text.data(), m_text.size());
}

void ParsingBuilder::Fail(const char* message) {
    FlushText();
    ThrowBuildError(message);
}

Value& ParsingBuilder::UndefinedCurrent() {
    if (m_current == nullptr)
        Fail("internal error");
    if (m_current->m_type != ObjectType_Undefined)
        Fail("value already assigned");
    return *m_current;
}

std::wstring& ParsingBuilder::CurrentText() {
    if (m_current == nullptr || m_current->m_type != ObjectType_String)
        Fail("internal error");
    if (m_textTarget != m_current) {
        // Characters for a string that ended before (events given by hand) continue it.
        FlushText();
        m_text.assign(Value::WideText(m_current->m_text));
        m_textTarget = m_current;
    }
    return m_text;
}

void ParsingBuilder::CountValue() {
    if (m_maxValues != 0 && ++m_values > m_maxValues) {
        m_valueLimitReached = true;
        Fail("too many values");
    }
}

void ParsingBuilder::SyntaxError(ParseError_t error) {
    Fail(ParseErrorText(error));
}

void ParsingBuilder::ObjectBegin() {
    FlushText();
    Value& v = UndefinedCurrent();
    m_stack.push_back({&v, nullptr});
    v.ResetTo(ObjectType_Object);
    m_current = nullptr;
}

void ParsingBuilder::ObjectNext() {
    FlushText();
    if (m_stack.empty())
        Fail("stack must not be empty within object");
    if (m_stack.back().container->m_type != ObjectType_Object)
        Fail("internal error");
    m_current = nullptr;
}

void ParsingBuilder::KeyStringBegin() {
    FlushText();
    m_key.clear();
}

void ParsingBuilder::KeyStringChar(unsigned int c) {
    if (!AppendUnit(m_key, c))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::KeyStringChars(const wchar_t* chars, size_t count) {
    if (!AppendUnits(m_key, chars, count))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::KeyStringEnd() {
    FlushText();
    CountValue();
    if (m_stack.empty())
        Fail("stack must not be empty within object");
    ParsingBuilderStateStruct& top = m_stack.back();
    if (top.container->m_type != ObjectType_Object)
        Fail("internal error");
    Value::ObjectStore*& members = top.container->m_object;
    const size_t size = Value::ObjectStore::Size(members);
    size_t at = size;
    // Keys in order need no search.
    if (size != 0 && !KeyLess()(members->Slots()[size - 1]->Key(), m_key)) {
        at = Value::ObjectStore::LowerBound(members, m_key);
        if (at < size && members->Slots()[at]->Key() == m_key) {
            // The first occurrence of a key wins; the value that follows is built and dropped.
            if (top.scratch == nullptr)
                top.scratch = std::make_unique<Value>();
            else
                top.scratch->Clear();
            m_current = top.scratch.get();
            return;
        }
    }
    m_current = &Value::ObjectStore::InsertAt(members, at, m_key)->value;
}

void ParsingBuilder::EndContainer() {
    FlushText();
    if (m_stack.empty())
        Fail("stack exhausted");
    Value* container = m_stack.back().container;
    // "[]" leaves the one element that ArrayBegin added for a value that never came.
    if (m_current != nullptr && m_current->m_type == ObjectType_Undefined) {
        if (container->m_type == ObjectType_Array && container->m_elements.size() == 1)
            container->m_elements.clear();
        else if (container->m_type == ObjectType_Object && Value::ObjectStore::Size(container->m_object) == 1)
            Value::ObjectStore::Free(container->m_object);
    }
    // Its members are complete: no pointer of the builder is left into them.
    if (container->m_type == ObjectType_Object)
        Value::ObjectStore::Compact(container->m_object);
    m_current = container;
    m_stack.pop_back();
}

void ParsingBuilder::ObjectEnd() {
    EndContainer();
}

void ParsingBuilder::ArrayEnd() {
    EndContainer();
}

void ParsingBuilder::ArrayBegin() {
    FlushText();
    CountValue();
    Value& v = UndefinedCurrent();
    m_stack.push_back({&v, nullptr});
    v.ResetTo(ObjectType_Array);
    // Room for a few elements at once: most arrays of a document are short.
    v.m_elements.reserve(4);
    v.m_elements.emplace_back();
    m_current = &v.m_elements.back();
}

void ParsingBuilder::ArrayNext() {
    FlushText();
    if (m_stack.empty())
        Fail("stack must not be empty within array");
    Value* container = m_stack.back().container;
    if (container->m_type != ObjectType_Array)
        Fail("internal error");
    CountValue();
    container->m_elements.emplace_back();
    m_current = &container->m_elements.back();
}

void ParsingBuilder::ValueStringBegin() {
    FlushText();
    UndefinedCurrent().ResetTo(ObjectType_String);
    m_text.clear();
    m_textTarget = m_current;
}

void ParsingBuilder::ValueStringChar(unsigned int c) {
    if (!AppendUnit(CurrentText(), c))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::ValueStringChars(const wchar_t* chars, size_t count) {
    if (!AppendUnits(CurrentText(), chars, count))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::ValueStringEnd() {
    FlushText();
}

void ParsingBuilder::ValueLiteral(LiteralValue_t literal) {
    FlushText();
    Value& v = UndefinedCurrent();
    v.ResetTo(ObjectType_Literal);
    v.m_literal = literal;
}

void ParsingBuilder::ValueNumberInt(long value) {
    FlushText();
    Value& v = UndefinedCurrent();
    v.ResetTo(ObjectType_Integer);
    v.m_integer = value;
}

void ParsingBuilder::ValueNumberUInt(unsigned long value) {
    FlushText();
    UndefinedCurrent() = value;
}

void ParsingBuilder::ValueNumberDbl(double value) {
    FlushText();
    Value& v = UndefinedCurrent();
    v.ResetTo(ObjectType_Double);
    v.m_double = value;
}

// ---------------------------------------------------------------- parse entry points

bool Value::Parse(std::wstring_view text, Value& out) {
    out.Clear();
    ParsingBuilder builder(&out);
    Parser parser(&builder);
    return parser.Parse(text, true);
}

bool Value::Parse(std::string_view utf8, Value& out) {
    out.Clear();
    ParsingBuilder builder(&out);
    Parser parser(&builder);
    return ParseUtf8(parser, utf8);
}

bool Value::ParseFile(const std::wstring& path, Value& out) {
    std::wstring text;
    ErrInfo read = fs::ReadStringFromFile(path.c_str(), text);
    if (!read.IsOk()) {
        read.Silent();  // the result says it; callers often probe optional files
        return false;
    }
    if (text.empty())
        return false;
    std::wstring_view body(text);
    if (body.front() == L'\uFEFF')
        body.remove_prefix(1);
    return Parse(body, out);
}

}  // namespace JSON
