#pragma once

// What the controllers that put their messages on "/notify" need of it. The WebSocket controller
// (id 10) implements it; a controller finds it with
// FindController<INotifySink>(ControllerId::WebSocket), so that none of them depends on the
// WebSocket controller, which itself reads the player's and the panel's levels.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace VexoPlayer {

class INotifySink {
public:
    virtual ~INotifySink() = default;

    // Any thread; never waits on the network. The bytes unchanged as one binary message.
    virtual bool SendBinaryData(const std::vector<uint8_t>& bytes) = 0;
    // One chunk: the 4-character tag, the text's length as u32 little-endian, the text and a
    // byte 0; false, and nothing sent, for another tag length.
    virtual bool SendStringData(std::string_view tag, std::string_view text) = 0;
    // Whether a message sent now reaches anybody.
    virtual bool HasReceivers() const = 0;
    // The watcher is called whenever a receiver may have come; the key removes it, and once
    // RemoveReceiverWatcher returns it is not running and is not called again.
    virtual uint64_t AddReceiverWatcher(std::function<void()> watcher) = 0;
    virtual void RemoveReceiverWatcher(uint64_t key) = 0;
    // Somebody outside "/notify" came who sees what the sender sends (a connected front panel):
    // a sender asleep for want of receivers ticks at once.
    virtual void WakeSender() = 0;
};

}  // namespace VexoPlayer
