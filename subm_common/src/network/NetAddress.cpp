/*
 * Holds an interface's IP and broadcast address behind two heap objects, so that users of the
 * class need not include Boost.Asio. Text enters through one parser that throws on anything that
 * is not an address, and JSON reading goes through the same setters. Copies are deep, while a move
 * hands over the two objects and leaves the source with null pointers that the getters would
 * dereference.
 */
#include "network/NetAddress.h"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <ostream>

#include "json/json_exception.h"
#include "json/json_value.h"
#include "network/NetAddrImpl.h"
#include "text/text_conv.h"

namespace Network {

namespace {

// Converts to UTF-8 and lets Boost parse the result. The empty text is no address either and
// throws, so a JSON record without "IP" or "Broadcast" cannot be read.
boost::asio::ip::address ParseIpText(const std::wstring& text) {
    const std::string utf8 = text::UTF16_UTF8(text);
    // The parser stops at a NUL; a text with one inside is not an address.
    if (utf8.find('\0') != std::string::npos)
        throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()),
                                          "make_address");
    return boost::asio::ip::make_address(utf8);
}

// The member as text, or the empty text when it is missing or not text.
std::wstring NetAddressTextMember(const JSON::Value& json, const wchar_t* key) {
    return json.TryGet<std::wstring>(key, std::wstring());
}

}  // namespace

NetAddress::NetAddress() : _ip(std::make_unique<AddrImpl>()), _broadcast(std::make_unique<AddrImpl>()) {}

NetAddress::NetAddress(const NetAddress& other)
    : family(other.family),
      scope(other.scope),
      flags(other.flags),
      prefixLength(other.prefixLength),
      _ip(std::make_unique<AddrImpl>(*other._ip)),
      _broadcast(std::make_unique<AddrImpl>(*other._broadcast)) {}

NetAddress::NetAddress(NetAddress&& other) noexcept
    : family(other.family),
      scope(other.scope),
      flags(other.flags),
      prefixLength(other.prefixLength),
      _ip(std::move(other._ip)),
      _broadcast(std::move(other._broadcast)) {}

NetAddress& NetAddress::operator=(const NetAddress& other) {
    if (this == &other)
        return *this;
    // A moved-from target gets new objects rather than a null dereference.
    if (!_ip)
        _ip = std::make_unique<AddrImpl>();
    if (!_broadcast)
        _broadcast = std::make_unique<AddrImpl>();
    *_ip = *other._ip;
    *_broadcast = *other._broadcast;
    // Both address objects exist by now, so a failed allocation above cannot leave these plain
    // fields half copied.
    family = other.family;
    scope = other.scope;
    flags = other.flags;
    prefixLength = other.prefixLength;
    return *this;
}

NetAddress::~NetAddress() = default;

void NetAddress::setIp(const AddrImpl& ip) {
    *_ip = ip;
}

void NetAddress::setBroadcast(const AddrImpl& broadcast) {
    *_broadcast = broadcast;
}

void NetAddress::setIp(const std::wstring& text) {
    // The parse finishes before the assignment, so a throw leaves the old address in place.
    _ip->address = ParseIpText(text);
}

void NetAddress::setBroadcast(const std::wstring& text) {
    _broadcast->address = ParseIpText(text);
}

std::string NetAddress::getIpString() const {
    return _ip->address.to_string();
}

std::string NetAddress::getBroadcastString() const {
    return _broadcast->address.to_string();
}

bool NetAddress::IsIpUnspecified() const {
    return _ip->address.is_unspecified();
}

bool NetAddress::IsIpLoopback() const {
    return _ip->address.is_loopback();
}

bool NetAddress::IsIpMulticast() const {
    return _ip->address.is_multicast();
}

void NetAddress::GetToJson(JSON::Value& json) const {
    json[L"IP"] = text::UTF8_UTF16(getIpString());
    json[L"Broadcast"] = text::UTF8_UTF16(getBroadcastString());
    json[L"Scope"] = AddressScopeConv.ToName(scope);
    json[L"Family"] = AddressFamilyConv.ToName(family);
    json[L"Flags"] = static_cast<unsigned int>(flags);
    json[L"PrefixLength"] = static_cast<int>(prefixLength);
}

bool NetAddress::SetFromJson(const JSON::Value& json) {
    setIp(NetAddressTextMember(json, L"IP"));
    setBroadcast(NetAddressTextMember(json, L"Broadcast"));
    scope = AddressScopeConv.ToValue(NetAddressTextMember(json, L"Scope"), AddressScope_Abonent);
    family = AddressFamilyConv.ToValue(NetAddressTextMember(json, L"Family"), AddressFamily_Unspecified);
    flags = json.TryGet<unsigned int>(L"Flags", 0u);
    // Keeps the low eight bits instead of refusing large values: 24 stays 24, 280 (0x118) becomes
    // 24 and -1 becomes 255.
    prefixLength = static_cast<uint8_t>(json.TryGet<long>(L"PrefixLength", 0L) & 0xFF);
    return true;
}

bool operator<(const NetAddress& a, const NetAddress& b) {
    // Two records with one IP but different prefix lengths are equivalent here, so a set ordered
    // by this operator keeps just one of them.
    return a.getIp().address < b.getIp().address;
}

std::ostream& operator<<(std::ostream& os, const NetAddress& address) {
    // Without the cast the uint8_t would be written as a character, not as a number.
    return os << address.getIpString() << '/' << static_cast<unsigned>(address.prefixLength);
}

}  // namespace Network
