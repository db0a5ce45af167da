#pragma once

// The events the front-panel manager raises for the front-panel controller, and the values the
// button event carries. The ids belong to the front-panel controller's own event set (its
// queue's events, never fired on the brain); the controller's other events take 4 to 10.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "SyncEvent.h"

namespace VexoPlayer {

namespace FrontPanelEventIds {
inline constexpr uint32_t Connected = 0;        // FrontPanelConnectedEvent
inline constexpr uint32_t Disconnected = 1;     // FrontPanelDisconnectedEvent
inline constexpr uint32_t ButtonAction = 2;     // FrontPanelButtonnActionEvent
inline constexpr uint32_t VersionReceived = 3;  // FrontPanelVersionReceivedEvent
}  // namespace FrontPanelEventIds

// The button event's `direction` as the screen states read it.
enum class Direction : uint8_t {
    Previous = 0,  // the menu moves to the previous item
    Enter = 1,     // the main screen opens the menu; the menu enters the selected item
    Next = 2,      // the menu moves to the next item
    Back = 3,      // leave the item or the menu
};

// The button event's `action`: Activate is the only value the screens respond to; any other
// value is carried as it came.
enum class Action : uint8_t {
    Activate = 1,
};

// A panel connection was accepted, also one that replaced the previous connection: the panel
// shows nothing of ours yet.
class FrontPanelConnectedEvent : public Sync::Event {
public:
    FrontPanelConnectedEvent() : Event(FrontPanelEventIds::Connected) {}
};

class FrontPanelDisconnectedEvent : public Sync::Event {
public:
    FrontPanelDisconnectedEvent() : Event(FrontPanelEventIds::Disconnected) {}
};

// An event that came from the panel's frames. It holds a token of the manager's count of such
// events not yet handled: the count falls when the last owner lets the event go.
class FrontPanelInputEvent : public Sync::Event {
public:
    FrontPanelInputEvent(uint32_t id, std::shared_ptr<void> inFlight) : Event(id), _inFlight(std::move(inFlight)) {}

private:
    std::shared_ptr<void> _inFlight;
};

// Frame bytes 2, 3 and 4 of a button frame (type 0x02).
class FrontPanelButtonnActionEvent : public FrontPanelInputEvent {
public:
    FrontPanelButtonnActionEvent(uint8_t button_, uint8_t direction_, uint8_t action_,
                                 std::shared_ptr<void> inFlight = {})
        : FrontPanelInputEvent(FrontPanelEventIds::ButtonAction, std::move(inFlight)), button(button_),
          direction(direction_), action(action_) {}
    const uint8_t button;     // the panel's button number
    const uint8_t direction;  // a Direction
    const uint8_t action;     // an Action

    Direction GetDirection() const { return static_cast<Direction>(direction); }
    bool IsActivate() const { return action == static_cast<uint8_t>(Action::Activate); }
};

// Frame bytes 2 to 10 of a version frame (type 0x0e), unchanged.
class FrontPanelVersionReceivedEvent : public FrontPanelInputEvent {
public:
    using Version = std::array<uint8_t, 9>;
    explicit FrontPanelVersionReceivedEvent(const Version& version_, std::shared_ptr<void> inFlight = {})
        : FrontPanelInputEvent(FrontPanelEventIds::VersionReceived, std::move(inFlight)), version(version_) {}
    const Version version;
};

}  // namespace VexoPlayer
