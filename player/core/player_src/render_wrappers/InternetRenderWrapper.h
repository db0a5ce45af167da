#pragma once

// An output device of kind internet channel: the cast transmitter ("internet-cast-transmitter")
// with the device's stored connection settings, fed by a chain from the programme to the first
// stream's format (the owner builds the chain to GetStreamFormat()). Titles of the elements that
// start playing go to the server; a refused title update is logged.

#include <memory>

#include "errors/ErrInfo.h"

namespace Dbg {
class LogHolder;
}
namespace media {
class AudioFormat;
class IAudioDeviceRender;
class IAudioSystem;
class IInternetAudioDeviceRender;
}  // namespace media

namespace VexoPlayer {

class InternetDeviceParameters;
class PlayerElement;

class InternetRenderWrapper {
public:
    // The transmitter, initialised; empty with the reason in `error` when it cannot be made or
    // refuses the settings (no connection settings, no stream, a format it cannot send).
    static std::shared_ptr<InternetRenderWrapper> Create(const InternetDeviceParameters& device,
                                                         media::IAudioSystem& system, ErrInfo& error);
    ~InternetRenderWrapper();
    InternetRenderWrapper(const InternetRenderWrapper&) = delete;
    InternetRenderWrapper& operator=(const InternetRenderWrapper&) = delete;

    std::shared_ptr<media::IAudioDeviceRender> GetRender() const;
    // The first stream's format, the same the transmitter reports.
    std::shared_ptr<media::AudioFormat> GetStreamFormat() const { return _format; }
    ErrInfo Start();
    void Stop();
    bool IsStarted() const;
    void Deinit();

    // The element's metadata artist and name as the stream's title; a failure is logged
    // ("Can`t send metadata. Error:" and the error). Not on an audio thread.
    void OnElemToPlayer(const PlayerElement& elem, Dbg::LogHolder& log);

private:
    InternetRenderWrapper() = default;

    std::shared_ptr<media::IInternetAudioDeviceRender> _render;
    std::shared_ptr<media::AudioFormat> _format;
    bool _initialised = false;
};

}  // namespace VexoPlayer
