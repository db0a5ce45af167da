/*
 * Writes the local schedule for the web interface, from hourly counts to hours with blocks and
 * elements, plus the networks and schedules; nothing here is read back. The nesting follows the
 * data: an hour holds its "Blocks" and a block its "Elems". Enumerations go out as names, and
 * numbers as they are held, so sums must be filled in beforehand.
 */
#include "rest/replies/RestApiScheduleOverview.h"

#include "json/json_value.h"
#include "media-elem-types.h"
#include "media-elems-block.h"
#include "records/PlayerRecordJson.h"
#include "rest/replies/RestApiEnums.h"
#include "text/EnumConvert.h"

namespace RestApi {

using namespace VexoPlayer::record_json;

namespace {

// The web interface names the element types 0, 4, 16, 19 and 20 as the phonogram types of the
// same value; the media library's own names differ there.
const std::wstring& ElemTypePhonoName(media::MediaElemType type) {
    // The two enumerations are matched by number alone, so a change of values on either side must
    // be carried into this list. Type 16 goes out as "Video" from the phonogram table, while type
    // 5 takes the media library's name.
    switch (static_cast<uint32_t>(type)) {
        case 0:
        case 4:
        case 16:
        case 19:
        case 20:
            return PHONO_TYPE_CONV.ToName(type);
        default:
            return media::MediaElemTypeToName(type);
    }
}

}  // namespace

void ClockSizeInfo::GetToJson(JSON::Value& json) const {
    json[L"Hour"] = Hour;
    json[L"BlocksCount"] = BlocksCount;
    json[L"ElemsCount"] = ElemsCount;
}

void ClockSizeInfos::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

void ElemInfo::GetToJson(JSON::Value& json) const {
    json[L"Id"] = Id;
    json[L"StartTimeMs"] = StartTimeMs;
    json[L"DurationMs"] = DurationMs;
    json[L"Title"] = Title;
    json[L"Artist"] = Artist;
    // Names and types cross over here: "MediaType" is written from a PhonoElemType, while
    // "PhonoType" below comes from the MediaElemType.
    json[L"MediaType"] = media::PhonoElemTypeToName(MediaType);
    json[L"PhonoType"] = ElemTypePhonoName(ElemType);
    json[L"FilePath"] = FilePath;
    json[L"FileState"] = FileState;
}

void BlockInfo::GetToJson(JSON::Value& json) const {
    json[L"Id"] = Id;
    json[L"Stamp"] = Stamp;
    json[L"Name"] = Name;
    json[L"StartTimeMs"] = StartTimeMs;
    json[L"DurationTimeMs"] = DurationTimeMs;
    json[L"ElemsDurationTimeMs"] = ElemsDurationTimeMs;
    json[L"Type"] = media::MediaElemBlockTypeToName(Type);
    json[L"Behaviour"] = media::MediaElemBlockBehaviourToName(Behaviour);
    WriteRecordArray(json[L"Elems"], Elems);
}

void Clock::GetToJson(JSON::Value& json) const {
    json[L"Hour"] = Hour;
    json[L"UsedTimeMs"] = UsedTimeMs;
    // Nothing is computed here. With 3700000 ms used, the field should hold 3600000 - 3700000 =
    // -100000, which is why it is signed, unlike the used time.
    json[L"FreeTimeMs"] = FreeTimeMs;
    WriteRecordArray(json[L"Blocks"], Blocks);
}

void Clocks::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

void Network::GetToJson(JSON::Value& json) const {
    json[L"Id"] = Id;
    json[L"Name"] = Name;
    json[L"Stamp"] = Stamp;
}

void Networks::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

void Schedule::GetToJson(JSON::Value& json) const {
    json[L"Id"] = Id;
    json[L"Name"] = Name;
    json[L"UserName"] = UserName;
    json[L"NetworkId"] = NetworkId;
    json[L"Stamp"] = Stamp;
    json[L"IsActive"] = IsActive;
}

void Schedules::GetToJson(JSON::Value& json) const {
    WriteRecordArray(json, Items);
}

}  // namespace RestApi
