#include "audiodevs/audio-device-ref.h"

#include "json/json_value.h"

namespace media {

namespace {

std::wstring ReadDeviceRefText(const JSON::Value& v, const wchar_t* key) {
    try {
        if (const JSON::Value* member = v.Find(key))
            return static_cast<const std::wstring&>(*member);
    } catch (const JSON::Exception&) {
        // Not an object, or a member that is not a string: read as empty.
    }
    return std::wstring();
}

}  // namespace

void AudioDeviceRef::GetToJson(JSON::Value& v) const {
    v.Clear();
    v[L"Name"] = Name;
    v[L"Type"] = AudioDeviceTypeToStr(Type);
    v[L"DriverType"] = AudioDriverTypeToStr(DriverType);
}

bool AudioDeviceRef::SetFromJson(const JSON::Value& v) {
    Name = ReadDeviceRefText(v, L"Name");
    Type = StrToAudioDeviceType(ReadDeviceRefText(v, L"Type"));
    DriverType = StrToAudioDriverType(ReadDeviceRefText(v, L"DriverType"));
    return true;
}

}  // namespace media
