#pragma once

// Message transform of the JSON transport: Decode for the bytes of each received message (used
// by the JSON stream parser), Encode for each outgoing JSON-over-TCP message.

#include <memory>
#include <string>

#include "errors/ErrInfo.h"

namespace Network {

class Packet;

class INetworkEncoder {
public:
    virtual ~INetworkEncoder() = default;

    // input: one received message without its terminating zero byte; output: passed empty.
    // OK when output now holds the message as UTF-8 JSON text; on an error the message is
    // dropped and whatever output holds is discarded.
    virtual ErrInfo Decode(const std::string& input, std::string& output) = 0;
    // packet: one outgoing message as built (text, 0x00, attachment); may be changed or
    // replaced. On an error the message is not sent. The default leaves it as it is.
    virtual ErrInfo Encode(std::shared_ptr<Packet>& packet) {
        (void)packet;
        return ErrInfo("INetworkEncoder::Encode");
    }
};

}  // namespace Network
