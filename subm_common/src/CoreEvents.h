#pragma once

// The event classes of the service core. Each derives directly from Sync::Event and carries
// its members after the id; the error events own their texts.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "SyncEvent.h"

namespace Sync {

// A function to run on the queue thread that receives the event (function marshalling).
class DoVoidFuncEvent : public Event {
public:
    explicit DoVoidFuncEvent(std::function<void()> func) : Event(EventIds::DoVoidFunc), Func(std::move(func)) {}

    const std::function<void()> Func;
};

class ErrorDetectedEvent : public Event {
public:
    ErrorDetectedEvent(uint32_t code, std::wstring text)
        : Event(EventIds::ErrorDetected), Code(code), Text(std::move(text)) {}

    const uint32_t Code;
    const std::wstring Text;
};

class ErrorFixedEvent : public Event {
public:
    explicit ErrorFixedEvent(uint32_t code) : Event(EventIds::ErrorFixed), Code(code) {}

    const uint32_t Code;
};

class ErrorNotifyEvent : public Event {
public:
    ErrorNotifyEvent(uint32_t code, std::wstring text)
        : Event(EventIds::ErrorNotify), Code(code), Text(std::move(text)) {}

    const uint32_t Code;
    const std::wstring Text;
};

class NewSecondEvent : public Event {
public:
    NewSecondEvent(uint32_t minute, uint32_t second) : Event(EventIds::NewSecond), Minute(minute), Second(second) {}

    const uint32_t Minute;  // of the hour
    const uint32_t Second;  // of the minute
};

class NewMinuteEvent : public Event {
public:
    explicit NewMinuteEvent(uint32_t minute) : Event(EventIds::NewMinute), Minute(minute) {}

    const uint32_t Minute;  // of the hour
};

class NewHourEvent : public Event {
public:
    explicit NewHourEvent(uint32_t hour) : Event(EventIds::NewHour), Hour(hour) {}

    const uint32_t Hour;  // of the day
};

}  // namespace Sync

namespace Redundancy {

// A redundancy control command (110011); the brain only posts it.
class ServerControlOperationStateEvent : public Sync::Event {
public:
    explicit ServerControlOperationStateEvent(uint32_t command)
        : Sync::Event(Sync::EventIds::ServerControlOperation), Command(command) {}

    const uint32_t Command;  // a RedundancyControlCmd
};

// The server control state (110012): two flags that the brain keeps.
class ServerControlStateEvent : public Sync::Event {
public:
    ServerControlStateEvent(bool flag1, bool flag2)
        : Sync::Event(Sync::EventIds::ServerControlState), Flag1(flag1), Flag2(flag2) {}

    const bool Flag1;
    const bool Flag2;
};

}  // namespace Redundancy
