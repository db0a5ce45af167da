#pragma once

// The in-memory JSON document of the service: one value type for every JSON kind, with typed
// reads that throw JSON::Exception on a kind mismatch, auto-creating write access by key and
// index, path walks and non-throwing TryGet helpers.
//
// Strings are wide to their callers. The tree builder stores a character above U+FFFF as a UTF-16
// surrogate pair; strings assigned by the program may hold such characters whole, and the writer
// handles both. Inside, a text whose units are all below U+0100 is kept one byte a unit (short
// ones inside the value itself), and its wide form is made only when a caller asks for it.
//
// Deep trees are safe: copying, destroying and writing never recurse without bound, and the
// parser refuses documents nested deeper than JSON::kMaxNestingDepth levels.
//
// This header declares the entry points of the writer and the parser but does not pull their
// machinery in: the push parser, tree builder and stream parser have headers of their own.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_exception.h"
#include "json/json_node_pool.h"

namespace JSON {

// The kind tag of a value.
enum ObjectType_t : uint32_t {
    ObjectType_Undefined = 0,  // a fresh value
    ObjectType_Literal = 1,
    ObjectType_Object = 2,
    ObjectType_Array = 3,
    ObjectType_Integer = 4,
    ObjectType_Double = 5,
    ObjectType_String = 6,
};

enum LiteralValue_t : uint32_t {
    LiteralValue_None = 0,
    LiteralValue_Null = 1,
    LiteralValue_False = 2,
    LiteralValue_True = 3,
};

// Containers deeper than this are refused by the parser.
inline constexpr unsigned kMaxNestingDepth = 512;

class ParsingBuilder;
class Value;

namespace detail {
// Ends an element's life; a value that holds nothing to release is left as it is (json_value.h).
void DestroyElement(Value* p) noexcept;

// Element arrays come from the blocks each thread keeps for reuse, as members do.
template <class T>
struct NodeAllocator {
    using value_type = T;
    NodeAllocator() noexcept = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateNode(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { FreeNode(p, n * sizeof(T)); }
    // Freeing a tree reads each value's kind but writes nothing into the leaves.
    void destroy(Value* p) noexcept { DestroyElement(p); }
    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept {
        return true;
    }
};
}  // namespace detail

// Orders keys by plain comparison of their code units, a shorter key before a longer one that
// it begins; transparent, so that lookups take a view without building a key.
struct KeyLess {
    using is_transparent = void;
    constexpr bool operator()(std::wstring_view a, std::wstring_view b) const noexcept {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return a[i] < b[i];
        return a.size() < b.size();
    }
};

class Value {
public:
    // The members as GetMap gives them (a copy); the value itself keeps them otherwise.
    using MemberMap = std::map<std::wstring, Value, KeyLess>;
    using ElementVector = std::vector<Value, detail::NodeAllocator<Value>>;

    Value() noexcept : m_type(ObjectType_Undefined), m_literal(LiteralValue_None), m_integer(0) {}
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    // Not virtual: a table pointer in every value of a document took a sixth of its memory. A
    // class derived from Value is deleted as itself, never through a pointer to Value.
    ~Value() {
        if (m_type == ObjectType_String || m_type == ObjectType_Object || m_type == ObjectType_Array)
            DestroyPayload();
    }

    // ---- kind
    ObjectType_t Type() const noexcept { return static_cast<ObjectType_t>(m_type); }
    // Back to undefined, with every payload empty.
    void Clear() noexcept;
    // An undefined value takes the kind, a value of that kind stays as it is, any other throws.
    void SetTypeObject();
    void SetTypeArray();
    void SetType(ObjectType_t type);

    // ---- assignment: a value of another kind is cleared first; never throws JSON::Exception
    Value& operator=(bool value);
    Value& operator=(LiteralValue_t value);
    Value& operator=(short value);
    Value& operator=(int value);
    Value& operator=(long value);
    Value& operator=(unsigned short value);
    Value& operator=(unsigned int value);
    // 2^63 and above are kept as unsigned: written and read back as unsigned long as they were
    // given (the parser reads such a text back the same way); a read as long gives the 64-bit
    // pattern, negative.
    Value& operator=(unsigned long value);
    Value& operator=(double value);
    Value& operator=(const std::wstring& value);
    Value& operator=(std::wstring&& value);
    Value& operator=(std::wstring_view value);
    Value& operator=(const wchar_t* value);  // null counts as the empty text
    // Narrow text would otherwise silently become the literal true.
    Value& operator=(const char*) = delete;
    Value& operator=(std::nullptr_t) = delete;

    // ---- typed reads; a kind or range mismatch throws JSON::Exception
    operator bool() const;
    operator short() const;
    operator int() const;
    operator long() const;
    operator unsigned short() const;
    operator unsigned int() const;
    operator unsigned long() const;
    operator double() const;
    operator float() const;
    operator const std::wstring&() const;
    operator std::wstring_view() const;
    // Moves the text out of a string value, which stays a string, now empty; another kind
    // throws as the read above. For readers of a document that is dropped after reading.
    std::wstring TakeString();

    // ---- read-only access
    const Value& operator[](std::wstring_view key) const;
    const Value& operator[](const wchar_t* key) const;  // null is the empty key
    const Value& operator[](short index) const;
    const Value& operator[](int index) const;
    const Value& operator[](long index) const;
    const Value& operator[](unsigned short index) const;
    const Value& operator[](unsigned int index) const;
    const Value& operator[](unsigned long index) const;

    // The member or null; throws when this is not an object.
    const Value* Find(std::wstring_view key) const;
    Value* Find(std::wstring_view key);
    // The member's key and the member, or an empty result; never throws.
    std::pair<std::wstring_view, const Value*> FindEx(std::wstring_view key) const noexcept;
    // Looks up several members in one walk over the object instead of one search each: keys
    // are in KeyLess order without repeats; found[i] receives the member named keys[i] or null.
    // Every entry is null when this is not an object; never throws.
    void FindSorted(const std::wstring_view* keys, size_t count, const Value** found) const noexcept;
    void FindSorted(const std::wstring_view* keys, size_t count, Value** found) noexcept;
    // Walks member keys split at the separator without creating anything.
    const Value* FindMultiKey(std::wstring_view path, wchar_t separator) const;
    size_t ArraySize() const;
    size_t ObjectSize() const;
    void EnumSubObjects(const std::function<void(const std::wstring&, const Value&)>& fn) const;
    MemberMap GetMap() const;

    // ---- write access: an undefined value becomes an object or array as needed
    Value& operator[](std::wstring&& key);
    Value& operator[](std::wstring_view key);
    Value& operator[](const wchar_t* key);  // null is the empty key
    // An index at or past the size grows the array; past the room reserved, the room grows in
    // steps of 16 elements.
    Value& operator[](short index);
    Value& operator[](int index);
    Value& operator[](long index);
    Value& operator[](unsigned short index);
    Value& operator[](unsigned int index);
    Value& operator[](unsigned long index);

    // Auto-creating path walk; returns the last member.
    Value& At(std::wstring_view path, wchar_t separator);
    // Resizes an array; new elements get the kind (as SetType) unless it is undefined.
    void SetArraySize(size_t count, ObjectType_t type = ObjectType_Undefined);
    // Makes room for count elements, so that writing indexes below count never reallocates; an
    // undefined value becomes an empty array, any other kind but an array throws.
    void ReserveArray(size_t count);
    // Removes a member; false when absent (an undefined value becomes an empty object).
    bool Delete(std::wstring_view key);
    bool DeleteMultiKey(std::wstring_view path, wchar_t separator);
    // Removes an element; later elements move down.
    void Delete(size_t index);
    // Empties an array, object or string, keeping the kind.
    bool DeleteAll();
    void ClearArray();

    // ---- non-throwing helpers
    // The member converted to T, or the default when this is not an object, the key is absent
    // or the conversion fails.
    template <typename T>
    T TryGet(std::wstring_view key, const T& def) const;
    // True and the converted member in out; false with out unchanged otherwise.
    template <typename T>
    bool GetTry(T& out, std::wstring_view key) const;
    // Empties out, then appends every element converted to T; false on the first failure
    // (not an array, or an element of another kind), keeping what was appended so far.
    template <typename T>
    bool TryGetArray(std::vector<T>& out) const;

    // ---- text form (json_writer.cpp): compact, members in key order
    // Appends the text to out and returns it; an undefined value throws, keeping what was
    // appended before it.
    std::wstring& GetString(std::wstring& out) const;
    std::wstring GetString() const;
    // The same text as UTF-8 bytes (what text::UTF16_UTF8 makes of GetString), written straight
    // from the stored text.
    std::string& GetStringUtf8(std::string& out) const;
    std::string GetStringUtf8() const;

    // ---- parsing (json_tree_builder.cpp)
    // Clears out and parses one JSON value from the text (stopping at its first NUL). True when
    // a complete value was read; text after it is not examined. Syntax errors throw
    // JSON::Exception, leaving in out what was built up to the error.
    static bool Parse(std::wstring_view text, Value& out);
    // The same for UTF-8 bytes.
    static bool Parse(std::string_view utf8, Value& out);
    // Reads a UTF-8 file (a leading byte-order mark is dropped) and parses it. False when the
    // file cannot be read or is empty, leaving out untouched; syntax errors throw as Parse.
    static bool ParseFile(const std::wstring& path, Value& out);

private:
    friend class ParsingBuilder;
    friend void detail::DestroyElement(Value* p) noexcept;
    // False for a value whose destruction would release nothing (a number, a literal, a short
    // Latin-1 text without a wide form made).
    bool NeedsDestruction() const noexcept {
        return m_type == ObjectType_Object || m_type == ObjectType_Array ||
               (m_type == ObjectType_String && (m_text.form != Text::kInline || m_text.wide != nullptr));
    }
    // An object's member: its value and its key in one allocation, never moved while it is a
    // member, so that references to it survive the object's growth.
    struct Member;
    // An object's members in key order (json_object_store.h); null for an object without any.
    struct ObjectStore;

    bool HasNestedContent() const noexcept;
    // The member or null; null too when this is not an object.
    const Value* FindMemberNoThrow(std::wstring_view key) const noexcept;
    // Destroys the payload of a string or container (the tag is left as it is).
    void DestroyPayload() noexcept;
    // Empties this container, releasing nested content without unbounded recursion.
    void ReleaseChildren() noexcept;
    void ReleaseIteratively() noexcept;
    // Replaces the payload by the empty payload of the given kind.
    void ResetTo(uint32_t type) noexcept;
    // This value is undefined; makes it a deep copy of src without recursion.
    void CopyFrom(const Value& src);
    void CopyShallow(const Value& src);
    void MoveFrom(Value& src) noexcept;
    // This value is undefined: takes src's payload and leaves src a fresh undefined value; each
    // keeps its own key bits. The builder hands its waiting values on with it.
    void TakeFrom(Value& src) noexcept;
    Value& ElementForWrite(size_t index);
    const Value& ElementForRead(size_t index) const;
    const Value& MemberForRead(std::wstring_view key) const;
    Value& MemberForWrite(std::wstring_view key);
    Value& SetIntegerValue(long value) noexcept;
    // The writer of GetString and GetStringUtf8 (json_writer.cpp).
    template <class Char>
    static void WriteText(const Value& root, std::basic_string<Char>& out);
    // The text of a string value. Latin-1 text (every unit below U+0100, the usual case) is kept
    // a byte a unit, inside the value up to kInlineBytes units, else in a block of its own; its
    // wide form is made on the first call for it and kept until the text changes (made by
    // concurrent readers at once, one of them is kept): beside the units inside the value, or,
    // for a block, in the inside room the units do not use, so that the block holds the units
    // alone. Other text is kept in wide units in a block of its own, its wide string made on the
    // first call for it and kept in the same place; beyond 2^32 units, as a wide string.
    struct Text {
        static constexpr size_t kInlineBytes = 11;
        // Where in `bytes` a block's wide-form word is kept: 8 bytes into the text, aligned.
        static constexpr size_t kBlockCacheAt = 3;
        enum Form : uint8_t { kInline = 0, kBlock = 1, kWide = 2, kWideBlock = 3 };
        uint32_t size;  // Latin-1 units (kInline, kBlock) or wide units (kWideBlock)
        uint8_t form;
        char bytes[kInlineBytes];  // the units (kInline); the wide form once made (kBlock, kWideBlock)
        union {
            std::wstring* wide;  // kInline: the wide form once made; kWide: the text itself
            void* block;         // kBlock, kWideBlock: the units
        };

        // The units are wide (WideUnits), else Latin-1 (Latin1).
        bool IsWide() const noexcept { return form >= kWide; }
        const wchar_t* WideUnits() const noexcept {
            return form == kWide ? wide->data() : static_cast<const wchar_t*>(block);
        }
        size_t WideSize() const noexcept { return form == kWide ? wide->size() : size; }
        const unsigned char* Latin1() const noexcept;
        // Where the wide form of Latin-1 text is kept once made.
        std::wstring** CacheSlot() const noexcept;
    };
    static_assert(sizeof(Text) == 24);
    static_assert(offsetof(Text, bytes) + Text::kBlockCacheAt == 8);
    // An empty text; the payload of a fresh string value.
    static void InitText(Text& t) noexcept {
        t.wide = nullptr;
        t.size = 0;
        t.form = Text::kInline;
    }
    // Fills an empty text with a copy of the units; throws std::bad_alloc, leaving it empty.
    static void AssignText(Text& t, const wchar_t* units, size_t count);
    static void AssignLatin1(Text& t, const unsigned char* units, size_t count);
    // Makes an empty text a block of count units (more than kInlineBytes) with no wide form
    // made; the units' place. Throws std::bad_alloc, leaving the text empty.
    static unsigned char* NewTextBlock(Text& t, size_t count);
    static void FreeText(Text& t) noexcept;
    // The wide form of the text (made on the first request).
    static const std::wstring& WideText(const Text& t);
    // Replaces this string's text by a copy of the units (which may point into this tree).
    void SetText(const wchar_t* units, size_t count);
    // The same for units below U+0100 given a byte each.
    void SetLatin1Text(const unsigned char* units, size_t count);
    // An integer value with this in m_literal holds an unsigned value of 2^63 or more.
    static constexpr uint32_t kUnsignedInteger = 1;
    bool IsLargeUnsigned() const noexcept {
        return m_type == ObjectType_Integer && m_literal == kUnsignedInteger;
    }

    uint16_t m_type;
    uint16_t m_literal;
    // The key of the member this value is (length and flags, json_object_store.h); 0 elsewhere.
    // Only the member it belongs to sets it: copying, moving and assigning values leave it.
    uint32_t m_keyBits = 0;
    union {
        Text m_text;
        ObjectStore* m_object;
        ElementVector m_elements;
        double m_double;
        long m_integer;
    };
};

inline void Value::TakeFrom(Value& src) noexcept {
    if (src.m_type == ObjectType_Array) {
        MoveFrom(src);
        src.m_elements.~ElementVector();
    } else {
        // Every other payload is plain data or pointers to blocks of its own, none into the
        // value itself: its bytes move as they are.
        const uint32_t keyBits = m_keyBits;
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&src), sizeof(Value));
        m_keyBits = keyBits;
    }
    src.m_type = ObjectType_Undefined;
    src.m_literal = LiteralValue_None;
    src.m_integer = 0;
}

inline void detail::DestroyElement(Value* p) noexcept {
    // An element is a plain Value, never a derived one.
    if (p->NeedsDestruction())
        p->Value::~Value();
}

// A value that starts as an empty array.
class Array : public Value {
public:
    Array() { SetTypeArray(); }
};

// ---- template helpers

template <typename T>
T Value::TryGet(std::wstring_view key, const T& def) const {
    const Value* member = FindMemberNoThrow(key);
    if (member == nullptr)
        return def;
    try {
        return static_cast<T>(*member);
    } catch (const Exception&) {
        return def;
    }
}

template <typename T>
bool Value::GetTry(T& out, std::wstring_view key) const {
    const Value* member = FindMemberNoThrow(key);
    if (member == nullptr)
        return false;
    try {
        out = static_cast<T>(*member);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

template <typename T>
bool Value::TryGetArray(std::vector<T>& out) const {
    out.clear();
    if (m_type != ObjectType_Array)
        return false;
    for (const Value& element : m_elements) {
        try {
            out.push_back(static_cast<T>(element));
        } catch (const Exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace JSON
