/*
 * Translates parameter types to their names and back through one table, so both directions agree.
 */
#include "audioprocessor/parameter-type.h"

#include "text/EnumConvert.h"

namespace audioprocessor {
namespace {

// The numbers must equal the ParameterType values, because ToName is asked with the enumeration
// value itself.
const cmn::EnumConvert kParameterTypeNames({
    {0, L"None"},
    {1, L"Enum32"},
    {2, L"ConstEnum32"},
    {3, L"Int32"},
    {4, L"Int64"},
    {5, L"Float32"},
    {6, L"Float64"},
    {7, L"ConstFloat32"},
    {8, L"ConstFloat64"},
});

}  // namespace

const std::wstring& ParameterTypeEnumToName(ParameterType type) {
    return kParameterTypeNames.ToName(type);
}

ParameterType ParameterTypeNameToEnum(std::wstring_view name) {
    return kParameterTypeNames.ToValue(name, ParameterType::None);
}

}  // namespace audioprocessor
