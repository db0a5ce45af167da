#include "json/json_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "json/json_object_store.h"
#include "json/json_value.h"
#include "text/float_conv.h"

namespace JSON {

namespace {

// For each ASCII unit: 0 written as it is, else the letter of its one-letter escape, or 'u'.
constexpr char kWriterEscapeTable[128] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f',  'r', 'u', 'u',  //
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  'u', 'u', 'u',  //
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   '/',  //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Room for float2ch's text with its NUL.
constexpr size_t kWriterDoubleBuffer = 32;

// True for a UTF-16 surrogate unit, high or low.
constexpr bool IsSurrogate(uint32_t c) noexcept {
    return c - 0xD800 < 0x800;
}

// True when the surrogate at p (below end) is half of a pair: a high one followed by a low one, or
// a low one preceded by a high one (at or after begin).
template <class Unit>
bool IsPairedSurrogate(const Unit* begin, const Unit* p, const Unit* end) noexcept {
    const uint32_t c = static_cast<uint32_t>(*p);
    if (c <= 0xDBFF)
        return p + 1 < end && static_cast<uint32_t>(p[1]) - 0xDC00 < 0x400;
    return p > begin && static_cast<uint32_t>(p[-1]) - 0xD800 < 0x400;
}

// Units of a string's quoted and escaped text at most: every surrogate counted as a lone one's
// escape; for UTF-8 every other unit above ASCII counts 4 bytes (a surrogate pair takes 4 for its
// two units).
template <class Char, class Unit>
size_t QuotedBound(const Unit* text, size_t size) noexcept {
    size_t n = size + 2;
    for (size_t i = 0; i < size; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            if (kWriterEscapeTable[c] != 0)
                n += kWriterEscapeTable[c] == 'u' ? 5 : 1;
        } else if (IsSurrogate(c)) {
            n += 5;
        } else if (sizeof(Char) == 1) {
            n += 3;
        }
    }
    return n;
}

// Appends to a string through its buffer. The room expected is reserved at the start; the
// string's length is then moved ahead of the writing `step` units at a time (at least as far as a
// piece needs), so that the zeros the string puts there land in memory that is written next
// anyway, and beyond the reserved room it grows in its own steps, which double it. The string is
// cut to what was written when the writer ends, by an exception too, so that what was appended
// before stays.
template <class Char>
class TextSink {
public:
    TextSink(std::basic_string<Char>& out, size_t expected, size_t step) : m_out(out), m_step(step) {
        out.reserve(out.size() + expected);
        m_p = out.data() + out.size();
        m_end = m_p;
    }
    ~TextSink() { m_out.resize(static_cast<size_t>(m_p - m_out.data())); }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    // The write position with at least n units of room.
    Char* Room(size_t n) {
        if (static_cast<size_t>(m_end - m_p) < n)
            Grow(n);
        return m_p;
    }
    size_t Left() const { return static_cast<size_t>(m_end - m_p); }
    void Advance(Char* p) { m_p = p; }
    void Put(Char c) { *Room(1) = c, ++m_p; }
    void PutAscii(const char* text, size_t n) {
        Char* p = Room(n);
        for (size_t i = 0; i < n; ++i)
            p[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
        m_p = p + n;
    }

private:
    void Grow(size_t n) {
        const size_t used = static_cast<size_t>(m_p - m_out.data());
        m_out.resize(used + std::max(n, m_step));
        m_p = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    std::basic_string<Char>& m_out;
    const size_t m_step;
    Char* m_p;
    Char* m_end;
};

template <class Char>
void WriteUnsigned(TextSink<Char>& sink, uint64_t magnitude, bool negative) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    sink.PutAscii(p, static_cast<size_t>(end - p));
}

// The same text as cmn::int2ch.
template <class Char>
void WriteInteger(TextSink<Char>& sink, long value) {
    const bool negative = value < 0;
    WriteUnsigned(sink, negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), negative);
}

template <class Char>
void WriteDouble(TextSink<Char>& sink, double value) {
    if (!std::isfinite(value)) {
        sink.PutAscii("null", 4);
        return;
    }
    char buf[kWriterDoubleBuffer];
    cmn::float2ch(value, buf);
    sink.PutAscii(buf, std::strlen(buf));
}

// The escape of an ASCII unit that needs one; returns the position after it.
template <class Char>
Char* WriteEscape(Char* o, uint32_t c) {
    *o++ = '\\';
    if (kWriterEscapeTable[c] != 'u') {
        *o++ = static_cast<Char>(kWriterEscapeTable[c]);
        return o;
    }
    o[0] = 'u';
    o[1] = '0';
    o[2] = '0';
    o[3] = static_cast<Char>(kHexDigits[c >> 4]);
    o[4] = static_cast<Char>(kHexDigits[c & 15]);
    return o + 5;
}

// A lone surrogate as its \uXXXX escape, which the parser reads back as the same unit (no UTF-8 or
// UTF-16 text can carry it as it is); returns the position after it.
template <class Char>
Char* WriteSurrogateEscape(Char* o, uint32_t c) {
    o[0] = '\\';
    o[1] = 'u';
    for (int i = 0; i < 4; ++i)
        o[2 + i] = static_cast<Char>(kHexDigits[(c >> (12 - 4 * i)) & 15]);
    return o + 6;
}

// The length of the run at the start of the bytes that is written as it stands: ASCII units
// that need no escape.
inline size_t VerbatimRun(const unsigned char* p, size_t n) noexcept {
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight at a time: the lowest flagged byte of each test below is exact, so is the lowest
        // of them together.
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        for (; n - i >= 8; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            const uint64_t quote = w ^ (kOnes * '"');
            const uint64_t backslash = w ^ (kOnes * '\\');
            const uint64_t slash = w ^ (kOnes * '/');
            const uint64_t flagged = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                      ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w) &
                                     kHigh;
            if (flagged != 0)
                return i + static_cast<size_t>(std::countr_zero(flagged)) / 8;
        }
    }
    while (i < n && p[i] < 0x80 && kWriterEscapeTable[p[i]] == 0)
        ++i;
    return i;
}

// Copies n verbatim units; returns the position after them.
inline wchar_t* CopyVerbatim(wchar_t* o, const unsigned char* p, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i)
        o[i] = static_cast<wchar_t>(p[i]);
    return o + n;
}
inline char* CopyVerbatim(char* o, const unsigned char* p, size_t n) noexcept {
    std::memcpy(o, p, n);
    return o + n;
}
template <class Out, class Unit>
Out* CopyVerbatimRun(Out* o, const Unit*& p, const Unit* end) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        const size_t n = VerbatimRun(p, static_cast<size_t>(end - p));
        o = CopyVerbatim(o, p, n);
        p += n;
    }
    return o;
}

// Quoted and escaped, wide: every unit but the escaped ones as it is, above U+10FFFF "?", a lone
// surrogate as its escape.
template <class Unit>
void WriteString(TextSink<wchar_t>& sink, const Unit* text, size_t size) {
    const size_t most = 6 * size + 2;
    wchar_t* o = sink.Room(sink.Left() >= most ? most : QuotedBound<wchar_t>(text, size));
    *o++ = L'"';
    const Unit* p = text;
    const Unit* const end = p + size;
    while (p < end) {
        o = CopyVerbatimRun(o, p, end);
        if (p == end)
            break;
        const uint32_t c = static_cast<uint32_t>(*p++);
        if (c < 0x80) {
            if (kWriterEscapeTable[c] == 0)
                *o++ = static_cast<wchar_t>(c);
            else
                o = WriteEscape(o, c);
        } else if (IsSurrogate(c) && !IsPairedSurrogate(text, p - 1, end)) {
            o = WriteSurrogateEscape(o, c);
        } else {
            *o++ = c <= 0x10FFFF ? static_cast<wchar_t>(c) : L'?';
        }
    }
    *o++ = L'"';
    sink.Advance(o);
}

// Quoted and escaped, UTF-8: the bytes of the wide text's UTF-8 form (text::UTF16_UTF8 of the wide
// writer's text), that is a surrogate pair as its character and a lone surrogate as its escape.
template <class Unit>
void WriteString(TextSink<char>& sink, const Unit* text, size_t size) {
    const size_t most = 6 * size + 2;
    char* o = sink.Room(sink.Left() >= most ? most : QuotedBound<char>(text, size));
    *o++ = '"';
    const Unit* p = text;
    const Unit* const end = p + size;
    while (p < end) {
        o = CopyVerbatimRun(o, p, end);
        if (p == end)
            break;
        uint32_t c = static_cast<uint32_t>(*p++);
        if (c < 0x80) {
            if (kWriterEscapeTable[c] == 0)
                *o++ = static_cast<char>(c);
            else
                o = WriteEscape(o, c);
            continue;
        }
        if (c < 0x800) {
            o[0] = static_cast<char>(0xC0 | (c >> 6));
            o[1] = static_cast<char>(0x80 | (c & 0x3F));
            o += 2;
            continue;
        }
        if (IsSurrogate(c)) {
            if (c <= 0xDBFF && p < end && static_cast<uint32_t>(*p) - 0xDC00 < 0x400) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(*p++) - 0xDC00);
            } else {
                // A low one here never follows a high one: a pair was taken whole above.
                o = WriteSurrogateEscape(o, c);
                continue;
            }
        } else if (c > 0x10FFFF) {
            c = '?';
        }
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
        } else if (c < 0x10000) {
            o[0] = static_cast<char>(0xE0 | (c >> 12));
            o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[2] = static_cast<char>(0x80 | (c & 0x3F));
            o += 3;
        } else {
            o[0] = static_cast<char>(0xF0 | (c >> 18));
            o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[3] = static_cast<char>(0x80 | (c & 0x3F));
            o += 4;
        }
    }
    *o++ = '"';
    sink.Advance(o);
}

[[noreturn]] void ThrowUndefined() {
    throw Exception("JSON value undefined: cannot generate text representation");
}

}  // namespace

std::wstring& PutJsonString(std::wstring& out, std::wstring_view text) {
    TextSink<wchar_t> sink(out, 0, 0);
    WriteString(sink, text.data(), text.size());
    return out;
}

std::wstring PutJsonString(std::wstring_view text) {
    std::wstring out;
    PutJsonString(out, text);
    return out;
}

std::wstring& PutJsonInteger(std::wstring& out, long value) {
    TextSink<wchar_t> sink(out, 0, 0);
    WriteInteger(sink, value);
    return out;
}

std::wstring& PutJsonUnsigned(std::wstring& out, unsigned long value) {
    TextSink<wchar_t> sink(out, 0, 0);
    WriteUnsigned(sink, value, false);
    return out;
}

std::wstring& PutJsonDouble(std::wstring& out, double value) {
    TextSink<wchar_t> sink(out, 0, 0);
    WriteDouble(sink, value);
    return out;
}

namespace {
// The writing thread's buffer is kept between texts up to this many bytes.
constexpr size_t kWriterBufferKeep = size_t(8) << 20;
}  // namespace

template <class Char>
void Value::WriteText(const Value& root, std::basic_string<Char>& out) {
    // The text is written into a buffer the thread keeps, then copied to out in one piece: a
    // text of megabytes grown in out itself would take fresh memory at every doubling, and
    // bounding it first would read every node of the tree twice. What was written before an
    // undefined value is appended too.
    auto writeTree = [&root](std::basic_string<Char>& text) {
        // Containers are walked with an explicit stack, so any depth is written without recursion.
        struct Frame {
            const Value* container;
            size_t index;
        };
        std::vector<Frame> stack;

        TextSink<Char> sink(text, 4096, 4096);
        const Value* v = &root;
        for (;;) {
            switch (v->m_type) {
                case ObjectType_Literal:
                    if (v->m_literal == LiteralValue_Null)
                        sink.PutAscii("null", 4);
                    else if (v->m_literal == LiteralValue_False)
                        sink.PutAscii("false", 5);
                    else if (v->m_literal == LiteralValue_True)
                        sink.PutAscii("true", 4);
                    else
                        ThrowUndefined();
                    break;
                case ObjectType_Integer:
                    if (v->IsLargeUnsigned())
                        WriteUnsigned(sink, static_cast<uint64_t>(v->m_integer), false);
                    else
                        WriteInteger(sink, v->m_integer);
                    break;
                case ObjectType_Double:
                    WriteDouble(sink, v->m_double);
                    break;
                case ObjectType_String:
                    if (v->m_text.IsWide())
                        WriteString(sink, v->m_text.WideUnits(), v->m_text.WideSize());
                    else
                        WriteString(sink, v->m_text.Latin1(), v->m_text.size);
                    break;
                case ObjectType_Object: {
                    if (ObjectStore::Size(v->m_object) == 0) {
                        sink.PutAscii("{}", 2);
                        break;
                    }
                    sink.Put('{');
                    const Member* first = v->m_object->At(0);
                    stack.push_back({v, 0});
                    if (first->WideKey())
                        WriteString(sink, first->KeyWide(), first->KeyLength());
                    else
                        WriteString(sink, first->KeyBytes(), first->KeyLength());
                    sink.Put(':');
                    v = &first->value;
                    continue;
                }
                case ObjectType_Array:
                    if (v->m_elements.empty()) {
                        sink.PutAscii("[]", 2);
                        break;
                    }
                    sink.Put('[');
                    stack.push_back({v, 0});
                    v = &v->m_elements.front();
                    continue;
                default:
                    ThrowUndefined();
            }
            // A value is complete: close finished containers and move to the next sibling.
            for (;;) {
                if (stack.empty())
                    return;
                Frame& f = stack.back();
                if (f.container->m_type == ObjectType_Object) {
                    if (++f.index < f.container->m_object->size) {
                        const Member* m = f.container->m_object->At(f.index);
                        sink.Put(',');
                        if (m->WideKey())
                            WriteString(sink, m->KeyWide(), m->KeyLength());
                        else
                            WriteString(sink, m->KeyBytes(), m->KeyLength());
                        sink.Put(':');
                        v = &m->value;
                        break;
                    }
                    sink.Put('}');
                } else {
                    if (++f.index < f.container->m_elements.size()) {
                        sink.Put(',');
                        v = &f.container->m_elements[f.index];
                        break;
                    }
                    sink.Put(']');
                }
                stack.pop_back();
            }
        }
    };
    thread_local std::basic_string<Char> t_buffer;
    std::basic_string<Char>& buffer = t_buffer;
    buffer.clear();
    try {
        writeTree(buffer);
    } catch (...) {
        out.append(buffer);
        throw;
    }
    out.append(buffer);
    if (buffer.capacity() * sizeof(Char) > kWriterBufferKeep)
        std::basic_string<Char>().swap(buffer);
}

std::wstring& Value::GetString(std::wstring& out) const {
    WriteText(*this, out);
    return out;
}

std::wstring Value::GetString() const {
    std::wstring out;
    GetString(out);
    return out;
}

std::string& Value::GetStringUtf8(std::string& out) const {
    WriteText(*this, out);
    return out;
}

std::string Value::GetStringUtf8() const {
    std::string out;
    GetStringUtf8(out);
    return out;
}

}  // namespace JSON
