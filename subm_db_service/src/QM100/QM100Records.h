#pragma once

// Typed forms of the QM100 hardware service's JSON replies: the device and its boards, the two
// FM tuners' frequencies and reception quality, the device name. A member that is absent or
// does not convert keeps its value unless noted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace JSON {
class Value;
}
namespace cmn {
class EnumConvert;
}

namespace MelvarDbServiceCommon::QM100 {

enum class EDeviceType : uint32_t { Undefined = 0, QM100 = 1 };

enum class EBoardType : uint32_t {
    Analog = 0,
    AES = 1,
    MPX1 = 2,
    MPX2 = 3,
    FM = 4,
    Dante = 5,
    DanteExt = 6,
    DECT = 7,
    SDI = 8,
    Undefined = 255,
};

extern const cmn::EnumConvert& EDeviceTypeConvert;
extern const cmn::EnumConvert& EBoardTypeConvert;

struct FmQuality {
    uint32_t Rssi = 0;
    uint32_t Snr = 0;
    uint32_t Multipath = 0;
    uint32_t Valid = 0;
    uint32_t Pilot = 0;
    uint32_t Stereo = 0;

    void GetToJson(JSON::Value& out) const;
    bool SetFromJson(const JSON::Value& in);
};

struct HardwareFrequency {
    float FrequencyFM1 = 0;  // MHz
    float FrequencyFM2 = 0;
    std::optional<FmQuality> QualityFM1;
    std::optional<FmQuality> QualityFM2;

    void GetToJson(JSON::Value& out) const;
    // A present quality member gives a fresh quality read from it; an absent one keeps the old.
    bool SetFromJson(const JSON::Value& in);
};

struct HardwareParameters {
    std::wstring DeviceName;

    void GetToJson(JSON::Value& out) const;
    bool SetFromJson(const JSON::Value& in);
};

struct BoardInfo {
    bool Present = false;
    EBoardType Type = EBoardType::Undefined;
    std::wstring SerialNumber;

    void GetToJson(JSON::Value& out) const;
    // "Type" absent or not a string gives Undefined (255); an unknown name gives 0 (Analog).
    bool SetFromJson(const JSON::Value& in);
};

struct DeviceInfo {
    EDeviceType Type = EDeviceType::Undefined;
    std::wstring SerialNumber;
    std::vector<BoardInfo> Boards;

    // No "Boards" member for an empty list.
    void GetToJson(JSON::Value& out) const;
    // The boards are resized to the array and updated in place; false when "Boards" is present
    // but not an array.
    bool SetFromJson(const JSON::Value& in);
};

}  // namespace MelvarDbServiceCommon::QM100
