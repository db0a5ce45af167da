#pragma once

// The MPX encoder's settings document: the run-time block, which a running encoder takes at
// once, and the creation fields, which need a new encoder. One flat object with the fields'
// own names:
//
//     {"ClipperType": 2, "ClipperThreshold": -0.01, "ClipperHalfRange": 1.0, "GainMono": 0.8,
//      "GainPilot": 0.08, "GainStereo": 0.8, "GainRds": 0.07, "GainMpx": 0.0, "Mpx0dbRef": -12.0,
//      "RdsChannelShift": 0, "InSampleFreq": 48000, "PreEmphType": 1, "CutFilterType": 1,
//      "OutSampleFreq": 192000, "Multiple_19K": 12, "Quality": 4}
//
// FromJson checks every member present first, answers the first fault as a text naming the
// member and its rule and then changes nothing; members left out keep their values.

#include <cstdint>
#include <string>

#include "mpx/mpx_encoder.h"

namespace JSON {
class Value;
}

namespace mpx {

struct MpxSettings {
    MpxEncoderParams Runtime;
    uint32_t InSampleFreq = 48000;
    uint32_t PreEmphType = kPreEmphasis50us;
    uint32_t CutFilterType = kCutFilter15kHz;
    uint32_t OutSampleFreq = 192000;
    uint32_t Multiple_19K = 12;
    uint32_t Quality = 4;

    bool operator==(const MpxSettings&) const = default;
    // Whether both build the same encoder (the run-time block aside).
    bool SameCreation(const MpxSettings& other) const;
    // The creation record (without RDS source).
    CreateMpxEncoderParamsBase ToCreateParams() const;

    void ToJson(JSON::Value& out) const;
    std::wstring FromJson(const JSON::Value& in);
};

}  // namespace mpx
