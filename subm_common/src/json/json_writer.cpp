#include "json/json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/json_value.h"
#include "text/float_conv.h"

namespace JSON {

namespace {

// For each ASCII unit: 0 written as it is, else the letter of its one-letter escape, or 'u'.
constexpr char kEscapeTable[128] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f',  'r', 'u', 'u',  //
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  'u', 'u', 'u',  //
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   '/',  //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
};

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

void AppendAscii(std::wstring& out, const char* text, size_t n) {
    size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; ++i)
        out[at + i] = static_cast<unsigned char>(text[i]);
}

// Characters of PutJsonInteger's text.
size_t WriterIntegerLength(long value) noexcept {
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    size_t n = value < 0 ? 2 : 1;
    for (; magnitude >= 10; magnitude /= 10)
        ++n;
    return n;
}

// Room for float2ch's text with its NUL.
constexpr size_t kWriterDoubleBuffer = 32;

// Units of a quoted string as PutJsonString writes it.
size_t WriterQuotedLength(std::wstring_view text) noexcept {
    size_t n = text.size() + 2;
    for (wchar_t unit : text) {
        const uint32_t c = static_cast<uint32_t>(unit);
        if (c < 0x80 && kEscapeTable[c] != 0)
            n += kEscapeTable[c] == 'u' ? 5 : 1;
    }
    return n;
}

[[noreturn]] void ThrowUndefined() {
    throw Exception("JSON value undefined: cannot generate text representation");
}

}  // namespace

std::wstring& PutJsonString(std::wstring& out, std::wstring_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back(L'"');
    const wchar_t* p = text.data();
    const wchar_t* end = p + text.size();
    const wchar_t* run = p;
    while (p < end) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c < 0x80 ? kEscapeTable[c] == 0 : c <= 0x10FFFF) {
            ++p;
            continue;
        }
        out.append(run, static_cast<size_t>(p - run));
        if (c >= 0x80) {
            out.push_back(L'?');
        } else if (kEscapeTable[c] != 'u') {
            wchar_t escape[2] = {L'\\', static_cast<wchar_t>(kEscapeTable[c])};
            out.append(escape, 2);
        } else {
            wchar_t escape[6] = {L'\\', L'u', L'0', L'0', kHexDigits[c >> 4], kHexDigits[c & 15]};
            out.append(escape, 6);
        }
        run = ++p;
    }
    out.append(run, static_cast<size_t>(end - run));
    out.push_back(L'"');
    return out;
}

std::wstring PutJsonString(std::wstring_view text) {
    std::wstring out;
    PutJsonString(out, text);
    return out;
}

// The same text as cmn::int2ch.
std::wstring& PutJsonInteger(std::wstring& out, long value) {
    wchar_t buf[24];
    wchar_t* end = buf + 24;
    wchar_t* p = end;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        *--p = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = L'-';
    return out.append(p, static_cast<size_t>(end - p));
}

std::wstring& PutJsonDouble(std::wstring& out, double value) {
    if (!std::isfinite(value))
        return out.append(L"null", 4);
    char buf[kWriterDoubleBuffer];
    cmn::float2ch(value, buf);
    AppendAscii(out, buf, std::strlen(buf));
    return out;
}

std::wstring& Value::GetString(std::wstring& out) const {
    // Containers are walked with an explicit stack, so any depth is written without recursion.
    struct Frame {
        const Value* container;
        MemberMap::const_iterator member;
        size_t index;
    };
    std::vector<Frame> stack;

    // A first walk bounds the length of the text, so that the output grows once instead of
    // being copied at every doubling: a schedule's text runs to megabytes. It stops at an
    // undefined value, which the writing walk then throws for.
    size_t bound = 0;
    stack.push_back({this, {}, 0});
    while (!stack.empty()) {
        const Value* item = stack.back().container;
        stack.pop_back();
        switch (item->m_type) {
            case ObjectType_Literal:
                bound += 5;
                break;
            case ObjectType_Integer:
                bound += WriterIntegerLength(item->m_integer);
                break;
            case ObjectType_Double:
                bound += kWriterDoubleBuffer;
                break;
            case ObjectType_String:
                bound += WriterQuotedLength(item->m_text);
                break;
            case ObjectType_Object:
                bound += 2 + item->m_members.size();
                for (const auto& member : item->m_members) {
                    bound += WriterQuotedLength(member.first);
                    stack.push_back({&member.second, {}, 0});
                }
                break;
            case ObjectType_Array:
                bound += 2 + item->m_elements.size();
                for (const Value& element : item->m_elements)
                    stack.push_back({&element, {}, 0});
                break;
            default:
                stack.clear();
                break;
        }
    }
    out.reserve(out.size() + bound);

    const Value* v = this;
    for (;;) {
        switch (v->m_type) {
            case ObjectType_Literal:
                if (v->m_literal == LiteralValue_Null)
                    out.append(L"null", 4);
                else if (v->m_literal == LiteralValue_False)
                    out.append(L"false", 5);
                else if (v->m_literal == LiteralValue_True)
                    out.append(L"true", 4);
                else
                    ThrowUndefined();
                break;
            case ObjectType_Integer:
                PutJsonInteger(out, v->m_integer);
                break;
            case ObjectType_Double:
                PutJsonDouble(out, v->m_double);
                break;
            case ObjectType_String:
                PutJsonString(out, v->m_text);
                break;
            case ObjectType_Object:
                if (v->m_members.empty()) {
                    out.append(L"{}", 2);
                    break;
                }
                out.push_back(L'{');
                stack.push_back({v, v->m_members.begin(), 0});
                PutJsonString(out, stack.back().member->first).push_back(L':');
                v = &stack.back().member->second;
                continue;
            case ObjectType_Array:
                if (v->m_elements.empty()) {
                    out.append(L"[]", 2);
                    break;
                }
                out.push_back(L'[');
                stack.push_back({v, {}, 0});
                v = &v->m_elements.front();
                continue;
            default:
                ThrowUndefined();
        }
        // A value is complete: close finished containers and move to the next sibling.
        for (;;) {
            if (stack.empty())
                return out;
            Frame& f = stack.back();
            if (f.container->m_type == ObjectType_Object) {
                if (++f.member != f.container->m_members.end()) {
                    out.push_back(L',');
                    PutJsonString(out, f.member->first).push_back(L':');
                    v = &f.member->second;
                    break;
                }
                out.push_back(L'}');
            } else {
                if (++f.index < f.container->m_elements.size()) {
                    out.push_back(L',');
                    v = &f.container->m_elements[f.index];
                    break;
                }
                out.push_back(L']');
            }
            stack.pop_back();
        }
    }
}

std::wstring Value::GetString() const {
    std::wstring out;
    GetString(out);
    return out;
}

}  // namespace JSON
