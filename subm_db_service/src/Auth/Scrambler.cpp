/*
 * Turns a password into a fixed block of 60 hexadecimal characters and back, using a keyed bit
 * scrambler. EncodePwd writes a length prefix, the password and filler digits, scrambles the 30
 * bytes, masks each byte with XOR and prints them. DecodePwd undoes these steps in reverse order
 * and uses the prefix to check the result and drop the filler. CYPHER keeps its shift register and
 * key position between calls, so both directions must start from a fresh SetKey.
 */
#include "Auth/Scrambler.h"

#include <cstdio>
#include <cstdlib>

#include "text/text_conv.h"
#include "time/hrt.h"

void CYPHER::SetKey(const uint8_t* key, int length) {
    const size_t bytes = length > 0 ? static_cast<size_t>(length) : 0;
    // Rounded up to whole words, the first key byte lowest: 5 bytes make 2 words, and 01 02 03 04
    // becomes 0x04030201. A length of zero or less leaves no words, and Scramble then changes
    // nothing.
    _keyWords.assign((bytes + 3) / 4, 0);
    for (size_t i = 0; i < bytes; ++i)
        _keyWords[i / 4] |= static_cast<uint32_t>(key[i]) << (8 * (i % 4));
    // Bit 0 set in every word is what lets the decoding direction undo the encoding one.
    for (uint32_t& word : _keyWords)
        if ((word & 1u) == 0)
            word = ~word;
    _state = 0;
    _position = 0;
}

void CYPHER::Scramble(uint8_t* data, int length, bool encode) {
    if (length <= 0 || _keyWords.empty())
        return;
    const uint32_t words = static_cast<uint32_t>(_keyWords.size());
    for (int n = 0; n < length; ++n) {
        uint32_t k;
        // _position counts data bytes, and one key word serves four of them. With 8 words,
        // position 32 is past the end, so word 0 is used again and the position becomes 1, this
        // byte being counted already.
        if (_position / 4 < words) {
            k = _keyWords[_position / 4];
            ++_position;
        } else {
            k = _keyWords[0];
            _position = 1;
        }
        const uint8_t in = data[n];
        uint8_t out = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const uint32_t x = (in >> bit) & 1u;
            const uint32_t v = (_state << 1) | x;
            const uint32_t y = static_cast<uint32_t>(__builtin_parity(v & k));
            out |= static_cast<uint8_t>(y << bit);
            // Both directions shift in the scrambled bit: the output when encoding, the input when
            // decoding. The registers therefore stay equal. With k = 3 and register 1, bit 1
            // encodes to 0, and 0 decodes back to 1.
            _state = encode ? ((_state << 1) | y) : v;
        }
        data[n] = out;
    }
}

namespace MelvarDbServiceCommon {

namespace {
constexpr size_t kScrPwdMaxBytes = 27;
constexpr size_t kScrPwdBlockBytes = 30;
}  // namespace

std::string CodeLongToString(long value, bool hex) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, hex ? "%02lx" : "%02ld", value);
    return buffer;
}

long CodeStringToLong(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 16);
}

bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string EncodePwd(const std::string& password, const PasswordCodeKey& key) {
    if (password.empty() || !key.IsSet || key.Key.empty())
        return {};
    const std::string p = password.substr(0, kScrPwdMaxBytes);
    // The prefix is two hex digits and "_": "abc" gives "03_abc", and 27 bytes give "1b_", which
    // with the password fills the 30 bytes exactly.
    std::string t = CodeLongToString(static_cast<long>(p.size()), true) + "_" + p;
    while (t.size() < kScrPwdBlockBytes)
        t += CodeLongToString(static_cast<long>(hrt::GetClock() / 10000 * 7), false);
    t.resize(kScrPwdBlockBytes);
    CYPHER cypher;
    cypher.SetKey(key.Key.data(), static_cast<int>(key.Key.size()));
    cypher.Scramble(reinterpret_cast<uint8_t*>(t.data()), static_cast<int>(t.size()), true);
    std::string out;
    out.reserve(2 * kScrPwdBlockBytes);
    // The cast to uint8_t prevents sign extension, which would print more than two digits for
    // bytes from 0x80 up.
    for (char c : t)
        out += CodeLongToString(static_cast<uint8_t>(c) ^ key.Mask, true);
    return text::ToUpperUtf8(out);
}

std::string DecodePwd(const std::string& stored, const PasswordCodeKey& key) {
    if (!key.IsSet || key.Key.empty() || stored.size() != 2 * kScrPwdBlockBytes)
        return {};
    for (char c : stored)
        if (!IsHex(static_cast<unsigned char>(c)))
            return {};
    uint8_t bytes[kScrPwdBlockBytes];
    for (size_t i = 0; i < kScrPwdBlockBytes; ++i)
        bytes[i] = static_cast<uint8_t>(CodeStringToLong(stored.substr(2 * i, 2))) ^ key.Mask;
    CYPHER cypher;
    cypher.SetKey(key.Key.data(), static_cast<int>(key.Key.size()));
    cypher.Scramble(bytes, static_cast<int>(kScrPwdBlockBytes), false);
    // A wrong key or mask usually shows here, as the prefix then comes out as noise.
    if (bytes[2] != '_' || !IsHex(bytes[0]) || !IsHex(bytes[1]))
        return {};
    const long n = CodeStringToLong(std::string(reinterpret_cast<const char*>(bytes), 2));
    if (n <= 0 || n > static_cast<long>(kScrPwdMaxBytes))
        return {};
    // Control characters are refused. The bytes are unsigned, so UTF-8 bytes from 0x80 up pass.
    for (long i = 0; i < n; ++i)
        if (bytes[3 + i] < 0x20)
            return {};
    return std::string(reinterpret_cast<const char*>(bytes + 3), static_cast<size_t>(n));
}

}  // namespace MelvarDbServiceCommon
