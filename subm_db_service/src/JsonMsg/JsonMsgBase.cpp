/*
 * Frames the reading and writing of the derived messages: the envelope goes first, then
 * "client_id" as the policy fixed at construction allows. A failed envelope ends either direction
 * before the name is touched.
 */
#include "JsonMsg/JsonMsgBase.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace Network {

JsonMsgBase::JsonMsgBase(std::wstring kind, ClientIdUse clientIdUse)
    : JsonMsg(std::move(kind)), _clientIdUse(clientIdUse) {}

ErrInfo JsonMsgBase::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsg::Serialize(out);
    if (!ei.IsOk() || _clientIdUse == ClientIdUse::None)
        return ei;
    out[L"client_id"] = ClientId;
    return ei;
}

ErrInfo JsonMsgBase::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsg::Deserialize(in);
    // WrittenOnly leaves here as well as None, so ClientId keeps what it held before the call.
    if (!ei.IsOk() || _clientIdUse != ClientIdUse::WrittenAndRead)
        return ei;
    ClientId = MelvarDbServiceCommon::dbjson::ReadOr<std::wstring>(in, L"client_id", std::wstring());
    return ei;
}

}  // namespace Network
