#pragma once

// The base of every database-service message: the JSON message envelope plus the name of the
// sending client ("client_id"). Each message kind decides whether it carries that name: most
// write and read it, some never do, and some write it without reading it back.

#include <string>

#include "errors/ErrInfo.h"
#include "json/JsonMsgCommonDefs.h"

namespace Network {

class JsonMsgBase : public JsonMsg {
public:
    enum class ClientIdUse {
        WrittenAndRead,
        None,         // neither written nor read, even when set
        WrittenOnly,  // a received message keeps an empty client id
    };

    explicit JsonMsgBase(std::wstring kind, ClientIdUse clientIdUse = ClientIdUse::WrittenAndRead);

    // The envelope, then "client_id" as a string (also when empty) unless the kind carries none.
    ErrInfo Serialize(JSON::Value& out) const override;
    // The envelope, then "client_id" when the kind reads it: empty when absent or not a string.
    ErrInfo Deserialize(const JSON::Value& in) override;

    ClientIdUse GetClientIdUse() const { return _clientIdUse; }

    std::wstring ClientId;  // "client_id": the sending client's name

private:
    ClientIdUse _clientIdUse;
};

}  // namespace Network
