#pragma once

// The parameter model shared by every element: the kind of a parameter and its value range.

#include <cstdint>
#include <string>
#include <string_view>

namespace audioprocessor {

enum class ParameterType : uint32_t {
    None = 0,          // no parameter, or unknown
    Enum32 = 1,        // settable enumeration, a 32-bit value with a name per value
    ConstEnum32 = 2,   // read-only enumeration (a state the element reports)
    Int32 = 3,
    Int64 = 4,
    Float32 = 5,
    Float64 = 6,
    ConstFloat32 = 7,  // read-only float (a measurement)
    ConstFloat64 = 8,
};

// The names are the texts the settings JSON carries. A value without a name gives the empty
// text; a text that names no type gives None.
const std::wstring& ParameterTypeEnumToName(ParameterType type);
ParameterType ParameterTypeNameToEnum(std::wstring_view name);

// Minimum and maximum of one parameter in its own type; the four forms share one storage. The
// default is the zero range, which reads as 0 to 0 in every form.
struct ParameterRange {
    struct Int32Pair {
        int32_t min;
        int32_t max;
    };
    struct Int64Pair {
        int64_t min;
        int64_t max;
    };
    struct Float32Pair {
        float min;
        float max;
    };
    struct Float64Pair {
        double min;
        double max;
    };
    union {
        Int64Pair i64;  // first, so that the zero range clears all 16 bytes
        Int32Pair i32;  // Enum32, ConstEnum32, Int32
        Float32Pair f32;  // Float32, ConstFloat32
        Float64Pair f64;  // Float64, ConstFloat64
    };

    ParameterRange() : i64{0, 0} {}
    static ParameterRange OfInt32(int32_t min, int32_t max) {
        ParameterRange r;
        r.i32 = {min, max};
        return r;
    }
    static ParameterRange OfInt64(int64_t min, int64_t max) {
        ParameterRange r;
        r.i64 = {min, max};
        return r;
    }
    static ParameterRange OfFloat32(float min, float max) {
        ParameterRange r;
        r.f32 = {min, max};
        return r;
    }
    static ParameterRange OfFloat64(double min, double max) {
        ParameterRange r;
        r.f64 = {min, max};
        return r;
    }
    // The float range for a float element, the double range for a double element.
    template <class T>
    static ParameterRange Of(T min, T max);
};

template <>
inline ParameterRange ParameterRange::Of<float>(float min, float max) {
    return OfFloat32(min, max);
}
template <>
inline ParameterRange ParameterRange::Of<double>(double min, double max) {
    return OfFloat64(min, max);
}

// The settable floating type of a float or a double element.
template <class T>
inline constexpr ParameterType kFloatParameterType = ParameterType::None;
template <>
inline constexpr ParameterType kFloatParameterType<float> = ParameterType::Float32;
template <>
inline constexpr ParameterType kFloatParameterType<double> = ParameterType::Float64;

}  // namespace audioprocessor
