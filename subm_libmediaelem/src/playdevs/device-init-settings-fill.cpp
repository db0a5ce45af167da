/*
 * Builds the settings a driver opens its device with: a record from the audio system, filled first
 * with common values, then adjusted for ASIO or Rovalink.
 */
#include "playdevs/device-init-settings-fill.h"

#include "audio-format.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/i-audio-system.h"

namespace media {

std::unique_ptr<AudioDeviceInitSettings> MakeDeviceInitSettings(IAudioSystem& system, const DeviceInitRequest& request) {
    std::unique_ptr<AudioDeviceInitSettings> settings(system.CreateAudioDeviceInitStruc(request.driver));
    if (!settings)
        return settings;
    // The format and device name are dereferenced unchecked, so the caller must set both;
    // channelRanges is read only in the two branches below.
    settings->Format = *request.format;
    settings->PeriodSizeSamples = request.periodFrames;
    settings->BufferSizeSamples = request.bufferFrames;
    settings->DeviceName = *request.deviceName;
    if (auto* asio = static_cast<AudioDeviceInitSettingsASIO*>(*settings)) {
        asio->ChannelRanges = *request.channelRanges;
        asio->PeriodSizeSamples = 0;
        asio->BufferSizeSamples = 0;
        // Without ranges, the format's channels form one inclusive range: 2 give (0, 1). Zero
        // channels give (0, 0), because 0 - 1 would wrap.
        if (asio->ChannelRanges.empty()) {
            const uint32_t channels = request.format->GetNumberOfChannels();
            asio->ChannelRanges.emplace_back(0u, channels == 0 ? 0u : channels - 1);
        }
    } else if (auto* rovalink = static_cast<AudioDeviceInitSettingsRovalink*>(*settings)) {
        rovalink->ChannelRanges = *request.channelRanges;
        rovalink->LocalPort = 0;
        rovalink->RtpPort = 0;
    }
    return settings;
}

}  // namespace media
