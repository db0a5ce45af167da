/*
 * Moves output-device records to and from JSON, and decides whether a newer record differs from
 * the current one only in ways that need no rebuild. Derived classes run the base version of a
 * method first and then handle their own part, so a video record passes through the base,
 * sound-card and video code in turn. Nested settings sit under one "Advanced" object, reached
 * through one helper for writing and one for reading. A record's SetFromJson ends in true even
 * where a nested read reports false, so its result says nothing about the quality of the JSON.
 */
#include "records/RenderDeviceParameters.h"

#include "audio-format.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "playdevs/inet-audio-connect-info.h"
#include "random/Random.h"
#include "records/PlayerRecordJson.h"
#include "video-format.h"

namespace VexoPlayer {

using namespace record_json;

namespace {

// Base and derived classes write their parts side by side under the same "Advanced" object: a
// sound card puts "Common" there through its base and then adds "SoundCardParams".
JSON::Value& AdvancedObject(JSON::Value& json, const wchar_t* key) {
    return ObjectMember(ObjectMember(json, L"Advanced"), key);
}

// "Advanced" -> key when both are objects; null otherwise.
const JSON::Value* AdvancedMember(const JSON::Value& json, const wchar_t* key) {
    const JSON::Value* advanced = Member(json, L"Advanced");
    if (!IsPresentObject(advanced))
        return nullptr;
    const JSON::Value* part = Member(*advanced, key);
    return IsPresentObject(part) ? part : nullptr;
}

// Compares by value, not by pointer, so two formats read separately can still match. Two absent
// formats are equal; one absent and one present are not, and the null test must come first because
// the last line dereferences both.
template <class Format>
bool SameOptional(const std::shared_ptr<Format>& a, const std::shared_ptr<Format>& b) {
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

}  // namespace

// ---- advanced parameters

void RenderDeviceAdvancedParameters::GetToJson(JSON::Value& json) const { json[L"OutputGain"] = OutputGain; }

bool RenderDeviceAdvancedParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"OutputGain", OutputGain);
    return true;
}

// An absent format writes no member at all, and SetFromJson turns a missing member back into an
// absent format, so the state survives a round trip.
void SoundCardAdvancedParameters::GetToJson(JSON::Value& json) const {
    json[L"AudioBlockSizeSmpl"] = AudioBlockSizeSmpl;
    json[L"AudioBufferSizeSmpl"] = AudioBufferSizeSmpl;
    if (AudioDeviceFormat)
        WriteObject(json, L"AudioDeviceFormat", *AudioDeviceFormat);
}

bool SoundCardAdvancedParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"AudioBlockSizeSmpl", AudioBlockSizeSmpl);
    ReadKeep(json, L"AudioBufferSizeSmpl", AudioBufferSizeSmpl);
    const JSON::Value* member = Member(json, L"AudioDeviceFormat");
    if (member == nullptr) {
        AudioDeviceFormat.reset();
        return true;
    }
    // The format is built aside and moved in only after the PCM check. The two sizes above have
    // already been taken by then, so a false result still leaves them changed.
    auto format = std::make_shared<media::AudioFormat>();
    format->SetFromJson(*member);
    if (!format->IsPcmAudioFormat())
        return false;
    AudioDeviceFormat = std::move(format);
    return true;
}

bool SoundCardAdvancedParameters::CanApplyParamsImmediately(const SoundCardAdvancedParameters& newer) const {
    return AudioBlockSizeSmpl == newer.AudioBlockSizeSmpl && AudioBufferSizeSmpl == newer.AudioBufferSizeSmpl &&
           SameOptional(AudioDeviceFormat, newer.AudioDeviceFormat);
}

// ---- base

RenderDeviceParameters::RenderDeviceParameters() : Id(Random::UUIDdata::MakeNewUuid(nullptr)) {}

void RenderDeviceParameters::GetToJson(JSON::Value& json) const {
    json[L"Id"] = Id;
    json[L"AudioDeviceName"] = AudioDeviceName;
    json[L"UserName"] = UserName;
    WriteEnum(json, L"Role", AUDIO_DEVICE_ROLE_CONV, Role);
    // GetDeviceType is virtual, so the base writes the kind of the derived record it is called on.
    // A video record is written with the sound-card kind.
    WriteEnum(json, L"DeviceType", AUDIO_DEVICE_TYPE_CONV, GetDeviceType());
    Common.GetToJson(AdvancedObject(json, L"Common"));
}

bool RenderDeviceParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"Id", Id);
    ReadKeep(json, L"AudioDeviceName", AudioDeviceName);
    ReadKeep(json, L"UserName", UserName);
    // The current Role is passed as the fallback value, where other readers of enums pass a fixed
    // one.
    Role = ReadEnum(json, L"Role", AUDIO_DEVICE_ROLE_CONV, Role);
    if (const JSON::Value* common = AdvancedMember(json, L"Common"))
        Common.SetFromJson(*common);
    return true;
}

// UserName and the output gain are left out on purpose of the result: a gain going from 0 to -6 dB
// with the rest equal gives true, while another AudioDeviceName gives false. Id takes part, and
// the constructor makes a new one, so a record built afresh does not match until it is given the
// old Id.
bool RenderDeviceParameters::CanApplyParamsImmediately(const RenderDeviceParameters& newer) const {
    return Id == newer.Id && AudioDeviceName == newer.AudioDeviceName && Role == newer.Role;
}

// Not virtual and limited to base members: formats, connection data and other members of derived
// classes do not affect the result.
bool RenderDeviceParameters::operator==(const RenderDeviceParameters& other) const {
    return AudioDeviceName == other.AudioDeviceName && UserName == other.UserName &&
           GetDeviceType() == other.GetDeviceType() && Common == other.Common;
}

// ---- sound card

void SoundCardDeviceParameters::GetToJson(JSON::Value& json) const {
    RenderDeviceParameters::GetToJson(json);
    SoundCardParams.GetToJson(AdvancedObject(json, L"SoundCardParams"));
}

bool SoundCardDeviceParameters::SetFromJson(const JSON::Value& json) {
    RenderDeviceParameters::SetFromJson(json);
    if (const JSON::Value* params = AdvancedMember(json, L"SoundCardParams"))
        SoundCardParams.SetFromJson(*params);  // a compressed format is left out, the rest read
    return true;
}

bool SoundCardDeviceParameters::CanApplyParamsImmediately(const RenderDeviceParameters& newer) const {
    if (!RenderDeviceParameters::CanApplyParamsImmediately(newer) || GetDeviceType() != newer.GetDeviceType())
        return false;
    // The argument arrives as the base type, so the cast is needed to reach its sound-card
    // settings. It also succeeds for a video record, which derives from this class and reports the
    // same kind.
    const auto* card = dynamic_cast<const SoundCardDeviceParameters*>(&newer);
    return card != nullptr && SoundCardParams.CanApplyParamsImmediately(card->SoundCardParams);
}

// ---- video

void VideoDeviceParameters::GetToJson(JSON::Value& json) const {
    SoundCardDeviceParameters::GetToJson(json);
    if (VideoDeviceFormat)
        WriteObject(json, L"VideoDeviceFormat", *VideoDeviceFormat);
    json[L"FullScreenVideo"] = FullScreenVideo;
}

bool VideoDeviceParameters::SetFromJson(const JSON::Value& json) {
    SoundCardDeviceParameters::SetFromJson(json);
    if (const JSON::Value* member = Member(json, L"VideoDeviceFormat")) {
        // A new object is made instead of reading into the old one, because copies of a record
        // share the format pointer and would otherwise change with it.
        auto format = std::make_shared<media::VideoFormat>();
        format->SetFromJson(*member);
        VideoDeviceFormat = std::move(format);
    } else {
        VideoDeviceFormat.reset();
    }
    Read(json, L"FullScreenVideo", FullScreenVideo, false);
    return true;
}

bool VideoDeviceParameters::CanApplyParamsImmediately(const RenderDeviceParameters& newer) const {
    if (!SoundCardDeviceParameters::CanApplyParamsImmediately(newer))
        return false;
    // Only the presence of a format is compared. A newer record that is a plain sound card counts
    // as having no format, so the answer is true when this record has none either.
    const auto* video = dynamic_cast<const VideoDeviceParameters*>(&newer);
    const bool newerHasFormat = video != nullptr && video->VideoDeviceFormat != nullptr;
    return (VideoDeviceFormat != nullptr) == newerHasFormat;
}

// ---- internet

void InternetDeviceParameters::GetToJson(JSON::Value& json) const {
    RenderDeviceParameters::GetToJson(json);
    if (ConnectInfo)
        WriteObject(json, L"ConnectInfo", *ConnectInfo);
}

bool InternetDeviceParameters::SetFromJson(const JSON::Value& json) {
    RenderDeviceParameters::SetFromJson(json);
    // Replaced on each read, even when the JSON has no "ConnectInfo", so after reading the pointer
    // is set and earlier copies of the record keep their own connection object.
    ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
    if (const JSON::Value* info = Member(json, L"ConnectInfo")) {
        try {
            ConnectInfo->SetFromJson(*info);
        } catch (const JSON::Exception&) {
            // A mistyped member ends the connection's read; what was read before it stays.
        }
    }
    return true;
}

bool InternetDeviceParameters::CanApplyParamsImmediately(const RenderDeviceParameters& newer) const {
    if (!RenderDeviceParameters::CanApplyParamsImmediately(newer) || GetDeviceType() != newer.GetDeviceType())
        return false;
    const auto* internet = dynamic_cast<const InternetDeviceParameters*>(&newer);
    // This compares pointers, not contents. A copied record shares the pointer and passes; reading
    // the same JSON again makes a new object and gives false, and so do two absent connections.
    return internet != nullptr && ConnectInfo != nullptr && ConnectInfo == internet->ConnectInfo;
}

// ---- WebSocket

void WebSocketDeviceParameters::GetToJson(JSON::Value& json) const {
    RenderDeviceParameters::GetToJson(json);
    WebSocketDeviceParams.GetToJson(AdvancedObject(json, L"WebSocketDeviceParams"));
}

bool WebSocketDeviceParameters::SetFromJson(const JSON::Value& json) {
    RenderDeviceParameters::SetFromJson(json);
    if (const JSON::Value* params = AdvancedMember(json, L"WebSocketDeviceParams"))
        WebSocketDeviceParams.SetFromJson(*params);
    return true;
}

bool WebSocketDeviceParameters::CanApplyParamsImmediately(const RenderDeviceParameters& newer) const {
    if (!RenderDeviceParameters::CanApplyParamsImmediately(newer) || GetDeviceType() != newer.GetDeviceType())
        return false;
    const auto* socket = dynamic_cast<const WebSocketDeviceParameters*>(&newer);
    // Unlike the internet record's connection, these settings are held by value and compared by
    // value, so a record read again from the same JSON can match.
    return socket != nullptr && WebSocketDeviceParams == socket->WebSocketDeviceParams;
}

}  // namespace VexoPlayer
