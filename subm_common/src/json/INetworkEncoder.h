#pragma once

// Message transform of the JSON transport. The transport owns the interface and its outgoing
// side; the JSON stream parser uses only Decode, on the bytes of each received message.

#include <string>

#include "errors/ErrInfo.h"

namespace Network {

class INetworkEncoder {
public:
    virtual ~INetworkEncoder() = default;

    // input: one received message without its terminating zero byte; output: passed empty.
    // OK when output now holds the message as UTF-8 JSON text; on an error the message is
    // dropped and whatever output holds is discarded.
    virtual ErrInfo Decode(const std::string& input, std::string& output) = 0;
};

}  // namespace Network
