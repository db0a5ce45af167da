#pragma once

// Events: the one way control work travels between threads. An event is an immutable object
// with a numeric id, made once with a shared pointer, never changed after it is fired, and
// handed to listeners as a constant reference; a listener that needs the members downcasts to
// the class that belongs to the id. The classes the service core fires are in CoreEvents.h.

#include <cstdint>
#include <memory>

namespace Sync {

// Ids of the service core's events. The player adds small ids of its own.
namespace EventIds {
inline constexpr uint32_t DoVoidFunc = 110001;             // DoVoidFuncEvent
inline constexpr uint32_t ServiceStarted = 110002;         // plain Event
inline constexpr uint32_t ServiceStopping = 110003;        // plain Event
inline constexpr uint32_t ErrorDetected = 110004;          // ErrorDetectedEvent
inline constexpr uint32_t ErrorFixed = 110005;             // ErrorFixedEvent
inline constexpr uint32_t ErrorNotify = 110006;            // ErrorNotifyEvent
inline constexpr uint32_t NewSecond = 110007;              // NewSecondEvent
inline constexpr uint32_t NewMinute = 110008;              // NewMinuteEvent
inline constexpr uint32_t NewHour = 110009;                // NewHourEvent
inline constexpr uint32_t ServerControlOperation = 110011; // redundancy control command
inline constexpr uint32_t ServerControlState = 110012;     // two flags; fired by nothing here
inline constexpr uint32_t NetInterfaceEnumerationCompleted = 110021;
inline constexpr uint32_t NetInterfaceAdded = 110022;
inline constexpr uint32_t NetInterfaceRemoved = 110023;
inline constexpr uint32_t NetInterfaceStateChanged = 110024;
}  // namespace EventIds

class Event {
public:
    explicit Event(uint32_t id) noexcept : _id(id) {}
    virtual ~Event() = default;

    uint32_t GetId() const noexcept { return _id; }

private:
    const uint32_t _id;
};

using EventPtr = std::shared_ptr<Event>;

// Receives events; which thread calls it is the sender's documented rule.
class IEventListener {
public:
    virtual void OnEvent(const std::shared_ptr<Event>& event) = 0;
    virtual ~IEventListener() = default;
};

}  // namespace Sync
