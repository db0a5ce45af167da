#pragma once

// The enumerations of the network records, their two-way name tables and the Linux interface
// constants the network monitor reads from the kernel.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "text/EnumConvert.h"

namespace Network {

// Scope of an IP address, as the network monitor maps the kernel's address scope.
enum AddressScope : int32_t {
    AddressScope_Abonent = 0,  // nowhere; also the scope of a new address record
    AddressScope_Host = 1,
    AddressScope_Link = 2,
    AddressScope_Global = 3,
};

// Set by the producer of an address; never derived from the stored IP address.
enum AddressFamily : int32_t {
    AddressFamily_Unspecified = 0,
    AddressFamily_V4 = 1,
    AddressFamily_V6 = 2,
};

enum InterfaceType : int32_t {
    InterfaceType_Undefined = -1,
    InterfaceType_Loopback = 0,
    InterfaceType_Ethernet = 1,
};

enum InterfaceState : int32_t {
    InterfaceState_Undefined = -1,
    InterfaceState_Down = 0,
    InterfaceState_NoCarrier = 1,
    InterfaceState_Dormant = 2,
    InterfaceState_Running = 3,
};

// A value outside a table has the empty name.
extern const cmn::EnumConvert AddressScopeConv;
extern const cmn::EnumConvert AddressFamilyConv;
extern const cmn::EnumConvert IfaceTypeConv;
extern const cmn::EnumConvert IfaceStateConv;

// The names as UTF-8 (empty for a value outside the table).
std::ostream& operator<<(std::ostream& os, AddressScope scope);
std::ostream& operator<<(std::ostream& os, InterfaceType type);
std::ostream& operator<<(std::ostream& os, InterfaceState state);

std::wstring InterfaceType2Str(InterfaceType type);
std::wstring InterfaceState2Str(InterfaceState state);
// A name outside the table gives 0 (Loopback, respectively Down), not Undefined.
InterfaceType Str2InterfaceType(const std::wstring& name);
InterfaceState Str2InterfaceState(const std::wstring& name);

// Linux interface constants that not every libc header names.
namespace linux_if {
inline constexpr uint32_t FLAG_LOWER_UP = 0x10000;
inline constexpr uint32_t FLAG_DORMANT = 0x20000;
inline constexpr uint32_t FLAG_ECHO = 0x40000;

inline constexpr uint8_t OPER_STATE_UNKNOWN = 0;
inline constexpr uint8_t OPER_STATE_NOTPRESENT = 1;
inline constexpr uint8_t OPER_STATE_DOWN = 2;
inline constexpr uint8_t OPER_STATE_LOWERLAYERDOWN = 3;
inline constexpr uint8_t OPER_STATE_TESTING = 4;
inline constexpr uint8_t OPER_STATE_DORMANT = 5;
inline constexpr uint8_t OPER_STATE_UP = 6;
}  // namespace linux_if

}  // namespace Network
