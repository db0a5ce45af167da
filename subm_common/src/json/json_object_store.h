#pragma once

// How an object keeps its members (internal to the JSON document model). A member holds its value
// and, right behind it, its key; the object holds an array of pointers to them in key order,
// grown by doubling. A member never moves while it belongs to the object, so that references to
// it stay valid however the object grows; the pointer array, which may move, is what lookups
// search (binary search) and what the writer walks in order.
//
// An object that is parsed or copied gets its members, its pointer array and its header in one
// block, so that reading and writing it walks adjacent memory; a member added later is a block of
// its own. The block lives as long as the object: when the pointer array outgrows it, the new
// array keeps it, and a member removed from it leaves its room unused until then.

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
    // The value; its m_keyBits hold the key's length, with kInBlock for a member of its object's
    // block and kWideKey for a key kept in wide units; any other key (nearly all of them) is kept
    // a byte a unit.
    Value value;

    static constexpr uint32_t kInBlock = uint32_t(1) << 31;
    static constexpr uint32_t kWideKey = uint32_t(1) << 30;
    // Keys are shorter than this (a document holds none as long).
    static constexpr size_t kMaxKeyLength = kWideKey;
    size_t KeyLength() const noexcept { return value.m_keyBits & ~(kInBlock | kWideKey); }
    bool WideKey() const noexcept { return (value.m_keyBits & kWideKey) != 0; }
    const unsigned char* KeyBytes() const noexcept { return reinterpret_cast<const unsigned char*>(this + 1); }
    const wchar_t* KeyWide() const noexcept { return reinterpret_cast<const wchar_t*>(this + 1); }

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

    // Rounded so that members follow each other in a block.
    static size_t Bytes(size_t keyLength, bool wide) noexcept {
        const size_t unit = wide ? sizeof(wchar_t) : 1;
        return (sizeof(Member) + (keyLength + 1) * unit + alignof(Member) - 1) & ~(alignof(Member) - 1);
    }
    size_t Bytes() const noexcept { return Bytes(KeyLength(), WideKey()); }

    // Constructs an undefined member with the key at raw (room for Bytes(size, wide), wide as
    // the key needs it); inBlock is kInBlock or 0.
    template <class Unit>
    static Member* Construct(void* raw, const Unit* key, size_t size, bool wide, uint32_t inBlock) noexcept {
        static_assert(alignof(Member) >= alignof(wchar_t));
        static_assert(sizeof(Member) == sizeof(Value));
        Member* m = new (raw) Member();
        m->value.m_keyBits = static_cast<uint32_t>(size) | inBlock | (wide ? kWideKey : 0);
        if (wide) {
            wchar_t* chars = reinterpret_cast<wchar_t*>(m + 1);
            for (size_t i = 0; i < size; ++i)
                chars[i] = static_cast<wchar_t>(key[i]);
            chars[size] = L'\0';
        } else {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(m + 1);
            if constexpr (sizeof(Unit) == 1) {
                if (size != 0)
                    std::memcpy(bytes, key, size);
            } else {
                for (size_t i = 0; i < size; ++i)
                    bytes[i] = static_cast<unsigned char>(key[i]);
            }
            bytes[size] = 0;
        }
        return m;
    }

    // An undefined member with the key; throws std::bad_alloc (std::length_error for a key of
    // kMaxKeyLength units or more).
    template <class Unit>
    static Member* Create(const Unit* key, size_t size) {
        if (size >= kMaxKeyLength)
            throw std::length_error("JSON member key too long");
        const bool wide = !IsLatin1(key, size);
        return Construct(detail::AllocateNode(Bytes(size, wide)), key, size, wide, 0);
    }
    static void Destroy(Member* m) noexcept {
        const uint32_t bits = m->value.m_keyBits;
        // A member of its object's block that holds nothing to release is left untouched.
        if (m->value.NeedsDestruction())
            m->~Member();
        if ((bits & kInBlock) == 0)
            detail::FreeNode(m, Bytes(bits & ~(kInBlock | kWideKey), (bits & kWideKey) != 0));
    }
};

struct Value::ObjectStore {
    uint32_t size = 0;
    uint32_t capacity = 0;
    void* block = nullptr;  // the block of members made in one piece (this store itself at first)
    size_t blockBytes = 0;

    Member** Slots() noexcept { return reinterpret_cast<Member**>(this + 1); }
    Member* const* Slots() const noexcept { return reinterpret_cast<Member* const*>(this + 1); }

    static size_t Size(const ObjectStore* s) noexcept { return s != nullptr ? s->size : 0; }
    static Member* const* Begin(const ObjectStore* s) noexcept { return s != nullptr ? s->Slots() : nullptr; }
    static Member* const* End(const ObjectStore* s) noexcept {
        return s != nullptr ? s->Slots() + s->size : nullptr;
    }

    // The position of the first member whose key is not less than the key.
    template <class Unit>
    static size_t LowerBound(const ObjectStore* s, const Unit* key, size_t size) noexcept {
        size_t lo = 0;
        size_t n = Size(s);
        Member* const* slots = Begin(s);
        while (n > 0) {
            const size_t half = n / 2;
            if (slots[lo + half]->CompareKey(key, size) < 0) {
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
        Member* m = s->Slots()[at];
        return m->KeyIs(key) ? m : nullptr;
    }

    // An empty store with room for `capacity` members; throws std::bad_alloc.
    static size_t Bytes(uint32_t capacity) noexcept {
        return sizeof(ObjectStore) + size_t(capacity) * sizeof(Member*);
    }

    static ObjectStore* Allocate(uint32_t capacity) {
        void* raw = detail::AllocateNode(Bytes(capacity));
        ObjectStore* s = new (raw) ObjectStore();
        s->capacity = capacity;
        return s;
    }

    // Room for one more member; the store may move. Throws std::bad_alloc, leaving it as it was.
    static void Reserve1(ObjectStore*& s) {
        if (s != nullptr && s->size < s->capacity)
            return;
        const uint32_t capacity = s == nullptr ? 4 : s->capacity * 2;
        ObjectStore* grown = Allocate(capacity);
        if (s != nullptr) {
            grown->size = s->size;
            std::memcpy(grown->Slots(), s->Slots(), s->size * sizeof(Member*));
            grown->block = s->block;
            grown->blockBytes = s->blockBytes;
            if (s->block != s)
                detail::FreeNode(s, Bytes(s->capacity));
        }
        s = grown;
    }

    // A store with an undefined member for each of the source's keys, in its order, made as one
    // block; throws std::bad_alloc.
    static ObjectStore* AllocateLike(const ObjectStore* source) {
        const uint32_t n = source->size;
        size_t bytes = Bytes(n);
        for (uint32_t i = 0; i < n; ++i)
            bytes += source->Slots()[i]->Bytes();
        void* raw = detail::AllocateNode(bytes);
        ObjectStore* c = new (raw) ObjectStore();
        c->capacity = n;
        c->block = c;
        c->blockBytes = bytes;
        char* at = static_cast<char*>(raw) + Bytes(n);
        for (uint32_t i = 0; i < n; ++i) {
            const Member* from = source->Slots()[i];
            Member* m = from->WideKey()
                            ? Member::Construct(at, from->KeyWide(), from->KeyLength(), true, Member::kInBlock)
                            : Member::Construct(at, from->KeyBytes(), from->KeyLength(), false, Member::kInBlock);
            c->Slots()[i] = m;
            at += m->Bytes();
        }
        c->size = n;
        return c;
    }

    // Moves the members into one block (the parser does this as each object ends); throws
    // std::bad_alloc, leaving the object as it was.
    static void Compact(ObjectStore*& s) {
        if (s == nullptr || s->size == 0 || s->block == s)
            return;
        ObjectStore* c = AllocateLike(s);
        for (uint32_t i = 0; i < s->size; ++i)
            c->Slots()[i]->value.MoveFrom(s->Slots()[i]->value);
        ObjectStore* old = s;
        s = c;
        Free(old);
    }

    // A new undefined member with the key at the position (which keeps the key order); throws
    // std::bad_alloc, leaving the object as it was.
    template <class Unit>
    static Member* InsertAt(ObjectStore*& s, size_t at, const Unit* key, size_t size) {
        Reserve1(s);
        Member* m = Member::Create(key, size);
        Member** slots = s->Slots();
        std::memmove(slots + at + 1, slots + at, (s->size - at) * sizeof(Member*));
        slots[at] = m;
        ++s->size;
        return m;
    }

    // Removes and destroys the member at the position.
    static void EraseAt(ObjectStore* s, size_t at) noexcept {
        Member** slots = s->Slots();
        Member* m = slots[at];
        std::memmove(slots + at, slots + at + 1, (s->size - at - 1) * sizeof(Member*));
        --s->size;
        Member::Destroy(m);
    }

    // Destroys every member and the store; s becomes null.
    static void Free(ObjectStore*& s) noexcept {
        if (s == nullptr)
            return;
        ObjectStore* store = s;
        s = nullptr;
        Member** slots = store->Slots();
        for (uint32_t i = 0; i < store->size; ++i)
            Member::Destroy(slots[i]);
        if (store->block == store) {
            detail::FreeNode(store, store->blockBytes);
        } else {
            if (store->block != nullptr)
                detail::FreeNode(store->block, store->blockBytes);
            detail::FreeNode(store, Bytes(store->capacity));
        }
    }
};

}  // namespace JSON
