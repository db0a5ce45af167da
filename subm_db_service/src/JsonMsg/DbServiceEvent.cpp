#include "JsonMsg/DbServiceEvent.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

// Moves the subscription id to and from JSON; ElemPlayLogInfoEvent calls these first, then handles
// its own members in the same object.
ErrInfo DbServiceEvent::Serialize(JSON::Value& out) const {
    out[L"subscriber_id"] = SubscriberId;
    return ErrInfo();
}

ErrInfo DbServiceEvent::Deserialize(const JSON::Value& in) {
    SubscriberId = dbjson::ReadOr<uint64_t>(in, L"subscriber_id", SubscriberId);
    return ErrInfo();
}

}  // namespace MelvarDbServiceCommon
