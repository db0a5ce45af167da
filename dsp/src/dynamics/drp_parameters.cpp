/*
 * Holds the settings of the dynamic range processor as plain records that can be filled from a
 * built-in set, checked, compared and carried to and from JSON. Reading works the same way in each
 * sub-record: the old values are saved, the members are read one by one straight into the fields,
 * and Check then judges the record as a whole, restoring the old values if it fails. DrpParameters
 * joins the sub-records with the bypass flag and leaves reading and checking of each to the
 * sub-record itself. Enumerations travel as names, through the dictionaries and convertors defined
 * here.
 */
#include "dynamics/drp_parameters.h"

#include <cfloat>
#include <cmath>

#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace dsp {

namespace {

cmn::EnumConvert::NameMap BiquadTypeNames() {
    cmn::EnumConvert::NameMap names;
    // BND is taken as the last type both here and in DrpFilterParameters::Check, so a type added
    // after it needs both places changed.
    for (uint32_t t = 0; t <= uint32_t(BiquadFilterType::BND); ++t)
        names[t] = BiquadFilterTypeEnumToName(BiquadFilterType(t));
    return names;
}

std::wstring BiquadTypeToName(BiquadFilterType type) {
    return biquad_type_dict.ToName(type);
}

BiquadFilterType BiquadTypeFromName(std::wstring_view const& name) {
    return biquad_type_dict.ToValue(name, BiquadFilterType::Off);
}

// One JSON member of a sub-record: read into `field` when present and readable; otherwise the
// default (useDefaults) or nothing. Numbers outside the float range count as unreadable.
class DrpJsonReader {
public:
    DrpJsonReader(const JSON::Value& in, bool useDefaults) : _in(in), _useDefaults(useDefaults) {}

    void Number(const wchar_t* key, float& field, float def) {
        try {
            const JSON::Value* v = _in.Find(key);
            if (v != nullptr) {
                const double d = double(*v);
                // The range is tested before the cast, since a double beyond the float range
                // cannot be converted. 1e39 or an infinity therefore falls back to the default, or
                // leaves the field alone, while a NaN is stored and makes the record's Check fail,
                // which undoes the whole read.
                if (std::isnan(d) || std::fabs(d) <= double(FLT_MAX)) {
                    field = float(d);
                    return;
                }
            }
        } catch (const JSON::Exception&) {
        }
        if (_useDefaults)
            field = def;
    }

    template <class E>
    void Name(const wchar_t* key, E& field, const EnumNameConvertor<E>& convertor) {
        try {
            const JSON::Value* v = _in.Find(key);
            if (v != nullptr) {
                // The conversion runs before the assignment, so if it throws, the field still has
                // its old value.
                field = convertor.toValue(std::wstring_view(*v));
                return;
            }
        } catch (const JSON::Exception&) {
        }
        if (_useDefaults)
            field = convertor.defaultValue;
    }

private:
    const JSON::Value& _in;
    bool _useDefaults;
};

// Needed beside the comparisons in the curve's Check, because an infinity can satisfy them: a gate
// threshold of minus infinity is below every limit.
bool DrpAllFinite(std::initializer_list<float> values) {
    for (float v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The sub-record's member, or null when absent (or when `in` is no object).
const JSON::Value* DrpMember(const JSON::Value& in, const wchar_t* key) {
    try {
        return in.Find(key);
    } catch (const JSON::Exception&) {
        return nullptr;
    }
}

}  // namespace

// ToJson writes these names and FromJson looks them up, so renaming an entry breaks the match with
// settings already stored.
const cmn::EnumConvert drp_curve_type_dict({{0, L"Fix_0dB"}, {1, L"Fix_1_1"}});
const cmn::EnumConvert biquad_type_dict(BiquadTypeNames());

std::wstring DrpCurveType2String(DrpCurveType type) {
    return drp_curve_type_dict.ToName(type);
}

DrpCurveType String2DrpCurveType(std::wstring_view const& name) {
    return drp_curve_type_dict.ToValue(name, DrpCurveType::Fix_0dB);
}

// The convertors store function addresses; the dictionaries are consulted only when a conversion
// runs.
const EnumNameConvertor<DrpCurveType> drp_curve_type_convertor{DrpCurveType::Fix_0dB, &DrpCurveType2String,
                                                               &String2DrpCurveType};
const EnumNameConvertor<BiquadFilterType> biquad_type_convertor{BiquadFilterType::Off, &BiquadTypeToName,
                                                                &BiquadTypeFromName};

// ---- filter

void DrpFilterParameters::Init(DrpParSet set) {
    type = BiquadFilterType::Off;
    // A fraction of the sample rate, not Hz: at 48000 Hz these are about 80 and 100 Hz, and they
    // move with the rate.
    freq = set == DrpParSet::Set1 ? 0.0016666667f : 0.0020833334f;
    gainDb = 0.0f;
    qual = 1.0f;
    shelfDb = -40.0f;
}

bool DrpFilterParameters::Check() const {
    // The frequency must lie strictly between 0 and half the sample rate, while the other ranges
    // include their ends. A NaN fails its comparison and so is refused.
    return uint32_t(type) <= uint32_t(BiquadFilterType::BND) && freq > 0.0f && freq < 0.5f && gainDb >= -40.0f &&
           gainDb <= 40.0f && qual >= 0.01f && qual <= 100.0f && shelfDb >= -70.0f && shelfDb <= 0.0f;
}

bool DrpFilterParameters::operator==(const DrpFilterParameters& o) const {
    return type == o.type && freq == o.freq && gainDb == o.gainDb && qual == o.qual;
}

void DrpFilterParameters::ToJson(JSON::Value& out) const {
    out[L"Type"] = biquad_type_convertor.toName(type);
    out[L"Qual"] = double(qual);
    out[L"Freq"] = double(freq);
    out[L"Gain"] = double(gainDb);
}

bool DrpFilterParameters::FromJson(const JSON::Value& in, bool useDefaults) {
    // The reader overwrites the fields as it goes, so this copy is the only way back. A Gain of 50
    // exceeds the limit of 40 and also undoes a valid Qual read before it.
    const DrpFilterParameters old = *this;
    DrpJsonReader r(in, useDefaults);
    r.Name(L"Type", type, biquad_type_convertor);
    r.Number(L"Qual", qual, 1.0f);
    r.Number(L"Freq", freq, 0.0020833334f);
    r.Number(L"Gain", gainDb, 0.0f);
    if (Check())
        return true;
    *this = old;
    return false;
}

// ---- time

void DrpTimeParameters::Init(DrpParSet set) {
    attackMs = 0.3f;
    releaseMs = set == DrpParSet::Set1 ? 26.0f : 20.0f;
    ngDelayMs = 500.0f;
}

bool DrpTimeParameters::Check() const {
    // Zero is refused. There is no upper limit here; the control chain clamps a very long hold
    // when it converts it to samples.
    return attackMs > 0.0f && releaseMs > 0.0f && ngDelayMs > 0.0f;
}

bool DrpTimeParameters::operator==(const DrpTimeParameters& o) const {
    return attackMs == o.attackMs && releaseMs == o.releaseMs && ngDelayMs == o.ngDelayMs;
}

void DrpTimeParameters::ToJson(JSON::Value& out) const {
    out[L"Attack"] = double(attackMs);
    out[L"Release"] = double(releaseMs);
    out[L"NgDelay"] = double(ngDelayMs);
}

bool DrpTimeParameters::FromJson(const JSON::Value& in, bool useDefaults) {
    const DrpTimeParameters old = *this;
    DrpJsonReader r(in, useDefaults);
    r.Number(L"Attack", attackMs, 0.3f);
    r.Number(L"Release", releaseMs, 20.0f);
    r.Number(L"NgDelay", ngDelayMs, 500.0f);
    // With useDefaults off, absent members keep their present values, so the check covers a mix of
    // old and new ones.
    if (Check())
        return true;
    *this = old;
    return false;
}

// ---- curve

void DrpCurveParameters::Init(DrpParSet set) {
    const bool one = set == DrpParSet::Set1;
    // The thresholds below are offsets from this level: in Set0 the limiter starts at -12 - 12 =
    // -24 dB and the gate at -12 - 50 = -62 dB.
    referenceLevel = -12.0f;
    thresholdLimitter = one ? -4.0f : -12.0f;
    thresholdCompressor = one ? -34.0f : -32.0f;
    thresholdExpander = one ? -39.7f : -38.0f;
    thresholdGate = one ? -89.0f : -50.0f;
    // Slopes are output dB per input dB: at 0.25, a rise of 4 dB comes out as 1 dB; at 3.0, a fall
    // of 1 dB comes out as 3 dB.
    slopeLimitter = one ? 0.001f : 0.05f;
    slopeCompressor = one ? 0.2f : 0.25f;
    slopeExpander = one ? 1.2f : 3.0f;
    curveType = DrpCurveType::Fix_0dB;
}

bool DrpCurveParameters::Check() const {
    if (!DrpAllFinite({referenceLevel, thresholdLimitter, thresholdCompressor, thresholdExpander, thresholdGate,
                    slopeLimitter, slopeCompressor, slopeExpander}))
        return false;
    // The limits apply to the absolute levels, so a limiter threshold of +6 passes with a
    // reference of -12, being -6 dB.
    const float limiterLevel = referenceLevel + thresholdLimitter;
    const float gateLevel = referenceLevel + thresholdGate;
    // CurveTarget depends on this order of the thresholds; the gate is not part of it. The slopes
    // must differ strictly, so a limiter as steep as the compressor is refused.
    return referenceLevel <= 0.0f && slopeLimitter > 0.0f && slopeLimitter < slopeCompressor &&
           slopeCompressor < 1.0f && slopeExpander > 1.0f && limiterLevel <= 0.0f && gateLevel <= 0.0f &&
           thresholdExpander <= thresholdCompressor && thresholdCompressor <= thresholdLimitter;
}

bool DrpCurveParameters::operator==(const DrpCurveParameters& o) const {
    return referenceLevel == o.referenceLevel && thresholdLimitter == o.thresholdLimitter &&
           thresholdCompressor == o.thresholdCompressor && thresholdExpander == o.thresholdExpander &&
           thresholdGate == o.thresholdGate && slopeLimitter == o.slopeLimitter &&
           slopeCompressor == o.slopeCompressor && slopeExpander == o.slopeExpander && curveType == o.curveType;
}

void DrpCurveParameters::ToJson(JSON::Value& out) const {
    out[L"ReferenceLevel"] = double(referenceLevel);
    out[L"ThresholdLimitter"] = double(thresholdLimitter);
    out[L"ThresholdCompressor"] = double(thresholdCompressor);
    out[L"ThresholdExpander"] = double(thresholdExpander);
    out[L"ThresholdGate"] = double(thresholdGate);
    out[L"SlopeLimitter"] = double(slopeLimitter);
    out[L"SlopeCompressor"] = double(slopeCompressor);
    out[L"SlopeExpander"] = double(slopeExpander);
    out[L"CurveType"] = drp_curve_type_convertor.toName(curveType);
}

bool DrpCurveParameters::FromJson(const JSON::Value& in, bool useDefaults) {
    const DrpCurveParameters old = *this;
    DrpJsonReader r(in, useDefaults);
    r.Number(L"ReferenceLevel", referenceLevel, -12.0f);
    r.Number(L"ThresholdLimitter", thresholdLimitter, -12.0f);
    r.Number(L"ThresholdCompressor", thresholdCompressor, -32.0f);
    r.Number(L"ThresholdExpander", thresholdExpander, -38.0f);
    r.Number(L"ThresholdGate", thresholdGate, -50.0f);
    r.Number(L"SlopeLimitter", slopeLimitter, 0.05f);
    r.Number(L"SlopeCompressor", slopeCompressor, 0.25f);
    r.Number(L"SlopeExpander", slopeExpander, 3.0f);
    r.Name(L"CurveType", curveType, drp_curve_type_convertor);
    // The limits tie members together, so related ones have to arrive in the same object. On Set0
    // values without defaults, a ThresholdCompressor of -10 alone is refused, being above the
    // limiter's -12, but passes along with a ThresholdLimitter of -5.
    if (Check())
        return true;
    *this = old;
    return false;
}

// ---- the whole set

void DrpParameters::Init(DrpParSet set) {
    filter.Init(set);
    time.Init(set);
    curve.Init(set);
    // Set1 is the set that starts out processing.
    bypass = set != DrpParSet::Set1;
}

bool DrpParameters::Check() const {
    return filter.Check() && time.Check() && curve.Check();
}

bool DrpParameters::operator==(const DrpParameters& o) const {
    return bypass == o.bypass && filter == o.filter && time == o.time && curve == o.curve;
}

void DrpParameters::ToJson(JSON::Value& out) const {
    filter.ToJson(out[L"Filter"]);
    time.ToJson(out[L"Time"]);
    curve.ToJson(out[L"Curve"]);
    out[L"Bypass"] = bypass;
}

bool DrpParameters::FromJson(const JSON::Value& in, bool useDefaults) {
    // Each sub-record is read even after an earlier one failed, since the call stands before "&&
    // ok". False therefore does not mean nothing changed: with a bad Curve, a valid Filter and
    // Time stay in force. An absent sub-record is no failure.
    bool ok = true;
    if (const JSON::Value* v = DrpMember(in, L"Filter"))
        ok = filter.FromJson(*v, useDefaults) && ok;
    else if (useDefaults)
        filter.Init(DrpParSet::Set0);
    if (const JSON::Value* v = DrpMember(in, L"Time"))
        ok = time.FromJson(*v, useDefaults) && ok;
    else if (useDefaults)
        time.Init(DrpParSet::Set0);
    if (const JSON::Value* v = DrpMember(in, L"Curve"))
        ok = curve.FromJson(*v, useDefaults) && ok;
    else if (useDefaults)
        curve.Init(DrpParSet::Set0);
    // An unreadable flag is treated like an absent one and does not affect the result returned.
    bool readBypass = false;
    if (const JSON::Value* v = DrpMember(in, L"Bypass")) {
        try {
            bypass = bool(*v);
            readBypass = true;
        } catch (const JSON::Exception&) {
        }
    }
    if (!readBypass && useDefaults)
        bypass = true;
    return ok;
}

}  // namespace dsp
