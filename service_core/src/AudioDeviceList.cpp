/*
 * Turns the playback and capture devices of an audio system into one block of text. The overload
 * without a system borrows the process-wide one, the next enumerates both directions into local
 * vectors, and WriteAudioDeviceList only formats what it is given.
 */
#include "AudioDeviceList.h"

#include "_libmediaelem-init.h"
#include "audiodevs/audio-device-type.h"
#include "audiodevs/audio-system.h"
#include "fs/FileSystem.h"

namespace media {

namespace audio_device_list {

const impl::LibraryInitTerm audio_device_list_library_holder;
const fs::FsPointer audio_device_list_fs_holder;

void WriteSection(std::wostream& os, const wchar_t* title, const std::vector<AudioDeviceRef>& devices) {
    // The break goes in front of each line, so whatever is written last ends without one.
    os << os.widen('\n') << title << devices.size();
    for (const AudioDeviceRef& device : devices)
        os << os.widen('\n') << AudioDriverTypeToStr(device.DriverType) << L" : " << device.Name;
}

}  // namespace audio_device_list

void WriteAudioDeviceList(std::wostream& os, const std::vector<AudioDeviceRef>& playback,
                          const std::vector<AudioDeviceRef>& capture) {
    os << L"Available audio devices: ";
    audio_device_list::WriteSection(os, L"---- Playback audio devices: Count=", playback);
    audio_device_list::WriteSection(os, L"---- Capture audio devices: Count=", capture);
    os << os.widen('\n') << L"----";
}

void AudioDevicesToStream(std::wostringstream& os, IAudioSystem& system, bool rescan) {
    // Both enumerations share this list, so the two sections cover the same driver types.
    const AudioDriverList drivers = {AudioDriverType::NullDevice, AudioDriverType::Platform, AudioDriverType::ASIO,
                                     AudioDriverType::Rovalink,   AudioDriverType::Router,   AudioDriverType::Emulation,
                                     AudioDriverType::Internet};
    std::vector<AudioDeviceRef> playback;
    std::vector<AudioDeviceRef> capture;
    system.EnumeratePlaybackAudioDevices(playback, drivers, rescan);
    system.EnumerateCaptureAudioDevices(capture, drivers, rescan);
    WriteAudioDeviceList(os, playback, capture);
}

void AudioDevicesToStream(std::wostringstream& os, bool rescan) {
    // The holder has to outlive the call below, because the inner overload gets a plain reference
    // and keeps nothing alive itself.
    IAudioSystemPtr holder;
    AudioDevicesToStream(os, *holder.operator->(), rescan);
}

}  // namespace media
