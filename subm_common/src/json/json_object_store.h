#pragma once

// How an object keeps its members (internal to the JSON document model). A member is its value;
// its key is kept elsewhere, and the value's header says where and how long it is. A member never
// moves while it belongs to the object, so that references to it stay valid however the object
// grows.
//
// An object that is parsed or copied is one block: a small header, its members side by side in
// key order, then their keys packed together (a block of members). Lookups search the members
// (binary search) and the writer walks them in order; no index is needed. Once the object
// changes (a member added or removed), it gets an index: an array of pointers to its members in
// key order, grown by doubling, that keeps the block (its members do not move) for as long as the
// object lives; a member added later is a block of its own with its key right behind its value,
// and a member removed from the block leaves its room unused until then. A block is used while
// it is below 64 KiB and every key below 16384 units; a larger object gets the index at once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "json/json_node_pool.h"
#include "json/json_value.h"

namespace JSON {

// Orders two keys as KeyLess does, whatever the width of their units: <0, 0 or >0.
template <class A, class B>
inline int CompareKeyUnits(const A* a, size_t na, const B* b, size_t nb) noexcept {
    const size_t n = na < nb ? na : nb;
    if constexpr (sizeof(A) == 1 && sizeof(B) == 1) {
        // Keys are short: a call to memcmp costs more than the loop below would.
        if (n > 32) {
            if (const int c = std::memcmp(a, b, n))
                return c;
        } else {
            for (size_t i = 0; i < n; ++i)
                if (a[i] != b[i])
                    return a[i] < b[i] ? -1 : 1;
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const wchar_t x = static_cast<wchar_t>(a[i]);
            const wchar_t y = static_cast<wchar_t>(b[i]);
            if (x != y)
                return x < y ? -1 : 1;
        }
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// True when every unit is below U+0100, so that the text can be kept a byte a unit.
inline bool IsLatin1(const wchar_t* units, size_t count) noexcept {
    uint32_t any = 0;  // every unit ORed: below 0x100 exactly when all of them are
    for (size_t i = 0; i < count; ++i)
        any |= static_cast<uint32_t>(units[i]);
    return any <= 0xFF;
}
inline bool IsLatin1(const unsigned char*, size_t) noexcept {
    return true;
}

struct Value::Member {
    // The value; its m_keyBits say where its key is and how long it is, with kInBlock for a
    // member of a block of members and kWideKey for a key kept in wide units; any other key
    // (nearly all of them) is kept a byte a unit. A member of its own has its key right behind
    // it (with a terminating zero), the length in the other 30 bits; a member of a block has
    // the key's distance from the member in bits 14 to 29 and its length below.
    Value value;

    static constexpr uint32_t kInBlock = uint32_t(1) << 31;
    static constexpr uint32_t kWideKey = uint32_t(1) << 30;
    // Keys are shorter than this (a document holds none as long).
    static constexpr size_t kMaxKeyLength = kWideKey;
    static constexpr unsigned kBlockLengthBits = 14;
    // Keys of a block of members are shorter, and nearer to their member, than these.
    static constexpr size_t kMaxBlockKeyLength = size_t(1) << kBlockLengthBits;
    static constexpr size_t kMaxBlockKeyDistance = size_t(1) << 16;

    bool InBlock() const noexcept { return (value.m_keyBits & kInBlock) != 0; }
    size_t KeyLength() const noexcept {
        const uint32_t bits = value.m_keyBits;
        return (bits & kInBlock) != 0 ? (bits & (kMaxBlockKeyLength - 1)) : (bits & ~(kInBlock | kWideKey));
    }
    bool WideKey() const noexcept { return (value.m_keyBits & kWideKey) != 0; }
    const void* Key() const noexcept {
        const uint32_t bits = value.m_keyBits;
        if ((bits & kInBlock) != 0)
            return reinterpret_cast<const char*>(this) + ((bits >> kBlockLengthBits) & (kMaxBlockKeyDistance - 1));
        return this + 1;
    }
    const unsigned char* KeyBytes() const noexcept { return static_cast<const unsigned char*>(Key()); }
    const wchar_t* KeyWide() const noexcept { return static_cast<const wchar_t*>(Key()); }

    // The key against another one: <0, 0 or >0 in KeyLess order.
    template <class Unit>
    int CompareKey(const Unit* key, size_t size) const noexcept {
        return WideKey() ? CompareKeyUnits(KeyWide(), KeyLength(), key, size)
                         : CompareKeyUnits(KeyBytes(), KeyLength(), key, size);
    }
    int CompareKey(std::wstring_view key) const noexcept { return CompareKey(key.data(), key.size()); }
    bool KeyIs(std::wstring_view key) const noexcept {
        return KeyLength() == key.size() && CompareKey(key) == 0;
    }
    // The key as wide text, appended to out.
    void AppendKey(std::wstring& out) const {
        if (WideKey())
            out.append(KeyWide(), KeyLength());
        else
            out.append(KeyBytes(), KeyBytes() + KeyLength());
    }

    // The room of a member of its own.
    static size_t Bytes(size_t keyLength, bool wide) noexcept {
        const size_t unit = wide ? sizeof(wchar_t) : 1;
        return sizeof(Member) + (keyLength + 1) * unit;
    }

    // Copies a key's units, each a byte or a wide unit as `wide` says.
    template <class Unit>
    static void CopyKey(void* to, const Unit* key, size_t size, bool wide) noexcept {
        if (wide) {
            wchar_t* chars = static_cast<wchar_t*>(to);
            for (size_t i = 0; i < size; ++i)
                chars[i] = static_cast<wchar_t>(key[i]);
        } else {
            unsigned char* bytes = static_cast<unsigned char*>(to);
            if constexpr (sizeof(Unit) == 1) {
                if (size != 0)
                    std::memcpy(bytes, key, size);
            } else {
                for (size_t i = 0; i < size; ++i)
                    bytes[i] = static_cast<unsigned char>(key[i]);
            }
        }
    }

    // Constructs an undefined member of a block at raw with its key at keyAt (room for the
    // units, wide as the key needs it; kMaxBlockKeyLength and kMaxBlockKeyDistance hold).
    template <class Unit>
    static Member* ConstructInBlock(void* raw, void* keyAt, const Unit* key, size_t size, bool wide) noexcept {
        static_assert(sizeof(Member) == sizeof(Value));
        Member* m = new (raw) Member();
        const auto distance = static_cast<uint32_t>(static_cast<char*>(keyAt) - static_cast<char*>(raw));
        m->value.m_keyBits = kInBlock | (wide ? kWideKey : 0) | (distance << kBlockLengthBits) | static_cast<uint32_t>(size);
        CopyKey(keyAt, key, size, wide);
        return m;
    }

    // An undefined member of its own with the key; throws std::bad_alloc (std::length_error for
    // a key of kMaxKeyLength units or more).
    template <class Unit>
    static Member* Create(const Unit* key, size_t size) {
        static_assert(alignof(Member) >= alignof(wchar_t));
        if (size >= kMaxKeyLength)
            throw std::length_error("JSON member key too long");
        const bool wide = !IsLatin1(key, size);
        Member* m = new (detail::AllocateNode(Bytes(size, wide))) Member();
        m->value.m_keyBits = static_cast<uint32_t>(size) | (wide ? kWideKey : 0);
        CopyKey(m + 1, key, size, wide);
        if (wide)
            reinterpret_cast<wchar_t*>(m + 1)[size] = L'\0';
        else
            reinterpret_cast<unsigned char*>(m + 1)[size] = 0;
        return m;
    }
    static void Destroy(Member* m) noexcept {
        const uint32_t bits = m->value.m_keyBits;
        // A member of a block that holds nothing to release is left untouched.
        if (m->value.NeedsDestruction())
            m->~Member();
        if ((bits & kInBlock) == 0)
            detail::FreeNode(m, Bytes(bits & ~(kInBlock | kWideKey), (bits & kWideKey) != 0));
    }
};

// A key as a block's maker is given it: a byte or a wide unit each.
struct KeyUnits {
    const unsigned char* bytes;  // null for a wide key
    const wchar_t* wide;
    size_t size;
};

struct Value::ObjectStore {
    uint32_t size = 0;
    // kBlockForm with the block's bytes for a block of members; else the index's capacity.
    uint32_t form = 0;
    static constexpr uint32_t kBlockForm = uint32_t(1) << 31;

    // The header of an object with an index, followed by the index.
    struct Indexed;

    bool IsBlock() const noexcept { return (form & kBlockForm) != 0; }
    size_t BlockBytes() const noexcept { return form & ~kBlockForm; }
    Member* BlockMembers() const noexcept {
        return reinterpret_cast<Member*>(const_cast<ObjectStore*>(this) + 1);
    }
    Indexed* AsIndexed() noexcept;
    const Indexed* AsIndexed() const noexcept;
    // The member at the position (below size).
    Member* At(size_t i) const noexcept;

    static size_t Size(const ObjectStore* s) noexcept { return s != nullptr ? s->size : 0; }

    // The position of the first member whose key is not less than the key.
    template <class Unit>
    static size_t LowerBound(const ObjectStore* s, const Unit* key, size_t size) noexcept {
        size_t lo = 0;
        size_t n = Size(s);
        while (n > 0) {
            const size_t half = n / 2;
            if (s->At(lo + half)->CompareKey(key, size) < 0) {
                lo += half + 1;
                n -= half + 1;
            } else {
                n = half;
            }
        }
        return lo;
    }

    static size_t LowerBound(const ObjectStore* s, std::wstring_view key) noexcept {
        return LowerBound(s, key.data(), key.size());
    }

    static Member* Find(const ObjectStore* s, std::wstring_view key) noexcept {
        const size_t at = LowerBound(s, key);
        if (at == Size(s))
            return nullptr;
        Member* m = s->At(at);
        return m->KeyIs(key) ? m : nullptr;
    }

    // Wide keys start at a unit's alignment (a block starts at that of its members).
    static constexpr size_t AlignWide(size_t at) noexcept {
        return (at + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1);
    }

    // The bytes of a block for the n keys (key(i) gives them as KeyUnits), or 0 when they do not
    // fit one.
    template <class KeyAt>
    static size_t BlockBytesFor(uint32_t n, KeyAt key) noexcept {
        size_t bytes = sizeof(ObjectStore) + size_t(n) * sizeof(Member);
        for (uint32_t i = 0; i < n; ++i) {
            const KeyUnits k = key(i);
            if (k.size >= Member::kMaxBlockKeyLength)
                return 0;
            bytes = k.bytes != nullptr ? bytes + k.size : AlignWide(bytes) + k.size * sizeof(wchar_t);
        }
        return bytes < Member::kMaxBlockKeyDistance ? bytes : 0;
    }

    // An object with an undefined member for each of the n keys, given in key order without
    // repeats: a block of members when they fit one, else one with an index. Throws
    // std::bad_alloc (std::length_error for a key of Member::kMaxKeyLength units or more).
    template <class KeyAt>
    static ObjectStore* Make(uint32_t n, KeyAt key) {
        const size_t bytes = BlockBytesFor(n, key);
        if (bytes == 0)
            return MakeIndexed(n, key);
        ObjectStore* s = new (detail::AllocateNode(bytes)) ObjectStore();
        s->form = kBlockForm | static_cast<uint32_t>(bytes);
        Member* members = s->BlockMembers();
        char* const base = reinterpret_cast<char*>(s);
        size_t at = sizeof(ObjectStore) + size_t(n) * sizeof(Member);
        for (uint32_t i = 0; i < n; ++i) {
            const KeyUnits k = key(i);
            if (k.bytes != nullptr) {
                Member::ConstructInBlock(members + i, base + at, k.bytes, k.size, false);
                at += k.size;
            } else {
                at = AlignWide(at);
                Member::ConstructInBlock(members + i, base + at, k.wide, k.size, true);
                at += k.size * sizeof(wchar_t);
            }
        }
        s->size = n;
        return s;
    }

    template <class KeyAt>
    static ObjectStore* MakeIndexed(uint32_t n, KeyAt key);

    // Room for one more member (the object gets an index if it has none); the store may move.
    // Throws std::bad_alloc, leaving it as it was.
    static void Reserve1(ObjectStore*& s);
    // The object with an index; throws std::bad_alloc, leaving it as it was.
    static void MakeIndexed(ObjectStore*& s, uint32_t capacity);

    // A store with an undefined member for each of the source's keys, in its order; throws
    // std::bad_alloc.
    static ObjectStore* AllocateLike(const ObjectStore* source) {
        return Make(source->size, [source](uint32_t i) {
            const Member* m = source->At(i);
            return m->WideKey() ? KeyUnits{nullptr, m->KeyWide(), m->KeyLength()}
                                : KeyUnits{m->KeyBytes(), nullptr, m->KeyLength()};
        });
    }

    // Moves the members into one block when they fit one (the parser does this as each object
    // ends); throws std::bad_alloc, leaving the object as it was.
    static void Compact(ObjectStore*& s) {
        if (s == nullptr || s->size == 0 || s->IsBlock())
            return;
        const ObjectStore* from = s;
        auto key = [from](uint32_t i) {
            const Member* m = from->At(i);
            return m->WideKey() ? KeyUnits{nullptr, m->KeyWide(), m->KeyLength()}
                                : KeyUnits{m->KeyBytes(), nullptr, m->KeyLength()};
        };
        if (BlockBytesFor(s->size, key) == 0)
            return;
        ObjectStore* c = Make(s->size, key);
        for (uint32_t i = 0; i < s->size; ++i)
            c->At(i)->value.MoveFrom(s->At(i)->value);
        ObjectStore* old = s;
        s = c;
        Free(old);
    }

    // A new undefined member with the key at the position (which keeps the key order); throws
    // std::bad_alloc, leaving the object as it was.
    template <class Unit>
    static Member* InsertAt(ObjectStore*& s, size_t at, const Unit* key, size_t size);

    // Removes and destroys the member at the position; throws std::bad_alloc (an object without
    // an index needs one first), leaving the object as it was.
    static void EraseAt(ObjectStore*& s, size_t at);

    // Destroys every member and the store; s becomes null.
    static void Free(ObjectStore*& s) noexcept;
};

struct Value::ObjectStore::Indexed : ObjectStore {
    void* block = nullptr;  // the block of members the object was made as, if any
    size_t blockBytes = 0;

    Member** Slots() noexcept { return reinterpret_cast<Member**>(this + 1); }
    Member* const* Slots() const noexcept { return reinterpret_cast<Member* const*>(this + 1); }
    static size_t Bytes(uint32_t capacity) noexcept { return sizeof(Indexed) + size_t(capacity) * sizeof(Member*); }

    // An empty object with room for `capacity` members in its index; throws std::bad_alloc.
    static Indexed* Allocate(uint32_t capacity) {
        Indexed* x = new (detail::AllocateNode(Bytes(capacity))) Indexed();
        x->form = capacity;
        return x;
    }
};

inline Value::ObjectStore::Indexed* Value::ObjectStore::AsIndexed() noexcept {
    return static_cast<Indexed*>(this);
}
inline const Value::ObjectStore::Indexed* Value::ObjectStore::AsIndexed() const noexcept {
    return static_cast<const Indexed*>(this);
}
inline Value::Member* Value::ObjectStore::At(size_t i) const noexcept {
    return IsBlock() ? BlockMembers() + i : AsIndexed()->Slots()[i];
}

template <class KeyAt>
Value::ObjectStore* Value::ObjectStore::MakeIndexed(uint32_t n, KeyAt key) {
    Indexed* x = Indexed::Allocate(n);
    ObjectStore* s = x;
    try {
        for (uint32_t i = 0; i < n; ++i) {
            const KeyUnits k = key(i);
            x->Slots()[i] = k.wide != nullptr ? Member::Create(k.wide, k.size) : Member::Create(k.bytes, k.size);
            ++x->size;
        }
    } catch (...) {
        Free(s);
        throw;
    }
    return s;
}

inline void Value::ObjectStore::MakeIndexed(ObjectStore*& s, uint32_t capacity) {
    Indexed* x = Indexed::Allocate(capacity);
    if (s != nullptr) {
        x->size = s->size;
        if (s->IsBlock()) {
            for (uint32_t i = 0; i < s->size; ++i)
                x->Slots()[i] = s->BlockMembers() + i;
            x->block = s;
            x->blockBytes = s->BlockBytes();
        } else {
            Indexed* old = s->AsIndexed();
            std::memcpy(x->Slots(), old->Slots(), s->size * sizeof(Member*));
            x->block = old->block;
            x->blockBytes = old->blockBytes;
            detail::FreeNode(old, Indexed::Bytes(old->form));
        }
    }
    s = x;
}

inline void Value::ObjectStore::Reserve1(ObjectStore*& s) {
    if (s == nullptr)
        MakeIndexed(s, 4);
    else if (s->IsBlock())
        MakeIndexed(s, s->size < 2 ? 4 : 2 * s->size);
    else if (s->size == s->form)
        MakeIndexed(s, 2 * s->form);
}

template <class Unit>
Value::Member* Value::ObjectStore::InsertAt(ObjectStore*& s, size_t at, const Unit* key, size_t size) {
    Reserve1(s);
    Member* m = Member::Create(key, size);
    Member** slots = s->AsIndexed()->Slots();
    std::memmove(slots + at + 1, slots + at, (s->size - at) * sizeof(Member*));
    slots[at] = m;
    ++s->size;
    return m;
}

inline void Value::ObjectStore::EraseAt(ObjectStore*& s, size_t at) {
    if (s->IsBlock())
        MakeIndexed(s, s->size);
    Member** slots = s->AsIndexed()->Slots();
    Member* m = slots[at];
    std::memmove(slots + at, slots + at + 1, (s->size - at - 1) * sizeof(Member*));
    --s->size;
    Member::Destroy(m);
}

inline void Value::ObjectStore::Free(ObjectStore*& s) noexcept {
    if (s == nullptr)
        return;
    ObjectStore* store = s;
    s = nullptr;
    if (store->IsBlock()) {
        Member* members = store->BlockMembers();
        for (uint32_t i = 0; i < store->size; ++i)
            if (members[i].value.NeedsDestruction())
                members[i].~Member();
        detail::FreeNode(store, store->BlockBytes());
        return;
    }
    Indexed* x = store->AsIndexed();
    Member** slots = x->Slots();
    for (uint32_t i = 0; i < x->size; ++i)
        Member::Destroy(slots[i]);
    if (x->block != nullptr)
        detail::FreeNode(x->block, x->blockBytes);
    detail::FreeNode(x, Indexed::Bytes(x->form));
}

}  // namespace JSON
