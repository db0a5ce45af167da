#pragma once

// What a running audio processor looks like to the player's control side and, through the REST
// API, to the browser GUI: its elements, their parameters with types, ranges and GUI hints, and
// collections of current values. Plain values; the FromJson readers never throw (a false result
// may leave a record partly filled).

#include <cstdint>
#include <string>
#include <vector>

#include "audioprocessor/parameter-type.h"

namespace JSON {
class Value;
}

namespace media {

class IKarbisWrapper;

struct KarbisParameterInfo {
    uint32_t Index = 0;
    audioprocessor::ParameterType Type = audioprocessor::ParameterType::None;
    std::wstring Name;
    // Read in the form the type names: i32 for the enumerations and Int32, i64 for Int64, f32
    // for the float types, f64 for the double types.
    audioprocessor::ParameterRange Range;
    uint32_t GuiRow = 0;
    float GuiWidth = 0.0f;
    uint32_t GuiColor = 0;
    std::vector<std::wstring> Enum;

    void ToJson(JSON::Value& json, bool withRow) const;
    bool FromJson(const JSON::Value& json);
};

struct KarbisElementInfo {
    std::wstring Type;
    std::wstring Descr;
    std::wstring Name;
    uint32_t NumSources = 0;
    uint32_t PageIndex = 0;
    std::wstring PageName;
    std::vector<KarbisParameterInfo> Parameters;

    void ToJson(JSON::Value& json) const;
    bool FromJson(const JSON::Value& json);
};

struct KarbisProcessorInfo {
    std::wstring ProcessorName;
    std::vector<KarbisElementInfo> Elements;

    void ToJson(JSON::Value& json) const;
    bool FromJson(const JSON::Value& json);
    // The page / element / row layout the GUI draws, with the wrapper's current values.
    void ToJsonRestApi(IKarbisWrapper& wrapper, JSON::Value& json) const;
};

#pragma pack(push, 1)
struct KarbisParamIndexValuePair {
    uint32_t Index = 0;
    double Value = 0.0;

    void ToJson(JSON::Value& json) const;
};
#pragma pack(pop)

struct KarbisParamsCollection {
    std::vector<KarbisParamIndexValuePair> ParameterValues;
    bool ParameterValuesChanged = false;

    void ToJson(JSON::Value& json) const;
};

// ---- the GUI description, built by KarbisProcessorInfo::ToJsonRestApi

struct KarbisProcessorGuiPar : KarbisParameterInfo {
    double Value = 0.0;
    uint32_t NumFractionDigits = 0;
    bool Logarithmic = false;

    // Digits and scale from the range (float and double types only).
    void SetScaleFields();
    void ToJson(JSON::Value& json) const;
};

struct KarbisProcessorGuiParRowInfo {
    std::vector<KarbisProcessorGuiPar> Parameters;
    void ToJson(JSON::Value& json) const;
};

struct KarbisProcessorGuiElemInfo {
    uint32_t ElemIndex = 0;
    std::wstring ElemType;
    std::wstring ElemDescr;
    std::wstring ElemName;
    uint32_t ElemNumSources = 0;
    std::vector<KarbisProcessorGuiParRowInfo> ElemRows;
    void ToJson(JSON::Value& json) const;
};

struct KarbisProcessorGuiPageInfo {
    std::wstring PageName;
    std::vector<KarbisProcessorGuiElemInfo> Elements;
    void ToJson(JSON::Value& json) const;
};

struct KarbisProcessorGuiInfo {
    std::wstring ProcessorName;
    std::vector<KarbisProcessorGuiPageInfo> Pages;
    bool ParameterValuesChanged = false;
    // Pages without elements are left out.
    void ToJson(JSON::Value& json) const;
};

}  // namespace media
