#pragma once

// The base of the database service's notification records: the subscription a notification
// belongs to ("subscriber_id"), and the message that carries the event.

#include <cstdint>
#include <memory>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}
namespace Network {
class JsonMsg;
}

namespace MelvarDbServiceCommon {

class DbServiceEvent {
public:
    virtual ~DbServiceEvent() = default;
    // "subscriber_id" as an unsigned 64-bit integer.
    virtual ErrInfo Serialize(JSON::Value& out) const;
    // Missing or unconvertible "subscriber_id" keeps the value; always succeeds.
    virtual ErrInfo Deserialize(const JSON::Value& in);
    virtual std::shared_ptr<Network::JsonMsg> GetJsonMsg(bool withData) const = 0;

    uint64_t SubscriberId = 0;
};

}  // namespace MelvarDbServiceCommon
