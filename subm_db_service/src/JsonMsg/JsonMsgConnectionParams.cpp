/*
 * Writes and reads requests whose payload is one nested parameter object. The message handles the
 * envelope and the outer members, then hands the nested object to Params, whose result becomes the
 * result of the whole call. Reading goes through one shared lookup that insists on an object.
 */
#include "JsonMsg/JsonMsgConnectionParams.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace Network {

namespace {

// The object member that holds a message's parameters; null with `err` set when it is missing
// or is no object, which would otherwise read as "nothing changes".
const JSON::Value* FindParamsObject(const JSON::Value& in, std::wstring_view key, ErrInfo& err,
                                    std::wstring_view kind) {
    const JSON::Value* params = in.Find(key);
    if (params != nullptr && params->Type() == JSON::ObjectType_Object)
        return params;
    // For the kind "update_dynamic_params" and an absent key "dynamic_params" the text is:
    // update_dynamic_params: member "dynamic_params" is missing.
    std::wstring text(kind);
    text += L": member \"";
    text += key;
    text += params == nullptr ? L"\" is missing" : L"\" is not an object";
    err.StrError(std::move(text));
    return nullptr;
}

}  // namespace

ErrInfo JsonMsgUpdateCustomizableParams::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"customizable_client_id"] = CustomizableClientId;
    JSON::Value& params = out[L"customizable_params"];
    // Typed before Params writes into it, so the member is an object even if no parameter is
    // written, which FindParamsObject demands on reading.
    params.SetTypeObject();
    return Params.Serialize(params);
}

ErrInfo JsonMsgUpdateCustomizableParams::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Read leniently and before the parameters are looked up, so it is already replaced when a
    // later step fails.
    CustomizableClientId =
        MelvarDbServiceCommon::dbjson::ReadOr<std::wstring>(in, L"customizable_client_id", L"");
    const JSON::Value* params = FindParamsObject(in, L"customizable_params", ei, Msg);
    if (params == nullptr)
        return ei;
    return Params.Deserialize(*params);
}

ErrInfo JsonDynConnParamsMsg::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& params = out[L"dynamic_params"];
    params.SetTypeObject();
    return Params.Serialize(params);
}

ErrInfo JsonDynConnParamsMsg::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* params = FindParamsObject(in, L"dynamic_params", ei, Msg);
    // `ei` is no longer OK here: the lookup set it together with the null result.
    if (params == nullptr)
        return ei;
    return Params.Deserialize(*params);
}

}  // namespace Network
