/*
 * Records a JSON value as a flat vector of nodes and turns it into text in one pass. An
 * ElemJsonOut is a writer pointer plus a node index; its assignments put finished JSON text into
 * the shared pool, while its subscripts link child nodes into their parent's list. Write then
 * walks from node 0, copying pool text, calling referenced values and writers, and sorting object
 * members as it goes. Handles use indexes because the vector may move its nodes when it grows;
 * Reset leaves only node 0, so handles to other nodes end there.
 */
#include "elem-json-write.h"

#include <algorithm>

#include "_libmediaelem-init.h"
#include "json/json_writer.h"

namespace media::impl {

namespace {

const LibraryInitTerm elem_json_write_library_holder;

[[noreturn]] void ElemJsonThrow(const char* message) { throw JSON::Exception(message); }

}  // namespace

// ---- ElemJsonOut

JSON::ObjectType_t ElemJsonOut::Type() const {
    const auto& node = _text->_nodes[_node];
    if (node.kind == ElemJsonWriter::Kind::Tree)
        return static_cast<const JSON::Value*>(node.ref)->Type();
    return node.type;
}

// Leaves key and next alone, so the value stays in its place in the parent. Dropped children
// remain in the vector, unreachable, until Reset.
void ElemJsonOut::Clear() {
    auto& node = _text->_nodes[_node];
    node.kind = ElemJsonWriter::Kind::Undefined;
    node.type = JSON::ObjectType_Undefined;
    node.first = node.last = ElemJsonWriter::kNone;
    node.count = 0;
}

void ElemJsonOut::SetTypeObject() {
    _text->Become(_node, ElemJsonWriter::Kind::Object, "invalid set type attempt; object already has another type");
}

void ElemJsonOut::ReserveArray(size_t count) {
    _text->Become(_node, ElemJsonWriter::Kind::Array, "invalid set type attempt; object already has another type");
    _text->_nodes.reserve(_text->_nodes.size() + count);
}

// Unlike the subscripts, this creates nothing and does not turn an undefined value into an object.
std::optional<ElemJsonOut> ElemJsonOut::Find(std::wstring_view key) const {
    const auto& nodes = _text->_nodes;
    if (nodes[_node].kind != ElemJsonWriter::Kind::Object)
        return std::nullopt;
    for (uint32_t child = nodes[_node].first; child != ElemJsonWriter::kNone; child = nodes[child].next)
        if (nodes[child].key == key)
            return ElemJsonOut(*_text, child);
    return std::nullopt;
}

// A null key counts as the empty key.
ElemJsonOut ElemJsonOut::operator[](const wchar_t* key) {
    return (*this)[key != nullptr ? std::wstring_view(key) : std::wstring_view()];
}

ElemJsonOut ElemJsonOut::operator[](std::wstring_view key) {
    _text->Become(_node, ElemJsonWriter::Kind::Object, "access object{} item for non-object object");
    auto& nodes = _text->_nodes;
    const auto& node = nodes[_node];
    // Objects of the model have tens of members: a walk costs less than any index. Most keys
    // differ in length or first character, which settles them without a call.
    const size_t size = key.size();
    const wchar_t first = size != 0 ? key[0] : L'\0';
    for (uint32_t child = node.first; child != ElemJsonWriter::kNone; child = nodes[child].next) {
        const std::wstring_view held = nodes[child].key;
        // An empty key matches on length alone, so the first character is read only when there is
        // one.
        if (held.size() == size && (size == 0 || (held[0] == first && held == key)))
            return ElemJsonOut(*_text, child);
    }
    return ElemJsonOut(*_text, _text->AddChild(_node, key));
}

ElemJsonOut ElemJsonOut::operator[](size_t index) {
    _text->Become(_node, ElemJsonWriter::Kind::Array, "access array[] element for non-array object");
    auto& nodes = _text->_nodes;
    const auto& node = nodes[_node];
    // An existing element is reached by walking the list, so the cost grows with the index.
    if (index < node.count) {
        uint32_t child = node.first;
        for (size_t i = 0; i < index; ++i)
            child = nodes[child].next;
        return ElemJsonOut(*_text, child);
    }
    uint32_t child = ElemJsonWriter::kNone;
    // Fills the gap up to the index. With 2 elements and index 4 it adds elements 2, 3 and 4 and
    // returns the last; 2 and 3 stay undefined, and Write throws unless they are given values.
    for (size_t count = nodes[_node].count; count <= index; ++count)
        child = _text->AddChild(_node, {});
    return ElemJsonOut(*_text, child);
}

ElemJsonOut& ElemJsonOut::operator=(bool value) {
    _text->BeginText(_node, JSON::ObjectType_Literal);
    _text->_pool.append(value ? L"true" : L"false");
    _text->EndText(_node);
    return *this;
}

ElemJsonOut& ElemJsonOut::SetInteger(long value) {
    _text->BeginText(_node, JSON::ObjectType_Integer);
    JSON::PutJsonInteger(_text->_pool, value);
    _text->EndText(_node);
    return *this;
}

ElemJsonOut& ElemJsonOut::operator=(unsigned long value) {
    // Values below 2^63 share the signed path. The largest one, 2^64 - 1, casts to -1 and so takes
    // the unsigned path below.
    if (static_cast<long>(value) >= 0)
        return SetInteger(static_cast<long>(value));
    _text->BeginText(_node, JSON::ObjectType_Integer);
    JSON::PutJsonUnsigned(_text->_pool, value);
    _text->EndText(_node);
    return *this;
}

ElemJsonOut& ElemJsonOut::operator=(double value) {
    _text->BeginText(_node, JSON::ObjectType_Double);
    JSON::PutJsonDouble(_text->_pool, value);
    _text->EndText(_node);
    return *this;
}

ElemJsonOut& ElemJsonOut::operator=(std::wstring_view value) {
    _text->BeginText(_node, JSON::ObjectType_String);
    JSON::PutJsonString(_text->_pool, value);
    _text->EndText(_node);
    return *this;
}

ElemJsonOut& ElemJsonOut::operator=(const wchar_t* value) {
    return *this = value != nullptr ? std::wstring_view(value) : std::wstring_view();
}

// The node's own type stays undefined here, because Type asks the referenced value. Changes made
// to that value before Write therefore show in the text.
ElemJsonOut& ElemJsonOut::operator=(const JSON::Value& value) {
    Clear();
    auto& node = _text->_nodes[_node];
    node.kind = ElemJsonWriter::Kind::Tree;
    node.ref = &value;
    return *this;
}

void ElemJsonOut::SetWriter(JSON::ObjectType_t kind, void (*write)(const void* context, std::wstring& out),
                            const void* context) {
    // Cleared first so that children of an earlier object or array are no longer linked. The
    // context is kept as a bare pointer and must live until Write has called the function.
    Clear();
    auto& node = _text->_nodes[_node];
    node.kind = ElemJsonWriter::Kind::Writer;
    node.type = kind;
    node.write = write;
    node.ref = context;
}

// ---- ElemJsonWriter

void ElemJsonWriter::Reset() {
    _nodes.clear();
    // Node 0 is the root and must exist before Root is used.
    _nodes.emplace_back();
    _pool.clear();
    _order.clear();
}

// A node already of the wanted kind keeps its members. A Tree node throws even if its JSON::Value
// is an object or array, since the members of that value are not nodes here.
void ElemJsonWriter::Become(uint32_t node, Kind kind, const char* mismatch) {
    Node& n = _nodes[node];
    if (n.kind == Kind::Undefined) {
        n.kind = kind;
        n.type = kind == Kind::Object ? JSON::ObjectType_Object : JSON::ObjectType_Array;
    } else if (n.kind != kind) {
        ElemJsonThrow(mismatch);
    }
}

// Appends without looking for a duplicate: the key subscript searches first, and array elements
// pass an empty key.
uint32_t ElemJsonWriter::AddChild(uint32_t parent, std::wstring_view key) {
    const auto child = static_cast<uint32_t>(_nodes.size());
    _nodes.emplace_back().key = key;
    // Taken only after the new node is added, as growth of the vector would leave an earlier
    // reference dangling.
    Node& p = _nodes[parent];
    if (p.last == kNone)
        p.first = child;
    else
        _nodes[p.last].next = child;
    p.last = child;
    ++p.count;
    return child;
}

// Pairs with EndText, and nothing else may append to the pool in between, since the size is taken
// from the pool's growth. With 10 characters in the pool, writing true gives textBegin 10 and
// textSize 4. Text of an earlier assignment stays in the pool but is no longer referred to.
void ElemJsonWriter::BeginText(uint32_t node, JSON::ObjectType_t type) {
    Node& n = _nodes[node];
    n.kind = Kind::Text;
    n.type = type;
    n.first = n.last = kNone;
    n.count = 0;
    n.textBegin = _pool.size();
}

void ElemJsonWriter::EndText(uint32_t node) {
    Node& n = _nodes[node];
    n.textSize = _pool.size() - n.textBegin;
}

void ElemJsonWriter::Write(std::wstring& out) {
    // The text is about the pool and the quoted keys; written values add to it.
    size_t bound = out.size() + _pool.size() + 2;
    // Four more for each key: two quotes, a colon and a comma. This only sizes the reservation;
    // the string still grows if escapes or referenced values need more.
    for (const Node& node : _nodes)
        bound += node.key.size() + 4;
    out.reserve(bound);
    WriteNode(0, out);
}

void ElemJsonWriter::WriteNode(uint32_t index, std::wstring& out) {
    // The writers nest a few levels only; a referenced JSON::Value writes itself without recursion.
    const Node& node = _nodes[index];
    switch (node.kind) {
        case Kind::Text:
            out.append(_pool, node.textBegin, node.textSize);
            return;
        case Kind::Tree:
            static_cast<const JSON::Value*>(node.ref)->GetString(out);
            return;
        case Kind::Writer:
            node.write(node.ref, out);
            return;
        case Kind::Array: {
            out.push_back(L'[');
            bool first = true;
            // List order is index order, because AddChild links at the end.
            for (uint32_t child = node.first; child != kNone; child = _nodes[child].next) {
                if (!first)
                    out.push_back(L',');
                first = false;
                WriteNode(child, out);
            }
            out.push_back(L']');
            return;
        }
        case Kind::Object: {
            // Members come out in the tree's key order.
            const size_t base = _order.size();
            for (uint32_t child = node.first; child != kNone; child = _nodes[child].next)
                _order.push_back(child);
            std::sort(_order.begin() + static_cast<std::ptrdiff_t>(base), _order.end(),
                      [this](uint32_t a, uint32_t b) { return JSON::KeyLess()(_nodes[a].key, _nodes[b].key); });
            out.push_back(L'{');
            for (size_t i = base; i < _order.size(); ++i) {
                if (i != base)
                    out.push_back(L',');
                // Read by index each time, because writing a nested object may reallocate _order
                // and would invalidate an iterator.
                const uint32_t child = _order[i];
                JSON::PutJsonString(out, _nodes[child].key).push_back(L':');
                WriteNode(child, out);
            }
            out.push_back(L'}');
            _order.resize(base);
            return;
        }
        case Kind::Undefined:
            break;
    }
    // Reached only for an undefined node, such as a member that was subscripted but never
    // assigned.
    ElemJsonThrow("JSON value undefined: cannot generate text representation");
}

}  // namespace media::impl
