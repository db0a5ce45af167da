/*
 * Keeps one JSON value as a type tag, m_type, beside storage that the payloads share: a text, an
 * object's member store, an element vector, a double or an integer. ResetTo changes the kind by
 * destroying the old payload before it starts the new one, while MoveFrom and CopyShallow write
 * into a value that has nothing to destroy. Texts whose units fit a byte are stored that way, and
 * a wide string is built when a reader asks for it. Const access throws on a wrong index, and
 * write access turns an undefined value into the container it needs. Deep trees are copied and
 * released through work lists instead of unbounded recursion.
 */
#include "json/json_value.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "json/json_object_store.h"

namespace JSON {

// The text is copied into a buffer inside the exception, so building one needs no heap and the
// caller's message may go away afterwards. A longer message is cut to the buffer size less one,
// and null gives an empty text.
Exception::Exception(const char* message) noexcept {
    size_t n = 0;
    if (message != nullptr) {
        while (n < sizeof(m_message) - 1 && message[n] != '\0')
            ++n;
        std::memcpy(m_message, message, n);
    }
    m_message[n] = '\0';
}

namespace {

// Containers are destroyed recursively up to this depth; deeper content is released by an
// explicit work list instead, so that no tree can exhaust the stack.
constexpr unsigned kRecursiveReleaseDepth = 128;

// The depth of the destruction running on this thread.
thread_local unsigned t_releaseDepth = 0;

// Being noreturn, this may be the last statement of a function that returns a value, as in the
// conversions to bool and double.
[[noreturn]] void Throw(const char* message) {
    throw Exception(message);
}

// The wide form of a text: the string object comes from the blocks each thread keeps, as the
// tree's nodes do (its units from the heap, as any string's), so that a wide text costs one heap
// block, not two.
template <class... Args>
std::wstring* NewWideText(Args&&... args) {
    void* block = detail::AllocateNode(sizeof(std::wstring));
    try {
        // The constructor can throw when the heap has no room for the units. The block is not yet
        // owned by anyone then, so the handler gives it back before passing the exception on.
        return new (block) std::wstring(std::forward<Args>(args)...);
    } catch (...) {
        detail::FreeNode(block, sizeof(std::wstring));
        throw;
    }
}

// Undoes NewWideText: the string was constructed in a node block, so it takes an explicit
// destructor call and FreeNode with the same size, not delete. Null is accepted because callers
// pass cache slots that may still be empty.
void DeleteWideText(std::wstring* text) noexcept {
    if (text == nullptr)
        return;
    text->~basic_string();
    detail::FreeNode(text, sizeof(std::wstring));
}

}  // namespace

// ---------------------------------------------------------------- text

const unsigned char* Value::Text::Latin1() const noexcept {
    // Meant for the two byte forms, inline and kBlock. Callers rule out the wide forms first,
    // since their units are not bytes.
    if (form == kInline)
        return reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<const unsigned char*>(block);
}

// Finds where the pointer to the cached wide string lives. A text in a block leaves the inline
// bytes free, so the pointer sits among them; an inline text needs those bytes and uses `wide`. In
// the kWide form `wide` is the text itself and not a cache, which is why readers test for that
// form first.
std::wstring** Value::Text::CacheSlot() const noexcept {
    if (form == kBlock || form == kWideBlock)
        return const_cast<std::wstring**>(reinterpret_cast<std::wstring* const*>(bytes + kBlockCacheAt));
    return const_cast<std::wstring**>(&wide);
}

// The form is set before CacheSlot is asked, because the slot's place depends on it. The slot must
// be nulled, or FreeText would delete a stray pointer. The caller still has to set t.size to the
// same count, as FreeText hands that size back to FreeNode.
unsigned char* Value::NewTextBlock(Text& t, size_t count) {
    void* block = detail::AllocateNode(count);
    t.form = Text::kBlock;
    t.block = block;
    *t.CacheSlot() = nullptr;
    return static_cast<unsigned char*>(block);
}

// Expects a text fresh from InitText and a count that fits 32 bits. The inline form does not write
// `wide`, which FreeText later deletes, so it must already be null.
void Value::AssignLatin1(Text& t, const unsigned char* units, size_t count) {
    if (count <= Text::kInlineBytes) {
        // An empty text may come with a null pointer, which memcpy does not allow even for zero
        // bytes.
        if (count != 0)
            std::memcpy(t.bytes, units, count);
        t.form = Text::kInline;
    } else {
        std::memcpy(NewTextBlock(t, count), units, count);
    }
    t.size = static_cast<uint32_t>(count);
}

void Value::AssignText(Text& t, const wchar_t* units, size_t count) {
    uint32_t any = 0;  // every unit ORed: below 0x100 exactly when all of them are
    // For example 0x41 and 0xE9 give 0xE9, so the text fits in bytes, while 0x41 and 0x20AC give
    // 0x20ED, so it has to stay wide.
    for (size_t i = 0; i < count; ++i)
        any |= static_cast<uint32_t>(units[i]);
    // The size field has 32 bits, so a longer text is kept as a std::wstring, which carries its
    // own length, and size stays 0. This is tested before the width, so it holds for long texts of
    // small units too.
    if (count > std::numeric_limits<uint32_t>::max()) {
        t.wide = NewWideText(units, count);
        t.size = 0;
        t.form = Text::kWide;
        return;
    }
    // If the allocation throws, t has not been touched yet and is still the empty text the caller
    // started with.
    if (any > 0xFF) {
        // From the blocks each thread keeps, as the tree's nodes are.
        void* block = detail::AllocateNode(count * sizeof(wchar_t));
        std::memcpy(block, units, count * sizeof(wchar_t));
        t.form = Text::kWideBlock;
        t.block = block;
        *t.CacheSlot() = nullptr;
        t.size = static_cast<uint32_t>(count);
        return;
    }
    unsigned char* out;
    if (count <= Text::kInlineBytes) {
        out = reinterpret_cast<unsigned char*>(t.bytes);
        t.form = Text::kInline;
    } else {
        out = NewTextBlock(t, count);
    }
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(units[i]);
    t.size = static_cast<uint32_t>(count);
}

void Value::FreeText(Text& t) noexcept {
    if (t.form == Text::kBlock) {
        DeleteWideText(*t.CacheSlot());
        detail::FreeNode(t.block, t.size);
    } else if (t.form == Text::kWideBlock) {
        DeleteWideText(*t.CacheSlot());
        detail::FreeNode(t.block, t.size * sizeof(wchar_t));
    } else {
        DeleteWideText(t.wide);
    }
    InitText(t);
}

const std::wstring& Value::WideText(const Text& t) {
    if (t.form == Text::kWide)
        return *t.wide;
    // The cache is the one member of a value that a const reader writes; concurrent readers
    // race to install their copy and the loser drops its own.
    std::atomic_ref<std::wstring*> slot(*t.CacheSlot());
    // The acquire load pairs with the release in the exchange below, so a reader that sees the
    // pointer also sees the finished string behind it.
    if (std::wstring* wide = slot.load(std::memory_order_acquire))
        return *wide;
    std::wstring* made;
    if (t.form == Text::kWideBlock) {
        made = NewWideText(t.WideUnits(), t.size);
    } else {
        const unsigned char* units = t.Latin1();
        // The iterator range widens byte by byte: byte 0xE9 becomes the unit U+00E9.
        made = NewWideText(units, units + t.size);
    }
    std::wstring* expected = nullptr;
    // When another reader was first, the failed exchange leaves that reader's pointer in
    // `expected`. Both then return the same string, which stays valid until the text is freed or
    // replaced.
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return *made;
    DeleteWideText(made);
    return *expected;
}

void Value::SetText(const wchar_t* units, size_t count) {
    Text made;
    InitText(made);
    AssignText(made, units, count);  // before the old text goes: the units may be in it
    // From here on nothing throws, so a failed allocation above leaves the value as it was. A
    // value that is already a string just drops its old text; another kind has its payload
    // destroyed by ResetTo.
    if (m_type != ObjectType_String)
        ResetTo(ObjectType_String);
    else
        FreeText(m_text);
    // A plain member copy that hands the block over to m_text; `made` is not freed, since both now
    // name the same memory.
    m_text = made;
}

void Value::SetLatin1Text(const unsigned char* units, size_t count) {
    Text made;
    InitText(made);
    // As in SetText, the new text is complete before the old one is freed, so the units may point
    // into this value. A count beyond 32 bits goes to the kWide form, widened here.
    if (count <= std::numeric_limits<uint32_t>::max()) {
        AssignLatin1(made, units, count);
    } else {
        made.wide = NewWideText(units, units + count);
        made.form = Text::kWide;
    }
    if (m_type != ObjectType_String)
        ResetTo(ObjectType_String);
    else
        FreeText(m_text);
    m_text = made;
}

// ---------------------------------------------------------------- payload management

void Value::DestroyPayload() noexcept {
    // Leaves m_type as it was, although the payload is gone. The caller must start a new payload
    // or end the value's life right after.
    switch (m_type) {
        case ObjectType_String:
            FreeText(m_text);
            break;
        case ObjectType_Object:
            ReleaseChildren();
            ObjectStore::Free(m_object);  // the room of an object without members
            break;
        case ObjectType_Array:
            ReleaseChildren();
            // The vector was made by placement new in the shared storage, so its destructor has to
            // be called by hand.
            m_elements.~ElementVector();
            break;
        default:
            break;
    }
}

// Strings do not count as nested content, because releasing or copying them does not descend any
// further. Neither do containers without children.
bool Value::HasNestedContent() const noexcept {
    return (m_type == ObjectType_Object && ObjectStore::Size(m_object) != 0) ||
           (m_type == ObjectType_Array && !m_elements.empty());
}

void Value::ReleaseChildren() noexcept {
    if (!HasNestedContent())
        return;
    // Releasing a container destroys its children, which brings nested containers back here with
    // the counter one higher. The outermost sees 0 and the 129th level sees 128, so that one
    // switches to the work list. The value keeps its kind and is left without children.
    if (t_releaseDepth >= kRecursiveReleaseDepth) {
        ReleaseIteratively();
        return;
    }
    ++t_releaseDepth;
    if (m_type == ObjectType_Object)
        ObjectStore::Free(m_object);
    else
        m_elements.clear();
    --t_releaseDepth;
}

void Value::ReleaseIteratively() noexcept {
    // Children with nested content are moved out to a work list before their parent is emptied,
    // so every container is destroyed only once it holds no grandchildren.
    std::vector<Value> pending;
    // Children that are scalars, strings or empty containers stay behind and go with their parent.
    // One that was moved out leaves an empty container in its place, so emptying the parent does
    // not descend through it.
    auto detach = [&pending](Value& v) {
        if (v.m_type == ObjectType_Object) {
            for (size_t i = 0; i < ObjectStore::Size(v.m_object); ++i)
                if (Value& member = v.m_object->At(i)->value; member.HasNestedContent())
                    pending.push_back(std::move(member));
            ObjectStore::Free(v.m_object);
        } else if (v.m_type == ObjectType_Array) {
            for (Value& element : v.m_elements)
                if (element.HasNestedContent())
                    pending.push_back(std::move(element));
            v.m_elements.clear();
        }
    };
    detach(*this);
    while (!pending.empty()) {
        // The value is moved out of the list before detach runs, because detach pushes to the same
        // list and may reallocate it. By the time v is destroyed it has no children left.
        Value v(std::move(pending.back()));
        pending.pop_back();
        detach(v);
    }
}

void Value::ResetTo(uint32_t type) noexcept {
    DestroyPayload();
    m_type = type;
    // Integers use m_literal too, as the mark for unsigned values, so it is cleared for each new
    // kind.
    m_literal = LiteralValue_None;
    switch (type) {
        case ObjectType_String:
            InitText(m_text);
            break;
        case ObjectType_Object:
            m_object = nullptr;
            break;
        case ObjectType_Array:
            // The storage holds no live vector at this point, so one is constructed in place;
            // assigning to it would be undefined behaviour.
            new (&m_elements) ElementVector();
            break;
        case ObjectType_Double:
            m_double = 0.0;
            break;
        default:
            m_integer = 0;
            break;
    }
}

void Value::Clear() noexcept {
    ResetTo(ObjectType_Undefined);
}

// Takes the payload over without copying a tree. The source keeps its type with an empty payload,
// so it can still be destroyed or assigned to. m_literal must travel along, since it holds either
// the literal or the unsigned mark of an integer.
void Value::MoveFrom(Value& src) noexcept {
    // *this holds no payload that needs destruction.
    m_type = src.m_type;
    m_literal = src.m_literal;
    switch (m_type) {
        case ObjectType_String:
            m_text = src.m_text;
            InitText(src.m_text);  // the source stays an empty string
            break;
        case ObjectType_Object:
            m_object = src.m_object;
            src.m_object = nullptr;
            break;
        case ObjectType_Array:
            new (&m_elements) ElementVector(std::move(src.m_elements));
            break;
        case ObjectType_Double:
            m_double = src.m_double;
            break;
        default:
            m_integer = src.m_integer;
            break;
    }
}

void Value::CopyShallow(const Value& src) {
    // *this is undefined; containers are made empty, their content is copied by CopyFrom.
    switch (src.m_type) {
        case ObjectType_String:
            InitText(m_text);
            // A wide form cached by a reader is not copied; the copy makes its own when asked.
            if (src.m_text.IsWide())
                AssignText(m_text, src.m_text.WideUnits(), src.m_text.WideSize());
            else
                AssignLatin1(m_text, src.m_text.Latin1(), src.m_text.size);
            break;
        case ObjectType_Object:
            m_object = nullptr;
            break;
        case ObjectType_Array:
            new (&m_elements) ElementVector();
            break;
        case ObjectType_Double:
            m_double = src.m_double;
            break;
        default:
            m_integer = src.m_integer;
            break;
    }
    // The type is set last: if copying the text throws, this value still counts as undefined and
    // there is no half-made payload to destroy.
    m_type = src.m_type;
    m_literal = src.m_literal;
}

void Value::CopyFrom(const Value& src) {
    CopyShallow(src);
    if (!src.HasNestedContent())
        return;
    // Pairs of a container made empty by CopyShallow and the source to fill it from. An explicit
    // list keeps the stack use the same however deep the tree is.
    std::vector<std::pair<Value*, const Value*>> work;
    work.emplace_back(this, &src);
    while (!work.empty()) {
        auto [dst, from] = work.back();
        work.pop_back();
        if (from->m_type == ObjectType_Object) {
            const ObjectStore* source = from->m_object;
            // The loop below fills in values and no keys, so it relies on AllocateLike for a store
            // that already has the source's members in the same order.
            dst->m_object = ObjectStore::AllocateLike(source);
            for (uint32_t i = 0; i < source->size; ++i) {
                Value& to = dst->m_object->At(i)->value;
                const Value& member = source->At(i)->value;
                to.CopyShallow(member);
                if (member.HasNestedContent())
                    work.emplace_back(&to, &member);
            }
        } else {
            // Sized in one step before addresses of elements go on the work list; growing the
            // vector later would leave those addresses dangling.
            dst->m_elements.resize(from->m_elements.size());
            for (size_t i = 0; i < from->m_elements.size(); ++i) {
                dst->m_elements[i].CopyShallow(from->m_elements[i]);
                if (from->m_elements[i].HasNestedContent())
                    work.emplace_back(&dst->m_elements[i], &from->m_elements[i]);
            }
        }
    }
}

Value::Value(const Value& other) : m_type(ObjectType_Undefined), m_literal(LiteralValue_None), m_integer(0) {
    try {
        CopyFrom(other);
    } catch (...) {
        // A constructor that throws does not get its destructor run, so the part of the tree
        // copied so far has to be released here.
        DestroyPayload();
        throw;
    }
}

Value::Value(Value&& other) noexcept
    : m_type(ObjectType_Undefined), m_literal(LiteralValue_None), m_integer(0) {
    MoveFrom(other);
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // The copy is complete before this value changes, so an exception while copying also
        // leaves it as it was.
        Value copy(other);  // other may live inside this tree
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        Value taken;
        // In v = std::move(v["a"]) the source is a child of v, and destroying v's payload first
        // would destroy it too. Its content is therefore held in `taken` meanwhile.
        taken.MoveFrom(other);  // other may live inside this tree
        DestroyPayload();
        m_type = ObjectType_Undefined;
        MoveFrom(taken);
    }
    return *this;
}

// ---------------------------------------------------------------- kind

void Value::SetTypeObject() {
    SetType(ObjectType_Object);
}

void Value::SetTypeArray() {
    SetType(ObjectType_Array);
}

// An undefined value becomes empty content of the type, and asking for the type it already has
// keeps the content. Changing from one kind to another needs Clear first.
void Value::SetType(ObjectType_t type) {
    if (m_type == ObjectType_Undefined)
        ResetTo(type);
    else if (m_type != type)
        Throw("invalid set type attempt; object already has another type");
}

// ---------------------------------------------------------------- assignment

Value& Value::operator=(bool value) {
    return *this = value ? LiteralValue_True : LiteralValue_False;
}

Value& Value::operator=(LiteralValue_t value) {
    if (m_type != ObjectType_Literal)
        ResetTo(ObjectType_Literal);
    m_literal = value;
    return *this;
}

Value& Value::SetIntegerValue(long value) noexcept {
    if (m_type != ObjectType_Integer)
        ResetTo(ObjectType_Integer);
    m_integer = value;
    // Needed when the value was an integer already, as ResetTo is skipped then: an unsigned mark
    // left from before would make a new -1 read as about 1.8e19 through the conversion to double.
    m_literal = LiteralValue_None;
    return *this;
}

Value& Value::operator=(short value) {
    return SetIntegerValue(value);
}
Value& Value::operator=(int value) {
    return SetIntegerValue(value);
}
Value& Value::operator=(long value) {
    return SetIntegerValue(value);
}
Value& Value::operator=(unsigned short value) {
    return SetIntegerValue(value);
}
Value& Value::operator=(unsigned int value) {
    return SetIntegerValue(value);
}
Value& Value::operator=(unsigned long value) {
    SetIntegerValue(static_cast<long>(value));
    // A value above the range of long is stored as the same bits, which read as negative, and is
    // marked. With a 64-bit long, 18446744073709551615 is stored as -1 plus the mark, which the
    // conversion to double uses to get the large number back.
    if (m_integer < 0)
        m_literal = kUnsignedInteger;
    return *this;
}

Value& Value::operator=(double value) {
    if (m_type != ObjectType_Double)
        ResetTo(ObjectType_Double);
    m_double = value;
    return *this;
}

Value& Value::operator=(const std::wstring& value) {
    return *this = std::wstring_view(value);
}

// The string's buffer is not taken over: the units are copied into the compact form, so moving
// into a value saves nothing over copying.
Value& Value::operator=(std::wstring&& value) {
    SetText(value.data(), value.size());
    return *this;
}

Value& Value::operator=(std::wstring_view value) {
    SetText(value.data(), value.size());
    return *this;
}

Value& Value::operator=(const wchar_t* value) {
    // A null pointer gives an empty string value, not an undefined one.
    return *this = value != nullptr ? std::wstring_view(value) : std::wstring_view();
}

// ---------------------------------------------------------------- typed reads

Value::operator bool() const {
    switch (m_type) {
        case ObjectType_Literal:
            // Literals other than true read as false, while strings, containers and undefined
            // values throw.
            return m_literal == LiteralValue_True;
        case ObjectType_Integer:
            return m_integer != 0;
        case ObjectType_Double:
            return m_double != 0.0;
        default:
            Throw("access numeric value for object with another type");
    }
}

Value::operator short() const {
    if (m_type != ObjectType_Integer)
        Throw("access 'int' value for object with another type");
    if (m_integer < std::numeric_limits<short>::min() || m_integer > std::numeric_limits<short>::max())
        Throw("overflow 'int16_t' value");
    return static_cast<short>(m_integer);
}

Value::operator int() const {
    if (m_type != ObjectType_Integer)
        Throw("access 'int' value for object with another type");
    if (m_integer < std::numeric_limits<int>::min() || m_integer > std::numeric_limits<int>::max())
        Throw("overflow 'int32_t' value");
    return static_cast<int>(m_integer);
}

Value::operator long() const {
    if (m_type != ObjectType_Integer)
        Throw("access 'int64_t' value for object with another type");
    return m_integer;
}

Value::operator unsigned short() const {
    if (m_type != ObjectType_Integer)
        Throw("access 'unsigned int' value for object with another type");
    if (m_integer < 0 || m_integer > std::numeric_limits<unsigned short>::max())
        Throw("overflow 'uint16_t' value");
    return static_cast<unsigned short>(m_integer);
}

Value::operator unsigned int() const {
    if (m_type != ObjectType_Integer)
        Throw("access 'unsigned int' value for object with another type");
    // The test for below zero also turns away integers above the range of long, since those are
    // stored as negative numbers.
    if (m_integer < 0 || m_integer > long(std::numeric_limits<unsigned int>::max()))
        Throw("overflow 'uint32_t' value");
    return static_cast<unsigned int>(m_integer);
}

Value::operator unsigned long() const {
    if (m_type != ObjectType_Integer)
        Throw("access 'uint64_t' value for object with another type");
    // The stored bits are handed back unchecked, so a value above the range of long comes out as
    // it was assigned.
    return static_cast<unsigned long>(m_integer);
}

Value::operator double() const {
    if (m_type == ObjectType_Double)
        return m_double;
    if (m_type == ObjectType_Integer)
        return m_literal == kUnsignedInteger ? static_cast<double>(static_cast<unsigned long>(m_integer))
                                             : static_cast<double>(m_integer);
    Throw("access 'double' value for object with another type");
}

Value::operator float() const {
    return static_cast<float>(static_cast<double>(*this));
}

// The first call on a text kept in bytes or in a wide block builds the wide string and may
// allocate. The reference holds until the text is changed, moved away or destroyed.
Value::operator const std::wstring&() const {
    if (m_type != ObjectType_String)
        Throw("access 'wstring' value for non-string object");
    return WideText(m_text);
}

Value::operator std::wstring_view() const {
    if (m_type != ObjectType_String)
        Throw("access 'wstring' value for non-string object");
    return WideText(m_text);
}

std::wstring Value::TakeString() {
    if (m_type != ObjectType_String)
        Throw("access 'wstring' value for non-string object");
    std::wstring text;
    // When a wide string exists already, as the text itself or as a cache, its buffer is moved
    // out; otherwise the result is built from the stored units. FreeText then deletes the emptied
    // string object, and the value remains an empty string.
    if (std::wstring* made = m_text.form == Text::kWide ? m_text.wide : *m_text.CacheSlot()) {
        text = std::move(*made);
    } else if (m_text.IsWide()) {
        text.assign(m_text.WideUnits(), m_text.WideSize());
    } else {
        const unsigned char* units = m_text.Latin1();
        text.assign(units, units + m_text.size);
    }
    FreeText(m_text);
    return text;
}

// ---------------------------------------------------------------- read-only access

const Value& Value::MemberForRead(std::wstring_view key) const {
    // Reading does not add members: a wrong kind, an empty object and a missing key each throw
    // with their own message. Callers that expect a key to be absent use Find, which returns null
    // for it.
    if (m_type != ObjectType_Object)
        Throw("access object{} item for non-object object");
    if (ObjectStore::Size(m_object) == 0)
        Throw("access item in empty object{}");
    const Member* m = ObjectStore::Find(m_object, key);
    if (m == nullptr)
        Throw("key not found in object{} for item access");
    return m->value;
}

const Value& Value::operator[](std::wstring_view key) const {
    return MemberForRead(key);
}

const Value& Value::operator[](const wchar_t* key) const {
    return MemberForRead(key != nullptr ? std::wstring_view(key) : std::wstring_view());
}

const Value& Value::ElementForRead(size_t index) const {
    if (m_type != ObjectType_Array)
        Throw("access array[] element for non-array object");
    if (index >= m_elements.size())
        Throw("index out of array bounds in array[] element access");
    return m_elements[index];
}

namespace {
template <typename T>
size_t CheckedIndex(T index) {
    // Tested before the cast, because -1 would turn into the largest size_t, and index + 1 in
    // ElementForWrite would then wrap to 0.
    if (index < 0)
        Throw("access array[] element with negative index");
    return static_cast<size_t>(index);
}
}  // namespace

const Value& Value::operator[](short index) const {
    return ElementForRead(CheckedIndex(index));
}
const Value& Value::operator[](int index) const {
    return ElementForRead(CheckedIndex(index));
}
const Value& Value::operator[](long index) const {
    return ElementForRead(CheckedIndex(index));
}
const Value& Value::operator[](unsigned short index) const {
    return ElementForRead(index);
}
const Value& Value::operator[](unsigned int index) const {
    return ElementForRead(index);
}
const Value& Value::operator[](unsigned long index) const {
    return ElementForRead(index);
}

const Value* Value::Find(std::wstring_view key) const {
    if (m_type != ObjectType_Object)
        Throw("access object{} item for non-object object");
    const Member* m = ObjectStore::Find(m_object, key);
    return m == nullptr ? nullptr : &m->value;
}

// Unlike Find, this treats a value that is not an object the same as a missing key and returns
// null.
const Value* Value::FindMemberNoThrow(std::wstring_view key) const noexcept {
    if (m_type != ObjectType_Object)
        return nullptr;
    const Member* m = ObjectStore::Find(m_object, key);
    return m == nullptr ? nullptr : &m->value;
}

Value* Value::Find(std::wstring_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

// The returned view points either into the member or at the caller's own key, so it must not
// outlive either of them.
std::pair<std::wstring_view, const Value*> Value::FindEx(std::wstring_view key) const noexcept {
    if (m_type != ObjectType_Object)
        return {};
    const Member* m = ObjectStore::Find(m_object, key);
    if (m == nullptr)
        return {};
    // A key kept a byte a unit has no wide form to view: the key asked for has the same units.
    return {m->WideKey() ? std::wstring_view(m->KeyWide(), m->KeyLength()) : key, &m->value};
}

// Walks keys and members side by side in one pass, so the keys must come in the store's own order.
// With members a and c and keys b, c, c, d, it gives null, c, c, null: a match does not advance
// `at`, so a repeated key is found again. `found` needs room for count entries.
void Value::FindSorted(const std::wstring_view* keys, size_t count, const Value** found) const noexcept {
    size_t i = 0;
    if (m_type == ObjectType_Object) {
        const size_t end = ObjectStore::Size(m_object);
        size_t at = 0;
        for (; i < count && at != end; ++i) {
            while (at != end && m_object->At(at)->CompareKey(keys[i]) < 0)
                ++at;
            found[i] = at != end && m_object->At(at)->KeyIs(keys[i]) ? &m_object->At(at)->value : nullptr;
        }
    }
    // Reached with keys left over when the members ran out, or with i still 0 when this is not an
    // object.
    for (; i < count; ++i)
        found[i] = nullptr;
}

void Value::FindSorted(const std::wstring_view* keys, size_t count, Value** found) noexcept {
    static_cast<const Value&>(*this).FindSorted(keys, count, const_cast<const Value**>(found));
}

const Value* Value::FindMultiKey(std::wstring_view path, wchar_t separator) const {
    const Value* current = this;
    std::wstring_view rest = path;
    for (;;) {
        // An empty last part throws: "a." finds a and then has nothing left to look up. An empty
        // part in the middle, as in "a..b", is looked up as the empty key. A missing part gives
        // null, but stepping into something that is not an object throws.
        if (rest.empty())
            Throw("invalid key");
        if (current->m_type != ObjectType_Object)
            Throw("access object{} item for non-object object");
        size_t pos = rest.find(separator);
        if (pos == std::wstring_view::npos) {
            const Member* m = ObjectStore::Find(current->m_object, rest);
            return m == nullptr ? nullptr : &m->value;
        }
        const Member* m = ObjectStore::Find(current->m_object, rest.substr(0, pos));
        if (m == nullptr)
            return nullptr;
        current = &m->value;
        rest.remove_prefix(pos + 1);
    }
}

size_t Value::ArraySize() const {
    if (m_type != ObjectType_Array)
        Throw("access array[] size for non-array object");
    return m_elements.size();
}

size_t Value::ObjectSize() const {
    if (m_type != ObjectType_Object)
        Throw("access object{} size for non-object object");
    return ObjectStore::Size(m_object);
}

void Value::EnumSubObjects(const std::function<void(const std::wstring&, const Value&)>& fn) const {
    if (m_type != ObjectType_Object)
        Throw("enumerate object{} items for non-object object");
    // The keys are kept as plain characters: each is handed over in one reused string.
    std::wstring key;
    for (size_t i = 0; i < ObjectStore::Size(m_object); ++i) {
        const Member* m = m_object->At(i);
        key.clear();
        m->AppendKey(key);
        // The callback has to copy the key if it wants to keep it, since the next round overwrites
        // the string.
        fn(key, m->value);
    }
}

Value::MemberMap Value::GetMap() const {
    if (m_type != ObjectType_Object)
        Throw("map access for a non-map object");
    MemberMap map;
    for (size_t i = 0; i < ObjectStore::Size(m_object); ++i) {
        const Member* m = m_object->At(i);
        std::wstring key;
        m->AppendKey(key);
        // The values are copied as whole trees, so the map is independent of this object. The end
        // hint saves the search when members arrive in the map's order; a wrong hint would cost
        // time but not change the result.
        map.emplace_hint(map.end(), std::move(key), m->value);
    }
    return map;
}

// ---------------------------------------------------------------- write access

Value& Value::MemberForWrite(std::wstring_view key) {
    if (m_type == ObjectType_Undefined)
        ResetTo(ObjectType_Object);
    else if (m_type != ObjectType_Object)
        Throw("access object{} item for non-object object");
    // One search serves both outcomes: the place is either the member itself or where it has to be
    // inserted. With keys a and c, "b" gives place 1, where c is not a match, so b goes in before
    // it and the order that searches depend on is kept.
    const size_t at = ObjectStore::LowerBound(m_object, key);
    if (at < ObjectStore::Size(m_object)) {
        Member* m = m_object->At(at);
        if (m->KeyIs(key))
            return m->value;
    }
    return ObjectStore::InsertAt(m_object, at, key.data(), key.size())->value;
}

Value& Value::operator[](std::wstring&& key) {
    return MemberForWrite(key);
}

Value& Value::operator[](std::wstring_view key) {
    return MemberForWrite(key);
}

Value& Value::operator[](const wchar_t* key) {
    return MemberForWrite(key != nullptr ? std::wstring_view(key) : std::wstring_view());
}

Value& Value::ElementForWrite(size_t index) {
    if (m_type != ObjectType_Array && m_type != ObjectType_Undefined)
        Throw("access array[] element for non-array object");
    if (m_type == ObjectType_Undefined) {
        // Grow into a separate vector first so that a failed allocation leaves this undefined.
        ElementVector elements;
        // Rounds up to a multiple of 16 that is above the index: 0 and 15 give 16, and 16 gives
        // 32.
        elements.reserve((index + 16) & ~size_t(15));
        elements.resize(index + 1);
        ResetTo(ObjectType_Array);
        m_elements = std::move(elements);
    } else if (index >= m_elements.size()) {
        // Growing past the capacity moves the elements, so references taken to them earlier are no
        // longer valid. An index beyond the end also creates the elements in between.
        if (index >= m_elements.capacity())
            m_elements.reserve((index + 16) & ~size_t(15));
        m_elements.resize(index + 1);
    }
    return m_elements[index];
}

Value& Value::operator[](short index) {
    return ElementForWrite(CheckedIndex(index));
}
Value& Value::operator[](int index) {
    return ElementForWrite(CheckedIndex(index));
}
Value& Value::operator[](long index) {
    return ElementForWrite(CheckedIndex(index));
}
Value& Value::operator[](unsigned short index) {
    return ElementForWrite(index);
}
Value& Value::operator[](unsigned int index) {
    return ElementForWrite(index);
}
Value& Value::operator[](unsigned long index) {
    return ElementForWrite(index);
}

// Creates what is missing on the way: "a.b" on an undefined value makes an object a holding a
// member b. Unlike FindMultiKey it accepts an empty last part as the empty key. If a part is not
// an object this throws, and members created before that stay.
Value& Value::At(std::wstring_view path, wchar_t separator) {
    Value* current = this;
    std::wstring_view rest = path;
    for (size_t pos; (pos = rest.find(separator)) != std::wstring_view::npos; rest.remove_prefix(pos + 1))
        current = &current->MemberForWrite(rest.substr(0, pos));
    return current->MemberForWrite(rest);
}

void Value::SetArraySize(size_t count, ObjectType_t type) {
    if (m_type == ObjectType_Undefined)
        ResetTo(ObjectType_Array);
    else if (m_type != ObjectType_Array)
        Throw("invalid set type attempt; object already has another type");
    size_t size = m_elements.size();
    if (count > size) {
        // A multiple of 16 above the count: 15 gives 16, and both 16 and 20 give 32.
        size_t wanted = (count + 16) & ~size_t(15);
        if (m_elements.capacity() < wanted)
            m_elements.reserve(wanted);
        m_elements.resize(count);
        // Just the added elements get the type; those from before keep their kind and content.
        if (type != ObjectType_Undefined)
            for (size_t i = size; i < count; ++i)
                m_elements[i].ResetTo(type);
    } else if (count < size) {
        m_elements.erase(m_elements.begin() + static_cast<std::ptrdiff_t>(count), m_elements.end());
    }
}

// Makes room without adding elements, so the array's size stays the same.
void Value::ReserveArray(size_t count) {
    if (m_type == ObjectType_Undefined)
        ResetTo(ObjectType_Array);
    else if (m_type != ObjectType_Array)
        Throw("invalid reserve attempt; object is not an array");
    m_elements.reserve(count);
}

bool Value::Delete(std::wstring_view key) {
    // Even though there is nothing to delete, an undefined value becomes an empty object here.
    if (m_type == ObjectType_Undefined) {
        ResetTo(ObjectType_Object);
        return false;
    }
    if (m_type != ObjectType_Object)
        Throw("attempt to delete subobject{} for non-object");
    const size_t at = ObjectStore::LowerBound(m_object, key);
    // The end is tested first, because there is no member at that place to compare with.
    if (at == ObjectStore::Size(m_object) || !m_object->At(at)->KeyIs(key))
        return false;
    ObjectStore::EraseAt(m_object, at);
    return true;
}

bool Value::DeleteMultiKey(std::wstring_view path, wchar_t separator) {
    Value* current = this;
    std::wstring_view rest = path;
    for (size_t pos; (pos = rest.find(separator)) != std::wstring_view::npos; rest.remove_prefix(pos + 1)) {
        // A part on the way that is missing or not an object gives false and nothing is created.
        // The last step goes through Delete, so there a parent that is not an object throws, and
        // an undefined one becomes an empty object.
        if (current->m_type != ObjectType_Object)
            return false;
        Member* m = ObjectStore::Find(current->m_object, rest.substr(0, pos));
        if (m == nullptr)
            return false;
        current = &m->value;
    }
    return current->Delete(rest);
}

void Value::Delete(size_t index) {
    if (m_type != ObjectType_Array)
        Throw("attempt to delete array element for non-array value");
    if (index >= m_elements.size())
        Throw("index out of array bounds in array delete element");
    // Later elements move down by one, so a caller deleting several by index should start with the
    // highest.
    m_elements.erase(m_elements.begin() + static_cast<std::ptrdiff_t>(index));
}

// Empties the content but keeps the kind: an object stays an object and a string becomes the empty
// string. Scalars and undefined values throw.
bool Value::DeleteAll() {
    switch (m_type) {
        case ObjectType_Array:
        case ObjectType_Object:
            ReleaseChildren();
            return true;
        case ObjectType_String:
            FreeText(m_text);
            return true;
        default:
            Throw("attempt to delete all content; must be object/array/string");
    }
}

// Unlike DeleteAll this accepts an undefined value and makes it an array. Clearing keeps the
// vector's capacity, so refilling to the same size needs no new allocation for the elements.
void Value::ClearArray() {
    if (m_type == ObjectType_Undefined)
        ResetTo(ObjectType_Array);
    else if (m_type == ObjectType_Array)
        ReleaseChildren();
    else
        Throw("invalid clear array attempt; object is not an array");
}

}  // namespace JSON
