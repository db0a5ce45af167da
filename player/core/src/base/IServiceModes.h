#pragma once

// The start-up flag of the player's brain that some controllers act on. The brain implements it;
// a controller asks its Core::BaseBrain with dynamic_cast<const IServiceModes*>, so that it needs
// neither the brain's class nor the headers of all the controllers the brain makes.

namespace VexoPlayer {

class IServiceModes {
public:
    virtual ~IServiceModes() = default;
    // The service runs as the processor application.
    virtual bool IsProcessorMode() const = 0;
};

}  // namespace VexoPlayer
