#pragma once

// Label maps of the metrics model and the label names the service uses everywhere.
// Names and values are UTF-8.

#include <map>
#include <string>

namespace metrics {

// Ordered by plain byte comparison of the names.
using Labels = std::map<std::string, std::string>;

extern const std::string ParamId;                  // "param_id"
extern const std::string CompId;                   // "comp_id"
extern const std::string DeviceId;                 // "device_id"
extern const Labels::value_type LabelDescription;  // {"param_id", "description"}

}  // namespace metrics
