/*
 * Places the service settings beside the envelope members by passing Settings the same JSON object
 * JsonMsgBase has just handled; an envelope error returns before Settings is touched.
 */
#include "JsonMsg/JsonMsgServiceSettings.h"

#include "json/json_value.h"

namespace Network {

ErrInfo JsonMsgServiceSettingsResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    return Settings.Serialize(out);
}

ErrInfo JsonMsgServiceSettingsResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    return Settings.Deserialize(in);
}

}  // namespace Network
