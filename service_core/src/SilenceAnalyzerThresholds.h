#pragma once

// The four settings of the silence detector: a signal counts as lost once its level stays at or
// below the deactivation level for the deactivation time, and as present again once it stays
// above the activation level for the activation time (-52 dB to go away, -45 dB to come back).
//
//     {"SignalDeactivationTime": 5000, "SignalActivationTime": 2000,
//      "SignalActivationLevel": -45.0, "SignalDeactivationLevel": -52.0}

#include <cstdint>

namespace JSON {
class Value;
}

namespace Core {

struct SilenceAnalyzerThresholds {
    uint32_t SignalDeactivationTime = 5000;  // ms
    uint32_t SignalActivationTime = 2000;    // ms
    float SignalActivationLevel = -45.0f;    // dBFS
    float SignalDeactivationLevel = -52.0f;  // dBFS

    // Writes the four keys into the object.
    void GetToJson(JSON::Value& json) const;
    // Reads each key that is present and convertible, keeps the others; always true.
    bool SetFromJson(const JSON::Value& json);

    bool operator==(const SilenceAnalyzerThresholds& other) const {
        return SignalActivationLevel == other.SignalActivationLevel &&
               SignalDeactivationLevel == other.SignalDeactivationLevel &&
               SignalActivationTime == other.SignalActivationTime &&
               SignalDeactivationTime == other.SignalDeactivationTime;
    }
    bool operator!=(const SilenceAnalyzerThresholds& other) const { return !(*this == other); }
};

}  // namespace Core
