/*
 * Turns device directions, states and driver families into text and back through one table for
 * each enum. The *ToStr functions look a value up directly. The StrTo* overloads without a default
 * supply one and call their two-argument form, which ends in LookUpDeviceEnumName, where an
 * unknown name is logged and replaced by the default.
 */
#include "audiodevs/audio-device-type.h"

#include <string>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/EnumConvert.h"

namespace media {

namespace {

// The tables live for the whole process (never destroyed), so that a lookup from another
// object's static destructor still finds them.
const cmn::EnumConvert& DeviceStateNames() {
    // Built once, on the first call, even when threads race for it. The keys are the enum's
    // numeric values, so a new AudioDeviceState needs a row here or its name reads as empty.
    static const cmn::EnumConvert* const table = new cmn::EnumConvert(cmn::EnumConvert::NameMap{
        {0, L"Created"}, {1, L"Initialized"}, {2, L"Started"}, {3, L"Draining"}, {4, L"Recovery"}});
    return *table;
}

const cmn::EnumConvert& DriverTypeNames() {
    static const cmn::EnumConvert* const table = new cmn::EnumConvert(
        cmn::EnumConvert::NameMap{{0, L"Platform"}, {1, L"ASIO"}, {2, L"Rovalink"}, {3, L"Router"},
                                  {4, L"NullDevice"}, {5, L"Emulation"}, {6, L"Internet"}});
    return *table;
}

// Matches the exact name, so "playback" with the default Undefined misses, logs errorText followed
// by "Undefined" and returns Undefined.
template <class E>
E LookUpDeviceEnumName(const cmn::EnumConvert& table, std::wstring_view name, E def, const wchar_t* errorText) {
    int64_t value = 0;
    if (table.NameToValue(name, value))
        return static_cast<E>(value);
    Environment env;
    // Without a debug log the record is skipped and the default is still returned.
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring(errorText) + table.ToName(def));
    return def;
}

}  // namespace

const cmn::EnumConvert& AudioDeviceTypeNames() {
    static const cmn::EnumConvert* const table =
        new cmn::EnumConvert(cmn::EnumConvert::NameMap{{0, L"Undefined"}, {1, L"Capture"}, {2, L"Playback"}});
    return *table;
}

const std::wstring& AudioDeviceTypeToStr(AudioDeviceType type) {
    return AudioDeviceTypeNames().ToName(type);
}

const std::wstring& AudioDeviceStateToStr(AudioDeviceState state) {
    return DeviceStateNames().ToName(state);
}

const std::wstring& AudioDriverTypeToStr(AudioDriverType type) {
    return DriverTypeNames().ToName(type);
}

AudioDeviceType StrToAudioDeviceType(std::wstring_view name) {
    return StrToAudioDeviceType(name, AudioDeviceType::Undefined);
}

AudioDeviceType StrToAudioDeviceType(std::wstring_view name, AudioDeviceType def) {
    return LookUpDeviceEnumName(AudioDeviceTypeNames(), name, def,
                                L"ERROR: Can't read JSON audio device type. Set def value ");
}

AudioDeviceState StrToAudioDeviceState(std::wstring_view name) {
    return StrToAudioDeviceState(name, AudioDeviceState::Created);
}

AudioDeviceState StrToAudioDeviceState(std::wstring_view name, AudioDeviceState def) {
    return LookUpDeviceEnumName(DeviceStateNames(), name, def,
                                L"ERROR: Can't read JSON audio device state. Set def value ");
}

// A stored device reference without "DriverType" arrives here as empty text and so becomes a
// Platform device.
AudioDriverType StrToAudioDriverType(std::wstring_view name) {
    return StrToAudioDriverType(name, AudioDriverType::Platform);
}

AudioDriverType StrToAudioDriverType(std::wstring_view name, AudioDriverType def) {
    return LookUpDeviceEnumName(DriverTypeNames(), name, def,
                                L"ERROR: Can't read JSON audio driver type. Set def value ");
}

}  // namespace media
