#pragma once

// Messages about the redundant server pair (a server's services-control state, asking one to
// become active, changes of the pair's state) and the client's two local notices about its
// own connection, which never travel on a link.

#include <cstdint>

#include "JsonMsg/JsonMsgBase.h"
#include "redundancy/OstrandServerRedundancyTypes.h"
#include "redundancy/RedundancyConfig.h"

namespace Network {

// A message that carries one services-control state as "services_control".
class JsonMsgServicesControlBase : public JsonMsgBase {
public:
    using JsonMsgBase::JsonMsgBase;

    ErrInfo Serialize(JSON::Value& out) const override;
    // Absent, mistyped or unknown names read as Inactive.
    ErrInfo Deserialize(const JSON::Value& in) override;

    Redundancy::ServicesControl ServicesControl = Redundancy::ServicesControl::Inactive;
};

// A message that carries one subscription handle as "handle_id".
class JsonMsgHandleIdBase : public JsonMsgBase {
public:
    using JsonMsgBase::JsonMsgBase;

    ErrInfo Serialize(JSON::Value& out) const override;
    // 0 when absent or not an integer.
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint64_t HandleId = 0;
};

class JsonMsgGetRedundancyMode : public JsonMsgBase {
public:
    JsonMsgGetRedundancyMode() : JsonMsgBase(L"get_redundancy_mode_request") {}
};

class JsonMsgGetRedundancyModeResult : public JsonMsgServicesControlBase {
public:
    JsonMsgGetRedundancyModeResult() : JsonMsgServicesControlBase(L"get_redundancy_mode_result") {}
};

// Asks a server to take the given state (the client sends Active).
class JsonMsgRedundancyMode : public JsonMsgServicesControlBase {
public:
    JsonMsgRedundancyMode() : JsonMsgServicesControlBase(L"change_redundancy_mode_request") {}
};

class JsonMsgRedundancyStateSubscribe : public JsonMsgBase {
public:
    JsonMsgRedundancyStateSubscribe() : JsonMsgBase(L"subscribe_redundancy_state_request") {}
};

// Not made by the message factory: this client never subscribes.
class JsonMsgRedundancyStateSubscribeResult : public JsonMsgHandleIdBase {
public:
    JsonMsgRedundancyStateSubscribeResult() : JsonMsgHandleIdBase(L"subscribe_redundancy_state_result") {}
};

class JsonMsgRedundancyStateUnSubscribe : public JsonMsgHandleIdBase {
public:
    JsonMsgRedundancyStateUnSubscribe() : JsonMsgHandleIdBase(L"unsubscribe_redundancy_state_request") {}
};

// The state of the pair as the sending server sees it ("redundancy_state").
struct RedundancyStateInfo {
    Redundancy::ServicesControl SelfState = Redundancy::ServicesControl::Inactive;  // "self_state"
    Redundancy::ServicesControl PeerState = Redundancy::ServicesControl::Inactive;  // "peer_state"
    Redundancy::ServerRunningState SelfRunningState =
        Redundancy::ServerRunningState::Stopped;  // "self_running_state"
    Redundancy::ServerRunningState PeerRunningState =
        Redundancy::ServerRunningState::Stopped;  // "peer_running_state"
    bool SynchronizedFlag = false;                // "synchronized_flag"
    bool FailureFlag = false;                     // "failure_flag"

    bool operator==(const RedundancyStateInfo&) const = default;
};

class JsonMsgRedundancyStateChangedEvent : public JsonMsgBase {
public:
    JsonMsgRedundancyStateChangedEvent() : JsonMsgBase(L"redundancy_state_changed_event") {}

    ErrInfo Serialize(JSON::Value& out) const override;
    // Fails with "Can`t find redundancy_state" without that object. Absent or mistyped members
    // take the defaults; unknown names read as Inactive and as Failure.
    ErrInfo Deserialize(const JSON::Value& in) override;

    RedundancyStateInfo State;
};

// Local: the client's connection state changed. Not made by the message factory.
class JsonMsgConnectionStateChanged : public JsonMsgBase {
public:
    JsonMsgConnectionStateChanged() : JsonMsgBase(L"connection_state_changed_msg") {}
};

// Local: an active server became usable (true) or was lost (false). The flag is not written.
// Not made by the message factory.
class JsonMsgConnectionReady : public JsonMsgBase {
public:
    explicit JsonMsgConnectionReady(bool ready = false) : JsonMsgBase(L"connection_ready"), IsReady(ready) {}

    bool IsReady;
};

}  // namespace Network
