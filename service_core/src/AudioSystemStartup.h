#pragma once

// Start-up of the process-wide audio system from the installer's configuration file beside the
// executable ("<executable path>.ausys_config.json"), optionally with the built-in I2S router.
// The service runner calls InitAudioSystem once, before any device is opened, and lets an error
// it returns reach the debug log; start-up goes on either way.
//
//     ErrInfo ausys = media::InitAudioSystem(i2s);   // logged by its last holder if it failed
//
// The file is optional and never written. One the reader rejects drops every router read from
// it; with the I2S flag the I2S router then starts alone.

#include <optional>
#include <string>

#include "audiodevs/i-audio-system.h"
#include "errors/ErrInfo.h"

namespace media {

// What start-up makes of a configuration file: the errors met, and the description to give the
// audio system's Init, or none when the system must be left alone.
struct AudioSystemStartup {
    ErrInfo Result;
    std::optional<IAudioSystem::InitInfo> Info;
};

// The router that "-i2s" adds: playback on "default", 32 channels at 48000 Hz, 2048-frame
// periods, routing devices "I2s..." in 8x32 mode.
AudioRoutingDriverInfo I2sRouterInfo();

// "/proc/self/exe" with ".ausys_config.json" appended.
std::wstring AudioSystemConfigPath();

// Reads the file at `configPath` (absent is fine) and appends the I2S router when `i2s` is set.
// Touches no audio system.
AudioSystemStartup PrepareAudioSystemStartup(const std::wstring& configPath, bool i2s);

// PrepareAudioSystemStartup on AudioSystemConfigPath(), then Init of the process-wide system
// when a description came out of it.
ErrInfo InitAudioSystem(bool i2s);

}  // namespace media
