/*
 * Turns a JSON configuration into the audio system's records. Reading starts at
 * AudioSystemInitInfo and descends through the routers to their playback and capture sides, then
 * to devices and channel maps, with ReadRecordArray taking the step from an array to its records.
 * The helpers at the top settle how absent, mistyped and out-of-range members are treated, and the
 * readers add their own zero checks on that basis. Values go straight into the record being read,
 * so after an error it can be partly filled.
 */
#include "audiodevs/audio-system-config.h"

#include <climits>
#include <optional>
#include <string>

#include "json/json_value.h"
#include "text/EnumConvert.h"
#include "text/string_format.h"

namespace media {

namespace audio_system_config_json {

// The member, or null when it is absent or v is not an object.
const JSON::Value* FindMember(const JSON::Value& v, const wchar_t* key) {
    // With the type tested first, a text or an array standing where an object belongs behaves like
    // an object that lacks the key.
    return v.Type() == JSON::ObjectType_Object ? v.Find(key) : nullptr;
}

// An integer member as a signed 64-bit value; empty when absent or not an integer.
std::optional<int64_t> ReadInteger(const JSON::Value& v, const wchar_t* key) {
    const JSON::Value* member = FindMember(v, key);
    if (member == nullptr)
        return std::nullopt;
    // The conversion reports a mismatch by throwing JSON::Exception; catching it here makes a
    // mistyped member look absent to ReadCount.
    try {
        return static_cast<int64_t>(static_cast<long>(*member));
    } catch (const JSON::Exception&) {
        return std::nullopt;
    }
}

std::wstring ReadText(const JSON::Value& v, const wchar_t* key) {
    return v.TryGet<std::wstring>(key, std::wstring());
}

// A count in [0, max], 0 when absent or not an integer; false with the error set otherwise.
bool ReadCount(const JSON::Value& v, const wchar_t* key, int64_t max, int64_t& out, ErrInfo& ei) {
    // Zero passes the range test, so an absent or mistyped count succeeds with 0 and callers that
    // need a positive one must test for it. With max 128, both -1 and 129 are refused.
    out = ReadInteger(v, key).value_or(0);
    if (out >= 0 && out <= max)
        return true;
    ei.StrError(wstring_format(L"%ls out of range: %lld", key, static_cast<long long>(out)));
    return false;
}

// A period or buffer of the router: "...Samples", or when that is 0, "...Ms" at the sample rate
// (the product in 64 bits, so it never wraps).
bool ReadBlock(const JSON::Value& v, const wchar_t* samplesKey, const wchar_t* msKey, uint32_t sampleRate,
               const wchar_t* zeroText, uint32_t& result, ErrInfo& ei) {
    int64_t samples = 0;
    // The limit is kMaxRouterBlockMs expressed in samples: at 48000 Hz, 10000 * 48000 / 1000 =
    // 480000. The sample rate must therefore be read before any block.
    if (!ReadCount(v, samplesKey, kMaxRouterBlockMs * sampleRate / 1000, samples, ei))
        return false;
    if (samples == 0) {
        int64_t ms = 0;
        if (!ReadCount(v, msKey, kMaxRouterBlockMs, ms, ei))
            return false;
        const int64_t product = ms * sampleRate;
        samples = product / 1000;
        // A product up to 999 would divide down to 0 samples, so it fails like a size that is
        // missing under both keys. At 800 Hz, 1 ms gives 800 and is refused; at 48000 Hz, 10 ms
        // gives 480000, hence 480 samples.
        if (product <= 999) {
            ei.StrError(zeroText);
            return false;
        }
    }
    result = static_cast<uint32_t>(samples);
    return true;
}

// Reads the array member into records of type T, each with its own FromJson; an absent member
// leaves the vector alone.
template <class T>
ErrInfo ReadRecordArray(const JSON::Value& array, std::vector<T>& records, const wchar_t* contextText) {
    // Starting from fresh default records drops whatever the vector held, so reading twice does
    // not mix old and new entries. An empty array gives an empty vector and succeeds.
    records.assign(array.ArraySize(), T());
    for (size_t i = 0; i < records.size(); ++i) {
        ErrInfo result = records[i].FromJson(array[i]);
        if (!result.IsOk()) {
            // The index counts from 0 and is appended to the context text, which is why callers
            // pass that text with a trailing space.
            result.AddError(contextText + std::to_wstring(i));
            return result;
        }
    }
    return ErrInfo(ERR_LOCATION);
}

}  // namespace audio_system_config_json

namespace cfg = audio_system_config_json;

ErrInfo SinusGeneratorInfo::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    v.GetTry(Frequency, L"Frequency");
    v.GetTry(GainDb, L"GainDb");
    return ei;
}

ErrInfo AudioRoutingPair::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    // UINT32_MAX doubles as the mark for "not given", so that number itself cannot be used as a
    // channel. Neither channel is compared with a device's channel count here.
    SrcChannel = v.TryGet<unsigned int>(L"SrcChannel", UINT32_MAX);
    if (SrcChannel == UINT32_MAX)
        return ei.StrError(L"SrcChannel undefined");
    DstChannel = v.TryGet<unsigned int>(L"DstChannel", UINT32_MAX);
    if (DstChannel == UINT32_MAX)
        return ei.StrError(L"DstChannel undefined");
    Mult = v.TryGet<float>(L"Mult", 1.0f);
    return ei;
}

ErrInfo AudioRoutingDeviceInfo::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    DeviceName = cfg::ReadText(v, L"DeviceName");
    if (DeviceName.empty())
        return ei.StrError(L"Device name is empty");
    int64_t channels = 0;
    if (!cfg::ReadCount(v, L"NumChannels", kMaxRouterChannels, channels, ei))
        return ei;
    NumChannels = static_cast<uint32_t>(channels);
    if (NumChannels == 0)
        return ei.StrError(L"NumChannels=0");
    const JSON::Value* map = cfg::FindMember(v, L"RoutingMap");
    // The map is mandatory for an explicitly configured device, but an empty array is accepted.
    if (map == nullptr)
        return ei.StrError(L"RoutingMap array not found");
    if (map->Type() != JSON::ObjectType_Array)
        return ei.StrError(L"RoutingMap node should be array type");
    return cfg::ReadRecordArray(*map, RoutingMap, L"Can not load RoutingMap ");
}

ErrInfo AudioRoutingDevicesInfo::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    EnableBypassDevice = v.TryGet<bool>(L"EnableBypassDevice", true);
    EnableMonoDevices = v.TryGet<bool>(L"EnableMonoDevices", true);
    EnableStereoDevices = v.TryGet<bool>(L"EnableStereoDevices", true);
    const JSON::Value* devices = cfg::FindMember(v, L"Devices");
    // The device list is optional: without it, only the three switches describe what the router
    // offers, and each of them defaults to on.
    if (devices == nullptr)
        return ei;
    if (devices->Type() != JSON::ObjectType_Array)
        return ei.StrError(L"Devices node should be array type");
    return cfg::ReadRecordArray(*devices, Devices, L"Can not load device ");
}

ErrInfo AudioRouterInfo::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    int64_t value = 0;
    if (!cfg::ReadCount(v, L"NumChannels", kMaxRouterChannels, value, ei))
        return ei;
    NumChannels = static_cast<uint32_t>(value);
    if (NumChannels == 0)
        return ei.StrError(L"NumChannels=0");
    if (!cfg::ReadCount(v, L"SampleRate", kMaxRouterSampleRate, value, ei))
        return ei;
    // Stored before the block sizes are read, because ReadBlock needs the rate both for its upper
    // limit and for converting milliseconds.
    SampleRate = static_cast<uint32_t>(value);
    if (SampleRate == 0)
        return ei.StrError(L"SampleRate=0");
    if (!cfg::ReadBlock(v, L"PeriodSizeSamples", L"PeriodSizeMs", SampleRate, L"PeriodSizeSamples=0 and PeriodSizeMs=0",
                        PeriodSizeSamples, ei))
        return ei;
    if (!cfg::ReadBlock(v, L"BufferSizeSamples", L"BufferSizeMs", SampleRate, L"BufferSizeSamples=0 and BufferSizeMs=0",
                        BufferSizeSamples, ei))
        return ei;
    return ei;
}

ErrInfo AudioRoutingDriverInfo::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    // An absent key and an unknown name both end as Undefined, so one test rejects either.
    DeviceType = AudioDeviceTypeNames().ToValue(v.TryGet<std::wstring>(L"DeviceType", L"Undefined"),
                                                 AudioDeviceType::Undefined);
    if (DeviceType == AudioDeviceType::Undefined)
        return ei.StrError(L"DeviceType == AudioDeviceType::Undefined");
    TargetDeviceName = cfg::ReadText(v, L"TargetDeviceName");
    if (TargetDeviceName.empty())
        return ei.StrError(L"TargetDeviceName is empty");
    RoutingDeviceName = cfg::ReadText(v, L"RoutingDeviceName");
    if (RoutingDeviceName.empty())
        return ei.StrError(L"RoutingDeviceName is empty");
    I2s8x32Mode = v.TryGet<bool>(L"I2s8x32Mode", false);

    // Ties each side's key and messages to the member it fills. The info reference points into
    // this record, so reading through the const table still writes the result here.
    struct Side {
        const wchar_t* key;
        AudioRoutingDevicesInfo& info;
        AudioDeviceType requiredBy;
        const wchar_t* notObjectText;
        const wchar_t* contextText;
        const wchar_t* missingText;
    };
    const Side sides[] = {
        {L"PlaybackRoutingDevicesInfo", PlaybackRoutingDevicesInfo, AudioDeviceType::Playback,
         L"PlaybackRoutingDevicesInfo node should be object type", L"Can not load PlaybackRoutingDevicesInfo",
         L"PlaybackRoutingDevicesInfo object not found"},
        {L"CaptureRoutingDevicesInfo", CaptureRoutingDevicesInfo, AudioDeviceType::Capture,
         L"CaptureRoutingDevicesInfo node should be object type", L"Can not load CaptureRoutingDevicesInfo",
         L"CaptureRoutingDevicesInfo object not found"},
    };
    for (const Side& side : sides) {
        const JSON::Value* member = cfg::FindMember(v, side.key);
        if (member == nullptr) {
            // Only the side matching the physical device's direction is required. A Playback
            // driver may leave out the capture object, which then keeps its values; when the other
            // side is present it is still read, and its faults still fail the driver.
            if (DeviceType == side.requiredBy)
                return ei.StrError(side.missingText);
            continue;
        }
        if (member->Type() != JSON::ObjectType_Object)
            return ei.StrError(side.notObjectText);
        ErrInfo result = side.info.FromJson(*member);
        if (!result.IsOk()) {
            result.AddError(side.contextText);
            return result;
        }
    }
    // The sizes sit in the same JSON object as the driver's keys, so the base reader gets v
    // itself. The qualified name is needed, since a plain FromJson would call this method again.
    return AudioRouterInfo::FromJson(v);
}

ErrInfo AudioSystemInitInfo::FromJson(const JSON::Value& v) {
    ErrInfo ei(ERR_LOCATION);
    // Once v is known to be an object, the lookups below can call Find directly. Both sections are
    // optional, so an empty object is a valid configuration that changes nothing.
    if (v.Type() != JSON::ObjectType_Object)
        return ei.StrError(L"Audio system configuration should be object type");
    if (const JSON::Value* routers = v.Find(L"Routers")) {
        if (routers->Type() != JSON::ObjectType_Array)
            return ei.StrError(L"Routers node should be array type");
        ErrInfo result = cfg::ReadRecordArray(*routers, Routers, L"Can not load router ");
        if (!result.IsOk())
            return result;
    }
    if (const JSON::Value* sinus = v.Find(L"SinusGeneratorInfo")) {
        ErrInfo result = SinusGeneratorInfo.FromJson(*sinus);
        if (!result.IsOk()) {
            result.AddError(L"Can not load SinusGeneratorInfo");
            return result;
        }
    }
    return ei;
}

}  // namespace media
