/*
 * Reads the hardware service's replies into structs and writes them back, with device and board
 * types travelling as names. Most plain values go through QmKeep, so reading into a filled struct
 * works as an update, while types go through QmReadType and are replaced. DeviceInfo descends into
 * its boards and HardwareFrequency into its tuner qualities. SetFromJson returns false in one case
 * only, a "Boards" member that is not an array.
 */
#include "QM100/QM100Records.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon::QM100 {

namespace {

const cmn::EnumConvert kQmDeviceTypeNames({
    {0, L"Undefined"},
    {1, L"QM100"},
});

// The numbers repeat those of EBoardType and must change together with it.
const cmn::EnumConvert kQmBoardTypeNames({
    {0, L"Analog"},
    {1, L"AES"},
    {2, L"MPX1"},
    {3, L"MPX2"},
    {4, L"FM"},
    {5, L"Dante"},
    {6, L"DanteExt"},
    {7, L"DECT"},
    {8, L"SDI"},
    {255, L"Undefined"},
});

template <class T>
void QmKeep(const JSON::Value& in, std::wstring_view key, T& member) {
    // T is deduced from the member, so the JSON value is read as the member's own type, and a
    // failed read assigns the old value back.
    member = dbjson::ReadOr<T>(in, key, member);
}

// Absent or not a string: `undefined`; an unknown name: 0.
template <class E>
E QmReadType(const JSON::Value& in, const cmn::EnumConvert& names, E undefined) {
    const JSON::Value* type = in.Type() == JSON::ObjectType_Object ? in.Find(L"Type") : nullptr;
    if (type == nullptr || type->Type() != JSON::ObjectType_String)
        return undefined;
    const std::wstring& name = *type;
    // For boards the two fallbacks differ, 255 against 0; for devices both are Undefined, as that
    // is 0.
    return names.ToValue(name, static_cast<E>(0));
}

}  // namespace

// These references open the tables above to other files. Static initialisers elsewhere should not
// use them, since the tables may not be built yet.
const cmn::EnumConvert& EDeviceTypeConvert = kQmDeviceTypeNames;
const cmn::EnumConvert& EBoardTypeConvert = kQmBoardTypeNames;

void FmQuality::GetToJson(JSON::Value& out) const {
    out[L"Rssi"] = Rssi;
    out[L"Snr"] = Snr;
    out[L"Multipath"] = Multipath;
    out[L"Valid"] = Valid;
    out[L"Pilot"] = Pilot;
    out[L"Stereo"] = Stereo;
}

bool FmQuality::SetFromJson(const JSON::Value& in) {
    QmKeep(in, L"Rssi", Rssi);
    QmKeep(in, L"Snr", Snr);
    QmKeep(in, L"Multipath", Multipath);
    QmKeep(in, L"Valid", Valid);
    QmKeep(in, L"Pilot", Pilot);
    QmKeep(in, L"Stereo", Stereo);
    return true;
}

void HardwareFrequency::GetToJson(JSON::Value& out) const {
    // Widening is exact but shows the float's rounding: 101.7 is passed on as about 101.69999695.
    out[L"FrequencyFM1"] = static_cast<double>(FrequencyFM1);
    out[L"FrequencyFM2"] = static_cast<double>(FrequencyFM2);
    if (QualityFM1) {
        JSON::Value& quality = out[L"QualityFM1"];
        quality.SetTypeObject();
        QualityFM1->GetToJson(quality);
    }
    if (QualityFM2) {
        JSON::Value& quality = out[L"QualityFM2"];
        quality.SetTypeObject();
        QualityFM2->GetToJson(quality);
    }
}

bool HardwareFrequency::SetFromJson(const JSON::Value& in) {
    QmKeep(in, L"FrequencyFM1", FrequencyFM1);
    QmKeep(in, L"FrequencyFM2", FrequencyFM2);
    // The reads above tolerate any JSON type; Find is kept for objects.
    if (in.Type() != JSON::ObjectType_Object)
        return true;
    if (const JSON::Value* quality = in.Find(L"QualityFM1")) {
        // Starting from zeros keeps an older measurement from mixing in: a key missing from this
        // reply becomes 0. A quality that is not an object gives all zeros.
        FmQuality fresh;
        fresh.SetFromJson(*quality);
        QualityFM1 = fresh;
    }
    if (const JSON::Value* quality = in.Find(L"QualityFM2")) {
        FmQuality fresh;
        fresh.SetFromJson(*quality);
        QualityFM2 = fresh;
    }
    return true;
}

void HardwareParameters::GetToJson(JSON::Value& out) const {
    out[L"DeviceName"] = DeviceName;
}

bool HardwareParameters::SetFromJson(const JSON::Value& in) {
    QmKeep(in, L"DeviceName", DeviceName);
    return true;
}

void BoardInfo::GetToJson(JSON::Value& out) const {
    out[L"Present"] = Present;
    out[L"Type"] = kQmBoardTypeNames.ToName(Type);
    out[L"SerialNumber"] = SerialNumber;
}

bool BoardInfo::SetFromJson(const JSON::Value& in) {
    QmKeep(in, L"Present", Present);
    Type = QmReadType(in, kQmBoardTypeNames, EBoardType::Undefined);
    QmKeep(in, L"SerialNumber", SerialNumber);
    return true;
}

void DeviceInfo::GetToJson(JSON::Value& out) const {
    out[L"Type"] = kQmDeviceTypeNames.ToName(Type);
    out[L"SerialNumber"] = SerialNumber;
    // DeviceInfo::SetFromJson keeps its boards when the member is absent, so an empty list written
    // here does not clear a filled object that reads it.
    if (Boards.empty())
        return;
    JSON::Value& boards = out[L"Boards"];
    boards.SetTypeArray();
    for (size_t i = 0; i < Boards.size(); ++i) {
        JSON::Value& element = boards[i];
        element.SetTypeObject();
        Boards[i].GetToJson(element);
    }
}

bool DeviceInfo::SetFromJson(const JSON::Value& in) {
    Type = QmReadType(in, kQmDeviceTypeNames, EDeviceType::Undefined);
    QmKeep(in, L"SerialNumber", SerialNumber);
    if (in.Type() != JSON::ObjectType_Object)
        return true;
    const JSON::Value* boards = in.Find(L"Boards");
    if (boards == nullptr)
        return true;
    // Type and SerialNumber are already updated at this point; the boards stay as they were.
    if (boards->Type() != JSON::ObjectType_Array)
        return false;
    const size_t count = boards->ArraySize();
    // Boards are matched by position, not by serial number. With three stored and two received,
    // the first two are updated, keeping what the reply omits, and the third is dropped. Added
    // boards start from the defaults.
    Boards.resize(count);
    for (size_t i = 0; i < count; ++i)
        Boards[i].SetFromJson((*boards)[i]);
    return true;
}

}  // namespace MelvarDbServiceCommon::QM100
