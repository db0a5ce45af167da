#pragma once

// The two RDS documents: the encoder settings (on/off and the group sequence) and the data it
// transmits. Each writes its JSON form and reads a document whole: FromJson checks every member
// present against its rule first, answers the first fault as a text naming the member and the
// rule and then changes nothing; members left out keep their values.
//
//     {"Enabled": true, "GroupSequence": ["0A", "2A"]}
//     {"PI": "C201", "PS": "KARBIS", "RT": "Now playing", "PTY": 10, "TP": true, "TA": false,
//      "MS": true, "Stereo": true, "AF": [101.7, 99.5]}

#include <cstdint>
#include <string>
#include <vector>

#include "rds/rds_groups.h"

namespace JSON {
class Value;
}

namespace rds {

// A sequence holds at most this many groups.
inline constexpr unsigned kMaxSequence = 32;

struct EncoderSettings {
    bool Enabled = true;
    std::vector<GroupType> GroupSequence{GroupType::G0A, GroupType::G2A};

    bool operator==(const EncoderSettings&) const = default;
    void ToJson(JSON::Value& out) const;
    std::wstring FromJson(const JSON::Value& in);
};

struct TransmitData {
    uint16_t Pi = 0;
    std::wstring Ps;
    std::wstring Rt;
    uint32_t Pty = 0;
    bool Tp = false;
    bool Ta = false;
    bool Ms = true;
    bool Stereo = true;
    // Alternative frequencies in units of 0.1 MHz (1017 is 101.7 MHz).
    std::vector<uint32_t> Af;

    bool operator==(const TransmitData&) const = default;
    void ToJson(JSON::Value& out) const;
    std::wstring FromJson(const JSON::Value& in);
};

// The data in transmitted form; `radioText` in place of the data's own when not null.
ProgrammeData Encode(const TransmitData& data, const std::wstring* radioText = nullptr);

}  // namespace rds
