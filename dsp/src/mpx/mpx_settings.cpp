/*
 * Moves the encoder settings between a JSON object and the parameter block an encoder is built
 * from, and tells whether two sets differ in more than their run-time part. FromJson range-checks
 * input into a copy and commits it whole; ToJson writes the same sixteen keys back. A new setting
 * has to be added to both, to FromJson's key list and, unless it sits in Runtime, to
 * ToCreateParams.
 */
#include "mpx/mpx_settings.h"

#include "json/json_value.h"
#include "rds/document_reader.h"

namespace mpx {

// Overwrites the copy's run-time block with the other's, so that the comparison can only fail on
// the remaining fields: a different GainPilot alone still gives true, a different OutSampleFreq
// gives false.
bool MpxSettings::SameCreation(const MpxSettings& other) const {
    MpxSettings a = *this;
    a.Runtime = other.Runtime;
    return a == other;
}

// RdsSource stays empty here, which means no RDS until the caller sets one.
CreateMpxEncoderParamsBase MpxSettings::ToCreateParams() const {
    CreateMpxEncoderParamsBase p;
    // The cast assigns just the base part of p; the creation fields follow one by one.
    static_cast<MpxEncoderParams&>(p) = Runtime;
    p.InSampleFreq = InSampleFreq;
    p.PreEmphType = PreEmphType;
    p.CutFilterType = CutFilterType;
    p.OutSampleFreq = OutSampleFreq;
    p.Multiple_19K = Multiple_19K;
    p.Quality = Quality;
    return p;
}

void MpxSettings::ToJson(JSON::Value& out) const {
    out[L"ClipperType"] = Runtime.ClipperType;
    out[L"ClipperThreshold"] = Runtime.ClipperThreshold;
    out[L"ClipperHalfRange"] = Runtime.ClipperHalfRange;
    out[L"GainMono"] = Runtime.GainMono;
    out[L"GainPilot"] = Runtime.GainPilot;
    out[L"GainStereo"] = Runtime.GainStereo;
    out[L"GainRds"] = Runtime.GainRds;
    out[L"GainMpx"] = Runtime.GainMpx;
    out[L"Mpx0dbRef"] = Runtime.Mpx0dbRef;
    out[L"RdsChannelShift"] = Runtime.RdsChannelShift;
    out[L"InSampleFreq"] = InSampleFreq;
    out[L"PreEmphType"] = PreEmphType;
    out[L"CutFilterType"] = CutFilterType;
    out[L"OutSampleFreq"] = OutSampleFreq;
    out[L"Multiple_19K"] = Multiple_19K;
    out[L"Quality"] = Quality;
}

std::wstring MpxSettings::FromJson(const JSON::Value& in) {
    rds::DocumentReader r(in, {L"ClipperType", L"ClipperThreshold", L"ClipperHalfRange", L"GainMono", L"GainPilot",
                               L"GainStereo", L"GainRds", L"GainMpx", L"Mpx0dbRef", L"RdsChannelShift",
                               L"InSampleFreq", L"PreEmphType", L"CutFilterType", L"OutSampleFreq",
                               L"Multiple_19K", L"Quality"});
    // Values are read into a copy, so a rejected document leaves this object as it was.
    MpxSettings next = *this;
    MpxEncoderParams& rt = next.Runtime;
    r.OneOf(L"ClipperType", rt.ClipperType, {kClipperOff, kClipperHard, kClipperElastic});
    r.Number(L"ClipperThreshold", rt.ClipperThreshold, -12.0, 3.0);
    r.Number(L"ClipperHalfRange", rt.ClipperHalfRange, 0.0, 12.0);
    r.Number(L"GainMono", rt.GainMono, 0.0, 1.0);
    r.Number(L"GainPilot", rt.GainPilot, 0.0, 0.2);
    r.Number(L"GainStereo", rt.GainStereo, 0.0, 1.0);
    r.Number(L"GainRds", rt.GainRds, 0.0, 0.2);
    r.Number(L"GainMpx", rt.GainMpx, -40.0, 20.0);
    r.Number(L"Mpx0dbRef", rt.Mpx0dbRef, -40.0, 20.0);
    // Whole degrees of one turn; 360 would repeat 0.
    r.Unsigned(L"RdsChannelShift", rt.RdsChannelShift, 0, 359);
    r.OneOf(L"InSampleFreq", next.InSampleFreq, {44100, 48000});
    r.OneOf(L"PreEmphType", next.PreEmphType, {kPreEmphasisNone, kPreEmphasis50us, kPreEmphasis75us});
    r.OneOf(L"CutFilterType", next.CutFilterType, {kCutFilterNone, kCutFilter15kHz});
    // The upper limit is the highest work rate, 48 x 19000 = 912000.
    r.Unsigned(L"OutSampleFreq", next.OutSampleFreq, 128000, 912000);
    r.OneOf(L"Multiple_19K", next.Multiple_19K, {12, 24, 36, 48});
    r.Unsigned(L"Quality", next.Quality, 0, 7);
    // Checked once after all reads; an empty return string means the settings were taken over.
    if (!r.Ok())
        return r.Error();
    *this = next;
    return {};
}

}  // namespace mpx
