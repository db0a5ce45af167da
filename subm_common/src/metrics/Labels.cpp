/*
 * Defines the shared label constants; ParamId must come before LabelDescription, which copies it.
 */
#include "metrics/Labels.h"

namespace metrics {

const std::string ParamId = "param_id";
const std::string CompId = "comp_id";
const std::string DeviceId = "device_id";
const Labels::value_type LabelDescription{ParamId, "description"};

}  // namespace metrics
