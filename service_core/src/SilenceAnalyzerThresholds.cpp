/*
 * Converts the four thresholds to and from a JSON object under the same key names, so SetFromJson
 * can take back what GetToJson wrote. Reading is a partial update: an object holding one key
 * changes one field.
 */
#include "SilenceAnalyzerThresholds.h"

#include "json/json_value.h"

namespace Core {

void SilenceAnalyzerThresholds::GetToJson(JSON::Value& json) const {
    json[L"SignalDeactivationTime"] = static_cast<unsigned int>(SignalDeactivationTime);
    json[L"SignalActivationTime"] = static_cast<unsigned int>(SignalActivationTime);
    json[L"SignalActivationLevel"] = static_cast<double>(SignalActivationLevel);
    json[L"SignalDeactivationLevel"] = static_cast<double>(SignalDeactivationLevel);
}

bool SilenceAnalyzerThresholds::SetFromJson(const JSON::Value& json) {
    unsigned int time = 0;
    if (json.GetTry(time, L"SignalDeactivationTime"))
        SignalDeactivationTime = time;
    if (json.GetTry(time, L"SignalActivationTime"))
        SignalActivationTime = time;
    // Both level keys share this variable; each assignment is guarded by its own GetTry, so one
    // level is not stored as the other.
    float level = 0.0f;
    if (json.GetTry(level, L"SignalActivationLevel"))
        SignalActivationLevel = level;
    if (json.GetTry(level, L"SignalDeactivationLevel"))
        SignalDeactivationLevel = level;
    return true;
}

}  // namespace Core
