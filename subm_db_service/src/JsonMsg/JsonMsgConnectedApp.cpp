/*
 * Converts a list of shared login-parameter records to a JSON array and back, keeping the order.
 * Both directions stop at the first element that fails and return that error.
 */
#include "JsonMsg/JsonMsgConnectedApp.h"

#include "JsonMsg/CustomLoginParameters.h"
#include "json/json_value.h"

namespace Network {

ErrInfo JsonMsgSelectConnectedAppResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& apps = out[L"connected_apps"];
    // Typed before the loop, so that an empty list goes out as an array as well.
    apps.SetTypeArray();
    for (size_t i = 0; i < ConnectedApps.size(); ++i) {
        if (!ConnectedApps[i])
            return ei.StrError(L"select_connected_apps_result: connected application " + std::to_wstring(i) +
                               L" is not set");
        JSON::Value& element = apps[i];
        element.SetTypeObject();
        // A failure at element i leaves the elements before it already written in `out`, so the
        // caller should drop `out` on error.
        ErrInfo elementErr = ConnectedApps[i]->Serialize(element);
        if (!elementErr.IsOk())
            return elementErr;
    }
    return ei;
}

ErrInfo JsonMsgSelectConnectedAppResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // A failed envelope leaves the old list alone, while a missing member leaves an empty one.
    ConnectedApps.clear();
    const JSON::Value* apps = in.Find(L"connected_apps");
    if (apps == nullptr)
        return ei.StrError(L"Can`t find connected_apps node");
    const size_t count = apps->ArraySize();
    ConnectedApps.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto params = MelvarDbServiceCommon::CreateLoginParametersFromJson((*apps)[i]);
        if (!params)
            return ei.StrError(L"Can`t create CustomLoginParameter");
        ConnectedApps.push_back(std::move(params));
    }
    return ei;
}

}  // namespace Network
