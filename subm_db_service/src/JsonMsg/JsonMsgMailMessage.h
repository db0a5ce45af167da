#pragma once

// The request that hands a notice to the database service for delivery. It carries no
// "client_id".

#include "JsonMsg/JsonMsgBase.h"
#include "JsonMsg/MailMessage.h"

namespace Network {

class JsonMsgMailMessage : public JsonMsgBase {
public:
    JsonMsgMailMessage() : JsonMsgBase(L"mail_message", ClientIdUse::None) {}

    ErrInfo Serialize(JSON::Value& out) const override;
    // Fails with "Can`t find mail message node" without the member "mail_message", and with
    // the JSON layer's text when it or its address list has the wrong JSON type.
    ErrInfo Deserialize(const JSON::Value& in) override;

    MelvarDbServiceCommon::MailMessage Mail;  // "mail_message"
};

}  // namespace Network
