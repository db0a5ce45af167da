#include "json/json_tree_builder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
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

// An object's members wait in the builder up to this many; a larger object takes them in place
// with an index.
constexpr size_t kWaitingMost = 64;

// The collecting buffer keeps its room between documents only up to this many characters.
constexpr size_t kTextKeep = size_t(1) << 16;

// An array's elements wait up to this many, in the chunks a thread keeps, and the array is then
// made at its final size in one piece; a longer array grows in place (at once to the room the
// rest of the text may need, up to kRoomGuessMost times the elements read, then by doubling), so
// that it needs no room beyond its own while it is read.
constexpr size_t kElementsWaitingMost = 4096;
constexpr size_t kRoomGuessMost = 32;



// Objects are kept as shapes up to this many members and bytes of block, at depths below
// kShapeDepths.
constexpr size_t kShapeMembersMost = kWaitingMost;
constexpr size_t kShapeBytesMost = 1024;
constexpr size_t kShapeDepths = 16;

}  // namespace

struct ParsingBuilder::Shape {
    uint32_t count = 0;  // members; 0 while none is kept
    uint32_t bytes = 0;  // of the block
    // By the key's place in the document's order: the member's place in key order, and where in
    // the block its key is.
    uint8_t place[kShapeMembersMost];
    uint16_t keyAt[kShapeMembersMost];
    uint16_t keySize[kShapeMembersMost];
    // The key is written in a document's text as it stands: ASCII, no quote, backslash or control.
    bool plain[kShapeMembersMost];
    // By the member's place in key order: its key's place in the document's order.
    uint8_t docOf[kShapeMembersMost];
    // The block of members, every one undefined.
    alignas(16) unsigned char block[kShapeBytesMost];

    bool KeyIs(size_t j, const unsigned char* key, size_t size) const noexcept {
        if (keySize[j] != size)
            return false;
        const unsigned char* mine = block + keyAt[j];
        // Words that overlap rather than bytes, never past either key's end.
        auto same = [&](size_t at, auto word) {
            decltype(word) a, b;
            std::memcpy(&a, mine + at, sizeof a);
            std::memcpy(&b, key + at, sizeof b);
            return a == b;
        };
        if (size >= 8) {
            for (size_t at = 0; at + 8 < size; at += 8)
                if (!same(at, uint64_t()))
                    return false;
            return same(size - 8, uint64_t());
        }
        if (size >= 4)
            return same(0, uint32_t()) && same(size - 4, uint32_t());
        for (size_t i = 0; i < size; ++i)
            if (mine[i] != key[i])
                return false;
        return true;
    }
};

struct ParsingBuilder::ShapeTable {
    Shape shapes[kShapeDepths];
};

thread_local std::unique_ptr<ParsingBuilder::ShapeTable> ParsingBuilder::t_spareShapes;

void ParsingBuilder::Collected::Widen() {
    if (isWide)
        return;
    wide.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    bytes.clear();
    isWide = true;
}

void ParsingBuilder::Collected::AppendLatin1(const unsigned char* units, size_t count) {
    if (!isWide) {
        bytes.append(reinterpret_cast<const char*>(units), count);
        return;
    }
    // Not append(first, last): from units of another type it builds a temporary string.
    const size_t at = wide.size();
    wide.resize(at + count);
    for (size_t i = 0; i < count; ++i)
        wide[at + i] = static_cast<wchar_t>(units[i]);
}

bool ParsingBuilder::Collected::AppendUnit(unsigned int c) {
    if (!isWide && c <= 0xFF) {
        bytes.push_back(static_cast<char>(c));
        return true;
    }
    Widen();
    return JSON::AppendUnit(wide, c);
}

bool ParsingBuilder::Collected::AppendUnits(const wchar_t* chars, size_t count) {
    if (!isWide && IsLatin1(chars, count)) {
        const size_t at = bytes.size();
        bytes.resize(at + count);
        for (size_t i = 0; i < count; ++i)
            bytes[at + i] = static_cast<char>(chars[i]);
        return true;
    }
    Widen();
    return JSON::AppendUnits(wide, chars, count);
}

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
    try {
        StoreAllPending();
    } catch (...) {
        // No memory for a container's room: its waiting values go with the builder.
    }
    if (m_shapeTable != nullptr && t_spareShapes == nullptr)
        t_spareShapes = std::move(m_shapeTable);
}

namespace {
constexpr size_t kSpareChunksKept = 32;
}  // namespace

thread_local std::vector<std::unique_ptr<ParsingBuilder::PendingValue[]>> ParsingBuilder::PendingValues::t_spare;

ParsingBuilder::PendingValues::~PendingValues() {
    Truncate(0);
    auto& spare = t_spare;
    while (!m_chunks.empty() && spare.size() < kSpareChunksKept) {
        spare.push_back(std::move(m_chunks.back()));
        m_chunks.pop_back();
    }
}

void ParsingBuilder::PendingValues::AddChunk() {
    auto& spare = t_spare;
    if (!spare.empty()) {
        m_chunks.push_back(std::move(spare.back()));
        spare.pop_back();
    } else {
        m_chunks.push_back(std::make_unique<PendingValue[]>(kChunk));
    }
}

void ParsingBuilder::PendingValues::Truncate(size_t n) noexcept {
    // Values handed on are undefined already.
    for (size_t i = n; i < m_size; ++i)
        if (Value& v = (*this)[i]; v.Type() != ObjectType_Undefined)
            v.Clear();
    m_size = n < m_size ? n : m_size;
}

void ParsingBuilder::PendingValues::Trim() noexcept {
    Truncate(0);
    if (m_chunks.size() > 4)
        m_chunks.resize(4);
}

void ParsingBuilder::Reset() {
    m_textTarget = nullptr;
    if (m_text.wide.capacity() > kTextKeep)
        std::wstring().swap(m_text.wide);
    if (m_text.bytes.capacity() > kTextKeep)
        std::string().swap(m_text.bytes);
    m_text.Clear();
    m_values = 0;
    m_valueLimitReached = false;
    m_key.Clear();
    m_stack.clear();
    m_order.clear();
    m_pending.Trim();
    m_pendingKeyBytes.clear();
    m_pendingKeyWide.clear();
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
    if (m_text.isWide)
        target->SetText(m_text.wide.data(), m_text.wide.size());
    else
        target->SetLatin1Text(reinterpret_cast<const unsigned char*>(m_text.bytes.data()), m_text.bytes.size());
}

void ParsingBuilder::Fail(const char* message) {
    FlushText();
    StoreAllPending();
    ThrowBuildError(message);
}

Value& ParsingBuilder::UndefinedCurrent() {
    if (m_current == nullptr)
        Fail("internal error");
    if (m_current->m_type != ObjectType_Undefined)
        Fail("value already assigned");
    return *m_current;
}

ParsingBuilder::Collected& ParsingBuilder::CurrentText() {
    if (m_current == nullptr || m_current->m_type != ObjectType_String)
        Fail("internal error");
    if (m_textTarget != m_current) {
        // Characters for a string that ended before (events given by hand) continue it.
        FlushText();
        m_text.Clear();
        const Value::Text& stored = m_current->m_text;
        if (stored.IsWide()) {
            m_text.wide.assign(stored.WideUnits(), stored.WideSize());
            m_text.isWide = true;
        } else {
            m_text.AppendLatin1(stored.Latin1(), stored.size);
        }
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
    m_stack.push_back({&v, nullptr, m_pending.Size(), m_pendingKeyBytes.size(), m_pendingKeyWide.size()});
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
    m_key.Clear();
}

void ParsingBuilder::KeyStringChar(unsigned int c) {
    if (!m_key.AppendUnit(c))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::KeyStringChars(const wchar_t* chars, size_t count) {
    if (!m_key.AppendUnits(chars, count))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::KeyStringLatin1(const unsigned char* units, size_t count) {
    m_key.AppendLatin1(units, count);
}

void ParsingBuilder::KeyStringEnd() {
    FlushText();
    CountValue();
    if (m_stack.empty())
        Fail("stack must not be empty within object");
    ParsingBuilderStateStruct& top = m_stack.back();
    if (top.container->m_type != ObjectType_Object)
        Fail("internal error");
    if (m_key.isWide)
        AddMember(top, m_key.wide.data(), m_key.wide.size());
    else
        AddMember(top, reinterpret_cast<const unsigned char*>(m_key.bytes.data()), m_key.bytes.size());
}

namespace {
// The first eight units of a key kept in bytes, the first one highest and zeros past its end: keys
// whose prefixes differ are in the order of their prefixes.
inline uint64_t KeyPrefix(const unsigned char* key, size_t size) noexcept {
    uint64_t prefix = 0;
    if (size >= 8) {
        std::memcpy(&prefix, key, 8);
        if constexpr (std::endian::native == std::endian::little)
            prefix = __builtin_bswap64(prefix);
        return prefix;
    }
    for (size_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < size ? key[i] : 0u);
    return prefix;
}
inline uint64_t KeyPrefix(const wchar_t*, size_t) noexcept {
    return 0;  // wide keys are compared in full
}
}  // namespace

template <class Unit>
inline int ParsingBuilder::ComparePending(const PendingKey& p, const Unit* key, size_t size,
                                          uint64_t prefix) const noexcept {
    if constexpr (sizeof(Unit) == 1) {
        if (!p.wide && p.prefix != prefix)
            return p.prefix < prefix ? -1 : 1;
    }
    return p.wide ? CompareKeyUnits(m_pendingKeyWide.data() + p.at, p.size, key, size)
                  : CompareKeyUnits(PendingKeyBytes(p), p.size, key, size);
}

void ParsingBuilder::KeyLatin1(const unsigned char* key, size_t size) {
    FlushText();
    m_key.Clear();
    CountValue();
    if (m_stack.empty())
        Fail("stack must not be empty within object");
    ParsingBuilderStateStruct& top = m_stack.back();
    if (top.container->m_type != ObjectType_Object)
        Fail("internal error");
    if (m_shaping && TakeShapeKey(top, key, size))
        return;
    AddMember(top, key, size, true);
}

ParsingBuilder::Shape* ParsingBuilder::ExpectedShape(const ParsingBuilderStateStruct& top, uint32_t& j) const noexcept {
    if (top.shape != nullptr) {
        j = top.shapeKeys;
        return j < top.shape->count ? top.shape : nullptr;
    }
    // Only an object's first key starts filling it after a shape.
    const size_t depth = m_stack.size() - 1;
    if (top.direct || m_pending.Size() != top.firstPending || depth >= kShapeDepths)
        return nullptr;
    Shape* shape = &m_shapeTable->shapes[depth];
    j = 0;
    return shape->count != 0 ? shape : nullptr;
}

void ParsingBuilder::TakeExpectedKey(ParsingBuilderStateStruct& top, Shape* shape, uint32_t j) {
    if (top.shape == nullptr) {
        void* block = detail::AllocateNode(shape->bytes);
        std::memcpy(block, shape->block, shape->bytes);
        top.container->m_object = static_cast<Value::ObjectStore*>(block);
        top.shape = shape;
    }
    top.shapeKeys = j + 1;
    m_current = &top.container->m_object->BlockMembers()[shape->place[j]].value;
}

bool ParsingBuilder::TakeShapeKey(ParsingBuilderStateStruct& top, const unsigned char* key, size_t size) {
    uint32_t j = 0;
    if (Shape* shape = ExpectedShape(top, j); shape != nullptr && shape->KeyIs(j, key, size)) {
        TakeExpectedKey(top, shape, j);
        return true;
    }
    if (top.shape != nullptr)
        Unshape(top, nullptr);
    return false;
}

bool ParsingBuilder::KeyInText(const unsigned char* key, const unsigned char* end, size_t& size) {
    ParsingBuilderStateStruct& top = m_stack.back();
    uint32_t j = 0;
    Shape* shape = ExpectedShape(top, j);
    if (shape == nullptr || !shape->plain[j])
        return false;
    const size_t n = shape->keySize[j];
    if (static_cast<size_t>(end - key) <= n || key[n] != '"' || !shape->KeyIs(j, key, n))
        return false;
    FlushText();
    m_key.Clear();
    CountValue();
    TakeExpectedKey(top, shape, j);
    size = n;
    return true;
}

void ParsingBuilder::Unshape(ParsingBuilderStateStruct& frame, ParsingBuilderStateStruct* above) {
    const Shape& shape = *frame.shape;
    const uint32_t read = frame.shapeKeys;
    Value::Member* const members = frame.container->m_object->BlockMembers();
    // Room first, so that nothing fails once members move.
    const size_t first = m_pending.Size();
    size_t keyBytes = 0;
    for (uint32_t j = 0; j < read; ++j)
        keyBytes += shape.keySize[j];
    try {
        if (m_order.capacity() - m_order.size() < read)
            m_order.reserve(std::max<size_t>(32, 2 * m_order.size() + read));
        m_pendingKeyBytes.reserve(m_pendingKeyBytes.size() + keyBytes);
        for (uint32_t j = 0; j < read; ++j)
            m_pending.Push();
    } catch (...) {
        m_pending.Truncate(first);
        throw;
    }
    for (uint32_t j = 0; j < read; ++j) {
        Value& from = members[shape.place[j]].value;
        Value& to = m_pending[first + j];
        to.TakeFrom(from);
        Relocate(from, to, above);
    }
    for (uint32_t k = 0; k < shape.count; ++k) {
        const uint32_t j = shape.docOf[k];
        if (j >= read)
            continue;
        const Value::Member& m = members[k];
        PendingKey p;
        p.prefix = KeyPrefix(m.KeyBytes(), m.KeyLength());
        p.at = m_pendingKeyBytes.size();
        p.size = static_cast<uint32_t>(m.KeyLength());
        p.value = static_cast<uint32_t>(first + j);
        m_pendingKeyBytes.append(reinterpret_cast<const char*>(m.KeyBytes()), m.KeyLength());
        m_order.push_back(p);
    }
    frame.shape = nullptr;
    frame.shapeKeys = 0;
    // Every member is undefined now.
    Value::ObjectStore::Free(frame.container->m_object);
}

void ParsingBuilder::RecordShape(const ParsingBuilderStateStruct& frame, const Value::ObjectStore* store, size_t n) {
    const auto depth = static_cast<size_t>(&frame - m_stack.data());
    if (depth >= kShapeDepths || n > kShapeMembersMost || !store->IsBlock() || store->BlockBytes() > kShapeBytesMost)
        return;
    Shape& shape = m_shapeTable->shapes[depth];
    shape.count = 0;
    const PendingKey* order = m_order.data() + (m_order.size() - n);
    for (size_t k = 0; k < n; ++k)
        if (order[k].wide)
            return;
    const auto* base = reinterpret_cast<const unsigned char*>(store);
    for (size_t k = 0; k < n; ++k) {
        const size_t j = order[k].value - frame.firstPending;
        const Value::Member* m = store->BlockMembers() + k;
        shape.place[j] = static_cast<uint8_t>(k);
        shape.docOf[k] = static_cast<uint8_t>(j);
        shape.keyAt[j] = static_cast<uint16_t>(m->KeyBytes() - base);
        shape.keySize[j] = static_cast<uint16_t>(m->KeyLength());
        shape.plain[j] = std::all_of(m->KeyBytes(), m->KeyBytes() + m->KeyLength(), [](unsigned char c) {
            return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
        });
    }
    shape.bytes = static_cast<uint32_t>(store->BlockBytes());
    std::memcpy(shape.block, store, shape.bytes);
    shape.count = static_cast<uint32_t>(n);
}

void ParsingBuilder::ValueLatin1(const unsigned char* text, size_t size) {
    FlushText();
    UndefinedCurrent().SetLatin1Text(text, size);
}

template <class Unit>
void ParsingBuilder::AddMember(ParsingBuilderStateStruct& top, const Unit* key, size_t keySize, bool keyInText) {
    if (keySize >= Value::Member::kMaxKeyLength)
        Fail("member key too long");
    if (top.shape != nullptr)
        Unshape(top, nullptr);
    if (top.direct) {
        InsertMember(top, key, keySize);
        return;
    }
    // The members of an object wait in the builder with an index in key order beside them.
    const size_t waiting = m_pending.Size() - top.firstPending;
    if (waiting >= kWaitingMost) {
        StorePending(top, nullptr);
        top.direct = true;
        InsertMember(top, key, keySize);
        return;
    }
    const size_t orderFirst = m_order.size() - waiting;
    const uint64_t prefix = KeyPrefix(key, keySize);
    // The key's place, from the end: keys in order (the usual case) take one comparison, and an
    // object's few keys in any order take fewer than a search would mispredict.
    size_t pos = waiting;
    for (const PendingKey* order = m_order.data() + orderFirst; pos > 0; --pos) {
        const int c = ComparePending(order[pos - 1], key, keySize, prefix);
        if (c < 0)
            break;
        if (c == 0) {
            // The first occurrence of a key wins; the value that follows is built and dropped.
            if (top.scratch == nullptr)
                top.scratch = std::make_unique<Value>();
            else
                top.scratch->Clear();
            m_current = top.scratch.get();
            return;
        }
    }
    const bool wide = !IsLatin1(key, keySize);
    size_t keyAt = 0;
    const unsigned char* inText = nullptr;
    if (wide) {
        keyAt = m_pendingKeyWide.size();
        m_pendingKeyWide.append(key, key + keySize);
    } else if constexpr (sizeof(Unit) == 1) {
        if (keyInText) {
            inText = key;
        } else {
            keyAt = m_pendingKeyBytes.size();
            m_pendingKeyBytes.append(reinterpret_cast<const char*>(key), keySize);
        }
    } else {
        keyAt = m_pendingKeyBytes.size();
        const size_t at = keyAt;
        m_pendingKeyBytes.resize(at + keySize);
        for (size_t i = 0; i < keySize; ++i)
            m_pendingKeyBytes[at + i] = static_cast<char>(key[i]);
    }
    if (m_order.size() == m_order.capacity())  // so that the insertion below cannot fail
        m_order.reserve(std::max<size_t>(32, 2 * m_order.size()));
    Value& v = m_pending.Push();
    m_order.emplace_back();
    PendingKey* order = m_order.data() + orderFirst;
    for (size_t i = waiting; i > pos; --i)
        order[i] = order[i - 1];
    PendingKey& k = order[pos];
    k.prefix = prefix;
    k.inText = inText;
    k.at = keyAt;
    k.size = static_cast<uint32_t>(keySize);
    k.value = static_cast<uint32_t>(m_pending.Size() - 1);
    k.wide = wide;
    m_current = &v;
}

void ParsingBuilder::Relocate(Value& from, Value& to, ParsingBuilderStateStruct* above) noexcept {
    if (m_current == &from)
        m_current = &to;
    if (above != nullptr && above->container == &from)
        above->container = &to;
}

void ParsingBuilder::StorePending(ParsingBuilderStateStruct& frame, ParsingBuilderStateStruct* above) {
    const size_t first = frame.firstPending;
    const size_t end = m_pending.Size();
    const size_t n = end - first;
    Value* container = frame.container;
    if (n != 0 && container->m_type == ObjectType_Array) {
        Value::ElementVector& elements = container->m_elements;
        const size_t at = elements.size();
        elements.resize(at + n);
        Value* to = elements.data() + at;
        for (size_t i = first; i < end; ++i, ++to) {
            Value& from = m_pending[i];
            to->TakeFrom(from);
            Relocate(from, *to, above);
        }
    } else if (n != 0 && container->m_type == ObjectType_Object) {
        using Store = Value::ObjectStore;
        using Member = Value::Member;
        // The index in key order of the waiting members is the last n entries of m_order.
        const PendingKey* order = m_order.data() + (m_order.size() - n);
        if (Store::Size(container->m_object) == 0) {
            // One block for the header, every member and every key.
            Store::Free(container->m_object);
            Store* store = Store::Make(static_cast<uint32_t>(n), [&](uint32_t k) {
                const PendingKey& p = order[k];
                return p.wide ? KeyUnits{nullptr, m_pendingKeyWide.data() + p.at, p.size}
                              : KeyUnits{PendingKeyBytes(p), nullptr, p.size};
            });
            if (m_shaping)
                RecordShape(frame, store, n);
            for (size_t k = 0; k < n; ++k) {
                Value& from = m_pending[order[k].value];
                Value& to = store->At(k)->value;
                to.TakeFrom(from);
                Relocate(from, to, above);
            }
            container->m_object = store;
        } else {
            // Members already in the object (it was stored halfway before) keep their place;
            // the first occurrence of a key wins.
            auto insert = [&](const PendingKey& p, const auto* key) {
                Store*& store = container->m_object;
                const size_t at = Store::LowerBound(store, key, p.size);
                if (at < Store::Size(store) && store->At(at)->CompareKey(key, p.size) == 0)
                    return;
                Member* m = Store::InsertAt(store, at, key, p.size);
                Value& from = m_pending[p.value];
                m->value.TakeFrom(from);
                Relocate(from, m->value, above);
            };
            for (size_t k = 0; k < n; ++k) {
                const PendingKey& p = order[k];
                if (p.wide)
                    insert(p, m_pendingKeyWide.data() + p.at);
                else
                    insert(p, PendingKeyBytes(p));
            }
        }
    }
    if (container->m_type == ObjectType_Object)
        m_order.resize(m_order.size() - n);
    m_pending.Truncate(first);
    m_pendingKeyBytes.resize(frame.firstKeyByte);
    m_pendingKeyWide.resize(frame.firstKeyWide);
}

void ParsingBuilder::StoreAllPending() {
    for (size_t f = m_stack.size(); f-- > 0;) {
        ParsingBuilderStateStruct& frame = m_stack[f];
        ParsingBuilderStateStruct* above = f + 1 < m_stack.size() ? &m_stack[f + 1] : nullptr;
        if (frame.shape != nullptr)
            Unshape(frame, above);
        if (frame.direct)
            continue;
        StorePending(frame, above);
        frame.direct = true;
    }
}

template <class Unit>
void ParsingBuilder::InsertMember(ParsingBuilderStateStruct& top, const Unit* key, size_t keySize) {
    Value::ObjectStore*& members = top.container->m_object;
    const size_t size = Value::ObjectStore::Size(members);
    size_t at = size;
    // Keys in order need no search.
    if (size != 0 && members->At(size - 1)->CompareKey(key, keySize) >= 0) {
        at = Value::ObjectStore::LowerBound(members, key, keySize);
        if (at < size && members->At(at)->CompareKey(key, keySize) == 0) {
            // The first occurrence of a key wins; the value that follows is built and dropped.
            if (top.scratch == nullptr)
                top.scratch = std::make_unique<Value>();
            else
                top.scratch->Clear();
            m_current = top.scratch.get();
            return;
        }
    }
    m_current = &Value::ObjectStore::InsertAt(members, at, key, keySize)->value;
}

void ParsingBuilder::EndContainer() {
    FlushText();
    if (m_stack.empty())
        Fail("stack exhausted");
    ParsingBuilderStateStruct& frame = m_stack.back();
    Value* container = frame.container;
    if (frame.shape != nullptr) {
        if (frame.shapeKeys == frame.shape->count) {
            // Every member of the shape came, in its order: the object is complete as it is.
            m_current = container;
            m_stack.pop_back();
            return;
        }
        Unshape(frame, nullptr);
    }
    if (!frame.direct) {
        // "[]" leaves the one element that ArrayBegin added for a value that never came.
        if (m_current != nullptr && m_current->m_type == ObjectType_Undefined &&
            m_pending.Size() - frame.firstPending == 1) {
            if (container->m_type == ObjectType_Object)
                m_order.pop_back();
            m_pending.Truncate(frame.firstPending);
            m_pendingKeyBytes.resize(frame.firstKeyByte);
            m_pendingKeyWide.resize(frame.firstKeyWide);
        }
        StorePending(frame, nullptr);
        m_current = container;
        m_stack.pop_back();
        return;
    }
    // "[]" leaves the one element that ArrayBegin added for a value that never came.
    if (m_current != nullptr && m_current->m_type == ObjectType_Undefined) {
        if (container->m_type == ObjectType_Array && container->m_elements.size() == 1)
            container->m_elements.clear();
        else if (container->m_type == ObjectType_Object && Value::ObjectStore::Size(container->m_object) == 1)
            Value::ObjectStore::Free(container->m_object);
    }
    // Its members are complete: no pointer of the builder is left into them.
    if (container->m_type == ObjectType_Object) {
        Value::ObjectStore::Compact(container->m_object);
    } else if (container->m_type == ObjectType_Array) {
        // A long array grew by doubling: the room it does not use goes back (an eighth is kept,
        // as a copy costs more than it would save).
        Value::ElementVector& elements = container->m_elements;
        if (elements.capacity() - elements.size() > elements.size() / 8)
            elements.shrink_to_fit();
    }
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
    m_stack.push_back({&v, nullptr, m_pending.Size(), m_pendingKeyBytes.size(), m_pendingKeyWide.size()});
    v.ResetTo(ObjectType_Array);
    m_current = &m_pending.Push();
}

void ParsingBuilder::ArrayNext() {
    ArrayNext(0, 0);
}

namespace {
// An element appended where the vector has room: inline, without the growing path the compiler
// would otherwise call out to. Not in sanitizer builds, where inlining the whole growing path
// takes the compiler minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline Value& AppendWithinRoom(Value::ElementVector& elements) {
#else
[[gnu::flatten]] inline Value& AppendWithinRoom(Value::ElementVector& elements) {
#endif
    return elements.emplace_back();
}
}  // namespace

inline void ParsingBuilder::NextElement(size_t readBytes, size_t leftBytes) {
    // The usual step inline: no text to store, no bound on values, room where the element goes.
    if (m_textTarget == nullptr && m_maxValues == 0) {
        ParsingBuilderStateStruct& top = m_stack.back();
        if (!top.direct) {
            if (m_pending.Size() - top.firstPending < kElementsWaitingMost) {
                m_current = &m_pending.Push();
                return;
            }
        } else if (Value::ElementVector& elements = top.container->m_elements; elements.size() < elements.capacity()) {
            m_current = &AppendWithinRoom(elements);
            return;
        }
    }
    ArrayNext(readBytes, leftBytes);
}

void ParsingBuilder::ArrayNext(size_t readBytes, size_t leftBytes) {
    FlushText();
    if (m_stack.empty())
        Fail("stack must not be empty within array");
    Value* container = m_stack.back().container;
    if (container->m_type != ObjectType_Array)
        Fail("internal error");
    CountValue();
    ParsingBuilderStateStruct& top = m_stack.back();
    if (!top.direct) {
        const size_t waiting = m_pending.Size() - top.firstPending;
        if (waiting < kElementsWaitingMost) {
            m_current = &m_pending.Push();
            return;
        }
        // Room for as many elements as the rest of the text holds at the rate of those read (a
        // 16th more), so that an array that runs on to near the end of the text (a long list of
        // numbers) never moves; bounded, as the array may end long before the text.
        size_t room = 2 * waiting;
        if (readBytes != 0) {
            const double guess = static_cast<double>(waiting) * (1.0 + static_cast<double>(leftBytes) / static_cast<double>(readBytes));
            const double most = static_cast<double>(kRoomGuessMost * waiting);
            room = std::max(room, static_cast<size_t>(std::min(guess + guess / 16, most)));
        }
        container->m_elements.reserve(room);
        StorePending(top, nullptr);
        top.direct = true;
    }
    container->m_elements.emplace_back();
    m_current = &container->m_elements.back();
}

void ParsingBuilder::ValueStringBegin() {
    FlushText();
    UndefinedCurrent().ResetTo(ObjectType_String);
    m_text.Clear();
    m_textTarget = m_current;
}

void ParsingBuilder::ValueStringChar(unsigned int c) {
    if (!CurrentText().AppendUnit(c))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::ValueStringChars(const wchar_t* chars, size_t count) {
    if (!CurrentText().AppendUnits(chars, count))
        Fail("illegal UTF-32 character");
}

void ParsingBuilder::ValueStringLatin1(const unsigned char* units, size_t count) {
    CurrentText().AppendLatin1(units, count);
}

void ParsingBuilder::ValueStringEnd() {
    FlushText();
}

void ParsingBuilder::ValueLiteral(LiteralValue_t literal) {
    FlushText();
    // An undefined value has no payload to release.
    Value& v = UndefinedCurrent();
    v.m_type = ObjectType_Literal;
    v.m_literal = literal;
    v.m_integer = 0;
}

void ParsingBuilder::ValueNumberInt(long value) {
    FlushText();
    Value& v = UndefinedCurrent();
    v.m_type = ObjectType_Integer;
    v.m_literal = LiteralValue_None;
    v.m_integer = value;
}

void ParsingBuilder::ValueNumberUInt(unsigned long value) {
    FlushText();
    UndefinedCurrent() = value;
}

void ParsingBuilder::ValueNumberDbl(double value) {
    FlushText();
    Value& v = UndefinedCurrent();
    v.m_type = ObjectType_Double;
    v.m_literal = LiteralValue_None;
    v.m_double = value;
}

// ---------------------------------------------------------------- fast reading of UTF-8 text

namespace {

// Validity of UTF-8 bytes, as text::UTF8_UTF16 decides it.
enum class Utf8Kind { Ascii, Valid, Other };

Utf8Kind ClassifyUtf8(const unsigned char* p, const unsigned char* const end) noexcept {
    bool ascii = true;
    while (p < end) {
        // Runs of ASCII (nearly all text) 32 bytes at a time, then a word at a time.
        while (end - p >= 32) {
            uint64_t w[4];
            std::memcpy(w, p, sizeof w);
            if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0)
                break;
            p += 32;
        }
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ULL) != 0)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const uint32_t lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        ascii = false;
        // Allowed second bytes exclude overlong forms, surrogates and values above U+10FFFF.
        size_t tail;
        unsigned lo = 0x80, hi = 0xBF;
        if (lead < 0xC2)
            return Utf8Kind::Other;
        if (lead < 0xE0) {
            tail = 1;
        } else if (lead < 0xF0) {
            tail = 2;
            if (lead == 0xE0)
                lo = 0xA0;
            else if (lead == 0xED)
                hi = 0x9F;
        } else if (lead < 0xF5) {
            tail = 3;
            if (lead == 0xF0)
                lo = 0x90;
            else if (lead == 0xF4)
                hi = 0x8F;
        } else {
            return Utf8Kind::Other;
        }
        // A character cut off by the end is dropped by the conversion: left to the full path.
        if (static_cast<size_t>(end - p) <= tail)
            return Utf8Kind::Other;
        if (p[1] < lo || p[1] > hi)
            return Utf8Kind::Other;
        for (size_t k = 2; k <= tail; ++k)
            if ((p[k] & 0xC0) != 0x80)
                return Utf8Kind::Other;
        p += tail + 1;
    }
    return ascii ? Utf8Kind::Ascii : Utf8Kind::Valid;
}

// The length of the run at p up to the first quote, backslash, control or non-ASCII byte.
inline size_t PlainAsciiRun(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char* const start = p;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            const uint64_t quote = w ^ (kOnes * '"');
            const uint64_t backslash = w ^ (kOnes * '\\');
            const uint64_t flagged =
                (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w) &
                kHigh;
            if (flagged != 0)
                return static_cast<size_t>(p - start) + static_cast<size_t>(std::countr_zero(flagged)) / 8;
            p += 8;
        }
    }
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
        ++p;
    return static_cast<size_t>(p - start);
}

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Of the eight bytes of the text in w (the first one lowest): how many lead as digits.
inline unsigned LeadingDigits(uint64_t w) noexcept {
    // A digit's high half is 3, also once 6 is added; a carry out of a byte comes only from one
    // that is no digit already, and changes only bytes after it.
    constexpr uint64_t kHalves = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr uint64_t kThrees = 0x3030303030303030ULL;
    const uint64_t other = ((w & kHalves) ^ kThrees) | (((w + 0x0606060606060606ULL) & kHalves) ^ kThrees);
    return other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
}

// The value of the n (1 to 8) digits that lead in w.
inline uint32_t LeadingDigitsValue(uint64_t w, unsigned n) noexcept {
    // The digits moved up to the last bytes, so that the eight read as a number with n digits.
    uint64_t v = (w & 0x0F0F0F0F0F0F0F0FULL) << (8 * (8 - n));
    v = v * 10 + (v >> 8);  // pairs of digits
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    return static_cast<uint32_t>(v);
}

constexpr uint64_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000};

// Appends the digits at p to value eight at a time while at least eight bytes of text are left
// and at most `room` digits are taken; returns how many were taken. The caller reads on one at a
// time.
inline size_t TakeDigits(const unsigned char*& p, const unsigned char* end, uint64_t& value, size_t room) noexcept {
    if constexpr (std::endian::native != std::endian::little)
        return 0;
    size_t taken = 0;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const unsigned n = LeadingDigits(w);
        if (n == 0 || taken + n > room)
            break;
        value = value * kPowersOfTen[n] + LeadingDigitsValue(w, n);
        p += n;
        taken += n;
        if (n < 8)
            break;
    }
    return taken;
}

#if defined(__x86_64__) || defined(__i386__)
// Up to 10^27, whose odd factor 5^27 fits 64 bits, every power is exact in the x87 format.
constexpr long double kExtendedPowersOfTen[] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
    1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
#endif

inline int HexValue(uint32_t c) noexcept {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

}  // namespace

// Reads a well-formed document from UTF-8 bytes (checked valid beforehand) into the builder,
// giving it the events the push parser would give for the same text. Whatever is not plainly
// well formed (a syntax error, a byte-order mark, a number whose conversion needs care, nesting
// too deep) stops it; the caller then parses the text again the full way, which decides.
class ParsingBuilder::WellFormedReader {
public:
    WellFormedReader(ParsingBuilder& builder, std::string_view text)
        : m_b(builder),
          m_p(reinterpret_cast<const unsigned char*>(text.data())),
          m_end(m_p + text.size()) {
        if (m_b.m_shapeTable == nullptr)
            m_b.m_shapeTable = t_spareShapes != nullptr ? std::move(t_spareShapes) : std::make_unique<ShapeTable>();
        m_b.m_shaping = true;
    }
    ~WellFormedReader() { m_b.m_shaping = false; }
    WellFormedReader(const WellFormedReader&) = delete;
    WellFormedReader& operator=(const WellFormedReader&) = delete;

    // True when a whole value was read.
    bool Read();

private:
    void SkipSpace() noexcept {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }
    template <bool Key>
    bool String();
    // A member's key, at its opening quote.
    bool Key() {
        size_t size = 0;
        if (m_b.KeyInText(m_p + 1, m_end, size)) {
            m_p += size + 2;
            return true;
        }
        return String<true>();
    }
    bool Number();
    bool Literal();
    // A number's value into the value that awaits it, as the builder's events store it; inline,
    // as it is the reader's most frequent step.
    void StoreInteger(long value) {
        Value& v = Awaiting();
        v.m_type = ObjectType_Integer;
        v.m_literal = LiteralValue_None;
        v.m_integer = value;
    }
    void StoreDouble(double value) {
        Value& v = Awaiting();
        v.m_type = ObjectType_Double;
        v.m_literal = LiteralValue_None;
        v.m_double = value;
    }
    Value& Awaiting() {
        m_b.FlushText();
        return m_b.UndefinedCurrent();
    }

    ParsingBuilder& m_b;
    const unsigned char* m_p;
    const unsigned char* const m_end;
};

template <bool Key>
bool ParsingBuilder::WellFormedReader::String() {
    // At the opening quote.
    ++m_p;
    auto latin1 = [this](const unsigned char* units, size_t n) {
        if constexpr (Key)
            m_b.ParsingBuilder::KeyStringLatin1(units, n);
        else
            m_b.ParsingBuilder::ValueStringLatin1(units, n);
    };
    auto wide = [this](const wchar_t* units, size_t n) {
        if constexpr (Key)
            m_b.ParsingBuilder::KeyStringChars(units, n);
        else
            m_b.ParsingBuilder::ValueStringChars(units, n);
    };
    const size_t whole = PlainAsciiRun(m_p, m_end);
    if (m_p + whole < m_end && m_p[whole] == '"') {
        // No escape and nothing beyond ASCII (the usual string): handed on in one piece.
        if constexpr (Key)
            m_b.KeyLatin1(m_p, whole);
        else
            m_b.ValueLatin1(m_p, whole);
        m_p += whole + 1;
        return true;
    }
    if constexpr (Key)
        m_b.ParsingBuilder::KeyStringBegin();
    else
        m_b.ParsingBuilder::ValueStringBegin();
    for (;;) {
        const size_t plain = PlainAsciiRun(m_p, m_end);
        if (plain != 0) {
            latin1(m_p, plain);
            m_p += plain;
        }
        if (m_p == m_end)
            return false;
        const uint32_t c = *m_p;
        if (c == '"') {
            ++m_p;
            if constexpr (Key)
                m_b.ParsingBuilder::KeyStringEnd();
            else
                m_b.ParsingBuilder::ValueStringEnd();
            return true;
        }
        if (c == '\\') {
            if (m_end - m_p < 2)
                return false;
            uint32_t unit;
            switch (m_p[1]) {
                case '"':
                case '\\':
                case '/':
                    unit = m_p[1];
                    break;
                case 'b':
                    unit = 0x08;
                    break;
                case 'f':
                    unit = 0x0C;
                    break;
                case 'n':
                    unit = 0x0A;
                    break;
                case 'r':
                    unit = 0x0D;
                    break;
                case 't':
                    unit = 0x09;
                    break;
                case 'u': {
                    if (m_end - m_p < 6)
                        return false;
                    unit = 0;
                    for (int i = 2; i < 6; ++i) {
                        const int digit = HexValue(m_p[i]);
                        if (digit < 0)
                            return false;
                        unit = unit * 16 + static_cast<uint32_t>(digit);
                    }
                    m_p += 4;
                    break;
                }
                default:
                    return false;
            }
            m_p += 2;
            if (unit <= 0xFF) {
                const unsigned char byte = static_cast<unsigned char>(unit);
                latin1(&byte, 1);
            } else {
                const wchar_t w = static_cast<wchar_t>(unit);
                wide(&w, 1);
            }
            continue;
        }
        if (c < 0x80)
            return false;  // a control character
        // Characters beyond ASCII (the text is valid UTF-8), as the wide text would hold them: a
        // unit a character, whose builder makes a pair of one above U+FFFF.
        wchar_t run[64];
        size_t n = 0;
        while (m_p < m_end && *m_p >= 0x80 && n < 64) {
            const uint32_t lead = *m_p;
            uint32_t cp;
            if (lead < 0xE0) {
                cp = ((lead & 0x1F) << 6) | (m_p[1] & 0x3Fu);
                m_p += 2;
            } else if (lead < 0xF0) {
                cp = ((lead & 0x0F) << 12) | ((m_p[1] & 0x3Fu) << 6) | (m_p[2] & 0x3Fu);
                m_p += 3;
            } else {
                cp = ((lead & 0x07) << 18) | ((m_p[1] & 0x3Fu) << 12) | ((m_p[2] & 0x3Fu) << 6) | (m_p[3] & 0x3Fu);
                m_p += 4;
            }
            run[n++] = static_cast<wchar_t>(cp);
        }
        wide(run, n);
    }
}

bool ParsingBuilder::WellFormedReader::Number() {
    const unsigned char* const start = m_p;
    const bool negative = *m_p == '-';
    if (negative)
        ++m_p;
    if (m_p == m_end)
        return false;
    // The integer part, as the push parser bounds it (even in front of a fraction).
    uint64_t magnitude = 0;
    int intDigits = 0;
    if (*m_p == '0') {
        ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
        // Eighteen digits stay below 2^63; only longer ones need the bound.
        const unsigned char* const digits = m_p;
        TakeDigits(m_p, m_end, magnitude, 18);
        const unsigned char* const unbounded = m_end - digits > 18 ? digits + 18 : m_end;
        while (m_p < unbounded && *m_p >= '0' && *m_p <= '9') {
            magnitude = magnitude * 10 + static_cast<uint32_t>(*m_p - '0');
            ++m_p;
        }
        const uint64_t limit = negative ? max64val + 1 : maxU64val;
        for (; m_p < m_end && *m_p >= '0' && *m_p <= '9'; ++m_p) {
            const uint32_t digit = *m_p - '0';
            if (magnitude > maxU64val / 10)
                return false;
            const uint64_t v = magnitude * 10;
            if (v > limit || limit - v < digit)
                return false;
            magnitude = v + digit;
        }
        intDigits = static_cast<int>(m_p - digits);
    } else {
        return false;
    }
    bool integer = true;
    // The significant digits while they fit 19 digits, for the exact conversion below.
    uint64_t significand = magnitude;
    int significant = intDigits;
    bool exact = intDigits <= 19;
    int64_t fracDigits = 0;
    if (m_p < m_end && *m_p == '.') {
        ++m_p;
        if (m_p == m_end || *m_p < '0' || *m_p > '9')
            return false;
        const unsigned char* const digits = m_p;
        // Zeros in front of the first significant digit only shift it.
        if (significand == 0)
            while (m_p < m_end && *m_p == '0')
                ++m_p;
        significant += static_cast<int>(TakeDigits(m_p, m_end, significand, static_cast<size_t>(19 - significant)));
        for (; m_p < m_end && *m_p >= '0' && *m_p <= '9'; ++m_p) {
            if (significant < 19) {
                significand = significand * 10 + static_cast<uint32_t>(*m_p - '0');
                ++significant;
            } else {
                exact = false;
            }
        }
        fracDigits = m_p - digits;
        integer = false;
    }
    int exponent = 0;
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
        ++m_p;
        bool expNegative = false;
        if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
            expNegative = *m_p++ == '-';
        const unsigned char* const digits = m_p;
        // Digits past the seventh are skipped, not counted: an exponent that long is left to the
        // full path below, and counting on would overflow.
        for (; m_p < m_end && *m_p >= '0' && *m_p <= '9'; ++m_p)
            if (m_p - digits < 7)
                exponent = exponent * 10 + (*m_p - '0');
        // No digit, or so many that the exponent's bound or its size needs the full path.
        if (m_p == digits || m_p - digits > 6)
            return false;
        if (expNegative)
            exponent = -exponent;
        integer = false;
    }
    if (integer) {
        if (!negative && magnitude > max64val)
            m_b.ParsingBuilder::ValueNumberUInt(magnitude);
        else
            StoreInteger(static_cast<long>(negative ? 0 - magnitude : magnitude));
        return true;
    }
    // Correctly rounded, as the push parser converts: an exact significand and an exactly
    // representable power of ten take one rounding; out of range (an infinity or a zero) is
    // left to the push parser.
    if (significand == 0) {
        StoreDouble(negative ? -0.0 : 0.0);
        return true;
    }
    const int64_t e10 = exponent - fracDigits;
    if (exact && significand <= (uint64_t(1) << 53) && e10 >= -22 && e10 <= 22) {
        double v = static_cast<double>(significand);
        v = e10 < 0 ? v / kExactPowersOfTen[-e10] : v * kExactPowersOfTen[e10];
        StoreDouble(negative ? -v : v);
        return true;
    }
#if defined(__x86_64__) || defined(__i386__)
    // Up to 19 digits times an exactly representable power of ten in the 64-bit significand of
    // the x87 format: one rounding there, and a second one to double that gives the correctly
    // rounded result unless the first one landed on a point halfway between two doubles (the
    // eleven bits the second rounding drops are then 0x400), where the exact value might have
    // been on either side.
    static_assert(std::numeric_limits<long double>::digits == 64);
    if (exact && e10 >= -27 && e10 <= 27) {
        const long double x = static_cast<long double>(significand);
        const long double r = e10 < 0 ? x / kExtendedPowersOfTen[-e10] : x * kExtendedPowersOfTen[e10];
        uint64_t bits;
        std::memcpy(&bits, &r, sizeof bits);
        if ((bits & 0x7FF) != 0x400) {
            const double v = static_cast<double>(r);
            StoreDouble(negative ? -v : v);
            return true;
        }
    }
#endif
    double v = 0.0;
    const auto result = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(m_p), v,
                                        std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != reinterpret_cast<const char*>(m_p))
        return false;
    StoreDouble(v);
    return true;
}

bool ParsingBuilder::WellFormedReader::Literal() {
    static constexpr struct {
        const char* text;
        size_t size;
        LiteralValue_t value;
    } kLiterals[] = {{"null", 4, LiteralValue_Null}, {"true", 4, LiteralValue_True}, {"false", 5, LiteralValue_False}};
    for (const auto& l : kLiterals) {
        if (*m_p == static_cast<unsigned char>(l.text[0])) {
            if (static_cast<size_t>(m_end - m_p) < l.size || std::memcmp(m_p, l.text, l.size) != 0)
                return false;
            m_p += l.size;
            m_b.ParsingBuilder::ValueLiteral(l.value);
            return true;
        }
    }
    return false;
}

bool ParsingBuilder::WellFormedReader::Read() {
    // The kinds of the open containers: true for an object; and where an open array's elements
    // start.
    bool objects[kMaxNestingDepth];
    const unsigned char* starts[kMaxNestingDepth];
    unsigned depth = 0;
    SkipSpace();
    for (;;) {
        // A value is expected.
        if (m_p == m_end)
            return false;
        switch (*m_p) {
            case '{':
                if (depth == kMaxNestingDepth)
                    return false;
                ++m_p;
                m_b.ParsingBuilder::ObjectBegin();
                SkipSpace();
                if (m_p < m_end && *m_p == '}') {
                    ++m_p;
                    m_b.ParsingBuilder::ObjectEnd();
                    break;
                }
                objects[depth++] = true;
                if (m_p == m_end || *m_p != '"' || !Key())
                    return false;
                SkipSpace();
                if (m_p == m_end || *m_p != ':')
                    return false;
                ++m_p;
                SkipSpace();
                continue;
            case '[':
                if (depth == kMaxNestingDepth)
                    return false;
                ++m_p;
                m_b.ParsingBuilder::ArrayBegin();
                SkipSpace();
                if (m_p < m_end && *m_p == ']') {
                    ++m_p;
                    m_b.ParsingBuilder::ArrayEnd();
                    break;
                }
                starts[depth] = m_p;
                objects[depth++] = false;
                continue;
            case '"':
                if (!String<false>())
                    return false;
                break;
            case 't':
            case 'f':
            case 'n':
                if (!Literal())
                    return false;
                break;
            default:
                if (*m_p != '-' && (*m_p < '0' || *m_p > '9'))
                    return false;
                if (!Number())
                    return false;
                // A number at the top ends at the end of the text or at a space.
                if (depth == 0 && m_p < m_end && *m_p != 0 && *m_p != ' ' && *m_p != '\n' && *m_p != '\r' &&
                    *m_p != '\t')
                    return false;
                break;
        }
        // A value is complete: separators and ends of containers follow.
        for (;;) {
            if (depth == 0)
                return true;
            SkipSpace();
            if (m_p == m_end)
                return false;
            const unsigned char c = *m_p++;
            if (c == ',') {
                SkipSpace();
                if (objects[depth - 1]) {
                    m_b.ParsingBuilder::ObjectNext();
                    if (m_p == m_end || *m_p != '"' || !Key())
                        return false;
                    SkipSpace();
                    if (m_p == m_end || *m_p != ':')
                        return false;
                    ++m_p;
                    SkipSpace();
                } else {
                    m_b.NextElement(static_cast<size_t>(m_p - starts[depth - 1]), static_cast<size_t>(m_end - m_p));
                }
                break;
            }
            if (c == (objects[depth - 1] ? '}' : ']')) {
                --depth;
                if (objects[depth])
                    m_b.ParsingBuilder::ObjectEnd();
                else
                    m_b.ParsingBuilder::ArrayEnd();
                continue;
            }
            return false;
        }
    }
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
    // A well-formed document (nearly every one) is read in one pass over the bytes; anything
    // else is parsed again from the start by the push parser, which has the last word.
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    if (ClassifyUtf8(bytes, bytes + utf8.size()) != Utf8Kind::Other) {
        if (ParsingBuilder::WellFormedReader(builder, utf8).Read())
            return true;
        builder.Reset();
    }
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
