/*
 * Carries one mail record as a nested object; the envelope is handled first in both directions,
 * and its error is returned before the record is touched.
 */
#include "JsonMsg/JsonMsgMailMessage.h"

#include "json/json_value.h"
#include "text/text_conv.h"

namespace Network {

ErrInfo JsonMsgMailMessage::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    Mail.GetToJson(out[L"mail_message"]);
    return ei;
}

ErrInfo JsonMsgMailMessage::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* mail = in.Find(L"mail_message");
    if (mail == nullptr)
        return ei.StrError(L"Can`t find mail message node");
    // SetFromJson reports a wrong JSON type by throwing; the catch turns that into an error
    // result.
    try {
        Mail.SetFromJson(*mail);
    } catch (const JSON::Exception& e) {
        return ei.StrError(L"mail_message: " + text::UTF8_UTF16(e.what()));
    }
    return ei;
}

}  // namespace Network
