#pragma once

// An element's parameters described once, one table row each: what the parameter interface
// answers for names, types, ranges and GUI hints is read from the row, the same way for the
// float and the double form of the element.

#include <cstdint>
#include <string>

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

// The descriptive half of the parameter interface read from the element's table. It sits
// between a table-driven element and that element's base, so every such element answers
// names, types, ranges and GUI hints the same way, past the table included. Derived gives
// kNumParameters, a public static Row(index), kParameterNameMethod (named in the error for a
// wrong index), kGuiRowPastTable and kGuiClrPastTable (what an index past the table reads).
template <class T, class Base, class Derived>
class TableParameters : public Base {
public:
    using Base::Base;

    uint32_t GetNumberOfParameters() const override { return Derived::kNumParameters; }
    std::string GetParameterName(uint32_t index) const override {
        if (index >= Derived::kNumParameters)
            this->_ThrowExceptionInvalid(Derived::kParameterNameMethod, "wrong parameter index", index);
        return Derived::Row(index).name;
    }
    ParameterType GetParameterType(uint32_t index) const override {
        return index < Derived::kNumParameters ? ParamRowType<T>(Derived::Row(index)) : ParameterType::None;
    }
    ParameterRange GetParameterRange(uint32_t index) const override {
        return index < Derived::kNumParameters ? ParamRowRange<T>(Derived::Row(index)) : ParameterRange();
    }
    uint32_t GetParameterGuiRow(uint32_t index) const override {
        return index < Derived::kNumParameters ? Derived::Row(index).guiRow : Derived::kGuiRowPastTable;
    }
    float GetParameterGuiWidthFactor(uint32_t index) const override {
        return index < Derived::kNumParameters ? Derived::Row(index).guiWidth : 1.0f;
    }
    uint32_t GetParameterGuiClr(uint32_t index) const override {
        return index < Derived::kNumParameters ? Derived::Row(index).guiColour : Derived::kGuiClrPastTable;
    }
};

}  // namespace audioprocessor
