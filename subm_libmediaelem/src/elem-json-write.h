#pragma once
// Internal: the direct text writer of the element model.
//
// The writers of the element and block objects are templates that write either into a
// JSON::Value tree or, through ElemJsonOut, into an ElemJsonWriter: a flat record of the members
// whose values are already JSON text. Writing the record gives the bytes that writing the tree
// would give (members in key order, the same number and string forms), without the map node and
// key string the tree allocates for every member. A schedule holds thousands of elements and
// its text is what the key storage and the network want.
//
// ElemJsonOut answers the part of JSON::Value's interface that the writers use, with its
// meaning: member and element access create what is missing (an undefined value becomes an
// object or an array), a value of another kind throws JSON::Exception, assignment replaces the
// value and picks the JSON kind by the same overloads as JSON::Value.
//
// Nothing is copied that outlives the writing anyway: keys are kept as views (the writers use
// literals and names the model holds), and a JSON::Value assigned is referenced and written when
// the record is. Both must live until Write returns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.h"

namespace media::impl {

class ElemJsonWriter;

// A value of an ElemJsonWriter.
class ElemJsonOut {
public:
    ElemJsonOut(ElemJsonWriter& text, uint32_t node) noexcept : _text(&text), _node(node) {}
    ElemJsonOut(const ElemJsonOut&) = default;
    // Assignment writes a value; a handle never changes the value it stands for.
    ElemJsonOut& operator=(const ElemJsonOut&) = delete;

    // The kind the value would have in a tree; a referenced JSON::Value answers its own.
    JSON::ObjectType_t Type() const;
    // Back to undefined, members and elements dropped.
    void Clear();
    void SetTypeObject();
    // Makes an undefined value an empty array (the room is only a hint).
    void ReserveArray(size_t count);
    // The member, or nothing (also when this is no object).
    std::optional<ElemJsonOut> Find(std::wstring_view key) const;

    ElemJsonOut operator[](const wchar_t* key);
    ElemJsonOut operator[](std::wstring_view key);
    // A temporary key would not live until the writing.
    ElemJsonOut operator[](std::wstring&& key) = delete;
    ElemJsonOut operator[](size_t index);

    ElemJsonOut& operator=(bool value);
    ElemJsonOut& operator=(short value) { return SetInteger(value); }
    ElemJsonOut& operator=(int value) { return SetInteger(value); }
    ElemJsonOut& operator=(long value) { return SetInteger(value); }
    ElemJsonOut& operator=(unsigned short value) { return SetInteger(value); }
    ElemJsonOut& operator=(unsigned int value) { return SetInteger(value); }
    // From 2^63 up written unsigned, as the tree writes it.
    ElemJsonOut& operator=(unsigned long value);
    ElemJsonOut& operator=(double value);
    ElemJsonOut& operator=(std::wstring_view value);
    ElemJsonOut& operator=(const std::wstring& value) { return *this = std::wstring_view(value); }
    ElemJsonOut& operator=(const wchar_t* value);
    // Referenced, not copied.
    ElemJsonOut& operator=(const JSON::Value& value);
    // Not needed by the writers; deleted so that it cannot quietly become an integer.
    ElemJsonOut& operator=(JSON::LiteralValue_t) = delete;
    ElemJsonOut& operator=(const char*) = delete;
    ElemJsonOut& operator=(std::nullptr_t) = delete;

    // The value is written by write(context, out) when the record is written; kind is what
    // Type answers meanwhile.
    void SetWriter(JSON::ObjectType_t kind, void (*write)(const void* context, std::wstring& out),
                   const void* context);

private:
    ElemJsonOut& SetInteger(long value);

    ElemJsonWriter* _text;
    uint32_t _node;
};

// The record of one value, reused from one value to the next.
class ElemJsonWriter {
public:
    ElemJsonWriter() { Reset(); }
    ElemJsonWriter(const ElemJsonWriter&) = delete;
    ElemJsonWriter& operator=(const ElemJsonWriter&) = delete;

    // The value the record writes; undefined after Reset.
    ElemJsonOut Root() noexcept { return ElemJsonOut(*this, 0); }
    // Empties the record, keeping its room.
    void Reset();
    // Appends the root's text to out. An undefined value anywhere throws JSON::Exception as the
    // tree's writer does, keeping what was appended before it.
    void Write(std::wstring& out);
    // Empties the record, has write(ElemJsonOut&) fill the root, and appends the root's text to
    // out (as Write); returns out.
    template <class WriteRoot>
    std::wstring& WriteAfresh(std::wstring& out, WriteRoot&& write) {
        Reset();
        ElemJsonOut root = Root();
        write(root);
        Write(out);
        return out;
    }

private:
    friend class ElemJsonOut;

    static constexpr uint32_t kNone = UINT32_MAX;

    enum class Kind : uint8_t { Undefined, Text, Object, Array, Tree, Writer };

    struct Node {
        std::wstring_view key;
        Kind kind = Kind::Undefined;
        JSON::ObjectType_t type = JSON::ObjectType_Undefined;
        uint32_t first = kNone;
        uint32_t last = kNone;
        uint32_t next = kNone;
        uint32_t count = 0;
        // Kind::Text: the value's JSON text in the pool.
        size_t textBegin = 0;
        size_t textSize = 0;
        // Kind::Tree: the JSON::Value; Kind::Writer: the writer's context.
        const void* ref = nullptr;
        void (*write)(const void*, std::wstring&) = nullptr;
    };

    // An undefined node becomes an empty object or array (kind); a node of another kind throws.
    void Become(uint32_t node, Kind kind, const char* mismatch);
    uint32_t AddChild(uint32_t parent, std::wstring_view key);
    void WriteNode(uint32_t node, std::wstring& out);
    // Starts the text of a value in the pool: drops what the node held.
    void BeginText(uint32_t node, JSON::ObjectType_t type);
    void EndText(uint32_t node);

    std::vector<Node> _nodes;
    std::wstring _pool;
    // Members of the objects being written, sorted by key, innermost last.
    std::vector<uint32_t> _order;
};

}  // namespace media::impl
