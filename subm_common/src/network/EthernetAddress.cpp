/*
 * Converts a six-byte address to text and back, tests its special forms and hashes it for
 * unordered containers. FromString signals failure with the all-zero address, so callers detect it
 * with IsNull and cannot tell it from text that really spells zeros. Hashing and equality both
 * depend on the six bytes alone, so equal addresses hash alike.
 */
#include "network/EthernetAddress.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace Network::ethernet {

Address::Address(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
                 unsigned char b5) noexcept
    : _bytes{b0, b1, b2, b3, b4, b5} {}

Address::Address(const unsigned char* bytes) noexcept {
    // The caller must supply at least six readable bytes; nothing here checks the pointer.
    std::memcpy(_bytes.data(), bytes, _bytes.size());
}

bool Address::IsBroadcast() const noexcept {
    for (unsigned char b : _bytes)
        if (b != 0xFF)
            return false;
    return true;
}

bool Address::IsMulticast() const noexcept {
    return (_bytes[0] & 0x01) != 0;
}

bool Address::IsNull() const noexcept {
    for (unsigned char b : _bytes)
        if (b != 0)
            return false;
    return true;
}

std::string Address::ToString(char separator) const {
    // Six pairs of digits and five separators make 17 characters, plus the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", _bytes[0], separator, _bytes[1],
                  separator, _bytes[2], separator, _bytes[3], separator, _bytes[4], separator, _bytes[5]);
    return std::string(text, 17);
}

Address Address::FromString(const std::string& text) {
    unsigned short g[6] = {};
    char sep[5][2] = {};
    // %n is stored only when the scan gets past the last group, so -1 means that it stopped
    // earlier.
    int consumed = -1;
    // The 11 conversions are six numbers and five separators; %n is not counted. The width of 2
    // caps each group, so in a group such as 001 the third digit fails the separator match.
    const int converted = std::sscanf(text.c_str(), "%2hx%1[:-]%2hx%1[:-]%2hx%1[:-]%2hx%1[:-]%2hx%1[:-]%2hx%n", &g[0],
                                      sep[0], &g[1], sep[1], &g[2], sep[2], &g[3], sep[3], &g[4], sep[4], &g[5],
                                      &consumed);
    // An embedded NUL would end the scan early; the length check refuses such a text too.
    if (converted != 11 || consumed < 0 || static_cast<size_t>(consumed) != text.size())
        return Address();
    // Two hex digits reach at most 255, but %hx also accepts a sign: the group -1 becomes 65535
    // and is refused here.
    for (unsigned short v : g)
        if (v > 255)
            return Address();
    for (int i = 1; i < 5; ++i)
        if (sep[i][0] != sep[0][0])
            return Address();
    return Address(static_cast<unsigned char>(g[0]), static_cast<unsigned char>(g[1]),
                   static_cast<unsigned char>(g[2]), static_cast<unsigned char>(g[3]),
                   static_cast<unsigned char>(g[4]), static_cast<unsigned char>(g[5]));
}

Address GetBroadcastAddress() noexcept {
    return Address(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
}

// The first byte, 0x01, has the group bit set, so IsMulticast is true for this address while
// IsBroadcast is false.
Address GetDefaultMulticastAddress() noexcept {
    return Address(0x01, 0x00, 0x5E, 0x00, 0x17, 0xAA);
}

std::ostream& operator<<(std::ostream& os, const Address& address) {
    return os << address.ToString(':');
}

}  // namespace Network::ethernet

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 EthernetHashWide;

// The low and high halves of the full 128-bit product, folded by exclusive-or.
uint64_t EthernetHashMix(uint64_t a, uint64_t b) noexcept {
    // One operand is widened before multiplying; a plain 64-bit product would lose the upper half.
    const EthernetHashWide product = static_cast<EthernetHashWide>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

size_t std::hash<Network::ethernet::Address>::operator()(const Network::ethernet::Address& address) const noexcept {
    constexpr uint64_t kSeed = 0x78125CFCFCFF591DULL;
    constexpr uint64_t kMultiplier = 0xDF442D22CE4859B9ULL;
    constexpr uint64_t kSecret = 0xE9B6294983B62AC8ULL;
    uint64_t x = 0;
    const auto& bytes = address.Bytes();
    // Byte 5 goes in first, so byte 0 ends up lowest: 00:1a:2b:3c:4d:5e gives x = 0x5E4D3C2B1A00.
    for (int i = 5; i >= 0; --i)
        x = (x << 8) | bytes[static_cast<size_t>(i)];
    // x is below 2^48 and kSeed above it, so this wraps modulo 2^64, which unsigned arithmetic
    // defines.
    const uint64_t a = x - kSeed;
    const EthernetHashWide p1 = static_cast<EthernetHashWide>(a) * kMultiplier;
    const uint64_t b = (kSecret ^ static_cast<uint64_t>(p1) ^ static_cast<uint64_t>(p1 >> 64)) - kSeed;
    return static_cast<size_t>(EthernetHashMix(b, kMultiplier));
}
