#pragma once

// An element's parameters described once, one table row each: what the parameter interface
// answers for names, types, ranges and GUI hints is read from the row, the same way for the
// float and the double form of the element.

#include <cstdint>

#include "audioprocessor/parameter-type.h"

namespace audioprocessor {

enum class ParamKind : uint8_t {
    Enum,   // Enum32, range as integers
    Float,  // Float32 or Float64, settable
    Meter,  // ConstFloat32 or ConstFloat64, read-only
};

struct ParamRow {
    const char* name;
    ParamKind kind;
    double min;
    double max;
    uint32_t guiRow;
    float guiWidth;
    uint32_t guiColour = 0;
};

// The row's type in an element over T.
template <class T>
ParameterType ParamRowType(const ParamRow& row) {
    switch (row.kind) {
        case ParamKind::Enum: return ParameterType::Enum32;
        case ParamKind::Float: return kFloatParameterType<T>;
        case ParamKind::Meter:
            return kFloatParameterType<T> == ParameterType::Float32 ? ParameterType::ConstFloat32
                                                                     : ParameterType::ConstFloat64;
    }
    return ParameterType::None;
}

template <class T>
ParameterRange ParamRowRange(const ParamRow& row) {
    if (row.kind == ParamKind::Enum)
        return ParameterRange::OfInt32(int32_t(row.min), int32_t(row.max));
    return ParameterRange::Of<T>(T(row.min), T(row.max));
}

// A value clamped to the row's range (NaN stays NaN: the caller refuses it first).
template <class T>
T ClampToRow(const ParamRow& row, T v) {
    return v < T(row.min) ? T(row.min) : v > T(row.max) ? T(row.max) : v;
}

}  // namespace audioprocessor
