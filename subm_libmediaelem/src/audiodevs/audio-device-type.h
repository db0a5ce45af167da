#pragma once

// What describes an audio device: its direction, the state of an open device and the family of
// driver that serves it, each with its two-way name table. Names are exact and case-sensitive;
// a name that is not in a table reads as the default value and leaves one record in the debug
// log, so a bad configuration never fails a read but is seen.

#include <cstdint>
#include <string>
#include <string_view>

namespace cmn {
class EnumConvert;
}

namespace media {

enum class AudioDeviceType : uint8_t {
    Undefined = 0,
    Capture = 1,
    Playback = 2,
};

enum class AudioDeviceState : uint8_t {
    Created = 0,      // constructed, not initialised
    Initialized = 1,  // Init succeeded; stopped
    Started = 2,
    Draining = 3,  // a playback device plays out what it holds after its source ran short
    Recovery = 4,
};

enum class AudioDriverType : uint8_t {
    Platform = 0,  // the platform's sound cards (ALSA)
    ASIO = 1,      // none on this platform
    Rovalink = 2,  // network audio devices
    Router = 3,    // routing devices that split one physical device
    NullDevice = 4,  // no device: a reference that did not resolve
    Emulation = 5,   // "Null" (playback) and "Sinus" (capture)
    Internet = 6,    // internet streams; never listed or created by the audio system
};

// The value's name; the empty text for a value that is not in the table.
const std::wstring& AudioDeviceTypeToStr(AudioDeviceType type);
const std::wstring& AudioDeviceStateToStr(AudioDeviceState state);
const std::wstring& AudioDriverTypeToStr(AudioDriverType type);

// The value named; any other text logs "ERROR: Can't read JSON audio ... Set def value " with the
// default's name and gives the default (Undefined, Created, Platform without one).
AudioDeviceType StrToAudioDeviceType(std::wstring_view name);
AudioDeviceType StrToAudioDeviceType(std::wstring_view name, AudioDeviceType def);
AudioDeviceState StrToAudioDeviceState(std::wstring_view name);
AudioDeviceState StrToAudioDeviceState(std::wstring_view name, AudioDeviceState def);
AudioDriverType StrToAudioDriverType(std::wstring_view name);
AudioDriverType StrToAudioDriverType(std::wstring_view name, AudioDriverType def);

// The device-type table itself, for readers that decide themselves what an unknown name means.
const cmn::EnumConvert& AudioDeviceTypeNames();

}  // namespace media
