#pragma once

// One audio device named by its name, direction and driver family, as the audio system lists
// and resolves devices and as stored settings carry them:
//
//     {"Name": "default", "Type": "Playback", "DriverType": "Platform"}

#include <string>

#include "audiodevs/audio-device-type.h"

namespace JSON {
class Value;
}

namespace media {

struct AudioDeviceRef {
    std::wstring Name;  // "null" in the reference of no device
    AudioDeviceType Type = AudioDeviceType::Undefined;
    AudioDriverType DriverType = AudioDriverType::Platform;

    // Replaces v by an object with the three members.
    void GetToJson(JSON::Value& v) const;
    // Never fails (always true): a missing or non-string member reads as the empty text, and an
    // unknown type name as Undefined or Platform with one debug-log record.
    bool SetFromJson(const JSON::Value& v);

    bool operator==(const AudioDeviceRef& other) const {
        return Type == other.Type && Name == other.Name && DriverType == other.DriverType;
    }
    bool operator!=(const AudioDeviceRef& other) const { return !(*this == other); }
};

}  // namespace media
