#pragma once

// MD5 digests (RFC 1321) of memory blocks, strings and whole files.

#include <cstdint>
#include <string>

namespace cmn {

class MD5Hash {
public:
    MD5Hash();
    virtual ~MD5Hash() = default;

    void ResetHash();
    void ProcessDataToHash(const void* data, uint64_t count);
    void CompleteHash();

    // Each form resets, feeds the whole input and completes; always true.
    bool CalculateHash(const void* data, uint64_t count);
    bool CalculateHash(const std::string& text);
    // Wide text is hashed as its code units in memory, 4 bytes each, little-endian, without a
    // terminator. Stored digests depend on this form: it is not converted to UTF-8 first.
    bool CalculateHash(const std::wstring& text);

    // False when the file is missing, empty or unreadable.
    bool CalculateFileHash(const std::wstring& path);

    // The 16 digest bytes, or null while not completed.
    const uint8_t* GetHashDataPtr() const;
    // 32 upper-case hexadecimal digits, or an empty string while not completed.
    std::string GetHashAsString() const;

    bool operator==(const MD5Hash& other) const;
    bool operator!=(const MD5Hash& other) const { return !(*this == other); }
    // Orders incomplete before complete only; digests are not compared.
    bool operator<(const MD5Hash& other) const;

private:
    void _DoCalcStepMD5(const uint8_t* block);

    uint32_t state_[4];
    uint32_t bitCount_[2];  // low, high
    uint8_t digest_[16];
    uint8_t buffer_[64];
    bool completed_ = false;
};

// Hexadecimal digest of a null-terminated wide text (code units as in MD5Hash::CalculateHash);
// a null pointer throws std::logic_error.
std::string CalculateMD5StringHash(const wchar_t* text);
std::string CalculateMD5BufferHash(const void* data, uint64_t count);
// Empty when the file has no digest (missing, empty, not a regular file, unreadable).
std::string CalculateMD5FileHash(const std::wstring& path);

}  // namespace cmn
