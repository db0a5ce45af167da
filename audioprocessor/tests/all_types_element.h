/*
 * Provides a pass-through element whose parameters exist only to be written and read back, and a
 * second element that does no processing, as fixtures for parameter and setup tests. Tests reach
 * the values in two ways: through the parameter methods, or through the public fields, which
 * bypasses the setters' checks. The index enum, the name and type tables and the range switch have
 * to agree entry by entry. The scalar getters and setters pick their field by the parameter's
 * type, so they rely on the type table giving each type only once.
 */
#pragma once

// A float element with one parameter of every type and two parameter groups, for the settings
// form, the exception texts and the processor-wide parameter path.

#include <cstdint>
#include <string>
#include <string_view>

#include "audioprocessor/typical-element-bases.h"

namespace audioprocessor_test {

using namespace audioprocessor;

class AllTypesElement : public SingleDstSingleSrcBasicElement<float> {
public:
    // The enumerators index the tables in GetParameterName() and GetParameterType(). A new
    // parameter goes before kParams, which then counts it (9 now), and needs a row in both tables.
    enum Index : uint32_t { kMode, kState, kCount, kBig, kLevel, kFine, kMeter, kMeterD, kNothing, kParams };

    AllTypesElement(AArranger& arranger, std::string_view const& name, uint32_t numch)
        : SingleDstSingleSrcBasicElement<float>(arranger, name, numch) {}

    ElementType GetElementType() const override { return ElementType::Gain; }
    std::string GetDescription() const override { return "All parameter types"; }
    void _ProvideOutputBlockForSource() override {
        // The pull comes first because the output is taken from _inBlock. Samples pass unchanged,
        // so no parameter value affects the audio.
        _PullSourceBlock();
        _block = _inBlock;
    }

    uint32_t GetNumberOfParameters() const override { return kParams; }
    std::string GetParameterName(uint32_t i) const override {
        static const char* const kNames[] = {"Mode", "State", "Count", "Big", "Level",
                                             "Fine", "Meter", "MeterD", "Nothing"};
        // An index past the table has to stop here, since the return below reads kNames[i]
        // unchecked. GetParameterType() answers the same index with ParameterType::None instead of
        // throwing.
        if (i >= kParams)
            _ThrowExceptionInvalid("AllTypesElement::GetParameterName()", "wrong parameter index", i);
        return kNames[i];
    }
    ParameterType GetParameterType(uint32_t i) const override {
        static const ParameterType kTypes[] = {ParameterType::Enum32,  ParameterType::ConstEnum32,
                                               ParameterType::Int32,   ParameterType::Int64,
                                               ParameterType::Float32, ParameterType::Float64,
                                               ParameterType::ConstFloat32, ParameterType::ConstFloat64,
                                               ParameterType::None};
        return i < kParams ? kTypes[i] : ParameterType::None;
    }
    ParameterRange GetParameterRange(uint32_t i) const override {
        switch (i) {
        case kMode:
        case kState:
            return ParameterRange::OfInt32(0, 2);
        case kCount:
            return ParameterRange::OfInt32(-10, 10);
        case kBig:
            // The limits of ±2^50 lie far outside 32 bits, yet a double still holds each integer
            // between them exactly, as it does up to 2^53.
            return ParameterRange::OfInt64(-(int64_t(1) << 50), int64_t(1) << 50);
        case kLevel:
        case kMeter:
            return ParameterRange::OfFloat32(-30.0f, 30.0f);
        case kFine:
        case kMeterD:
            return ParameterRange::OfFloat64(-1.0, 1.0);
        default:
            return ParameterRange();
        }
    }
    // Level alone departs from 0, 1.0 and 0 in this method and the next two, so a list that mixes
    // up indices or drops these values is noticed.
    uint32_t GetParameterGuiRow(uint32_t i) const override { return i == kLevel ? 2 : 0; }
    float GetParameterGuiWidthFactor(uint32_t i) const override { return i == kLevel ? 0.5f : 1.0f; }
    uint32_t GetParameterGuiClr(uint32_t i) const override { return i == kLevel ? 0xFF0000u : 0; }
    bool DoesElementHaveBuiltinParameterCheck() const override { return builtinCheck; }
    // State, Big, Fine, the meters and both groups keep their current values.
    void SetDefaultParameterValues() override {
        mode = 0;
        count = 0;
        level = 0;
    }

    // Three parameters share the int32_t form and are told apart by type. For an index of another
    // type, v stays untouched and the result is false.
    bool GetParameterValue(uint32_t i, int32_t& v) const override {
        if (_CheckParameterIndexAndType(i, ParameterType::Enum32))
            v = mode;
        else if (_CheckParameterIndexAndType(i, ParameterType::ConstEnum32))
            v = state;
        else if (_CheckParameterIndexAndType(i, ParameterType::Int32))
            v = count;
        else
            return false;
        return true;
    }
    bool GetParameterValue(uint32_t i, int64_t& v) const override {
        if (!_CheckParameterIndexAndType(i, ParameterType::Int64))
            return false;
        v = big;
        return true;
    }
    bool GetParameterValue(uint32_t i, float& v) const override {
        if (_CheckParameterIndexAndType(i, ParameterType::Float32))
            v = level;
        else if (_CheckParameterIndexAndType(i, ParameterType::ConstFloat32))
            v = meter;
        else
            return false;
        // With refuseReads set, a read of Level or Meter reports failure, although v has been
        // assigned by then.
        return !refuseReads;
    }
    bool GetParameterValue(uint32_t i, double& v) const override {
        if (_CheckParameterIndexAndType(i, ParameterType::Float64))
            v = fine;
        else if (_CheckParameterIndexAndType(i, ParameterType::ConstFloat64))
            v = meterD;
        else
            return false;
        return true;
    }
    // "Auto" (2) is refused while Count is 0: it depends on a parameter set after it.
    bool SetParameterValue(uint32_t i, const int32_t& v) override {
        if (_CheckParameterIndexAndType(i, ParameterType::Enum32)) {
            // Count is looked at only at the moment of this call: with Count at 5, Mode 2 is
            // accepted, and a later Count of 0 does not undo it.
            if (v < 0 || v > 2 || (v == 2 && count == 0))
                return false;
            mode = v;
        } else if (_CheckParameterIndexAndType(i, ParameterType::Int32)) {
            // There is no range test here: -50 would be stored as it is, so keeping Count within
            // -10..10 is left to the caller.
            count = v;
        } else {
            // State ends up here too: it has a branch in the getter but none in this setter.
            return false;
        }
        return true;
    }
    bool SetParameterValue(uint32_t i, const int64_t& v) override {
        if (!_CheckParameterIndexAndType(i, ParameterType::Int64))
            return false;
        big = v;
        return true;
    }
    bool SetParameterValue(uint32_t i, const float& v) override {
        if (!_CheckParameterIndexAndType(i, ParameterType::Float32))
            return false;
        level = v;
        return true;
    }
    bool SetParameterValue(uint32_t i, const double& v) override {
        if (!_CheckParameterIndexAndType(i, ParameterType::Float64))
            return false;
        fine = v;
        return true;
    }
    uint32_t GetEnumParameterNumValues(uint32_t) const override { return 3; }
    std::string EnumParameterToString(uint32_t, int32_t v) const override {
        static const char* const kModes[] = {"Off", "On", "Auto"};
        // Both ends are tested because v may be any int32_t and would otherwise index outside
        // kModes.
        return v >= 0 && v <= 2 ? kModes[v] : "";
    }
    int32_t EnumParameterToValue(uint32_t i, std::string_view name) const override {
        // Searches through EnumParameterToString(), so both directions share one name table. The
        // comparison is exact, including case.
        for (int32_t v = 0; v <= 2; ++v)
            if (EnumParameterToString(i, v) == name)
                return v;
        // This call must not return, since nothing after it supplies a result.
        _ThrowExceptionInvalid("AllTypesElement::EnumParameterToValue()", "unknown enumeration name", i);
    }

    uint32_t GetNumberOfParamGroups() const override { return 2; }
    const char* GetParamGroupName(uint32_t g) const override { return g == 0 ? "Curve" : g == 1 ? "Shape" : nullptr; }
    ParameterType GetParamGroupType(uint32_t g) const override {
        return g == 0 ? ParameterType::Float32 : g == 1 ? ParameterType::Float64 : ParameterType::None;
    }
    // The sizes have to match the curve and shape arrays and the name tables below; the group
    // setters repeat them as the literals 3 and 2.
    uint32_t GetParamGroupSize(uint32_t g) const override { return g == 0 ? 3 : g == 1 ? 2 : 0; }
    const char* GetGroupParamName(uint32_t g, uint32_t k) const override {
        static const char* const kCurve[] = {"a", "b", "c"};
        static const char* const kShape[] = {"x", "y"};
        if (g == 0 && k < 3)
            return kCurve[k];
        if (g == 1 && k < 2)
            return kShape[k];
        return nullptr;
    }
    bool GetParamGroupValues(uint32_t g, const float*& values) const override {
        if (!_CheckParGroupIndexAndType(g, ParameterType::Float32))
            return false;
        // Hands out the element's own array, not a copy, so the pointer is valid as long as the
        // element and shows later writes.
        values = curve;
        return true;
    }
    bool GetParamGroupValues(uint32_t g, const double*& values) const override {
        if (!_CheckParGroupIndexAndType(g, ParameterType::Float64))
            return false;
        values = shape;
        return true;
    }
    bool SetParamGroupValues(uint32_t g, const float* values) override {
        if (!_CheckParGroupIndexAndType(g, ParameterType::Float32))
            return false;
        // The caller must supply three readable values; neither the length nor any range is
        // checked.
        for (int k = 0; k < 3; ++k)
            curve[k] = values[k];
        return true;
    }
    bool SetParamGroupValues(uint32_t g, const double* values) override {
        if (!_CheckParGroupIndexAndType(g, ParameterType::Float64))
            return false;
        for (int k = 0; k < 2; ++k)
            shape[k] = values[k];
        return true;
    }

    int32_t mode = 0;
    // State, Meter and MeterD have no setter, so their nonzero starting values let a successful
    // read be told from a zeroed variable.
    int32_t state = 1;
    int32_t count = 0;
    int64_t big = 0;
    float level = 0;
    double fine = 0;
    float meter = -12.5f;
    double meterD = 0.25;
    float curve[3] = {0, 0, 0};
    double shape[2] = {0, 0};
    // When set, the arranger leaves the checking to the element and does not clamp: Level then
    // takes 100 although its range ends at 30.
    bool builtinCheck = false;
    bool refuseReads = false;
};

// An element that overrides none of the optional operations.
class BareElement : public SingleDstSingleSrcBasicElement<float> {
public:
    using SingleDstSingleSrcBasicElement<float>::SingleDstSingleSrcBasicElement;
    ElementType GetElementType() const override { return ElementType::Undefined; }
    std::string GetDescription() const override { return "Bare"; }
    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    // Pulls no source and sets no block, so this element suits setup tests, not processing.
    void _ProvideOutputBlockForSource() override {}
};

}  // namespace audioprocessor_test
