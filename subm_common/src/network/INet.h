#pragma once

// The two small value types that every socket and network protocol passes around.
//
// Packet: one owned, growable byte buffer holding one unit of network data (one TCP read, one
// outgoing chunk, one datagram). Data always starts at the beginning of the storage; removing
// bytes from the front moves the rest down.
//
// SockAddr: one IPv4 address and port held as a sockaddr_in, so that a pointer to it goes to
// bind, connect, sendto and recvfrom unchanged. The address 0.255.255.0 marks "not set"; the
// wildcard 0.0.0.0 is a set address.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Network {

class Packet {
public:
    // An empty packet with exactly bufSize bytes of capacity; 0 reserves nothing.
    explicit Packet(size_t bufSize = 0);
    virtual ~Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Start of the storage; null while nothing was ever reserved.
    char* GetDataPtr() { return _data.get(); }
    const char* GetDataPtr() const { return _data.get(); }
    size_t GetDataSize() const { return _dataSize; }
    size_t GetBufSize() const { return _bufSize; }

    // A smaller n keeps the first n bytes; a larger one appends zero bytes, growing the storage
    // to max(2 x data size, n) when it is short. The capacity never shrinks.
    void SetDataSize(size_t n);
    // Raises the capacity to exactly n when n is larger; the data stays.
    void SetBufSize(size_t n);
    // Removes the first n bytes; n at or above the data size empties the packet.
    void PopFront(size_t n);
    // Appends n bytes from src (nothing for a null src or n of 0), growing the storage to
    // data size + max(data size, n) when it is short.
    void Append(const char* src, size_t n);

private:
    void _Reallocate(size_t capacity);

    std::unique_ptr<char[]> _data;
    size_t _dataSize = 0;
    size_t _bufSize = 0;
};

// A new empty packet with exactly size bytes of capacity: every receive buffer and every
// outgoing chunk, TCP or UDP.
std::unique_ptr<Packet> AllocateUdpPacket(size_t size);

class SockAddr {
public:
    SockAddr();
    SockAddr(const wchar_t* host, int port);
    explicit SockAddr(const wchar_t* text);

    // Resolves host (dotted text or host name, IPv4 only) and stores it with the low 16 bits
    // of port. False, with the address unset, when the host is null or empty (no report) or
    // cannot be resolved (one error record in the debug log). May block while DNS answers.
    bool Set(const wchar_t* host, int port);
    bool Set(const std::wstring& host, int port) { return Set(host.c_str(), port); }
    bool SetIP(const std::wstring& host) { return Set(host.c_str(), 0); }
    // "host:port"; the port is read as wcstol reads it in base 10. A text without ':' is false.
    bool Set(const wchar_t* text);
    bool Set(const std::wstring& text) { return Set(text.c_str()); }
    // "a.b.c.d:port" only: never asks DNS, so it is safe on a network thread. False, with the
    // address unset and nothing logged, for a host name or any other text.
    bool SetNumeric(const std::wstring& text);

    void Clear();
    bool IsSet() const;
    bool IsAddressAndPortSet() const { return IsSet() && _addr.sin_port != 0; }
    // The address exactly as stored (network byte order).
    uint32_t GetIPasBin() const { return _addr.sin_addr.s_addr; }
    // The port in host byte order.
    uint16_t GetPort() const { return ntohs(_addr.sin_port); }

    operator sockaddr_in*() { return &_addr; }
    operator const sockaddr_in*() const { return &_addr; }

    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const { return !(*this == other); }
    // Only for sorted containers: family, then the stored address read as an unsigned number
    // (on this target the last octet weighs most), then the port.
    bool operator<(const SockAddr& other) const;

    // "a.b.c.d:port" and "a.b.c.d"; an unset address gives "0.255.255.0:0".
    std::wstring ToString() const;
    std::wstring ToStringWithoutPort() const;

private:
    sockaddr_in _addr;
};

}  // namespace Network
