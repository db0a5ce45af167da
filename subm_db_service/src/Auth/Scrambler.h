#pragma once

// The keyed, self-synchronising bit scrambler of the database service's stored password form,
// with the number texts it is built from. Keys and the mask byte are secrets of the installation:
// callers pass them in; nothing here holds or logs one.

#include <cstdint>
#include <string>
#include <vector>

class ICypher {
public:
    virtual ~ICypher() = default;
    virtual void SetKey(const uint8_t* key, int length) = 0;
    // In place; `encode` selects the direction. State carries over from call to call.
    virtual void Scramble(uint8_t* data, int length, bool encode) = 0;
};

class CYPHER : public ICypher {
public:
    void SetKey(const uint8_t* key, int length) override;
    void Scramble(uint8_t* data, int length, bool encode) override;

private:
    std::vector<uint32_t> _keyWords;
    uint32_t _state = 0;
    uint32_t _position = 0;
};

namespace MelvarDbServiceCommon {

// The installation's password key (32 bytes) and mask byte. Without both, stored passwords
// can be neither written nor read.
struct PasswordCodeKey {
    std::vector<uint8_t> Key;
    uint8_t Mask = 0;
    bool IsSet = false;
};

// Decimal, or lower-case hexadecimal, padded with 0 to at least two characters.
std::string CodeLongToString(long value, bool hex);
// strtol base 16 rules.
long CodeStringToLong(const std::string& text);
bool IsHex(unsigned char c);

// The 60-character upper-case hexadecimal stored form; empty for an empty password or a key
// that is not set.
std::string EncodePwd(const std::string& password, const PasswordCodeKey& key);
// The password of a stored form; empty for anything that is not one (or without a key).
std::string DecodePwd(const std::string& stored, const PasswordCodeKey& key);

}  // namespace MelvarDbServiceCommon
