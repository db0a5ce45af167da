/*
 * Gives the network enumerations their text form: four tables pair the numbers with names, the
 * stream operators print a name as UTF-8, and the string functions convert interface types and
 * states to wide text and back.
 */
#include "network/NetEnums.h"

#include <ostream>

#include "text/text_conv.h"

namespace Network {

const cmn::EnumConvert AddressScopeConv({{0, L"Abonent"}, {1, L"Host"}, {2, L"Link"}, {3, L"Global"}});
const cmn::EnumConvert AddressFamilyConv({{0, L"Unspecified"}, {1, L"V4"}, {2, L"V6"}});
const cmn::EnumConvert IfaceTypeConv({{-1, L"Undefined"}, {0, L"Loopback"}, {1, L"Ethernet"}});
const cmn::EnumConvert IfaceStateConv(
    {{-1, L"Undefined"}, {0, L"Down"}, {1, L"NoCarrier"}, {2, L"Dormant"}, {3, L"Running"}});

std::ostream& operator<<(std::ostream& os, AddressScope scope) {
    return os << text::UTF16_UTF8(AddressScopeConv.ToName(scope));
}

std::ostream& operator<<(std::ostream& os, InterfaceType type) {
    return os << text::UTF16_UTF8(IfaceTypeConv.ToName(type));
}

std::ostream& operator<<(std::ostream& os, InterfaceState state) {
    return os << text::UTF16_UTF8(IfaceStateConv.ToName(state));
}

std::wstring InterfaceType2Str(InterfaceType type) {
    return IfaceTypeConv.ToName(type);
}

std::wstring InterfaceState2Str(InterfaceState state) {
    return IfaceStateConv.ToName(state);
}

InterfaceType Str2InterfaceType(const std::wstring& name) {
    // "Undefined" is itself a row of the table, so it comes back as -1; the fallback is for text
    // that no row holds, such as the empty name of an out-of-table value.
    return IfaceTypeConv.ToValue(name, InterfaceType_Loopback);
}

InterfaceState Str2InterfaceState(const std::wstring& name) {
    return IfaceStateConv.ToValue(name, InterfaceState_Down);
}

}  // namespace Network
