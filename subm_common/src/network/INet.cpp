/*
 * Packet manages one owned buffer whose data size and capacity change separately; SockAddr fills a
 * sockaddr_in from text and formats it back. Set and SetNumeric clear the address first, so a
 * failed attempt leaves it unset instead of at its old value. Set resolves through getaddrinfo and
 * reports a failed lookup, while SetNumeric only parses. Neither class locks, so an object shared
 * between threads needs outside synchronization.
 */
#include "network/INet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "errors/ErrInfo.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace Network {

namespace inet_detail {

// 0.255.255.0 in network byte order: the stored bytes 00 FF FF 00.
constexpr uint32_t kUnsetAddress = 0x00FFFF00u;

// code is the getaddrinfo result, or null when the lookup succeeded but returned no usable entry.
void ReportUnresolved(const wchar_t* host, const int* code) {
    ErrInfo ei(ERR_LOCATION);
    std::wstring text = wstring_format(L"Can not resolve host name '%ls'", host);
    if (code != nullptr)
        ei.ApiError(static_cast<uint32_t>(*code), std::move(text));
    else
        ei.StrError(std::move(text));
    // Dropped here on purpose: the last holder writes it to the debug log.
}

}  // namespace inet_detail

Packet::Packet(size_t bufSize) {
    if (bufSize != 0) {
        _data.reset(new char[bufSize]);
        _bufSize = bufSize;
    }
}

// capacity must be at least _dataSize, or the copy would run past the new block. Allocation comes
// first, so if it throws the packet is unchanged. Pointers taken earlier from GetDataPtr are
// invalid afterwards.
void Packet::_Reallocate(size_t capacity) {
    std::unique_ptr<char[]> fresh(new char[capacity]);
    if (_dataSize != 0)
        std::memcpy(fresh.get(), _data.get(), _dataSize);
    _data = std::move(fresh);
    _bufSize = capacity;
}

void Packet::SetDataSize(size_t n) {
    // Growth doubles the data size, not the capacity: a full 100-byte packet set to 120 gets a
    // capacity of 200, and set to 300 it gets 300.
    if (n > _bufSize)
        _Reallocate(std::max(2 * _dataSize, n));
    // New storage is uninitialized, and a shrunk packet still has old bytes behind its end, so the
    // added range must be zeroed.
    if (n > _dataSize)
        std::memset(_data.get() + _dataSize, 0, n - _dataSize);
    _dataSize = n;
}

void Packet::SetBufSize(size_t n) {
    if (n > _bufSize)
        _Reallocate(n);
}

void Packet::PopFront(size_t n) {
    if (n >= _dataSize) {
        _dataSize = 0;
        return;
    }
    // The ranges can overlap, which memcpy does not allow. The cost depends on the bytes that
    // remain, not on n.
    std::memmove(_data.get(), _data.get() + n, _dataSize - n);
    _dataSize -= n;
}

void Packet::Append(const char* src, size_t n) {
    if (src == nullptr || n == 0)
        return;
    // src must lie outside this packet, because growing frees the old storage before the copy. A
    // full 100-byte packet gets a capacity of 200 when 30 bytes are added and 400 when 300 are.
    if (_dataSize + n > _bufSize)
        _Reallocate(_dataSize + std::max(_dataSize, n));
    std::memcpy(_data.get() + _dataSize, src, n);
    _dataSize += n;
}

std::unique_ptr<Packet> AllocateUdpPacket(size_t size) {
    return std::make_unique<Packet>(size);
}

SockAddr::SockAddr() {
    Clear();
}

SockAddr::SockAddr(const wchar_t* host, int port) {
    Set(host, port);
}

SockAddr::SockAddr(const wchar_t* text) {
    Set(text);
}

void SockAddr::Clear() {
    std::memset(&_addr, 0, sizeof(_addr));
    _addr.sin_family = AF_INET;
    _addr.sin_addr.s_addr = inet_detail::kUnsetAddress;
}

bool SockAddr::IsSet() const {
    return _addr.sin_addr.s_addr != inet_detail::kUnsetAddress;
}

bool SockAddr::Set(const wchar_t* host, int port) {
    Clear();
    if (host == nullptr || *host == L'\0')
        return false;
    const std::string utf8 = text::UTF16_UTF8(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(utf8.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list != nullptr)
            ::freeaddrinfo(list);
        inet_detail::ReportUnresolved(host, &rc);
        return false;
    }
    for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr || it->ai_addrlen < sizeof(sockaddr_in))
            continue;
        std::memcpy(&_addr, it->ai_addr, sizeof(sockaddr_in));
        ::freeaddrinfo(list);
        // The copy above overwrote the whole structure, port included, so the port is stored after
        // it. Only the low 16 bits count: 65537 becomes 1.
        _addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        return IsSet();
    }
    ::freeaddrinfo(list);
    inet_detail::ReportUnresolved(host, nullptr);
    return false;
}

bool SockAddr::Set(const wchar_t* text) {
    Clear();
    // text must not be null, unlike the host of the two-argument form.
    const wchar_t* colon = std::wcschr(text, L':');
    if (colon == nullptr)
        return false;
    const std::wstring host(text, colon);
    // Parsing stops at the first character that does not fit: 80x gives port 80, and nothing after
    // the colon gives port 0.
    const long port = std::wcstol(colon + 1, nullptr, 10);
    return Set(host.c_str(), static_cast<int>(static_cast<unsigned long>(port) & 0xFFFF));
}

bool SockAddr::SetNumeric(const std::wstring& text) {
    Clear();
    const size_t colon = text.find(L':');
    if (colon == std::wstring::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    const std::string host = text::UTF16_UTF8(std::wstring_view(text).substr(0, colon));
    // Address and port are parsed into locals, so _addr stays cleared until both are accepted.
    in_addr ip{};
    if (::inet_pton(AF_INET, host.c_str(), &ip) != 1)
        return false;
    wchar_t* end = nullptr;
    const unsigned long port = std::wcstoul(text.c_str() + colon + 1, &end, 10);
    // The number must reach the end of the text: 80x leaves end at the x and is refused, as is
    // 65536 for its range.
    if (end == nullptr || *end != L'\0' || port > 0xFFFF)
        return false;
    _addr.sin_addr = ip;
    _addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!IsSet()) {
        Clear();
        return false;
    }
    return true;
}

bool SockAddr::operator==(const SockAddr& other) const {
    // Compares field by field because sockaddr_in also has padding, which is not part of the
    // address.
    return _addr.sin_family == other._addr.sin_family && _addr.sin_addr.s_addr == other._addr.sin_addr.s_addr &&
           _addr.sin_port == other._addr.sin_port;
}

bool SockAddr::operator<(const SockAddr& other) const {
    const uint16_t family = static_cast<uint16_t>(_addr.sin_family);
    const uint16_t otherFamily = static_cast<uint16_t>(other._addr.sin_family);
    if (family != otherFamily)
        return family < otherFamily;
    if (GetIPasBin() != other.GetIPasBin())
        return GetIPasBin() < other.GetIPasBin();
    return GetPort() < other.GetPort();
}

std::wstring SockAddr::ToStringWithoutPort() const {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &_addr.sin_addr, buf, sizeof(buf)) == nullptr)
        return std::wstring();
    return text::UTF8_UTF16(buf);
}

std::wstring SockAddr::ToString() const {
    std::wstring out = ToStringWithoutPort();
    // Without an address text the result stays empty instead of becoming a bare colon and port.
    if (out.empty())
        return out;
    out += L':';
    out += std::to_wstring(GetPort());
    return out;
}

}  // namespace Network
