#pragma once

// What the audio system leaves to the platform: the default device name, the platform's own
// device classes, the device lists and the format probe. On Linux they are built on ALSA.

#include <cstdint>
#include <string>
#include <vector>

#include "audiodevs/audio-device-ref.h"
#include "audiodevs/audio-device-type.h"

namespace media {

class AudioFormat;
class IAudioPlaybackDevice;
class IAudioCaptureDevice;

// "default" for every device type.
std::wstring _PlatformSpecific_GetDefaultDeviceName(AudioDeviceType type);
// A new sound-card device (owned by the caller) for Platform; null for any other driver type.
IAudioPlaybackDevice* _PlatformSpecific_CreateAudioPlaybackDevice(AudioDriverType driver);
IAudioCaptureDevice* _PlatformSpecific_CreateAudioCaptureDevice(AudioDriverType driver);
// Append the sound cards of the direction, in the platform's order; nothing on failure.
void _PlatformSpecific_EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& devices);
void _PlatformSpecific_EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& devices);
// The index of the first format the device accepts, -1 for none (or a reference that is not a
// sound card). A granted rate other than the format's does not count as accepted.
int32_t _PlatformSpecific_GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                                     const AudioDeviceRef& ref);

}  // namespace media
