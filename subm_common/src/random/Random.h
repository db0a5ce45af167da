#pragma once

// Fast seeded pseudo-random numbers (noise, jitter) and 16-byte unique identifiers.
// The seeded generators are predictable by design and must never make identifiers or secrets.

#include <atomic>
#include <cstdint>
#include <string>

namespace Random {

// Eight small multiplicative congruential generators give one byte each; a ninth chooses
// where those bytes go in the 64-bit result.
class BasicGenerator64 {
public:
    explicit BasicGenerator64(bool randomise);

    void InitDefinite();
    void InitRandomized();
    uint64_t Generate();

private:
    uint32_t x_[8];
    uint32_t p_;
};

// BasicGenerator64 behind a shuffle table.
class Generator64 {
public:
    static constexpr int kTableSize = 119;

    explicit Generator64(bool randomise);

    void InitDefinite();
    void InitRandomized();
    // Restarts the shuffle from the basic generator's current state.
    void InitRandomTank();
    uint64_t Generate();

private:
    BasicGenerator64 basic_;
    uint32_t s_;
    uint64_t table_[kTableSize];
};

class UUIDdata {
public:
    uint8_t b[16] = {};

    // Time stamp, process-wide counter and operating-system random bits.
    void Generate();

    bool operator==(const UUIDdata& other) const;
    bool operator!=(const UUIDdata& other) const { return !(*this == other); }
    bool operator<(const UUIDdata& other) const;

    uint8_t GetHash8() const;
    uint16_t GetHash16() const;
    uint32_t GetHash32() const;
    uint64_t GetHash64() const;

    // Characters of the text form, without the terminating zero.
    static constexpr uint32_t GetFormattedGuidSize() { return 35; }
    // Writes the 35-character text form and a terminating zero; buffer holds at least 36.
    void FormatGUID(wchar_t* buffer) const;
    // Reads the text form; end (optional) receives where reading stopped, on failure too.
    bool ReadGUID(const wchar_t* text, const wchar_t** end = nullptr);

    // Each generates a new identifier into id (or into a temporary when id is null).
    static std::wstring MakeNewUuid(UUIDdata* id);
    static std::wstring MakeNewHash64(UUIDdata* id, uint64_t* hash);
    static std::wstring MakeNewHash32(UUIDdata* id, uint32_t* hash);
};

// Process-wide identifier state: generation counter and cached monotonic clock frequency.
extern std::atomic<uint64_t> uuidgen_counter;
extern std::atomic<uint64_t> perfCountFreq;

}  // namespace Random
