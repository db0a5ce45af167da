#pragma once

// The parser callback that builds a JSON::Value tree from the push parser's events and turns
// every syntax error into a thrown JSON::Exception.
//
// Object members are inserted when their key is complete, so a member really named
// "temporary_key" is an ordinary member. When a key occurs again in the same object the first
// occurrence wins: the later value is built into a scratch value and dropped. Characters above
// U+FFFF are stored as UTF-16 surrogate pairs; above U+10FFFF they throw
// "illegal UTF-32 character".
//
// A string value collects its characters in a buffer of the builder and is stored in the tree,
// allocated once at its final size, when it ends, when any other event comes or when the build
// throws; so a tree left by an error still holds the text read up to it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/json_push_parser.h"
#include "json/json_value.h"

namespace JSON {

class ParsingBuilder : public IParserCallback {
    struct Shape;  // the keys of an object and its block of members (json_tree_builder.cpp)

public:
    struct ParsingBuilderStateStruct {
        Value* container;                // the object or array being filled
        std::unique_ptr<Value> scratch;  // receives values of repeated keys
        // The container's values wait in the builder from here until it ends, and are then
        // stored in one piece; a container stored halfway (by an error) takes them straight in.
        size_t firstPending = 0;
        size_t firstKeyByte = 0;
        size_t firstKeyWide = 0;
        bool direct = false;
        // Filled in place after the shape of the object read before it at its depth (see Shape):
        // the members of the first `shapeKeys` keys are read.
        uint32_t shapeKeys = 0;
        Shape* shape = nullptr;
    };

    // The root (not owned, may be null) is cleared and filled in place.
    explicit ParsingBuilder(Value* root);
    ~ParsingBuilder() override;
    ParsingBuilder(const ParsingBuilder&) = delete;
    ParsingBuilder& operator=(const ParsingBuilder&) = delete;

    // Back to the start: the key buffer is emptied, the root cleared and the count of values
    // restarted.
    void Reset() override;
    // Bounds the values one document may make (members and elements); past it the
    // build throws JSON::Exception and ValueLimitReached() is true until the next Reset. 0 is
    // no bound (the default).
    void SetMaxValues(size_t maxValues) { m_maxValues = maxValues; }
    bool ValueLimitReached() const { return m_valueLimitReached; }
    size_t GetMaxValues() const { return m_maxValues; }
    // As Reset, then builds into another root.
    void Reset(Value* root);

    void SyntaxError(ParseError_t error) override;
    void ObjectBegin() override;
    void ObjectNext() override;
    void ObjectEnd() override;
    void ArrayBegin() override;
    void ArrayNext() override;
    // ArrayNext as the one-pass reader gives it: the array's elements so far took `readBytes` of
    // the text and `leftBytes` follow, which gives a long array its room at once.
    void ArrayNext(size_t readBytes, size_t leftBytes);
    void ArrayEnd() override;
    void KeyStringBegin() override;
    void KeyStringChar(unsigned int c) override;
    void KeyStringEnd() override;
    void ValueStringBegin() override;
    void ValueStringChar(unsigned int c) override;
    void ValueStringEnd() override;
    void ValueLiteral(LiteralValue_t literal) override;
    void ValueNumberInt(long value) override;
    void ValueNumberDbl(double value) override;
    void ValueNumberUInt(unsigned long value) override;
    void KeyStringChars(const wchar_t* chars, size_t count) override;
    void ValueStringChars(const wchar_t* chars, size_t count) override;
    void KeyStringLatin1(const unsigned char* units, size_t count) override;
    void ValueStringLatin1(const unsigned char* units, size_t count) override;

private:
    // Text is collected a byte a unit while every unit is below U+0100 (nearly always), and in
    // wide units from the first one above.
    struct Collected {
        std::string bytes;
        std::wstring wide;
        bool isWide = false;

        void Clear() noexcept {
            bytes.clear();
            wide.clear();
            isWide = false;
        }
        void Widen();
        void AppendLatin1(const unsigned char* units, size_t count);
        // False at the first character above U+10FFFF; the characters before it are appended.
        bool AppendUnit(unsigned int c);
        bool AppendUnits(const wchar_t* chars, size_t count);
    };

    // A value of an open container waits as a plain value; an object's member has its key beside
    // it, in the object's list of keys in key order, so that finding a key's place reads that
    // list alone.
    using PendingValue = Value;
    struct PendingKey {
        uint64_t prefix = 0;  // of a key kept in bytes (KeyPrefix)
        // A key read whole from the document's text stays there (the text outlives the build);
        // any other is copied to m_pendingKeyBytes or m_pendingKeyWide, at `at`.
        const unsigned char* inText = nullptr;
        size_t at = 0;
        uint32_t size = 0;
        uint32_t value = 0;  // the member's value in m_pending
        bool wide = false;
    };
    // Chunks, so that a waiting value keeps its address while later ones are added.
    class PendingValues {
    public:
        PendingValues() = default;
        // Its chunks are kept by the thread for the next builder, up to a bound.
        ~PendingValues();
        PendingValues(const PendingValues&) = delete;
        PendingValues& operator=(const PendingValues&) = delete;
        size_t Size() const noexcept { return m_size; }
        PendingValue& operator[](size_t i) noexcept { return m_chunks[i / kChunk][i % kChunk]; }
        PendingValue& Push() {
            if (m_size == m_chunks.size() * kChunk)
                AddChunk();
            return (*this)[m_size++];
        }
        // Drops the values from n on.
        void Truncate(size_t n) noexcept;
        // Keeps at most a few chunks for the next document.
        void Trim() noexcept;

    private:
        void AddChunk();
        static constexpr size_t kChunk = 256;
        // Chunks the thread keeps between builders (32, 256 KiB together): one is made for every
        // parse, and a document's longest arrays wait in them.
        static thread_local std::vector<std::unique_ptr<PendingValue[]>> t_spare;
        std::vector<std::unique_ptr<PendingValue[]>> m_chunks;
        size_t m_size = 0;
    };

    // Key comparison of a waiting member with a key: <0, 0 or >0.
    template <class Unit>
    int ComparePending(const PendingKey& p, const Unit* key, size_t size, uint64_t prefix) const noexcept;
    // keyInText: the key's units lie in the document's text for the whole build.
    template <class Unit>
    void AddMember(ParsingBuilderStateStruct& top, const Unit* key, size_t keySize, bool keyInText = false);
    const unsigned char* PendingKeyBytes(const PendingKey& p) const noexcept {
        return p.inText != nullptr ? p.inText : reinterpret_cast<const unsigned char*>(m_pendingKeyBytes.data()) + p.at;
    }
    // Stores the waiting values of the container in it; `above` is the frame of the container
    // nested in it, whose address moves with it.
    void StorePending(ParsingBuilderStateStruct& frame, ParsingBuilderStateStruct* above);
    // Stores every open container's waiting values, so that the tree holds what was read.
    void StoreAllPending();
    void Relocate(Value& from, Value& to, ParsingBuilderStateStruct* above) noexcept;

    // Objects of a document mostly repeat the keys of the one before them at their depth: the
    // block of members of an object stored from waiting values is kept, with every member
    // undefined, as the template of the next one, which is then copied from it when its first
    // key is the template's and filled in place for as long as its keys follow the template's.
    // Only the one-pass reader uses them; they are kept by the thread between documents.
    struct ShapeTable;
    // Whether the key is the next one of the shape the object is filled after; the member it
    // names then awaits its value.
    bool TakeShapeKey(ParsingBuilderStateStruct& top, const unsigned char* key, size_t size);
    // The shape the object's next key is expected from, and that key's place in it (j); null
    // when there is none.
    Shape* ExpectedShape(const ParsingBuilderStateStruct& top, uint32_t& j) const noexcept;
    void TakeExpectedKey(ParsingBuilderStateStruct& top, Shape* shape, uint32_t j);
    // The one-pass reader's key at its opening quote: when the text holds the object's expected
    // key there as it stands, takes it as KeyLatin1 would and gives its size.
    bool KeyInText(const unsigned char* key, const unsigned char* end, size_t& size);
    // ArrayNext from the one-pass reader, whose top container is the array.
    void NextElement(size_t readBytes, size_t leftBytes);
    // Hands an object filled after a shape over to the waiting values, as if its members read
    // had waited from the start.
    void Unshape(ParsingBuilderStateStruct& frame, ParsingBuilderStateStruct* above);
    void RecordShape(const ParsingBuilderStateStruct& frame, const Value::ObjectStore* store, size_t n);

    // Reads well-formed UTF-8 documents in one pass (json_tree_builder.cpp).
    friend class Value;
    class WellFormedReader;
    // A whole key or string value of units below U+0100, as its events would give it; the key's
    // units lie in the document's text for the whole build.
    void KeyLatin1(const unsigned char* key, size_t size);
    void ValueLatin1(const unsigned char* text, size_t size);

    Value& UndefinedCurrent();
    Collected& CurrentText();
    template <class Unit>
    void InsertMember(ParsingBuilderStateStruct& top, const Unit* key, size_t keySize);
    void EndContainer();
    void CountValue();
    // Stores the collected characters into the string value they belong to.
    void FlushText() {
        if (m_textTarget != nullptr)
            StoreText();
    }
    void StoreText();
    [[noreturn]] void Fail(const char* message);

    Value* m_root;
    Value* m_current;  // the value the next value event fills; null while a key is awaited
    std::vector<ParsingBuilderStateStruct> m_stack;
    Collected m_key;
    PendingValues m_pending;
    std::string m_pendingKeyBytes;
    std::wstring m_pendingKeyWide;
    std::vector<PendingKey> m_order;  // per open object, its waiting members' keys in key order
    Value* m_textTarget = nullptr;  // the string value whose characters m_text collects
    Collected m_text;
    std::unique_ptr<ShapeTable> m_shapeTable;  // taken from the thread's on the first read
    static thread_local std::unique_ptr<ShapeTable> t_spareShapes;
    bool m_shaping = false;  // while the one-pass reader runs
    size_t m_maxValues = 0;
    size_t m_values = 0;
    bool m_valueLimitReached = false;
};

}  // namespace JSON
