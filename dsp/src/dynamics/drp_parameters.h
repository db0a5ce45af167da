#pragma once

// Settings of the dynamic range processor's gain computer (DrpControlChain): the side-chain
// filter, the detector and hold times, and the static curve, each a record that validates,
// compares and reads and writes its JSON form; two built-in sets; the curve types and their
// names.
//
//     dsp::DrpParameters p;
//     p.Init(dsp::DrpParSet::Set0);
//     if (!p.FromJson(json, false)) ...   // the sub-records that failed kept their values
//     p.ToJson(out);

#include <cstdint>
#include <string>
#include <string_view>

#include "filters/biquad.h"

namespace JSON {
class Value;
}
namespace cmn {
class EnumConvert;
}

namespace dsp {

// How the static curve is anchored.
enum class DrpCurveType : uint32_t {
    Fix_0dB = 0,  // the reference level leaves at the reference level
    Fix_1_1 = 1,  // unity gain from the expander threshold up to the compressor threshold
};

// The name ("Fix_0dB", "Fix_1_1"); empty for a value outside the table.
std::wstring DrpCurveType2String(DrpCurveType type);
// The type named exactly (case included); Fix_0dB for any other text.
DrpCurveType String2DrpCurveType(std::wstring_view const& name);

// A two-way conversion between an enumeration and its names, with the value that an unknown
// name reads as.
template <class E>
struct EnumNameConvertor {
    E defaultValue;
    std::wstring (*toName)(E);
    E (*toValue)(std::wstring_view const&);
};

// The name tables, built at program start.
extern const cmn::EnumConvert drp_curve_type_dict;
extern const cmn::EnumConvert biquad_type_dict;

extern const EnumNameConvertor<DrpCurveType> drp_curve_type_convertor;
extern const EnumNameConvertor<BiquadFilterType> biquad_type_convertor;

// The built-in parameter sets: Set1, or any other value (Set0).
enum class DrpParSet : uint32_t {
    Set0 = 0,
    Set1 = 1,
};

// The side-chain filter. Valid: a type of the table, 0 < freq < 0.5, gain -40 ... 40 dB,
// quality 0.01 ... 100, shelf -70 ... 0 dB.
struct DrpFilterParameters {
    BiquadFilterType type = BiquadFilterType::Off;
    float freq = 0.0020833334f;  // corner frequency / sample rate
    float gainDb = 0.0f;
    float qual = 1.0f;
    float shelfDb = -40.0f;  // not part of the JSON form nor of the comparison

    void Init(DrpParSet set);
    bool Check() const;
    bool operator==(const DrpFilterParameters& other) const;
    // "Type" (its name), "Qual", "Freq", "Gain".
    void ToJson(JSON::Value& out) const;
    // A key that is missing or cannot be read takes its default (useDefaults) or stays; an
    // invalid result restores every field and gives false.
    bool FromJson(const JSON::Value& in, bool useDefaults);
};

// Detector and hold times in milliseconds, each above 0.
struct DrpTimeParameters {
    float attackMs = 0.3f;
    float releaseMs = 20.0f;
    float ngDelayMs = 500.0f;

    void Init(DrpParSet set);
    bool Check() const;
    bool operator==(const DrpTimeParameters& other) const;
    // "Attack", "Release", "NgDelay".
    void ToJson(JSON::Value& out) const;
    bool FromJson(const JSON::Value& in, bool useDefaults);
};

// The static curve: thresholds in dB relative to the reference level, slopes in output dB per
// input dB. Valid: every number finite; referenceLevel <= 0; 0 < slopeLimitter < slopeCompressor
// < 1; slopeExpander > 1; referenceLevel + thresholdLimitter <= 0; referenceLevel + thresholdGate
// <= 0; thresholdExpander <= thresholdCompressor <= thresholdLimitter.
struct DrpCurveParameters {
    float referenceLevel = -12.0f;
    float thresholdLimitter = -12.0f;
    float thresholdCompressor = -32.0f;
    float thresholdExpander = -38.0f;
    float thresholdGate = -50.0f;
    float slopeLimitter = 0.05f;
    float slopeCompressor = 0.25f;
    float slopeExpander = 3.0f;
    DrpCurveType curveType = DrpCurveType::Fix_0dB;

    void Init(DrpParSet set);
    bool Check() const;
    bool operator==(const DrpCurveParameters& other) const;
    // "ReferenceLevel", "ThresholdLimitter", "ThresholdCompressor", "ThresholdExpander",
    // "ThresholdGate", "SlopeLimitter", "SlopeCompressor", "SlopeExpander", "CurveType".
    void ToJson(JSON::Value& out) const;
    bool FromJson(const JSON::Value& in, bool useDefaults);
};

struct DrpParameters {
    DrpFilterParameters filter;
    DrpTimeParameters time;
    DrpCurveParameters curve;
    bool bypass = true;

    void Init(DrpParSet set);
    bool Check() const;
    bool operator==(const DrpParameters& other) const;
    // "Filter", "Time", "Curve" (objects) and "Bypass" (boolean).
    void ToJson(JSON::Value& out) const;
    // Each sub-record present is read as above; one absent takes the set-0 values (useDefaults)
    // or stays; "Bypass" absent or not readable becomes true (useDefaults) or stays. True only
    // if every sub-record present was read.
    bool FromJson(const JSON::Value& in, bool useDefaults);
};

}  // namespace dsp
