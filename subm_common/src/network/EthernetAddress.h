#pragma once

// A six-byte Ethernet (MAC) address in wire order: byte 0 is the one sent first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Network::ethernet {

class Address {
public:
    Address() noexcept = default;
    Address(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
            unsigned char b5) noexcept;
    // Copies six bytes from bytes.
    explicit Address(const unsigned char* bytes) noexcept;

    bool IsBroadcast() const noexcept;
    // The group bit (bit 0 of the first byte); the broadcast address is multicast too.
    bool IsMulticast() const noexcept;
    bool IsNull() const noexcept;

    // Two lower-case hex digits per byte with separator between them: 00:1a:2b:3c:4d:5e.
    std::string ToString(char separator) const;
    // Six groups of one or two hex digits separated by one kind of ':' or '-', nothing after;
    // any other text gives the all-zero address.
    static Address FromString(const std::string& text);

    const std::array<unsigned char, 6>& Bytes() const noexcept { return _bytes; }

    friend bool operator==(const Address&, const Address&) = default;

private:
    std::array<unsigned char, 6> _bytes{};
};

Address GetBroadcastAddress() noexcept;
Address GetDefaultMulticastAddress() noexcept;

std::ostream& operator<<(std::ostream& os, const Address& address);

}  // namespace Network::ethernet

template <>
struct std::hash<Network::ethernet::Address> {
    size_t operator()(const Network::ethernet::Address& address) const noexcept;
};
