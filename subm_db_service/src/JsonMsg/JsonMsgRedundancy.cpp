/*
 * Turns the redundancy messages into JSON members and back, with the enum states travelling as
 * names. Each message method runs the base envelope first and leaves its own members alone when
 * that fails. Reading forgives single bad members by giving them defaults, but the state event
 * insists on its enclosing object.
 */
#include "JsonMsg/JsonMsgRedundancy.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace Network {

namespace {

using MelvarDbServiceCommon::dbjson::ReadOr;

// The fallback is a name, not an enum value, so it goes through the same conversion as a received
// name.
Redundancy::ServicesControl ReadServicesControlName(const JSON::Value& object, std::wstring_view key) {
    return Redundancy::Str2ServicesControl(ReadOr<std::wstring>(object, key, L"Inactive"));
}

// The type is tested here because a bad member and an unknown name give different states: the
// number 3 reads as Stopped, while the text "abc" goes through Str2ServerOpState and reads as
// Failure.
Redundancy::ServerRunningState ReadRunningStateName(const JSON::Value& object, std::wstring_view key) {
    const JSON::Value* member = object.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return Redundancy::ServerRunningState::Stopped;
    return Redundancy::Str2ServerOpState(static_cast<const std::wstring&>(*member));
}

}  // namespace

ErrInfo JsonMsgServicesControlBase::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"services_control"] = Redundancy::ServicesControl2Str(ServicesControl);
    return ei;
}

ErrInfo JsonMsgServicesControlBase::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        ServicesControl = ReadServicesControlName(in, L"services_control");
    return ei;
}

ErrInfo JsonMsgHandleIdBase::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"handle_id"] = static_cast<unsigned long>(HandleId);
    return ei;
}

ErrInfo JsonMsgHandleIdBase::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    // A failed envelope leaves HandleId as it was; after a good one, a missing member resets it to
    // 0 instead of keeping the old handle.
    if (ei.IsOk())
        HandleId = ReadOr<unsigned long>(in, L"handle_id", 0);
    return ei;
}

ErrInfo JsonMsgRedundancyStateChangedEvent::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& state = out[L"redundancy_state"];
    state[L"failure_flag"] = State.FailureFlag;
    state[L"synchronized_flag"] = State.SynchronizedFlag;
    state[L"peer_running_state"] = Redundancy::ServerOpState2Str(State.PeerRunningState);
    state[L"self_running_state"] = Redundancy::ServerOpState2Str(State.SelfRunningState);
    state[L"peer_state"] = Redundancy::ServicesControl2Str(State.PeerState);
    state[L"self_state"] = Redundancy::ServicesControl2Str(State.SelfState);
    return ei;
}

ErrInfo JsonMsgRedundancyStateChangedEvent::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* state = in.Find(L"redundancy_state");
    if (state == nullptr)
        return ei.StrError(L"Can`t find redundancy_state");
    // Checked before the first assignment to State, so this error and the one above leave the
    // earlier state whole.
    if (state->Type() != JSON::ObjectType_Object)
        return ei.StrError(L"redundancy_state_changed_event: \"redundancy_state\" is not an object");
    State.SelfState = ReadServicesControlName(*state, L"self_state");
    State.PeerState = ReadServicesControlName(*state, L"peer_state");
    State.SelfRunningState = ReadRunningStateName(*state, L"self_running_state");
    State.PeerRunningState = ReadRunningStateName(*state, L"peer_running_state");
    State.SynchronizedFlag = ReadOr<bool>(*state, L"synchronized_flag", false);
    State.FailureFlag = ReadOr<bool>(*state, L"failure_flag", false);
    return ei;
}

}  // namespace Network
