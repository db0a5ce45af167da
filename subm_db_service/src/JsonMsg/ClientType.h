#pragma once

// The kinds of application that log in to the database service, with their wire names.

#include <cstdint>
#include <string>
#include <string_view>

namespace cmn {
class EnumConvert;
}

namespace MelvarDbServiceCommon {

enum class ClientType : uint32_t {
    None = 0,
    Tarvo = 1,
    // 2 is not used.
    VuvaveZiredo = 3,  // a player such as this service
    Logger = 4,
    FileService = 5,
    ZyrService = 6,  // the distributed-database service
};

// The name table; filled before main and only read afterwards.
extern const cmn::EnumConvert& CLIENT_TYPE_CONV;

// The value's name; the empty text for a value without one.
const std::wstring& ClientTypeToStr(ClientType value);
// Exact, case-sensitive match; any other text, the empty one included, gives None.
ClientType StrToClientType(std::wstring_view name);

// How records read and write "client_type".
struct ClientTypeStringDescriptor {
    ClientType ReadingDefault;
    const std::wstring& (*ToStr)(ClientType);
    ClientType (*FromStr)(std::wstring_view);
};
extern const ClientTypeStringDescriptor ClientTypeString;

}  // namespace MelvarDbServiceCommon
