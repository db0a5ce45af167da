#pragma once

// The two faces of a brain that other objects are given: subscribing handlers to event ids,
// and firing events. Core::BaseBrain implements both.

#include <cstdint>
#include <functional>
#include <memory>

#include "SyncEvent.h"

namespace Sync {

// What AddEventHandler returns and RemoveEventHandler takes. {0, 0} names no handler.
struct EventHandlerId {
    uint32_t EventId = 0;
    uint64_t HandlerNumber = 0;

    bool operator==(const EventHandlerId&) const = default;
};

using EventHandler = std::function<void(const Event&)>;

class IEventSubscribe {
public:
    // Registers a handler for an event id; handlers of one id run in registration order.
    virtual EventHandlerId AddEventHandler(uint32_t eventId, EventHandler&& handler) = 0;
    // True when the handler was registered and is now removed.
    virtual bool RemoveEventHandler(const EventHandlerId& id) = 0;

protected:
    ~IEventSubscribe() = default;
};

class IEventSender {
public:
    // Runs the event's handlers and returns after they have run.
    virtual void FireSyncEvent(const std::shared_ptr<Event>& event) = 0;
    // Queues the event and returns at once.
    virtual void FireAsyncEvent(const std::shared_ptr<Event>& event) = 0;

protected:
    ~IEventSender() = default;
};

}  // namespace Sync
