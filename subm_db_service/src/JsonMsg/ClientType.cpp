/*
 * Maps client kinds to their wire names and back through one constant table, which the two
 * functions, the exported reference and the descriptor all share.
 */
#include "JsonMsg/ClientType.h"

#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon {

namespace {

const cmn::EnumConvert kClientTypeNames({
    {static_cast<int64_t>(ClientType::None), L"None"},
    {static_cast<int64_t>(ClientType::Tarvo), L"Tarvo"},
    {static_cast<int64_t>(ClientType::VuvaveZiredo), L"VuvaveZiredo"},
    {static_cast<int64_t>(ClientType::Logger), L"Logger"},
    {static_cast<int64_t>(ClientType::FileService), L"FileService"},
    {static_cast<int64_t>(ClientType::ZyrService), L"ZyrService"},
});

}  // namespace

const cmn::EnumConvert& CLIENT_TYPE_CONV = kClientTypeNames;

const std::wstring& ClientTypeToStr(ClientType value) {
    return kClientTypeNames.ToName(value);
}

ClientType StrToClientType(std::wstring_view name) {
    return kClientTypeNames.ToValue(name, ClientType::None);
}

// Bundles both directions with None as the reading default, the same value StrToClientType gives
// for an unknown name.
const ClientTypeStringDescriptor ClientTypeString{ClientType::None, &ClientTypeToStr, &StrToClientType};

}  // namespace MelvarDbServiceCommon
