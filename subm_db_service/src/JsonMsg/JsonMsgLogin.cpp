/*
 * Carries the two sides of a login: the request with credentials and a login-parameter record, and
 * the success reply with the server's state. Both may hold optional keep-alive settings, placed
 * directly in the message object by shared helpers. The request is stricter when written than when
 * read.
 */
#include "JsonMsg/JsonMsgLogin.h"

#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/DbJsonRead.h"
#include "JsonMsg/JsonKeepAlive.h"
#include "json/json_value.h"

namespace Network {

using MelvarDbServiceCommon::dbjson::ReadOr;

ErrInfo JsonMsgLogin::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    // Tested before any login member is added, so on this error `out` holds only what the base
    // wrote.
    if (!LoginParameters)
        return ei.StrError(L"Login parameters is not defined");
    JSON::Value& params = out[L"login_parameters"];
    params.SetTypeObject();
    ErrInfo paramsErr = LoginParameters->Serialize(params);
    if (!paramsErr.IsOk())
        return paramsErr;
    out[L"login"] = Login;
    out[L"password"] = Password;
    if (KeepAlive)
        SerializeKeepAliveSettings(out, *KeepAlive);
    return ei;
}

ErrInfo JsonMsgLogin::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Login = ReadOr<std::wstring>(in, L"login", std::wstring());
    Password = ReadOr<std::wstring>(in, L"password", std::wstring());
    // Assigned even when the member is absent, which clears an earlier value.
    KeepAlive = DeserializeKeepAliveSettings(in);
    // A login without this member still reads successfully and leaves LoginParameters as it was,
    // null in a new message. Code that receives a login must therefore test the pointer.
    if (const JSON::Value* params = in.Find(L"login_parameters"))
        LoginParameters = MelvarDbServiceCommon::CreateLoginParametersFromJson(*params);
    return ei;
}

ErrInfo JsonMsgSuccessLoginResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& state = out[L"server_state"];
    state[L"redundancy_mode"] = Redundancy::ServicesControl2Str(RedundancyMode);
    state[L"db_connected"] = DbConnected;
    if (KeepAlive)
        SerializeKeepAliveSettings(out, *KeepAlive);
    return ei;
}

ErrInfo JsonMsgSuccessLoginResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* state = in.Find(L"server_state");
    if (state == nullptr)
        return ei.StrError(L"Can`t find server state node");
    if (state->Type() != JSON::ObjectType_Object)
        return ei.StrError(L"success_login_result: \"server_state\" is not an object");
    // The mode travels as text. A missing one is replaced by "Inactive" and passes through the
    // same conversion as a received one.
    RedundancyMode =
        Redundancy::Str2ServicesControl(ReadOr<std::wstring>(*state, L"redundancy_mode", L"Inactive"));
    // A reply that does not mention the database counts as connected; only an explicit false says
    // otherwise.
    DbConnected = ReadOr<bool>(*state, L"db_connected", true);
    // Read from `in`, not from `state`, because Serialize writes the settings beside
    // "server_state" and not inside it.
    KeepAlive = DeserializeKeepAliveSettings(in);
    return ei;
}

}  // namespace Network
