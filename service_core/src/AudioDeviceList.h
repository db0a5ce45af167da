#pragma once

// The audio devices as text for the debug log, written by the service runner after the audio
// system has started:
//
//     Available audio devices: 
//     ---- Playback audio devices: Count=2
//     Router : I2s:bypass
//     Emulation : Null
//     ---- Capture audio devices: Count=1
//     Emulation : Sinus
//     ----
//
// No line break comes before the first text or after the last.

#include <ostream>
#include <sstream>
#include <vector>

#include "audiodevs/audio-device-ref.h"

namespace media {

class IAudioSystem;

// The listing of the two lists, in their order.
void WriteAudioDeviceList(std::wostream& os, const std::vector<AudioDeviceRef>& playback,
                          const std::vector<AudioDeviceRef>& capture);

// Appends the listing of every driver family of `system`; `rescan` makes it look for sound cards
// and Rovalink devices anew (for both lists), otherwise it lists what it found last.
void AudioDevicesToStream(std::wostringstream& os, IAudioSystem& system, bool rescan);
// The same for the process-wide audio system.
void AudioDevicesToStream(std::wostringstream& os, bool rescan);

}  // namespace media
