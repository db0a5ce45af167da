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
#include <string_view>

#include "json/json_node_pool.h"
#include "json/json_value.h"

namespace JSON {

struct Value::Member {
    Value value;
    size_t keyBits = 0;  // the key's length, with kInBlock for a member of its object's block

    static constexpr size_t kInBlock = size_t(1) << (sizeof(size_t) * 8 - 1);
    size_t KeyLength() const noexcept { return keyBits & ~kInBlock; }
    const wchar_t* KeyData() const noexcept { return reinterpret_cast<const wchar_t*>(this + 1); }
    std::wstring_view Key() const noexcept { return {KeyData(), KeyLength()}; }

    // Rounded so that members follow each other in a block.
    static size_t Bytes(size_t keyLength) noexcept {
        return (sizeof(Member) + (keyLength + 1) * sizeof(wchar_t) + alignof(Member) - 1) &
               ~(alignof(Member) - 1);
    }

    // An undefined member with the key; throws std::bad_alloc.
    static Member* Create(std::wstring_view key) {
        static_assert(alignof(Member) >= alignof(wchar_t));
        void* raw = detail::AllocateNode(Bytes(key.size()));
        Member* m = new (raw) Member();
        m->keyBits = key.size();
        wchar_t* chars = reinterpret_cast<wchar_t*>(m + 1);
        if (!key.empty())
            std::memcpy(chars, key.data(), key.size() * sizeof(wchar_t));
        chars[key.size()] = L'\0';
        return m;
    }
    static void Destroy(Member* m) noexcept {
        const size_t bits = m->keyBits;
        m->~Member();
        if ((bits & kInBlock) == 0)
            detail::FreeNode(m, Bytes(bits));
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
    static size_t LowerBound(const ObjectStore* s, std::wstring_view key) noexcept {
        size_t lo = 0;
        size_t n = Size(s);
        Member* const* slots = Begin(s);
        while (n > 0) {
            const size_t half = n / 2;
            if (KeyLess()(slots[lo + half]->Key(), key)) {
                lo += half + 1;
                n -= half + 1;
            } else {
                n = half;
            }
        }
        return lo;
    }

    static Member* Find(const ObjectStore* s, std::wstring_view key) noexcept {
        const size_t at = LowerBound(s, key);
        if (at == Size(s))
            return nullptr;
        Member* m = s->Slots()[at];
        return m->Key() == key ? m : nullptr;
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
            bytes += Member::Bytes(source->Slots()[i]->KeyLength());
        void* raw = detail::AllocateNode(bytes);
        ObjectStore* c = new (raw) ObjectStore();
        c->capacity = n;
        c->block = c;
        c->blockBytes = bytes;
        char* at = static_cast<char*>(raw) + Bytes(n);
        for (uint32_t i = 0; i < n; ++i) {
            const std::wstring_view key = source->Slots()[i]->Key();
            Member* m = new (at) Member();
            m->keyBits = key.size() | Member::kInBlock;
            wchar_t* chars = reinterpret_cast<wchar_t*>(m + 1);
            if (!key.empty())
                std::memcpy(chars, key.data(), key.size() * sizeof(wchar_t));
            chars[key.size()] = L'\0';
            c->Slots()[i] = m;
            at += Member::Bytes(key.size());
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
    static Member* InsertAt(ObjectStore*& s, size_t at, std::wstring_view key) {
        Reserve1(s);
        Member* m = Member::Create(key);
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
