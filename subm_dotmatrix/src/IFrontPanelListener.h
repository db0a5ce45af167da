#pragma once

// What the front-panel link reports to its listeners. Every call comes from the link's reactor
// thread while the link holds its listener list: a listener must not add or remove listeners
// from inside a call.

#include <cstdint>

#include "Message.h"

namespace DotMatrix {

class IFrontPanelListener {
public:
    virtual ~IFrontPanelListener() = default;
    // A panel connection was accepted (also when it replaced the previous one).
    virtual void Connected() = 0;
    // The panel connection ended.
    virtual void Disconnected() = 0;
    // A whole frame arrived, a message or an acknowledgement.
    virtual void Received(const Message& message, uint64_t length) = 0;
};

}  // namespace DotMatrix
